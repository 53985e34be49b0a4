// Start-up configuration: the command line, the TOML file, the merge of
// both over the built-in defaults, the log sink and the terminal list.
// Everything here runs once in the main task; the resulting Config is then
// only read, so it may be shared between threads without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"

namespace vorn::webterm {

inline constexpr const char* kVersion = "0.1.7";
inline constexpr const char* kConfTarget = "vorn_web_term::conf";
inline constexpr const char* kSessionTarget = "vorn_web_term";
// The HTTPS server's own lines (enabled at info by default) and the HTTP
// layer's connection notes (not enabled by default).
inline constexpr const char* kServerTarget = "vorn_server";
inline constexpr const char* kHttpTarget = "vorn_http";
inline constexpr const char* kLogTarget = "vorn_log";

struct ToolConf {
  std::string name;
  std::string script;
  bool operator==(const ToolConf&) const = default;
};

struct TermConf {
  std::string program;
  std::optional<std::string> description;
  std::vector<ToolConf> tools;
};

struct TomlConfig {
  std::optional<uint16_t> port;
  std::optional<std::string> title;
  std::optional<std::string> auth;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::vector<TermConf> terminals;
};

struct TomlConfigError {
  std::string message;
  std::optional<std::pair<size_t, size_t>> span;  // byte offsets [start, end)
};

std::variant<TomlConfig, TomlConfigError> parse_toml_config(std::string_view text);

// "No Such File or Toml Err:\n{message}\n{span}\n" with the span written as
// "Some(7..12)" or "None".
std::string TomlFailureText(const TomlConfigError& error);

struct CliConfig {
  std::optional<std::string> config;
  std::optional<uint16_t> port;
  std::vector<std::string> programs;
  std::vector<std::string> descriptions;
  std::optional<std::string> auth;
  std::optional<std::string> title;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  bool no_color = false;
  std::string debug_level = "info";
  // Hidden, for tests: every connection time limit in milliseconds.
  std::optional<uint32_t> test_connection_limit_ms;
};

// The parser's verdict: the values, or an exit with a status after the
// parser printed its help, version or error text.
struct CliExit {
  int status;
};
std::variant<CliConfig, CliExit> ParseCommandLine(int argc, const char* const* argv);

// Success (nothing) or the integer reader's error text.
std::optional<std::string> validate_port(std::string_view value);
std::string first_or_default(const std::optional<std::string>& cli,
                             const std::optional<std::string>& file, std::string_view def);

struct TermEntry {
  size_t id = 0;
  std::string name;
  std::string program;
  std::vector<ToolConf> tools;
};
using TermEntryPtr = std::shared_ptr<const TermEntry>;
using TermList = std::shared_ptr<const std::vector<TermEntryPtr>>;

// {"id":0,"name":"..","program":"..","tools":[{"name":"..","script":".."}]}
std::string TermEntryJson(const TermEntry& entry);

inline constexpr const char* kNoTerminalProgram =
    "echo '\\033[31;1;4mNo terminal configured on server\\033[0m'";

// File terminals first, then the command-line programs; "No Terminal" when
// both give none.
std::vector<TermEntryPtr> BuildTermList(const std::vector<TermConf>& file_terminals,
                                        const std::vector<std::string>& programs,
                                        const std::vector<std::string>& descriptions);

// Replaces every "${hostname}" from left to right; inserted text is not
// searched again.
std::string ReplaceHostname(std::string_view title, std::string_view host);

struct Config {
  std::string title;
  std::string auth;
  std::string cert;
  std::string key;
  std::vector<TermEntryPtr> terminals;
  uint16_t port = 0;
  std::optional<uint32_t> test_connection_limit_ms;
};

// The filter text: the environment's when set and valid UTF-8, else the
// three default directives with `debug_level` for the program's own target.
std::string LogFilterText(const char* env_value, std::string_view debug_level);

// One log line without its line feed: "%F %T LEVEL target: message".
std::string FormatLogLine(const log::Record& record, bool color, std::string_view local_time);

// Reads the whole file as UTF-8 text; nothing when it cannot be read or is
// not UTF-8 (the caller then takes the setting's own text).
std::optional<std::string> ReadTextFile(const std::string& path);

// The merge of the command line and the file: everything of Config but the
// certificate and key bytes and the host name, which need the system.
struct Merged {
  uint16_t port;
  std::string title;
  std::string auth;
  std::string cert;  // path or PEM text
  std::string key;
  std::vector<TermEntryPtr> terminals;
};
Merged MergeSettings(const CliConfig& cli, const TomlConfig* file, std::string_view default_cert,
                     std::string_view default_key);

// The whole start-up read: command line, log sink, file, merge, certificate
// and key, host name. An exit status when the program must end.
std::variant<Config, CliExit> load_config(int argc, const char* const* argv);

}  // namespace vorn::webterm
