/*
 * Draws console states into in-memory buffers and checks the cells that result: text mostly by
 * whole rows, colours and modifiers by single cells. A case makes records with Port, wraps them
 * with State, paints through Screen::Draw and reads back with Row or At. Expected rows come from
 * arithmetic: row 0 is the table's top border and row 1 its header, so port i stands in row i + 2,
 * and on a tall enough screen the CPU line and the bottom line follow the table's n + 4 rows.
 * Screen keeps the time point handed to draw_ui, against which the peer ages are measured.
 */
#include "vorn-a-test/ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::atest {
namespace {

using screen::Buffer;
using screen::Cell;
using screen::Color;
using screen::Rect;
using Clock = std::chrono::steady_clock;

// A separate copy of the text in ui.cc; a change to the drawn header must be made in both. It is
// plain ASCII, so its size in bytes is also its width in columns.
const std::string kHeader =
    "Port  | Peer |Signals FlowControl| Tx bytes| Rx bytes|Errors|Tx Bps|Rx Bps|Tx Buf|Rx Buf|state";

struct Screen {
  Buffer buf;
  // Taken when the Screen is made. A case that needs exact peer ages overwrites it before calling
  // Draw.
  Clock::time_point now = Clock::now();

  Screen(uint16_t w, uint16_t h) : buf(Rect{0, 0, w, h}) {}

