// Runs sign-in checks for the tests, inside pam_wrapper (LD_PRELOAD must be
// set before the process starts, hence a program of its own).
//   pam_check_probe [--threads N] <service> <user> <password> [<user> <password> ...]
// All pairs are checked at the same time on the pool for blocking work (of
// N threads, else its default size); one line per pair, "true" or "false",
// in the order given. With --threads each line also gives the milliseconds
// from the start to the answer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-web-term/auth.h"

int main(int argc, char** argv) {
  std::size_t threads = 0;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::strtoul(argv[2], nullptr, 10);
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: %s [--threads N] service user password [user password ...]\n",
                 argv[0]);
    return 2;
  }
  std::string service = argv[1];
  std::size_t pairs = std::size_t(argc - 2) / 2;
  boost::asio::io_context io;
  vorn::webterm::BlockingPool blocking(threads > 0 ? threads
                                                   : vorn::webterm::DefaultBlockingThreads());
  std::vector<int> answers(pairs, -1);
  std::vector<long> took(pairs, -1);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pairs; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto ok = co_await vorn::webterm::check_credentials(blocking, service,
                                                              argv[2 + 2 * i], argv[3 + 2 * i]);
          if (ok) answers[i] = *ok ? 1 : 0;
          took[i] = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        },
        boost::asio::detached);
  }
  io.run();
  for (std::size_t i = 0; i < pairs; ++i) {
    const char* a = answers[i] == 1 ? "true" : answers[i] == 0 ? "false" : "none";
    if (threads > 0)
      std::printf("%s %ld\n", a, took[i]);
    else
      std::printf("%s\n", a);
  }
  return 0;
}
