/*
 * Formats a client's address and builds the per-connection handler, whose disconnect line logs
 * itself from its destructor, so dropping the handler is enough to record the end.
 */
#include "viva-zuru/connection_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "viva-zuru/logging.h"

namespace vorn::zuru {

DisconnectLine::~DisconnectLine() {
  LOG_INFO(kTarget, "{}", text_);
  write_auth_syslog(Severity::Info, text_, *syslog_paths_);
}

std::string PeerText(const sockaddr* addr) {
  if (!addr || addr->sa_family != AF_INET) return "unknown";
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "unknown";
  // The port is stored in network byte order: bytes 0x1F 0x90 print as 8080.
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

std::unique_ptr<ConnectionHandler> new_client_handler(const ConnectionSettings& settings,
                                                      const std::string& peer) {
  LOG_INFO(kTarget, "Connected from {}", peer);
  // Filled by position, so this list must follow the field order of ConnectionHandler; user and
  // port start empty.
  auto h = std::unique_ptr<ConnectionHandler>(new ConnectionHandler{
      DisconnectLine(fmt::format("Disconnected from {}", peer), &settings.syslog_paths),
      settings.config_file, "", "", peer, std::nullopt, settings.vorn, &settings,
      run_pam_transaction});
  return h;
}

}  // namespace vorn::zuru
