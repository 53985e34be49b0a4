#include "vorn-web-term/deadline.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/tcp_acked.h"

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
  Clock::time_point progressed;                     // sending: the last progress
  bool writing = false;                             // sending: a write waits
  uint64_t acked = 0;  // sending: what the client's TCP had taken when last looked at
  // The longest pause of a reply, from the last Send: it also bounds the
  // rest of a reply that the socket holds while the connection waits.
  std::chrono::milliseconds reply_limit = ConnectionLimits{}.request;
  bool draining = false;  // waiting: the socket holds a reply not yet taken
  uint64_t queued = 0;    // draining: what the socket held when last looked at
  std::optional<WaitingConnections::Id> listed;
  uint64_t listings = 0;  // which listing an eviction belongs to

  void Abort() {
    boost::system::error_code ec;
    socket->set_option(net::socket_base::linger(true, 0), ec);
    socket->close(ec);
  }

  // When the timer must look next: the end of the phase, or, while
  // sending, the moment a pause makes the reply stalled.
  Clock::time_point Due(Clock::time_point now) const {
    if (phase == Phase::kWaiting && !draining) return at;
    auto due = std::min(at, progressed + (phase == Phase::kWaiting ? reply_limit : limit));
    if (now < progressed + stalled) due = std::min(due, progressed + stalled);
    return due;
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

void Deadline::OnTimer(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  // A wake-up that outlived its phase finds the state as it is now.
  if (!s || s->phase == State::Phase::kNone || s->expired) return;
  auto now = Clock::now();
  if (s->phase == State::Phase::kSending) {
    uint64_t acked = BytesAcked(s->socket->native_handle());
    if (acked > s->acked && s->writing) {
      s->progressed = now;
      Unlist(*s);
    }
    s->acked = acked;
    if (now >= s->progressed + s->stalled) List(s);
  } else if (s->draining) {
    // Nothing is written meanwhile, so what the socket holds only shrinks
    // as the client takes it (this needs no TCP_INFO, which some
    // emulators do not give).
    uint64_t queued = BytesQueued(s->socket->native_handle());
    if (queued == 0) {
      s->draining = false;
    } else if (queued < s->queued) {
      s->progressed = now;
    }
    s->queued = queued;
  }
  if (auto due = s->Due(now); now < due) {
    Schedule(s, due);
    return;
  }
  s->expired = true;
  if (s->draining && now >= s->progressed + s->reply_limit) {
    // Nothing more will leave: what the socket holds is dropped with it.
    Unlist(*s);
    s->Abort();
    return;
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
      s->timer.cancel();
      if (s->phase == State::Phase::kSending || s->draining) {
        s->Abort();
      } else {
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
  bool was_waiting = s.phase == State::Phase::kWaiting;
  if (!s.draining) {
    // The pause counts from the end of the reply's writes.
    s.queued = BytesQueued(s.socket->native_handle());
    s.draining = s.queued > 0;
    if (s.draining) s.progressed = now;
  }
  if (was_waiting && !s.expired && at == s.at && s.scheduled == s.Due(now)) return;
  s.phase = State::Phase::kWaiting;
  s.expired = false;
  s.at = at;
  List(state_);
  Schedule(state_, s.Due(now));
}

void Deadline::Send(std::chrono::milliseconds limit, Clock::time_point at) {
  State& s = *state_;
  auto now = Clock::now();
  s.reply_limit = limit;
  s.draining = false;
  if (s.phase != State::Phase::kSending) {
    s.phase = State::Phase::kSending;
    s.expired = false;
    s.progressed = now;
    s.acked = BytesAcked(s.socket->native_handle());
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
  // A stalled send's timer looks next at its limit; it must look at the
  // next stall first. Otherwise it looks soon enough by itself.
  if (s.listed) {
    Unlist(s);
    Schedule(state_, s.Due(s.progressed));
  }
}

void Deadline::Writing(bool on) { state_->writing = on; }

void Deadline::Abort() {
  Disarm();
  state_->Abort();
}

bool Deadline::draining() const { return state_->draining; }

void Deadline::Disarm() {
  State& s = *state_;
  s.phase = State::Phase::kNone;
  s.draining = false;
  s.scheduled = {};
  s.timer.cancel();
  Unlist(s);
}

}  // namespace vorn::webterm
