// The HTTPS server: the listening socket, the accept loop, one task per
// connection (TLS handshake, then HTTP/2 when the client sends its preface,
// else HTTP/1.1 with keep-alive), and the hand-off of upgraded WebSockets
// to their session tasks. Each connection runs on its own strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "vorn-web-term/conf.h"
#include "vorn-web-term/routes.h"

namespace vorn::webterm {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Beast's TLS stream joins buffer sequences, so a frame header and its
// payload go out as one TLS record rather than two.
using TlsStream = boost::beast::ssl_stream<tcp::socket>;

// What the routes need, fixed at start and shared read-only.
struct RouteData {
  std::string title;
  std::string auth;
  size_t terminal_count = 0;
  TermList terminals;
  net::any_io_executor blocking;  // the pool for blocking work (PAM)
};

// Binds 0.0.0.0:`port` (SO_REUSEADDR, backlog 128); the error text is
// "error creating server listener: <system error>".
Result<tcp::acceptor> BindListener(net::io_context& io, uint16_t port);

// Accepts for ever; every connection in its own task, on the workers'
// event loops in turn (a strand of each, so a session's tasks never run at
// the same time).
net::awaitable<void> Serve(tcp::acceptor acceptor, std::vector<net::any_io_executor> workers,
                           std::shared_ptr<net::ssl::context> tls,
                           std::shared_ptr<const RouteData> routes);

// Completion of every detached task: a task that fails by an exception
// ends alone (logged), never the server.
void TaskEnded(std::exception_ptr failure);

// A formatted HTTP date of the current second, cached per thread.
const std::string& HttpDate();

// The HTTP/2 side of one connection; `buffer` holds what was read already.
net::awaitable<void> ServeHttp2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                std::shared_ptr<const RouteData> routes);

}  // namespace vorn::webterm
