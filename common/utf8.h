// UTF-8 helpers shared by the programs: validation, lossy decoding (invalid
// sequences become U+FFFD, one per maximal invalid subpart), cutting a byte
// stream at whole characters, and escaping control characters so that
// outside text cannot forge log records or drive a terminal.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::utf8 {

bool IsValid(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart by U+FFFD.
std::string Lossy(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a
// character that more bytes could still complete. Bytes that can never be
// valid are inside the prefix (they are not worth waiting for).
size_t CompletePrefix(std::string_view bytes);

// Escapes what could make a log line read as something it is not: C0 and
// C1 control characters and DEL ("\n", "\r", "\t", "\u{1b}"), the
// backslash itself ("\\", so a typed "\n" stays distinguishable), the line
// and paragraph separators U+2028/U+2029 and the bidirectional controls
// U+202A-U+202E and U+2066-U+2069 ("\u{202e}"). Invalid UTF-8 is decoded
// lossily. Other text is unchanged.
std::string EscapeControl(std::string_view text);

// Outside text longer than this many bytes is cut in log lines.
inline constexpr size_t kLogTextLimit = 512;

// EscapeControl for outside text in a log line: at most `limit` bytes of
// `text` (cut at a whole character) are shown, followed by
// "...[N more bytes]" when anything was left out.
std::string ForLog(std::string_view text, size_t limit = kLogTextLimit);

// Replaces every control character by U+FFFD (for drawing on a terminal).
std::string ReplaceControl(std::string_view text);

}  // namespace vorn::utf8
