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
#include <optional>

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

}  // namespace vorn::webterm
