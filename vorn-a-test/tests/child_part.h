// Parts of a test that run in a process of their own: the test binary is
// started again and runs only that part, chosen by name, before any test.
// A fork of the test process would copy it in the middle of what its other
// threads do (the fixture's worker, the sanitizer's own): a lock one of
// them held stays held in the child, and a child that takes it (an
// allocation, a thread it starts) hangs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::atest {

// A part's body: gets the argument it was started with, returns the
// child's exit status.
using ChildPart = int (*)(const std::string& arg);

inline constexpr const char* kChildPartVariable = "VORN_ATEST_CHILD_PART";
inline constexpr const char* kChildArgVariable = "VORN_ATEST_CHILD_ARG";

inline std::map<std::string, ChildPart>& ChildParts() {
  static std::map<std::string, ChildPart> parts;
  return parts;
}

inline bool RegisterChildPart(const char* name, ChildPart part) {
  ChildParts()[name] = part;
  return true;
}

// In the started binary, runs the part before any test and ends with its
// status; elsewhere does nothing.
class ChildPartEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kChildPartVariable);
    if (!name) return;
    const char* arg = std::getenv(kChildArgVariable);
    auto part = ChildParts().find(name);
    _exit(part == ChildParts().end() ? 126 : part->second(arg ? arg : ""));
  }
};

inline const bool kChildPartsInstalled =
    (testing::AddGlobalTestEnvironment(new ChildPartEnvironment), true);

// int NAME(const std::string& arg) { ... }, registered as "NAME".
#define VORN_CHILD_PART(name)                                                     \
  int name(const std::string& arg);                                               \
  [[maybe_unused]] const bool name##_registered = RegisterChildPart(#name, name); \
  int name(const std::string& arg)

struct ChildOptions {
  // The child leads a process group of its own, as a shell's job does.
  bool own_process_group = false;
  // Becomes the child's descriptor 3 when set.
  int fd3 = -1;
};

// Starts part `name` of this test binary with `arg`: standard input and
// error are the caller's, standard output is /dev/null (the test
// framework's lines), every signal at its default action and none
// blocked. The pid, or -1.
inline pid_t StartChildPart(const char* name, const std::string& arg,
                            const ChildOptions& options = {}) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  // The framework runs the environment's set-up only when a test is
  // chosen: the one running now.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=";
  if (test) filter = filter + test->test_suite_name() + "." + test->name();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with(kChildPartVariable) && !v.starts_with(kChildArgVariable))
      env.emplace_back(v);
  }
  env.push_back(std::string(kChildPartVariable) + "=" + name);
  env.push_back(std::string(kChildArgVariable) + "=" + arg);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&files, options.fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int err = posix_spawn(&pid, self, &files, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return err == 0 ? pid : -1;
}

}  // namespace vorn::atest
