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
#include "vorn-web-term/routes.h"

namespace vorn::webterm {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Beast's TLS stream joins buffer sequences, so a frame header and its
// payload go out as one TLS record rather than two.
using TlsStream = boost::beast::ssl_stream<tcp::socket>;

// How long a connection may take before it carries a WebSocket; past a
// limit the connection is closed. WebSocket sessions have none of these.
struct ConnectionLimits {
  // The TLS handshake.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // From the handshake's end to a whole first request.
  std::chrono::milliseconds request = std::chrono::seconds(30);
  // From a reply to the whole next request on a kept-alive connection
  // (HTTP/2: to the next frame).
  std::chrono::milliseconds keep_alive = std::chrono::seconds(60);
};

// Connections waiting for a handshake or a request, oldest first. When
// descriptors run out, the oldest are closed to make room: a new client
// would otherwise wait behind idle ones for their whole time limit.
// Thread-safe.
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

// Closes a socket when the phase armed last outlasts its limit, or when
// `waiting` closes it first. Lives in the connection's task and runs on
// its event loop; destroying it disarms it.
class Deadline {
 public:
  Deadline(tcp::socket& socket, WaitingConnections& waiting);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void Arm(std::chrono::milliseconds limit);
  void Disarm();

 private:
  struct Target {
    tcp::socket* socket;
    uint64_t armed = 0;  // which Arm a close belongs to
  };
  static void Expire(const std::weak_ptr<Target>& weak, uint64_t armed);

  std::shared_ptr<Target> target_;
  net::steady_timer timer_;
  WaitingConnections& waiting_;
  std::optional<WaitingConnections::Id> listed_;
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

// The HTTP/2 side of one connection; `buffer` holds what was read already.
// Closed when the client stays silent for `limits.keep_alive`.
net::awaitable<void> ServeHttp2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                std::shared_ptr<const RouteData> routes);

}  // namespace vorn::webterm
