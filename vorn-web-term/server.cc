#include "vorn-web-term/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "common/fd.h"
#include "common/listen.h"
#include "common/log.h"
#include "common/tcp_acked.h"
#include "vorn-web-term/admin.h"
#include "vorn-web-term/http2.h"
#include "vorn-web-term/logging.h"
#include "vorn-web-term/terminal.h"

namespace vorn::webterm {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace net::experimental::awaitable_operators;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Memory that connections freed goes back to the system soon after a run
// of closes begins. The allocator keeps the freed pages of its per-thread
// arenas otherwise: a burst of connections would leave the server at its
// peak size for good.
void ReturnFreedMemorySoon(const net::any_io_executor& ex) {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<net::steady_timer>(ex, kReturnFreedMemoryAfter);
  timer->async_wait([timer](boost::system::error_code) {
    pending = false;
    ::malloc_trim(0);
  });
}

// Requests are parsed into wiped room as well; no route takes a body, so
// one is read only within kMaxRequestBody and dropped.
using RequestBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using Request = http::request<RequestBody, http::basic_fields<WipingAllocator<char>>>;
using RequestParser = http::request_parser<RequestBody, WipingAllocator<char>>;

RequestHead FromBeast(const Request& req) {
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.headers.reserve(8);
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    head.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return head;
}

// Writes a reply piece by piece; each piece that leaves is progress, and a
// reply that the client stops taking ends at the request limit. False when
// the connection is lost.
net::awaitable<bool> WriteReply(TlsStream& stream, const Reply& reply, unsigned version,
                                bool keep_alive, bool head_only, Deadline& deadline,
                                std::chrono::milliseconds limit) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.set(http::field::date, HttpDate());
  if (reply.page)
    for (const auto& [name, value] : kNoFramingHeaders) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head_only) {
    res.content_length(reply.body().size());
  } else {
    res.body() = {reply.body().data(), reply.body().size()};
    res.prepare_payload();
  }
  http::response_serializer<http::span_body<const char>> serializer(res);
  deadline.Send(limit);
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kAwait);
    if (ec || deadline.expired()) co_return false;
    deadline.Progress();
  }
  co_return true;
}

// A request that the parser refused, as opposed to a connection that
// ended or timed out mid-request: the client is told before the close.
bool Malformed(const boost::system::error_code& ec) {
  static const auto& http_errors = make_error_code(http::error::end_of_stream).category();
  return ec.category() == http_errors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::short_read;
}

// An HTTP/1.1 client may wait for an interim answer before it sends the
// body (RFC 9110, 10.1.1); an HTTP/1.0 one must not get it.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
bool ExpectsContinue(const Request& req) {
  return req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
}

Reply Refusal(unsigned status) {
  Reply reply;
  reply.status = status;
  return reply;
}

void StartSession(WsStream ws, RouteResult& result, const RouteData& routes,
                  const tcp::endpoint& peer) {
  auto ex = ws.get_executor();
  // A session frees its buffers when it ends, as a connection does.
  auto ended = [ex](std::exception_ptr failure) {
    TaskEnded(failure);
    ReturnFreedMemorySoon(ex);
  };
  if (auto* admin = std::get_if<AdminUpgrade>(&result)) {
    // Out of descriptors, a check makes room as the accept loop does.
    SignInChecks checks{routes.blocking, routes.checks,
                        [waiting = routes.waiting] { waiting->CloseOldest(kCloseWhenOutOfFds); }};
    net::co_spawn(ex,
                  admin_session(std::move(ws), std::move(admin->query), routes.title, routes.auth,
                                routes.terminal_count, routes.terminals, std::move(checks),
                                peer.address().to_string()),
                  ended);
  } else if (auto* term = std::get_if<TerminalUpgrade>(&result)) {
    // Only the entry is kept; the list itself is not held by the session.
    TermEntryPtr entry = (*routes.terminals)[term->position];
    net::co_spawn(ex, terminal_session(std::move(ws), std::move(term->query), std::move(entry), peer),
                  ended);
  }
}

