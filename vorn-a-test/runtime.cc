#include "vorn-a-test/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/cpus.h"
#include "common/log.h"
#include "vorn-a-test/channel.h"
#include "vorn-a-test/discovery.h"
#include "vorn-a-test/options.h"
#include "vorn-a-test/port_task.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vorn_a_test";

}  // namespace

Result<std::vector<size_t>> ReadCpuTable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return Status::Errno("sched_getaffinity", "", errno);
  std::vector<size_t> table;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) table.push_back(cpu);
  return table;
}

bool PinThread(size_t cpu) {
  if (cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void PinAndLog(size_t cpu) {
  bool ok = PinThread(cpu);
  LOG_INFO(kTarget, "Start CPU{} {}", cpu, ok);
}

void WorkerPinner::pin_worker_thread() {
  std::lock_guard lock(mutex_);
  // Only the listed count of workers is started; a thread beyond it stays
  // unpinned.
  if (counter_ >= list_.size()) return;
  size_t cpu = table_[list_[counter_]];
  ++counter_;
  PinAndLog(cpu);
}

boost::asio::awaitable<void> run_a_test(boost::asio::any_io_executor spawn, Opt opt,
                                        size_t first_cpu, size_t cpu_count, Console console) {
  if (cpu_count == 1) PinAndLog(first_cpu);
  auto table = DiscoverPorts(opt, spawn);

  auto channel = MakeCommandChannel();
  // Kept until the console returns, so a send never lacks a receiver.
  CommandReceiver kept = channel->Subscribe();
  for (const auto& port : table) {
    bool used;
    {
      std::lock_guard l(port->mutex);
      used = port->used;
    }
    if (!used) continue;
    auto task = SpawnPortTest(spawn, port, channel->Subscribe(), opt.baud_rate);
    std::lock_guard l(port->mutex);
    port->task = std::move(task);
  }

  std::fputs("\nTest started\n", stdout);
  std::fflush(stdout);
  Status result = co_await console(spawn, opt, table, MakeSender(channel), 10.0);
  if (!result.ok()) Crash(result.message());
  LOG_INFO(kTarget, "Stop");
}

Result<size_t> CheckCpuList(std::vector<size_t>& cpu_list, const std::vector<size_t>& table) {
  for (size_t v : cpu_list)
    if (v >= table.size()) return Status::Error("Bad CPU Id " + std::to_string(v));
  std::sort(cpu_list.begin(), cpu_list.end());
  return table[cpu_list.empty() ? 0 : cpu_list[0]];
}

namespace {

// Builds the runtime for the listed CPUs and runs the main task on the
// main thread until it ends. With one listed CPU everything runs on the
// main thread; else the tasks it spawns run on a pool of workers, one per
// listed CPU and pinned to it, or without a list one per CPU, unpinned.
void RunMainTask(const Opt& opt, const std::vector<size_t>& cpu_table, size_t first_cpu,
                 Console console) {
  size_t n = opt.cpu_list.size();
  asio::io_context main_ctx(1);
  std::unique_ptr<asio::io_context> workers;
  std::vector<std::thread> threads;
  WorkerPinner pinner(opt.cpu_list, cpu_table);
  if (n != 1) {
    // Without a list, one worker per CPU this process may really use, not
    // per CPU online: an affinity mask or a quota leaves fewer.
    size_t count = n ? n : DefaultWorkerCount(cpu_table.size(), CgroupCpuLimit());
    workers = std::make_unique<asio::io_context>(static_cast<int>(count));
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        workers->get_executor());
    for (size_t i = 0; i < count; ++i)
      threads.emplace_back([&, pin = n >= 2] {
        if (pin) pinner.pin_worker_thread();
        workers->run();
      });
    // The guard keeps the workers running until the main task has ended.
    asio::any_io_executor spawn = workers->get_executor();
    asio::co_spawn(main_ctx, run_a_test(spawn, opt, first_cpu, n, console),
                   [guard](std::exception_ptr e) mutable {
                     guard.reset();
                     if (e) std::rethrow_exception(e);
                   });
  } else {
    asio::co_spawn(main_ctx, run_a_test(main_ctx.get_executor(), opt, first_cpu, n, console),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  main_ctx.run();
  if (workers) workers->stop();
  for (auto& t : threads) t.join();
}

}  // namespace

int RunProgram(int argc, char** argv, Console console, ConsoleCheck console_check) {
  if (Status s = InitLogging(); !s.ok()) {
    std::fprintf(stderr, "Error: %s\n", s.message().c_str());
    return 1;
  }
  InstallCrashHook();
  InstallTerminationHook();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = ParseOptions(args);
  if (auto* exit = std::get_if<OptionsExit>(&parsed)) {
    (exit->status == 0 ? std::cout : std::cerr) << exit->text << std::flush;
    return exit->status;
  }
  Opt opt = std::move(std::get<Opt>(parsed));
  LOG_INFO(kTarget, "Start {}", DebugString(opt));

  auto table = ReadCpuTable();
  if (!table) Crash("cannot read the CPU affinity mask: " + table.error());
  auto first_cpu = CheckCpuList(opt.cpu_list, *table);
  if (!first_cpu) Crash(first_cpu.error());
  // Not a bug but how the program was started: said plainly, as a start-up
  // failure, before any port is touched.
  if (console_check) {
    if (Status st = console_check(); !st.ok()) {
      LOG_ERROR(kTarget, "{}", st.message());
      std::fprintf(stderr, "Error: %s\n", st.message().c_str());
      return 1;
    }
  }
  RunMainTask(opt, *table, *first_cpu, console);
  return 0;
}

}  // namespace vorn::atest
