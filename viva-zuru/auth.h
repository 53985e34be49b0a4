// Sign-in: the SSH user name "login[:digits]" and the PAM transaction that
// checks a login and password. The transaction blocks; it runs on the
// connection's own thread once the server's check queue gives it a turn,
// and the failure delay that PAM asks for is waited afterwards, without
// holding the turn.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/check_queue.h"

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

// Why no verdict came: the check did not run, or ran short of descriptors.
enum class NoVerdict {
  kNone,
  kRefused,     // no place in the check queue, or no room for a check; `text` says why
  kClientGone,  // the client left while its check waited
  kTimeUp,      // the sign-in limit passed while the check waited
  kStopping,    // the server stops
};

struct PamOutcome {
  bool ok = false;
  int code = 0;      // PAM status of the failure, 1..31
  std::string text;  // pam_strerror text, empty when there is none
  // After a failure: the delay the modules asked for (PAM_FAIL_DELAY),
  // taken over from libpam.
  std::chrono::microseconds fail_delay{0};
  NoVerdict no_verdict = NoVerdict::kNone;
};

PamOutcome run_pam_transaction(const std::string& port, const std::string& login,
                               const std::string& password);

// Where one connection's check waits for its turn.
struct CheckTurn {
  CheckQueue* queue = nullptr;  // none: the check runs at once
  std::string key;              // the client's address: its share of the queue
  int socket_fd = -1;           // the client's connection, watched for a hang-up
  int stop_fd = -1;             // readable once the server stops
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  // Closes other connections to free descriptors; how many. None: no room
  // is made.
  std::function<size_t()> make_room;
};

// Runs `check` when the queue gives it a turn, and waits the failure delay
// after the turn is given back (up to `until`). A check that cannot get a
// turn does not run: its outcome says why; nor does one that finds too few
// descriptors free, even after make_room (again each kRoomRound) and up to
// kRoomWait for the closed connections to end. A failure seen while descriptors are short
// says so in its text, since PAM then fails as a wrong password would.
PamOutcome RunPamInTurn(const CheckTurn& turn, const std::function<PamOutcome()>& check);

// How many checks run at once: one per CPU the process may use, within
// kMinPamChecks..kMaxPamChecks.
size_t DefaultPamChecks();

// The address part of a PeerText ("a.b.c.d:port").
std::string PeerAddress(const std::string& peer);

// "PAM error {}" text: the PAM text, else "<code>".
std::string PamErrorText(const PamOutcome& outcome);

}  // namespace vorn::zuru
