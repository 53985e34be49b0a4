#include "vorn-web-term/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "vorn-web-term/auth.h"
#include "vorn-web-term/limits.h"
#include "vorn-web-term/logging.h"
#include "vorn-web-term/script.h"
#include "vorn-web-term/version.h"

#ifndef VORN_BUILD_TIME
#define VORN_BUILD_TIME "1970-01-01T00:00:00.000000000+00:00"
#endif
#ifndef VORN_MAKER_LINE
#define VORN_MAKER_LINE "vorn"
#endif

namespace vorn::webterm {
namespace {

namespace net = boost::asio;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

int LocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Outside text in a log line: no control characters that could forge a
// line of their own, and cut to a bounded length.
std::string Safe(std::string_view text) { return utf8::ForLog(text); }

// The sending side of one admin request, and what it tells the page.
// Every text a send takes is a named local first: GCC 12 miscompiles some
// coroutines that hold a temporary across a co_await (one resumed at a
// state it does not have, and the server died of an illegal instruction).
class AdminReply {
 public:
  AdminReply(WsStream& ws, const std::string& title, size_t terminal_count)
      : ws_(ws), title_(title), terminal_count_(terminal_count) {}

  // False once the browser is gone; every later step is then skipped.
  net::awaitable<bool> Send(char kind, std::string_view payload) {
    std::string msg(1, kind);
    msg.append(payload);
    auto [ec, n] = co_await ws_.async_write(net::buffer(msg), kAwait);
    co_return !ec;
  }

  // The terminal count, the title and the about text, in this order.
  net::awaitable<bool> send_session_info() {
    std::string count = std::to_string(terminal_count_);
    if (!co_await Send('n', count) || !co_await Send('t', title_)) co_return false;
    std::string about = AboutText(LocalYear());
    co_return co_await Send('i', about);
  }

