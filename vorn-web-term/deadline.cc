#include "vorn-web-term/deadline.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/tcp_acked.h"
#include "vorn-web-term/logging.h"

namespace vorn::webterm {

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

struct Deadline::State {
  State(tcp::socket& socket, WaitingConnections* waiting, std::chrono::milliseconds stalled)
      : socket(&socket), waiting(waiting), stalled(stalled), timer(socket.get_executor()) {}
  enum class Phase { kNone, kWaiting, kSending };

  tcp::socket* socket;
  WaitingConnections* waiting;
  std::chrono::milliseconds stalled;
  net::steady_timer timer;
  Clock::time_point scheduled;  // when the timer looks next
  Phase phase = Phase::kNone;
  bool expired = false;
  Clock::time_point at = Clock::time_point::max();  // the phase's latest end
  std::chrono::milliseconds limit{0};               // sending: the longest pause
  Clock::time_point progressed;                     // the last progress
  // The longest pause of a reply, from the last Send: it also bounds the
  // rest of a reply that the socket holds while the connection waits.
  std::chrono::milliseconds reply_limit = ConnectionLimits{}.request;
  bool holding = false;  // waiting: the socket holds something for the client
  // Of the replies written so far: where they end in the connection's
  // byte count (acknowledged plus queued, once the last piece went in),
  // and how much of them the client's TCP had not acknowledged when last
  // looked at. Bytes sent after them (an HTTP/2 PING's answer, the TLS
  // end) are no reply: taking them is no progress.
  uint64_t reply_end = 0;
  uint64_t reply_left = 0;
  uint64_t queued = 0;  // what the socket held when last looked at
  std::optional<WaitingConnections::Id> listed;
  uint64_t listings = 0;  // which listing an eviction belongs to

  void Abort() {
    boost::system::error_code ec;
    socket->set_option(net::socket_base::linger(true, 0), ec);
    socket->close(ec);
  }

  // Listed at once: waiting, and no reply in the socket that the client
  // may still be taking (what it holds besides, the TLS end or an answer
  // to a PING, would not keep a connection that takes nothing).
  bool Idle() const { return phase == Phase::kWaiting && (!holding || reply_left == 0); }

  // When the timer must look next: the end of the phase (`at`, or the
  // longest pause), the moment a pause makes the reply stalled, and, while
  // part of a reply crosses to the client, soon enough to see it move.
  Clock::time_point Due(Clock::time_point now) const {
    if (phase == Phase::kWaiting && !holding) return at;
    auto pause = phase == Phase::kWaiting ? reply_limit : limit;
    auto due = std::min(at, progressed + pause);
    if (now < progressed + stalled) due = std::min(due, progressed + stalled);
    if (reply_left > 0) due = std::min(due, now + std::min(stalled, kLookWhileTaken));
    return due;
  }

