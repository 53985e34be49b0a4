// The four routes as one request -> decision function: the page, the
// embedded files, and the two WebSocket upgrades with their handshake
// checks. No I/O; the HTTP layers carry out the decision.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::webterm {

// A request's query decoded as form data; a repeated key keeps its last
// value. A sign-in's password is among the values, so every text is wiped
// when the map goes.
class QueryMap : public std::map<std::string, std::string> {
 public:
  using map::map;
  QueryMap() = default;
  QueryMap(QueryMap&&) = default;
  QueryMap& operator=(QueryMap&&) = default;
  QueryMap(const QueryMap&) = default;
  QueryMap& operator=(const QueryMap&) = default;
  ~QueryMap();
};
QueryMap DecodeQuery(std::string_view query);

// "%" and two hexadecimal digits become that byte; everything else stays.
std::string PercentDecode(std::string_view text);

struct RequestHead {
  std::string method;
  std::string target;  // path and query as sent; may hold a password
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> Header(std::string_view lower_name) const;
};

struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string_view data;          // embedded bytes, when `owned` is empty
  std::string owned;              // a text of the program's own
  // A page: sent with kNoFramingHeaders, so that no other site can lay
  // it under its own and steer clicks and keys into a terminal.
  bool page = false;

  // Safe after moves: never points into another Reply's text.
  std::string_view body() const { return owned.empty() ? data : std::string_view(owned); }
};

inline constexpr std::pair<std::string_view, std::string_view> kNoFramingHeaders[] = {
    {"content-security-policy", "frame-ancestors 'self'"},
    {"x-frame-options", "SAMEORIGIN"},
};

struct AdminUpgrade {
  QueryMap query;
};
struct TerminalUpgrade {
  size_t position;
  QueryMap query;
};
using RouteResult = std::variant<Reply, AdminUpgrade, TerminalUpgrade>;

// `terminal_count` bounds the positions of /wsterm/<i>.
RouteResult route_filter(const RequestHead& request, size_t terminal_count);

// The terminal position after "wsterm/": percent-decoded UTF-8, an optional
// "+", decimal digits only.
std::optional<size_t> ParsePosition(std::string_view text);

// True when the Origin names the same host and port as Host (https, 443 by
// default).
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace vorn::webterm
