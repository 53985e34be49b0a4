/*
 * Starts programs as child processes and follows each through a pidfd until it has ended. Spawn
 * forks, the child sets up its signals, session, terminal and descriptors and then execs, and a
 * close-on-exec pipe tells the parent whether that worked. Wait and TryWait collect the end and
 * clear the handle; a Child dropped earlier passes its pidfd to a background thread that collects
 * it. RunCapture joins the steps: spawn, read the output to its end, wait.
 */
#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
// For headers that lack the flag; on a kernel that refuses it, Spawn falls back to closing
// descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vorn {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for one pidfd; returns the wait status.
int WaitPidfd(int pidfd, int options, bool* ended) {
  // Zeroed because si_pid is what tells an ended child from one still running: with WNOHANG,
  // waitid succeeds in both cases.
  siginfo_t info{};
  int r = RetryEintr([&] { return waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options); });
  if (r < 0) return -1;
  *ended = info.si_pid != 0;
  if (!*ended) return 0;
  // Rebuilds the classic wait status, so that ExitCode can read it: exit code 3 becomes 3 << 8, or
  // 768. A death by signal is just its number in the low seven bits.
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return info.si_status & 0x7f;  // killed by a signal
}

// One thread that collects released children, so none stays a zombie.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper;  // never destroyed: children may end late
    return *reaper;
  }

  void Add(UniqueFd pidfd) {
    // From here the bare descriptor belongs to whoever waits on it, the epoll loop or the fallback
    // thread, and is closed there.
    int fd = pidfd.release();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Cannot watch it: wait for it on a thread of its own instead.
      std::thread([fd] {
        bool ended = false;
        WaitPidfd(fd, 0, &ended);
        ::close(fd);
      }).detach();
    }
  }

 private:
  Reaper() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      // On an interrupted wait n is -1, the inner loop does nothing and the wait starts again.
      int n = epoll_wait(epoll_.get(), events, 16, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        bool ended = false;
        // A pidfd becomes readable when its process ends, so this collects the child without
        // blocking the others.
        WaitPidfd(fd, WNOHANG, &ended);
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  UniqueFd epoll_;
};

// Default action for every signal and an empty mask; only sigaction and
// sigprocmask, both safe between fork and exec. Signals that cannot be
// changed (SIGKILL, SIGSTOP, the C library's own) just fail.
void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Ignored signals stay ignored across exec, and so does the mask, so the new program would
  // otherwise inherit both from this process.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What the child failed at, sent up the error pipe: one write of a few
// bytes, whole or not at all.
enum class StartStep : int { kSetsid, kControllingTty, kDescriptors, kExec };
struct StartFailure {
  StartStep step;
  int err;
};

[[noreturn]] void ChildFail(int pipe_fd, StartStep step) {
  // errno is taken first, before the write can change it.
  StartFailure failure{step, errno};
  (void)!::write(pipe_fd, &failure, sizeof failure);
  // Not exit: that would run the parent's exit handlers and flush copies of its buffered output
  // from the child.
  _exit(127);
}

Status StartError(const StartFailure& failure, const std::string& program) {
  switch (failure.step) {
    case StartStep::kSetsid: return Status::Errno("setsid for", program, failure.err);
    case StartStep::kControllingTty:
      return Status::Errno("controlling terminal for", program, failure.err);
    case StartStep::kDescriptors:
      return Status::Errno("standard descriptors for", program, failure.err);
    case StartStep::kExec: break;
  }
  return Status::Errno("exec", program, failure.err);
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far goes to the reaper before its handle is overwritten. The self check
    // above keeps an object from giving away its own.
    Release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  // After a successful Wait or TryWait pid_ is -1, so a child already collected is not handed over
  // again.
  if (pid_ > 0 && pidfd_) Reaper::Get().Add(std::move(pidfd_));
  pid_ = -1;
  pidfd_.reset();
}

std::optional<std::string> FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and not looked up; if it does not exist, exec reports
  // that.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t p = dirs.find(':');
    std::string_view dir = dirs.substr(0, p);
    // An empty entry, as in "/bin::/usr/bin" or after a trailing colon, means the current
    // directory.
    if (dir.empty()) dir = ".";
    std::string full;
    full.append(dir).append("/").append(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (p == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(p + 1);
  }
}

