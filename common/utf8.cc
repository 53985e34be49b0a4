#include "common/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace vorn::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid character at the front of `s`, or 0 when the front is
// invalid; `*subpart` gets the length of the maximal invalid subpart, or, when
// `s` ends early, how many of the bytes could still start a character.
struct Step {
  size_t valid = 0;      // length of a valid character, else 0
  size_t consumed = 0;   // bytes to skip when invalid
  bool truncated = false;  // a valid prefix of a character cut by the end
  char32_t cp = 0;
};

Step Next(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {1, 0, false, c};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, 0};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0, i, true, 0};
    uint8_t x = b(i);
    uint8_t l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    if (x < l || x > h) return {0, i, false, 0};
    cp = (cp << 6) | (x & 0x3F);
  }
  return {need + 1, 0, false, cp};
}

template <typename OnChar, typename OnInvalid>
void Walk(std::string_view s, OnChar on_char, OnInvalid on_invalid) {
  while (!s.empty()) {
    Step st = Next(s);
    if (st.valid) {
      on_char(s.substr(0, st.valid), st.cp);
      s.remove_prefix(st.valid);
    } else {
      on_invalid();
      s.remove_prefix(st.consumed);
    }
  }
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters that reorder or break a line when a log is read.
bool IsLayoutControl(char32_t cp) {
  return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool IsValid(std::string_view bytes) {
  bool ok = true;
  Walk(bytes, [](std::string_view, char32_t) {}, [&] { ok = false; });
  return ok;
}

std::string Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Walk(bytes, [&](std::string_view ch, char32_t) { out.append(ch); },
       [&] { out.append(kReplacement); });
  return out;
}

size_t CompletePrefix(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    Step st = Next(bytes.substr(pos));
    if (st.truncated) return pos;
    pos += st.valid ? st.valid : st.consumed;
  }
  return pos;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Walk(text,
       [&](std::string_view ch, char32_t cp) {
         if (!IsControl(cp) && !IsLayoutControl(cp) && cp != '\\') return out.append(ch), void();
         switch (cp) {
           case '\\': out += "\\\\"; break;
           case '\n': out += "\\n"; break;
           case '\r': out += "\\r"; break;
           case '\t': out += "\\t"; break;
           default: out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
         }
       },
       [&] { out.append(kReplacement); });
  return out;
}

std::string ForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return EscapeControl(text);
  size_t keep = CompletePrefix(text.substr(0, limit));
  std::string out = EscapeControl(text.substr(0, keep));
  out += fmt::format("...[{} more bytes]", text.size() - keep);
  return out;
}

std::string ReplaceControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Walk(text,
       [&](std::string_view ch, char32_t cp) {
         out.append(IsControl(cp) ? kReplacement : ch);
       },
       [&] { out.append(kReplacement); });
  return out;
}

}  // namespace vorn::utf8
