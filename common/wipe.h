// Wiping secrets (passwords, key material) before their memory is given
// back, in a way the compiler cannot drop as a store nobody reads, and
// SecretText, a text that is wiped when it goes. Plain functions and a
// plain value type; a SecretText is used by one thread at a time.
#pragma once

#include <string.h>

#include <cstddef>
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

}  // namespace vorn
