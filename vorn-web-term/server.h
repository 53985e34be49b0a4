// The HTTPS server: the listening socket, the accept loop, one task per
// connection (TLS handshake, then HTTP/2 when the client sends its preface,
// else HTTP/1.1 with keep-alive), and the hand-off of upgraded WebSockets
// to their session tasks. Each connection runs on one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/check_queue.h"
#include "common/wipe.h"
#include "vorn-web-term/blocking_pool.h"
#include "vorn-web-term/deadline.h"
#include "vorn-web-term/limits.h"
#include "vorn-web-term/routes.h"
#include "vorn-web-term/term_list.h"

namespace vorn::webterm {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Beast's TLS stream joins buffer sequences, so a frame header and its
// payload go out as one TLS record rather than two.
using TlsStream = boost::beast::ssl_stream<tcp::socket>;
// What a connection reads: requests as sent, a sign-in's password among
// them, so the room is wiped before it goes back (also when it grows).
using ReadBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

// What the routes need, fixed at start and shared read-only.
struct RouteData {
  std::string title;
  std::string auth;
  size_t terminal_count = 0;
  TermList terminals;
  BlockingPool* blocking = nullptr;  // the pool for blocking work (PAM)
  std::shared_ptr<CheckQueue> checks;  // turns of the sign-in checks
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

}  // namespace vorn::webterm
