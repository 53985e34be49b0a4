/*
 * Turns log records into text lines and hands them to a writer on standard output. The filter text
 * is chosen once, at installation; the time is taken afresh for each line, when the sink runs. The
 * writer's own warnings use the same formatter, so both kinds of line look alike.
 */
#include "vorn-web-term/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <memory>

#include "common/log_output.h"
#include "common/utf8.h"

namespace vorn::webterm {
namespace {

std::string LocalTimeNow() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local tm, so threads logging at once share no static buffer.
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%F %T", &tm);
  return stamp;
}

}  // namespace

std::string LogFilterText(const char* env_value, std::string_view debug_level) {
  if (env_value && utf8::IsValid(env_value)) return env_value;
  return fmt::format("{}=info,{}=info,{}={}", kLogTarget, kServerTarget, kSessionTarget,
                     debug_level);
}

std::string FormatLogLine(const log::Record& record, bool color, std::string_view local_time) {
  std::string_view word, paint;
  switch (record.level) {
    case log::Level::Trace: word = "TRACE"; paint = "\x1b[35m"; break;
    case log::Level::Debug: word = "DEBUG"; paint = "\x1b[34m"; break;
    // Padded to five characters like the other levels, so targets line up.
    case log::Level::Info: word = " INFO"; paint = "\x1b[32m"; break;
    case log::Level::Warn: word = " WARN"; paint = "\x1b[33m"; break;
    default: word = "ERROR"; paint = "\x1b[31m"; break;
  }
  if (!color)
    return fmt::format("{} {} {}: {}", local_time, word, record.target, record.message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", local_time, paint, word,
                     record.target, record.message);
}

void InstallLogSink(std::string_view debug_level, bool color) {
  std::string filter_text = LogFilterText(std::getenv(log::kFilterEnv), debug_level);
  auto filter = log::Filter::Parse(filter_text);
  // A stalled reader of standard output costs log lines, never service.
  auto out = std::make_shared<log::Output>(STDOUT_FILENO, [color](std::string_view text) {
    // Formatted here directly, so this warning does not pass through the filter.
    log::Record r{log::Level::Warn, kLogTarget, text, __FILE__, __LINE__};
    return FormatLogLine(r, color, LocalTimeNow()) + "\n";
  });
  // The captured shared pointer keeps the writer alive after this function returns.
  log::Install(std::move(filter), [color, out](const log::Record& r) {
    out->Write(FormatLogLine(r, color, LocalTimeNow()) + "\n");
  });
}

}  // namespace vorn::webterm
