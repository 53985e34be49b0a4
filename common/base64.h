// Standard Base64 (RFC 4648, with padding) as PEM bodies and key files
// carry it. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Decodes `text`, skipping white space. Nothing when the rest is not whole
// groups of four characters of the alphabet, with "=" only as padding at
// the very end.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace vorn
