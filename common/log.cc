/*
 * Filters log records and passes the accepted ones to one installed sink. Filter::Parse turns a
 * text such as "info,net=debug/regex" into directives and an optional message pattern, and Install
 * publishes filter and sink together as an immutable Logger. Write takes a reference to the
 * current Logger, checks level, target and message, and then calls the sink under a lock. Until
 * Install has run, every record is dropped. WriteAll, IndentContinuation and ColorsWanted are
 * helpers that do not touch this state.
 */
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/log_output.h"

namespace vorn::log {
namespace {

struct Logger {
  Filter filter;
  Sink sink;
};

// Guards only the g_logger pointer; the Logger behind it is const and is read without this lock.
std::shared_mutex g_mutex;
std::shared_ptr<const Logger> g_logger;
// Held while the sink runs, so records come out one at a time. A sink must not log through Write
// itself, as this mutex is not recursive.
std::mutex g_write_mutex;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Gives at least one part, even for empty text, so halves[0] in Parse exists.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t = Lower(text);
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::Parse(std::string_view spec,
                     const std::function<void(const std::string&)>& warn_cb) {
  // Reports through the callback when there is one, without a newline, and otherwise on standard
  // error.
  auto warn = [&](const std::string& what) {
    std::string line = fmt::format("warning: {}, ignoring it", what);
    if (warn_cb) {
      warn_cb(line);
    } else {
      WriteAfterLog(STDERR_FILENO, line + "\n");
    }
  };
  Filter f;
  auto halves = Split(spec, '/');
  if (halves.size() > 2) {
    warn(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    return f;
  }
  for (auto raw : Split(halves[0], ',')) {
    auto item = Trim(raw);
    if (item.empty()) continue;
    auto parts = Split(item, '=');
    if (parts.size() == 1) {
      // A lone word is a level if it reads as one, else a target at Trace: "debug" sets the
      // general level, "net" means the target net.
      if (auto level = ParseLevel(parts[0])) {
        f.directives_.push_back({std::nullopt, *level});
      } else {
        f.directives_.push_back({std::string(parts[0]), Level::Trace});
      }
    } else if (parts.size() == 2) {
      auto value = Trim(parts[1]);
      if (value.empty()) {
        f.directives_.push_back({std::string(parts[0]), Level::Trace});
      } else if (auto level = ParseLevel(value)) {
        f.directives_.push_back({std::string(parts[0]), *level});
      } else {
        warn(fmt::format("invalid logging spec '{}'", value));
      }
    } else {
      warn(fmt::format("invalid logging spec '{}'", item));
    }
  }
  if (halves.size() == 2) {
    try {
      f.regex_.emplace(std::string(halves[1]));
    } catch (const std::regex_error& e) {
      warn(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
  // Shortest target first, with bare levels counted as length 0, because Enabled searches from the
  // back. With "info,net=debug,net::tcp=warn" the target net::tcp::x gets warn, net::udp gets
  // debug and db gets info. The sort is stable, so of two equal targets the later one wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
                   });
  return f;
}

bool Filter::Enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  // The longest matching target decides; a bare level covers the rest.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->target || target.starts_with(*it->target)) return level <= it->level;
  }
  return false;
}

bool Filter::MessageMatches(std::string_view message) const {
  if (!regex_) return true;
  // The matcher recurses once per character and messages carry outside
  // text: only the head of a message is matched, so no message can exhaust
  // a thread's stack.
  message = message.substr(0, kRegexScope);
  return std::regex_search(message.begin(), message.end(), *regex_);
}

// Replaces the whole Logger at once. A Write already under way keeps the old one alive and may
// still call its sink after this returns.
void Install(Filter filter, Sink sink) {
  auto logger = std::make_shared<const Logger>(Logger{std::move(filter), std::move(sink)});
  std::unique_lock lock(g_mutex);
  g_logger = std::move(logger);
}

static std::shared_ptr<const Logger> Current() {
  std::shared_lock lock(g_mutex);
  return g_logger;
}

bool Enabled(Level level, std::string_view target) {
  auto logger = Current();
  return logger && logger->filter.Enabled(level, target);
}

void Write(Level level, std::string_view target, std::string_view message, const char* file,
           int line) {
  auto logger = Current();
  if (!logger || !logger->filter.Enabled(level, target)) return;
  if (!logger->filter.MessageMatches(message)) return;
  // Taken after the filter checks, so refused records do not wait for a slow sink.
  std::lock_guard lock(g_write_mutex);
  logger->sink(Record{level, target, message, file, line});
}

// Carries on after short writes and EINTR. Any other failure drops the rest of the line, and the
// caller is not told.
void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// With indent 2, "a\nb" becomes "a\n  b"; a newline at the very end gets its spaces too. The
// indent must not be negative, as it is converted to size_t.
std::string IndentContinuation(std::string_view message, int indent) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(static_cast<size_t>(indent), ' ');
  }
  return out;
}

// An explicit "always" or "never" wins; any other word acts like "auto". After that the first
// variable that decides counts, so CLICOLOR_FORCE=1 beats NO_COLOR=1, and the terminal check comes
// last.
bool ColorsWanted(const char* style, int fd) {
  std::string_view s = style ? style : "auto";
  if (s == "always") return true;
  if (s == "never") return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset.
    return v && *v;
  };
  if (set("CLICOLOR_FORCE") && std::string_view(std::getenv("CLICOLOR_FORCE")) != "0") return true;
  if (set("NO_COLOR")) return false;
  if (const char* c = std::getenv("CLICOLOR"); c && std::string_view(c) == "0") return false;
  return ::isatty(fd) == 1;
}

}  // namespace vorn::log
