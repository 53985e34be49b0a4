/*
 * Submit queues a job under mu_ and then wakes a waiting thread, starts a detached one or leaves
 * the job to a busy thread. Each thread loops in Work until it idles out or the pool stops.
 * Detached threads cannot be joined, so the destructor waits for threads_ to reach zero instead.
 */
#include "vorn-web-term/blocking_pool.h"

#include <pthread.h>

#include <algorithm>

#include "common/cpus.h"

namespace vorn::webterm {
size_t DefaultBlockingThreads() {
  return std::clamp<size_t>(AvailableCpus(), kMinBlockingThreads, kMaxBlockingThreads);
}

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_time,
                           size_t max_queued)
    : max_threads_(max_threads), idle_time_(idle_time), max_queued_(max_queued) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool BlockingPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || jobs_.size() >= max_queued_) return false;
  jobs_.push_back(std::move(job));
  // A notified thread stays in idle_ until it holds the lock again, so idle_ is compared with the
  // whole queue: with one idle thread, a second quick job sees 1 < 2 and starts another thread.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kBlockingThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &BlockingPool::ThreadMain, this) == 0) ++threads_;
    pthread_attr_destroy(&attr);
  }
  // A failed start matters only here: with no thread left, nothing would ever run the job.
  if (threads_ == 0) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

void* BlockingPool::ThreadMain(void* self) {
  static_cast<BlockingPool*>(self)->Work();
  return nullptr;
}

void BlockingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool ready = wake_.wait_for(lock, idle_time_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !ready) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  if (--threads_ == 0) gone_.notify_all();
}

}  // namespace vorn::webterm
