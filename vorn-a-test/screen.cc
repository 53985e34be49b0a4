/*
 * Lays out and draws styled text on a grid of terminal cells, then turns the change from one grid
 * to the next into escape sequences. Split cuts an area into rectangles, Paragraph, Block and Line
 * draw into them, and their text reaches the cells through Buffer::SetString. Coordinates are
 * those of the screen, not of the widget or of the buffer's corner. A wide character keeps its
 * bytes in its first cell and leaves the second with an empty symbol; SetString sets this up, and
 * RowText and Diff count on it.
 */
#include "vorn-a-test/screen.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::atest::screen {
namespace {

// Next character of valid UTF-8 `s` from `i`: its bytes and code point.
// Callers pass text that went through the lossy decoder or is our own.
std::string_view NextChar(std::string_view s, size_t i, char32_t* cp) {
  // The lead byte gives the length, cut to what is left of `s`; `i` must be below its size. For
  // "─" (E2 94 80) n is 3 and v goes 0x2, 0x94, 0x2500.
  auto c = static_cast<uint8_t>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  n = std::min(n, s.size() - i);
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  *cp = v;
  return s.substr(i, n);
}

int FgCode(Color c) {
  switch (c) {
    case Color::Reset: return 39;
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::LightRed: return 91;
    case Color::LightGreen: return 92;
    case Color::LightYellow: return 93;
    case Color::LightBlue: return 94;
    case Color::LightMagenta: return 95;
    case Color::LightCyan: return 96;
    case Color::White: return 97;
  }
  return 39;
}

// Background codes are the foreground ones plus 10.
int BgCode(Color c) { return FgCode(c) + 10; }

// Starts from 0 (reset), so the sequence does not depend on the style set before it and default
// colours need no code. Bold red gives "\x1b[0;1;31m".
std::string Sgr(const Cell& c) {
  std::string s = "\x1b[0";
  if (c.mods & kBold) s += ";1";
  if (c.mods & kDim) s += ";2";
  if (c.mods & kItalic) s += ";3";
  if (c.mods & kUnderlined) s += ";4";
  if (c.mods & kReversed) s += ";7";
  if (c.fg != Color::Reset) s += fmt::format(";{}", FgCode(c.fg));
  if (c.bg != Color::Reset) s += fmt::format(";{}", BgCode(c.bg));
  return s + "m";
}

}  // namespace

// Lays `o` over this style: what `o` leaves unset stays. A modifier `o` adds leaves the removed
// set and the reverse, so bold here under an `o` that removes bold ends up removed.
Style Style::Patch(const Style& o) const {
  Style r = *this;
  if (o.fg) r.fg = o.fg;
  if (o.bg) r.bg = o.bg;
  r.add = (r.add & ~o.sub) | o.add;
  r.sub = (r.sub & ~o.add) | o.sub;
  return r;
}

void Cell::SetStyle(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  // Removal comes last, so a modifier in both sets ends up off.
  mods = (mods | s.add) & ~s.sub;
}

Rect Rect::Intersect(const Rect& o) const {
  uint16_t x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  uint16_t x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
  // Rectangles that only touch count as disjoint. Returning here also keeps the unsigned
  // subtractions below from wrapping.
  if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
  return Rect{x1, y1, uint16_t(x2 - x1), uint16_t(y2 - y1)};
}

// Columns a code point takes, from coarse ranges. What no range names counts as one column,
// control characters included.
int CharWidth(char32_t cp) {
  if (cp == 0) return 0;
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F))
    return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

int TextWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // At least one byte is consumed per turn, so the loop ends.
    i += NextChar(text, i, &cp).size();
    w += CharWidth(cp);
  }
  return w;
}

Buffer::Buffer(Rect area) { Resize(area); }

void Buffer::Resize(Rect area) {
  area_ = area;
  // A fresh vector: one kept from a larger size keeps its memory.
  std::vector<Cell>(area.area()).swap(cells_);
}

void Buffer::Reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// The position must lie inside the area. With the area at (10, 5) and 20 wide, (12, 6) is cell 1 *
// 20 + 2 = 22.
Cell& Buffer::at(uint16_t x, uint16_t y) {
  return cells_[size_t(y - area_.y) * area_.width + (x - area_.x)];
}
const Cell& Buffer::at(uint16_t x, uint16_t y) const {
  return cells_[size_t(y - area_.y) * area_.width + (x - area_.x)];
}

