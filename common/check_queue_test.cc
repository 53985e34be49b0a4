/*
 * Tests the admission queue from three sides: scripted steps on one thread, many threads competing
 * for slots, and the blocking wait with its different endings. The scripted test replays joins and
 * drops and, after each step, compares the queue's counts with those worked out from the tickets
 * still held. The last test lowers the process's descriptor limit to find the exact point where
 * the probe for free descriptors starts to fail.
 */
#include "common/check_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Refusal = CheckQueue::Refusal;

// Looks without waiting and without reading, so the descriptor stays readable for later steps. A
// negative descriptor is ignored by poll and gives false.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// One step of a case: join under `key` (expecting `refusal`), drop ticket
// `index`, or check whether ticket `index` may run.
enum class Op { kJoin, kDrop, kRuns, kWaits };
// `key` and `refusal` matter to joins only, `index` to the other operations only.
struct Step {
  Op op;
  const char* key = "";
  int index = 0;
  Refusal refusal = Refusal::kNone;
};
Step Join(const char* key, Refusal refusal = Refusal::kNone) { return {Op::kJoin, key, 0, refusal}; }
Step Drop(int index) { return {Op::kDrop, "", index}; }
Step Runs(int index) { return {Op::kRuns, "", index}; }
Step Waits(int index) { return {Op::kWaits, "", index}; }

