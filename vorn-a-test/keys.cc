/*
 * Turns raw terminal bytes into input events. Feed appends new bytes to pending_ and loops over
 * them: outside a paste, DecodeOne looks at the front and returns a Step that says what was found
 * and how many bytes it took, while inside a paste TakePaste moves the bytes to paste_ instead. A
 * sequence cut at the end stays in pending_ for the next Feed, or until the caller gives up on it
 * through Expire. An open paste is finished by its end mark or by EndOpenPaste. The free functions
 * keep no state; it all lives in Decoder.
 */
#include "vorn-a-test/keys.h"

#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"

namespace vorn::atest::keys {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is garbage, not a key that is still coming.
constexpr size_t kMaxCsi = 64;
// Paste bytes are taken in steps of this size, so dropping them never
// holds more than one step beyond the bound.
constexpr size_t kMaxPasteStep = 4096;

// Knows ASCII capitals and the Cyrillic range U+0400 to U+042F; other capitals, such as accented
// Latin ones, get no SHIFT.
bool IsUpper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0x400 && c <= 0x42F);
}

KeyEvent Key(Code code, uint8_t mods = kNone, char32_t ch = 0) {
  return KeyEvent{code, ch, mods, Kind::Press};
}

KeyEvent CharKey(char32_t c, uint8_t mods = kNone) {
  if (IsUpper(c)) mods |= kShift;
  return Key(Code::Char, mods, c);
}

// Outcome of decoding at the front of the input.
struct Step {
  // Incomplete takes no bytes, so the sequence is decoded again from its start once more input is
  // there. PasteStart takes the start mark and carries no event.
  enum class What { Event, Skip, Incomplete, PasteStart } what = What::Skip;
  size_t used = 0;
  InputEvent event;
};

Step Event(size_t used, KeyEvent k) {
  Step s{Step::What::Event, used, {}};
  s.event.key = k;
  return s;
}
Step Skip(size_t used) { return Step{Step::What::Skip, used, {}}; }
Step Incomplete() { return Step{Step::What::Incomplete, 0, {}}; }

// xterm's modifier parameter: 1 + a bit set.
uint8_t ModsFromParam(unsigned p) {
  if (p < 1) return kNone;
  // The bit order differs from Mod (here ALT is 2 and CONTROL 4), so the bits are mapped one by
  // one. Parameter 5 leaves 4, which is CONTROL.
  unsigned bits = p - 1;
  uint8_t m = kNone;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kControl;
  if (bits & 8) m |= kSuper;
  if (bits & 16) m |= kHyper;
  if (bits & 32) m |= kMeta;
  return m;
}

Kind KindFromParam(unsigned p) {
  return p == 2 ? Kind::Repeat : p == 3 ? Kind::Release : Kind::Press;
}

// Parameters split at ';', each with its ':' sub-parameters.
std::vector<std::vector<unsigned>> Params(std::string_view text) {
  // There is at least one parameter with one value, so back() is valid even for empty text.
  // "115;1:3" becomes {115}, {1, 3}.
  std::vector<std::vector<unsigned>> out(1, std::vector<unsigned>(1, 0));
  for (char c : text) {
    if (c == ';') {
      out.emplace_back(1, 0);
    } else if (c == ':') {
      out.back().push_back(0);
    } else if (c >= '0' && c <= '9') {
      unsigned& v = out.back().back();
      // Digits are ignored once the value reaches 100000, so it stays at 999999 or below and a
      // long run of digits cannot overflow it.
      if (v < 100000) v = v * 10 + unsigned(c - '0');
    }
  }
  return out;
}

