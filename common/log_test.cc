/*
 * Checks which records and messages a filter text lets through, what it warns about, and how a
 * record reaches the sink. The filter tests parse a text and query the resulting object directly,
 * without the global logger. The last test installs a filter and a capturing sink process-wide,
 * then logs through the macros as a program would.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace vorn::log {
namespace {

TEST(LogFilter, DirectivesPickLongestTarget) {
  // In "viva-zuru=debug,viva-zuru::auth=error" both targets are prefixes of viva-zuru::auth; the
  // longer one sets Error, so Warn is refused, while viva-zuru::secret falls to the shorter one
  // and gets Debug.
  static const struct {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "viva-zuru", true},
      {"info", Level::Debug, "viva-zuru", false},
      {"warn,viva-zuru::pty=trace", Level::Trace, "viva-zuru::pty", true},
      {"warn,viva-zuru::pty=trace", Level::Info, "viva-zuru", false},
      {"viva-zuru=debug,viva-zuru::auth=error", Level::Warn, "viva-zuru::auth", false},
      {"viva-zuru=debug,viva-zuru::auth=error", Level::Debug, "viva-zuru::secret", true},
      {"viva-zuru", Level::Trace, "viva-zuru::pty", true},    // bare target: all levels
      {"viva-zuru=debug", Level::Error, "libssh", false},     // no default directive
      {"OFF", Level::Error, "x", false},
      {"DeBuG", Level::Debug, "x", true},
      {"", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::Parse(c.spec, [](const std::string&) {});
    EXPECT_EQ(f.Enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
}

TEST(LogFilter, BadDirectivesWarnAndAreSkipped) {
  static const struct {
    const char* spec;
    const char* warning;
  } cases[] = {
      {"info,a=loud", "warning: invalid logging spec 'loud', ignoring it"},
      {"a=b=c", "warning: invalid logging spec 'a=b=c', ignoring it"},
      {"info/a/b", "warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    Filter::Parse(c.spec, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_EQ(warnings.size(), 1u) << c.spec;
    EXPECT_EQ(warnings[0], c.warning);
  }
  std::vector<std::string> warnings;
  // The unclosed group is no valid regex, yet the level before the slash still takes effect.
  auto f = Filter::Parse("info/(", [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: invalid regex filter - ")) << warnings[0];
  EXPECT_TRUE(f.Enabled(Level::Info, "x"));
}

TEST(LogFilter, RegexKeepsMatchingMessages) {
  auto f = Filter::Parse("info/Conn", [](const std::string&) {});
  EXPECT_TRUE(f.MessageMatches("Connected from 1.2.3.4:5"));
  // The search is case-sensitive: this text holds "conn" but not "Conn".
  EXPECT_FALSE(f.MessageMatches("Disconnected"));
}

// A message carrying a huge outside text must not overflow the matcher's
// recursion (a million characters crash an unbounded std::regex_search).
TEST(LogFilter, RegexLooksOnlyAtTheHeadOfLongMessages) {
  auto f = Filter::Parse("info/user (a|b)+!", [](const std::string&) {});
  // The "!" stands at offset 1,000,005, past the 1024 bytes searched, and the pattern cannot match
  // without it.
  std::string text = "user " + std::string(1'000'000, 'a') + "!";
  EXPECT_FALSE(f.MessageMatches(text));  // the "!" lies past the head
  EXPECT_TRUE(f.MessageMatches("user ab!" + std::string(1'000'000, 'x')));
}

TEST(LogWrite, SinkGetsFilteredRecordsWhole) {
  std::vector<std::string> lines;
  Install(Filter::Parse("t=debug", {}), [&](const Record& r) {
    lines.push_back(fmt::format("{} {} {}", LevelName(r.level), r.target, r.message));
  });
  // t::x begins with t, so Debug passes; Trace is beyond that level, and u matches no directive,
  // so even an error is refused.
  LOG_DEBUG("t::x", "a {}", 1);
  LOG_TRACE("t", "hidden");
  LOG_ERROR("u", "hidden");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG t::x a 1");
  EXPECT_EQ(IndentContinuation("a\nb", 4), "a\n    b");
}

}  // namespace
}  // namespace vorn::log
