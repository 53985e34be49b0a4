#include "viva-zuru/tcp_close.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "common/tcp_acked.h"
#include "viva-zuru/limits.h"

namespace vorn::zuru {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void ResetOnClose(int fd) {
  linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool CloseWhenTaken(UniqueFd socket, int stop_fd, milliseconds without_progress,
                    milliseconds limit) {
  // The client sees the end right after the data, not after our wait.
  (void)::shutdown(socket.get(), SHUT_WR);
  uint64_t queued = BytesQueued(socket.get());
  // After the client's reset the kernel may go on counting what it held.
  if (queued == 0 || ConnectionOver(socket.get())) return false;
  const auto start = Clock::now();
  auto progress = start;
  milliseconds pause = kClosePollFirst;
  // The client's reset wakes the wait (POLLERR). Once the client has ended
  // its side too (POLLHUP), it may still be reading, and the socket would
  // wake the wait at once for ever: it is then only looked at.
  bool watch_socket = true;
  for (;;) {
    auto now = Clock::now();
    auto left = std::min(progress + without_progress, start + limit) - now;
    if (left <= Clock::duration::zero()) break;
    auto wait = std::min<milliseconds>(
        pause, std::chrono::ceil<milliseconds>(left));
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch_socket ? socket.get() : -1, 0, 0}};
    (void)RetryEintr([&] { return ::poll(fds, 2, static_cast<int>(wait.count())); });
    // The server stops: nobody waits for the rest.
    if (fds[0].revents) break;
    if (ConnectionOver(socket.get())) return false;
    if (fds[1].revents) watch_socket = false;
    uint64_t now_queued = BytesQueued(socket.get());
    if (now_queued == 0) return false;
    if (now_queued < queued) {
      queued = now_queued;
      progress = Clock::now();
    }
    pause = std::min(2 * pause, kClosePollLongest);
  }
  ResetOnClose(socket.get());
  return true;
}

}  // namespace vorn::zuru
