#include "viva-zuru/room.h"

#include <sys/socket.h>

#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {

NotSignedIn::NotSignedIn() : closing_line_(kRefusalLogInterval) {}

NotSignedIn::Id NotSignedIn::Add(int socket_fd) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  listed_.emplace(id, socket_fd);
  return id;
}

bool NotSignedIn::Remove(Id id) {
  std::lock_guard lock(mu_);
  listed_.erase(id);
  return closed_.erase(id) > 0;
}

size_t NotSignedIn::CloseOldest(size_t n, Id keep) {
  std::lock_guard lock(mu_);
  size_t closed = 0;
  for (auto it = listed_.begin(); it != listed_.end() && closed < n;) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    // Under the lock: the socket is not closed before its connection is
    // off the list. Its thread sees the end of the stream and ends.
    ::shutdown(it->second, SHUT_RDWR);
    closed_.insert(it->first);
    it = listed_.erase(it);
    ++closed;
  }
  return closed;
}

size_t NotSignedIn::MakeRoom(size_t n, Id keep, const char* what) {
  size_t closed = CloseOldest(n, keep);
  if (closed == 0) return 0;
  if (auto held_back = closing_line_.Due())
    LOG_WARN(kTarget, "Out of {}: closed {} connections that had not signed in{}", what, closed,
             *held_back ? fmt::format(" ({} more such closings since the last line)", *held_back)
                        : "");
  return closed;
}

size_t NotSignedIn::size() const {
  std::lock_guard lock(mu_);
  return listed_.size();
}

std::optional<size_t> ThrottledLine::Due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  size_t held = held_back_;
  held_back_ = 0;
  return held;
}

}  // namespace vorn::zuru
