// The terminal socket. Three things run on the session's event loop: the
// output loop (terminal -> socket), the input task (socket -> terminal)
// and the wait for the program's end. Each side awaits its own writes, so
// a slow browser stops the reading of the terminal and a full terminal
// stops the reading of the socket; neither buffers without bound, and
// input (Ctrl-C) still gets through while output is held back.
#include "vorn-web-term/terminal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <span>
#include <tuple>
#include <utility>

#include "common/child.h"
#include "common/log.h"
#include "common/pty.h"
#include "common/utf8.h"
#include "vorn-web-term/auth.h"
#include "vorn-web-term/limits.h"
#include "vorn-web-term/logging.h"
#include "vorn-web-term/server.h"
#include "vorn-web-term/term_output.h"

namespace vorn::webterm {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

std::string PeerText(const net::ip::tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Why the relay stops. The first cause wins; setting it cancels the
// output loop's pending read of the terminal.
enum class Stop { kNone, kProgramExited, kSocketReadError, kPtyReadError, kFatal };

// While short output keeps coming (a program printing line after line),
// the messages of the burst share TCP segments: the socket is corked as
// long as each read finds more output waiting and is short, and uncorked
// (which sends what is held) as soon as the terminal has nothing more,
// before the relay waits, or a long read comes, which fills segments of
// its own. Every read is still its own message, and the last one of a
// burst leaves at once. Typing turns the cork off: what the page typed
// is echoed, by the terminal or the program, within moments, and the
// echo must not wait for a segment to fill (kCorkBelow, kEchoTime).

// The session's state, shared by its tasks and by the timer's handlers,
// all on the connection's one event loop; whoever still runs owns it.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(WsStream ws, net::posix::stream_descriptor master)
      : ws(std::move(ws)), master(std::move(master)), drain(this->ws.get_executor()) {}
  WsStream ws;
  net::posix::stream_descriptor master;
  // The drain's deadline, then the deadline of a send still pending then.
  net::steady_timer drain;
  Stop stop = Stop::kNone;
  bool ended = false;  // the relay and drain are over: nobody listens
  bool drain_over = false;  // the drain's deadline has passed
  // After the program's end the drain goes on past its deadline while the
  // page takes output, within a limit of time and of bytes.
  bool drain_on = false;
  std::chrono::steady_clock::time_point drain_limit{};
  size_t drain_bytes = kDrainBytes;
  bool sending = false;  // a message to the page is under way
  // When the page last took output, the end or the deadline at the earliest.
  std::chrono::steady_clock::time_point taken_at{};
  // Counts the drain timer's waits: a handler already queued when the
  // timer was set anew finds a later count and does nothing.
  unsigned timer_use = 0;
  bool corked = false;
  std::chrono::steady_clock::time_point echo_until{};  // no cork before

  void StopWith(Stop why);

  // The option lives with the socket: once it is closed, nothing is set
  // (its descriptor number may already belong to another connection).
  void Cork(bool on) {
    auto& socket = beast::get_lowest_layer(ws);
    if (on == corked || !socket.is_open()) return;
    int v = on ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    corked = on;
  }
  void Typed() {
    echo_until = std::chrono::steady_clock::now() + kEchoTime;
    Cork(false);
  }
  bool MayCork(size_t n) const {
    return n < kCorkBelow && std::chrono::steady_clock::now() >= echo_until;
  }

  // Whether the drain goes on past its deadline.
  bool DrainGoesOn() const {
    return drain_on && drain_bytes > 0 && std::chrono::steady_clock::now() < drain_limit;
  }
};

// Ends the connection once a send still pending as the session is to end
// has seen the page take nothing for kTerminalCloseTime.
void WatchSend(const std::shared_ptr<Shared>& s) {
  auto until = s->taken_at + kTerminalCloseTime;
  if (std::chrono::steady_clock::now() >= until) {
    boost::system::error_code ec;
    beast::get_lowest_layer(s->ws).close(ec);
    return;
  }
  s->drain.expires_at(until);
  s->drain.async_wait([s, use = ++s->timer_use](boost::system::error_code ec) {
    if (!ec && !s->ended && use == s->timer_use) WatchSend(s);
  });
}

void Shared::StopWith(Stop why) {
  if (stop != Stop::kNone || ended) return;
  stop = why;
  boost::system::error_code ec;
  master.cancel(ec);
  // The drain starts once the send under way is done; a page that never
  // takes it must not hold the session.
  if (sending) {
    taken_at = std::chrono::steady_clock::now();
    WatchSend(shared_from_this());
  }
}

// The drain's deadline, DRAIN_TIME from now: a pending read of the
// terminal is cancelled then, and a send still pending is watched.
void StartDeadline(const std::shared_ptr<Shared>& s) {
  s->drain_over = false;
  s->drain.expires_after(DRAIN_TIME);
  s->drain.async_wait([s, use = ++s->timer_use](boost::system::error_code ec) {
    if (ec || s->ended || use != s->timer_use) return;
    s->drain_over = true;
    s->master.cancel(ec);
    s->taken_at = std::chrono::steady_clock::now();
    WatchSend(s);
  });
}

// Writes typed text to the terminal, waiting while it takes no more. False
// when the session is to end.
net::awaitable<bool> WriteInput(Shared& s, std::string_view text) {
  if (text.empty()) co_return true;
  // The echo may come as soon as the write is done, before this task
  // resumes; a write that had to wait opens the window again.
  s.Typed();
  auto [ec, n] = co_await net::async_write(s.master, net::buffer(text.data(), text.size()), kAwait);
  if (s.stop != Stop::kNone || s.ended) co_return false;
  if (ec) {
    s.StopWith(Stop::kFatal);
    co_return false;
  }
  s.Typed();
  co_return true;
}

// Sets the window size that a resize message names; a text that names
// none is ignored. False when the terminal refused the size.
bool Resize(Shared& s, std::string_view text) {
  auto size = ParseResize(text);
  if (!size) return true;
  if (SetWindowSize(s.master.native_handle(), size->first, size->second).ok()) return true;
  s.StopWith(Stop::kFatal);
  return false;
}

// Reads the page's messages and carries them to the terminal.
net::awaitable<void> InputTask(std::shared_ptr<Shared> s) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buffer, kAwait);
    if (s->stop != Stop::kNone || s->ended) co_return;
    if (ec || !s->ws.got_text()) {
      s->StopWith(Stop::kSocketReadError);
      co_return;
    }
    std::string msg = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (msg.empty()) continue;
    std::string_view payload = std::string_view(msg).substr(1);
    if (msg[0] == 'd') {
      if (!co_await WriteInput(*s, payload)) co_return;
    } else if (msg[0] == 'r') {
      if (!Resize(*s, payload)) co_return;
    } else {
      // Escaped: the byte comes from the page and must not forge log lines.
      LOG_ERROR(kSessionTarget, "Term WS unknown command `{}`",
                utf8::EscapeControl(Latin1Char(static_cast<unsigned char>(msg[0]))));
    }
  }
}

