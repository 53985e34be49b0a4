// Start-up configuration: the command line, the merge of it and the TOML
// file over the built-in defaults, the certificate and key, the title's
// host name. Everything here runs once in the main task; the resulting
// Config is then only read, so it may be shared between threads without
// locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-web-term/conf_toml.h"
#include "vorn-web-term/term_list.h"

namespace vorn::webterm {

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
