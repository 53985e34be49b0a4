#include "vorn-a-test/utils.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/log.h"
#include "common/utf8.h"
#include "vorn-a-test/log_file.h"
#include "vorn-a-test/tui.h"

namespace vorn::atest {
namespace {

constexpr const char* kProgram = "vorn-a-test";
constexpr const char* kVersion = "0.1.5";
constexpr const char* kUtilsTarget = "vorn_a_test::utils";

int g_log_fd = -1;
backtrace_state* g_backtrace = nullptr;

// "2026-12-17T04:07:12.123456Z"
std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, us % 1'000'000);
}

// Source paths relative to the project: "vorn-a-test/main.cc".
std::string_view ShortFile(const char* file) {
  std::string_view f(file);
  for (std::string_view dir : {"vorn-a-test/", "common/"}) {
    auto at = f.rfind(dir);
    if (at != std::string_view::npos) return f.substr(at);
  }
  return f;
}

// Outside text is escaped where it is logged; a raw control character
// that slipped past is still kept out of the file. Line ends stay: the
// crash report is logged as one multi-line record.
std::string GuardControls(std::string_view message) {
  std::string out;
  for (;;) {
    size_t end = message.find('\n');
    out += utf8::ReplaceControl(message.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    message.remove_prefix(end + 1);
  }
}

void FileSink(const log::Record& r) {
  if (g_log_fd < 0) return;
  std::string level(log::LevelName(r.level));
  log::WriteAll(g_log_fd, fmt::format("{} {:>5} {}:{}: {}\n", UtcNow(), level, ShortFile(r.file),
                                      r.line, GuardControls(r.message)));
}

std::string NewUuid() {
  uint8_t b[16] = {};
  ssize_t got = getrandom(b, sizeof b, 0);
  if (got != static_cast<ssize_t>(sizeof b)) {
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(b, &t, sizeof t);
    uint64_t pid = static_cast<uint64_t>(getpid());
    std::memcpy(b + 8, &pid, sizeof pid);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

std::string Demangle(const char* name) {
  if (!name) return "<unknown>";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string s(d);
  std::free(d);
  return s;
}

std::string Backtrace() {
  if (!g_backtrace) return "";
  std::string out;
  struct Ctx {
    std::string* out;
    int n;
  } ctx{&out, 0};
  backtrace_full(
      g_backtrace, 1,
      [](void* data, uintptr_t pc, const char* file, int line, const char* fn) -> int {
        auto* c = static_cast<Ctx*>(data);
        *c->out += fmt::format("  {:>3}: {}\n", c->n++,
                               fn ? Demangle(fn) : fmt::format("{:#x}", pc));
        if (file) *c->out += fmt::format("       at {}:{}\n", file, line);
        return c->n >= 64;
      },
      [](void*, const char*, int) {}, &ctx);
  return out;
}

bool StderrColors() {
  return log::ColorsWanted(std::getenv(log::kStyleEnv), STDERR_FILENO);
}

std::string ErrorReport(const std::string& message, const std::source_location& where,
                        const std::string& backtrace, bool colors) {
  auto paint = [colors](std::string_view code, std::string_view text) {
    return colors ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
  };
  std::string s = "The application panicked (crashed).\n";
  s += "Message:  " + paint("31", message) + "\n";
  s += fmt::format("Location: {}:{}\n", paint("35", ShortFile(where.file_name())), where.line());
  if (!backtrace.empty()) s += "\nBacktrace:\n" + backtrace;
  s += "\nThis is a bug. Consider reporting it at ";
  return s;
}

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// Writes report-<uuid>.toml into the temporary directory; returns its path.
std::optional<std::string> WriteReportFile(const std::string& message,
                                           const std::source_location& where,
                                           const std::string& backtrace) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = dir + "/report-" + NewUuid() + ".toml";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  struct utsname u;
  std::string os = uname(&u) == 0 ? fmt::format("{} {}", u.sysname, u.release) : "unknown";
  std::string text;
  text += "name = " + TomlString(kProgram) + "\n";
  text += "operating_system = " + TomlString(os) + "\n";
  text += "crate_version = " + TomlString(kVersion) + "\n";
  text += "explanation = " +
          TomlString(fmt::format("Panic occurred in file '{}' at line {}\n",
                                 ShortFile(where.file_name()), where.line())) +
          "\n";
  text += "cause = " + TomlString(message) + "\n";
  text += "method = \"Panic\"\n";
  text += "backtrace = " + TomlString(backtrace) + "\n";
  log::WriteAll(fd.get(), text);
  return path;
}

std::string CrashMessage(const std::optional<std::string>& report) {
  std::string s = fmt::format(
      "Well, this is embarrassing.\n\n"
      "{} had a problem and crashed. To help us diagnose the problem you can send us a crash "
      "report.\n\n",
      kProgram);
  if (report)
    s += fmt::format(
        "We have generated a report file at \"{}\". Submit an issue or email with the subject "
        "of \"{} Crash Report\" and include the report as an attachment.\n\n",
        *report, kProgram);
  else
    s += "The crash report file could not be written.\n\n";
  s += "We take privacy seriously, and do not perform any automated error collection. In order "
       "to improve the software, we rely on people to submit reports.\n\nThank you kindly!\n";
  return s;
}

void OnTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  Crash(what);
}

void OnFatalSignal(int sig) {
  Crash(fmt::format("fatal signal {} ({})", sig, strsignal(sig)));
}

}  // namespace

