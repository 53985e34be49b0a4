// Outside values as the programs' messages quote them: a double-quoted text
// with backslash escapes ("a\"b\n"), or the byte values of what is not
// UTF-8. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Quotes and backslashes get a backslash; line feed, carriage return, tab
// and NUL become \n \r \t \0; other characters that are not printable
// (controls, invisible format and layout characters, private use) become
// \u{hex}. Text that is not valid UTF-8 is decoded lossily first.
std::string QuotedText(std::string_view text);

// Valid UTF-8 as QuotedText, anything else as the list of byte values
// "[104, 255]".
std::string QuotedBytes(std::string_view bytes);

}  // namespace vorn
