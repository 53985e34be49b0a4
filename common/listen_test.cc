/*
 * Opens real sockets on the loopback address and reads their settings back from the kernel. Port 0
 * lets the system pick a free port, and PortOf finds out which one it was, so the tests need no
 * fixed port.
 */
#include "common/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace vorn {
namespace {

uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

TEST(ListenTcp, ListensNonBlockingClosedOnExecAndTakesConnections) {
  auto listener = ListenTcp("127.0.0.1", 0, 8);
  ASSERT_TRUE(listener.ok()) << listener.error();
  int fd = listener->get();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PortOf(fd));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  // The listener is non-blocking, so this takes a connection that is already queued instead of
  // waiting for one.
  UniqueFd accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted) << std::strerror(errno);
}

TEST(ListenTcp, UsesTheBacklogGiven) {
  // Two different values, so a fixed backlog inside ListenTcp could not pass.
  for (int backlog : {7, 128}) {
    auto listener = ListenTcp("127.0.0.1", 0, backlog);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // Linux reports a listening socket's backlog as its TCP_INFO "sacked".
    tcp_info info{};
    socklen_t len = sizeof info;
    // `len` comes back as the number of bytes actually filled in, which the check below needs.
    int r = ::getsockopt(listener->get(), IPPROTO_TCP, TCP_INFO, &info, &len);
    // qemu-user hands back only the first four bytes.
    if (r != 0 || len < offsetof(tcp_info, tcpi_sacked) + sizeof info.tcpi_sacked)
      GTEST_SKIP() << "no whole TCP_INFO here";
    EXPECT_EQ(info.tcpi_sacked, static_cast<uint32_t>(backlog));
  }
}

TEST(ListenTcp, ErrorsNameTheStepAndTheAddress) {
  // Stays open for the whole test; its listening socket makes the first case's bind fail even with
  // address reuse set.
  auto first = ListenTcp("127.0.0.1", 0, 8);
  ASSERT_TRUE(first.ok()) << first.error();
  const uint16_t taken = PortOf(first->get());
  static const struct {
    const char* address;
    int err;
    const char* error;
  } cases[] = {
      {"127.0.0.1", EADDRINUSE, "bind 127.0.0.1:{}: Address already in use (os error 98)"},
      {"localhost", EINVAL, "parse localhost: not an IPv4 address"},
      {"::1", EINVAL, "parse ::1: not an IPv4 address"},
  };
  for (const auto& c : cases) {
    int err = 0;
    auto r = ListenTcp(c.address, taken, 8, &err);
    ASSERT_FALSE(r.ok()) << c.address;
    // The pattern is only known at run time. The port fills "{}" where there is one; the parse
    // messages have none and the extra argument is ignored.
    EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.error), taken));
    EXPECT_EQ(err, c.err) << c.address;
  }
}

}  // namespace
}  // namespace vorn