// Returns the column after the last one drawn, so the next piece of text can go on from there; `x`
// itself when nothing was drawn.
uint16_t Buffer::SetString(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                           int max_width) {
  if (y < area_.top() || y >= area_.bottom() || x < area_.left()) return x;
  // Signed on purpose: with `x` past the right edge the limit is negative and the first visible
  // character ends the loop.
  int limit = std::min<int>(max_width, area_.right() - x);
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    std::string_view ch = NextChar(text, i, &cp);
    i += ch.size();
    int w = CharWidth(cp);
    if (w == 0) continue;  // zero-width marks are dropped, not stacked
    // A wide character is never drawn by half: with a limit of 3, two of them use 2 columns and
    // the third stays as it was.
    if (used + w > limit) break;
    Cell& c = at(x + used, y);
    c.symbol.assign(ch);
    c.SetStyle(style);
    for (int k = 1; k < w; ++k) {
      Cell& t = at(x + used + k, y);
      t.symbol.clear();
      t.SetStyle(style);
    }
    used += w;
  }
  return x + used;
}

void Buffer::SetStyle(Rect area, const Style& style) {
  // Clipping first keeps at() within the cells.
  Rect r = area.Intersect(area_);
  for (uint16_t y = r.top(); y < r.bottom(); ++y)
    for (uint16_t x = r.left(); x < r.right(); ++x) at(x, y).SetStyle(style);
}

std::string Buffer::RowText(uint16_t y) const {
  std::string s;
  for (uint16_t x = area_.left(); x < area_.right(); ++x) s += at(x, y).symbol;
  return s;
}

// Builds what the terminal must receive to go from `prev` to `next`; equal buffers give an empty
// string. Cells are compared by position, so both areas must be equal.
std::string Diff(const Buffer& prev, const Buffer& next) {
  std::string out;
  const Rect& a = next.area();
  if (!(prev.area() == a)) return out;
  bool have_pos = false;
  uint16_t cx = 0, cy = 0;
  std::optional<Cell> pen;  // style currently set on the terminal
  for (uint16_t y = a.top(); y < a.bottom(); ++y) {
    // A changed wide character repaints the cell it covers, so the cell
    // after it is skipped; a wide one replaced by narrow ones repaints both.
    int skip = 0, invalidated = 0;
    for (uint16_t x = a.left(); x < a.right(); ++x) {
      const Cell& n = next.at(x, y);
      const Cell& p = prev.at(x, y);
      int w = n.symbol.empty() ? 1 : TextWidth(n.symbol);
      if (skip == 0 && (!(n == p) || invalidated > 0) && !n.symbol.empty()) {
        // A run of neighbouring cells needs one cursor move only. Terminal positions count from 1,
        // hence the + 1.
        if (!have_pos || cx != x || cy != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
        // With the symbol emptied, comparing cells compares only their style, and a run in one
        // style sends it once.
        Cell style_only = n;
        style_only.symbol.clear();
        if (!pen || !(*pen == style_only)) {
          out += Sgr(n);
          pen = style_only;
        }
        out += n.symbol;
        have_pos = true;
        // The terminal's cursor moves by the printed width, so the cell after a wide character
        // needs no move.
        cx = x + std::max(w, 1);
        cy = y;
      }
      int pw = p.symbol.empty() ? 1 : TextWidth(p.symbol);
      // Both counters must be updated for unchanged cells too. A wide character at column 0 sets
      // `skip` to 2 - 1 = 1, column 1 is passed over and brings it back to 0, and column 2 can be
      // drawn again.
      invalidated = std::max(pw, invalidated) - 1;
      skip = std::max(w, skip) - 1;
    }
  }
  if (!out.empty()) out += "\x1b[0m";
  return out;
}

// Gives one rectangle per constraint, in order and end to end. Each starts at its stated value,
// then sizes are cut or extended to fit.
std::vector<Rect> Split(Rect area, Direction dir, const std::vector<Constraint>& cs) {
  int total = dir == Direction::Vertical ? area.height : area.width;
  std::vector<int> size(cs.size());
  int sum = 0;
  for (size_t i = 0; i < cs.size(); ++i) sum += size[i] = cs[i].value;
  auto shrink = [&](Constraint::Kind kind, bool from_last) {
    for (size_t k = 0; k < cs.size() && sum > total; ++k) {
      size_t i = from_last ? cs.size() - 1 - k : k;
      if (cs[i].kind != kind) continue;
      int cut = std::min(size[i], sum - total);
      size[i] -= cut;
      sum -= cut;
    }
  };
  // Max parts give way first, then Min, and Length parts last, starting from the end. With 10 rows
  // for Length 3, Min 5, Length 4 the sum is 12, so Min loses 2 and the sizes are 3, 3, 4.
  shrink(Constraint::Kind::Max, false);
  shrink(Constraint::Kind::Min, false);
  shrink(Constraint::Kind::Length, true);
  // Spare room goes to the first Min alone; without one it stays unused at the end. With 24 rows,
  // Length 3, Min 1, Length 1 become 3, 20, 1.
  if (sum < total) {
    for (size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].kind == Constraint::Kind::Min) {
        size[i] += total - sum;
        break;
      }
    }
  }
  std::vector<Rect> out;
  int pos = dir == Direction::Vertical ? area.y : area.x;
  for (int s : size) {
    if (dir == Direction::Vertical)
      out.push_back(Rect{area.x, uint16_t(pos), area.width, uint16_t(s)});
    else
      out.push_back(Rect{uint16_t(pos), area.y, uint16_t(s), area.height});
    pos += s;
  }
  return out;
}

