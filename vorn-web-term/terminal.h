// Pieces of the terminal socket that do no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::webterm {

inline constexpr uint16_t SESSION_CLOSE_CODE = 4001;

// Rows and columns from the first "digits,digits" in the text (each number
// a whole run of digits); nothing when there is none or when either number
// of that first pair exceeds 65535. Linear in the text's length.
std::optional<std::pair<uint16_t, uint16_t>> ParseResize(std::string_view text);

// The byte as the character of the same code (Latin-1), in UTF-8.
std::string Latin1Char(unsigned char byte);

}  // namespace vorn::webterm
