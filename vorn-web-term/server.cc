#include "vorn-web-term/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "vorn-web-term/sessions.h"

namespace vorn::webterm {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Out of descriptors: this many waiting connections are closed at a time,
// and accepting resumes after this pause (the closes run on their connections' loops).
constexpr size_t kCloseWhenOutOfFds = 16;
constexpr std::chrono::milliseconds kPauseAfterClosing{10};

RequestHead FromBeast(const http::request<http::string_body>& req) {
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

net::awaitable<bool> WriteReply(TlsStream& stream, const http::request<http::string_body>& req,
                                const Reply& reply) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status),
                                                   req.version()};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.set(http::field::date, HttpDate());
  if (reply.page)
    for (const auto& [name, value] : kNoFramingHeaders) res.set(name, value);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(reply.body().size());
  } else {
    res.body() = {reply.body().data(), reply.body().size()};
    res.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(stream, res, kAwait);
  co_return !ec;
}

void StartSession(WsStream ws, RouteResult& result, const RouteData& routes,
                  const tcp::endpoint& peer) {
  auto ex = ws.get_executor();
  if (auto* admin = std::get_if<AdminUpgrade>(&result)) {
    net::co_spawn(ex,
                  admin_session(std::move(ws), std::move(admin->query), routes.title, routes.auth,
                                routes.terminal_count, routes.terminals, *routes.blocking),
                  TaskEnded);
  } else if (auto* term = std::get_if<TerminalUpgrade>(&result)) {
    // Only the entry is kept; the list itself is not held by the session.
    TermEntryPtr entry = (*routes.terminals)[term->position];
    net::co_spawn(ex, terminal_session(std::move(ws), std::move(term->query), std::move(entry), peer),
                  TaskEnded);
  }
}

net::awaitable<void> ServeHttp1(TlsStream stream, beast::flat_buffer buffer,
                                std::shared_ptr<const RouteData> routes, tcp::endpoint peer) {
  Deadline deadline(beast::get_lowest_layer(stream), *routes->waiting);
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    deadline.Arm(first ? routes->limits.request : routes->limits.keep_alive);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    deadline.Disarm();
    if (ec) co_return;
    auto req = parser.release();
    RouteResult result = route_filter(FromBeast(req), routes->terminal_count);
    if (auto* reply = std::get_if<Reply>(&result)) {
      if (!co_await WriteReply(stream, req, *reply) || !req.keep_alive()) co_return;
      continue;
    }
    WsStream ws(std::move(stream));
    // The reply must be taken within the limit; the session sets its own.
    ws.set_option(websocket::stream_base::timeout{routes->limits.request,
                                                  websocket::stream_base::none(), false});
    ws.next_layer().Upgrading();
    auto [aec] = co_await ws.async_accept(req, kAwait);
    ws.next_layer().Upgraded();
    if (aec) co_return;
    StartSession(std::move(ws), result, *routes, peer);
    co_return;
  }
}

net::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<net::ssl::context> tls,
                                     std::shared_ptr<const RouteData> routes) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  TlsStream stream(std::move(socket), *tls);
  Deadline deadline(beast::get_lowest_layer(stream), *routes->waiting);
  deadline.Arm(routes->limits.handshake);
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAwait);
  if (hec) co_return;
  deadline.Arm(routes->limits.request);

  // HTTP/2 starts with its preface (after ALPN "h2"); anything else is
  // HTTP/1.1.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  beast::flat_buffer buffer;
  bool h2 = false;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(16384), kAwait);
    if (rec) co_return;
    buffer.commit(n);
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t k = std::min(have.size(), kPreface.size());
    if (have.substr(0, k) != kPreface.substr(0, k)) break;
    if (k == kPreface.size()) {
      h2 = true;
      break;
    }
  }
  deadline.Disarm();
  if (h2) {
    co_await ServeHttp2(stream, buffer, routes);
  } else {
    co_await ServeHttp1(std::move(stream), std::move(buffer), routes, peer);
  }
}

}  // namespace

WaitingConnections::Id WaitingConnections::Add(std::function<void()> close) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  waiting_.emplace(id, std::move(close));
  return id;
}

void WaitingConnections::Remove(Id id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

size_t WaitingConnections::CloseOldest(size_t n) {
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mu_);
    while (closing.size() < n && !waiting_.empty()) {
      closing.push_back(std::move(waiting_.begin()->second));
      waiting_.erase(waiting_.begin());
    }
  }
  for (auto& close : closing) close();
  return closing.size();
}

size_t WaitingConnections::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

Deadline::Deadline(tcp::socket& socket, WaitingConnections& waiting)
    : target_(std::make_shared<Target>(Target{&socket})),
      timer_(socket.get_executor()),
      waiting_(waiting) {}

Deadline::~Deadline() { Disarm(); }

void Deadline::Expire(const std::weak_ptr<Target>& weak, uint64_t armed) {
  auto target = weak.lock();
  if (!target || target->armed != armed) return;
  boost::system::error_code ec;
  target->socket->close(ec);
}

void Deadline::Arm(std::chrono::milliseconds limit) {
  Disarm();
  uint64_t armed = target_->armed;
  std::weak_ptr<Target> weak = target_;
  timer_.expires_after(limit);
  timer_.async_wait([weak, armed](boost::system::error_code ec) {
    if (!ec) Expire(weak, armed);
  });
  // Closed from the accept loop's thread: on the socket's own loop.
  listed_ = waiting_.Add([weak, armed, ex = timer_.get_executor()] {
    net::post(ex, [weak, armed] { Expire(weak, armed); });
  });
}

void Deadline::Disarm() {
  ++target_->armed;
  timer_.cancel();
  if (listed_) waiting_.Remove(*std::exchange(listed_, std::nullopt));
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
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  if (::listen(fd.get(), 128) != 0) return fail(errno);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return fail(ec.value());
  fd.release();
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
      // Otherwise wait a second. Logged where an administrator sees it by
      // default, at most once a second.
      bool out_of_fds = ec.value() == EMFILE || ec.value() == ENFILE;
      size_t closed = out_of_fds ? routes->waiting->CloseOldest(kCloseWhenOutOfFds) : 0;
      auto now = std::chrono::steady_clock::now();
      if (!logged || now - *logged >= std::chrono::seconds(1)) {
        logged = now;
        LOG_ERROR(kServerTarget, "accept error: {}{}", OsErrorText(ec.value()),
                  closed ? "; closing connections that wait for a request" : "");
      }
      net::steady_timer pause(ex, closed ? kPauseAfterClosing : std::chrono::milliseconds(1000));
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    if (nec) LOG_ERROR(kHttpTarget, "error trying to set TCP nodelay: {}", OsErrorText(nec.value()));
    auto sex = socket.get_executor();
    net::co_spawn(sex, ServeConnection(std::move(socket), tls, routes), TaskEnded);
  }
}

}  // namespace vorn::webterm