net::awaitable<void> ServeHttp1(TlsStream& stream, ReadBuffer& buffer, const RouteData& routes,
                                const tcp::endpoint& peer, Deadline& deadline) {
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.body_limit(kMaxRequestBody);
    deadline.Wait(first ? routes.limits.request : routes.limits.keep_alive);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    // The head may carry a sign-in's password, and its TLS records were
    // decrypted on this thread's stack: wiped from the event loop's own
    // level once this handler has returned, below all it called.
    net::post(stream.get_executor(), &WipeStack);
    bool have_head = !ec && !deadline.expired();
    // A body that follows a transfer coding other than chunked has no
    // length this server can know: taking it for the next request would
    // let a client smuggle one past a proxy.
    bool malformed = Malformed(ec) || (have_head && parser.get().count(http::field::transfer_encoding) &&
                                       !parser.chunked());
    // A head that announces a larger body, or a chunked one, is answered
    // at once and none of the body is read: the parser would make room for
    // all of an announced length first, and Boost 1.81's chunk parser
    // stops on an assertion (basic_parser.ipp, "n >= 5") when a body's
    // last chunk arrives in pieces.
    bool too_large = ec == http::error::body_limit || (have_head && !malformed && parser.chunked());
    if (have_head && !malformed && !too_large && !parser.is_done()) {
      // A client that asks before it sends the body gets the go-ahead at
      // once (curl would wait a second for it).
      if (ExpectsContinue(parser.get())) {
        deadline.Send(routes.limits.request);
        auto [cec, cn] = co_await net::async_write(stream, net::buffer(kContinue), kAwait);
        if (cec || deadline.expired()) {
          deadline.Abort();
          co_return;
        }
        deadline.Wait(routes.limits.request);
      }
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kAwait);
      ec = body_ec;
      malformed = Malformed(ec);
    }
    if (malformed || too_large) {
      if (!co_await WriteReply(stream, Refusal(too_large ? 413 : 400), 11, false, false, deadline,
                               routes.limits.request)) {
        deadline.Abort();
        co_return;
      }
      break;
    }
    if (ec || deadline.expired()) break;
    auto req = parser.release();
    RequestHead head = FromBeast(req);
    RouteResult result = route_filter(head, routes.terminal_count);
    WipeSecret(head.target);
    if (auto* reply = std::get_if<Reply>(&result)) {
      if (!co_await WriteReply(stream, *reply, req.version(), req.keep_alive(),
                               req.method() == http::verb::head, deadline, routes.limits.request)) {
        deadline.Abort();
        co_return;
      }
      if (!req.keep_alive()) break;
      continue;
    }
    deadline.Disarm();
    WsStream ws(std::move(stream));
    // The reply must be taken within the limit; the session sets its own.
    ws.set_option(websocket::stream_base::timeout{routes.limits.request,
                                                  websocket::stream_base::none(), false});
    ws.next_layer().Upgrading();
    auto [aec] = co_await ws.async_accept(req, kAwait);
    ws.next_layer().Upgraded();
    if (aec) co_return;
    StartSession(std::move(ws), result, routes, peer);
    co_return;
  }
  // The requests read (a password among them) need not wait for the close.
  buffer.clear();
  buffer.shrink_to_fit();
  co_await CloseTls(stream, deadline);
}

net::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<net::ssl::context> tls,
                                     std::shared_ptr<const RouteData> routes) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  TlsStream stream(std::move(socket), *tls);
  Deadline deadline(beast::get_lowest_layer(stream), routes->waiting.get(), routes->limits.stalled);
  deadline.Wait(routes->limits.handshake);
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAwait);
  if (hec || deadline.expired()) co_return;
  deadline.Wait(routes->limits.request);

  // HTTP/2 starts with its preface (after ALPN "h2"); anything else is
  // HTTP/1.1.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ReadBuffer buffer;
  bool h2 = false;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kAwait);
    if (rec || deadline.expired()) {
      co_await CloseTls(stream, deadline);
      co_return;
    }
    buffer.commit(n);
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t k = std::min(have.size(), kPreface.size());
    if (have.substr(0, k) != kPreface.substr(0, k)) break;
    if (k == kPreface.size()) {
      h2 = true;
      break;
    }
  }
  if (h2) {
    co_await ServeHttp2(stream, buffer, routes, deadline);
  } else {
    co_await ServeHttp1(stream, buffer, *routes, peer, deadline);
  }
}

}  // namespace