Status InitLogging() {
  auto fd = OpenLogFile("/tmp");
  if (!fd) return fd.status();
  g_log_fd = fd->release();

  std::string upper = "VORN_A_TEST_LOGLEVEL";
  const char* filter = std::getenv(log::kFilterEnv);
  if (!filter) filter = std::getenv(upper.c_str());
  std::string text = filter ? filter : "vorn_a_test=info";
  ::setenv(log::kFilterEnv, text.c_str(), 1);
  log::Install(log::Filter::Parse(std::getenv(log::kFilterEnv)), FileSink);
  return {};
}

void InstallCrashHook() {
  g_backtrace = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  std::set_terminate(OnTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, OnFatalSignal);
}

namespace {

// A stop from outside (SIGTSTP): the terminal goes back to the shell, the
// process stops, and when it is continued the console takes the terminal
// again. In an orphaned process group the stop is discarded, as for any
// program there (nobody could continue it), and the console comes back at
// once.
void StopForJobControl() {
  SuspendTerminal();
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  // Pending on this thread first, then let through with its default
  // action, which stops the whole process.
  pthread_kill(pthread_self(), SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  // Continued: the SIGCONT that did it is taken here, so the console is
  // taken back once.
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  timespec now{};
  (void)sigtimedwait(&cont, nullptr, &now);
  ResumeTerminal();
}

}  // namespace

void InstallTerminationHook() {
  // Lines on a closed pipe are lost, not fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // A signal ignored from the start (nohup, a job without job control)
  // stays ignored.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return;
  // Blocked here, before any other thread exists, so every thread inherits
  // the mask and only the waiting thread takes these signals: the restore
  // then runs outside a signal handler, whatever the other threads do.
  // Children start with an empty mask and default actions (common/child).
  // A blocked SIGCONT still continues the process; it waits here to have
  // the console drawn again.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    for (;;) {
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGTSTP) {
        StopForJobControl();
      } else if (sig == SIGCONT) {
        ResumeTerminal();  // continued after a stop not seen here (SIGSTOP)
      } else {
        break;
      }
    }
    // Both bounded in time: a terminal that takes no output does not
    // keep the program alive.
    StopDrawing();
    RestoreTerminal();
    // End by the signal itself, so the parent sees its status (143, 129,
    // 130, or 131 with SIGQUIT's core dump) as without the restore.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }).detach();
}

void Crash(const std::string& raw_message, std::source_location where) {
  // A crash inside the hook ends at once rather than looping.
  static thread_local bool inside = false;
  if (inside) _exit(101);
  inside = true;

  // Stop the console's drawing first: anything drawn after the restore
  // would land on the operator's normal screen and over the report.
  StopDrawing();
  // Give the operator a normal terminal before the report is printed.
  RestoreTerminal();

  // Messages carry port paths and other outside text.
  const std::string message = utf8::ForLog(raw_message);

  std::string backtrace = Backtrace();
  auto report = WriteReportFile(message, where, backtrace);
  std::string text = CrashMessage(report);
  log::WriteAll(STDERR_FILENO, text);
  log::WriteAll(STDERR_FILENO, ErrorReport(message, where, backtrace, StderrColors()) + "\n");
  if (log::Enabled(log::Level::Error, kUtilsTarget))
    LOG_ERROR(kUtilsTarget, "Error: {}", StripAnsi(ErrorReport(message, where, backtrace, true)));
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace vorn::atest
