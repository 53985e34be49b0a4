/*
 * Turns bytes into Base64 text and back by shifting them through a small bit accumulator, with one
 * encoder and one decoder for both alphabets. The public functions choose the table, the padding
 * and the strictness. The padded decoder drops white space and takes the trailing "=" off first,
 * so the shared loop refuses one found anywhere else.
 */
#include "common/base64.h"

#include <cctype>
#include <cstdint>

namespace vorn {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    // At most four bits are left over from before, so twelve matter here; older ones fall off the
    // top of the unsigned word.
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  // "f" is 01100110: the loop emits 011001 (25, "Z"), and the leftover 10 is filled with zeros to
  // 100000 (32, "g").
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Characters of `alphabet` only, padding already taken off. Nothing on any
// other character or on a length that no whole bytes give; `exact` also
// refuses set bits after the last whole byte.
std::optional<std::string> Decode(std::string_view text, std::string_view alphabet, bool exact) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "Zh" leaves four bits, 0001, after its byte, so it is refused, while "Zg" leaves 0000.
  if (exact && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data) { return Encode(data, kStandard, true); }

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  // At most two are taken off: "Zm9v====" goes on as "Zm9v==" and fails in Decode.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') {
    if (pad == 0) return std::nullopt;  // "x=y" is no padding
    ++pad;
  }
  clean.resize(clean.size() - pad);
  return Decode(clean, kStandard, false);
}

std::string EncodeBase64Url(std::string_view data) { return Encode(data, kUrl, false); }

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  return Decode(text, kUrl, true);
}

}  // namespace vorn
