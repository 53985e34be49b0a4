#include "viva-zuru/auth.h"

#include <security/pam_appl.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/cpus.h"
#include "common/pam_conversation.h"
#include "common/utf8.h"
#include "common/wipe.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {
namespace {

// First code point of every run of ten Unicode decimal digits (Nd).
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

bool IsDecimalDigit(char32_t cp) {
  return std::any_of(std::begin(kDigitZeros), std::end(kDigitZeros),
                     [cp](char32_t zero) { return cp >= zero && cp < zero + 10; });
}

// Decodes one UTF-8 character at the front; 0 length when invalid.
size_t DecodeOne(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len = b(0) < 0x80 ? 1 : b(0) < 0xE0 ? 2 : b(0) < 0xF0 ? 3 : 4;
  if (len > s.size() || !utf8::IsValid(s.substr(0, len))) return 0;
  char32_t v = len == 1 ? b(0) : len == 2 ? b(0) & 0x1F : len == 3 ? b(0) & 0x0F : b(0) & 0x07;
  for (size_t i = 1; i < len; ++i) v = (v << 6) | (b(i) & 0x3F);
  *cp = v;
  return len;
}

bool AllDecimalDigits(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = DecodeOne(s, &cp);
    if (n == 0 || !IsDecimalDigit(cp)) return false;
    s.remove_prefix(n);
  }
  return true;
}

PamOutcome Failure(pam_handle_t* pamh, int status) {
  PamOutcome r;
  r.code = status >= 1 && status <= 31 ? status : PAM_ABORT;
  if (pamh) {
    const char* text = pam_strerror(pamh, status);
    if (text && utf8::IsValid(text)) r.text = text;
  }
  return r;
}

}  // namespace

UserName SplitUserName(std::string_view name) {
  // Group 1 is greedy and cannot hold ':', so the only split point is the
  // first colon; without one everything is login.
  size_t colon = name.find(':');
  UserName out;
  if (colon == std::string_view::npos) {
    if (name.empty()) return out;
    out.login = std::string(name);
    return out;
  }
  std::string_view login = name.substr(0, colon), digits = name.substr(colon + 1);
  if (login.empty() || !AllDecimalDigits(digits)) return out;
  out.login = std::string(login);
  out.port = std::string(digits);
  return out;
}

std::string PamErrorText(const PamOutcome& outcome) {
  if (!outcome.text.empty()) return outcome.text;
  return fmt::format("<{}>", outcome.code);
}

PamOutcome run_pam_transaction(const std::string& port, const std::string& login,
                               const std::string& password) {
  PamCallbacks transaction(login, password);
  pam_conv conv = transaction.Conv();
  pam_handle_t* pamh = nullptr;
  int status = pam_start(PamService(port), nullptr, &conv, &pamh);
  if (status != PAM_SUCCESS || !pamh) {
    PamOutcome r;
    r.code = status != PAM_SUCCESS ? status : PAM_ABORT;
    if (r.code < 1 || r.code > 31) r.code = PAM_ABORT;
    return r;
  }
  transaction.TakeFailDelay(pamh);
  PamOutcome outcome;
  outcome.ok = true;
  status = pam_authenticate(pamh, 0);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(pamh, 0);
  if (status == PAM_SUCCESS) status = pam_setcred(pamh, PAM_ESTABLISH_CRED);
  if (status != PAM_SUCCESS) {
    outcome = Failure(pamh, status);
    outcome.fail_delay = std::chrono::microseconds(transaction.fail_delay_usec);
  } else {
    status = pam_setcred(pamh, PAM_DELETE_CRED | PAM_SILENT);
    if (char** env = pam_getenvlist(pamh)) {
      for (char** e = env; *e; ++e) {
        LOG_INFO(kAuthTarget, "{} AV: {}", utf8::ForLog(login), utf8::ForLog(*e));
        WipeSecret(*e, std::strlen(*e));
        std::free(*e);
      }
      std::free(env);
    }
  }
  pam_end(pamh, status);
  return outcome;
}

size_t DefaultPamChecks() {
  return std::clamp<size_t>(AvailableCpus(), kMinPamChecks, kMaxPamChecks);
}

std::string PeerAddress(const std::string& peer) {
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

PamOutcome RunPamInTurn(const CheckTurn& turn, const std::function<PamOutcome()>& check) {
  using Clock = std::chrono::steady_clock;
  auto refused = [](NoVerdict why, std::string text = {}) {
    PamOutcome r;
    r.no_verdict = why;
    r.text = std::move(text);
    return r;
  };
  std::unique_ptr<CheckQueue::Ticket> ticket;
  if (turn.queue) {
    auto joined = turn.queue->Join(turn.key);
    if (!joined.ticket) return refused(NoVerdict::kRefused, RefusalText(joined.refusal));
    ticket = std::move(joined.ticket);
    if (!ticket->granted()) LOG_DEBUG(kAuthTarget, "A password check from {} waits for its turn", turn.key);
    switch (AwaitTurn(*ticket, turn.socket_fd, turn.until, turn.stop_fd)) {
      case TurnWait::kGranted: break;
      case TurnWait::kPeerGone: return refused(NoVerdict::kClientGone);
      case TurnWait::kTimedOut: return refused(NoVerdict::kTimeUp);
      case TurnWait::kStopped: return refused(NoVerdict::kStopping);
    }
  }
  // Without descriptors PAM cannot read its configuration or the password
  // files, and answers as if the password were wrong: others that have not
  // signed in make room, else the check is refused. Room made may go to
  // connections still waiting to be accepted: then more is made, for a
  // while. With none left to close, connections closed before (by the
  // accept loop, say) may still be ending: their room is waited for too.
  auto room_until = std::min(turn.until, Clock::now() + kRoomWait);
  while (!DescriptorsFree(kPamCheckDescriptors) && turn.make_room && Clock::now() < room_until) {
    turn.make_room();
    auto round_until = std::min(room_until, Clock::now() + kRoomRound);
    while (!DescriptorsFree(kPamCheckDescriptors) && Clock::now() < round_until) {
      pollfd stop{turn.stop_fd, POLLIN, 0};
      if (::poll(&stop, 1, 10) > 0) return refused(NoVerdict::kStopping);
    }
  }
  if (!DescriptorsFree(kPamCheckDescriptors))
    return refused(NoVerdict::kRefused, RefusalText(CheckQueue::Refusal::kNoDescriptor));
  PamOutcome outcome = check();
  if (!outcome.ok && !DescriptorsFree(kPamCheckDescriptors))
    outcome.text = PamErrorText(outcome) + " (out of file descriptors)";
  ticket.reset();
  // The delay passes with the turn given back: the next check hashes
  // meanwhile.
  if (outcome.fail_delay.count() > 0) {
    auto until = std::min(turn.until, Clock::now() + outcome.fail_delay);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      pollfd stop{turn.stop_fd, POLLIN, 0};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (::poll(&stop, 1, static_cast<int>(left)) > 0) break;
    }
  }
  return outcome;
}

}  // namespace vorn::zuru