  // A line at debug level on why the connection's phase ends.
  void Note(std::string_view why, Clock::time_point now) const {
    if (!log::Enabled(log::Level::Debug, kHttpTarget)) return;
    boost::system::error_code ec;
    auto peer = socket->remote_endpoint(ec);
    LOG_DEBUG(kHttpTarget,
              "connection from {}: {} ({} ms since progress; {} bytes held, {} of a reply)",
              ec ? std::string("?") : fmt::format("{}:{}", peer.address().to_string(), peer.port()),
              why, std::chrono::duration_cast<std::chrono::milliseconds>(now - progressed).count(),
              queued, reply_left);
  }
};

Deadline::Deadline(tcp::socket& socket, WaitingConnections* waiting,
                   std::chrono::milliseconds stalled)
    : state_(std::make_shared<State>(socket, waiting, stalled)) {}

Deadline::~Deadline() { Disarm(); }

bool Deadline::expired() const { return state_->expired; }

void Deadline::Schedule(const std::shared_ptr<State>& s, Clock::time_point when) {
  s->scheduled = when;
  s->timer.expires_at(when);
  s->timer.async_wait([weak = std::weak_ptr<State>(s)](boost::system::error_code ec) {
    if (!ec) OnTimer(weak);
  });
}

// What the client took since the last look: a shrinking rest of the
// replies is progress, whether a write waits or not. The acknowledged
// count tells it although more was written since; where it is unknown (0:
// some emulators give a short TCP_INFO), what the socket holds shrinking
// shows it, since only the client's acknowledgements take anything out.
void Deadline::Look(State& s, Clock::time_point now) {
  int fd = s.socket->native_handle();
  s.queued = BytesQueued(fd);
  // After a reset the kernel may go on counting what it held.
  if (s.queued > 0 && ConnectionOver(fd)) s.queued = 0;
  uint64_t left = std::min(s.reply_left, s.queued);
  if (left > 0) {
    uint64_t acked = BytesAcked(fd);
    if (acked > 0) left = std::min(left, s.reply_end > acked ? s.reply_end - acked : 0);
  }
  if (left < s.reply_left) {
    // Taken at some moment since the last look (at most kLookWhileTaken
    // ago): the pause counts from now.
    s.progressed = now;
    Unlist(s);
  }
  s.reply_left = left;
}

void Deadline::OnTimer(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  // A wake-up that outlived its phase finds the state as it is now.
  if (!s || s->phase == State::Phase::kNone || s->expired) return;
  // No wake-up is pending now: a Wait or Send must arm the next.
  s->scheduled = {};
  auto now = Clock::now();
  if (s->phase == State::Phase::kSending || s->holding) {
    Look(*s, now);
    if (s->phase == State::Phase::kWaiting && s->queued == 0) s->holding = false;
    if (s->Idle() || now >= s->progressed + s->stalled) List(s);
  }
  if (auto due = s->Due(now); now < due) {
    Schedule(s, due);
    return;
  }
  s->expired = true;
  if (s->holding && now >= s->progressed + s->reply_limit) {
    // Nothing more will leave: what the socket holds is dropped with it.
    s->Note("the reply held by the socket stopped moving; reset", now);
    Unlist(*s);
    s->Abort();
    return;
  }
  if (s->phase == State::Phase::kSending) {
    s->Note(now >= s->at ? "the reply's time is up" : "the reply stopped moving", now);
  } else {
    s->Note("the wait for the client is over", now);
  }
  boost::system::error_code ec;
  s->socket->cancel(ec);
}

void Deadline::List(const std::shared_ptr<State>& s) {
  if (!s->waiting || s->listed) return;
  // Eviction comes from the accept loop's thread: the socket is closed on
  // its own loop, if the connection still waits by then.
  s->listed = s->waiting->Add([weak = std::weak_ptr<State>(s), n = ++s->listings,
                               ex = s->timer.get_executor()] {
    net::post(ex, [weak, n] {
      auto s = weak.lock();
      if (!s || !s->listed || s->listings != n) return;
      s->listed.reset();
      s->expired = true;
      s->scheduled = {};
      s->timer.cancel();
      if (s->phase == State::Phase::kSending || s->holding) {
        s->Note("evicted to make room; reset", Clock::now());
        s->Abort();
      } else {
        s->Note("evicted to make room", Clock::now());
        boost::system::error_code ec;
        s->socket->close(ec);
      }
    });
  });
}

void Deadline::Unlist(State& s) {
  if (s.listed) s.waiting->Remove(*std::exchange(s.listed, std::nullopt));
}

void Deadline::Wait(Clock::time_point at) {
  State& s = *state_;
  auto now = Clock::now();
  Look(s, now);
  if (s.queued == 0) {
    s.holding = false;
  } else if (!s.holding) {
    // The pause counts from the end of the reply's writes.
    s.holding = true;
    s.progressed = now;
  }
  s.phase = State::Phase::kWaiting;
  s.expired = false;
  s.at = at;
  if (s.Idle() || now >= s.progressed + s.stalled) {
    List(state_);
  } else {
    Unlist(s);
  }
  if (auto due = s.Due(now); due != s.scheduled) Schedule(state_, due);
}

void Deadline::Send(std::chrono::milliseconds limit, Clock::time_point at) {
  State& s = *state_;
  auto now = Clock::now();
  s.reply_limit = limit;
  s.holding = false;
  if (s.phase != State::Phase::kSending) {
    s.phase = State::Phase::kSending;
    s.expired = false;
    s.progressed = now;
    Unlist(s);
  }
  s.limit = limit;
  s.at = at;
  if (auto due = s.Due(now); due != s.scheduled) Schedule(state_, due);
}

void Deadline::Progress() {
  State& s = *state_;
  if (s.phase != State::Phase::kSending) return;
  s.progressed = Clock::now();
  int fd = s.socket->native_handle();
  s.queued = BytesQueued(fd);
  s.reply_end = BytesAcked(fd) + s.queued;
  s.reply_left = s.queued;
  // A stalled send's timer looks next in `stalled`; it must look at the
  // next stall. Otherwise it looks soon enough by itself.
  if (s.listed) {
    Unlist(s);
    Schedule(state_, s.Due(s.progressed));
  }
}

void Deadline::Abort() {
  state_->Note("its connection ends it; reset", Clock::now());
  Disarm();
  state_->Abort();
}

void Deadline::Disarm() {
  State& s = *state_;
  s.phase = State::Phase::kNone;
  s.holding = false;
  s.scheduled = {};
  s.timer.cancel();
  Unlist(s);
}

}  // namespace vorn::webterm
