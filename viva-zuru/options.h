// viva-zuru's command line: ServerOptions and the parser that fills it.
// The parser does no I/O: it returns the options, a text to print and exit
// with (help, version), or an error text with the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::zuru {

inline constexpr const char* kProgramName = "viva-zuru";
inline constexpr const char* kVersion = "0.1.6";

struct ServerOptions {
  std::string config_file = "/etc/vornconfig";
  uint16_t port = 22;
  std::string secret_key = "/etc/ssh/ssh_host_ed25519_key";
  bool vorn = false;
  bool no_color = false;
  std::string debug_level = "info";
};

// Value checks of the options: nullopt is ok, else the message.
std::optional<std::string> accept_option_text(const std::string& text);
std::optional<std::string> validate_listen_port(const std::string& text);

struct ParseOutcome {
  std::optional<ServerOptions> options;  // set when the server should run
  std::string output;                    // help/version (stdout) or error (stderr)
  int exit_status = 0;                   // when `options` is empty
};

// argv without the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vorn::zuru
