// Pieces of the terminal socket that do no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::webterm {

inline constexpr std::chrono::milliseconds DRAIN_TIME{100};
inline constexpr uint16_t SESSION_CLOSE_CODE = 4001;

// Rows and columns from the first "(\d+),(\d+)" in the text; nothing when
// there is none or a number exceeds 65535.
std::optional<std::pair<uint16_t, uint16_t>> ParseResize(std::string_view text);

// The byte as the character of the same code (Latin-1), in UTF-8.
std::string Latin1Char(unsigned char byte);

}  // namespace vorn::webterm
