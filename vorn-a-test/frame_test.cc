/*
 * Pins the frame format down to single bytes and checks that damaged frames are told apart. Fixed
 * checksums, sizes and byte sequences catch a change that encoder and decoder would make in step,
 * which a round trip alone would miss. Other cases do go the full way round, from building a frame
 * through decoding to the sender's name. The failure cases start from one good frame and alter it
 * in ways that each reach a particular check.
 */
#include "vorn-a-test/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::atest {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Twice the frame buffer leaves room for the inputs used here. If encoding failed, the expectation
// is recorded and an empty vector comes back, so callers still have something valid to compare.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(kFrameBufSize * 2);
  auto n = CobsEncode(data, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

TEST(FrameChecksum, CheckValueAndWorkedExample) {
  EXPECT_EQ(frame_checksum(Bytes("123456789")), 0x906E);
  // With no input the start value 0xFFFF meets the final xor 0xFFFF, leaving 0.
  EXPECT_EQ(frame_checksum({}), 0x0000);
  auto frame = TestFrame("S0");
  // The last two bytes are the checksum itself and must stay out of the sum.
  std::vector<uint8_t> body(frame.begin(), frame.end() - 2);
  EXPECT_EQ(frame_checksum(body), 0xEF86);
  EXPECT_EQ(frame[frame.size() - 2], 0xEF);
  EXPECT_EQ(frame.back(), 0x86);
}

// A name of up to seven ASCII characters gives 8 + 2048 + 2 = 2058 bytes. Encoding adds ten: the
// first code byte, one more after each of the eight full 254-byte blocks in the pattern, and the
// delimiter. The pattern's zeros cost nothing, as each is replaced by a code byte.
TEST(TestFrame, LayoutAndEncodedSizes) {
  struct Case {
    std::string name;
    std::string text;
    size_t frame_size;
    size_t encoded_size;
  } cases[] = {
      {"S0", "S0      ", 2058, 2068},
      {"USB12", "USB12   ", 2058, 2068},
      {"port123", "port123 ", 2058, 2068},
      {"port1234", "port1234 ", 2059, 2069},
      // Padding counts characters: two Cyrillic letters are four bytes.
      {"\xd0\xaf\xd0\x96", "\xd0\xaf\xd0\x96      ", 2060, 2070},
  };
  for (const auto& c : cases) {
    auto frame = TestFrame(c.name);
    EXPECT_EQ(NameText(c.name), c.text) << c.name;
    ASSERT_EQ(frame.size(), c.frame_size) << c.name;
    for (size_t i = 0; i < kPatternSize; ++i)
      ASSERT_EQ(frame[c.text.size() + i], i % 256) << c.name << " at " << i;
    EncodedFrame enc;
    ASSERT_TRUE(BuildEncodedFrame(c.name, enc)) << c.name;
    EXPECT_EQ(enc.size, c.encoded_size) << c.name;
    // The delimiter is the only zero allowed; another one inside would make a receiver end the
    // frame early.
    for (size_t i = 0; i + 1 < enc.size; ++i) ASSERT_NE(enc.bytes[i], 0) << c.name << " at " << i;
    EXPECT_EQ(enc.bytes[enc.size - 1], 0) << c.name;
  }
}

TEST(TestFrame, WorkedExampleOnTheWire) {
  EncodedFrame enc;
  ASSERT_TRUE(BuildEncodedFrame("S0", enc));
  ASSERT_EQ(enc.size, 2068u);
  std::vector<uint8_t> head(enc.bytes, enc.bytes + 12);
  std::vector<uint8_t> tail(enc.bytes + enc.size - 6, enc.bytes + enc.size);
  // 0x09 covers the eight name bytes and stands in for the pattern's first zero. 0xFF then opens a
  // full block that starts with 01 02.
  EXPECT_EQ(head, (std::vector<uint8_t>{0x09, 0x53, 0x30, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                        0xFF, 0x01, 0x02}));
  // FE ends the last full block. Code 04 covers three bytes: the pattern's final FF and the
  // checksum EF 86.
  EXPECT_EQ(tail, (std::vector<uint8_t>{0xFE, 0x04, 0xFF, 0xEF, 0x86, 0x00}));

  uint8_t scratch[kFrameBufSize];
  auto c = CheckFrame({enc.bytes, enc.size}, scratch);
  ASSERT_EQ(c.check, FrameCheck::Good);
  auto frame = TestFrame("S0");
  EXPECT_EQ(std::vector<uint8_t>(scratch, scratch + c.size), frame);
  EXPECT_EQ(SenderName({scratch, c.size}), "S0");
}

// A block holds at most 254 data bytes, so 254 and 255 are the lengths where the encoding changes
// shape: the first needs one code byte, the second two. Each case is also decoded again, because a
// wrongly added or dropped implied zero would show up there.
TEST(Cobs, BlockBoundaries) {
  std::vector<uint8_t> run254(254, 0x11), run255(255, 0x22);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::vector<uint8_t> head;  // expected first bytes of the encoding
    size_t size;                // encoded size, delimiter included
  } cases[] = {
      {"empty", {}, {0x01, 0x00}, 2},
      {"one zero", {0x00}, {0x01, 0x01, 0x00}, 3},
      {"zero inside", {0x11, 0x00, 0x22}, {0x02, 0x11, 0x02, 0x22, 0x00}, 5},
      {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01, 0x00}, 4},
      // A frame ending right after a full block gets no further block.
      {"254 bytes", run254, {0xFF, 0x11}, 256},
      {"255 bytes", run255, {0xFF, 0x22}, 258},
  };
  for (auto& c : cases) {
    auto enc = Encode(c.data);
    EXPECT_EQ(enc.size(), c.size) << c.what;
    ASSERT_GE(enc.size(), c.head.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + c.head.size()), c.head) << c.what;
    std::vector<uint8_t> out(4096);
    auto d = CobsDecode(enc, out);
    EXPECT_FALSE(d.error) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + d.size), c.data) << c.what;
  }
  // A full block followed by a zero: the zero is a block of its own.
  std::vector<uint8_t> full_then_zero(254, 0x33);
  // The full block implies no zero, so this one needs an empty block, code 01 at offset 255. The
  // block for 0x44 follows at 256, and with the delimiter the total is 259.
  full_then_zero.push_back(0);
  full_then_zero.push_back(0x44);
  auto enc = Encode(full_then_zero);
  ASSERT_EQ(enc.size(), 259u);
  EXPECT_EQ(enc[255], 0x01);
  EXPECT_EQ(enc[256], 0x02);
}

