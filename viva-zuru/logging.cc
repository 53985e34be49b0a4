/*
 * Formats log records as text and installs the sink that sends them to standard error. Set-up
 * first settles the environment variables, then reads the filter and the colour choice back from
 * them, so the order of its steps matters. Ordinary records and the output's own notices go
 * through one formatter and so share a layout.
 */
#include "viva-zuru/logging.h"

#include <unistd.h>

#include <cstdlib>

#include "common/log_output.h"
#include "common/utf8.h"

namespace vorn::zuru {
namespace {

std::string_view LevelColor(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[1;31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[36m";
    case log::Level::Off: break;
  }
  return "";
}

}  // namespace

std::string FormatLogLine(log::Level level, std::string_view target, std::string_view message,
                          std::time_t now, bool colors) {
  std::tm tm{};
  // The reentrant call fills a local struct, so threads logging at once share no static buffer. It
  // yields UTC, which the literal Z in the format states.
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string level_text = fmt::format("{:<5}", log::LevelName(level));
  std::string body = log::IndentContinuation(message, 4);
  if (!colors) return fmt::format("[{} {} {}] {}\n", stamp, level_text, target, body);
  return fmt::format("\x1b[2m[\x1b[0m{} {}{}\x1b[0m {}\x1b[2m]\x1b[0m {}\n", stamp,
                     LevelColor(level), level_text, target, body);
}

void SetUpLogging(bool no_color, const std::string& debug_level) {
  if (no_color) ::setenv(log::kStyleEnv, "never", 1);
  const char* filter = std::getenv(log::kFilterEnv);
  // A valid filter already in the environment wins over the command-line level. After setenv the
  // pointer is fetched again, since the old one may be null or stale.
  if (!filter || !utf8::IsValid(filter)) {
    ::setenv(log::kFilterEnv, debug_level.c_str(), 1);
    filter = std::getenv(log::kFilterEnv);
  }
  bool colors = log::ColorsWanted(std::getenv(log::kStyleEnv), STDERR_FILENO);
  auto out = std::make_shared<log::Output>(STDERR_FILENO, [colors](std::string_view text) {
    return FormatLogLine(log::Level::Warn, kTarget, text, std::time(nullptr), colors);
  });
  // The captured shared_ptr keeps the output alive for as long as the sink exists.
  log::Install(log::Filter::Parse(filter), [colors, out](const log::Record& r) {
    out->Write(FormatLogLine(r.level, r.target, r.message, std::time(nullptr), colors));
  });
}

}  // namespace vorn::zuru