// Waits for the program's end.
net::awaitable<void> ExitTask(std::shared_ptr<Shared> s,
                              std::shared_ptr<net::posix::stream_descriptor> exited) {
  auto [ec] = co_await exited->async_wait(net::posix::stream_descriptor::wait_read, kAwait);
  if (!ec) s->StopWith(Stop::kProgramExited);
}

// A read of output that is already waiting, without a trip through the
// event loop; would_block when there is none (the master is non-blocking).
std::pair<boost::system::error_code, size_t> ReadNow(net::posix::stream_descriptor& master,
                                                     std::span<char> space) {
  boost::system::error_code ec;
  size_t n = master.read_some(net::buffer(space.data(), space.size()), ec);
  if (ec == net::error::try_again) ec = net::error::would_block;
  return {ec, n};
}

// Reads the terminal and sends each read as one message until the read is
// cancelled or fails, and leaves the socket uncorked. False when a send
// failed (the browser is gone). A send that ends past the drain's
// deadline starts it anew while the drain may go on.
net::awaitable<bool> Relay(Shared& s, TermOutput& out, bool draining) {
  for (;;) {
    if (draining ? s.drain_over : s.stop != Stop::kNone) break;
    auto space = out.Space();
    auto [ec, n] = ReadNow(s.master, space);
    s.Cork(!ec && s.MayCork(n));
    if (ec == net::error::would_block)
      std::tie(ec, n) =
          co_await s.master.async_read_some(net::buffer(space.data(), space.size()), kAwait);
    if (ec) {
      if (!draining && ec != net::error::operation_aborted) s.StopWith(Stop::kPtyReadError);
      break;
    }
    if (draining) s.drain_bytes -= std::min(n, s.drain_bytes);
    std::string_view msg = out.Commit(n);
    s.sending = true;
    auto [wec, w] = co_await s.ws.async_write(net::buffer(msg.data(), msg.size()), kAwait);
    s.sending = false;
    out.Advance();
    if (wec) co_return false;
    if (!draining) continue;
    s.taken_at = std::max(s.taken_at, std::chrono::steady_clock::now());
    if (s.drain_over && s.DrainGoesOn()) StartDeadline(s.shared_from_this());
  }
  s.Cork(false);
  co_return true;
}

