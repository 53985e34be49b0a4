#include "vorn-web-term/auth.h"

#include <security/pam_appl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/fd.h"
#include "common/pam_conversation.h"
#include "common/wipe.h"

namespace vorn::webterm {
namespace {

constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS512"})";

std::string Sign(std::string_view message, const TokenKey& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::optional<nlohmann::json> ParseObject(std::string_view part) {
  auto bytes = DecodeBase64Url(part);
  if (!bytes) return std::nullopt;
  auto json = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::uint64_t NowSeconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool IsText(const nlohmann::json& v) { return v.is_string(); }

bool IsTextList(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

Status Refused() { return Status::Error("invalid token"); }

}  // namespace

const TokenKey& token_secret() {
  // A function-local static is the once-initialiser: later callers read it
  // without locking, early ones wait for the first.
  static const TokenKey key = [] {
    TokenKey k{};
    std::size_t filled = 0;
    while (filled < k.size()) {
      ssize_t n = getrandom(k.data() + filled, k.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      filled += std::size_t(n);
    }
    return k;
  }();
  return key;
}

std::string create_token(std::string_view user) {
  return create_token(user, token_secret(), NowSeconds());
}

Result<Claims> validate_token(std::string_view token) {
  return validate_token(token, token_secret(), NowSeconds());
}

std::string create_token(std::string_view user, const TokenKey& key, std::uint64_t now) {
  std::uint64_t exp = now + TOKEN_LIFETIME;
  if (exp > std::numeric_limits<std::size_t>::max())
    throw std::range_error("system clock beyond the token's expiry range");
  std::string sub = nlohmann::json(std::string(user))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string claims = "{\"sub\":" + sub + ",\"exp\":" + std::to_string(exp) + "}";
  std::string message = EncodeBase64Url(kHeaderJson) + "." + EncodeBase64Url(claims);
  std::string signature = EncodeBase64Url(Sign(message, key));
  return message + "." + signature;
}

Result<Claims> validate_token(std::string_view token, const TokenKey& key, std::uint64_t now) {
  std::size_t last = token.rfind('.');
  if (last == std::string_view::npos) return Refused();
  std::string_view message = token.substr(0, last);
  std::string_view signature_part = token.substr(last + 1);
  std::size_t mid = message.rfind('.');
  if (mid == std::string_view::npos) return Refused();
  std::string_view header_part = message.substr(0, mid);
  std::string_view claims_part = message.substr(mid + 1);

  auto header = ParseObject(header_part);
  if (!header) return Refused();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS512") return Refused();

  auto signature = DecodeBase64Url(signature_part);
  std::string expected = Sign(message, key);
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return Refused();

  auto claims = ParseObject(claims_part);
  if (!claims) return Refused();
  auto sub = claims->find("sub");
  auto exp = claims->find("exp");
  if (sub == claims->end() || !sub->is_string()) return Refused();
  if (exp == claims->end() || !exp->is_number_unsigned()) return Refused();
  std::uint64_t exp_value = exp->get<std::uint64_t>();
  if (exp_value > std::numeric_limits<std::size_t>::max()) return Refused();
  // Refused once exp < now - leeway, written without underflow.
  if (exp_value + TOKEN_LEEWAY < now) return Refused();
  // No audience is ever configured, so a token that names one is not ours.
  auto aud = claims->find("aud");
  if (aud != claims->end() && (IsText(*aud) || IsTextList(*aud))) return Refused();
  return Claims{sub->get<std::string>(), std::size_t(exp_value)};
}

PamVerdict check_pam_credentials(const std::string& service, const std::string& user,
                                 const std::string& password) {
  if (service.find('\0') != std::string::npos) return {};
  PamCallbacks creds(user, password);
  pam_conv conv = creds.Conv();
  pam_handle_t* handle = nullptr;
  if (pam_start(service.c_str(), nullptr, &conv, &handle) != PAM_SUCCESS || handle == nullptr)
    return {};
  creds.TakeFailDelay(handle);
  int auth = pam_authenticate(handle, 0);
  // Account modules run even after a failed authentication, as a login
  // would, so both paths cost the same.
  int account = pam_acct_mgmt(handle, 0);
  pam_end(handle, account);
  PamVerdict verdict;
  verdict.ok = auth == PAM_SUCCESS && account == PAM_SUCCESS;
  if (!verdict.ok) verdict.fail_delay = std::chrono::microseconds(creds.fail_delay_usec);
  return verdict;
}

boost::asio::awaitable<std::optional<bool>> check_credentials(BlockingPool& blocking,
                                                              std::string service,
                                                              std::string user,
                                                              std::string password) {
  namespace net = boost::asio;
  // The job owns its copies; the password's is wiped when the job goes,
  // run or not. Built apart from the co_await: GCC 12 destroys temporaries
  // of a co_await expression twice.
  std::function<PamVerdict()> job = [service = std::move(service), user = std::move(user),
                                     password = SecretText(std::move(password))] {
    return check_pam_credentials(service, user, password.get());
  };
  auto verdict = co_await RunBlocking(blocking, std::move(job));
  if (!verdict) co_return std::nullopt;
  // The failure delay passes here, on a timer: the pool's thread has
  // already gone on to the next check.
  if (verdict->fail_delay.count() > 0) {
    net::steady_timer delay(co_await net::this_coro::executor, verdict->fail_delay);
    co_await delay.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return verdict->ok;
}

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

net::awaitable<void> Readable(net::posix::stream_descriptor& fd) {
  co_await fd.async_wait(net::posix::stream_descriptor::wait_read,
                         net::as_tuple(net::use_awaitable));
}

net::awaitable<void> Readable(net::ip::tcp::socket& socket) {
  co_await socket.async_wait(net::ip::tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
}

net::awaitable<void> Pause(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
}

// Waits for the ticket's turn; false once the client has hung up, nothing
// without a descriptor for the wait. What the client sends meanwhile is
// not read: after it, the hang-up is looked for every kHangUpCheck.
net::awaitable<std::optional<bool>> AwaitTurn(const CheckQueue::Ticket& ticket,
                                              net::ip::tcp::socket& client) {
  if (ticket.granted()) co_return true;
  auto ex = co_await net::this_coro::executor;
  // A copy of the ticket's descriptor: the wait closes its own.
  UniqueFd copy(::dup(ticket.fd()));
  if (!copy) co_return std::nullopt;
  net::posix::stream_descriptor event(ex, copy.release());
  bool client_sent = false;
  bool granted = false;
  while (!(granted = ticket.granted()) && !PeerGone(client.native_handle())) {
    if (client_sent) {
      co_await (Readable(event) || Pause(kHangUpCheck));
    } else {
      auto woke = co_await (Readable(event) || Readable(client));
      client_sent = woke.index() == 1;
    }
  }
  co_return granted;
}

}  // namespace

net::awaitable<CheckResult> check_in_turn(SignInChecks checks, net::ip::tcp::socket& client,
                                          std::string key, std::string service, std::string user,
                                          std::string password) {
  SecretText secret(std::move(password));
  auto joined = checks.queue->Join(key);
  if (!joined.ticket) co_return CheckResult{CheckAnswer::kRefused, RefusalText(joined.refusal)};
  auto ticket = std::move(joined.ticket);
  auto turn = AwaitTurn(*ticket, client);
  auto waited = co_await std::move(turn);
  if (!waited) co_return CheckResult{CheckAnswer::kRefused, RefusalText(CheckQueue::Refusal::kNoDescriptor)};
  // A client that left before its turn came, or at once, is not checked.
  if (!*waited || PeerGone(client.native_handle())) co_return CheckResult{CheckAnswer::kGone, {}};
  std::optional<PamVerdict> verdict;
  // A failure with descriptors short may be PAM's own shortage: once more
  // after room was made, then the sign-in is refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!DescriptorsFree(kPamCheckDescriptors) && checks.make_room) {
      checks.make_room();
      co_await Pause(kPauseAfterClosing);
    }
    // The job owns its copies: the password's is wiped when the job goes.
    std::function<PamVerdict()> job = [service, user,
                                       password = SecretText(std::string(secret.get()))] {
      PamVerdict v = check_pam_credentials(service, user, password.get());
      v.short_of_descriptors = !v.ok && !DescriptorsFree(kPamCheckDescriptors);
      return v;
    };
    auto run = RunBlocking(*checks.pool, std::move(job));
    verdict = co_await std::move(run);
    if (!verdict) co_return CheckResult{CheckAnswer::kRefused, "no thread for the check"};
    if (!verdict->short_of_descriptors) break;
  }
  // The turn goes to the next check before the failure delay.
  ticket.reset();
  if (verdict->short_of_descriptors)
    co_return CheckResult{CheckAnswer::kRefused, RefusalText(CheckQueue::Refusal::kNoDescriptor)};
  if (verdict->fail_delay.count() > 0) {
    net::steady_timer delay(co_await net::this_coro::executor, verdict->fail_delay);
    co_await delay.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return CheckResult{verdict->ok ? CheckAnswer::kRight : CheckAnswer::kWrong, {}};
}

}  // namespace vorn::webterm
