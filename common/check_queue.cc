/*
 * Hands out a bounded number of running slots and parks the other tickets in per-key queues until
 * a slot comes free. Join grants at once or gives the ticket an eventfd; the ticket's destructor
 * calls Leave, which gives the place back and has GrantWaiting wake the next ones through their
 * eventfds. The counters and the key map change under mu_, while the granted flag is atomic, so
 * AwaitTurn can look at it without the lock.
 */
#include "common/check_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <tuple>
#include <vector>

namespace vorn {

// At least one slot, since with none no ticket would ever be granted.
CheckQueue::CheckQueue(size_t slots, size_t max_waiting, size_t per_key)
    : slots_(std::max<size_t>(slots, 1)), max_waiting_(max_waiting), per_key_(per_key) {}

CheckQueue::Joined CheckQueue::Join(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = keys_.find(key);
  if (found != keys_.end() && found->second.waiting.size() + found->second.running >= per_key_)
    return {nullptr, Refusal::kTooManyForKey};
  // A ticket is made only once it is taken: dropping one leaves the queue.
  std::unique_ptr<Ticket> ticket;
  // Waiting tickets and a free slot do not coexist once the lock is released, because Leave ends
  // in GrantWaiting; a newcomer therefore cannot overtake anyone.
  if (waiting_ == 0 && running_ < slots_) {
    ticket.reset(new Ticket(*this, key, arrivals_++));
    ticket->granted_.store(true, std::memory_order_release);
    ++running_;
    Places& places = keys_[key];
    ++places.running;
    // Counted up before use, so the first grant is 1 and 0 keeps its meaning of not served yet.
    places.last_served = ++grants_;
  } else {
    if (waiting_ >= max_waiting_) return {nullptr, Refusal::kFull};
    // Opened before any count or queue changes, so a failure here leaves nothing to undo.
    UniqueFd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return {nullptr, Refusal::kNoDescriptor};
    ticket.reset(new Ticket(*this, key, arrivals_++));
    ticket->event_ = std::move(event);
    keys_[key].waiting.push_back(ticket.get());
    ++waiting_;
  }
  return {std::move(ticket), Refusal::kNone};
}

size_t CheckQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t CheckQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void CheckQueue::Leave(Ticket& ticket) {
  std::lock_guard lock(mu_);
  auto found = keys_.find(ticket.key_);
  if (found == keys_.end()) return;
  Places& places = found->second;
  // Grants are made under the same lock, so the ticket cannot turn from waiting to running between
  // this test and the counts below.
  if (ticket.granted()) {
    --running_;
    --places.running;
  } else {
    auto it = std::find(places.waiting.begin(), places.waiting.end(), &ticket);
    if (it != places.waiting.end()) {
      places.waiting.erase(it);
      --waiting_;
    }
  }
  // Forgetting the key also forgets when it was served: if it comes back it ranks as not served
  // yet. `places` dangles from here on.
  if (places.running == 0 && places.waiting.empty()) keys_.erase(found);
  GrantWaiting();
}

void CheckQueue::GrantWaiting() {
  while (running_ < slots_ && waiting_ > 0) {
    // The key with the fewest checks running, then the one served least
    // recently, then the one whose check came first: a key that floods
    // gets its turn like any other, no more.
    Places* next = nullptr;
    // Compared from left to right, the smaller going first: (0, 5, 9) beats (1, 2, 3) because it
    // has fewer running. It reads the front of the queue, so callers must rule out an empty one
    // first.
    auto order = [](const Places& p) {
      return std::tuple(p.running, p.last_served, p.waiting.front()->arrival_);
    };
    for (auto& [key, places] : keys_) {
      if (!places.waiting.empty() && (!next || order(places) < order(*next))) next = &places;
    }
    Ticket* ticket = next->waiting.front();
    next->waiting.pop_front();
    --waiting_;
    ++next->running;
    next->last_served = ++grants_;
    ++running_;
    ticket->Grant();
  }
}

void CheckQueue::Ticket::Grant() {
  // Set before the write, so that whoever the descriptor wakes already sees the grant.
  granted_.store(true, std::memory_order_release);
  uint64_t one = 1;
  // An eventfd's counter cannot overflow from one write.
  (void)!::write(event_.get(), &one, sizeof one);
}

CheckQueue::Ticket::~Ticket() { queue_.Leave(*this); }

const char* RefusalText(CheckQueue::Refusal refusal) {
  switch (refusal) {
    case CheckQueue::Refusal::kNone:
      return "none";
    case CheckQueue::Refusal::kFull:
      return "too many password checks waiting";
    case CheckQueue::Refusal::kTooManyForKey:
      return "too many password checks waiting for this address";
    case CheckQueue::Refusal::kNoDescriptor:
      return "out of file descriptors";
  }
  return "refused";
}

TurnWait AwaitTurn(const CheckQueue::Ticket& ticket, int peer_fd,
                   std::chrono::steady_clock::time_point until, int stop_fd) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (ticket.granted()) return TurnWait::kGranted;
    auto now = Clock::now();
    if (now >= until) return TurnWait::kTimedOut;
    // Only a hang-up wakes the wait on the socket: what the client sends
    // meanwhile stays in the socket for later.
    pollfd fds[3] = {{ticket.fd(), POLLIN, 0}, {peer_fd, POLLRDHUP, 0}, {stop_fd, POLLIN, 0}};
    // Rounded up: 0.4 ms left must give 1, as a timeout of 0 would make the loop spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::min<decltype(left)>(left, 60'000));
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) return TurnWait::kPeerGone;
    // Looked at before the other events, so a grant wins over a stop or hang-up seen by the same
    // poll.
    if (ticket.granted()) return TurnWait::kGranted;
    if (n > 0 && fds[2].revents) return TurnWait::kStopped;
    if (n > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      return TurnWait::kPeerGone;
  }
}

bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // A failed poll proves nothing about the peer, so it counts as still there.
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool DescriptorsFree(size_t n) {
  std::vector<UniqueFd> probe;
  probe.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Held open until the function returns, since each must take a number of its own. The answer
    // holds only for that moment.
    probe.emplace_back(eventfd(0, EFD_CLOEXEC));
    if (!probe.back()) return false;
  }
  return true;
}

}  // namespace vorn
