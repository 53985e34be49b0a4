// ConnectionHandler: the state of one SSH connection (who signed in, which
// port, where the client's data goes) and its disconnect line, which is
// logged and written to the system log exactly once, when the handler goes;
// and the settings every connection reads. A handler is owned by the
// connection's thread and not thread-safe; the settings are read-only
// after start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viva-zuru/auth.h"
#include "viva-zuru/client_queue.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/room.h"
#include "viva-zuru/syslog.h"

struct sockaddr;

namespace vorn::zuru {

// Where the session programs live; build settings so that tests can put
// stand-ins there.
struct SessionPrograms {
  std::string vornsh = "/usr/sbin/vornsh";
  std::string vorncu = "/bin/vorncu";
  std::string su = "su";
};

// Settings that every connection reads; built once at start-up.
struct ConnectionSettings {
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds sign_in_limit = kSignInLimit;
  std::string config_file;
  bool vorn = false;
  std::vector<std::string> syslog_paths = DefaultSyslogPaths();
  SessionPrograms programs;
  bool styled_notice = false;  // from the colour variables and stdout
  // Password checks wait here for their turn; none: each runs at once.
  std::shared_ptr<CheckQueue> checks;
  // Connections not signed in yet, the oldest of which make room when
  // threads or descriptors run out; none: never listed.
  std::shared_ptr<NotSignedIn> not_signed_in;
  size_t max_connections = kMaxConnections;
};

class DisconnectLine {
 public:
  DisconnectLine(std::string text, const std::vector<std::string>* syslog_paths)
      : text_(std::move(text)), syslog_paths_(syslog_paths) {}
  DisconnectLine(const DisconnectLine&) = delete;
  DisconnectLine& operator=(const DisconnectLine&) = delete;
  ~DisconnectLine();  // log_disconnect_on_drop

  void Replace(std::string text) { text_ = std::move(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  const std::vector<std::string>* syslog_paths_;
};

using PamCheck = std::function<PamOutcome(const std::string& port, const std::string& login,
                                          const std::string& password)>;

struct ConnectionHandler {
  // Sessions end before the handler goes, so the queue is already closed
  // when the disconnect line is written.
  DisconnectLine disconnect_line;
  std::string config_file;
  std::string user;
  std::string port;
  std::string peer;
  std::optional<QueueSender> client_data;
  bool vorn = false;

  const ConnectionSettings* settings = nullptr;
  PamCheck pam = run_pam_transaction;
};

// "a.b.c.d:port", or "unknown" without an address.
std::string PeerText(const sockaddr* addr);

// Logs "Connected from {}" and builds the handler.
std::unique_ptr<ConnectionHandler> new_client_handler(const ConnectionSettings& settings,
                                                      const std::string& peer);

}  // namespace vorn::zuru
