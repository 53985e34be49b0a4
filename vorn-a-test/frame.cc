/*
 * Builds and checks the frame that ports exchange. On the sending side the padded name and a
 * counting pattern get a checksum, and COBS then removes all zero bytes so that a single zero can
 * mark the end. On the receiving side the same steps run backwards: decode into a scratch buffer,
 * compare the checksum, then read the sender's name from the front of the decoded bytes. Callers
 * supply the output buffers, and lack of room is reported through the return value.
 */
#include "vorn-a-test/frame.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstring>

namespace vorn::atest {
namespace {

// Entry i is the effect of eight single-bit steps on byte i, worked out at compile time. 0x8408 is
// 0x1021 with its bits reversed, matching the right shift. For i = 0x80, seven shifts leave 1 and
// the eighth step gives 0x8408.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

// Decodes one UTF-8 character at `p`; returns its length, 0 when invalid.
size_t DecodeChar(std::span<const uint8_t> s, size_t p, char32_t& cp) {
  uint8_t b = s[p];
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (p + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[p + i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[p + i] & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past Unicode. C1 81 would decode to 0x41, but
  // two bytes must encode at least 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsWordChar(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  // Names may be in any script: classify through the C.UTF-8 tables.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale only ASCII names can be recognised.
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

uint16_t frame_checksum(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc ^ 0xFFFF;
}

std::string NameText(std::string_view name) {
  size_t chars = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string text(name);
  // Counting characters keeps the field's visible width equal in any script; a longer name is kept
  // whole, not cut.
  if (chars < 7) text.append(7 - chars, ' ');
  text.push_back(' ');
  return text;
}

std::vector<uint8_t> TestFrame(std::string_view name) {
  std::string text = NameText(name);
  std::vector<uint8_t> frame(text.begin(), text.end());
  frame.reserve(text.size() + kPatternSize + 2);
  for (size_t i = 0; i < kPatternSize; ++i) frame.push_back(static_cast<uint8_t>(i % 256));
  // Has to be taken before its own two bytes are appended, because the receiver sums everything
  // except the last two.
  uint16_t crc = frame_checksum(frame);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  return frame;
}

std::optional<size_t> CobsEncode(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t o = 0;
  auto put = [&](uint8_t b) {
    if (o >= out.size()) return false;
    out[o++] = b;
    return true;
  };
  // Each block's code byte is reserved first and filled in once the length is known; it is one
  // more than the count of data bytes. So 11 00 22 becomes 02 11 02 22 00. Output runs ahead of
  // input, so the two buffers must not overlap.
  size_t code_at = o;
  if (!put(0)) return std::nullopt;
  uint8_t code = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == 0) {
      out[code_at] = code;
      code_at = o;
      if (!put(0)) return std::nullopt;
      code = 1;
      continue;
    }
    if (!put(data[i])) return std::nullopt;
    if (++code == 0xFF) {
      out[code_at] = code;
      code = 1;
      // A full block at the very end needs no further block.
      if (i + 1 == data.size()) {
        // Marks that no block is open, so the final store below is skipped.
        code_at = SIZE_MAX;
        break;
      }
      code_at = o;
      if (!put(0)) return std::nullopt;
    }
  }
  if (code_at != SIZE_MAX) out[code_at] = code;
  if (!put(0)) return std::nullopt;
  return o;
}

const char* DebugString(DecodeError e) {
  return e == DecodeError::Truncated ? "Truncated" : "Corrupt";
}

DecodeResult CobsDecode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t i = 0, o = 0;
  for (;;) {
    if (i >= in.size()) return {DecodeError::Truncated, o};
    uint8_t code = in[i++];
    if (code == 0) return {std::nullopt, o};
    // At most 254, so both bounds checks below work on small sums, and they must precede the copy.
    size_t n = code - 1u;
    if (i + n > in.size()) return {DecodeError::Truncated, o};
    if (o + n > out.size()) return {DecodeError::Corrupt, o};
    std::memcpy(out.data() + o, in.data() + i, n);
    o += n;
    i += n;
    // A block shorter than the maximum stands for its data plus a zero, except the last one before
    // the delimiter. If the input has run out, nothing is added and the next pass reports
    // Truncated.
    if (code < 0xFF && i < in.size() && in[i] != 0) {
      if (o >= out.size()) return {DecodeError::Corrupt, o};
      out[o++] = 0;
    }
  }
}

CheckResult CheckFrame(std::span<const uint8_t> encoded, std::span<uint8_t> scratch) {
  DecodeResult d = CobsDecode(encoded, scratch);
  if (d.error) return {FrameCheck::DecodeFailed, d.error, 0};
  // Two checksum bytes and at least one byte of content are required; this also keeps d.size - 2
  // from wrapping around.
  if (d.size < 3) return {FrameCheck::TooShort, std::nullopt, d.size};
  uint16_t want = static_cast<uint16_t>((scratch[d.size - 2] << 8) | scratch[d.size - 1]);
  if (frame_checksum(scratch.first(d.size - 2)) != want)
    return {FrameCheck::BadChecksum, std::nullopt, d.size};
  return {FrameCheck::Good, std::nullopt, d.size};
}

std::optional<std::string> SenderName(std::span<const uint8_t> decoded) {
  size_t p = 0;
  while (p < decoded.size()) {
    char32_t cp;
    size_t len = DecodeChar(decoded, p, cp);
    if (len == 0 || !IsWordChar(cp)) break;
    p += len;
  }
  // At least one word character and a real blank are needed; running into the end of the data does
  // not count.
  if (p == 0 || p >= decoded.size() || decoded[p] != ' ') return std::nullopt;
  return std::string(decoded.begin(), decoded.begin() + static_cast<ptrdiff_t>(p));
}

std::optional<size_t> BuildEncodedFrame(std::string_view name, EncodedFrame& frame) {
  auto n = CobsEncode(TestFrame(name), frame.bytes);
  // On failure the size is 0, though part of the bytes may already be written.
  frame.size = n.value_or(0);
  return n;
}

}  // namespace vorn::atest
