#include "vorn-a-test/keys.h"

#include <gtest/gtest.h>

namespace vorn::atest::keys {
namespace {

std::string Keys(std::vector<InputEvent> events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ", ";
    switch (e.type) {
      case InputEvent::Type::Key: out += DebugString(e.key); break;
      case InputEvent::Type::FocusGained: out += "FocusGained"; break;
      case InputEvent::Type::FocusLost: out += "FocusLost"; break;
      case InputEvent::Type::Paste: out += "Paste(" + e.paste + ")"; break;
    }
  }
  return out;
}

TEST(KeyDecoder, OneReadGivesTheseKeys) {
  static const struct {
    const char* bytes;
    std::string want;
  } cases[] = {
      {"s", "Char('s')"},
      {"S", "Char('S') SHIFT"},
      {"\x13", "Char('s') CONTROL"},
      {"\x14", "Char('t') CONTROL"},
      {"\x03", "Char('c') CONTROL"},
      {"\x19", "Char('y') CONTROL"},
      {"\t", "Tab"},  // CONTROL and i
      {"\r", "Enter"},
      {"\n", "Char('j') CONTROL"},
      {"\x7f", "Backspace"},
      {"\x1b", "Esc"},
      {"\x1b\x1b", "Esc, Esc"},
      {"\x1bq", "Char('q') ALT"},
      {"\x1b" "F", "Char('F') SHIFT ALT"},
      {"\x1b[A", "Up"},
      {"\x1b[B", "Down"},
      {"\x1bOB", "Down"},
      {"\x1b[1;5B", "Down CONTROL"},
      {"\x1b[1;2A", "Up SHIFT"},
      {"\x1b[1;3A", "Up ALT"},
      {"\x1b[Z", "BackTab SHIFT"},
      {"\x1b[3~", "Delete"},
      {"\x1b[5;5~", "PageUp CONTROL"},
      {"\x1b[15~", "F(5)"},
      {"\x1bOP", "F(1)"},
      {"\x1b[I", "FocusGained"},
      {"\x1b[O", "FocusLost"},
      {"\x1b[200~a\x1b[Bb\x1b[201~", "Paste(a\x1b[Bb)"},
      {"\x1b[115;5u", "Char('s') CONTROL"},
      {"\x1b[115;1:2u", "Char('s') repeat"},
      {"\x1b[115;1:3u", "Char('s') release"},
      {"\x1b[27u", "Esc"},
      {"\x1b[<0;3;4M", ""},  // mouse reports are not keys
      {"qh", "Char('q'), Char('h')"},
      {"\x1b[Ah", "Up, Char('h')"},
      {"ж", "Char('ж')"},
      {"Ж", "Char('Ж') SHIFT"},
  };
  for (const auto& c : cases) {
    Decoder d;
    EXPECT_EQ(Keys(d.Feed(c.bytes)), c.want) << "bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAreJoined) {
  Decoder d;
  EXPECT_EQ(Keys(d.Feed("\x1b[1;", true)), "");
  EXPECT_EQ(Keys(d.Feed("5A")), "Up CONTROL");
  // A trailing ESC waits when the read filled its buffer...
  EXPECT_EQ(Keys(d.Feed("\x1b", true)), "");
  EXPECT_EQ(Keys(d.Feed("[B")), "Down");
  // ...and a multi-byte character cut in two waits for its end.
  EXPECT_EQ(Keys(d.Feed("\xd0")), "");
  EXPECT_EQ(Keys(d.Feed("\xb6")), "Char('ж')");
  // An unfinished paste is held until its end arrives.
  EXPECT_EQ(Keys(d.Feed("\x1b[200~abc")), "");
  EXPECT_EQ(Keys(d.Feed("\x1b[201~q")), "Paste(abc), Char('q')");
}

TEST(KeyDecoder, InvalidBytesAreDroppedNotStuck) {
  Decoder d;
  EXPECT_EQ(Keys(d.Feed("\xff" "q")), "Char('q')");
  EXPECT_EQ(d.Feed("\x1b[99X").size(), 0u);
  EXPECT_EQ(Keys(d.Feed("s")), "Char('s')");
}

}  // namespace
}  // namespace vorn::atest::keys