// Only a page with an acceptable token gets a terminal; any other is told
// to sign in. False when the session ends here.
net::awaitable<bool> Authorize(WsStream& ws, const QueryMap& query, const TermEntry& entry,
                               const std::string& peer_text) {
  if (auto it = query.find("token"); it != query.end() && validate_token(it->second).ok())
    co_return true;
  auto [ec, n] = co_await ws.async_write(net::buffer(std::string_view("a")), kAwait);
  if (!ec)
    LOG_INFO(kSessionTarget, "No auth Term{} '{}' {}. Closed", entry.id, entry.name, peer_text);
  co_return false;
}

// The entry's program on a new terminal of 24 rows and 80 columns.
struct Program {
  Pty pty;
  Child child;
  UniqueFd exited;  // readable once the program has ended
};

// Nothing when the terminal cannot be opened or the program not started;
// the session then ends without a word.
std::optional<Program> StartProgram(const TermEntry& entry) {
  auto pty = OpenPty(24, 80);
  if (!pty) return std::nullopt;
  auto child = SpawnOnPty(*pty, {"sh", "-c", entry.program});
  if (!child) return std::nullopt;
  UniqueFd exited(::dup(child->pidfd()));
  if (!exited) return std::nullopt;
  return Program{std::move(*pty), std::move(*child), std::move(exited)};
}

// What the session holds while it runs: the state its tasks share, the
// wait for the program's end, the program's handle and the terminal's
// slave side, which the server keeps open so that the program's end is
// seen through the child, not through the terminal. The session's own
// task owns it.
class SessionHold {
 public:
  SessionHold(WsStream ws, Program program)
      : child_(std::move(program.child)), slave_(std::move(program.pty.slave)) {
    auto ex = ws.get_executor();
    shared_ = std::make_shared<Shared>(
        std::move(ws), net::posix::stream_descriptor(ex, program.pty.master.release()));
    exited_ = std::make_shared<net::posix::stream_descriptor>(ex, program.exited.release());
  }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const std::shared_ptr<net::posix::stream_descriptor>& exited() const { return exited_; }

  // Ends the session's hold on everything; the program is not killed, it
  // gets the hang-up when the master closes.
  void Release() {
    shared_->ended = true;
    shared_->drain.cancel();
    child_.Release();
    slave_.reset();
    boost::system::error_code ec;
    shared_->master.close(ec);
    exited_->close(ec);
  }

  // Releases, and closes the connection without a close frame.
  void Drop() {
    Release();
    boost::system::error_code ec;
    beast::get_lowest_layer(shared_->ws).close(ec);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<net::posix::stream_descriptor> exited_;
  Child child_;
  UniqueFd slave_;
};

// Sets the relay going: reads of the master that find nothing waiting
// return at once (see ReadNow), the page gets the terminal's description,
// and the input task and the wait for the program's end start. False when
// the master or the send failed.
net::awaitable<bool> StartRelay(const SessionHold& hold, const TermEntry& entry) {
  const auto& s = hold.shared();
  if (boost::system::error_code ec; s->master.non_blocking(true, ec), ec) co_return false;
  std::string description = "c" + TermEntryJson(entry);
  if (auto [ec, n] = co_await s->ws.async_write(net::buffer(description), kAwait); ec)
    co_return false;
  // Pings and pongs end the session like any other message that is not
  // text (the stream still answers the ping). Only the stream's reads call
  // this, and they run while `s` lives.
  s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->StopWith(Stop::kSocketReadError);
  });
  auto ex = s->ws.get_executor();
  net::co_spawn(ex, InputTask(s), TaskEnded);
  net::co_spawn(ex, ExitTask(s, hold.exited()), TaskEnded);
  co_return true;
}