net::awaitable<void> CloseTls(TlsStream& stream, Deadline& deadline) {
  auto& socket = beast::get_lowest_layer(stream);
  if (socket.is_open() && !(SSL_get_shutdown(stream.native_handle()) & SSL_SENT_SHUTDOWN)) {
    deadline.Wait(kTlsCloseTime);
    co_await stream.async_shutdown(kAwait);
  }
  // What the socket still holds goes out before the close, for as long as
  // the client keeps taking it: a client that reads slowly gets the whole
  // reply. One that stopped is reset by the deadline instead; after a
  // plain close the kernel would keep the rest for minutes. A client that
  // reset the connection ends the wait at once (the socket reports an
  // error), though the kernel may go on counting what it held.
  auto held = [&socket] {
    return socket.is_open() && BytesQueued(socket.native_handle()) > 0 &&
           !ConnectionOver(socket.native_handle());
  };
  if (held()) {
    deadline.Wait(Deadline::Clock::time_point::max());
    net::steady_timer poll(socket.get_executor());
    auto pause = kDrainPollFirst;
    while (held()) {
      poll.expires_after(pause);
      co_await (poll.async_wait(kAwait) || socket.async_wait(tcp::socket::wait_error, kAwait));
      pause = std::min(2 * pause, kDrainPollLongest);
    }
  }
  deadline.Disarm();
  boost::system::error_code ec;
  socket.close(ec);
}

void TaskEnded(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG_ERROR(kSessionTarget, "task failed: {}", e.what());
  } catch (...) {
    LOG_ERROR(kSessionTarget, "task failed");
  }
}

const std::string& HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

Result<tcp::acceptor> BindListener(net::io_context& io, uint16_t port) {
  auto fail = [](int err) {
    return Status::Error("error creating server listener: " + OsErrorText(err));
  };
  int err = 0;
  Result<UniqueFd> fd = ListenTcp("0.0.0.0", port, kListenBacklog, &err);
  if (!fd) return fail(err);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd->get(), ec);
  if (ec) return fail(ec.value());
  fd->release();
  return acceptor;
}

net::awaitable<void> Serve(tcp::acceptor acceptor, std::vector<net::any_io_executor> workers,
                           std::shared_ptr<net::ssl::context> tls,
                           std::shared_ptr<const RouteData> routes) {
  auto ex = co_await net::this_coro::executor;
  size_t next = 0;
  std::optional<std::chrono::steady_clock::time_point> logged;
  for (;;) {
    auto worker = workers[next++ % workers.size()];
    auto [ec, socket] = co_await acceptor.async_accept(worker, kAwait);
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::connection_refused ||
          ec == net::error::connection_reset) {
        LOG_DEBUG(kHttpTarget, "accepted connection already errored: {}", ec.message());
        continue;
      }
      // Out of descriptors: the oldest connections that still wait for a
      // handshake or a request make room, and accepting goes on at once.
      // Otherwise accepting pauses. Logged where an administrator sees it
      // by default, at most once per kAcceptErrorLogInterval.
      bool out_of_fds = ec.value() == EMFILE || ec.value() == ENFILE;
      size_t closed = out_of_fds ? routes->waiting->CloseOldest(kCloseWhenOutOfFds) : 0;
      auto now = std::chrono::steady_clock::now();
      if (!logged || now - *logged >= kAcceptErrorLogInterval) {
        logged = now;
        LOG_ERROR(kServerTarget, "accept error: {}{}", OsErrorText(ec.value()),
                  closed ? "; closing connections that wait for a request" : "");
      }
      net::steady_timer pause(ex, closed ? kPauseAfterClosing : kAcceptRetryPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    if (nec) LOG_ERROR(kHttpTarget, "error trying to set TCP nodelay: {}", OsErrorText(nec.value()));
    auto sex = socket.get_executor();
    net::co_spawn(sex, ServeConnection(std::move(socket), tls, routes),
                  [sex](std::exception_ptr failure) {
                    TaskEnded(failure);
                    ReturnFreedMemorySoon(sex);
                  });
  }
}

}  // namespace vorn::webterm
