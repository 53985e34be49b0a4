// The console's drawing layer: a grid of styled cells, the difference
// between two grids as terminal output, a row/column layout solver and the
// few widgets the tester draws (bordered blocks, styled lines, paragraphs,
// clearing an area for a popup). Widgets only write into a Buffer; nothing
// here does I/O, so a screen can be drawn into memory and read back.
// Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::atest::screen {

enum class Color : uint8_t {
  Reset, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray,
  DarkGray, LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White,
};

enum Modifier : uint16_t {
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kUnderlined = 1 << 3,
  kReversed = 1 << 4,
};

// A patch: unset colours and modifiers leave what is below unchanged.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  uint16_t add = 0;
  uint16_t sub = 0;

  static Style Fg(Color c) { return Style{c, std::nullopt, 0, 0}; }
  Style& Bg(Color c) { bg = c; return *this; }
  Style& Add(uint16_t m) { add |= m; sub &= ~m; return *this; }
  // `other` laid over this one.
  Style Patch(const Style& other) const;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string symbol = " ";  // one character; "" for the right half of a wide one
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  uint16_t mods = 0;

  void SetStyle(const Style& s);
  void Reset() { *this = Cell{}; }
  bool operator==(const Cell&) const = default;
};

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint16_t left() const { return x; }
  uint16_t right() const { return x + width; }
  uint16_t top() const { return y; }
  uint16_t bottom() const { return y + height; }
  uint32_t area() const { return uint32_t(width) * height; }
  Rect Intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

// Display width of one character (0, 1 or 2 columns).
int CharWidth(char32_t cp);
// Display width of a UTF-8 text.
int TextWidth(std::string_view text);

class Buffer {
 public:
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  Cell& at(uint16_t x, uint16_t y);
  const Cell& at(uint16_t x, uint16_t y) const;
  const std::vector<Cell>& cells() const { return cells_; }

  // Blank cells over `area`; memory of a larger size is released.
  void Resize(Rect area);
  void Reset();  // every cell blank, no style
  // Writes `text` from (x, y), at most `max_width` columns and never past
  // the buffer's right edge, patching `style` over the cells it writes.
  // Returns the column after the last cell written.
  uint16_t SetString(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                     int max_width);
  void SetStyle(Rect area, const Style& style);

  // Row y as text (wide characters once), for tests and debugging.
  std::string RowText(uint16_t y) const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

// Terminal output that turns the screen `prev` into `next`: cursor moves,
// SGR changes and the symbols of the changed cells only, then a style
// reset. Empty when nothing changed. Both buffers have the same area.
std::string Diff(const Buffer& prev, const Buffer& next);

// --- layout ---

struct Constraint {
  enum class Kind { Length, Min, Max };
  Kind kind;
  uint16_t value;
  static Constraint Length(uint16_t v) { return {Kind::Length, v}; }
  static Constraint Min(uint16_t v) { return {Kind::Min, v}; }
  static Constraint Max(uint16_t v) { return {Kind::Max, v}; }
};

enum class Direction { Vertical, Horizontal };

// Splits `area` along `dir`. Lengths and maxima are taken as asked, the
// first Min item takes what is left over (if none, the rest stays unused
// at the end). When the space is short, Max items shrink first, then Min
// items, then Length items from the last one.
std::vector<Rect> Split(Rect area, Direction dir, const std::vector<Constraint>& constraints);

// --- widgets ---

enum class Alignment { Left, Center, Right };

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  Style style;
  Alignment alignment = Alignment::Left;

  Line() = default;
  Line(std::string text, Style s = {}) : spans{Span{std::move(text), {}}}, style(s) {}
  Line(std::vector<Span> sp) : spans(std::move(sp)) {}
  int Width() const;
  // Writes the line at (x, y) within `width` columns, by its alignment.
  void Render(Buffer& buf, uint16_t x, uint16_t y, uint16_t width) const;
};

enum class BorderType { Plain, Rounded };

struct Block {
  BorderType border_type = BorderType::Plain;
  Style border_style;
  Style style;
  std::optional<Line> title;

  Rect Inner(Rect area) const;
  void Render(Buffer& buf, Rect area) const;
};

// Lines without wrapping: a long line is cut at the right edge.
struct Paragraph {
  std::vector<Line> lines;
  Style style;
  std::optional<Block> block;

  void Render(Buffer& buf, Rect area) const;
};

// Resets every cell of `area` (symbol and style), for popups.
void Clear(Buffer& buf, Rect area);

}  // namespace vorn::atest::screen