std::optional<KeyEvent> CsiKey(std::string_view params, char final) {
  auto p = Params(params);
  auto param = [&](size_t i, size_t sub, unsigned dflt) {
    // An explicit 0 counts as absent, the same as an empty parameter, so both take the default.
    if (i < p.size() && sub < p[i].size() && p[i][sub] != 0) return p[i][sub];
    return dflt;
  };
  uint8_t mods = ModsFromParam(param(1, 0, 1));
  Kind kind = KindFromParam(param(1, 1, 1));
  std::optional<KeyEvent> k;
  switch (final) {
    case 'A': k = Key(Code::Up, mods); break;
    case 'B': k = Key(Code::Down, mods); break;
    case 'C': k = Key(Code::Right, mods); break;
    case 'D': k = Key(Code::Left, mods); break;
    case 'H': k = Key(Code::Home, mods); break;
    case 'F': k = Key(Code::End, mods); break;
    case 'Z': k = Key(Code::BackTab, mods | kShift); break;
    case 'P': case 'Q': case 'R': case 'S':
      k = Key(Code::F, mods, char32_t(final - 'P' + 1));
      break;
    case '~': {
      switch (param(0, 0, 0)) {
        case 1: case 7: k = Key(Code::Home, mods); break;
        case 2: k = Key(Code::Insert, mods); break;
        case 3: k = Key(Code::Delete, mods); break;
        case 4: case 8: k = Key(Code::End, mods); break;
        case 5: k = Key(Code::PageUp, mods); break;
        case 6: k = Key(Code::PageDown, mods); break;
        case 11: case 12: case 13: case 14: case 15:
          // The numbers skip 16 and 22, hence three offsets: 15 - 10 is F5, 17 - 11 is F6, 23 - 12
          // is F11.
          k = Key(Code::F, mods, param(0, 0, 0) - 10);
          break;
        case 17: case 18: case 19: case 20: case 21:
          k = Key(Code::F, mods, param(0, 0, 0) - 11);
          break;
        case 23: case 24:
          k = Key(Code::F, mods, param(0, 0, 0) - 12);
          break;
        default: break;
      }
      break;
    }
    case 'u': {
      // Characters here are built with Key, not CharKey: SHIFT comes from the modifier parameter
      // alone, not from the letter's case. Control codes other than those named below give no key.
      unsigned cp = param(0, 0, 0);
      if (cp == 27) k = Key(Code::Esc, mods);
      else if (cp == 13) k = Key(Code::Enter, mods);
      else if (cp == 9) k = Key(Code::Tab, mods);
      else if (cp == 127 || cp == 8) k = Key(Code::Backspace, mods);
      else if (cp >= 0x20 && cp < 0x110000) k = Key(Code::Char, mods, cp);
      break;
    }
    default: break;
  }
  if (k) k->kind = kind;
  return k;
}

Step DecodeCsi(std::string_view s) {
  // s starts with ESC [
  if (s.size() >= 3 && s[2] == 'M') {  // X10 mouse report: three bytes follow
    // This must come before the general scan, which would take M as the final byte and leave the
    // three report bytes to be read as typed keys.
    return s.size() < 6 ? Incomplete() : Skip(6);
  }
  size_t i = 2;
  while (i < s.size() && i < kMaxCsi) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    // The offending byte is not consumed. In ESC [ 1 ESC [ A the first three bytes are dropped and
    // the rest still decodes as Up.
    if (c < 0x20 || c > 0x3F) return Skip(i);  // not a CSI after all
    ++i;
  }
  // Tested before the check for missing input, so 64 bytes without a final byte are dropped rather
  // than held for more.
  if (i >= kMaxCsi) return Skip(i);
  if (i >= s.size()) return Incomplete();
  std::string_view params = s.substr(2, i - 2);
  char final = s[i];
  size_t used = i + 1;
  if (params == "200" && final == '~') return Step{Step::What::PasteStart, used, {}};
  if (params.empty() && (final == 'I' || final == 'O')) {
    Step st{Step::What::Event, used, {}};
    st.event.type = final == 'I' ? InputEvent::Type::FocusGained : InputEvent::Type::FocusLost;
    return st;
  }
  // Private sequences, such as mouse reports starting with '<', are swallowed whole; their final
  // letter must not be taken for a key.
  if (!params.empty() && (params[0] == '<' || params[0] == '?')) return Skip(used);
  auto k = CsiKey(params, final);
  return k ? Event(used, *k) : Skip(used);
}