TEST(Cobs, EncodeRefusesWhatDoesNotFit) {
  std::vector<uint8_t> big(5000, 0x55);
  std::vector<uint8_t> out(kFrameBufSize);
  EXPECT_FALSE(CobsEncode(big, out).has_value());
  EncodedFrame enc;
  // The text, pattern and checksum come to 2101 + 2048 + 2 = 4151 bytes, more than the 4096-byte
  // buffer even before encoding.
  EXPECT_FALSE(BuildEncodedFrame(std::string(2100, 'x'), enc));
}

TEST(CheckFrame, Failures) {
  EncodedFrame enc;
  ASSERT_TRUE(BuildEncodedFrame("S0", enc));
  std::vector<uint8_t> good(enc.bytes, enc.bytes + enc.size);

  auto corrupted = good;
  // Offset 500 lies inside a full block, where 0xEA turns into 0xAA. The code bytes stay intact,
  // so decoding succeeds and only the checksum can notice.
  corrupted[500] ^= 0x40;  // a data byte changed on the line
  auto swapped = good;     // checksum bytes swapped: ... 04 FF 86 EF 00
  std::swap(swapped[swapped.size() - 3], swapped[swapped.size() - 2]);
  // The cut falls inside a full block whose code still promises 254 bytes, so the added zero is
  // taken as part of that block and the input ends too soon.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 1000);
  truncated.push_back(0);  // the line lost bytes, the delimiter arrived
  // Every block is complete here, yet the decoder must still report an error, because only a zero
  // code byte ends a frame.
  std::vector<uint8_t> no_delimiter(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_block = {0x05, 0x11, 0x00};  // block runs past the end

  // Two decoded bytes fail whatever they hold; three with a good checksum pass.
  uint8_t one = 0x41;
  // A one-byte body gives the smallest frame that can pass: one byte of content and two of
  // checksum.
  uint16_t crc = frame_checksum({&one, 1});
  auto tiny_good = Encode({one, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  auto two = Encode({static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    FrameCheck want;
  } cases[] = {
      {"good", good, FrameCheck::Good},
      {"corrupted byte", corrupted, FrameCheck::BadChecksum},
      {"checksum swapped", swapped, FrameCheck::BadChecksum},
      {"truncated", truncated, FrameCheck::DecodeFailed},
      {"no delimiter", no_delimiter, FrameCheck::DecodeFailed},
      {"block past end", long_block, FrameCheck::DecodeFailed},
      {"three bytes", tiny_good, FrameCheck::Good},
      {"two bytes", two, FrameCheck::TooShort},
      {"lone delimiter", {0x00}, FrameCheck::TooShort},
  };
  uint8_t scratch[kFrameBufSize];
  for (auto& c : cases) {
    auto r = CheckFrame(c.bytes, scratch);
    EXPECT_EQ(r.check, c.want) << c.what;
    if (r.check == FrameCheck::DecodeFailed) {
      ASSERT_TRUE(r.decode_error) << c.what;
      // All the decode failures here come from input that ends early. Corrupt would mean that the
      // output did not fit, and the scratch buffer is large enough for these frames.
      EXPECT_STREQ(DebugString(*r.decode_error), "Truncated") << c.what;
    }
  }
}

// The name comes back without its padding, and multi-byte letters count as word characters.
// Several cases differ only in what follows or precedes the word, since a name is accepted only
// when it starts at the first byte and a blank ends it.
TEST(SenderName, WordBeforeBlank) {
  struct Case {
    std::string decoded;
    std::optional<std::string> want;
  } cases[] = {
      {"S0      \x01\x02", "S0"},
      {"port123 xyz", "port123"},
      {"a_b9 ", "a_b9"},
      {"\xd0\xaf\xd0\x96 x", "\xd0\xaf\xd0\x96"},
      {"port-1  ", std::nullopt},  // hyphen is not a word character
      {"tty.usb ", std::nullopt},
      {" S0 ", std::nullopt},      // must start at the first byte
      {"S0", std::nullopt},        // no blank after the word
      {"S0\xff ", std::nullopt},   // invalid byte ends the word without a blank
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> b(c.decoded.begin(), c.decoded.end());
    EXPECT_EQ(SenderName(b), c.want) << c.decoded;
  }
  // port-1 frames still pass the checks; they just name no peer.
  EncodedFrame enc;
  // The name run stops at the hyphen, which is not a blank, so no name is returned although the
  // checksum holds.
  ASSERT_TRUE(BuildEncodedFrame("port-1", enc));
  uint8_t scratch[kFrameBufSize];
  auto r = CheckFrame({enc.bytes, enc.size}, scratch);
  EXPECT_EQ(r.check, FrameCheck::Good);
  EXPECT_EQ(SenderName({scratch, r.size}), std::nullopt);
}

}  // namespace
}  // namespace vorn::atest
