// The tester with a console for scripts: no screen; it starts every used
// port, runs until standard input ends, sends Quit and prints one line per
// port: name, path, used, busy, peer, errors, tx and rx bytes, baud.
#include <unistd.h>

#include <cstdio>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-a-test/runtime.h"

namespace asio = boost::asio;
using namespace vorn::atest;

static asio::awaitable<vorn::Status> LineConsole(asio::any_io_executor, Opt,
                                                 std::vector<PortRef> ports,
                                                 CommandSender commands, double) {
  auto ex = co_await asio::this_coro::executor;
  for (auto& p : ports) {
    std::lock_guard l(p->mutex);
    p->stopped = false;
  }
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  char buf[256];
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await in.async_read_some(asio::buffer(buf),
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
  }
  (void)commands(PortCommand::Quit());
  asio::steady_timer t(ex, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::use_awaitable);
  for (auto& p : ports) {
    std::lock_guard l(p->mutex);
    std::printf("port %s %s used=%d busy=%s peer=%s errors=%u tx=%u rx=%u baud=%u done=%d\n",
                p->name.c_str(), p->path.c_str(), p->used, p->busy.value_or("-").c_str(),
                p->peer.empty() ? "-" : p->peer.c_str(), p->errors, p->tx_bytes, p->rx_bytes,
                p->baud.value_or(0), p->task && p->task->finished());
  }
  std::fflush(stdout);
  co_return vorn::Status();
}

int main(int argc, char** argv) { return RunProgram(argc, argv, LineConsole); }
