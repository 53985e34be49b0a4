#include "vorn-web-term/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <fmt/format.h>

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

class AdminReply {
 public:
  explicit AdminReply(WsStream& ws) : ws_(ws) {}

  // False once the browser is gone; every later step is then skipped.
  net::awaitable<bool> Send(char kind, std::string_view payload) {
    std::string msg(1, kind);
    msg.append(payload);
    auto [ec, n] = co_await ws_.async_write(net::buffer(msg), kAwait);
    co_return !ec;
  }

  net::awaitable<bool> SessionInfo(const std::string& title, size_t count) {
    co_return co_await Send('n', std::to_string(count)) && co_await Send('t', title) &&
        co_await Send('i', AboutText(LocalYear()));
  }

 private:
  WsStream& ws_;
};

net::awaitable<bool> RunScriptRequest(AdminReply& reply, const TermList& terminals,
                                      const std::string& value) {
  std::string script = PercentDecode(value);
  if (!utf8::IsValid(script)) co_return true;
  if (!IsConfiguredScript(terminals, script)) {
    LOG_WARN(kSessionTarget, "Script `{}` is not a configured tool script", Safe(script));
    co_return co_await reply.Send('s', fmt::format("Script `{}` is not allowed", script));
  }
  auto outcome = co_await RunScript(script, SCRIPT_TIMEOUT);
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
                                   BlockingPool& blocking) {
  ws.text(true);
  AdminReply reply(ws);
  if (!co_await reply.Send('t', title)) co_return;

  std::optional<Claims> claims;
  if (auto it = query.find("token"); it != query.end())
    if (auto c = validate_token(it->second)) claims = std::move(*c);

  if (claims) {
    const std::string& user = claims->sub;
    if (query.contains("jwt_update")) {
      if (!co_await reply.Send('j', create_token(user))) co_return;
      LOG_INFO(kSessionTarget, "Update JWT for user {}", Safe(user));
    }
    if (auto it = query.find("script"); it != query.end())
      if (!co_await RunScriptRequest(reply, terminals, it->second)) co_return;
    if (query.contains("open")) {
      if (!co_await reply.SessionInfo(title, terminal_count)) co_return;
      LOG_INFO(kSessionTarget, "Session opened for user {}", Safe(user));
    }
    co_return;
  }

  if (auth == kAuthNone) {
    if (!co_await reply.Send('j', create_token(kAnonymousUser))) co_return;
    if (!co_await reply.SessionInfo(title, terminal_count)) co_return;
    LOG_INFO(kSessionTarget, "Session opened without auth");
    co_return;
  }

  auto name = query.find("name");
  auto passwd = query.find("passwd");
  if (name != query.end() && passwd != query.end() && !name->second.empty() &&
      !passwd->second.empty()) {
    const std::string& user = name->second;
    // A sign-in the pool cannot take is dropped without an answer.
    auto ok = co_await check_credentials(blocking, auth, user, passwd->second);
    if (!ok) co_return;
    if (*ok) {
      if (!co_await reply.Send('j', create_token(user))) co_return;
      LOG_INFO(kSessionTarget, "Create JWT for user {}", Safe(user));
      if (!co_await reply.SessionInfo(title, terminal_count)) co_return;
      LOG_INFO(kSessionTarget, "Session opened for user {}", Safe(user));
    } else {
      LOG_INFO(kSessionTarget, "Bad authentication for user {}", Safe(user));
      co_await reply.Send('a', "");
    }
    co_return;
  }
  co_await reply.Send('a', "");
  // Leaving drops the connection without a close frame.
}

}  // namespace vorn::webterm
