// The output buffer of a terminal session: byte 0 is the letter "d", so the
// front of the buffer is a ready output message; terminal bytes follow,
// cut at whole UTF-8 characters with an incomplete tail of at most 3 bytes
// kept for the next read. No I/O; one per session.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-web-term/limits.h"

namespace vorn::webterm {

// Length of the longest prefix of `bytes` that is valid UTF-8.
size_t ValidUtf8Prefix(std::string_view bytes);

class TermOutput {
 public:
  TermOutput();

  // Where the next read goes: after the held bytes, to the buffer's end.
  std::span<char> Space();
  // `n` bytes were read into Space(): returns the message to send ("d" and
  // the complete characters; past the 3-byte limit everything, invalid
  // sequences replaced). Valid until Advance().
  std::string_view Commit(size_t n);
  // Moves the held tail to the front after the message was sent.
  void Advance();

  size_t held() const { return held_; }

 private:
  std::vector<char> buf_;
  size_t held_ = 1;
  size_t length_ = 0;  // output bytes after Commit
  size_t sent_ = 0;    // of which go into this message
  std::string lossy_;
};

}  // namespace vorn::webterm
