/*
 * Checks the messages that a terminal's output is cut into, by fixed cases and by comparison with
 * a slow model. The fixed cases feed a list of reads through one buffer and compare the list of
 * messages. The random test keeps its own copy of the held tail next to the real buffer, so both
 * the text sent and the room left are compared at every read.
 */
#include "vorn-web-term/term_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/utf8.h"

namespace vorn::webterm {
namespace {

// Feeds the reads one after the other and returns the messages sent.
std::vector<std::string> Feed(const std::vector<std::string>& reads) {
  // One buffer serves all reads of a case, so a tail held after one read shows up in the next
  // message.
  TermOutput out;
  std::vector<std::string> sent;
  for (const auto& r : reads) {
    auto space = out.Space();
    // A read must be no longer than Space(), since the copy itself does not check it.
    std::memcpy(space.data(), r.data(), r.size());
    // Copied into a string at once: the view points into the buffer, which Advance() and the next
    // read overwrite.
    sent.emplace_back(out.Commit(r.size()));
    out.Advance();
  }
  return sent;
}

// The limit is seen from both sides here. After x, the bytes FF 41 42 are 3 and are held, though
// FF can never become valid; the next read makes them 4 and the whole rest goes out with FF
// replaced. FF FE 41 42 are 4 at once, so nothing is held.
TEST(TermOutput, CutsAtWholeCharacters) {
  // "д" is D0 B4, "€" is E2 82 AC.
  static const struct {
    const char* label;
    std::vector<std::string> reads;
    std::vector<std::string> sent;
  } cases[] = {
      {"plain", {"hi\r\n"}, {"dhi\r\n"}},
      {"split three-byte", {"a\xE2\x82", "\xAC" "b"}, {"da", "d\xE2\x82\xAC" "b"}},
      {"lone lead byte", {"\xD0", "\xB4"}, {"d", "d\xD0\xB4"}},
      {"invalid tail held", {"x\xFF\x41\x42", "c"}, {"dx", "d\xEF\xBF\xBD" "ABc"}},
      {"more than three invalid bytes",
       {"x\xFF\xFE\x41\x42"},
       {"dx\xEF\xBF\xBD\xEF\xBF\xBD" "AB"}},
      {"empty read after a tail", {"\xE2", "\x82", "\xAC"}, {"d", "d", "d\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c.reads), c.sent) << c.label;
}

TEST(TermOutput, FullBufferLeavesRoomAfterTheTail) {
  TermOutput out;
  EXPECT_EQ(out.Space().size(), TERM_BUFFER_SIZE - 1);
  // With the two bytes added below, this fills Space() exactly: TERM_BUFFER_SIZE - 3 + 2 is
  // TERM_BUFFER_SIZE - 1.
  std::string big(TERM_BUFFER_SIZE - 3, 'a');
  big += "\xE2\x82";
  auto space = out.Space();
  std::memcpy(space.data(), big.data(), big.size());
  EXPECT_EQ(out.Commit(big.size()).size(), TERM_BUFFER_SIZE - 3 + 1);
  out.Advance();
  // The "d" and the two bytes of the unfinished character.
  EXPECT_EQ(out.held(), 3u);
  EXPECT_EQ(out.Space().size(), TERM_BUFFER_SIZE - 3);
}

// Stops at a byte that cannot lead (C0), a surrogate (ED A0), a value above U+10FFFF (F4 90) and a
// character cut short; the complete four-byte one counts in full, with the z after it.
TEST(TermOutput, ValidPrefix) {
  static const struct {
    const char* bytes;
    size_t want;
  } cases[] = {
      {"abc", 3},          {"a\xC0\x80", 1},       {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0}, {"\xF0\x9F\x98\x80z", 5}, {"ab\xF0\x9F", 2},
  };
  // The argument is made from a C string, so a case cannot contain a zero byte.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8Prefix(c.bytes), c.want) << c.bytes;
}

// Every split of a character after every length of ASCII run that the
// word-at-a-time scan treats differently (0 to 17 bytes: before, at and
// after an eight-byte word).
TEST(TermOutput, SplitCharacterAfterAnyRunLength) {
  // The lowest and highest characters of two, three and four bytes, and one from between.
  static const char* const kChars[] = {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC",
                                       "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (size_t run = 0; run <= 17; ++run) {
    std::string ascii(run, 'a');
    for (std::string ch : kChars) {
      for (size_t cut = 1; cut < ch.size(); ++cut) {
        auto sent = Feed({ascii + ch.substr(0, cut), ch.substr(cut) + "z"});
        // The first part of the character, 1 to 3 bytes, is always held, so the first message is
        // the run alone, a bare "d" for run 0.
        std::vector<std::string> want = {"d" + ascii, "d" + ch + "z"};
        EXPECT_EQ(sent, want) << "run " << run << " cut " << cut << " of " << ch.size();
      }
    }
  }
}

// Reads that fill the whole buffer: 4095 bytes, or what a held tail leaves.
TEST(TermOutput, FullReads) {
  // One byte less than a full read, which leaves room for a single lead byte at the end.
  const std::string a4094(4094, 'a');
  static const std::string kFFFD = "\xEF\xBF\xBD";
  static const struct {
    const char* label;
    std::vector<std::string> reads;
    std::vector<std::string> sent;
  } cases[] = {
      {"ascii", {std::string(4095, 'a')}, {"d" + std::string(4095, 'a')}},
      {"lead byte last", {a4094 + "\xE2", "\x82\xAC" + std::string(4092, 'b')},
       {"d" + a4094, "d\xE2\x82\xAC" + std::string(4092, 'b')}},
      {"three of four held", {std::string(4092, 'a') + "\xF0\x9F\x98", "\x80" + std::string(4091, 'b')},
       {"d" + std::string(4092, 'a'), "d\xF0\x9F\x98\x80" + std::string(4091, 'b')}},
      {"invalid byte then a full read", {std::string(4094, 'a') + "\xFF", std::string(4094, 'b')},
       {"d" + a4094, "d" + kFFFD + std::string(4094, 'b')}},
      {"three invalid held, then one more byte", {std::string(4092, 'a') + "\xFF\xFE\xFD", "x"},
       {"d" + std::string(4092, 'a'), "d" + kFFFD + kFFFD + kFFFD + "x"}},
      {"invalid in the middle", {std::string(2000, 'a') + "\xC0\xAF" + std::string(2093, 'b')},
       {"d" + std::string(2000, 'a') + kFFFD + kFFFD + std::string(2093, 'b')}},
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c.reads), c.sent) << c.label;
}

// The cut as the relay made it before the word-at-a-time scan, one byte at
// a time: the reference its messages must match byte for byte.
size_t BytewisePrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length 0 marks a byte that cannot start a character.
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                             : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // A character cut short and an invalid one both end the prefix at i, so it does not matter
    // which is noticed first.
    if (len == 0 || i + len > s.size()) return i;
    unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      // Only the second byte has a narrowed range; later ones take 80 to BF.
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return i;
}

// Random streams of ASCII runs, valid characters at the edges of their
// ranges and invalid sequences, cut into reads of random and full sizes:
// the messages equal the bytewise model's.
TEST(TermOutput, SameMessagesAsBytewiseCut) {
  static const char* const kPieces[] = {
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xD0\xB4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      // invalid: stray continuation, overlong, surrogate, above U+10FFFF, cut short
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80", "\xF5", "\xFE", "\xFF", "\xE2\x82", "\xF0\x9F\x98", "\xC2"};
  // The standard fixes the sequence of mt19937, so a failing round comes back on the next run with
  // the same seed.
  std::mt19937 rng(17);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    while (stream.size() < 20000) {
      if (pick(3) == 0) {
        stream += kPieces[pick(std::size(kPieces))];
      } else {
        // One run in ten may reach 4999 bytes, long enough to span whole reads; the others stay
        // below 20.
        size_t run = pick(10) == 0 ? pick(5000) : pick(20);
        for (size_t k = 0; k < run; ++k) stream += static_cast<char>(0x20 + pick(0x5F));
      }
    }
    TermOutput out;
    // The model's tail, without the "d" that held() counts.
    std::string held;
    size_t pos = 0;
    while (pos < stream.size()) {
      auto space = out.Space();
      ASSERT_EQ(space.size(), TERM_BUFFER_SIZE - 1 - held.size());
      // A quarter of the reads fill the space; the others take 1 to 16 bytes or 1 to the whole
      // space, with even odds.
      size_t n = pick(4) == 0 ? space.size() : 1 + pick(pick(2) ? 16 : space.size());
      n = std::min({n, space.size(), stream.size() - pos});
      std::memcpy(space.data(), stream.data() + pos, n);
      std::string got(out.Commit(n));
      out.Advance();

      std::string all = held + stream.substr(pos, n);
      size_t v = BytewisePrefix(all);
      // The model of Commit(): with more than 3 bytes after the valid prefix everything goes out,
      // replaced where invalid, and the tail becomes empty. For x FF FE 41 42 the prefix is 1 and
      // 4 bytes are left, so all five are sent.
      std::string want = all.size() - v > 3 ? "d" + utf8::Lossy(all) : "d" + all.substr(0, v);
      held = all.size() - v > 3 ? "" : all.substr(v);
      // Stops at the first difference, as the tails could differ from there on and later
      // mismatches would tell nothing new.
      ASSERT_EQ(got, want) << "round " << round << " at byte " << pos << " read of " << n;
      pos += n;
    }
  }
}

}  // namespace
}  // namespace vorn::webterm
