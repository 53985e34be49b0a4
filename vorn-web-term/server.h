// The HTTPS server: the listening socket, the accept loop, one task per
// connection (TLS handshake, then HTTP/2 when the client sends its preface,
// else HTTP/1.1 with keep-alive), and the hand-off of upgraded WebSockets
// to their session tasks. Each connection runs on one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "vorn-web-term/blocking_pool.h"
#include "vorn-web-term/conf.h"
#include "vorn-web-term/limits.h"
#include "vorn-web-term/routes.h"

namespace vorn::webterm {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Beast's TLS stream joins buffer sequences, so a frame header and its
// payload go out as one TLS record rather than two.
using TlsStream = boost::beast::ssl_stream<tcp::socket>;

// Connections waiting for their client (a handshake, a request, a reply
// it does not take), oldest first. When descriptors run out, the oldest
// are closed to make room: a new client would otherwise wait behind idle
// ones for their whole time limit. Thread-safe.
class WaitingConnections {
 public:
  using Id = uint64_t;
  // `close` may be called from any thread.
  Id Add(std::function<void()> close);
  void Remove(Id id);
  // Closes up to `n` of the oldest; returns how many.
  size_t CloseOldest(size_t n);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Id, std::function<void()>> waiting_;  // guarded by mu_
  Id next_ = 0;                                   // guarded by mu_
};

// The time limit of a connection's current phase, and its place among the
// waiting connections. At the limit the socket's pending operations are
// cancelled (they fail with operation_aborted), so that the task can still
// end TLS properly; eviction closes the socket outright. Lives in the
// connection's task and runs on its event loop; destroying it disarms it.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `waiting` may be null: then the connection is never listed.
  Deadline(tcp::socket& socket, WaitingConnections* waiting,
           std::chrono::milliseconds stalled = ConnectionLimits{}.stalled);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Waiting for the client until `at`; listed at once. A further Wait
  // keeps the place in the list. Also bounds what is sent meanwhile.
  void Wait(Clock::time_point at);
  void Wait(std::chrono::milliseconds limit) { Wait(Clock::now() + limit); }
  // Sending: the limit passes once `limit` goes by without Progress(), or
  // at `at`. Listed only while stalled. A further Send keeps the time of
  // the last progress.
  void Send(std::chrono::milliseconds limit, Clock::time_point at = Clock::time_point::max());
  void Progress();
  // While a write waits for the client, what the client's TCP takes in is
  // progress as well: the kernel wakes a writer only once a good part of
  // its buffer is free, which a slow reader may take many seconds to do.
  void Writing(bool on);
  void Disarm();
  // Closes the socket at once and drops what it still holds to send: for
  // a client that takes nothing the kernel would otherwise keep it for
  // minutes. Evicted stalled replies are closed this way.
  void Abort();
  // The limit has passed: whatever the last operation gave, the
  // connection is over.
  bool expired() const;

 private:
  struct State;
  static void Schedule(const std::shared_ptr<State>& s, Clock::time_point when);
  static void OnTimer(const std::weak_ptr<State>& weak);
  static void List(const std::shared_ptr<State>& s);
  static void Unlist(State& s);

  std::shared_ptr<State> state_;
};

// What the routes need, fixed at start and shared read-only.
struct RouteData {
  std::string title;
  std::string auth;
  size_t terminal_count = 0;
  TermList terminals;
  BlockingPool* blocking = nullptr;  // the pool for blocking work (PAM)
  ConnectionLimits limits;
  std::shared_ptr<WaitingConnections> waiting = std::make_shared<WaitingConnections>();
};

// Binds 0.0.0.0:`port` (SO_REUSEADDR, backlog 128); the error text is
// "error creating server listener: <system error>".
Result<tcp::acceptor> BindListener(net::io_context& io, uint16_t port);

// Accepts for ever; every connection in its own task, on the workers'
// event loops in turn. Each loop is run by one thread, so a session's
// tasks never run at the same time and need no strand.
net::awaitable<void> Serve(tcp::acceptor acceptor, std::vector<net::any_io_executor> workers,
                           std::shared_ptr<net::ssl::context> tls,
                           std::shared_ptr<const RouteData> routes);

// Completion of every detached task: a task that fails by an exception
// ends alone (logged), never the server.
void TaskEnded(std::exception_ptr failure);

// A formatted HTTP date of the current second, cached per thread.
const std::string& HttpDate();

// Ends TLS with close_notify and waits at most kTlsCloseTime for the
// client's own (or its TCP close), so that it can tell a whole reply from
// a cut one; then closes the socket. Sends nothing when the socket is
// closed already or close_notify went out before.
net::awaitable<void> CloseTls(TlsStream& stream, Deadline& deadline);

// The HTTP/2 side of one connection, to its end; `buffer` holds what was
// read already. Closed when the client stays silent for
// `limits.keep_alive`, leaves a request unfinished or a reply untaken for
// `limits.request`.
net::awaitable<void> ServeHttp2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                std::shared_ptr<const RouteData> routes, Deadline& deadline);

}  // namespace vorn::webterm
