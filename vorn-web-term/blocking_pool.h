// The pool for blocking work (PAM transactions): threads are started when
// a job finds none idle, up to a maximum, and end after they have been idle
// for a while. Jobs beyond what the threads take wait in a bounded queue,
// in the order they came. Thread-safe.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vorn-web-term/limits.h"

namespace vorn::webterm {

// How many PAM checks run at once by default: one per CPU the process may
// use, within kMinBlockingThreads..kMaxBlockingThreads.
size_t DefaultBlockingThreads();

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = DefaultBlockingThreads(),
                        std::chrono::milliseconds idle_time = kBlockingIdleTime,
                        size_t max_queued = kMaxQueuedJobs);
  // Waits for the threads; jobs still queued are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the job cannot be taken (queue full, no thread startable).
  bool Submit(std::function<void()> job);

  size_t threads() const;
  size_t max_threads() const { return max_threads_; }

 private:
  static void* ThreadMain(void* self);
  void Work();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t threads_ = 0;                      // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// Runs `fn` on the pool and resumes the caller on its own executor with the
// result; nothing when the pool could not take the job.
template <class R>
boost::asio::awaitable<std::optional<R>> RunBlocking(BlockingPool& pool, std::function<R()>&& fn) {
  namespace net = boost::asio;
  return net::async_initiate<const net::use_awaitable_t<>, void(std::optional<R>)>(
      [&pool](auto handler, std::function<R()> job) {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto ex = net::get_associated_executor(*h);
        // The caller's event loop must not run out of work meanwhile.
        auto work = net::make_work_guard(ex);
        bool taken = pool.Submit([h, ex, work, job = std::move(job)] {
          std::optional<R> result(job());
          net::post(ex, [h, result] { std::move (*h)(result); });
        });
        if (!taken) net::post(ex, [h] { std::move (*h)(std::optional<R>()); });
      },
      net::use_awaitable, std::move(fn));
}

}  // namespace vorn::webterm
