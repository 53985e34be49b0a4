// Runs sign-in checks for the tests, inside pam_wrapper (LD_PRELOAD must be
// set before the process starts, hence a program of its own).
//   pam_check_probe <service> <user> <password> [<user> <password> ...]
// All pairs are checked at the same time on the pool for blocking work; one
// line per pair, "true" or "false", in the order given.
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-web-term/auth.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: %s service user password [user password ...]\n", argv[0]);
    return 2;
  }
  std::string service = argv[1];
  std::size_t pairs = std::size_t(argc - 2) / 2;
  boost::asio::io_context io;
  vorn::webterm::BlockingPool blocking;
  std::vector<int> answers(pairs, -1);
  for (std::size_t i = 0; i < pairs; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto ok = co_await vorn::webterm::check_credentials(blocking, service,
                                                              argv[2 + 2 * i], argv[3 + 2 * i]);
          if (ok) answers[i] = *ok ? 1 : 0;
        },
        boost::asio::detached);
  }
  io.run();
  for (int a : answers) std::printf("%s\n", a == 1 ? "true" : a == 0 ? "false" : "none");
  return 0;
}
