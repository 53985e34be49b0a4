/*
 * Turns a request head and the number of terminals into a finished reply or an upgrade for the
 * caller to carry out. route_filter cuts the target into path and query, matches the first path
 * segment exactly as sent, and runs CheckHandshake on the two WebSocket paths before it looks
 * further. The query is decoded into a QueryMap only for an accepted upgrade, so a refused request
 * leaves no decoded password behind. No state is kept between calls.
 */
#include "vorn-web-term/routes.h"

#include <charconv>

#include "common/utf8.h"
#include "common/wipe.h"
#include "vorn-web-term/assets.h"

namespace vorn::webterm {
namespace {

// The -1 for any other character makes PercentDecode keep the percent sign as plain text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, and bytes from 0x80 up are negative
  // where char is signed, hence the casts.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The steps' texts are wiped: the value may be a password.
std::string FormDecode(std::string_view text) {
  std::string plus(text);
  // Plus signs become spaces before the percent-decoding, so an encoded plus survives: "a+b%2B"
  // gives "a b+".
  for (auto& c : plus)
    if (c == '+') c = ' ';
  std::string decoded = PercentDecode(plus);
  WipeSecret(plus);
  // Bytes that are not valid UTF-8 are replaced, not refused: "%FF" becomes U+FFFD.
  std::string out = utf8::Lossy(decoded);
  WipeSecret(decoded);
  return out;
}

Reply Text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.owned = std::move(body);
  return r;
}

Reply NotFound() {
  Reply r;
  r.status = 404;
  return r;
}

// The reply views the asset's bytes in place. The page flag follows the content type, so
// index.html gets the framing headers under "/" and under "/dist/" alike.
Reply FromAsset(std::string_view name) {
  auto asset = serve_asset(name);
  if (!asset) return NotFound();
  Reply r;
  r.content_type = asset->content_type;
  r.data = asset->body;
  r.page = r.content_type == "text/html";
  return r;
}

// For "keep-alive, Upgrade" the first item fails and the second matches once trimmed. With no
// comma left, substr takes the whole rest, so the last item is tested before the loop gives up.
bool ListsUpgrade(std::string_view connection) {
  for (;;) {
    size_t comma = connection.find(',');
    if (IEquals(Trim(connection.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

// The handshake checks, in order; the refusal of the first that fails.
std::optional<Reply> CheckHandshake(const RequestHead& req) {
  auto missing = [](std::string_view name) {
    return Text(400, "Missing request header \"" + std::string(name) + "\"");
  };
  auto invalid = [](std::string_view name) {
    return Text(400, "Invalid request header \"" + std::string(name) + "\"");
  };
  if (req.method != "GET") return Text(405, "HTTP method not allowed");
  auto connection = req.Header("connection");
  if (!connection) return missing("connection");
  if (!ListsUpgrade(*connection)) return Text(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.Header("upgrade");
  if (!upgrade) return missing("upgrade");
  if (!IEquals(*upgrade, "websocket")) return invalid("upgrade");
  auto version = req.Header("sec-websocket-version");
  if (!version) return missing("sec-websocket-version");
  if (*version != "13") return invalid("sec-websocket-version");
  if (!req.Header("sec-websocket-key")) return missing("sec-websocket-key");
  // A page of another site must not drive the terminals through the
  // user's browser; tools that send no Origin are not browsers.
  if (auto origin = req.Header("origin")) {
    auto host = req.Header("host");
    // An Origin without a Host has nothing to be compared with and is refused too.
    if (!host || !SameOrigin(*origin, *host)) return Text(403, "Cross-origin request refused");
  }
  return std::nullopt;
}

// Splits "host[:port]" (with brackets for IPv6) into lower-case host and
// port, 443 when absent.
std::optional<std::pair<std::string, std::string>> HostPort(std::string_view authority) {
  std::string_view host = authority, port = "443";
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, and the colons inside them are not taken for a port
    // separator: "[::1]:8443" gives "[::1]" and "8443".
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A colon with nothing after it, as in "dev1:", is refused; only a missing colon brings the
  // default port.
  if (host.empty() || port.empty()) return std::nullopt;
  // Ports are compared as text later, so leading zeros go, down to one digit: "0443" equals "443".
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::make_pair(h, std::string(port));
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" stays as it is. Decoded bytes are
    // not looked at again: "%252B" gives "%2B", not a plus.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

QueryMap DecodeQuery(std::string_view query) {
  QueryMap map;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string key = FormDecode(piece.substr(0, eq));
      // Only the first "=" separates, so "k=a=b" has the value "a=b"; a piece without one gets an
      // empty value.
      std::string value = eq == std::string_view::npos ? "" : FormDecode(piece.substr(eq + 1));
      map[std::move(key)] = std::move(value);
      // What the moves left behind: a short text's bytes, a replaced value.
      WipeSecret(key);
      WipeSecret(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return map;
}

QueryMap::~QueryMap() {
  for (auto& [key, value] : *this) {
    // Overwriting keys spoils the map's order, which is tolerable only here, where no lookup can
    // follow.
    WipeSecret(const_cast<std::string&>(key));
    WipeSecret(value);
  }
}

// The comparison is exact, so callers pass lower case. The first of repeated fields wins, and the
// view lasts only as long as the stored header.
std::optional<std::string_view> RequestHead::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

std::optional<size_t> ParsePosition(std::string_view text) {
  // Decoding comes before the sign is looked at, so "%2B3" reads as 3.
  std::string decoded = PercentDecode(text);
  if (!utf8::IsValid(decoded)) return std::nullopt;
  std::string_view digits = decoded;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit and reports overflow, so "1a" and a
  // number too large for size_t are refused instead of cut short. It takes no sign for an unsigned
  // type, which rules out "-1" and "++1".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  static constexpr std::string_view kScheme = "https://";
  if (origin.size() < kScheme.size() || !IEquals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  auto a = HostPort(origin.substr(kScheme.size()));
  auto b = HostPort(host);
  return a && b && *a == *b;
}

RouteResult route_filter(const RequestHead& req, size_t terminal_count) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (path.empty() || path.front() != '/') return NotFound();
  if (path == "/") return FromAsset("index.html");

  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  if (first == "dist") return FromAsset(tail);
  if (first == "admin") {
    // The handshake is judged first, so a POST to /wsterm/99 gets 405 whatever the position. Path
    // segments after "admin" are ignored.
    if (auto refusal = CheckHandshake(req)) return std::move(*refusal);
    return AdminUpgrade{DecodeQuery(query)};
  }
  if (first == "wsterm") {
    if (auto refusal = CheckHandshake(req)) return std::move(*refusal);
    auto position = ParsePosition(tail);
    // A position that passes is below terminal_count, which lets the caller index its terminal
    // list with it.
    if (slash == std::string_view::npos || !position || *position >= terminal_count)
      return NotFound();
    return TerminalUpgrade{*position, DecodeQuery(query)};
  }
  return NotFound();
}

}  // namespace vorn::webterm