// The reason the close frame gives.
const char* CloseReason(Stop why) {
  switch (why) {
    case Stop::kPtyReadError: return "PTY Read Error";
    case Stop::kProgramExited: return "Program Exited";
    default: return "Websocket Read Error";
  }
}

// Output written just before the end still goes out until the deadline,
// whatever the relay is doing then: a pending read is cancelled, a send
// in flight finishes its frame (a frame cut short would spoil the close
// frame), and a send that the browser never takes ends the connection.
// After the program's end, a page that was slow to take output as the
// program ended has left the terminal unread, so what the program wrote
// last is still in it: while the page takes output, a send that ends past
// the deadline starts it anew, so the drain ends once the terminal has
// been quiet for DRAIN_TIME, or the page has taken nothing for
// kTerminalCloseTime, or at kDrainLimit or kDrainBytes bytes.
// The handlers own the session's state: the session may be gone (a send
// failed) while one of them is queued. False when a send failed.
net::awaitable<bool> Drain(const std::shared_ptr<Shared>& s, TermOutput& out) {
  s->drain_on = s->stop == Stop::kProgramExited;
  s->drain_limit = std::chrono::steady_clock::now() + kDrainLimit;
  StartDeadline(s);
  bool sent = co_await Relay(*s, out, true);
  s->drain.cancel();
  if (sent) s->ended = true;
  co_return sent;
}

// The close frame with the session's code and reason. A browser that is
// gone makes it fail, which ends the session just the same.
net::awaitable<void> SendClose(Shared& s, const char* reason) {
  s.ws.set_option(websocket::stream_base::timeout{kTerminalCloseTime,
                                                  websocket::stream_base::none(), false});
  websocket::close_reason close(static_cast<websocket::close_code>(SESSION_CLOSE_CODE), reason);
  co_await s.ws.async_close(close, kAwait);
}

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> ParseResize(std::string_view text) {
  // One pass: the first run of digits followed by "," and a digit is where
  // the pattern first matches, and both numbers are whole runs of digits.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto run_end = [&](size_t i) {
    while (i < text.size() && is_digit(text[i])) ++i;
    return i;
  };
  auto number = [&](size_t begin, size_t end) -> std::optional<uint16_t> {
    uint32_t v = 0;
    for (size_t i = begin; i < end; ++i) {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
  };
  for (size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t rows_end = run_end(i);
    if (rows_end + 1 < text.size() && text[rows_end] == ',' && is_digit(text[rows_end + 1])) {
      size_t cols_end = run_end(rows_end + 1);
      auto rows = number(i, rows_end);
      auto cols = number(rows_end + 1, cols_end);
      if (!rows || !cols) return std::nullopt;
      return std::make_pair(*rows, *cols);
    }
    i = rows_end;
  }
  return std::nullopt;
}

std::string Latin1Char(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  std::string s;
  s.push_back(static_cast<char>(0xC0 | (byte >> 6)));
  s.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  return s;
}

net::awaitable<void> terminal_session(WsStream ws, QueryMap query, TermEntryPtr entry,
                                      net::ip::tcp::endpoint peer) {
  const std::string peer_text = PeerText(peer);
  LOG_INFO(kSessionTarget, "Open Term{} '{}' {}", entry->id, entry->name, peer_text);
  ws.text(true);
  if (!co_await Authorize(ws, query, *entry, peer_text)) co_return;
  auto program = StartProgram(*entry);
  if (!program) co_return;

  SessionHold hold(std::move(ws), std::move(*program));
  const auto& s = hold.shared();
  if (!co_await StartRelay(hold, *entry)) {
    hold.Drop();
    co_return;
  }
  TermOutput out;
  if (!co_await Relay(*s, out, false) || s->stop == Stop::kFatal) {
    hold.Drop();
    co_return;
  }
  const char* reason = CloseReason(s->stop);
  if (!co_await Drain(s, out)) {
    hold.Drop();
    co_return;
  }
  co_await SendClose(*s, reason);
  LOG_INFO(kSessionTarget, "Close Term{} '{}' {}", entry->id, entry->name, peer_text);
  hold.Drop();
}

}  // namespace vorn::webterm