  void Draw(const ConsoleState& s, const std::string& clock = "12:34:56") {
    draw_ui(buf, s, now, clock);
  }
  std::string Row(uint16_t y) const { return buf.RowText(y); }
  // The cell where `text` starts in row y (by columns).
  const Cell& At(uint16_t y, const std::string& text) const {
    std::string row;
    // Holds the column of each byte in the joined row, because find returns a byte offset. In
    // "│Port" the border takes 3 bytes, so "P" is found at byte 3 but lies in column 1.
    std::vector<uint16_t> col_at_byte;
    for (uint16_t x = 0; x < buf.area().width; ++x) {
      for (size_t k = 0; k < buf.at(x, y).symbol.size(); ++k) col_at_byte.push_back(x);
      row += buf.at(x, y).symbol;
    }
    size_t pos = row.find(text);
    EXPECT_NE(pos, std::string::npos) << "no \"" << text << "\" in row " << y << ": " << row;
    // EXPECT_NE does not stop the test, so a missing text still needs some cell to return; the
    // failure is already recorded.
    if (pos == std::string::npos) return buf.at(0, y);
    return buf.at(col_at_byte[pos], y);
  }
};

PortRef Port(std::string name, bool used = true) {
  auto p = std::make_shared<PortState>();
  p->name = std::move(name);
  // Reads p->name because the parameter has just been moved from.
  p->path = "/dev/tty" + p->name;
  p->used = used;
  return p;
}

ConsoleState State(std::vector<PortRef> ports) {
  ConsoleState s;
  s.ports = std::move(ports);
  // The size comes from s.ports, since the `ports` argument was emptied by the move above.
  s.port_count = s.ports.size();
  s.selected = 99;  // no row selected unless a case asks for it
  s.commands = [](const PortCommand&) { return Status{}; };
  return s;
}

TEST(DrawUi, FrameHasTitleHeadersHintAndClock) {
  auto s = State({Port("S0"), Port("S1")});
  s.opt.baud_rate = 9600;
  s.cpu_load = "Загрузка  5%; CPU0: 5% ";
  Screen sc(110, 12);
  sc.Draw(s);
  // Table area: 2 ports + 4 rows, then the CPU line and the bottom line.
  EXPECT_EQ(sc.Row(0).substr(0, 3), "╭");
  EXPECT_NE(sc.Row(0).find("─Проверка асинхронных портов (9600)─"), std::string::npos) << sc.Row(0);
  EXPECT_EQ(sc.At(0, "Проверка").fg, Color::Cyan);
  // 110 columns less two borders leave 108; the header takes 94 of them and blanks fill the other
  // 14.
  EXPECT_EQ(sc.Row(1), "│" + kHeader + std::string(108 - kHeader.size(), ' ') + "│");
  EXPECT_EQ(sc.At(1, "Port").fg, Color::Cyan);
  // The header is drawn again below the ports: rows 2 and 3 are S0 and S1, so the second copy is
  // in row 4.
  EXPECT_EQ(sc.Row(4), sc.Row(1));
  EXPECT_EQ(sc.Row(5).substr(0, 3), "╰");
  EXPECT_TRUE(sc.Row(6).starts_with("Загрузка  5%; CPU0: 5% ")) << sc.Row(6);
  EXPECT_EQ(sc.At(6, "Загрузка").fg, Color::Reset);
  EXPECT_TRUE(sc.Row(7).starts_with("h-помощь|q-выход|")) << sc.Row(7);
  EXPECT_EQ(sc.At(7, "h-помощь").fg, Color::Cyan);
  // The hint is cut where the 9-column corner begins.
  EXPECT_EQ(sc.Row(7).substr(sc.Row(7).size() - 9), " 12:34:56");
  EXPECT_EQ(sc.At(7, "12:34:56").fg, Color::Cyan);
  EXPECT_EQ(sc.Row(8), std::string(110, ' '));  // rows below stay empty
}

TEST(DrawUi, UsedRowShowsEveryFieldInItsColour) {
  auto a = Port("A");
  a->path = "/dev/ttyS0";
  a->peer = "B";
  a->last_peer = Clock::now();
  a->cd = true;
  a->cts = false;
  a->flow_control = FlowControl::Hardware;
  a->tx_bytes = 5;
  // The largest uint32_t has 10 digits in a 9-column field, so it touches the Tx count before it
  // and shifts the rest of the row by one.
  a->rx_bytes = 4294967295u;
  a->errors = 2;
  a->tx_bps = 11;
  a->rx_bps = 12;
  a->tx_buf = 13;
  a->rx_buf = 1234567;  // wider than its column: written whole
  a->stopped = false;
  a->rx_off = true;
  a->tx_off = true;
  auto b = Port("B");
  b->peer = "A";
  b->last_peer = Clock::now();
  // With indication off and no line levels set, all four signal names must turn cyan instead of
  // white.
  b->indication_off = true;
  b->flow_control = FlowControl::Software;
  auto c = Port("portname7");  // longer than the 5-column name field
  auto s = State({a, b, c});
  Screen sc(160, 10);
  sc.Draw(s);
  // The pieces take 5 + 9 + 14 + 6 + 9 + 10 + 6 + 6 + 6 + 6 + 7 = 84 columns, the state 15 and the
  // path 10. That makes 109 of the 158 inside the borders, hence 49 blanks.
  EXPECT_EQ(sc.Row(2), "│A    <-> B    CD CTS DSR RI  hard         54294967295     2    11    12    13"
                       "1234567UP NO_RX NO_TX /dev/ttyS0" + std::string(49, ' ') + "│");
  EXPECT_EQ(sc.At(2, "A ").fg, Color::Reset);
  EXPECT_EQ(sc.At(2, "<-> B").fg, Color::Reset);  // A and B hear each other
  EXPECT_EQ(sc.At(2, "CD ").fg, Color::Green);
  EXPECT_EQ(sc.At(2, "CTS ").fg, Color::Red);
  EXPECT_EQ(sc.At(2, "DSR ").fg, Color::White);  // unknown, polled
  EXPECT_EQ(sc.At(2, "RI ").fg, Color::White);
  EXPECT_EQ(sc.At(2, "     2 ").fg, Color::Yellow);
  EXPECT_EQ(sc.At(2, "/dev/ttyS0").fg, Color::Cyan);
  EXPECT_EQ(sc.At(2, " hard").bg, Color::Reset);

  EXPECT_TRUE(sc.Row(3).starts_with("│B    <-> A    CD CTS DSR RI  soft         0        0     0     0"))
      << sc.Row(3);
  for (const char* line : {"CD ", "CTS ", "DSR ", "RI "})
    EXPECT_EQ(sc.At(3, line).fg, Color::Cyan) << line << " with indication off";
  EXPECT_NE(sc.Row(3).find("DOWN /dev/ttyB"), std::string::npos);
  // The 9 letters overrun the name field and no blank is added; the 9 spaces that follow are the
  // empty peer cell.
  EXPECT_NE(sc.Row(4).find("│portname7         CD CTS DSR RI  unkn "), std::string::npos)
      << sc.Row(4);
}

TEST(DrawUi, ErrorCountColourThresholds) {
  // The values sit on both sides of each limit: 1 and 2 for yellow, 10 and 11 for red.
  static const struct {
    uint32_t errors;
    Color want;
  } cases[] = {{0, Color::White},  {1, Color::White},   {2, Color::Yellow},
               {10, Color::Yellow}, {11, Color::Red}, {4000000000u, Color::Red}};
  for (const auto& c : cases) {
    auto p = Port("S0");
    p->errors = c.errors;
    Screen sc(160, 8);
    sc.Draw(State({p}));
    std::string cell = fmt::format("{:>6}", c.errors);
    EXPECT_EQ(sc.At(2, " unkn " + std::string(8, ' ') + "0        0" + cell).fg, Color::Reset);
    // The errors column starts 25 columns after the flow-control piece.
    const Cell& first = sc.buf.at(1 + 5 + 9 + 14 + 6 + 9 + 9, 2);
    EXPECT_EQ(first.fg, c.want) << "errors " << c.errors;
  }
}

TEST(DrawUi, PeerCheckMarksOneSidedAndUnknownPeers) {
  auto now = Clock::now();
  auto a = Port("A"), b = Port("B"), c = Port("C"), d = Port("D"), e = Port("E"), f = Port("F");
  a->peer = "B";  // A and B: a pair
  b->peer = "A";
  c->peer = "A";  // A does not hear C
  d->peer = "X";  // no such port
  e->peer = "F";  // taken 7 s ago: no longer shown
  f->peer = "E";  // E shows nothing, so F is one-sided
  for (auto& p : {a, b, c, d, f}) p->last_peer = now - std::chrono::seconds(6);
  e->last_peer = now - std::chrono::seconds(7);
  Screen sc(160, 12);
  // Without this the screen would use its own, slightly later time, and E's age would not be
  // exactly the 7 s limit.
  sc.now = now;
  sc.Draw(State({a, b, c, d, e, f}));
  static const struct {
    uint16_t row;
    const char* peer;
    Color want;
  } cases[] = {
      {2, "<-> B", Color::Reset},  {3, "<-> A", Color::Reset}, {4, "<-> A", Color::Yellow},
      {5, "<-> X", Color::Yellow}, {7, "<-> E", Color::Yellow},
  };
  for (const auto& c : cases) EXPECT_EQ(sc.At(c.row, c.peer).fg, c.want) << "row " << c.row;
  // E is in row 6: its name is padded by 4 blanks and the 9-column peer cell is empty.
  EXPECT_TRUE(sc.Row(6).starts_with("│E" + std::string(4 + 9, ' ') + "CD")) << sc.Row(6);
  // Column 7 lies inside the peer cell, which starts at column 6. E shows no peer, so the check
  // must leave it unmarked.
  EXPECT_EQ(sc.buf.at(7, 6).fg, Color::Reset);
}

TEST(DrawUi, UnusedRowsAndSelection) {
  auto busy = Port("S1", false);
  busy->busy = "getty(812), cat(1290)";
  auto idle = Port("USB0", false);
  auto used = Port("S0");
  auto s = State({used, busy, idle});
  // Index 1 is the second port, which is drawn in row 3.
  s.selected = 1;
  Screen sc(120, 10);
  sc.Draw(s);
  // The length is in bytes: 3 for the border character and 14 for the ASCII name field.
  EXPECT_EQ(sc.Row(3).substr(0, 3 + 14), "│S1            ");
  EXPECT_NE(sc.Row(3).find("S1            Порт занят другими процессами: getty(812), cat(1290)"),
            std::string::npos);
  EXPECT_NE(sc.Row(4).find("USB0          Не используется"), std::string::npos);
  const Cell& name = sc.At(3, "S1");
  const Cell& text = sc.At(3, "Порт");
  EXPECT_EQ(name.fg, Color::White);
  EXPECT_EQ(text.fg, Color::Yellow);
  EXPECT_EQ(name.bg, Color::DarkGray);
  EXPECT_EQ(text.bg, Color::DarkGray);
  EXPECT_EQ(sc.At(4, "USB0").bg, Color::Reset);
  EXPECT_EQ(sc.At(4, "Не").fg, Color::Yellow);
  EXPECT_EQ(sc.At(2, "S0").bg, Color::Reset);
  // The whole selected line, borders excluded, and nothing past it.
  EXPECT_EQ(sc.buf.at(0, 3).bg, Color::Reset);
  // Column 118 is the last one inside the right border. The text ends well before it, and only the
  // spans of the line get the background.
  EXPECT_EQ(sc.buf.at(118, 3).bg, Color::Reset);
}

TEST(DrawUi, OutsideTextCannotDriveTheTerminal) {
  auto p = Port("a\x1b[2J", false);
  p->busy = "evil\x1b]0;x\x07(1)";
  Screen sc(100, 8);
  sc.Draw(State({p}));
  // Each control character becomes one U+FFFD, while the printable rest of the sequence stays as
  // ordinary text.
  EXPECT_NE(sc.Row(2).find("a\uFFFD[2J"), std::string::npos) << sc.Row(2);
  EXPECT_NE(sc.Row(2).find("evil\uFFFD]0;x\uFFFD(1)"), std::string::npos) << sc.Row(2);
  for (uint16_t y = 0; y < 8; ++y) EXPECT_EQ(sc.Row(y).find('\x1b'), std::string::npos);
}

TEST(DrawUi, CornerShowsRateWhenAsked) {
  static const struct {
    uint32_t divider;
    const char* want;
  } cases[] = {{1, "  10.00Hz"}, {3, "   3.33Hz"}, {10, "   1.00Hz"}, {60, "   0.17Hz"}};
  for (const auto& c : cases) {
    // With no ports the table still has its 4 rows of borders and headers, so the CPU line is row
    // 4 and the corner is in row 5.
    auto s = State({});
    s.rate_shown = true;
    s.divider = c.divider;
    Screen sc(40, 8);
    sc.Draw(s);
    EXPECT_EQ(sc.Row(5).substr(sc.Row(5).size() - 9), c.want) << "divider " << c.divider;
  }
}

TEST(DrawUi, HelpPopupCentredOnALargeTerminal) {
  auto s = State({Port("S0")});
  s.help_shown = true;
  Screen sc(200, 40);
  sc.Draw(s);
  // 93 columns for the widest line, plus the borders; (40 - 17) / 2 = 11.
  const uint16_t x = (200 - 95) / 2, y = 11;
  EXPECT_EQ(sc.buf.at(x, y).symbol, "┌");
  EXPECT_EQ(sc.buf.at(x + 94, y).symbol, "┐");
  EXPECT_EQ(sc.buf.at(x, y + 16).symbol, "└");
  EXPECT_EQ(sc.buf.at(x - 1, y).symbol, " ");
  EXPECT_EQ(sc.buf.at(x, y).fg, Color::Red);
  const Cell& title = sc.buf.at(x + 1, y);
  EXPECT_EQ(title.symbol, "П");
  EXPECT_EQ(title.fg, Color::Yellow);
  EXPECT_TRUE(title.mods & screen::kBold);
  const Cell& heading = sc.At(y + 1, "Тестер асинхронных портов v0.1.5");
  EXPECT_EQ(heading.fg, Color::Yellow);
  EXPECT_TRUE(heading.mods & screen::kBold);
  // With one port the table, CPU line and hint end at row 6, so the first "│" in this row belongs
  // to the popup. Two blanks right after it show that the heading does not start at the left.
  EXPECT_EQ(sc.Row(y + 1).find("│  "), sc.Row(y + 1).find("│"));  // centred, not at the left
  const Cell& plain = sc.At(y + 3, "ESC - Закрыть окно помощи");
  EXPECT_EQ(plain.fg, Color::Yellow);
  EXPECT_FALSE(plain.mods & screen::kBold);
  // Help text starts one row below the popup's top border, so entry i of kHelpLines is in row y +
  // 1 + i; this is entry 5.
  EXPECT_NE(sc.Row(y + 6).find("│s - старт/стоп порта;   S - старт всех портов;            С-s - "
                               "остановить все порты"),
            std::string::npos);
  EXPECT_NE(sc.Row(y + 8).find("│r - вкл/выкл пприем;    R"), std::string::npos);
  // The closing line is italic and ends at the right border.
  EXPECT_TRUE(sc.buf.at(x + 93, y + 15).mods & screen::kItalic);
  EXPECT_NE(sc.buf.at(x + 93, y + 15).symbol, " ");
  // The popup is cleared: no table cell shows through its empty lines.
  EXPECT_EQ(sc.buf.at(x + 50, y + 2).symbol, " ");
  EXPECT_EQ(sc.buf.at(x + 50, y + 2).bg, Color::Reset);
}

TEST(DrawUi, HelpPopupOnASmallTerminalIsCut) {
  auto s = State({Port("S0"), Port("S1")});
  s.help_shown = true;
  Screen sc(60, 10);
  sc.Draw(s);
  // The popup shrinks to the full 60 columns: two corners, the 6 letters of the title and 52
  // dashes.
  EXPECT_EQ(sc.Row(0), "┌Помощь" + [] {
    std::string r;
    for (int i = 0; i < 52; ++i) r += "─";
    return r;
  }() + "┐");
  EXPECT_EQ(sc.Row(9).substr(0, 3), "└");
  EXPECT_EQ(sc.buf.at(59, 9).symbol, "┘");
  // Lines are cut at the right border, never wrapped.
  EXPECT_EQ(sc.Row(6), "│s - старт/стоп порта;   S - старт всех портов;            │");
  EXPECT_EQ(sc.Row(8), "│r - вкл/выкл пприем;    R - вкл прием на всех портах;     │");
}

TEST(DrawUi, TinyTerminalsCutTheScreenWithoutFault) {
  static const struct {
    uint16_t w, h;
    const char* top_left;
  } cases[] = {
      {0, 0, ""},
      {1, 1, "┘"},    // a one-cell popup: its corners share the cell
      {3, 2, "┌"},    // popup over everything
      {20, 5, "┌"},
      {200, 3, "╰"},  // popup in the middle; the table got one row
  };
  for (const auto& c : cases) {
    auto s = State({Port("S0"), Port("S1", false)});
    // All five sizes are lower than 17 rows, so the popup is open in each.
    s.help_shown = c.h < 17;  // the popup covers small screens from the top left
    s.rate_shown = true;
    Screen sc(c.w, c.h);
    sc.Draw(s);
    // An empty buffer has no cell to read; for 0x0 the case only requires that Draw returns.
    if (c.w && c.h) {
      EXPECT_EQ(sc.buf.at(0, 0).symbol, c.top_left) << c.w << "x" << c.h;
    }
  }
}

}  // namespace
}  // namespace vorn::atest
