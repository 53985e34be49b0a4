// Where log lines go. A reader that stops reading (a stuck log shipper,
// `| less` at its first page, a terminal held by Ctrl-S) must not stop the
// program: an Output on a pipe, socket or terminal queues lines in memory,
// up to a bound, and a writer thread of its own writes them out. A line that
// does not fit is dropped and counted; once the reader takes data again the
// count goes out as a line of its own ("N log lines dropped"), in its place
// among the others. A regular file never waits for a reader: it is written
// at once, in the caller's thread, so its last lines survive even _exit.
//
// The descriptor's flags stay as they are (standard error is usually shared
// with the shell that started the program), and its writer thread takes no
// signals. What the queues hold when the program exits is written within
// kExitWait.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace vorn::log {

// What a stalled reader may leave queued: as much again as a pipe holds.
inline constexpr size_t kQueueLimit = 64 * 1024;
// How long lines still queued may hold up a program that ends.
inline constexpr std::chrono::milliseconds kExitWait{2000};

class Output {
 public:
  // Makes the whole line (line feed included) that reports dropped lines,
  // in the program's own format, from its text. Called with the output's
  // lock held: it must not log.
  using NoticeFormat = std::function<std::string(std::string_view text)>;

  // Writes to a duplicate of `fd`; `fd` stays the caller's.
  explicit Output(int fd, NoticeFormat notice = {}, size_t limit = kQueueLimit);
  // Writes what is queued first, waiting at most kExitWait.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One record of whole lines, written whole and in order; never waits for
  // the reader.
  void Write(std::string text);
  // Waits until everything written so far is out, at most `wait`; false
  // when the reader is still behind.
  bool Flush(std::chrono::milliseconds wait);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;  // none: written directly
  UniqueFd owned_;
  int fd_ = -1;
  std::mutex direct_mu_;  // one direct write at a time
};

// The line's text for `count` dropped lines: "12 log lines dropped".
std::string DroppedText(uint64_t count);

// Writes `text` to `fd` after every line the outputs still hold, giving a
// stalled reader at most kExitWait in all: for a message outside the log
// (a start-up error) from a program on its way out.
void WriteAfterLog(int fd, std::string_view text);

}  // namespace vorn::log
