#include "vorn-web-term/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// records how it ended; the client never writes.
struct Connection {
  Connection() {
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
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

TEST(Deadline, AWaitResetsWhenTheSocketHoldsAReplyThatStoppedMoving) {
  Connection c;
  WaitingConnections waiting;
  Deadline deadline(c.server, &waiting, 50ms);
  deadline.Send(300ms);  // the reply's limit
  FillSendQueue(c.server);
  // The writes are over; the client takes nothing of what the kernel holds.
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
  Connection c;
  WaitingConnections waiting;
  Deadline deadline(c.server, &waiting, 50ms);
  deadline.Send(300ms);
  size_t written = FillSendQueue(c.server);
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

}  // namespace
}  // namespace vorn::webterm
