/*
 * Starts the web terminal server: puts the process's descriptors in order, builds one event loop
 * per worker, loads the configuration, binds the port, prepares TLS and then runs the loops. Route
 * data is filled in once here and handed to the accepting coroutine together with an executor for
 * every loop. The order matters: descriptors 0 to 2 are repaired before the loops open their own,
 * and the listener is bound before a loop runs.
 */
#include "vorn-web-term/app.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "common/cpus.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/log_output.h"
#include "vorn-web-term/conf.h"
#include "vorn-web-term/logging.h"
#include "vorn-web-term/server.h"
#include "vorn-web-term/tls.h"

namespace vorn::webterm {
namespace {

// Closed standard descriptors would be taken by the first sockets, and a
// log line would then go to a client.
void ReopenStandardFds() {
  // Going upwards matters: open returns the lowest free number, so with 0 closed it returns 0
  // itself, which must then stay open rather than be closed as a spare.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

unsigned WorkerThreads() {
  if (const char* v = std::getenv(kWorkerThreadsEnv)) {
    // Text that is not a number gives 0 here, and 0 or a negative value falls through to the CPU
    // count; "4" gives four loops.
    int n = std::atoi(v);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return static_cast<unsigned>(AvailableCpus());
}

}  // namespace

int web_term_main(int argc, const char* const* argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ReopenStandardFds();
  // Every connection takes a descriptor; the soft default (1024) is far
  // below what the system allows.
  RaiseFdLimit();

  // One event loop per worker thread: connections are spread over them and
  // never contend for one loop's lock.
  unsigned workers = WorkerThreads();
  std::vector<std::unique_ptr<net::io_context>> loops;
  try {
    for (unsigned i = 0; i < workers; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  } catch (const boost::system::system_error& e) {
    log::WriteAfterLog(STDERR_FILENO,
                       "Failed building the Runtime: " + OsErrorText(e.code().value()) + "\n");
    return 101;
  }
  net::io_context& io = *loops.front();

  auto loaded = load_config(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&loaded)) return exit->status;
  Config config = std::move(std::get<Config>(loaded));

  // PAM modules block; they run here, several at once.
  BlockingPool blocking;
  auto routes = std::make_shared<RouteData>();
  routes->blocking = &blocking;
  routes->checks = std::make_shared<CheckQueue>(blocking.max_threads(), kMaxWaitingChecks,
                                                kChecksPerAddress);
  if (auto ms = config.test_connection_limit_ms) {
    std::chrono::milliseconds limit(*ms);
    auto& limits = routes->limits;
    limits.handshake = limits.request = limits.keep_alive = limit;
    // Only ever lowered: a test limit longer than the default leaves the stalled limit as it was.
    limits.stalled = std::min(limits.stalled, limit);
  }
  routes->title = config.title;
  routes->auth = config.auth;
  // Counted before the move below takes the list away.
  routes->terminal_count = config.terminals.size();
  routes->terminals =
      std::make_shared<const std::vector<TermEntryPtr>>(std::move(config.terminals));

  std::string address = "0.0.0.0:" + std::to_string(config.port);
  auto acceptor = BindListener(io, config.port);
  if (!acceptor) {
    log::WriteAfterLog(STDERR_FILENO,
                       "error binding to " + address + ": " + acceptor.error() + "\n");
    return 101;
  }
  auto tls = BuildTlsContext(config.cert, config.key);
  if (!tls) {
    log::WriteAfterLog(STDERR_FILENO, "error binding to " + address + ": " + tls.error() + "\n");
    return 101;
  }
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  LOG_INFO(kServerTarget, "listening on https://0.0.0.0:{}", bound.port());

  std::vector<net::any_io_executor> executors;
  for (auto& loop : loops) executors.push_back(loop->get_executor());
  // This only queues the coroutine; it starts when this thread enters io.run().
  net::co_spawn(io, Serve(std::move(*acceptor), std::move(executors), std::move(*tls), std::move(routes)),
                TaskEnded);
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 1; i < workers; ++i) {
    // Without a guard, run() on a loop with no connection yet would return at once and end its
    // thread. The first loop needs none, as the accepting coroutine is its pending work.
    guards.push_back(net::make_work_guard(*loops[i]));
    threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace vorn::webterm
