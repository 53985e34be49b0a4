#include "common/utf8.h"

#include <gtest/gtest.h>

namespace vorn::utf8 {
namespace {

TEST(Utf8, LossyReplacesMaximalSubparts) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\xBF\xD1\x80", "\xD0\xBF\xD1\x80"},             // "пр"
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                  // stray byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // cut 3-byte char: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lossy(c.in), c.out) << c.in;
    EXPECT_EQ(IsValid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, CompletePrefixStopsBeforeCutCharacter) {
  static const struct {
    std::string in;
    size_t prefix;
  } cases[] = {
      {"abc", 3},
      {"ab\xE2\x82", 2},        // euro sign cut after two bytes
      {"ab\xE2\x82\xAC", 5},
      {"\xF0\x9F\x98", 0},      // emoji cut
      {"a\xFF", 2},             // never valid: not worth waiting for
      {"a\xE2\x28", 3},         // broken, not cut
  };
  for (const auto& c : cases) EXPECT_EQ(CompletePrefix(c.in), c.prefix) << c.in;
}

TEST(Utf8, EscapeControlKeepsRecordsOnOneLine) {
  EXPECT_EQ(EscapeControl("admin"), "admin");
  EXPECT_EQ(EscapeControl("a\nb\r\t\x1b[0m\x7f"), "a\\nb\\r\\t\\u{1b}[0m\\u{7f}");
  EXPECT_EQ(EscapeControl("\xC2\x9B"), "\\u{9b}");  // C1 CSI
  EXPECT_EQ(EscapeControl("пароль"), "пароль");
  EXPECT_EQ(ReplaceControl("a\x1b" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, LogTextCannotPassForSomethingElse) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"a\\nb", "a\\\\nb"},                      // typed backslash-n is not a line break
      {"a\nb", "a\\nb"},
      {"x\xE2\x80\xA8y", "x\\u{2028}y"},         // line separator
      {"x\xE2\x80\xA9y", "x\\u{2029}y"},         // paragraph separator
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u{202e}txt.exe"},  // right-to-left override
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\u{202a}\\u{2066}\\u{2069}"},
      {"\xE2\x80\xA7\xE2\x80\xAF", "\xE2\x80\xA7\xE2\x80\xAF"},  // neighbours stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
    EXPECT_EQ(ForLog(c.in), c.out) << c.in;
  }
}

TEST(Utf8, ForLogCutsLongTextVisibly) {
  std::string name(64 * 1024, 'n');
  std::string shown = ForLog(name);
  EXPECT_EQ(shown, std::string(kLogTextLimit, 'n') +
                       "...[" + std::to_string(name.size() - kLogTextLimit) + " more bytes]");

  // The cut never splits a character, and what is kept is escaped.
  EXPECT_EQ(ForLog("ab\xD0\xBF", 3), "ab...[2 more bytes]");
  EXPECT_EQ(ForLog("\x1b\x1b\x1b", 2), "\\u{1b}\\u{1b}...[1 more bytes]");
  EXPECT_EQ(ForLog("abc", 3), "abc");
}

}  // namespace
}  // namespace vorn::utf8
