#include "vorn-web-term/term_output.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vorn-web-term/terminal.h"

namespace vorn::webterm {
namespace {

// Feeds the reads one after the other and returns the messages sent.
std::vector<std::string> Feed(const std::vector<std::string>& reads) {
  TermOutput out;
  std::vector<std::string> sent;
  for (const auto& r : reads) {
    auto space = out.Space();
    std::memcpy(space.data(), r.data(), r.size());
    sent.emplace_back(out.Commit(r.size()));
    out.Advance();
  }
  return sent;
}

TEST(TermOutput, CutsAtWholeCharacters) {
  // "д" is D0 B4, "€" is E2 82 AC.
  static const struct {
    const char* label;
    std::vector<std::string> reads;
    std::vector<std::string> sent;
  } cases[] = {
      {"plain", {"hi\r\n"}, {"dhi\r\n"}},
      {"split three-byte", {"a\xE2\x82", "\xAC" "b"}, {"da", "d\xE2\x82\xAC" "b"}},
      {"lone lead byte", {"\xD0", "\xB4"}, {"d", "d\xD0\xB4"}},
      {"invalid tail held", {"x\xFF\x41\x42", "c"}, {"dx", "d\xEF\xBF\xBD" "ABc"}},
      {"more than three invalid bytes",
       {"x\xFF\xFE\x41\x42"},
       {"dx\xEF\xBF\xBD\xEF\xBF\xBD" "AB"}},
      {"empty read after a tail", {"\xE2", "\x82", "\xAC"}, {"d", "d", "d\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c.reads), c.sent) << c.label;
}

TEST(TermOutput, FullBufferLeavesRoomAfterTheTail) {
  TermOutput out;
  EXPECT_EQ(out.Space().size(), TERM_BUFFER_SIZE - 1);
  std::string big(TERM_BUFFER_SIZE - 3, 'a');
  big += "\xE2\x82";
  auto space = out.Space();
  std::memcpy(space.data(), big.data(), big.size());
  EXPECT_EQ(out.Commit(big.size()).size(), TERM_BUFFER_SIZE - 3 + 1);
  out.Advance();
  EXPECT_EQ(out.held(), 3u);
  EXPECT_EQ(out.Space().size(), TERM_BUFFER_SIZE - 3);
}

TEST(TermOutput, ValidPrefix) {
  static const struct {
    const char* bytes;
    size_t want;
  } cases[] = {
      {"abc", 3},          {"a\xC0\x80", 1},       {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0}, {"\xF0\x9F\x98\x80z", 5}, {"ab\xF0\x9F", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8Prefix(c.bytes), c.want) << c.bytes;
}

TEST(Resize, Pattern) {
  using Size = std::optional<std::pair<uint16_t, uint16_t>>;
  static const struct {
    const char* text;
    Size want;
  } cases[] = {
      {"40,120", Size({40, 120})},
      {"xx30,100yy", Size({30, 100})},
      {"40x120", std::nullopt},
      {"70000,80", std::nullopt},
      {"24,65535", Size({24, 65535})},
      {"", std::nullopt},
      {"1,2,3,4", Size({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResize(c.text), c.want) << c.text;
}

TEST(Resize, UnknownCommandCharacter) {
  EXPECT_EQ(Latin1Char('x'), "x");
  EXPECT_EQ(Latin1Char(0xE9), "\xC3\xA9");
}

}  // namespace
}  // namespace vorn::webterm