Step DecodeChar(std::string_view s, uint8_t extra) {
  auto c = static_cast<unsigned char>(s[0]);
  switch (c) {
    case '\r': return Event(1, Key(Code::Enter, extra));
    case '\t': return Event(1, Key(Code::Tab, extra));
    case 0x7F: return Event(1, Key(Code::Backspace, extra));
    case 0: return Event(1, Key(Code::Char, extra | kControl, ' '));
    default: break;
  }
  // In raw mode a line feed is CONTROL and j, a backspace byte CONTROL and h.
  if (c >= 0x01 && c <= 0x1A) return Event(1, Key(Code::Char, extra | kControl, 'a' + c - 1));
  // 0x1C to 0x1F become CONTROL with '4' to '7'. 0x1B does not get here, because DecodeOne handles
  // ESC before calling.
  if (c >= 0x1C && c <= 0x1F) return Event(1, Key(Code::Char, extra | kControl, '4' + c - 0x1C));
  if (c < 0x80) return Event(1, CharKey(c, extra));
  size_t ready = utf8::CompletePrefix(s);
  if (ready == 0) return Incomplete();
  // Decode one whole character, or give up one invalid byte.
  size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n <= ready && utf8::IsValid(s.substr(0, n))) {
    // The lead byte gives its low bits and each later byte six more: D0 B6 is 0x10 << 6 | 0x36 =
    // 0x436, 'ж'.
    char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return Event(n, CharKey(cp, extra));
  }
  // Dropping a single byte lets decoding resume at the next one, so a valid character right after
  // a bad byte is kept.
  return Skip(1);
}

// A sequence cut at the end of `s` is incomplete; the caller decides when
// its rest is no longer coming (Decoder::Expire).
Step DecodeOne(std::string_view s) {
  if (s[0] != '\x1b') return DecodeChar(s, kNone);
  if (s.size() == 1) return Incomplete();
  if (s[1] == '[') return DecodeCsi(s);
  if (s[1] == 'O') {
    // ESC O may also be ALT with a capital O. Only silence can tell them apart, so that reading is
    // left to Expire.
    if (s.size() < 3) return Incomplete();
    switch (s[2]) {
      case 'A': return Event(3, Key(Code::Up));
      case 'B': return Event(3, Key(Code::Down));
      case 'C': return Event(3, Key(Code::Right));
      case 'D': return Event(3, Key(Code::Left));
      case 'H': return Event(3, Key(Code::Home));
      case 'F': return Event(3, Key(Code::End));
      case 'P': case 'Q': case 'R': case 'S':
        return Event(3, Key(Code::F, kNone, char32_t(s[2] - 'P' + 1)));
      default: return Skip(3);
    }
  }
  // Only the first ESC is taken, since the second may open a sequence of its own: ESC ESC [ A
  // gives Esc, then Up.
  if (s[1] == '\x1b') return Event(1, Key(Code::Esc));
  Step st = DecodeChar(s.substr(1), kAlt);
  // Counts the ESC in front, which DecodeChar did not see. This holds for skipped bytes too, so
  // ESC goes together with the invalid byte after it.
  if (st.what != Step::What::Incomplete) st.used += 1;
  return st;
}

std::string CodeName(const KeyEvent& k) {
  switch (k.code) {
    case Code::Char: {
      std::string s;
      char32_t c = k.ch;
      if (c < 0x80) s += char(c);
      else if (c < 0x800) s += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      else if (c < 0x10000)
        s += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      else
        s += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)),
              char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      return fmt::format("Char('{}')", s);
    }
    case Code::Up: return "Up";
    case Code::Down: return "Down";
    case Code::Left: return "Left";
    case Code::Right: return "Right";
    case Code::Home: return "Home";
    case Code::End: return "End";
    case Code::PageUp: return "PageUp";
    case Code::PageDown: return "PageDown";
    case Code::Insert: return "Insert";
    case Code::Delete: return "Delete";
    case Code::Tab: return "Tab";
    case Code::BackTab: return "BackTab";
    case Code::Enter: return "Enter";
    case Code::Backspace: return "Backspace";
    case Code::Esc: return "Esc";
    case Code::F: return fmt::format("F({})", unsigned(k.ch));
  }
  // Reached only for a value outside the enum, as the switch names every Code.
  return "?";
}

}  // namespace

