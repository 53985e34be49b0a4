/*
 * Checks the embedded web files from the outside, through the table, the lookup, the reply and the
 * MIME type. The first test walks the whole table and recomputes each digest from the embedded
 * bytes. The others go by name, so they also exercise the search.
 */
#include "vorn-web-term/assets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace vorn::webterm {
namespace {

TEST(Assets, NineFilesSortedWithTheirDigests) {
  auto table = AssetTable();
  std::vector<std::string_view> names;
  for (const auto& a : table) names.push_back(a.name);
  // Compares order as well as content: '-' (0x2D) sorts before '.' (0x2E), so xterm-addon-fit.js
  // precedes xterm.css.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "cdn.min.js", "index.html", "script.js", "styles.css", "xterm-addon-fit.js",
                       "xterm-addon-fit.js.map", "xterm.css", "xterm.js", "xterm.js.map"}));
  for (const auto& a : table) {
    std::array<uint8_t, 32> digest;
    SHA256(reinterpret_cast<const unsigned char*>(a.data.data()), a.data.size(), digest.data());
    EXPECT_EQ(digest, a.sha256) << a.name;
    EXPECT_TRUE(a.last_modified && *a.last_modified > 0) << a.name;
    EXPECT_FALSE(a.data.empty()) << a.name;
  }
}

TEST(Assets, PublishedLibrariesAreWhole) {
  static const struct {
    const char* name;
    size_t size;
  } cases[] = {
      {"cdn.min.js", 42811},   {"xterm.js", 282870},        {"xterm.js.map", 1093821},
      {"xterm.css", 5383},     {"xterm-addon-fit.js", 1503}, {"xterm-addon-fit.js.map", 5399},
  };
  for (const auto& c : cases) {
    const Asset* a = FindAsset(c.name);
    // Ends the test on a missing file, before the dereference below and the unchecked one after
    // the loop.
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->data.size(), c.size) << c.name;
  }
  // The last line of the script names its source map.
  std::string_view xterm = FindAsset("xterm.js")->data;
  EXPECT_NE(xterm.substr(xterm.size() - 64).find("sourceMappingURL=xterm.js.map"),
            std::string_view::npos);
}

TEST(Assets, LookupIsExact) {
  // Case, spaces and a leading slash all count; the trailing backslash becomes a slash, so that
  // name matches nothing either.
  for (const char* name : {"XTERM.JS", "xterm", "", "xterm.js ", "/xterm.js", "xterm.js\\"})
    EXPECT_EQ(FindAsset(name), nullptr) << name;
  EXPECT_FALSE(serve_asset("missing.js"));
  auto reply = serve_asset("xterm.css");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content_type, "text/css");
  // Compares addresses, not text: a reply holding a copy of the same bytes would fail.
  EXPECT_EQ(reply->body.data(), FindAsset("xterm.css")->data.data());
}

TEST(Assets, MimeTypes) {
  static const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html"},          {"a.js", "application/javascript"},
      {"a.JS", "application/javascript"}, {"a.css", "text/css"},
      {"a.map", "text/plain"},          {"a.js.map", "text/plain"},
      {"a.svg", "image/svg+xml"},       {"a", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"}, {"a.", "application/octet-stream"},
  };
  // Only the last extension decides, in either case: a.js.map is text/plain, a.JS is a script.
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace vorn::webterm
