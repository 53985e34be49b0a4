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

// Reads the fields of a payload in order; each read fails past its end.
class Fields {
 public:
  explicit Fields(std::string_view payload) : rest_(payload) {}
  bool Skip(size_t n) {
    if (rest_.size() < n) return false;
    rest_.remove_prefix(n);
    return true;
  }
  std::optional<uint32_t> Number() {
    if (rest_.size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return n;
  }
  std::optional<std::string_view> String() {
    auto size = Number();
    if (!size || rest_.size() < *size) return std::nullopt;
    std::string_view s = rest_.substr(0, *size);
    rest_.remove_prefix(*size);
    return s;
  }

 private:
  std::string_view rest_;
};

}  // namespace

SignIn::SignIn(ssh_session session, ConnectionHandler& handler)
    : session_(session), handler_(handler) {}

void SignIn::Start() {
  ssh_set_auth_methods(session_, methods_);
  packets_.emplace();
}

void SignIn::Stop() { packets_.reset(); }

std::optional<SignIn::Clock::time_point> SignIn::Deadline() const {
  if (done_) return std::nullopt;
  return started_ + handler_.settings->sign_in_limit;
}

bool SignIn::TimedOut() const {
  return !done_ && Clock::now() - started_ >= handler_.settings->sign_in_limit;
}

int SignIn::HandleServiceRequest(ssh_message m) {
  if (std::strcmp(ssh_message_service_service(m), "ssh-userauth") != 0) return 1;
  service_accepted_ = true;
  // The packets that carry names and answers come next: captured from
  // now on. Not earlier, since the capture costs two descriptors, and
  // connections that never get this far must not pile them up.
  if (packets_ && !done_)
    packets_->Capture(session_, SSH2_MSG_USERAUTH_REQUEST, SSH2_MSG_USERAUTH_INFO_RESPONSE);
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

const ReceivedPacket* SignIn::Packet(uint8_t type) const {
  // Whatever else the client sends in between (ignored, debug or
  // unimplemented messages) comes in packets of its own.
  if (!packets_ || !packets_->last() || packets_->last()->type != type) return nullptr;
  return &*packets_->last();
}

SignIn::Seen SignIn::Request(ssh_message m, const std::string& user,
                             const std::string& password) const {
  // type, user, service "ssh-connection", method, then for "password" a
  // flag and the password, for "keyboard-interactive" a language tag and
  // submethods, which libssh reads and drops.
  const ReceivedPacket* packet = Packet(SSH2_MSG_USERAUTH_REQUEST);
  if (!packet) return Seen::kUnseen;
  bool is_password = ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD;
  auto whole = [](bool same) { return same ? Seen::kWhole : Seen::kCut; };
  if (packet->bytes) {
    // The fields as they were sent: the texts libssh handed over must be
    // all of them.
    Fields f(*packet->bytes);
    std::optional<std::string_view> sent_user;
    if (!f.Skip(1) || !(sent_user = f.String()) || !f.String() || !f.String())
      return Seen::kUnseen;
    if (!is_password) return whole(*sent_user == user);
    std::optional<std::string_view> sent_password;
    if (!f.Skip(1) || !(sent_password = f.String())) return Seen::kUnseen;
    return whole(*sent_user == user && *sent_password == password);
  }
  // The size tells only for a password, whose fields are all known: a
  // cut anywhere makes the texts shorter than the packet. The language
  // tag and submethods of a keyboard-interactive request have lengths
  // libssh does not tell.
  if (!is_password) return Seen::kUnseen;
  int64_t size = 1 + StringSize(user) + StringSize("ssh-connection") + StringSize("password") + 1 +
                 StringSize(password);
  return whole(packet->payload == size);
}

SignIn::Seen SignIn::Answers() const {
  int n = ssh_userauth_kbdint_getnanswers(session_);
  if (n < 0) return Seen::kUnseen;
  const ReceivedPacket* packet = Packet(SSH2_MSG_USERAUTH_INFO_RESPONSE);
  if (!packet) return Seen::kUnseen;
  std::optional<Fields> sent;
  if (packet->bytes) {
    sent.emplace(*packet->bytes);
    if (!sent->Skip(1) || sent->Number() != static_cast<uint32_t>(n)) return Seen::kUnseen;
  }
  bool whole = true;
  int64_t size = 1 + 4;
  for (int i = 0; i < n; ++i) {
    const char* a = ssh_userauth_kbdint_getanswer(session_, static_cast<unsigned>(i));
    std::string_view answer = a ? a : "";
    size += 4 + static_cast<int64_t>(answer.size());
    if (sent) {
      auto sent_answer = sent->String();
      whole = whole && sent_answer == answer;
    }
  }
  // Without the bytes the size tells: every answer's length is known.
  if (!sent) whole = packet->payload == size;
  return whole ? Seen::kWhole : Seen::kCut;
}

int SignIn::Refuse(const std::string& method, const std::string& user, Seen seen) {
  RecordCutText(handler_, method, user, seen == Seen::kUnseen);
  if (method == "password") {
    // A rejected password is not offered again.
    methods_ &= ~SSH_AUTH_METHOD_PASSWORD;
    ssh_set_auth_methods(session_, methods_);
  }
  return 1;
}

int SignIn::HandleAuth(ssh_message m) {
  if (!service_accepted_) {
    // The protocol asks for the service first, and its answer carries
    // the banner; only from there on are the packets seen whole. Nothing
    // is answered, and the connection ends.
    if (!broken_)
      LOG_WARN(kTarget, "Sign-in request before the service request from {}; disconnecting",
               handler_.peer);
    broken_ = true;
    return 0;
  }
  int method = ssh_message_subtype(m);
  std::string user, password, method_name;
  Seen seen = Seen::kWhole;
  if (method == SSH_AUTH_METHOD_PASSWORD) {
    const char* u = ssh_message_auth_user(m);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* p = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
    user = u ? u : "";
    password = p ? p : "";
    method_name = "password";
    seen = Request(m, user, password);
  } else if (method == SSH_AUTH_METHOD_INTERACTIVE) {
    if (!ssh_message_auth_kbdint_is_response(m)) {
      const char* u = ssh_message_auth_user(m);
      kbdint_user_ = u ? u : "";
      // A name not seen whole gets no prompt.
      seen = Request(m, kbdint_user_, "");
      if (seen != Seen::kWhole) return Refuse("keyboard-interactive", kbdint_user_, seen);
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
    seen = Answers();
  } else {
    return 1;  // none, publickey, hostbased: always rejected
  }
  if (seen != Seen::kWhole) {
    // A name or answer holding a NUL reached us cut short: refused as the
    // PAM conversation refuses such an answer, without asking PAM, and
    // the lines say so.
    WipeSecret(password);
    return Refuse(method_name, user, seen);
  }
  bool ok = authenticate_password(handler_, method_name, user, password);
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

bool RecordCutText(ConnectionHandler& handler, const std::string& method,
                   const std::string& user, bool unseen) {
  std::string shown = utf8::ForLog(user);
  handler.disconnect_line.Replace(
      fmt::format("Disconnected from invalid user {} {}", shown, handler.peer));
  std::string line = fmt::format("Refused {} for user {} {}: {}", method, shown, handler.peer,
                                 unseen ? "the name or answer could not be checked whole"
                                        : "a NUL byte in the name or answer");
  LOG_WARN(kTarget, "{}", line);
  write_auth_syslog(Severity::Err, line, handler.settings->syslog_paths);
  return false;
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
