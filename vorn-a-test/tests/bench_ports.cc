// Load figures for the port engine: N linked pairs of pseudo-terminals
// (socat), every port tested at the given speed for the given time, as the
// tester's port tasks run them. Prints bytes, frames, errors and the CPU
// time of this process (socat not included) per port and second.
//
//   vorn-a-test-bench [pairs=32] [seconds=30] [baud=115200]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/child.h"
#include "vorn-a-test/port_task.h"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::atest;

// User plus system time of all threads in this process, as seconds: 1 s 250000 us of user time and
// 0 s 500000 us of system time give 1.75. Child processes are not counted under RUSAGE_SELF, which
// keeps socat out of the figure.
static double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 32;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  uint32_t baud = argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 115200;
  // The process id in the name keeps runs going on at the same time from sharing link names.
  fs::path dir = fs::temp_directory_path() / ("atest-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::vector<Child> socats;
  std::vector<PortRef> ports;
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  for (int i = 0; i < pairs; ++i) {
    std::string a = (dir / ("a" + std::to_string(i))).string();
    std::string b = (dir / ("b" + std::to_string(i))).string();
    SpawnOptions o;
    // Each socat joins two pseudo-terminals, so what one port sends the other receives; the links
    // give both ends names known in advance.
    o.argv = {"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b};
    o.stderr_fd = null_fd.get();
    auto c = Child::Spawn(o);
    if (!c) {
      std::fprintf(stderr, "socat: %s\n", c.error().c_str());
      return 1;
    }
    socats.push_back(std::move(*c));
    // Both ends are tested, so 32 pairs make 64 ports. A port record starts out stopped, and no
    // operator is here to start it, hence the explicit flag.
    for (auto& path : {a, b}) {
      auto p = std::make_shared<PortState>();
      p->name = "P" + std::to_string(ports.size());
      p->path = path;
      p->used = true;
      p->stopped = false;
      ports.push_back(p);
    }
  }
  // socat makes its links some time after it is spawned. Each port gets up to 500 waits of 10 ms,
  // about 5 s, and then the run goes on regardless.
  for (auto& p : ports)
    for (int i = 0; i < 500 && !fs::exists(p->path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  auto channel = MakeCommandChannel();
  // Held for the whole run, so the channel keeps a receiver even if port tasks end early.
  auto kept = channel->Subscribe();
  std::vector<std::shared_ptr<Task>> tasks;
  for (auto& p : ports) tasks.push_back(SpawnPortTest(ctx.get_executor(), p, channel->Subscribe(), baud));
  // hardware_concurrency() may return 0 when the count is unknown, and without a thread no task
  // would run.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { ctx.run(); });

  // Let every port open and reach its pace before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Locks one port at a time while the tasks keep running, so a total is not a snapshot of a
  // single instant.
  auto sum = [&](auto field) {
    uint64_t s = 0;
    for (auto& p : ports) {
      std::lock_guard l(p->mutex);
      s += field(*p);
    }
    return s;
  };
  uint64_t rx0 = sum([](auto& s) { return s.rx_bytes; });
  uint64_t tx0 = sum([](auto& s) { return s.tx_bytes; });
  uint64_t err0 = sum([](auto& s) { return s.errors; });
  // Read after the starting counters and again before the closing ones, which leaves the summing
  // itself out of the measured CPU time.
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t rx = sum([](auto& s) { return s.rx_bytes; }) - rx0;
  uint64_t tx = sum([](auto& s) { return s.tx_bytes; }) - tx0;
  uint64_t errors = sum([](auto& s) { return s.errors; }) - err0;
  uint64_t all_errors = sum([](auto& s) { return s.errors; });
  size_t peers = 0;
  for (auto& p : ports) {
    std::lock_guard l(p->mutex);
    peers += !p->peer.empty();
  }

  (void)channel->Send(PortCommand::Quit());
  // The workers must still be running here: stopping the context first would leave tasks
  // unfinished and this loop waiting forever.
  for (auto& t : tasks)
    while (!t->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  for (auto& c : socats) {
    ::kill(c.pid(), SIGTERM);
    (void)c.Wait();
  }
  fs::remove_all(dir);

  // Built only for its size: the frame count printed below is received bytes divided by it,
  // rounded down, not a counter kept by the ports.
  EncodedFrame frame;
  BuildEncodedFrame("P0", frame);
  size_t n = ports.size();
  std::printf("ports: %zu (%d linked pairs) at %u baud, measured %.1f s\n", n, pairs, baud, wall);
  std::printf("bytes sent: %llu, received: %llu (%.0f B/s per port received)\n",
              static_cast<unsigned long long>(tx), static_cast<unsigned long long>(rx),
              static_cast<double>(rx) / wall / static_cast<double>(n));
  std::printf("frames checked: %llu (received bytes / %zu-byte frame)\n",
              static_cast<unsigned long long>(rx / frame.size), frame.size);
  std::printf("errors: %llu in the window, %llu since start\n",
              static_cast<unsigned long long>(errors), static_cast<unsigned long long>(all_errors));
  std::printf("ports that learned their peer: %zu of %zu\n", peers, n);
  // For example, 3 s of CPU over 30 s is 10 % of one core, or about 0.156 % for each of 64 ports.
  std::printf("tester CPU: %.3f s in all, %.4f %% of one core per port\n", cpu,
              100.0 * cpu / wall / static_cast<double>(n));
  return 0;
}
