// Wiping secrets (passwords, key material) before their memory is given
// back, in a way the compiler cannot drop as a store nobody reads;
// SecretText, a text that is wiped when it goes; and WipingAllocator, for
// containers that hold outside text with a secret somewhere in it. Plain
// functions and plain value types; a SecretText is used by one thread at a
// time.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace vorn {

inline void WipeSecret(void* data, std::size_t size) { ::explicit_bzero(data, size); }

// Wipes the whole buffer, past the size too (a short text moved away
// leaves its bytes in the buffer it was stored in), and empties the text.
inline void WipeSecret(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// A text wiped when it is destroyed; what it is taken or moved from is
// wiped at once. Copyable, so that it can sit in a std::function.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string&& text) : text_(std::move(text)) { WipeSecret(text); }
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    WipeSecret(other.text_);
  }
  SecretText& operator=(SecretText other) noexcept {
    WipeSecret(text_);
    text_.swap(other.text_);
    return *this;
  }
  ~SecretText() { WipeSecret(text_); }

  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// Zeroes 32 KiB of the calling thread's stack below the caller:
// what functions that have returned left there. OpenSSL's AES-GCM code,
// for one, leaves blocks of a record it decrypted in its stack frame.
[[gnu::noinline]] inline void WipeStack() {
  constexpr std::size_t kSize = 32 * 1024;
  char room[kSize];
  WipeSecret(room, sizeof room);
}

// An allocator that wipes memory before it gives it back: for buffers and
// parsed records of outside text that may carry a secret (a request with
// a password in its query), which copy themselves and free the old room
// as they grow, where no one could wipe the old room afterwards.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    WipeSecret(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vorn