// In the case of one key with many waiting, ticket 0 of "a" runs and "a" was last served at 1.
// When it is dropped neither key has a check running, but "b" still stands at 0, so ticket 4 goes
// before ticket 1, although it came later. Dropping 4 leaves only "a", and 1 runs.
TEST(CheckQueue, AdmitsInOrderWithinItsBounds) {
  static const struct {
    const char* name;
    size_t slots, max_waiting, per_key;
    std::vector<Step> steps;
  } cases[] = {
      {"granted in the order they came",
       1, 8, 8,
       {Join("a"), Join("b"), Join("c"), Join("d"), Runs(0), Waits(1), Drop(0), Runs(1),
        Waits(2), Waits(3), Drop(1), Runs(2), Waits(3)}},
      {"a ticket dropped while waiting leaves and never runs",
       1, 8, 8,
       {Join("a"), Join("b"), Join("c"), Drop(1), Drop(0), Runs(2)}},
      {"the last one dropped leaves no hole",
       1, 8, 8,
       {Join("a"), Join("b"), Join("c"), Drop(2), Drop(0), Runs(1), Join("d"), Waits(3),
        Drop(1), Runs(3)}},
      {"a slot freed goes to the oldest waiting",
       2, 8, 8,
       {Join("a"), Join("b"), Join("c"), Join("d"), Runs(0), Runs(1), Waits(2), Drop(1),
        Runs(2), Waits(3), Runs(0)}},
      {"one key with many waiting delays another key by one check at most",
       1, 8, 8,
       {Join("a"), Join("a"), Join("a"), Join("a"), Join("b"), Runs(0), Drop(0), Runs(4),
        Waits(1), Drop(4), Runs(1), Waits(2), Waits(3)}},
      {"a freed slot goes to the key with the fewest running",
       2, 8, 8,
       {Join("a"), Join("a"), Join("a"), Join("a"), Join("b"), Join("b"), Runs(0), Runs(1),
        Drop(0), Runs(4), Waits(2), Drop(1), Runs(2), Waits(5), Drop(4), Runs(5), Waits(3)}},
      {"one key takes every free slot while nobody else waits",
       3, 8, 8,
       {Join("a"), Join("a"), Join("a"), Join("a"), Runs(0), Runs(1), Runs(2), Waits(3)}},
      {"one key holds at most its bound of places, waiting or running",
       1, 8, 2,
       {Join("a"), Join("a"), Join("a", Refusal::kTooManyForKey), Join("b"), Drop(0),
        Join("a"), Runs(3), Waits(1), Waits(4), Drop(3), Runs(1)}},
      {"a running check counts for its key until it ends",
       2, 8, 1,
       {Join("a"), Join("a", Refusal::kTooManyForKey), Join("b"), Drop(0), Join("a"), Runs(3)}},
      {"a full queue refuses, and takes again once one leaves",
       1, 2, 8,
       {Join("a"), Join("b"), Join("c"), Join("d", Refusal::kFull), Drop(2), Join("e"),
        Waits(4), Drop(0), Runs(1), Waits(4)}},
      {"free slots are taken without waiting, even with no room to wait",
       3, 0, 8,
       {Join("a"), Join("b"), Join("c"), Join("d", Refusal::kFull), Runs(0), Runs(1), Runs(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the tickets, so it is destroyed after them: each ticket's destructor calls
    // back into the queue.
    CheckQueue queue(c.slots, c.max_waiting, c.per_key);
    // Refused joins take an index too, so a case counts joins as written.
    std::vector<std::unique_ptr<CheckQueue::Ticket>> tickets;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Adds the step's position to a failure message, as the cases are plain lists of steps.
      SCOPED_TRACE(i);
      switch (s.op) {
        case Op::kJoin: {
          auto joined = queue.Join(s.key);
          EXPECT_EQ(joined.refusal, s.refusal);
          EXPECT_EQ(joined.ticket == nullptr, s.refusal != Refusal::kNone);
          // Null for a refused join. In the case with two places per key the third join is refused
          // and takes index 2, so "b" is ticket 3.
          tickets.push_back(std::move(joined.ticket));
          break;
        }
        case Op::kDrop:
          // Guards against a mistake in the table, such as dropping a ticket twice, before the
          // pointer is used.
          ASSERT_TRUE(tickets.at(s.index));
          tickets.at(s.index).reset();
          break;
        case Op::kRuns:
          ASSERT_TRUE(tickets.at(s.index));
          EXPECT_TRUE(tickets.at(s.index)->granted());
          // A ticket that waited is told through its descriptor.
          if (tickets.at(s.index)->fd() >= 0) {
            EXPECT_TRUE(Readable(tickets.at(s.index)->fd()));
          }
          break;
        case Op::kWaits:
          ASSERT_TRUE(tickets.at(s.index));
          EXPECT_FALSE(tickets.at(s.index)->granted());
          // A descriptor that became readable too early would let a server start the check before
          // its turn, so the flag alone is not enough.
          EXPECT_FALSE(Readable(tickets.at(s.index)->fd()));
          break;
      }
      // Counted afresh from the tickets, so a count that Leave or GrantWaiting missed shows at the
      // very step that broke it.
      size_t live_running = 0, live_waiting = 0;
      for (const auto& t : tickets)
        if (t) (t->granted() ? live_running : live_waiting)++;
      EXPECT_EQ(queue.running(), live_running);
      EXPECT_EQ(queue.waiting(), live_waiting);
      EXPECT_LE(queue.running(), c.slots);
    }
  }
}

TEST(CheckQueue, ManyThreadsNeverRunMoreThanTheSlots) {
  constexpr size_t kSlots = 3;
  // Both bounds lie far above the 40 joins, so none can be refused and the slots are the only
  // limit at work.
  CheckQueue queue(kSlots, 1000, 1000);
  std::atomic<int> inside{0}, most{0}, ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&, i] {
      // Five keys with eight threads each, so grants have to choose between keys as well as within
      // one.
      auto joined = queue.Join(std::to_string(i % 5));
      ASSERT_TRUE(joined.ticket);
      // There is no client here: poll ignores the -1, and only the grant or the time limit can end
      // the wait.
      ASSERT_EQ(AwaitTurn(*joined.ticket, -1, std::chrono::steady_clock::now() + 30s),
                TurnWait::kGranted);
      int now = ++inside;
      int seen = most.load();
      // Raises `most` to `now` unless another thread has already stored as much. A failed exchange
      // reloads `seen`, so the comparison is made again with the current value.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      // Counted out before the ticket is dropped at the end of the lambda. The other way round,
      // the next thread could enter while this one still counts, and `most` could pass the slots
      // without any fault in the queue.
      --inside;
      ++ran;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 40);
  EXPECT_LE(most.load(), int(kSlots));
  // The threads have been joined, so their tickets are gone and nothing may be left behind.
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

// The wait of a connection's thread: ended by the grant, by the client's
// hang-up, by the server's stop or by the time limit; what the client
// sends meanwhile wakes nothing.
TEST(CheckQueue, AwaitTurnEndsOnGrantHangUpOrTime) {
  // What the other thread does while the wait is on; each case expects one ending.
  enum class Peer { kGrantedLater, kCloses, kSendsAndStays, kResets, kServerStops };
  static const struct {
    Peer peer;
    TurnWait want;
  } cases[] = {
      {Peer::kGrantedLater, TurnWait::kGranted},
      {Peer::kCloses, TurnWait::kPeerGone},
      {Peer::kResets, TurnWait::kPeerGone},
      {Peer::kSendsAndStays, TurnWait::kTimedOut},
      {Peer::kServerStops, TurnWait::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.peer));
    CheckQueue queue(1, 4, 4);
    // Takes the only slot, so the second ticket has to wait until this one is dropped.
    auto first = queue.Join("a");
    auto second = queue.Join("b");
    ASSERT_TRUE(second.ticket);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    UniqueFd stop_read(stop[0]), stop_write(stop[1]);
    std::thread other([&] {
      // Gives the main thread time to be blocked in poll, so the event has to wake it and is not
      // just found on entry.
      std::this_thread::sleep_for(50ms);
      switch (c.peer) {
        case Peer::kGrantedLater:
          // Leaves the queue from this thread, which grants the second ticket while the main
          // thread waits on it.
          first.ticket.reset();
          break;
        case Peer::kCloses:
          theirs.reset();
          break;
        case Peer::kResets: {
          linger off{1, 0};
          setsockopt(theirs.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
          theirs.reset();
          break;
        }
        // The byte stays unread and the peer stays connected, so the wait must run to its full
        // limit.
        case Peer::kSendsAndStays:
          (void)!::write(theirs.get(), "x", 1);
          break;
        case Peer::kServerStops:
          (void)!::write(stop_write.get(), "x", 1);
          break;
      }
    });
    // Only the case that must time out gets a short limit: the others must
    // be ended by their event, however late a busy machine lets it come.
    const auto limit = c.want == TurnWait::kTimedOut ? 400ms : 20s;
    // Taken before the call and used for the deadline too, so a wait that timed out cannot have
    // taken less than the limit.
    auto start = std::chrono::steady_clock::now();
    TurnWait got = AwaitTurn(*second.ticket, ours.get(), start + limit, stop_read.get());
    auto took = std::chrono::steady_clock::now() - start;
    // The thread uses this iteration's locals by reference, so it must end before they are
    // destroyed.
    other.join();
    EXPECT_EQ(got, c.want);
    if (c.want == TurnWait::kTimedOut) {
      EXPECT_GE(took, limit);
    }
    // Giving up the wait does not change the ticket: unless the first one was dropped, it is still
    // waiting.
    EXPECT_EQ(second.ticket->granted(), c.want == TurnWait::kGranted);
  }
}

TEST(CheckQueue, DescriptorsFreeSeesTheLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A limit under which exactly ten descriptor numbers are free.
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename()));
  // The listing's own descriptor is closed again.
  std::erase_if(open, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  // Walks up from 0 until ten unused numbers have been passed. With 0, 1 and 2 open it stops at
  // 13, which leaves 3 to 12, as the limit itself is one above the highest number allowed.
  rlim_t limit = 0;
  for (int free = 0; free < 10; ++limit)
    if (!open.count(int(limit))) ++free;
  // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
  // privileges.
  rlimit tight = saved;
  tight.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The second probe is fair only because the first has closed its ten again. Results are kept and
  // checked after the limit is restored, so reporting a failure does not run short of descriptors.
  bool ten = DescriptorsFree(10), eleven = DescriptorsFree(11);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ten);
  EXPECT_FALSE(eleven);
}

}  // namespace
}  // namespace vorn
