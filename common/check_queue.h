// Admission of password checks: a few run at once (hashing is CPU work and
// each check holds its memory while it hashes), the others wait in a queue
// of bounded length. Clients (keys: their addresses) take turns: a freed
// slot goes to the key with the fewest checks running, among those to the
// one served least recently (a key not served yet first, in the order its
// checks came), so a key with many waiting does not hold another back. One key holds a
// bounded number of places, waiting or running, so that it cannot fill
// the queue. A place is a Ticket; its descriptor becomes readable when the
// check may run, so a server can wait for it beside its connection, and
// dropping the ticket leaves the queue or frees the slot: a client that
// has gone never runs its check. Thread-safe; the queue must outlive its
// tickets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/fd.h"

namespace vorn {

class CheckQueue {
 public:
  enum class Refusal {
    kNone,
    kFull,             // the queue holds as many as it may
    kTooManyForKey,    // this key holds as many places as it may
    kNoDescriptor,     // no descriptor for the wait: the process is short of them
  };

  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Leaves the queue, or frees the slot for the next in line.
    ~Ticket();
    // The check may run now.
    bool granted() const { return granted_.load(std::memory_order_acquire); }
    // Readable once granted; -1 for a ticket granted when it was made.
    int fd() const { return event_.get(); }

   private:
    friend class CheckQueue;
    Ticket(CheckQueue& queue, std::string key, uint64_t arrival)
        : queue_(queue), key_(std::move(key)), arrival_(arrival) {}
    void Grant();  // with the queue's lock held

    CheckQueue& queue_;
    const std::string key_;
    const uint64_t arrival_;  // the order in which places were taken
    UniqueFd event_;  // an eventfd; none when granted at once
    std::atomic<bool> granted_{false};
  };

  struct Joined {
    std::unique_ptr<Ticket> ticket;  // null when refused
    Refusal refusal = Refusal::kNone;
  };

  // `slots` checks at once, `max_waiting` behind them, `per_key` places
  // (waiting or running) for one key; a Join beyond either bound is
  // refused.
  CheckQueue(size_t slots, size_t max_waiting, size_t per_key);
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  Joined Join(const std::string& key);

  size_t running() const;
  size_t waiting() const;

 private:
  // One key's places.
  struct Places {
    std::deque<Ticket*> waiting;  // oldest first
    size_t running = 0;
    uint64_t last_served = 0;  // when a check of this key last got a slot; 0: not yet
  };
  void Leave(Ticket& ticket);
  void GrantWaiting();  // with mu_ held

  const size_t slots_, max_waiting_, per_key_;
  mutable std::mutex mu_;
  std::map<std::string, Places> keys_;  // guarded by mu_; keys holding a place
  size_t waiting_ = 0;                  // guarded by mu_
  size_t running_ = 0;                  // guarded by mu_
  uint64_t arrivals_ = 0;               // guarded by mu_
  uint64_t grants_ = 0;                 // guarded by mu_
};

// The text of a refusal for a log line.
const char* RefusalText(CheckQueue::Refusal refusal);

// How a blocking wait for a ticket ended.
enum class TurnWait { kGranted, kPeerGone, kTimedOut, kStopped };

// Waits on this thread until the ticket is granted, the peer of the
// connected socket `peer_fd` has closed or reset its end (data that it
// sends meanwhile is left unread), `until` passes, or `stop_fd` (when not
// -1) becomes readable.
TurnWait AwaitTurn(const CheckQueue::Ticket& ticket, int peer_fd,
                   std::chrono::steady_clock::time_point until, int stop_fd = -1);

// Whether the peer of a connected socket has closed or reset its end,
// looked at without waiting and without reading.
bool PeerGone(int fd);

// Whether `n` more descriptors can be opened now: a PAM check opens its
// configuration, modules and password files, and one that cannot fails as
// a wrong password would.
bool DescriptorsFree(size_t n);

}  // namespace vorn
