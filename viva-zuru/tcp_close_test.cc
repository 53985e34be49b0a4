/*
 * Runs CloseWhenTaken on real loopback TCP connections whose server side is stuffed with data,
 * against clients that read, dawdle, stay silent or reset. For each table row FilledPair builds
 * the connection, a peer thread works on the client end while the main thread closes the server
 * end, and then the returned flag, the time taken and the bytes received are compared with the
 * row. The atomic closed tells the peer that the close has returned; the peer's other results are
 * plain variables, so they are read only after the join.
 */
#include "viva-zuru/tcp_close.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace vorn::zuru {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A loopback TCP connection with small buffers; the server's side filled
// until it takes no more.
struct Pair {
  UniqueFd server, client;
  size_t written = 0;
};

Pair FilledPair() {
  Pair p;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The bind asked for port 0, so the kernel chose a free port, which the connect below needs to
  // know.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, since the receive buffer has to be known when the handshake settles the
  // window scaling.
  int small = 16384;
  ::setsockopt(p.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(p.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  int send = 65536;
  ::setsockopt(p.server.get(), SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  // A send into full buffers must return an error here; a blocking one would hang the loop, as
  // nobody reads yet.
  SetNonBlocking(p.server.get());
  char block[4096] = {};
  // Until nothing moves for a moment: the client's buffer is full too.
  for (int idle = 0; idle < 5;) {
    ssize_t n = ::send(p.server.get(), block, sizeof block, MSG_NOSIGNAL);
    if (n > 0) {
      p.written += n;
      idle = 0;
    } else {
      // Five failed sends in a row, 10 ms apart, end the loop; one that gets through starts the
      // count again, as data may still be moving into the client's buffer.
      ++idle;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return p;
}

// What the client does during the close: kReads drains at full speed, kSlow takes at most 2048
// bytes about every 20 ms, kNever reads nothing until the close has returned, and kResets drops
// the connection after 100 ms.
enum class Peer { kReads, kSlow, kNever, kResets };

TEST(CloseWhenTaken, WaitsWhileThePeerTakesTheRestAndResetsOtherwise) {
  static const struct {
    const char* name;
    Peer peer;
    // In the row that resets at the limit, the grace of 1000 ms is longer than the limit of 300
    // ms, so only the limit can end that wait.
    int without_progress_ms;
    int limit_ms;
    bool stop;
    bool reset;
    int min_ms, max_ms;  // how long the close took
  } cases[] = {
      {"a reading peer gets everything and the end", Peer::kReads, 2000, 10000, false, false, 0,
       1000},
      {"a slow peer gets everything while it takes some", Peer::kSlow, 1000, 20000, false, false,
       0, 15000},
      {"a peer that takes nothing is reset after the grace", Peer::kNever, 300, 10000, false, true,
       300, 1300},
      {"a slow peer is reset at the limit", Peer::kSlow, 1000, 300, false, true, 300, 1300},
      {"a stopping server resets at once", Peer::kNever, 5000, 10000, true, true, 0, 1000},
      // The kernel may go on counting what the socket held: the wait ends
      // at the reset all the same.
      {"a peer that resets ends the wait at once", Peer::kResets, 5000, 10000, false, false, 0,
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = FilledPair();
    ASSERT_GT(p.written, 0u);
    // An eventfd that starts at 1 is readable from the first poll on; one that starts at 0 stays
    // quiet for the whole case.
    UniqueFd stop(::eventfd(c.stop ? 1 : 0, EFD_CLOEXEC));
    std::atomic<bool> closed{false};
    size_t received = 0;
    int error = 0;
    Clock::time_point reset_at;
    std::thread peer([&] {
      char buf[2048];
      if (c.peer == Peer::kResets) {
        std::this_thread::sleep_for(milliseconds(100));
        linger reset{1, 0};
        ::setsockopt(p.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Taken before the socket closes: taken after it, CloseWhenTaken could return first and
        // the measured time would be negative.
        reset_at = Clock::now();
        p.client.reset();
        return;
      }
      // Once released, this peer goes on to the read loop, which is where it finds the reset.
      if (c.peer == Peer::kNever)
        while (!closed) std::this_thread::sleep_for(milliseconds(5));
      for (;;) {
        ssize_t n = ::recv(p.client.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          error = n < 0 ? errno : 0;
          return;
        }
        received += n;
        // After the close the pauses stop, so draining the rest does not lengthen the test.
        if (c.peer == Peer::kSlow && !closed) std::this_thread::sleep_for(milliseconds(20));
      }
    });
    auto start = Clock::now();
    bool reset = CloseWhenTaken(std::move(p.server), stop.get(), milliseconds(c.without_progress_ms),
                                milliseconds(c.limit_ms));
    auto end = Clock::now();
    closed = true;
    peer.join();
    // A reset counts from when the peer sent it.
    auto from = c.peer == Peer::kResets ? reset_at : start;
    auto took = std::chrono::duration_cast<milliseconds>(end - from).count();
    EXPECT_EQ(reset, c.reset);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    if (c.peer == Peer::kResets) continue;  // it received nothing
    if (c.reset) {
      EXPECT_EQ(error, ECONNRESET);
      // The reset drops what the server's socket still held, so some of the written bytes must be
      // missing.
      EXPECT_LT(received, p.written);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(received, p.written);
    }
  }
}

}  // namespace
}  // namespace vorn::zuru
