// Decoding of the bytes a terminal sends in raw mode into key, focus and
// paste events: control bytes, UTF-8 characters, CSI/SS3 sequences with
// xterm modifier parameters, the kitty "CSI u" form with its event kinds,
// and a lone ESC, once nothing follows it, as the Esc key. No I/O; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::atest::keys {

enum Mod : uint8_t {
  kNone = 0,
  kShift = 1 << 0,
  kControl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
  kHyper = 1 << 4,
  kMeta = 1 << 5,
};

enum class Code : uint8_t {
  Char, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
  Tab, BackTab, Enter, Backspace, Esc, F,
};

enum class Kind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Code code = Code::Char;
  char32_t ch = 0;  // the character for Code::Char, the number for Code::F
  uint8_t mods = kNone;
  Kind kind = Kind::Press;
  bool operator==(const KeyEvent&) const = default;
};

struct InputEvent {
  enum class Type { Key, FocusGained, FocusLost, Paste };
  Type type = Type::Key;
  KeyEvent key;
  std::string paste;
};

// "Char('s') CONTROL", for failing tests and logs.
std::string DebugString(const KeyEvent& key);

// What one bracketed paste may hold. Bytes past it are dropped until the
// paste's end mark: all of a paste is text, however long, so nothing in it
// can act as a key.
inline constexpr size_t kMaxPaste = 64 * 1024;

class Decoder {
 public:
  // Decodes `bytes` appended to what is still pending. A sequence that the
  // bytes end in the middle of (a lone ESC, ESC O, a CSI without its final
  // byte, a cut character) is held until more bytes come or the caller
  // gives up waiting (Expire). Each byte is looked at a bounded number of
  // times, however it arrives.
  std::vector<InputEvent> Feed(std::string_view bytes);

  // True while the end of the input is held as the start of a sequence
  // that the next bytes may complete.
  bool waiting() const { return !pending_.empty() && !in_paste_; }
  // The rest of a held sequence did not come: what is held is decoded as
  // it stands. A lone ESC is the Esc key, ESC and O or [ the letter with
  // ALT; the start of a longer sequence or character means nothing.
  std::vector<InputEvent> Expire();

  // True while a paste has begun and its end mark has not come.
  bool in_paste() const { return in_paste_; }
  // Ends a paste whose end mark was lost (the caller decides, for example
  // when input resumes after a pause): its Paste event, and the bytes fed
  // later are keys again. Nothing when no paste is open.
  std::vector<InputEvent> EndOpenPaste();

 private:
  // Moves paste text from the front of `s` into paste_, all of `s` unless
  // the end mark is in it; true (with the Paste event in `out`) when the
  // paste has ended.
  bool TakePaste(std::string_view& s, std::vector<InputEvent>& out);
  // The Paste event of the first `text` bytes held, at most kMaxPaste.
  void EndPaste(size_t text, std::vector<InputEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vorn::atest::keys
