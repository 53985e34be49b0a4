// Security lines for the system log: RFC 3164 with facility LOG_AUTH, a UTC
// time stamp and no host name, sent to the first existing socket path over
// a new connection for every line. Stateless; safe from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::zuru {

enum class Severity { Err = 3, Info = 6 };

inline const std::vector<std::string>& DefaultSyslogPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

// "<38>Mar 05 07:08:09 viva-zuru[412]: text"
std::string FormatSyslogLine(Severity severity, std::string_view text, std::time_t now, int pid);

// Delivers one line; a failure is logged at error level and the line dropped.
void write_auth_syslog(Severity severity, std::string_view text,
                       const std::vector<std::string>& paths = DefaultSyslogPaths());

}  // namespace vorn::zuru
