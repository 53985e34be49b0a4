// Session tokens and the PAM sign-in check of the web terminal.
//
// A session token is a JWT (compact JWS) signed with HMAC-SHA512 under a
// 32-byte key drawn from the kernel's random source once per process. The
// server keeps no session table: a token is valid by itself until it
// expires, and a restart invalidates every earlier token.
//
// Thread safety: every function here may be called from any thread; the key
// is initialised once and read without locks afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "common/check_queue.h"
#include "common/status.h"
#include "vorn-web-term/blocking_pool.h"
#include "vorn-web-term/limits.h"

namespace vorn::webterm {

using TokenKey = std::array<std::uint8_t, 32>;

// The token's claims: the user name and the expiry in whole seconds since
// 1970 UTC (the machine word: 32 bits on the device).
struct Claims {
  std::string sub;
  std::size_t exp = 0;
};

// The process's token key, drawn on the first call; the same bytes ever
// after. Throws std::system_error when the random source fails.
const TokenKey& token_secret();

// A token for `user` expiring TOKEN_LIFETIME after the current time.
std::string create_token(std::string_view user);

// The claims of an acceptable token; every defect gives the same refusal.
Result<Claims> validate_token(std::string_view token);

// The same with the key and the current time (seconds since 1970) given,
// so tests can move the clock and use a key of their own.
std::string create_token(std::string_view user, const TokenKey& key, std::uint64_t now);
Result<Claims> validate_token(std::string_view token, const TokenKey& key, std::uint64_t now);

// What one PAM transaction answered: `ok` when authentication and account
// management both succeeded; after a failure, the delay that the modules
// asked for (PAM_FAIL_DELAY: the application takes it over), which the
// caller waits before it answers.
struct PamVerdict {
  bool ok = false;
  std::chrono::microseconds fail_delay{0};
  // A failure with descriptors short: it may be PAM's own shortage.
  bool short_of_descriptors = false;
};

// One blocking PAM transaction under `service`: authenticate, then account
// management (which also runs after a failed authentication). It does not
// wait the failure delay. Nothing of the transaction is logged.
PamVerdict check_pam_credentials(const std::string& service, const std::string& user,
                                 const std::string& password);

// Runs check_pam_credentials on `blocking` (the pool for blocking work),
// waits a failure's delay on a timer, and resumes the caller on its own
// executor with the answer; nothing when the pool could not take the job.
// Several checks may run at once, each with its own PAM handle.
boost::asio::awaitable<std::optional<bool>> check_credentials(BlockingPool& blocking,
                                                              std::string service,
                                                              std::string user,
                                                              std::string password);

// What the server has for sign-in checks: the queue that gives them their
// turns, the pool they run on, and a way to free descriptors for one
// (closing connections that wait for their client; may be empty).
struct SignInChecks {
  BlockingPool* pool = nullptr;
  std::shared_ptr<CheckQueue> queue;  // held by each sign-in: its ticket must not outlive it
  std::function<void()> make_room;
};

// How a sign-in check ended.
enum class CheckAnswer {
  kRight,
  kWrong,
  kRefused,  // no turn (queue full, the address's share taken) or no room: `why` says
  kGone,     // the client left while the check waited: it never ran
};
struct CheckResult {
  CheckAnswer answer = CheckAnswer::kWrong;
  std::string why;
};

// check_credentials in its turn: waits in `checks.queue` under the
// client's address `key` while watching `client` for a hang-up, runs the
// check on the pool, gives the turn back and waits a failure's delay on a
// timer. A check that finds descriptors short has connections closed to
// make room first; one still short after its check gives kRefused, since
// PAM then fails as a wrong password would.
boost::asio::awaitable<CheckResult> check_in_turn(SignInChecks checks,
                                                  boost::asio::ip::tcp::socket& client,
                                                  std::string key, std::string service,
                                                  std::string user, std::string password);

}  // namespace vorn::webterm
