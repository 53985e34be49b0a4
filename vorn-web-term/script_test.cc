/*
 * Runs real shell commands through RunScript and compares the rendered outcomes. RunToEnd wraps
 * the coroutine in an event loop of its own, so each test can call it like a plain function. The
 * last test fills in an outcome by hand and starts no process.
 */
#include "vorn-web-term/script.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn::webterm {
namespace {

std::optional<ScriptOutcome> RunToEnd(const std::string& script, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, RunScript(script, limit), boost::asio::use_future);
  // run returns once the coroutine has finished and no work is left, so get does not block; an
  // exception from the coroutine would surface there.
  io.run();
  return f.get();
}

// The cases cover both ways to end and both ways to show output. Byte 255 can't occur in UTF-8, so
// the fourth output is listed as numbers, and in the last case the shell kills itself with signal
// 9.
TEST(Script, ResultTexts) {
  static const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"echo hi", R"(Ok(Output { status: ExitStatus(unix_wait_status(0)), stdout: "hi\n", stderr: "" }))"},
      {"echo err >&2; exit 1",
       R"(Ok(Output { status: ExitStatus(unix_wait_status(256)), stdout: "", stderr: "err\n" }))"},
      {R"(printf '"\\\t\001')", R"(Ok(Output { status: ExitStatus(unix_wait_status(0)), stdout: "\"\\\t\u{1}", stderr: "" }))"},
      {R"(printf 'a\377')", R"(Ok(Output { status: ExitStatus(unix_wait_status(0)), stdout: [97, 255], stderr: "" }))"},
      {"kill -9 $$", R"(Ok(Output { status: ExitStatus(unix_wait_status(9)), stdout: "", stderr: "" }))"},
  };
  for (const auto& c : cases) {
    auto outcome = RunToEnd(c.script, std::chrono::seconds(10));
    ASSERT_TRUE(outcome) << c.script;
    EXPECT_EQ(OutcomeDebugText(*outcome), c.text) << c.script;
  }
}

TEST(Script, TimeLimitLeavesTheCommandRunning) {
  // mkdtemp writes the name into this array, so it can't be a string literal.
  char dir[] = "/tmp/vorn-script-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string mark = std::string(dir) + "/done";
  // The command runs far longer than the limit, so "returned before it ended" is a
  // wide margin even on an emulated or busy machine.
  auto start = std::chrono::steady_clock::now();
  auto outcome = RunToEnd("sleep 3; touch " + mark, std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome);
  EXPECT_NE(access(mark.c_str(), F_OK), 0) << "returned only after the command ended";
  // The bound lies between the 200 ms limit and the 3 s sleep, so waiting for the command would
  // fail it.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // Not signalled: it finishes its work after the time-out.
  for (int i = 0; i < 300 && access(mark.c_str(), F_OK) != 0; ++i) usleep(50000);
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);
  // The file goes first because rmdir removes only an empty directory.
  unlink(mark.c_str());
  rmdir(dir);
}

TEST(Script, StartFailureText) {
  ScriptOutcome o;
  // Error 2 is ENOENT, which gives both the kind and the system's message text.
  o.os_error = 2;
  EXPECT_EQ(OutcomeDebugText(o),
            R"(Err(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
}

}  // namespace
}  // namespace vorn::webterm
