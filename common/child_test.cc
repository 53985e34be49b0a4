/*
 * Runs real shell commands through the spawning code and checks what a parent can observe:
 * captured output, exit codes, error texts, signal state and terminal set-up. The Child tests go
 * through RunCapture or Child::Spawn, while the Pty test pairs OpenPty with SpawnOnPty and drains
 * the master with ReadAll. Timing matters in two places: a released child must get time to finish,
 * and the parent's slave descriptor must be closed before reading can end early. The signal test
 * changes process-wide state and puts it back before it asserts.
 */
#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/pty.h"

namespace vorn {
namespace {

// Polls in slices of at most 50 ms so that the deadline is rechecked even when nothing arrives.
// Gives back whatever came in by then, so a timeout shows up as missing text, not as an error.
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the slave side is gone
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Child, RunCaptureGivesOutputAndStatus) {
  auto r = RunCapture({"sh", "-c", "printf 'x y'; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "x y");
  EXPECT_EQ(ExitCode(r->status), 3);
}

TEST(Child, RunCaptureCanDropStandardError) {
  // The child's error text must not reach the captured output either way.
  auto r = RunCapture({"sh", "-c", "echo out; echo err >&2; echo err2 >&2"}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  // The capture redirects descriptor 2 itself, which the child inherits, so its text is seen here
  // although another process writes it.
  testing::internal::CaptureStderr();
  auto kept = RunCapture({"sh", "-c", "echo err >&2"});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(err, "err\n");
}

TEST(Child, StartFailuresNameTheStepAndTheProgram) {
  UniqueFd not_a_tty(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(not_a_tty);
  const std::string sh = *FindProgram("sh");
  struct Case {
    SpawnOptions options;
    std::string error;
  };
  const Case cases[] = {
      {{.argv = {"/nonexistent/prog"}}, "exec /nonexistent/prog: No such file or directory (os error 2)"},
      {{.argv = {"/dev/null"}}, "exec /dev/null: Permission denied (os error 13)"},
      {{.argv = {"no-such-program-here"}},
       "find no-such-program-here in PATH: No such file or directory (os error 2)"},
      {{.argv = {sh, "-c", "true"}, .stdin_fd = 987654},
       "standard descriptors for " + sh + ": Bad file descriptor (os error 9)"},
      {{.argv = {sh, "-c", "true"}, .new_session = true, .controlling_tty = not_a_tty.get()},
       "controlling terminal for " + sh + ": Inappropriate ioctl for device (os error 25)"},
  };
  for (const auto& c : cases) {
    auto r = Child::Spawn(c.options);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Child, ReleasedChildIsReapedNotKilled) {
  std::string mark = ::testing::TempDir() + "/released-" + std::to_string(getpid());
  std::filesystem::remove(mark);
  pid_t pid;
  {
    SpawnOptions o;
    // The sleep outlasts the scope, so the destructor meets a child that still runs.
    o.argv = {"sh", "-c", "sleep 0.3; touch " + mark};
    auto c = Child::Spawn(o);
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }  // released here
  // Three times the child's 0.3 s, which leaves about 600 ms for the touch and for the reaper.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_TRUE(std::filesystem::exists(mark)) << "child was signalled";
  // Reaped: the pid is gone rather than a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat"));
  std::filesystem::remove(mark);
}

// A server started under nohup or as a background job ignores some signals;
// its children must not inherit that (Ctrl-C must work in a session).
TEST(Child, StartsWithDefaultSignalsAndEmptyMask) {
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
  struct sigaction old[std::size(ignored)];
  for (size_t i = 0; i < std::size(ignored); ++i) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(ignored[i], &ign, &old[i]);
  }
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto r = RunCapture({"cat", "/proc/self/status"});

  // Restored before the first assertion, as a failing ASSERT returns at once and would leave later
  // tests with these signals ignored and blocked.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &old[i], nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // Both values are hexadecimal bit masks with signal n at bit n-1. Had the five ignored signals
  // leaked on x86 or ARM, SigIgn would end in 5007.
  EXPECT_NE(r->out.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << r->out;
}

TEST(Pty, ChildIsSessionLeaderWithSizedControllingTerminal) {
  auto pty = OpenPty(24, 80);
  ASSERT_TRUE(pty.ok()) << pty.error();
  auto child = SpawnOnPty(*pty, {"sh", "-c", "stty size; [ $$ = $(ps -o sid= -p $$) ] && echo leader; tty"});
  ASSERT_TRUE(child.ok()) << child.error();
  // While the parent holds a slave descriptor the master reports no hang-up, and ReadAll would sit
  // out its five seconds.
  pty->slave.reset();
  std::string out = ReadAll(pty->master.get(), std::chrono::seconds(5));
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_NE(out.find("leader"), std::string::npos) << out;
  EXPECT_NE(out.find(pty->slave_path), std::string::npos) << out;
  auto st = child->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(ExitCode(*st), 0);
}

}  // namespace
}  // namespace vorn
