#include "common/quoted.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace vorn {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

// Not printable: controls (C0, DEL, C1), the soft hyphen, the invisible
// format and layout characters (zero-width marks, line and paragraph
// separators, bidirectional controls, word joiners, the byte-order mark,
// annotation marks) and the private-use area.
bool Printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string QuotedText(std::string_view text) {
  // The decoder below trusts its input.
  std::string lossy;
  if (!utf8::IsValid(text)) {
    lossy = utf8::Lossy(text);
    text = lossy;
  }
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = NextCodePoint(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (Printable(cp)) {
      out.append(text.substr(start, i - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

std::string QuotedBytes(std::string_view bytes) {
  if (utf8::IsValid(bytes)) return QuotedText(bytes);
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

}  // namespace vorn
