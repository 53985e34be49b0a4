/*
 * Looks up an asset by name and pairs its data with a content type taken from its extension. Both
 * lookups are binary searches, so the asset table must be sorted by name and the type table by
 * extension. An unknown name gives no reply, while an unknown extension still gets
 * application/octet-stream.
 */
#include "vorn-web-term/assets.h"

#include <algorithm>
#include <string>

namespace vorn::webterm {
namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension (lower case).
constexpr MimeEntry kMime[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

}  // namespace

const Asset* FindAsset(std::string_view name) {
  // The search runs on a copy with backslashes turned into slashes, so "js\app.js" finds
  // "js/app.js"; case still counts.
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = AssetTable();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Asset& a, const std::string& k) { return a.name < k; });
  // lower_bound gives the first name not below the key, which may be a different one, or the end.
  if (it == table.end() || it->name != key) return nullptr;
  return &*it;
}

std::string_view MimeType(std::string_view name) {
  // Only the last dot counts: "a.tar.gz" gives "gz", and a trailing dot gives an empty extension,
  // which matches no entry.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = std::lower_bound(std::begin(kMime), std::end(kMime), ext,
                             [](const MimeEntry& e, const std::string& k) { return e.ext < k; });
  if (it == std::end(kMime) || it->ext != ext) return "application/octet-stream";
  return it->type;
}

std::optional<AssetReply> serve_asset(std::string_view name) {
  const Asset* asset = FindAsset(name);
  if (!asset) return std::nullopt;
  return AssetReply{MimeType(name), asset->data};
}

}  // namespace vorn::webterm
