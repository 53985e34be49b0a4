/*
 * Runs a shell command from a coroutine, collects what it writes and renders the result as text.
 * RunScript starts the child with a pipe for each output, then races a collector against a timer.
 * The collector drains both pipes at once, waits on a process descriptor for the end, and only
 * then asks for the status. System failures travel as error numbers inside ScriptOutcome, and
 * OutcomeDebugText turns either kind of outcome into its message.
 */
#include "vorn-web-term/script.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

#include "common/child.h"
#include "common/fd.h"
#include "common/quoted.h"

namespace vorn::webterm {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
// Errors come back as part of the awaited tuple instead of being thrown, so end of file and
// cancellation are ordinary results here.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

std::string_view ErrorKind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ETXTBSY: return "ExecutableFileBusy";
    default: return "Uncategorized";
  }
}

// The error number inside a "... (os error N)" text.
int ErrnoOf(std::string_view message) {
  static constexpr std::string_view kMark = "(os error ";
  size_t at = message.rfind(kMark);
  if (at == std::string_view::npos) return EIO;
  int code = 0;
  const char* begin = message.data() + at + kMark.size();
  const char* end = message.data() + message.size();
  auto [p, ec] = std::from_chars(begin, end, code);
  if (ec != std::errc() || p == begin || p == end || *p != ')') return EIO;
  return code;
}

net::awaitable<std::string> ReadAll(net::posix::stream_descriptor& pipe) {
  std::string data;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(buf), kAwait);
    // Bytes are kept before the error is looked at. Any error ends the reading as end of file
    // does, and what came so far is returned.
    data.append(buf, n);
    if (ec) co_return data;
  }
}

net::awaitable<void> WaitReadable(net::posix::stream_descriptor& fd) {
  co_await fd.async_wait(net::posix::stream_descriptor::wait_read, kAwait);
}

net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

}  // namespace

// An error number takes precedence over the other fields. The status is the raw wait value, so
// exit code 1 shows as 256 and death by signal 9 as 9. Doubled braces are literal braces to fmt.
std::string OutcomeDebugText(const ScriptOutcome& o) {
  if (o.os_error)
    return fmt::format("Err(Os {{ code: {}, kind: {}, message: {} }})", *o.os_error,
                       ErrorKind(*o.os_error), QuotedText(std::strerror(*o.os_error)));
  return fmt::format("Ok(Output {{ status: ExitStatus(unix_wait_status({})), stdout: {}, stderr: {} }})",
                     o.wait_status, QuotedBytes(o.out), QuotedBytes(o.err));
}

net::awaitable<std::optional<ScriptOutcome>> RunScript(std::string script,
                                                       std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  auto failed = [](int err) {
    ScriptOutcome o;
    o.os_error = err;
    return std::optional<ScriptOutcome>(std::move(o));
  };
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs the process starts; a stray copy
  // of a write end would hold back end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return failed(errno);
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return failed(errno);
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnOptions options;
  options.argv = {"sh", "-c", script};
  options.stdout_fd = out_w.get();
  options.stderr_fd = err_w.get();
  auto child = Child::Spawn(options);
  // The parent's write ends must go before reading starts, or ReadAll would never see end of file.
  out_w.reset();
  err_w.reset();
  if (!child) co_return failed(ErrnoOf(child.error()));
  // The stream descriptor closes what it is given, so it gets a duplicate and the child keeps its
  // own.
  UniqueFd pidfd(::dup(child->pidfd()));
  if (!pidfd) co_return failed(errno);

  net::posix::stream_descriptor out(ex, out_r.release()), err(ex, err_r.release()),
      done(ex, pidfd.release());
  // The command has finished when it has ended and both outputs are closed.
  auto collect = [&]() -> net::awaitable<std::optional<ScriptOutcome>> {
    // Both pipes are read together: read one after the other, a command that fills the second
    // would block and never close the first. A background process that inherited an output also
    // keeps this waiting, up to the limit.
    auto [o, e] = co_await (ReadAll(out) && ReadAll(err));
    // The process descriptor turns readable when the child ends, so the Wait that follows does not
    // hold up the event loop.
    co_await WaitReadable(done);
    auto status = child->Wait();
    if (!status) co_return failed(ErrnoOf(status.error()));
    ScriptOutcome outcome;
    outcome.wait_status = *status;
    outcome.out = std::move(o);
    outcome.err = std::move(e);
    co_return outcome;
  };
  // Whichever side finishes first cancels the other. Index 0 is the collector, whose result may
  // also be a failure.
  auto raced = co_await (collect() || Sleep(limit));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // Timed out: the pipes close with this frame; the child goes to the
  // reaper without a signal.
  child->Release();
  co_return std::nullopt;
}

}  // namespace vorn::webterm
