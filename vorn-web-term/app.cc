#include "vorn-web-term/app.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "vorn-web-term/conf.h"
#include "vorn-web-term/server.h"
#include "vorn-web-term/tls.h"

namespace vorn::webterm {
namespace {

constexpr size_t kBlockingThreads = 16;

// Closed standard descriptors would be taken by the first sockets, and a
// log line would then go to a client.
void ReopenStandardFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// CPUs this process may use: its affinity, bounded by a cgroup quota.
unsigned AvailableCpus() {
  cpu_set_t set;
  unsigned n = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  std::ifstream max("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long period = 0;
  if (max >> quota >> period && quota != "max" && period > 0) {
    long q = std::atol(quota.c_str());
    unsigned limit = static_cast<unsigned>(std::max(1L, (q + period - 1) / period));
    n = std::min(n, limit);
  }
  return std::max(1u, n);
}

unsigned WorkerThreads() {
  if (const char* v = std::getenv(kWorkerThreadsEnv)) {
    int n = std::atoi(v);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return AvailableCpus();
}

}  // namespace

int web_term_main(int argc, const char* const* argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ReopenStandardFds();

  unsigned workers = WorkerThreads();
  net::io_context io(static_cast<int>(workers));

  auto loaded = load_config(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&loaded)) return exit->status;
  Config config = std::move(std::get<Config>(loaded));

  // PAM modules block; they run here, several at once.
  net::thread_pool blocking(kBlockingThreads);
  auto routes = std::make_shared<RouteData>();
  routes->blocking = blocking.get_executor();
  routes->title = config.title;
  routes->auth = config.auth;
  routes->terminal_count = config.terminals.size();
  routes->terminals =
      std::make_shared<const std::vector<TermEntryPtr>>(std::move(config.terminals));

  std::string address = "0.0.0.0:" + std::to_string(config.port);
  auto acceptor = BindListener(io, config.port);
  if (!acceptor) {
    log::WriteAll(STDERR_FILENO, "error binding to " + address + ": " + acceptor.error() + "\n");
    return 101;
  }
  auto tls = BuildTlsContext(config.cert, config.key);
  if (!tls) {
    log::WriteAll(STDERR_FILENO, "error binding to " + address + ": " + tls.error() + "\n");
    return 101;
  }
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  LOG_INFO(kServerTarget, "listening on https://0.0.0.0:{}", bound.port());

  net::co_spawn(io, Serve(std::move(*acceptor), std::move(*tls), std::move(routes)),
                net::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace vorn::webterm
