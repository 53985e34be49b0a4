/*
 * Exercises the routing from its parts up to whole requests: query decoding, position parsing and
 * origin comparison first, then route_filter itself. The handshake tests start from the valid
 * request that Upgrade builds and change one header at a time through With and Without, so each
 * refusal can be traced to that change. The last test covers the page and the embedded files,
 * which need no handshake headers.
 */
#include "vorn-web-term/routes.h"

#include <gtest/gtest.h>

#include "vorn-web-term/assets.h"

namespace vorn::webterm {
namespace {

// The cases fix the edges: a repeated key keeps its last value, empty pieces between ampersands
// vanish, broken escapes stay as text, and keys are decoded as well as values. "%252B" guards
// against decoding twice.
TEST(QueryMap, DecodesFormData) {
  static const struct {
    const char* query;
    QueryMap want;
  } cases[] = {
      {"token=abc&open", {{"token", "abc"}, {"open", ""}}},
      {"token=a&token=b", {{"token", "b"}}},
      {"name=a+b&passwd=%41", {{"name", "a b"}, {"passwd", "A"}}},
      {"", {}},
      {"&&x=1&", {{"x", "1"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"s=%252B", {{"s", "%2B"}}},
      {"u=%FF", {{"u", "\xEF\xBF\xBD"}}},
      {"%6Bey=%D0%B4", {{"key", "\xD0\xB4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuery(c.query), c.want) << c.query;
}

// "007" shows that leading zeros are decimal, not octal. The last case has twenty digits, more
// than a 64-bit size_t can hold, and must give nothing rather than a wrapped number.
TEST(Position, Parsing) {
  static const struct {
    const char* text;
    std::optional<size_t> want;
  } cases[] = {
      {"1", 1}, {"%31", 1}, {"+2", 2}, {"007", 7}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"1/", std::nullopt}, {"1a", std::nullopt}, {"%2B3", 3},
      {"%FF", std::nullopt}, {" 1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePosition(c.text), c.want) << c.text;
}

// The default port is tried on each side in turn, so neither side may be compared as raw text.
TEST(Origin, SameHostAndPortOnly) {
  static const struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"https://dev1:8443", "dev1:8443", true},
      {"https://DEV1:8443", "dev1:8443", true},
      {"https://dev1", "dev1:443", true},
      {"https://dev1:443", "dev1", true},
      {"https://[::1]:8443", "[::1]:8443", true},
      {"https://dev1:8443", "dev1:9443", false},
      {"https://evil.example", "dev1:8443", false},
      {"http://dev1:8443", "dev1:8443", false},
      {"null", "dev1:8443", false},
      {"https://dev1:8443", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

// The mixed case of "WebSocket" and the two-item Connection value are deliberate: each test built
// on this also proves that case is ignored and that the list is searched. There is no Origin, as
// from a client that is not a browser.
RequestHead Upgrade(std::string target) {
  return {"GET",
          std::move(target),
          {{"host", "dev1:8443"},
           {"connection", "keep-alive, Upgrade"},
           {"upgrade", "WebSocket"},
           {"sec-websocket-version", "13"},
           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}};
}

RequestHead Without(RequestHead r, std::string_view name) {
  std::erase_if(r.headers, [&](auto& h) { return h.first == name; });
  return r;
}

// The old field has to go first, because the lookup returns the first match and an appended
// duplicate would be ignored. The name is moved only after Without has finished with its view of
// it.
RequestHead With(RequestHead r, std::string name, std::string value) {
  r = Without(std::move(r), name);
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

// Each case fails one check of an otherwise valid request, except the last, which lacks two
// headers and must report the one checked earlier.
TEST(Routes, HandshakeRefusals) {
  RequestHead post = Upgrade("/admin");
  post.method = "POST";
  RequestHead head = Upgrade("/wsterm/0");
  head.method = "HEAD";
  static const auto ok = Upgrade("/admin");
  const struct {
    RequestHead req;
    unsigned status;
    const char* body;
  } cases[] = {
      {post, 405, "HTTP method not allowed"},
      {head, 405, "HTTP method not allowed"},
      {Without(ok, "connection"), 400, "Missing request header \"connection\""},
      {With(ok, "connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"},
      {Without(ok, "upgrade"), 400, "Missing request header \"upgrade\""},
      {With(ok, "upgrade", "h2c"), 400, "Invalid request header \"upgrade\""},
      {Without(ok, "sec-websocket-version"), 400,
       "Missing request header \"sec-websocket-version\""},
      {With(ok, "sec-websocket-version", "8"), 400,
       "Invalid request header \"sec-websocket-version\""},
      {Without(ok, "sec-websocket-key"), 400, "Missing request header \"sec-websocket-key\""},
      {With(ok, "origin", "https://evil.example"), 403, "Cross-origin request refused"},
      // The first failing check decides.
      {Without(Without(ok, "upgrade"), "connection"), 400, "Missing request header \"connection\""},
  };
  for (const auto& c : cases) {
    auto r = route_filter(c.req, 2);
    // The assertion stops the test here, since std::get would throw on an upgrade.
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << c.body;
    auto& reply = std::get<Reply>(r);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.body;
  }
}

TEST(Routes, Upgrades) {
  // The Origin equals the Host that Upgrade sets, so it passes. The extra "/x" shows that only the
  // first segment selects the admin route.
  auto admin = route_filter(With(Upgrade("/admin/x?token=t&open"), "origin", "https://dev1:8443"), 1);
  ASSERT_TRUE(std::holds_alternative<AdminUpgrade>(admin));
  EXPECT_EQ(std::get<AdminUpgrade>(admin).query, (QueryMap{{"token", "t"}, {"open", ""}}));

  // "%31" decodes to the digit 1, which is below the count of 3.
  auto term = route_filter(Upgrade("/wsterm/%31?token=t"), 3);
  ASSERT_TRUE(std::holds_alternative<TerminalUpgrade>(term));
  EXPECT_EQ(std::get<TerminalUpgrade>(term).position, 1u);

  // Positions that are no number or lie past the list are refused before
  // the handshake.
  for (const char* target : {"/wsterm/3", "/wsterm/x", "/wsterm/", "/wsterm", "/wsterm/1/"}) {
    auto r = route_filter(Upgrade(target), 3);
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << target;
    EXPECT_EQ(std::get<Reply>(r).status, 404u) << target;
  }
}

// Paths are matched byte for byte: neither upper case nor "%2E" for a dot finds a file, and
// "/index.html" exists only under "/dist/". POST to "/" succeeds because the page route does not
// look at the method.
TEST(Routes, PagesAndFiles) {
  const auto* index = FindAsset("index.html");
  ASSERT_NE(index, nullptr);
  const struct {
    const char* method;
    const char* target;
    unsigned status;
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html"},
      {"GET", "/?x=1", 200, "text/html"},
      {"POST", "/", 200, "text/html"},
      {"GET", "/dist/index.html", 200, "text/html"},
      {"GET", "/dist/xterm.js", 200, "application/javascript"},
      {"GET", "/dist/xterm.js.map", 200, "text/plain"},
      {"GET", "/dist/styles.css", 200, "text/css"},
      {"GET", "/index.html", 404, ""},
      {"GET", "/dist", 404, ""},
      {"GET", "/dist/", 404, ""},
      {"GET", "/dist/XTERM.JS", 404, ""},
      {"GET", "/dist/xterm%2Ejs", 404, ""},
      {"GET", "/adminx", 404, ""},
      {"GET", "/Admin", 404, ""},
      {"GET", "//", 404, ""},
      {"GET", "*", 404, ""},
  };
  for (const auto& c : cases) {
    // The empty header list shows that these routes do not depend on any header.
    auto r = route_filter({c.method, c.target, {}}, 1);
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << c.target;
    auto& reply = std::get<Reply>(r);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.content_type, c.type) << c.target;
  }
  auto root = std::get<Reply>(route_filter({"GET", "/", {}}, 1));
  // Comparing addresses, not contents, is what would catch a copy of the page being made.
  EXPECT_EQ(root.body().data(), index->data.data());  // served in place
}

}  // namespace
}  // namespace vorn::webterm
