// UniqueFd owns one file descriptor and closes it once. Not thread-safe;
// move it to hand it over.
#pragma once

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace vorn {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Repeats a system call while it fails with EINTR.
template <typename F>
auto RetryEintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Sets or clears O_NONBLOCK; returns false with errno set on failure.
bool SetNonBlocking(int fd, bool on = true);

// Raises the soft limit on open descriptors to the hard limit, so that a
// server's ceiling is what the administrator allowed, not the shell's
// default of 1024. Returns the soft limit now in force (0 if unknown).
unsigned long RaiseFdLimit();

}  // namespace vorn
