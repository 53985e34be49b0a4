/*
 * Checks ParseResize and Latin1Char against fixed inputs and expected results, with no terminal,
 * socket or event loop.
 */
#include "vorn-web-term/terminal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorn::webterm {
namespace {

TEST(Resize, Pattern) {
  using Size = std::optional<std::pair<uint16_t, uint16_t>>;
  // In "1,x2,3" the 1 has a comma but no digit after it, so the scan moves on and finds 2,3.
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
      {"12a3,4", Size({3, 4})},
      {"1,x2,3", Size({2, 3})},
      {",5 5,", std::nullopt},
      {"007,0080", Size({7, 80})},
      {"1,70000", std::nullopt},
      {"99999,1 2,3", std::nullopt},  // the first pair decides
      {"r 24 , 80", std::nullopt},
      {"\xD9\xA3,4", std::nullopt},    // only ASCII digits count
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResize(c.text), c.want) << c.text;
}

// Long runs of digits are answered in one pass (a backtracking matcher
// overflowed its stack on such messages).
TEST(Resize, LongDigitRuns) {
  using Size = std::optional<std::pair<uint16_t, uint16_t>>;
  // Read as a number, this passes 65535 at its fifth digit (77777); before an "x" it is skipped
  // unconverted.
  const std::string digits(1000000, '7');
  // Leading zeros keep the value at 0, so the range check passes however long the run is.
  const std::string zeros(1000000, '0');
  static const struct {
    const char* what;
    std::string text;
    Size want;
  } cases[] = {
      {"digits alone", digits, std::nullopt},
      {"digits, comma, digits", digits + "," + digits, std::nullopt},
      {"leading zeros", zeros + "24," + zeros + "80", Size({24, 80})},
      {"digits before a pair", digits + "x40,120", Size({40, 120})},
      {"digits and commas without a pair", [] {
         std::string s;
         // A second comma, not a digit, follows each "1,", so no place in the text matches.
         for (int i = 0; i < 300000; ++i) s += "1,,";
         return s;
       }(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResize(c.text), c.want) << c.what;
}

TEST(Resize, UnknownCommandCharacter) {
  EXPECT_EQ(Latin1Char('x'), "x");
  // The top two bits give 0xC0 | 3 = 0xC3, the low six 0x80 | 0x29 = 0xA9.
  EXPECT_EQ(Latin1Char(0xE9), "\xC3\xA9");
}

}  // namespace
}  // namespace vorn::webterm
