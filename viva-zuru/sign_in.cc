#include "viva-zuru/sign_in.h"

#include <cstring>

#include <libssh/server.h>
#include <libssh/ssh2.h>

#include "common/utf8.h"
#include "common/wipe.h"
#include "viva-zuru/logging.h"
#include "viva-zuru/syslog.h"

namespace vorn::zuru {
namespace {

// SSH string: length and bytes.
int64_t StringSize(const std::string& s) { return 4 + static_cast<int64_t>(s.size()); }

}  // namespace

SignIn::SignIn(ssh_session session, ConnectionHandler& handler)
    : session_(session), handler_(handler) {}

void SignIn::Start() {
  ssh_set_auth_methods(session_, methods_);
  packets_.emplace();
}

std::optional<SignIn::Clock::time_point> SignIn::Deadline() const {
  if (done_) return std::nullopt;
  return started_ + handler_.settings->sign_in_limit;
}

bool SignIn::TimedOut() const {
  return !done_ && Clock::now() - started_ >= handler_.settings->sign_in_limit;
}

int SignIn::HandleServiceRequest(ssh_message m) {
  if (std::strcmp(ssh_message_service_service(m), "ssh-userauth") != 0) return 1;
  // The banner must follow the service accept, before any answer to an
  // authentication request.
  ssh_message_service_reply_success(m);
  ssh_string banner = ssh_string_from_char(AUTH_BANNER);
  ssh_send_issue_banner(session_, banner);
  ssh_string_free(banner);
  return 0;
}

void SignIn::SendPrompt(ssh_message m) {
  const char* prompts[] = {"Password: "};
  char echo[] = {0};
  ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
}

bool SignIn::PacketIs(uint8_t type, int64_t size) const {
  // Whatever else the client sends in between (ignored, debug or
  // unimplemented messages) comes in packets of its own. Without the size
  // the text is taken as it came: refusing a client that sent a good
  // password is worse than missing a NUL.
  auto packet = packets_ ? packets_->last() : std::nullopt;
  if (!packet || packet->type != type) return true;
  return packet->payload == size;
}

bool SignIn::Readable(ssh_message m, const std::string& user, const std::string& password) const {
  // type, user, service "ssh-connection", method, then for "password" a
  // flag and the password, for "keyboard-interactive" the empty language
  // and submethods that clients send.
  bool is_password = ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD;
  int64_t size = 1 + StringSize(user) + StringSize("ssh-connection") +
                 (is_password ? StringSize("password") + 1 + StringSize(password)
                              : StringSize("keyboard-interactive") + 4 + 4);
  return PacketIs(SSH2_MSG_USERAUTH_REQUEST, size);
}

bool SignIn::AnswersReadable() const {
  int n = ssh_userauth_kbdint_getnanswers(session_);
  int64_t size = 1 + 4;
  for (int i = 0; i < n; ++i) {
    const char* a = ssh_userauth_kbdint_getanswer(session_, static_cast<unsigned>(i));
    size += StringSize(a ? a : "");
  }
  return n >= 0 && PacketIs(SSH2_MSG_USERAUTH_INFO_RESPONSE, size);
}

int SignIn::HandleAuth(ssh_message m) {
  int method = ssh_message_subtype(m);
  std::string user, password, method_name;
  bool readable = true;
  if (method == SSH_AUTH_METHOD_PASSWORD) {
    const char* u = ssh_message_auth_user(m);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* p = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
    user = u ? u : "";
    password = p ? p : "";
    method_name = "password";
    readable = Readable(m, user, password);
  } else if (method == SSH_AUTH_METHOD_INTERACTIVE) {
    if (!ssh_message_auth_kbdint_is_response(m)) {
      const char* u = ssh_message_auth_user(m);
      kbdint_user_ = u ? u : "";
      kbdint_user_readable_ = Readable(m, kbdint_user_, "");
      SendPrompt(m);
      return 0;
    }
    const char* answer =
        ssh_userauth_kbdint_getnanswers(session_) >= 1 ? ssh_userauth_kbdint_getanswer(session_, 0)
                                                       : nullptr;
    if (!answer || !utf8::IsValid(answer)) {
      SendPrompt(m);
      return 0;
    }
    user = kbdint_user_;
    password = answer;
    method_name = "keyboard-interactive";
    readable = kbdint_user_readable_ && AnswersReadable();
  } else {
    return 1;  // none, publickey, hostbased: always rejected
  }
  // A name or answer holding a NUL reached us cut short: refused as the
  // PAM conversation refuses such an answer, PAM is not asked.
  bool ok = readable ? authenticate_password(handler_, method_name, user, password)
                     : RecordSignIn(handler_, method_name, user, ConversationError());
  WipeSecret(password);
  if (ok) {
    done_ = true;
    packets_.reset();
    ssh_message_auth_reply_success(m, 0);
    return 0;
  }
  if (method == SSH_AUTH_METHOD_PASSWORD) {
    // A rejected password is not offered again.
    methods_ &= ~SSH_AUTH_METHOD_PASSWORD;
    ssh_set_auth_methods(session_, methods_);
  }
  return 1;
}

bool authenticate_password(ConnectionHandler& handler, const std::string& method,
                           const std::string& user, const std::string& password) {
  UserName name = SplitUserName(user);
  return RecordSignIn(handler, method, user, handler.pam(name.port, name.login, password));
}

bool RecordSignIn(ConnectionHandler& handler, const std::string& method,
                  const std::string& user, const PamOutcome& outcome) {
  // The name comes from the client: escaped so it cannot forge a record,
  // and cut so it cannot flood the log.
  std::string shown = utf8::ForLog(user);
  const auto& paths = handler.settings->syslog_paths;
  if (outcome.ok) {
    UserName name = SplitUserName(user);
    handler.user = name.login;
    handler.port = name.port;
    handler.disconnect_line.Replace(
        fmt::format("Disconnected from user {} {}", shown, handler.peer));
    std::string line = fmt::format("Accepted {}/pam for user {} {}", method, shown, handler.peer);
    LOG_INFO(kTarget, "{}", line);
    write_auth_syslog(Severity::Info, line, paths);
    return true;
  }
  // A check that never ran: a client that left or ran out of time has
  // nobody to tell, and the connection ends; a refused one is logged as
  // such, never as a wrong password.
  if (outcome.no_verdict == NoVerdict::kClientGone || outcome.no_verdict == NoVerdict::kTimeUp ||
      outcome.no_verdict == NoVerdict::kStopping)
    return false;
  handler.disconnect_line.Replace(
      fmt::format("Disconnected from invalid user {} {}", shown, handler.peer));
  std::string line =
      outcome.no_verdict == NoVerdict::kRefused
          ? fmt::format("Password check refused for user {} {}: {}", shown, handler.peer,
                        outcome.text)
          : fmt::format("PAM error {} for user {} {}", PamErrorText(outcome), shown, handler.peer);
  LOG_ERROR(kTarget, "{}", line);
  write_auth_syslog(Severity::Err, line, paths);
  return false;
}

}  // namespace vorn::zuru
