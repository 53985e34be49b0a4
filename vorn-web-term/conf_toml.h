// The configuration file's records (TOML) and the text of the start-up
// failure when a text cannot be read as them. No I/O; read once at
// start-up, in the main task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::webterm {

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

}  // namespace vorn::webterm
