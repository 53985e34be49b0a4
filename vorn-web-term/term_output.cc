/*
 * Cuts a terminal's byte stream into messages that end on whole UTF-8 characters. Each read goes
 * through Space(), Commit() and Advance() in that order: Commit() sets the cut, and Advance() uses
 * it to carry the unsent tail over.
 */
#include "vorn-web-term/term_output.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace vorn::webterm {

namespace {

// Terminal output is mostly ASCII: skip it eight bytes at a time.
size_t SkipAscii(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

size_t ValidUtf8Prefix(std::string_view s) {
  size_t i = 0;
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while ((i = SkipAscii(s, i)) < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // After E0, second bytes below A0 would be overlong; after ED, those above 9F are
      // surrogates.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + 1 >= s.size()) return i;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if (!cont(i + k)) return i;
    i += len;
  }
  return i;
}

TermOutput::TermOutput() : buf_(TERM_BUFFER_SIZE) { buf_[0] = 'd'; }

std::span<char> TermOutput::Space() { return {buf_.data() + held_, buf_.size() - held_}; }

std::string_view TermOutput::Commit(size_t n) {
  // held_ counts the "d" too, hence the - 1: held_ 3 and n 5 give 7 output bytes.
  length_ = held_ - 1 + n;
  std::string_view out(buf_.data() + 1, length_);
  sent_ = ValidUtf8Prefix(out);
  // A cut-off character has at most 3 bytes, so a longer rest holds an invalid byte and no further
  // read can complete it.
  if (length_ - sent_ > 3) {
    sent_ = length_;
    lossy_ = utf8::Lossy(std::string_view(buf_.data(), length_ + 1));
    return lossy_;
  }
  return {buf_.data(), sent_ + 1};
}

void TermOutput::Advance() {
  size_t rest = length_ - sent_;
  // The ranges can overlap, hence memmove; after a lossy message the rest is 0.
  std::memmove(buf_.data() + 1, buf_.data() + 1 + sent_, rest);
  held_ = rest + 1;
  length_ = sent_ = 0;
}

}  // namespace vorn::webterm
