// The web terminal's log lines, on standard output:
//   2024-01-02 03:04:05  INFO vorn_web_term::conf: Use cert file `a`
// with the level coloured and the time and target dimmed unless colours
// are off. InstallLogSink runs once at start-up, in the main task; the sink
// then writes from any thread through a log::Output, so a stalled reader
// of standard output costs log lines, never service.
#pragma once

#include <string>
#include <string_view>

#include "common/log.h"

namespace vorn::webterm {

inline constexpr const char* kConfTarget = "vorn_web_term::conf";
inline constexpr const char* kSessionTarget = "vorn_web_term";
// The HTTPS server's own lines (enabled at info by default) and the HTTP
// layer's connection notes (not enabled by default).
inline constexpr const char* kServerTarget = "vorn_server";
inline constexpr const char* kHttpTarget = "vorn_http";
inline constexpr const char* kLogTarget = "vorn_log";

// The filter text: the environment's when set and valid UTF-8, else the
// three default directives with `debug_level` for the program's own target.
std::string LogFilterText(const char* env_value, std::string_view debug_level);

// One log line without its line feed: "%F %T LEVEL target: message".
std::string FormatLogLine(const log::Record& record, bool color, std::string_view local_time);

// Installs the process's sink: the filter of LogFilterText from the
// environment and `debug_level`, lines of FormatLogLine.
void InstallLogSink(std::string_view debug_level, bool color);

}  // namespace vorn::webterm
