// Logging set-up and the crash hook of the tester.
//
// The crash hook is process-wide: Crash() may be called from any thread and
// never returns; it restores the terminal, writes the crash report, logs
// it and ends the process with status 1.
#pragma once

#include <source_location>
#include <string>

#include "common/status.h"

namespace vorn::atest {

// Opens /tmp/vorn-a-test.log (truncated) and installs the log filter and
// writer. Returns an error text for standard error when the file cannot be
// made.
Status InitLogging();

// Installs the crash hook (terminate handler and fatal signals).
void InstallCrashHook();

// Ignores SIGPIPE, and makes SIGTERM, SIGHUP, SIGINT and SIGQUIT give the
// terminal back before they end the program with their default action;
// SIGTSTP gives it back before the program stops, and SIGCONT takes it
// again. A signal ignored from the start (nohup, a background job) stays
// ignored. Call before any other thread is started.
void InstallTerminationHook();

// Ends the program through the crash hook.
[[noreturn]] void Crash(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace vorn::atest
