/*
 * Builds each frame from scratch: draw_ui empties the buffer, splits it into areas, paints them,
 * and draws the help popup last because it lies over the rest. DrawTable works in two passes. In
 * the first, PortLine turns each port into a styled line and also hands back the raw name and the
 * raw peer name. The second compares those names across all ports, so it can start only when every
 * row exists, and it recolours peer cells in the finished rows. Raw names serve only for this
 * matching; the drawn copies go through utf8::ReplaceControl.
 */
#include "vorn-a-test/ui.h"

#include <time.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/utf8.h"

namespace vorn::atest {
namespace {

using screen::Alignment;
using screen::Block;
using screen::BorderType;
using screen::Color;
using screen::Constraint;
using screen::Direction;
using screen::Line;
using screen::Paragraph;
using screen::Rect;
using screen::Span;
using screen::Style;

constexpr std::string_view kHeader =
    "Port  | Peer |Signals FlowControl| Tx bytes| Rx bytes|Errors|Tx Bps|Rx Bps|Tx Buf|Rx Buf|state";
constexpr std::string_view kHint =
    "h-помощь|q-выход|s,t,r,i-вкл/выкл порт,передачу,прием,индикацию|SHIFT-вкл все|CTRL-выкл "
    "все|⇧⇩-навигация";
// The comparison with this limit is strict, so a peer last heard exactly 7 s ago is already gone
// from the row.
constexpr float kPeerShownSeconds = 7.0f;
// The 15 entries of kHelpLines plus the top and bottom borders. Adding or removing a help line
// must change this too, or the popup cuts its text or leaves blank rows.
constexpr uint16_t kHelpHeight = 17;

const char* const kHelpLines[] = {
    "Тестер асинхронных портов v0.1.5",
    "",
    "ESC - Закрыть окно помощи",
    "q - Выход из программы",
    "",
    "s - старт/стоп порта;   S - старт всех портов;            С-s - остановить все порты",
    "t - вкл/выкл передачу;  T - вкл передачу на всех портах;  C-t - выкл передачу на всех портах",
    "r - вкл/выкл пприем;    R - вкл прием на всех портах;     C-r - выкл прием на всех портах",
    "i - вкл/выкл индикацию; I - вкл индикацию на всех портах; C-i - выкл индикацию на всех портах",
    "y,Y,C-y - тоже что и t,T,C-t, удобно при работе из браузера",
    "",
    "c - очистить статистику; C-c - очистить статистику всех портов",
    "f - уменьшить частоту обновления экрана; F - увеличить частоту обновления экрана",
    "",
    "vorn-a-test",
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "Порт" gives 4 although
// it takes 8 bytes.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Left-aligned in `width` characters; a longer text stays whole.
std::string PadRight(std::string s, size_t width) {
  size_t n = CharCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// The width is a minimum: 4294967295 in a 9-column field keeps all 10 digits and pushes the rest
// of the row right by one.
std::string Number(uint32_t v, int width) { return fmt::format("{:>{}}", v, width); }

// A known level decides the colour by itself; indication_off matters only while the line has no
// value.
Style LineColour(const std::optional<bool>& line, bool indication_off) {
  if (!line) return Style::Fg(indication_off ? Color::Cyan : Color::White);
  return Style::Fg(*line ? Color::Green : Color::Red);
}

Style ErrorColour(uint32_t errors) {
  if (errors <= 1) return Style::Fg(Color::White);
  if (errors <= 10) return Style::Fg(Color::Yellow);
  return Style::Fg(Color::Red);
}

// Every result is six columns wide, so the byte counts after it start at the same place in each
// row.
std::string FlowText(const std::optional<FlowControl>& f) {
  if (!f) return " unkn ";
  switch (*f) {
    case FlowControl::None: return " none ";
    case FlowControl::Software: return " soft ";
    case FlowControl::Hardware: return " hard ";
  }
  return " unkn ";
}

struct PeerEntry {
  size_t row;
  std::string shown;
};

// Index of the peer cell among the spans PortLine builds for a used port; it must follow any
// reordering there.
constexpr size_t kPeerPiece = 1;

// One port's line and its peer entry, built under the port's lock.
Line PortLine(PortState& p, std::chrono::steady_clock::time_point now, std::string* key,
              std::string* shown_peer) {
  // Held until the line is built, so the values in one row belong together. DrawTable visits the
  // ports one by one, so two of these locks are never held at once.
  std::lock_guard lock(p.mutex);
  *key = p.name;
  std::string name = utf8::ReplaceControl(p.name);
  if (!p.used) {
    std::string text = p.busy ? "Порт занят другими процессами: " + utf8::ReplaceControl(*p.busy)
                              : std::string("Не используется");
    // An empty name keeps this row out of the peer check, which matters because its span at
    // kPeerPiece is the status text.
    shown_peer->clear();
    // 14 columns are the 5 of the name plus the 9 of the peer cell in a used row, so the text
    // starts where the signals would.
    return Line(std::vector<Span>{{PadRight(name, 14), Style::Fg(Color::White)},
                                  {text, Style::Fg(Color::Yellow)}});
  }
  float age = std::chrono::duration<float>(now - p.last_peer).count();
  std::string peer_cell(9, ' ');
  shown_peer->clear();
  if (!p.peer.empty() && age < kPeerShownSeconds) {
    peer_cell = "<-> " + PadRight(utf8::ReplaceControl(p.peer), 5);
    *shown_peer = p.peer;
  }
  std::string state = p.stopped ? "DOWN " : "UP ";
  if (p.rx_off) state += "NO_RX ";
  if (p.tx_off) state += "NO_TX ";
  return Line(std::vector<Span>{
      {PadRight(name, 5), {}},
      {peer_cell, {}},
      {"CD ", LineColour(p.cd, p.indication_off)},
      {"CTS ", LineColour(p.cts, p.indication_off)},
      {"DSR ", LineColour(p.dsr, p.indication_off)},
      {"RI ", LineColour(p.ri, p.indication_off)},
      {FlowText(p.flow_control), {}},
      {Number(p.tx_bytes, 9), {}},
      {Number(p.rx_bytes, 9), {}},
      {Number(p.errors, 6), ErrorColour(p.errors)},
      {Number(p.tx_bps, 6), {}},
      {Number(p.rx_bps, 6), {}},
      {Number(p.tx_buf, 6), {}},
      {Number(p.rx_buf, 6), {}},
      {state, {}},
      {utf8::ReplaceControl(p.path), Style::Fg(Color::Cyan)},
  });
}

void DrawTable(screen::Buffer& buf, Rect area, const ConsoleState& s,
               std::chrono::steady_clock::time_point now) {
  std::vector<Line> rows;
  std::map<std::string, PeerEntry> peers;
  for (size_t i = 0; i < s.ports.size(); ++i) {
    std::string key, shown;
    Line line = PortLine(*s.ports[i], now, &key, &shown);
    // Names are the keys: if two ports share one, the later row replaces the earlier in the peer
    // check.
    peers[key] = PeerEntry{i, shown};
    if (i == s.selected)
      for (Span& sp : line.spans) sp.style.Bg(Color::DarkGray);
    rows.push_back(std::move(line));
  }
  // A port that hears a peer which does not hear it back is marked.
  for (const auto& [name, entry] : peers) {
    if (entry.shown.empty()) continue;
    // If C shows A but A shows B, C's cell turns yellow. A peer that is no port here, or whose own
    // peer is not shown at the moment, has the same effect.
    auto other = peers.find(entry.shown);
    if (other == peers.end() || other->second.shown != name)
      rows[entry.row].spans[kPeerPiece].style.fg = Color::Yellow;
  }
  Paragraph table;
  table.lines.push_back(Line(std::string(kHeader), Style::Fg(Color::Cyan)));
  for (Line& l : rows) table.lines.push_back(std::move(l));
  table.lines.push_back(Line(std::string(kHeader), Style::Fg(Color::Cyan)));
  Block block;
  block.border_type = BorderType::Rounded;
  block.border_style = Style::Fg(Color::Cyan);
  Line title(fmt::format("Проверка асинхронных портов ({})", s.opt.baud_rate));
  title.alignment = Alignment::Center;
  block.title = title;
  table.block = block;
  table.Render(buf, area);
}

void DrawHelp(screen::Buffer& buf) {
  const Rect frame = buf.area();
  std::vector<Line> lines;
  int widest = 0;
  for (const char* text : kHelpLines) {
    lines.emplace_back(text);
    widest = std::max(widest, lines.back().Width());
  }
  lines.front().style.Add(screen::kBold);
  lines.front().alignment = Alignment::Center;
  lines.back().style.Add(screen::kItalic);
  lines.back().alignment = Alignment::Right;

  uint16_t width = uint16_t(std::min<int>(widest + 2, frame.width));
  uint16_t height = std::min<uint16_t>(kHelpHeight, frame.height);
  uint16_t x = frame.width > width ? (frame.width - width) / 2 : 0;
  uint16_t y = frame.height > kHelpHeight ? (frame.height - kHelpHeight) / 2 : 0;
  Rect popup{uint16_t(frame.x + x), uint16_t(frame.y + y), width, height};

  screen::Clear(buf, popup);
  Paragraph help;
  help.lines = std::move(lines);
  help.style = Style::Fg(Color::Yellow);
  Block block;
  block.border_type = BorderType::Plain;
  block.border_style = Style::Fg(Color::Red);
  Line title("Помощь", Style::Fg(Color::Yellow).Add(screen::kBold));
  block.title = title;
  help.block = block;
  help.Render(buf, popup);
}

}  // namespace

void draw_ui(screen::Buffer& buf, const ConsoleState& s,
             std::chrono::steady_clock::time_point now, const std::string& clock) {
  buf.Reset();
  const Rect frame = buf.area();
  // Two borders and two header lines add 4 rows, so 2 ports need 6. The clamp comes before the
  // cast, so a huge port count cannot wrap round to a short table.
  uint16_t table_rows = uint16_t(std::min<size_t>(s.ports.size() + 4, UINT16_MAX));
  auto areas = screen::Split(frame, Direction::Vertical,
                             {Constraint::Max(table_rows), Constraint::Length(1),
                              Constraint::Length(1)});
  auto bottom = screen::Split(areas[2], Direction::Horizontal,
                              {Constraint::Min(20), Constraint::Length(9)});

  DrawTable(buf, areas[0], s, now);
  Paragraph{{Line(s.cpu_load)}, {}, {}}.Render(buf, areas[1]);
  Paragraph{{Line(std::string(kHint))}, Style::Fg(Color::Cyan), {}}.Render(buf, bottom[0]);
  // Both forms fill the 9-column corner: a divider of 3 gives "   3.33Hz", and the 8 characters of
  // the clock get a leading space.
  std::string corner = s.rate_shown ? fmt::format("{:>7.2f}Hz", 10.0 / double(s.divider))
                                    : " " + clock;
  Paragraph{{Line(corner)}, Style::Fg(Color::Cyan), {}}.Render(buf, bottom[1]);

  if (s.help_shown) DrawHelp(buf);
}

std::string ClockText() {
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace vorn::atest
