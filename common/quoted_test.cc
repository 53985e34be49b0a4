/*
 * Compares QuotedText and QuotedBytes with exact expected output, table by table. Raw literals
 * hold expected escapes as they are printed, while expected bytes beyond ASCII need ordinary
 * literals with hex escapes.
 */
#include "common/quoted.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Quoted, EscapesWhatIsNotPrintable) {
  static const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"9600", R"("9600")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"("\u{80}\u{85}\u{9b}\u{9f}")"},  // C1
      {"soft\xc2\xadhyphen", R"("soft\u{ad}hyphen")"},
      {"zero\xe2\x80\x8bwidth\xe2\x80\x8f", R"("zero\u{200b}width\u{200f}")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae", R"("\u{2028}\u{2029}\u{202e}")"},
      {"\xe2\x81\xa0\xe2\x81\xaf", R"("\u{2060}\u{206f}")"},
      {"\xef\xbb\xbf\xef\xbf\xb9\xef\xbf\xbb", R"("\u{feff}\u{fff9}\u{fffb}")"},
      {"\xee\x80\x80\xef\xa3\xbf", R"("\u{e000}\u{f8ff}")"},  // private use
      // Printable beyond ASCII stays as it is.
      {"\xc2\xa0\xc2\xae\xd1\x84\xe2\x82\xac\xf0\x9f\x98\x80 ~",
       "\"\xc2\xa0\xc2\xae\xd1\x84\xe2\x82\xac\xf0\x9f\x98\x80 ~\""},
      {"\xef\xbf\xbc\xef\xa4\x80", "\"\xef\xbf\xbc\xef\xa4\x80\""},  // U+FFFC, U+F900
      // Not UTF-8: decoded lossily, never read past its end.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\xf0\x9f", "\"\xef\xbf\xbd\""},
  };
  // QuotedBytes labels a failure, so input that is not UTF-8 shows as byte values.
  for (const auto& c : cases) EXPECT_EQ(QuotedText(c.in), c.out) << QuotedBytes(c.in);
}

// One bad byte turns the whole value into a list: in "h\xff" the valid h is shown as 104 too.
TEST(Quoted, BytesThatAreNotUtf8AreListed) {
  static const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"hi\n", R"("hi\n")"},
      {"\xd1\x84\x01", "\"\xd1\x84\\u{1}\""},
      {"h\xff", "[104, 255]"},
      {std::string("\0\xc0\x80", 3), "[0, 192, 128]"},  // overlong NUL
      {"\xf0\x9f\x98", "[240, 159, 152]"},               // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedBytes(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vorn