int Line::Width() const {
  int w = 0;
  for (const auto& s : spans) w += TextWidth(s.text);
  return w;
}

void Line::Render(Buffer& buf, uint16_t x, uint16_t y, uint16_t width) const {
  int w = Width();
  int offset = 0;
  // A line too wide for its room keeps offset 0 whatever its alignment, so it is cut on the right.
  // Centred, 5 columns in 10 start at (10 - 5) / 2 = 2.
  if (w < width) {
    if (alignment == Alignment::Center) offset = (width - w) / 2;
    if (alignment == Alignment::Right) offset = width - w;
  }
  uint16_t cx = x + offset;
  int left = width - offset;
  for (const auto& s : spans) {
    if (left <= 0) break;
    // The span's style wins over the line's. The returned column tells how much room was really
    // used.
    uint16_t end = buf.SetString(cx, y, s.text, style.Patch(s.style), left);
    left -= end - cx;
    cx = end;
  }
}

Rect Block::Inner(Rect a) const {
  // Below 2 there is no room for both borders, and the subtraction would wrap.
  if (a.width < 2 || a.height < 2) return Rect{a.x, a.y, 0, 0};
  return Rect{uint16_t(a.x + 1), uint16_t(a.y + 1), uint16_t(a.width - 2),
              uint16_t(a.height - 2)};
}

void Block::Render(Buffer& buf, Rect area) const {
  area = area.Intersect(buf.area());
  // A non-empty area is what makes the last column and row computed below valid.
  if (area.area() == 0) return;
  buf.SetStyle(area, style);
  bool round = border_type == BorderType::Rounded;
  const char* h = "─";
  const char* v = "│";
  uint16_t l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
  for (uint16_t x = l; x <= r; ++x) {
    buf.SetString(x, t, h, border_style, 1);
    buf.SetString(x, b, h, border_style, 1);
  }
  for (uint16_t y = t; y <= b; ++y) {
    buf.SetString(l, y, v, border_style, 1);
    buf.SetString(r, y, v, border_style, 1);
  }
  // Corners come after the edges, which have both written to these cells.
  buf.SetString(l, t, round ? "╭" : "┌", border_style, 1);
  buf.SetString(r, t, round ? "╮" : "┐", border_style, 1);
  buf.SetString(l, b, round ? "╰" : "└", border_style, 1);
  buf.SetString(r, b, round ? "╯" : "┘", border_style, 1);
  // The title overwrites the top border between the corners. Where its style sets no colour, the
  // border's shows through.
  if (title && area.width > 2) title->Render(buf, l + 1, t, area.width - 2);
}

void Paragraph::Render(Buffer& buf, Rect area) const {
  area = area.Intersect(buf.area());
  buf.SetStyle(area, style);
  Rect inner = area;
  if (block) {
    block->Render(buf, area);
    inner = block->Inner(area);
  }
  // One line per row, without wrapping; lines beyond the inner height are dropped.
  for (size_t i = 0; i < lines.size() && i < inner.height; ++i)
    lines[i].Render(buf, inner.x, uint16_t(inner.y + i), inner.width);
}

// Setting a style leaves the symbols in place, so an area to be drawn over is emptied with this
// first.
void Clear(Buffer& buf, Rect area) {
  Rect r = area.Intersect(buf.area());
  for (uint16_t y = r.top(); y < r.bottom(); ++y)
    for (uint16_t x = r.left(); x < r.right(); ++x) buf.at(x, y).Reset();
}

}  // namespace vorn::atest::screen
