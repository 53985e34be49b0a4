// Start-up of the tester: the steps after main() (log file, crash hook,
// command line, CPU table and checks), the runtime whose worker threads are
// pinned to the listed CPUs, and the main task that runs on it: discovery,
// one task per used port, the console. Start-up and the main task run on
// the main thread; what the main task spawns runs on the workers (on the
// main thread too when one CPU is listed).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/status.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

// The CPUs this thread may run on, ascending; listed CPU values are
// positions in it.
Result<std::vector<size_t>> ReadCpuTable();

// Checks the listed values against the CPU table in command-line order,
// then sorts the list. Returns the CPU the first sorted value selects (the
// table's first with an empty list), or "Bad CPU Id <value>" for the first
// value that is not below the table's size.
Result<size_t> CheckCpuList(std::vector<size_t>& cpu_list, const std::vector<size_t>& table);

// Pins the calling thread to `cpu`; true when the kernel accepts it.
bool PinThread(size_t cpu);
// Pins and logs "Start CPU<n> <true|false>".
void PinAndLog(size_t cpu);

// The runtime's thread start hook: the i-th thread to start is pinned to
// the CPU chosen by the i-th smallest listed value. Thread-safe.
class WorkerPinner {
 public:
  WorkerPinner(std::vector<size_t> sorted_list, std::vector<size_t> table)
      : list_(std::move(sorted_list)), table_(std::move(table)) {}
  void pin_worker_thread();

 private:
  std::mutex mutex_;
  size_t counter_ = 0;
  std::vector<size_t> list_;
  std::vector<size_t> table_;
};

// The console loop as the main task runs it (run_console, or the probe's
// console for the script tests).
using Console = std::function<boost::asio::awaitable<Status>(
    boost::asio::any_io_executor spawn, Opt opt, std::vector<PortRef> ports,
    CommandSender commands, double frame_rate)>;

// The main task: pins the main thread when exactly one CPU is listed,
// discovers the ports, starts one port task per used port on `spawn` and
// runs `console` until the operator quits. A console error is a crash.
boost::asio::awaitable<void> run_a_test(boost::asio::any_io_executor spawn, Opt opt,
                                        size_t first_cpu, size_t cpu_count, Console console);

// What the console needs before the ports are looked for (its terminal);
// an error ends the program with the text, not with a crash report.
using ConsoleCheck = std::function<Status()>;

// The whole program after main(): log file, crash hook, command line, CPU
// checks, `console_check`, then the runtime and the main task with
// `console` on it. Returns the exit code.
int RunProgram(int argc, char** argv, Console console, ConsoleCheck console_check = nullptr);

}  // namespace vorn::atest
