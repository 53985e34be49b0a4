// Sign-in: the SSH user name "login[:digits]" and the PAM transaction that
// checks a login and password. The transaction blocks (PAM modules may
// sleep after a failure); it runs on the connection's own thread, so only
// that connection waits.
#pragma once

#include <string>
#include <string_view>

namespace vorn::zuru {

struct UserName {
  std::string login;  // empty when the name does not follow the syntax
  std::string port;   // digits as sent, empty when no port is named
};

// Matches the whole name against ^([^:]+):?(\d*)$, \d being any Unicode
// decimal digit.
UserName SplitUserName(std::string_view name);

inline constexpr const char* kPortService = "remote-access";
inline constexpr const char* kShellService = "kavu-like-sshd";

inline const char* PamService(const std::string& port) {
  return port.empty() ? kShellService : kPortService;
}

struct PamOutcome {
  bool ok = false;
  int code = 0;      // PAM status of the failure, 1..31
  std::string text;  // pam_strerror text, empty when there is none
};

PamOutcome run_pam_transaction(const std::string& port, const std::string& login,
                               const std::string& password);

// The failure of a conversation that cannot give an answer (one holding a
// NUL byte).
PamOutcome ConversationError();

// "PAM error {}" text: the PAM text, else "<code>".
std::string PamErrorText(const PamOutcome& outcome);

}  // namespace vorn::zuru
