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

// Escapes C0 and C1 control characters and DEL: "\n", "\r", "\t" and
// "\u{1b}" style. Invalid UTF-8 is decoded lossily first. Other text is
// unchanged.
std::string EscapeControl(std::string_view text);

// Replaces every control character by U+FFFD (for drawing on a terminal).
std::string ReplaceControl(std::string_view text);

}  // namespace vorn::utf8
