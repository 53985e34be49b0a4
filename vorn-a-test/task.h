// Tasks on the runtime: each spawned coroutine runs on its own strand and
// is known by a TaskHandle. Aborting sets a flag the task reads at its next
// step and wakes it through the waker the task registered.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "vorn-a-test/state.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {

class Task final : public TaskHandle {
 public:
  bool finished() const override { return finished_.load(); }
  void Abort() override {
    aborted_.store(true);
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = waker_;
    }
    if (wake) wake();
  }

  bool aborted() const { return aborted_.load(); }
  void set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(wake);
  }
  void set_finished() { finished_.store(true); }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

// Spawns `make(task)` on a new strand of `ex`. An exception that escapes a
// task is a crash.
template <typename Make>
std::shared_ptr<Task> SpawnTask(boost::asio::any_io_executor ex, Make make) {
  auto task = std::make_shared<Task>();
  boost::asio::co_spawn(boost::asio::make_strand(ex), make(task),
                        [task](std::exception_ptr e) {
                          task->set_finished();
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& x) {
                            Crash(x.what());
                          } catch (...) {
                            Crash("unknown exception in a task");
                          }
                        });
  return task;
}

}  // namespace vorn::atest
