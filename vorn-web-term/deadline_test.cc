#include "vorn-web-term/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

namespace vorn::webterm {
namespace {

using namespace std::chrono_literals;

TEST(WaitingConnections, OldestCloseFirstAndOnlyOnce) {
  WaitingConnections waiting;
  std::string closed;
  auto add = [&](char name) { return waiting.Add([&closed, name] { closed += name; }); };
  add('a');
  auto b = add('b');
  add('c');
  add('d');
  waiting.Remove(b);  // its request arrived
  EXPECT_EQ(waiting.CloseOldest(2), 2u);
  EXPECT_EQ(closed, "ac");
  add('e');
  EXPECT_EQ(waiting.CloseOldest(16), 2u);
  EXPECT_EQ(closed, "acde");
  EXPECT_EQ(waiting.CloseOldest(16), 0u);
  EXPECT_EQ(waiting.size(), 0u);
}

// A connected pair of loopback sockets, and a read on the server side that
// records how it ended; the client never writes. A small receive buffer
// (`client_buffer`) makes the client's TCP take a reply in small steps.
struct Connection {
  explicit Connection(int client_buffer = 0) {
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    client.open(tcp::v4());
    if (client_buffer) client.set_option(net::socket_base::receive_buffer_size(client_buffer));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.async_read_some(net::buffer(byte, 1), [this](boost::system::error_code ec, size_t) {
      read_ended = ec;
      ended_at = Deadline::Clock::now();
    });
  }
  net::io_context io;
  tcp::socket server{io}, client{io};
  char byte[1];
  std::optional<boost::system::error_code> read_ended;
  Deadline::Clock::time_point ended_at;
};

net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

TEST(Deadline, AWaitIsListedAtOnceAndCancelsAtItsEnd) {
  Connection c;
  WaitingConnections waiting;
  Deadline deadline(c.server, &waiting);
  auto start = Deadline::Clock::now();
  deadline.Wait(100ms);
  deadline.Wait(300ms);  // later, in the same place
  EXPECT_EQ(waiting.size(), 1u);
  c.io.run();
  ASSERT_TRUE(c.read_ended);
  EXPECT_EQ(*c.read_ended, net::error::operation_aborted);
  EXPECT_GE(c.ended_at - start, 300ms);
  EXPECT_TRUE(deadline.expired());
  // Cancelled, not closed: TLS can still be ended on it.
  EXPECT_TRUE(c.server.is_open());
  deadline.Disarm();
  EXPECT_EQ(waiting.size(), 0u);
}

TEST(Deadline, ASendIsListedOnlyWhileStalledAndEndsWithoutProgress) {
  Connection c;
  WaitingConnections waiting;
  Deadline deadline(c.server, &waiting, 400ms);
  size_t listed_while_moving = 0, listed_when_stalled = 0;
  Deadline::Clock::time_point last_progress;
  deadline.Send(1000ms);
  net::co_spawn(
      c.io,
      [&]() -> net::awaitable<void> {
        // Progress for twice the limit: never listed, never ended.
        for (int i = 0; i < 100; ++i) {
          co_await Sleep(20ms);
          deadline.Progress();
          listed_while_moving += waiting.size();
        }
        last_progress = Deadline::Clock::now();
        co_await Sleep(700ms);
        listed_when_stalled = waiting.size();
      },
      net::detached);
  c.io.run();
  EXPECT_EQ(listed_while_moving, 0u);
  EXPECT_EQ(listed_when_stalled, 1u);
  ASSERT_TRUE(c.read_ended);
  EXPECT_EQ(*c.read_ended, net::error::operation_aborted);
  EXPECT_GE(c.ended_at - last_progress, 1000ms);
}

TEST(Deadline, EvictionClosesAndProgressTakesAStalledSendOffTheList) {
  Connection c;
  WaitingConnections waiting;
  Deadline deadline(c.server, &waiting, 50ms);
  deadline.Send(10s);
  net::co_spawn(
      c.io,
      [&]() -> net::awaitable<void> {
        co_await Sleep(200ms);
        EXPECT_EQ(waiting.size(), 1u);  // stalled
        deadline.Progress();
        EXPECT_EQ(waiting.size(), 0u);
        co_await Sleep(200ms);
        EXPECT_EQ(waiting.CloseOldest(16), 1u);
      },
      net::detached);
  c.io.run();
  ASSERT_TRUE(c.read_ended);
  EXPECT_FALSE(c.server.is_open());
  EXPECT_TRUE(deadline.expired());
}

// Writes to the server's side until the kernel takes no more: the rest of
// a reply that the client has not taken. The bytes written.
size_t FillSendQueue(tcp::socket& socket) {
  socket.non_blocking(true);
  std::string chunk(65536, 'r');
  size_t written = 0;
  for (boost::system::error_code ec; !ec;) written += socket.write_some(net::buffer(chunk), ec);
  return written;
}

// A reply written until the kernel takes no more, with the reply's limit
// `reply_limit`; the writes are over, and the socket holds the rest for a
// client with a small buffer, whose TCP takes some after every read (not
// only after half of a large buffer).
struct HeldReply {
  HeldReply(std::chrono::milliseconds stalled, std::chrono::milliseconds reply_limit)
      : c(16384), deadline(c.server, &waiting, stalled) {
    deadline.Send(reply_limit);
    written = FillSendQueue(c.server);
    deadline.Progress();
  }
  Connection c;
  WaitingConnections waiting;
  Deadline deadline;
  size_t written = 0;
};

TEST(Deadline, AWaitResetsWhenTheSocketHoldsAReplyThatStoppedMoving) {
  HeldReply r(50ms, 300ms);
  auto& [c, waiting, deadline, written] = r;
  // The client takes nothing of what the kernel holds.
  auto start = Deadline::Clock::now();
  deadline.Wait(10s);
  c.io.run();
  ASSERT_TRUE(c.read_ended);
  EXPECT_GE(c.ended_at - start, 300ms);
  EXPECT_LT(c.ended_at - start, 5s);
  EXPECT_TRUE(deadline.expired());
  // Reset: the socket is closed, and the client learns so at once.
  EXPECT_FALSE(c.server.is_open());
  std::string got(1 << 16, '\0');
  boost::system::error_code ec;
  while (!ec) c.client.read_some(net::buffer(got), ec);
  EXPECT_EQ(ec, net::error::connection_reset);
}

TEST(Deadline, AWaitLetsAReplyThatKeepsMovingFinishAndLastsItsTime) {
  HeldReply r(50ms, 300ms);
  auto& [c, waiting, deadline, written] = r;
  auto start = Deadline::Clock::now();
  deadline.Wait(1500ms);
  size_t taken = 0;
  net::co_spawn(
      c.io,
      [&]() -> net::awaitable<void> {
        // A slow reader: a little every 20 ms, for longer than the limit.
        std::string piece(32768, '\0');
        while (taken < written) {
          co_await Sleep(20ms);
          boost::system::error_code ec;
          taken += c.client.read_some(net::buffer(piece), ec);
          if (ec) break;
        }
      },
      net::detached);
  c.io.run();
  EXPECT_EQ(taken, written);
  ASSERT_TRUE(c.read_ended);
  EXPECT_EQ(*c.read_ended, net::error::operation_aborted);
  EXPECT_GE(c.ended_at - start, 1500ms);
  // The wait ended at its own limit, cancelled: TLS can still be ended.
  EXPECT_TRUE(c.server.is_open());
}

// Reads `piece` bytes from the client's side every 20 ms until `until`:
// a slow reader. The bytes taken.
net::awaitable<size_t> ReadSlowly(tcp::socket& client, size_t piece,
                                  Deadline::Clock::time_point until) {
  std::string buffer(piece, '\0');
  size_t taken = 0;
  while (Deadline::Clock::now() < until) {
    co_await Sleep(20ms);
    boost::system::error_code ec;
    taken += client.read_some(net::buffer(buffer), ec);
    if (ec) break;
  }
  co_return taken;
}

TEST(Deadline, AWaitWhileTheSocketHoldsAMovingReplyIsListedOnlyOnceItStalls) {
  HeldReply r(500ms, 10s);
  auto& [c, waiting, deadline, written] = r;
  deadline.Wait(20s);
  size_t listed_at_once = waiting.size(), listed_while_moving = 0, listed_when_stalled = 0;
  size_t taken = 0;
  net::co_spawn(
      c.io,
      [&]() -> net::awaitable<void> {
        // Taken slowly for three times `stalled`: the reply is moving.
        auto until = Deadline::Clock::now() + 1500ms;
        while (Deadline::Clock::now() < until) {
          taken += co_await ReadSlowly(c.client, 4096, Deadline::Clock::now() + 100ms);
          listed_while_moving += waiting.size();
        }
        // The client stops taking it.
        co_await Sleep(1200ms);
        listed_when_stalled = waiting.size();
        deadline.Abort();
      },
      net::detached);
  c.io.run();
  ASSERT_LT(taken, written);  // something was still held all along
  EXPECT_EQ(listed_at_once, 0u);
  EXPECT_EQ(listed_while_moving, 0u);
  EXPECT_EQ(listed_when_stalled, 1u);
}

TEST(Deadline, ASendIsJudgedByWhatTheClientTakesWhetherAWriteWaitsOrNot) {
  // Written, then no write waits: an HTTP/2 reply waiting for credit while
  // the client still takes what it was sent.
  HeldReply r(500ms, 1000ms);
  auto& [c, waiting, deadline, written] = r;
  size_t taken = 0, listed_while_moving = 0;
  bool expired_while_moving = false;
  Deadline::Clock::time_point all_taken;
  net::co_spawn(
      c.io,
      [&]() -> net::awaitable<void> {
        // Three times the longest pause, taking some all along.
        auto until = Deadline::Clock::now() + 3000ms;
        while (Deadline::Clock::now() < until) {
          taken += co_await ReadSlowly(c.client, 4096, Deadline::Clock::now() + 100ms);
          listed_while_moving += waiting.size();
          expired_while_moving |= deadline.expired();
        }
        // The rest of the reply taken at once; then only answers that are
        // no reply (a PING's) go out and are taken: no progress.
        std::string buffer(1 << 16, '\0');
        while (taken < written) {
          boost::system::error_code ec;
          taken += c.client.read_some(net::buffer(buffer), ec);
          if (ec) co_return;
        }
        all_taken = Deadline::Clock::now();
        while (!c.read_ended && Deadline::Clock::now() < all_taken + 5s) {
          boost::system::error_code ec;
          net::write(c.server, net::buffer("ping-answer", 11), ec);
          co_await Sleep(50ms);
          while (c.client.available(ec) > 0) c.client.read_some(net::buffer(buffer), ec);
        }
      },
      net::detached);
  c.io.run();
  EXPECT_EQ(taken, written);
  EXPECT_EQ(listed_while_moving, 0u);
  EXPECT_FALSE(expired_while_moving);
  ASSERT_TRUE(c.read_ended);
  EXPECT_EQ(*c.read_ended, net::error::operation_aborted);
  // At the longest pause from the reply's end, seen within one more look,
  // while the answers still go out: they did not count. A busy machine
  // (or qemu) runs the looks late, hence the margin, well inside the 5 s
  // of answers.
  constexpr auto kLateLooks = 1500ms;
  EXPECT_LT(c.ended_at - all_taken, 1000ms + 500ms + 500ms + kLateLooks);
}

}  // namespace
}  // namespace vorn::webterm
