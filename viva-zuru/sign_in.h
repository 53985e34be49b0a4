// Sign-in of one SSH connection: the banner, the methods offered, password
// and keyboard-interactive requests with their "Password: " prompt, the
// check that a name or answer reached us whole, the PAM check with its log
// and system-log lines, and the time limit. SignIn lives on the
// connection's thread, and must be started there: libssh's packet log,
// which the NUL check reads, belongs to the calling thread. Not
// thread-safe.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>

#include "viva-zuru/auth.h"
#include "viva-zuru/connection_state.h"
#include "viva-zuru/packet_log.h"

namespace vorn::zuru {

inline constexpr const char* AUTH_BANNER =
    "\n--- SSH server with Kavu Reverse SSH console access implementation v0.1.6 ---\r\n\n";

class SignIn {
 public:
  using Clock = std::chrono::steady_clock;

  // The time limit runs from now.
  SignIn(ssh_session session, ConnectionHandler& handler);

  // Offers the methods and starts the NUL check: before the key exchange.
  void Start();
  // Ends the NUL check: before the session is freed (it holds the capture).
  void Stop();
  // Libssh's message handlers: 0 when answered, 1 to leave the default
  // answer (a refusal) to libssh.
  int HandleServiceRequest(ssh_message m);
  int HandleAuth(ssh_message m);

  bool done() const { return done_; }
  // A sign-in request came before the request for the sign-in service:
  // the connection is to end.
  bool broken() const { return broken_; }
  // When the sign-in limit ends the connection; none once signed in.
  std::optional<Clock::time_point> Deadline() const;
  bool TimedOut() const;

 private:
  // Whether the texts libssh handed over are all the client sent.
  enum class Seen {
    kWhole,
    kCut,     // a NUL cut one short
    kUnseen,  // the packet was not seen whole: nothing tells
  };
  void SendPrompt(ssh_message m);
  // The packet being handled, when it is of `type` and its line was seen.
  const ReceivedPacket* Packet(uint8_t type) const;
  Seen Request(ssh_message m, const std::string& user, const std::string& password) const;
  Seen Answers() const;
  // Rejects an attempt whose texts were not seen whole, without PAM.
  int Refuse(const std::string& method, const std::string& user, Seen seen);

  ssh_session session_;
  ConnectionHandler& handler_;
  Clock::time_point started_ = Clock::now();
  bool done_ = false;
  bool service_accepted_ = false;
  bool broken_ = false;
  std::string kbdint_user_;  // the answer message carries no user name
  int methods_ = SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                 SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE;
  // libssh hands texts over as C strings: the packet that carried them
  // (its bytes; for a password or answers, its size will do) shows whether
  // they were cut at a NUL. Watched until the user is signed in.
  std::optional<PacketWatch> packets_;
};

// Records an attempt refused before PAM was asked: a name or answer
// holding a NUL, or (`unseen`) one whose packet was not seen whole; false.
bool RecordCutText(ConnectionHandler& handler, const std::string& method,
                   const std::string& user, bool unseen = false);

// Runs PAM for one attempt and records the outcome; true when accepted.
bool authenticate_password(ConnectionHandler& handler, const std::string& method,
                           const std::string& user, const std::string& password);

// Records the outcome of one attempt (handler fields, log and system-log
// lines); true when accepted.
bool RecordSignIn(ConnectionHandler& handler, const std::string& method,
                  const std::string& user, const PamOutcome& outcome);

}  // namespace vorn::zuru