Result<Child> Child::Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return Status::Error("spawn: no program given");
  auto program = FindProgram(o.argv[0]);
  if (!program) return Status::Errno("find", o.argv[0] + " in PATH", ENOENT);

  // Everything the child touches is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec is what signals success: exec closes the child's write end and the parent reads
  // end of file. A failed step sends a StartFailure instead.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Status::Errno("pipe", "", errno);
  UniqueFd err_read(pipe_fds[0]), err_write(pipe_fds[1]);

  pid_t pid = fork();
  if (pid < 0) return Status::Errno("fork", "", errno);
  if (pid == 0) {
    int ew = err_write.get();
    ResetSignals();
    // Comes before the terminal is claimed, because only a session leader can take a controlling
    // terminal.
    if (o.new_session && setsid() < 0) ChildFail(ew, StartStep::kSetsid);
    if (o.controlling_tty >= 0 && ioctl(o.controlling_tty, TIOCSCTTY, 0) < 0)
      ChildFail(ew, StartStep::kControllingTty);
    int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
    // Move sources out of 0..2 first so that one dup2 cannot clobber another.
    for (int i = 0; i < 3; ++i) {
      // With stdout_fd 2 and stderr_fd 1, plain dup2 calls would put 2 onto 1 and then that same
      // file back onto 2. Copies at 3 or above keep both sources intact. Later entries with the
      // same source follow the move.
      if (fds[i] >= 0 && fds[i] <= 2) {
        int moved = fcntl(fds[i], F_DUPFD, 3);
        if (moved < 0) ChildFail(ew, StartStep::kDescriptors);
        for (int j = i + 1; j < 3; ++j)
          if (fds[j] == fds[i]) fds[j] = moved;
        fds[i] = moved;
      }
    }
    for (int i = 0; i < 3; ++i)
      if (fds[i] >= 0 && dup2(fds[i], i) < 0) ChildFail(ew, StartStep::kDescriptors);
    // Nothing above 2 survives exec; the error pipe closes on success.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // The error pipe is left open here, or a failed exec could not be reported; its own
      // close-on-exec flag still closes it on success.
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != ew) ::close(fd);
    }
    execv(program->c_str(), argv.data());
    ChildFail(ew, StartStep::kExec);
  }

  // Without this the parent would hold a write end itself, and the read below would never see end
  // of file.
  err_write.reset();
  Child child;
  child.pid_ = pid;
  // The child has not been waited for, so its pid cannot have passed to another process yet.
  child.pidfd_.reset(PidfdOpen(pid));
  StartFailure failure{};
  ssize_t n = RetryEintr([&] { return ::read(err_read.get(), &failure, sizeof failure); });
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The child is on its way out through _exit; collecting it here keeps it from staying a
    // zombie.
    child.Wait();
    return StartError(failure, *program);
  }
  if (!child.pidfd_) {
    int err = errno;
    child.Wait();
    return Status::Errno("pidfd_open", "", err);
  }
  return child;
}

Result<std::optional<int>> Child::TryWait() {
  if (pid_ <= 0) return Status::Error("no child");
  bool ended = false;
  int status = WaitPidfd(pidfd_.get(), WNOHANG, &ended);
  if (status < 0) return Status::Errno("waitid", std::to_string(pid_), errno);
  // An empty value means still running, as opposed to an error; the handle is kept for the next
  // call.
  if (!ended) return std::optional<int>();
  pid_ = -1;
  pidfd_.reset();
  return std::optional<int>(status);
}

Result<int> Child::Wait() {
  if (pid_ <= 0) return Status::Error("no child");
  int status;
  if (pidfd_) {
    bool ended = false;
    status = WaitPidfd(pidfd_.get(), 0, &ended);
    if (status < 0) return Status::Errno("waitid", std::to_string(pid_), errno);
  } else {
    // Reached when no pidfd could be opened, as Spawn still has to collect that child.
    if (RetryEintr([&] { return waitpid(pid_, &status, 0); }) < 0)
      return Status::Errno("waitpid", std::to_string(pid_), errno);
  }
  pid_ = -1;
  pidfd_.reset();
  return status;
}

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // The shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

Result<Captured> RunCapture(const std::vector<std::string>& argv, bool drop_stderr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Status::Errno("pipe", "", errno);
  UniqueFd rd(p[0]), wr(p[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnOptions o;
  o.argv = argv;
  o.stdin_fd = null_fd.get();
  o.stdout_fd = wr.get();
  if (drop_stderr) o.stderr_fd = null_fd.get();
  auto child = Child::Spawn(o);
  if (!child) return child.status();
  // The child has its own copy. Were this one kept, the loop below would wait for an end of file
  // that cannot come.
  wr.reset();
  Captured c;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would block in
  // its write, and a Wait made first would never return.
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(rd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    c.out.append(buf, static_cast<size_t>(n));
  }
  auto status = child->Wait();
  if (!status) return status.status();
  // A program that ran and failed is still a result here: its status is for the caller to judge.
  c.status = *status;
  return c;
}

}  // namespace vorn