 private:
  WsStream& ws_;
  const std::string& title_;
  size_t terminal_count_;
};

// A script request: only a configured tool's script runs, for at most
// SCRIPT_TIMEOUT, and the page gets its result text. False when the page is
// gone.
net::awaitable<bool> RunScriptRequest(AdminReply& reply, const TermList& terminals,
                                      const std::string& value) {
  std::string script = PercentDecode(value);
  if (!utf8::IsValid(script)) co_return true;
  if (!IsConfiguredScript(terminals, script)) {
    LOG_WARN(kSessionTarget, "Script `{}` is not a configured tool script", Safe(script));
    std::string refusal = fmt::format("Script `{}` is not allowed", script);
    co_return co_await reply.Send('s', refusal);
  }
  auto run = RunScript(script, SCRIPT_TIMEOUT);
  auto outcome = co_await std::move(run);
  std::string text;
  if (outcome) {
    text = fmt::format("Script `{}` Result: {}", script, OutcomeDebugText(*outcome));
    LOG_DEBUG(kSessionTarget, "{}", utf8::EscapeControl(text));
  } else {
    text = fmt::format("Script `{}` interrupted by timeout", script);
    LOG_WARN(kSessionTarget, "{}", utf8::EscapeControl(text));
  }
  co_return co_await reply.Send('s', text);
}

// The claims of the query's token, when it has an acceptable one.
std::optional<Claims> ValidClaims(const QueryMap& query) {
  auto it = query.find("token");
  if (it == query.end()) return std::nullopt;
  auto claims = validate_token(it->second);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

// A request with a valid token: a new token, a tool script and the
// session's details, each only when the query asks for it, in this order.
net::awaitable<void> AnswerSignedIn(AdminReply& reply, const QueryMap& query,
                                    const std::string& user, const TermList& terminals) {
  if (query.contains("jwt_update")) {
    std::string token = create_token(user);
    if (!co_await reply.Send('j', token)) co_return;
    LOG_INFO(kSessionTarget, "Update JWT for user {}", Safe(user));
  }
  if (auto it = query.find("script"); it != query.end())
    if (!co_await RunScriptRequest(reply, terminals, it->second)) co_return;
  if (query.contains("open")) {
    if (!co_await reply.send_session_info()) co_return;
    LOG_INFO(kSessionTarget, "Session opened for user {}", Safe(user));
  }
}

// Sign-in is off: a request without a valid token gets an anonymous
// session, whatever else it asks for.
net::awaitable<void> OpenAnonymous(AdminReply& reply) {
  std::string token = create_token(kAnonymousUser);
  if (!co_await reply.Send('j', token)) co_return;
  if (!co_await reply.send_session_info()) co_return;
  LOG_INFO(kSessionTarget, "Session opened without auth");
}

// The name and password of a sign-in request.
struct Credentials {
  const std::string& user;
  const std::string& password;
};

// Nothing unless the query holds both, and neither is empty.
std::optional<Credentials> SignInRequest(const QueryMap& query) {
  auto name = query.find("name");
  auto passwd = query.find("passwd");
  if (name == query.end() || passwd == query.end() || name->second.empty() ||
      passwd->second.empty())
    return std::nullopt;
  return Credentials{name->second, passwd->second};
}

// Asks PAM under `service` in the check's turn; a good answer opens a
// session, a bad one shows the sign-in form again, as does a refusal (the
// queue is full, the client's address holds its share, descriptors are
// short), which is logged as such.
net::awaitable<void> SignIn(AdminReply& reply, WsStream& ws, SignInChecks checks,
                            const std::string& peer_address, const std::string& service,
                            const std::string& user, const std::string& password) {
  // The password goes in room of its own on the heap, which each move down
  // to the check hands over: a short text would be copied by every move and
  // left behind unwiped.
  std::string secret;
  secret.reserve(std::max(password.size(), std::string().capacity() + 1));
  secret = password;
  auto& client = boost::beast::get_lowest_layer(ws);
  auto check = check_in_turn(std::move(checks), client, peer_address, service, user,
                             std::move(secret));
  CheckResult result = co_await std::move(check);
  switch (result.answer) {
    case CheckAnswer::kGone:
      // Nobody is left to answer; the check never ran.
      co_return;
    case CheckAnswer::kRefused:
      LOG_WARN(kSessionTarget, "Sign-in for user {} from {} refused: {}", Safe(user),
               peer_address, result.why);
      co_await reply.Send('a', "");
      co_return;
    case CheckAnswer::kWrong:
      LOG_INFO(kSessionTarget, "Bad authentication for user {}", Safe(user));
      co_await reply.Send('a', "");
      co_return;
    case CheckAnswer::kRight:
      break;
  }
  std::string token = create_token(user);
  if (!co_await reply.Send('j', token)) co_return;
  LOG_INFO(kSessionTarget, "Create JWT for user {}", Safe(user));
  if (!co_await reply.send_session_info()) co_return;
  LOG_INFO(kSessionTarget, "Session opened for user {}", Safe(user));
}

}  // namespace

std::string AboutText(int year) {
  std::string suffix = year > 2023 ? fmt::format(" - {}", year) : "";
  return fmt::format(
      "\n        <p>WEB Terminal</p>"
      "\n        <p>Версия {}</p>"
      "\n        <p>Сборка {}</p>"
      "\n        <p>{} 2023{}</p>"
      "\n    ",
      kVersion, VORN_BUILD_TIME, VORN_MAKER_LINE, suffix);
}

bool IsConfiguredScript(const TermList& terminals, std::string_view script) {
  for (const auto& entry : *terminals)
    for (const auto& tool : entry->tools)
      if (tool.script == script) return true;
  return false;
}

net::awaitable<void> admin_session(WsStream ws, QueryMap query, std::string title,
                                   std::string auth, size_t terminal_count, TermList terminals,
                                   SignInChecks checks, std::string peer_address) {
  ws.text(true);
  AdminReply reply(ws, title, terminal_count);
  if (!co_await reply.Send('t', title)) co_return;
  std::optional<Claims> claims = ValidClaims(query);
  if (claims) {
    co_await AnswerSignedIn(reply, query, claims->sub, terminals);
    co_return;
  }
  if (auth == kAuthNone) {
    co_await OpenAnonymous(reply);
    co_return;
  }
  std::optional<Credentials> credentials = SignInRequest(query);
  if (credentials) {
    co_await SignIn(reply, ws, std::move(checks), peer_address, auth, credentials->user,
                    credentials->password);
    co_return;
  }
  co_await reply.Send('a', "");
  // Leaving drops the connection without a close frame.
}

}  // namespace vorn::webterm
