#include "common/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::log {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // Fills the pipe to the brim, as a reader that stopped would leave it.
  void Fill() {
    SetNonBlocking(write.get(), true);
    std::string block(4096, 'x');
    while (::write(write.get(), block.data(), block.size()) > 0) {
    }
    while (::write(write.get(), "x", 1) > 0) {
    }
    SetNonBlocking(write.get(), false);
  }
};

// Reads until the text ends with `last`, the writers are gone, or 20 s.
std::string ReadUntil(int fd, std::string_view last) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!got.ends_with(last) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t p;
  while ((p = text.find('\n')) != std::string_view::npos) {
    out.emplace_back(text.substr(0, p));
    text.remove_prefix(p + 1);
  }
  return out;
}

// A reader that stopped with its pipe full: every write returns at once,
// no more is held than the bound, what does not fit is counted, and once
// the reader takes data again the count follows the lines held, in the
// program's format, then come the lines written since; nothing out of
// order.
TEST(LogOutput, StalledReaderLosesLinesNotTime) {
  Pipe pipe;
  pipe.Fill();
  constexpr size_t kLimit = 16 * 1024;
  constexpr int kLines = 5000;
  auto out = std::make_unique<Output>(
      pipe.write.get(), [](std::string_view text) { return fmt::format("<{}>\n", text); },
      kLimit);
  auto line = [](int i) { return fmt::format("line {:05} {}\n", i, std::string(88, '.')); };
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) out->Write(line(i));
  });
  bool returned = writes.wait_for(20s) == std::future_status::ready;
  std::string stalled;
  if (!returned) stalled = ReadUntil(pipe.read.get(), line(kLines - 1));  // let them end
  ASSERT_TRUE(returned) << "writes wait for the reader";
  EXPECT_FALSE(fcntl(pipe.write.get(), F_GETFL) & O_NONBLOCK) << "the shared file was changed";

  // The reader comes back.
  auto text = std::async(std::launch::async, [&] { return ReadUntil(pipe.read.get(), "after\n"); });
  out->Write("after\n");
  EXPECT_TRUE(out->Flush(20s));
  std::string got = text.get();
  auto lines = Lines(got.substr(got.find_first_not_of('x')));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  uint64_t dropped = 0;
  int received = 0, previous = -1;
  for (auto& l : lines) {
    unsigned long long n = 0;
    int i = 0;
    if (std::sscanf(l.c_str(), "<%llu log lines dropped>", &n) == 1) {
      dropped += n;
    } else if (std::sscanf(l.c_str(), "line %d", &i) == 1) {
      ASSERT_EQ(l + "\n", line(i));
      EXPECT_GT(i, previous) << "out of order";
      previous = i;
      ++received;
    } else {
      ASSERT_EQ(l, "after") << "not a line of ours";
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(received + dropped, static_cast<uint64_t>(kLines));
  EXPECT_LE(received * line(0).size(), kLimit) << "held past its bound";
  // The notice stands where the lines went missing: after the lines held,
  // before the line written once the reader was back.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("<{} log lines dropped>", dropped));
}

// Nobody will ever read: the writes are dropped, the program goes on (the
// writer thread takes no SIGPIPE even where it is not ignored).
TEST(LogOutput, ClosedReaderIsNoFault) {
  Pipe pipe;
  Output out(pipe.write.get());
  pipe.read.reset();
  for (int i = 0; i < 1000; ++i) out.Write(fmt::format("line {}\n", i));
  EXPECT_TRUE(out.Flush(20s));
}

// A file never waits for a reader: written before Write returns, so lines
// logged just before _exit (the tester's crash report) are in it.
TEST(LogOutput, FileIsWrittenAtOnce) {
  char path[] = "/tmp/log-output-XXXXXX";
  UniqueFd file(mkstemp(path));
  ASSERT_TRUE(file);
  unlink(path);
  Output out(file.get());
  out.Write("one\n");
  out.Write("two\n  more\n");
  char buf[64] = {};
  ASSERT_EQ(pread(file.get(), buf, sizeof buf, 0), 15);
  EXPECT_STREQ(buf, "one\ntwo\n  more\n");
}

// Lines still queued when the program exits are written, once the reader
// takes them within the wait.
TEST(LogOutput, QueuedLinesGoOutAtExit) {
  Pipe pipe;
  pipe.Fill();
  // The child is forked before the reader's thread exists: forked beside
  // a thread, it could inherit a lock that thread held (the sanitizer's
  // allocator's) and hang.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Output* out = new Output(pipe.write.get());  // alive at exit, as a program's is
    out->Write("last words\n");
    std::exit(0);
  }
  auto text = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return ReadUntil(pipe.read.get(), "last words\n");
  });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(text.get().ends_with("xlast words\n"));
}

// A message outside the log comes after the lines queued before it, and a
// stalled reader holds it up for a bounded time only.
TEST(LogOutput, WriteAfterLogKeepsOrderAndItsBound) {
  Pipe pipe;
  Output out(pipe.write.get());
  auto text = std::async(std::launch::async, [&] { return ReadUntil(pipe.read.get(), "bye\n"); });
  for (int i = 0; i < 100; ++i) out.Write(fmt::format("line {}\n", i));
  WriteAfterLog(pipe.write.get(), "bye\n");
  auto lines = Lines(text.get());
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[99], "line 99");
  EXPECT_EQ(lines[100], "bye");

  pipe.Fill();
  out.Write("queued\n");
  auto started = std::chrono::steady_clock::now();
  WriteAfterLog(pipe.write.get(), "bye\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kExitWait + 10s);
  pipe.read.reset();  // so that the output's end does not wait too
}

}  // namespace
}  // namespace vorn::log