std::string DebugString(const KeyEvent& k) {
  std::string s = CodeName(k);
  static constexpr std::pair<uint8_t, const char*> kNames[] = {
      {kShift, "SHIFT"}, {kControl, "CONTROL"}, {kAlt, "ALT"},
      {kSuper, "SUPER"}, {kHyper, "HYPER"},     {kMeta, "META"}};
  for (auto [bit, name] : kNames)
    if (k.mods & bit) s += fmt::format(" {}", name);
  if (k.kind == Kind::Repeat) s += " repeat";
  if (k.kind == Kind::Release) s += " release";
  return s;
}

bool Decoder::TakePaste(std::string_view& s, std::vector<InputEvent>& out) {
  constexpr size_t kMarkRest = kPasteEnd.size() - 1;
  while (!s.empty()) {
    const size_t old = paste_.size();
    const size_t take = std::min(s.size(), kMaxPasteStep);
    paste_.append(s.substr(0, take));
    // Search only the new bytes and an end mark begun just before them.
    size_t from = old < kMarkRest ? 0 : old - kMarkRest;
    size_t end = paste_.find(kPasteEnd, from);
    if (end != std::string::npos) {
      // `end` counts from the start of paste_, so the bytes held earlier are subtracted. With "ab"
      // ESC "[20" held (6 bytes) and "1~q" arriving, end is 2 and 2 + 6 - 6 = 2 bytes go, leaving
      // "q".
      s.remove_prefix(end + kPasteEnd.size() - old);
      EndPaste(end, out);
      return true;
    }
    s.remove_prefix(take);
    // Past the bound only the last bytes stay, where an end mark may have
    // begun; the rest of the paste is dropped.
    if (paste_.size() > kMaxPaste + kMarkRest)
      paste_.erase(kMaxPaste, paste_.size() - kMaxPaste - kMarkRest);
  }
  return false;
}

void Decoder::EndPaste(size_t text, std::vector<InputEvent>& out) {
  InputEvent e;
  e.type = InputEvent::Type::Paste;
  // The cap is needed because paste_ can run past kMaxPaste by the latest step and the few bytes
  // kept to spot an end mark.
  e.paste = utf8::Lossy(std::string_view(paste_).substr(0, std::min(text, kMaxPaste)));
  out.push_back(std::move(e));
  paste_.clear();
  // clear() alone keeps the capacity, so this asks for the memory of a large paste to be given
  // back.
  paste_.shrink_to_fit();
  in_paste_ = false;
}

std::vector<InputEvent> Decoder::EndOpenPaste() {
  std::vector<InputEvent> out;
  if (!in_paste_) return out;
  // What is held may end in the first bytes of an end mark: still text.
  EndPaste(paste_.size(), out);
  return out;
}

std::vector<InputEvent> Decoder::Expire() {
  std::vector<InputEvent> out;
  if (!waiting()) return out;
  const std::string held = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly; otherwise waiting()
  // could stay true.
  pending_.clear();
  InputEvent e;
  if (held == "\x1b") {
    e.key = Key(Code::Esc);
    out.push_back(e);
  } else if (held == "\x1bO" || held == "\x1b[") {
    // CharKey adds SHIFT for a capital, so ESC O gives SHIFT ALT while ESC [ gives ALT only.
    e.key = CharKey(static_cast<unsigned char>(held[1]), kAlt);
    out.push_back(e);
  }
  return out;
}

std::vector<InputEvent> Decoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<InputEvent> out;
  // A view into pending_, which therefore must not change until the loop is done.
  std::string_view s = pending_;
  while (!s.empty()) {
    if (in_paste_) {
      // False means that all of `s` was taken, so pending_ ends up empty while a paste is open.
      if (!TakePaste(s, out)) break;
      continue;
    }
    Step st = DecodeOne(s);
    if (st.what == Step::What::Incomplete) break;
    if (st.what == Step::What::Event) out.push_back(std::move(st.event));
    if (st.what == Step::What::PasteStart) in_paste_ = true;
    // At least one byte goes each round, so the loop ends even if a step reports none used.
    s.remove_prefix(std::max<size_t>(st.used, 1));
  }
  // The rest is copied to a new string first, because `s` points into the one being assigned.
  pending_ = std::string(s);
  return out;
}

}  // namespace vorn::atest::keys
