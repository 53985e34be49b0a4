/*
 * Exercises the pool with real threads: growth to the maximum, refusal beyond the queue limit, the
 * end of idle threads, and the return of a result to the caller's event loop. Jobs report through
 * atomics that the test thread polls. The polling loops have deadlines, so a pool that never gets
 * there shows up as a failed expectation.
 */
#include "vorn-web-term/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace vorn::webterm {
namespace {

using namespace std::chrono_literals;

// Jobs that can only finish once all of them run at the same time.
TEST(BlockingPool, GrowsForJobsThatWaitForEachOther) {
  constexpr int kJobs = 64;
  BlockingPool pool(kJobs);
  std::atomic<int> running = 0, finished = 0;
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      ++running;
      // With fewer than 64 threads the jobs would wait for each other forever; after 10 s they
      // give up and leave finished short. The outer wait of 20 s is longer, so it sees the
      // outcome.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (running < kJobs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      if (running == kJobs) ++finished;
    }));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (finished < kJobs && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, kJobs);
  EXPECT_GE(pool.threads(), size_t(kJobs));
}

TEST(BlockingPool, BoundedThreadsAndQueue) {
  BlockingPool pool(2, 10s, 3);
  std::atomic<bool> release = false;
  std::atomic<int> started = 0, done = 0;
  auto job = [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
    ++done;
  };
  ASSERT_TRUE(pool.Submit(job));
  ASSERT_TRUE(pool.Submit(job));
  // Both jobs must have left the queue first. One still queued would take one of the three places,
  // and fewer than three of the later jobs would be accepted.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (started < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started, 2);
  // Both threads are busy: three more wait, the next is refused.
  int queued = 0;
  // Submit's bool adds 0 or 1, so five attempts with three free places give 3.
  for (int i = 0; i < 5; ++i) queued += pool.Submit(job);
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(pool.threads(), 2u);
  release = true;
  until = std::chrono::steady_clock::now() + 30s;
  while (done < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 5);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(8, 50ms);
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  auto until = std::chrono::steady_clock::now() + 30s;
  // Finishing the jobs is not enough: a thread still counts until its 50 ms of idling are over.
  while ((done < 4 || pool.threads() > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(pool.threads(), 0u);
  ASSERT_TRUE(pool.Submit([&] { ++done; }));  // a new thread starts
  until = std::chrono::steady_clock::now() + 30s;
  while (done < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 5);
}

TEST(BlockingPool, ResultComesBackOnTheCallersLoop) {
  boost::asio::io_context io;
  BlockingPool pool(1);
  std::optional<int> got;
  std::thread::id job_thread, resumed_on;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // RunBlocking deduces its result type from a std::function, which a bare lambda would not
        // allow.
        std::function<int()> job = [&] {
          job_thread = std::this_thread::get_id();
          return 42;
        };
        got = co_await RunBlocking(pool, std::move(job));
        resumed_on = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();  // returns only once the coroutine resumed and ended
  EXPECT_EQ(got, 42);
  // The job wrote job_thread before its result was posted to io, so it can be read here without a
  // lock.
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorn::webterm
