#include "common/tcp_acked.h"

#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace vorn {
namespace {

// TCP_CLOSE of the kernel's state numbers (<netinet/tcp.h> has the name,
// but cannot be included beside <linux/tcp.h>).
constexpr uint8_t kTcpClose = 7;

}  // namespace

uint64_t BytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  // Older kernels fill less of the record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

uint64_t BytesQueued(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

bool ConnectionOver(int fd) {
  // The state is the record's first byte, which even emulators that give
  // a short record fill.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= 1)
    return info.tcpi_state == kTcpClose;
  // A pending error shows without being taken, unlike SO_ERROR.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL));
}

}  // namespace vorn
