// The nine web files embedded in the program at build time, and the
// request-to-file lookup. The table is sorted by name and never changes:
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::webterm {

struct Asset {
  std::string_view name;
  std::optional<uint64_t> last_modified;  // seconds since 1970, UTC
  std::array<uint8_t, 32> sha256;
  std::string_view data;
};

// Sorted by name, byte by byte.
std::span<const Asset> AssetTable();

// The asset whose name equals `name` after backslashes became slashes.
const Asset* FindAsset(std::string_view name);

// The first MIME type of the name's extension, "application/octet-stream"
// for an unknown one.
std::string_view MimeType(std::string_view name);

struct AssetReply {
  std::string_view content_type;
  std::string_view body;  // the embedded bytes, never copied
};
std::optional<AssetReply> serve_asset(std::string_view name);

}  // namespace vorn::webterm
