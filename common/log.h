// Leveled logging with per-target filters. The filter text is a comma list
// of directives: a level ("info"), a target ("viva-zuru", all levels), or
// "target=level"; a target directive covers every target that begins with
// it and the longest one wins; "/regex" at the end keeps only matching
// messages. Each program installs its own sink (line format and writer);
// a sink that writes to a pipe or a terminal does so through an Output
// (log_output.h), which never waits for the reader.
//
// The installed logger is the suite's only global mutable state. Install it
// once at start-up; logging is then safe from any thread and each record is
// handed to the sink whole, under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn::log {

// The suite's environment variables: the filter, and the colour style
// ("auto", "always" or "never") of the log lines.
inline constexpr const char* kFilterEnv = "VORN_LOG";
inline constexpr const char* kStyleEnv = "VORN_LOG_STYLE";

enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);
// Case-insensitive level name, "off" included.
std::optional<Level> ParseLevel(std::string_view text);

class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every other target
    Level level;
  };

  // Unreadable directives are skipped, each reported through `warn` with
  // the text "warning: ..., ignoring it". The default `warn` prints to
  // standard error (WriteAfterLog).
  static Filter Parse(std::string_view spec,
                      const std::function<void(const std::string&)>& warn = {});

  bool Enabled(Level level, std::string_view target) const;
  // The "/regex" test looks at the first kRegexScope bytes of a message.
  static constexpr size_t kRegexScope = 1024;
  bool MessageMatches(std::string_view message) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length
  std::optional<std::regex> regex_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;
  int line;
};

using Sink = std::function<void(const Record&)>;

void Install(Filter filter, Sink sink);
bool Enabled(Level level, std::string_view target);
void Write(Level level, std::string_view target, std::string_view message,
           const char* file, int line);

// Writes `line` to `fd` whole, retrying short writes; errors are dropped.
void WriteAll(int fd, std::string_view line);

// Formats a message as the log lines show it: line feeds inside it are
// followed by `indent` blanks.
std::string IndentContinuation(std::string_view message, int indent);

// Colour mode from a style text: "always" and "never" are fixed, anything
// else is "auto": colours when `fd` is a terminal, NO_COLOR and CLICOLOR
// switch them off, CLICOLOR_FORCE on.
bool ColorsWanted(const char* style, int fd);

}  // namespace vorn::log

#define VORN_LOG(level, target, ...)                                           \
  do {                                                                         \
    if (::vorn::log::Enabled(level, target))                                   \
      ::vorn::log::Write(level, target, ::fmt::format(__VA_ARGS__), __FILE__,  \
                         __LINE__);                                            \
  } while (0)
#define LOG_ERROR(target, ...) VORN_LOG(::vorn::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VORN_LOG(::vorn::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VORN_LOG(::vorn::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VORN_LOG(::vorn::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VORN_LOG(::vorn::log::Level::Trace, target, __VA_ARGS__)
