#include "vorn-a-test/screen.h"

#include <gtest/gtest.h>

namespace vorn::atest::screen {
namespace {

TEST(ScreenDiff, WritesOnlyChangedCells) {
  Buffer prev(Rect{0, 0, 10, 3}), next(Rect{0, 0, 10, 3});
  EXPECT_EQ(Diff(prev, next), "");

  next.SetString(0, 0, "12:34:56", {}, 10);
  prev = next;
  next.SetString(6, 0, "57", {}, 2);  // the clock ticks: one cell changes
  EXPECT_EQ(Diff(prev, next), "\x1b[1;8H\x1b[0m7\x1b[0m");

  // Neighbouring cells are one run with one cursor move; a style change
  // comes before the cell that needs it; rows move the cursor again.
  Buffer a(Rect{0, 0, 10, 3}), b(Rect{0, 0, 10, 3});
  b.SetString(2, 1, "ab", Style::Fg(Color::Red), 10);
  b.SetString(4, 1, "c", Style::Fg(Color::Green).Bg(Color::DarkGray).Add(kBold), 10);
  b.SetString(0, 2, "d", Style::Fg(Color::Red), 10);
  EXPECT_EQ(Diff(a, b),
            "\x1b[2;3H\x1b[0;31mab\x1b[0;1;32;100mc\x1b[3;1H\x1b[0;31md\x1b[0m");

  // A cell that only changes colour is rewritten.
  Buffer c = b;
  c.at(0, 2).fg = Color::Yellow;
  EXPECT_EQ(Diff(b, c), "\x1b[3;1H\x1b[0;33md\x1b[0m");
}

TEST(ScreenDiff, WideCharactersCoverTheNextCell) {
  Buffer prev(Rect{0, 0, 6, 1}), next(Rect{0, 0, 6, 1});
  next.SetString(0, 0, "中x", {}, 6);
  EXPECT_EQ(next.RowText(0), "中x   ");
  EXPECT_EQ(Diff(prev, next), "\x1b[1;1H\x1b[0m中x\x1b[0m");
  // Replacing it by two narrow ones repaints both columns.
  Buffer after(Rect{0, 0, 6, 1});
  after.SetString(0, 0, "abx", {}, 6);
  EXPECT_EQ(Diff(next, after), "\x1b[1;1H\x1b[0mab\x1b[0m");
  // A wide character that does not fit is not half-drawn.
  Buffer narrow(Rect{0, 0, 3, 1});
  EXPECT_EQ(narrow.SetString(0, 0, "a中中", {}, 3), 3);
  EXPECT_EQ(narrow.RowText(0), "a中");
  Buffer cut(Rect{0, 0, 3, 1});
  EXPECT_EQ(cut.SetString(0, 0, "ab中", {}, 3), 2);
}

TEST(ScreenLayout, SplitByConstraints) {
  using C = Constraint;
  static const struct {
    const char* name;
    uint16_t size;
    std::vector<Constraint> cs;
    std::vector<uint16_t> want;
  } cases[] = {
      {"table fits, rest unused", 40, {C::Max(10), C::Length(1), C::Length(1)}, {10, 1, 1}},
      {"short screen shrinks the table", 8, {C::Max(10), C::Length(1), C::Length(1)}, {6, 1, 1}},
      {"tiny screen cuts the last line", 1, {C::Max(10), C::Length(1), C::Length(1)}, {0, 1, 0}},
      {"min takes the rest", 100, {C::Min(20), C::Length(9)}, {91, 9}},
      {"min shrinks before length", 25, {C::Min(20), C::Length(9)}, {16, 9}},
      {"too narrow for the corner", 5, {C::Min(20), C::Length(9)}, {0, 5}},
  };
  for (const auto& c : cases) {
    auto rects = Split(Rect{0, 0, c.size, c.size}, Direction::Vertical, c.cs);
    std::vector<uint16_t> got;
    uint16_t y = 0;
    for (const Rect& r : rects) {
      got.push_back(r.height);
      EXPECT_EQ(r.y, y) << c.name;
      y += r.height;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto cols = Split(Rect{3, 4, 30, 1}, Direction::Horizontal,
                    {Constraint::Min(20), Constraint::Length(9)});
  EXPECT_EQ(cols[0], (Rect{3, 4, 21, 1}));
  EXPECT_EQ(cols[1], (Rect{24, 4, 9, 1}));
}

TEST(ScreenWidgets, BlocksLinesAndParagraphs) {
  Buffer buf(Rect{0, 0, 12, 4});
  Paragraph p;
  p.lines = {Line("left"), Line("a long line that is cut")};
  p.lines[0].alignment = Alignment::Right;
  p.style = Style::Fg(Color::Yellow);
  Block b;
  b.border_type = BorderType::Rounded;
  b.border_style = Style::Fg(Color::Cyan);
  b.title = Line("T");
  b.title->alignment = Alignment::Center;
  p.block = b;
  p.Render(buf, buf.area());
  EXPECT_EQ(buf.RowText(0), "╭────T─────╮");
  EXPECT_EQ(buf.RowText(1), "│      left│");
  EXPECT_EQ(buf.RowText(2), "│a long lin│");
  EXPECT_EQ(buf.RowText(3), "╰──────────╯");
  EXPECT_EQ(buf.at(5, 0).fg, Color::Cyan);   // the title takes the border's colour
  EXPECT_EQ(buf.at(0, 1).fg, Color::Cyan);   // the border is drawn over the paragraph's colour
  EXPECT_EQ(buf.at(3, 2).fg, Color::Yellow);

  Clear(buf, Rect{1, 1, 3, 2});
  EXPECT_EQ(buf.RowText(2), "│   ong lin│");
  EXPECT_EQ(buf.at(1, 1), Cell{});
  EXPECT_EQ(buf.at(4, 2).fg, Color::Yellow);

  // Line style under span style; plain border set.
  Buffer plain(Rect{0, 0, 8, 3});
  Block pb;
  pb.title = Line("Title", Style::Fg(Color::Yellow).Add(kBold));
  pb.Render(plain, plain.area());
  EXPECT_EQ(plain.RowText(0), "┌Title─┐");
  EXPECT_EQ(plain.RowText(2), "└──────┘");
  EXPECT_TRUE(plain.at(1, 0).mods & kBold);
  EXPECT_FALSE(plain.at(6, 0).mods & kBold);
}

}  // namespace
}  // namespace vorn::atest::screen
