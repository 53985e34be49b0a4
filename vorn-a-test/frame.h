// The test frame every port sends: the padded port name, a fixed pattern
// and a CRC-16/X-25, COBS-encoded with a closing zero byte. Pure functions;
// no I/O, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::atest {

inline constexpr size_t kFrameBufSize = 4096;
inline constexpr size_t kPatternSize = 2048;

// CRC-16/IBM-SDLC: reflected 0x1021, init 0xFFFF, xorout 0xFFFF.
uint16_t frame_checksum(std::span<const uint8_t> bytes);

// The name field: `name` padded with blanks to 7 characters, then a blank.
std::string NameText(std::string_view name);

// The frame before encoding: name text, pattern, checksum high byte first.
std::vector<uint8_t> TestFrame(std::string_view name);

// COBS-encodes `data` into `out` and appends the zero delimiter. Returns the
// encoded length, delimiter included, or nothing when it does not fit.
std::optional<size_t> CobsEncode(std::span<const uint8_t> data, std::span<uint8_t> out);

enum class DecodeError { Truncated, Corrupt };
// "Truncated" or "Corrupt".
const char* DebugString(DecodeError e);

// Decodes blocks from `in` until a zero code byte; the decoded bytes go to
// `out`. Fails with Truncated when `in` ends first or a block runs past its
// end, with Corrupt when the output would not fit.
struct DecodeResult {
  std::optional<DecodeError> error;
  size_t size = 0;
};
DecodeResult CobsDecode(std::span<const uint8_t> in, std::span<uint8_t> out);

// Result of checking one received frame.
enum class FrameCheck { Good, DecodeFailed, TooShort, BadChecksum };
struct CheckResult {
  FrameCheck check = FrameCheck::Good;
  std::optional<DecodeError> decode_error;  // DecodeFailed only
  size_t size = 0;                          // decoded bytes in `scratch`
};
// Checks the bytes of one frame, delimiter included, decoding into
// `scratch`.
CheckResult CheckFrame(std::span<const uint8_t> encoded, std::span<uint8_t> scratch);

// The sender's name of a good frame: the leading run of word characters
// when a blank follows it; nothing otherwise.
std::optional<std::string> SenderName(std::span<const uint8_t> decoded);

// The encoded frame of one port, built once.
struct EncodedFrame {
  uint8_t bytes[kFrameBufSize];
  size_t size = 0;
};
// Fails (nothing) only for names too long for the buffer.
std::optional<size_t> BuildEncodedFrame(std::string_view name, EncodedFrame& frame);

}  // namespace vorn::atest
