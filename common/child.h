// Child processes: started with fork/exec, watched through a pidfd, and
// always reaped, either by the owner (Wait/TryWait) or, once released, by a
// background reaper thread. Only our own children are ever waited for, one
// pid at a time, so helpers that libraries start (PAM's unix_chkpwd) keep
// their exit statuses. Every child starts with all signals at their default
// action and none blocked, whatever the server ignores or blocks (a server
// started under nohup or as a background job ignores SIGHUP, SIGINT and
// SIGQUIT; exec would keep them ignored). A Child is owned by one thread at
// a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/status.h"

namespace vorn {

struct SpawnOptions {
  // argv[0] is the program; a name without "/" is looked up in PATH.
  std::vector<std::string> argv;
  // Descriptors for the child's 0, 1 and 2; -1 keeps the parent's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start a new session; with `controlling_tty` >= 0 that terminal becomes
  // its controlling terminal.
  bool new_session = false;
  int controlling_tty = -1;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is handed to the reaper, never signalled.
  ~Child();

  // Fails with the step and the program when the program cannot be
  // started ("exec /bin/x: No such file or directory (os error 2)",
  // "find x in PATH: ..."); the child is then already reaped.
  static Result<Child> Spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; for the caller's poll or event loop.
  int pidfd() const { return pidfd_.get(); }
  bool valid() const { return pid_ > 0; }

  // The wait status when the child has ended (and is now reaped), nothing
  // while it runs, an error when the check itself fails.
  Result<std::optional<int>> TryWait();
  Result<int> Wait();
  // Gives the child to the background reaper without signalling it.
  void Release();

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Finds `name` in PATH (or takes it as it is when it holds a "/").
std::optional<std::string> FindProgram(const std::string& name);

struct Captured {
  int status = 0;        // wait status
  std::string out;       // standard output
};

// Runs a program to its end with standard output captured and standard
// input on /dev/null; blocking. With `drop_stderr` its standard error goes
// to /dev/null too, else it is the caller's.
Result<Captured> RunCapture(const std::vector<std::string>& argv, bool drop_stderr = false);

// Exit code of a wait status, or 128 + signal.
int ExitCode(int wait_status);

}  // namespace vorn
