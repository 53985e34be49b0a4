// Base64 (RFC 4648): the standard alphabet with padding, as PEM bodies and
// key files carry it, and the URL alphabet without padding, as session
// tokens carry it. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The standard alphabet, padded with "=" to whole groups of four, on one
// line. The result is reserved at its full size up front, so secret input
// leaves no partial copies behind.
std::string EncodeBase64(std::string_view data);

// Decodes `text`, skipping white space. Nothing when the rest is not whole
// groups of four characters of the alphabet, with "=" only as padding at
// the very end.
std::optional<std::string> DecodeBase64(std::string_view text);

// The URL alphabet ("-" and "_" for "+" and "/"), without padding.
std::string EncodeBase64Url(std::string_view data);

// Decodes the URL alphabet without padding, strictly: no "=", white space
// or other characters, and no set bits after the last whole byte, so each
// text has exactly one spelling.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace vorn
