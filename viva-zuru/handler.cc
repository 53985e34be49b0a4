/*
 * Carries a password attempt from the client's user name through the handler's check to the logs.
 * The name is split into port and login for the check, and the outcome is then recorded on the
 * handler and in the system log. Each outcome also rewords the disconnect line, whose destructor
 * writes whichever text was set last.
 */
#include "viva-zuru/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/utf8.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {

DisconnectLine::~DisconnectLine() {
  LOG_INFO(kTarget, "{}", text_);
  // The paths are borrowed from the settings, which must therefore outlive the handler.
  write_auth_syslog(Severity::Info, text_, *syslog_paths_);
}

std::string PeerText(const sockaddr* addr) {
  if (!addr || addr->sa_family != AF_INET) return "unknown";
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "unknown";
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

std::unique_ptr<ConnectionHandler> new_client_handler(const ConnectionSettings& settings,
                                                      const std::string& peer) {
  LOG_INFO(kTarget, "Connected from {}", peer);
  auto h = std::unique_ptr<ConnectionHandler>(new ConnectionHandler{
      DisconnectLine(fmt::format("Disconnected from {}", peer), &settings.syslog_paths),
      settings.config_file, "", "", peer, std::nullopt, settings.vorn, &settings,
      run_pam_transaction});
  return h;
}

bool authenticate_password(ConnectionHandler& handler, const std::string& method,
                           const std::string& user, const std::string& password) {
  UserName name = SplitUserName(user);
  // The check may be the wrapper that Connection installs, so this call can block the connection's
  // thread until its turn comes.
  return record_sign_in(handler, method, user, handler.pam(name.port, name.login, password));
}

bool record_sign_in(ConnectionHandler& handler, const std::string& method,
                    const std::string& user, const PamOutcome& outcome) {
  // The name comes from the client: escaped so it cannot forge a record,
  // and cut so it cannot flood the log.
  std::string shown = utf8::ForLog(user);
  const auto& paths = handler.settings->syslog_paths;
  if (outcome.ok) {
    UserName name = SplitUserName(user);
    // Set only on success, and unescaped, since they choose the session: an empty port leads to
    // the device shell, port "3" to the console "a3".
    handler.user = name.login;
    handler.port = name.port;
    handler.disconnect_line.Replace(
        fmt::format("Disconnected from user {} {}", shown, handler.peer));
    std::string line = fmt::format("Accepted {}/pam for user {} {}", method, shown, handler.peer);
    LOG_INFO(kTarget, "{}", line);
    write_auth_syslog(Severity::Info, line, paths);
    return true;
  }
  // The handler's user and port stay as they were; a later success replaces this text.
  handler.disconnect_line.Replace(
      fmt::format("Disconnected from invalid user {} {}", shown, handler.peer));
  std::string line = fmt::format("PAM error {} for user {} {}", PamErrorText(outcome), shown,
                                 handler.peer);
  LOG_ERROR(kTarget, "{}", line);
  write_auth_syslog(Severity::Err, line, paths);
  return false;
}

}  // namespace vorn::zuru
