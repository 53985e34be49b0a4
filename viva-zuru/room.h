// Room for new clients when threads or descriptors run out. Connections
// that have not signed in yet are listed, oldest first; the oldest are
// closed to make room, so that a new client (a right sign-in) is served
// rather than one that has said nothing for long. And ThrottledLine, for
// log lines that every refused connection would otherwise write.
// Both are thread-safe: the accept loop and the connection threads share
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace vorn::zuru {

// A log line said at most once per interval; how often it was held back
// in between goes with the next one.
class ThrottledLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThrottledLine(Clock::duration interval) : interval_(interval) {}

  // Whether to say the line now; if so, how many were held back since the
  // last one said.
  std::optional<size_t> Due(Clock::time_point now = Clock::now());

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;  // guarded by mu_
  size_t held_back_ = 0;                   // guarded by mu_
};

class NotSignedIn {
 public:
  NotSignedIn();

  using Id = uint64_t;
  static constexpr Id kNone = 0;

  // Lists a connection by its socket. The connection must be removed
  // before that socket is closed.
  Id Add(int socket_fd);
  // Off the list: signed in, or ending. True when it was closed to make
  // room (its socket is then shut down, and best reset at its close).
  bool Remove(Id id);
  // Shuts the sockets of up to `n` of the oldest listed down, leaving
  // `keep` alone; their connections then end as if their clients had
  // left. Returns how many.
  size_t CloseOldest(size_t n, Id keep = kNone);
  // CloseOldest, and a log line (at most one per kRefusalLogInterval)
  // saying that connections were closed for want of `what`.
  size_t MakeRoom(size_t n, Id keep, const char* what);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Id, int> listed_;  // guarded by mu_: id (oldest first) -> socket
  std::set<Id> closed_;       // guarded by mu_: closed to make room, not yet removed
  Id next_ = kNone + 1;       // guarded by mu_
  ThrottledLine closing_line_;
};

}  // namespace vorn::zuru
