// Texts written the way the program's messages quote outside values: a
// double-quoted text with backslash escapes, as in "hi\n". Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorn::webterm {

// `text` must be valid UTF-8. Quotes and backslashes get a backslash; line
// feed, carriage return, tab and NUL become \n \r \t \0; other characters
// that are not printable become \u{hex}.
std::string QuotedText(std::string_view text);

// Valid UTF-8 as QuotedText, anything else as the list of byte values
// "[104, 255]".
std::string QuotedBytes(std::string_view bytes);

}  // namespace vorn::webterm
