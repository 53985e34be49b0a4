// The task that tests one serial port: opens and configures it, reads the
// settings back into its PortState, then sends its test frame back to back
// on a timer while it receives, checks and counts what arrives, polls the
// modem lines and keeps rates and queue levels. Touches only its own port
// and record; each record access holds the record's lock for one step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vorn-a-test/channel.h"
#include "vorn-a-test/frame.h"
#include "vorn-a-test/serial.h"
#include "vorn-a-test/state.h"
#include "vorn-a-test/task.h"

namespace vorn::atest {

// A third of the time the encoded frame takes on the line at 10 bits a
// byte, in microseconds. The speed read back is used when it is known and
// not 0, else the speed asked for; with neither, one second. Never 0.
uint64_t FramePeriodUs(size_t frame_len, std::optional<uint32_t> read_back, uint32_t asked);

// Modem-line poll period in milliseconds for a screen refresh divider.
uint64_t PollPeriodMs(double divider);

// Cuts received bytes into frames at zero bytes. Every zero among the bytes
// of one read ends a frame, so no frame goes unchecked; bytes without a
// zero are given up once the buffer is full.
class FrameAssembler {
 public:
  static constexpr size_t kSize = kFrameBufSize;

  std::span<uint8_t> Space() { return {buf_ + fill_, kSize - fill_}; }
  size_t fill() const { return fill_; }

  // Takes the `n` bytes just read into Space(); calls on_frame with each
  // complete frame, delimiter included.
  template <typename F>
  void Commit(size_t n, F&& on_frame) {
    size_t start = 0, end = fill_ + n, i = fill_;
    while (i < end) {
      auto* z = static_cast<uint8_t*>(std::memchr(buf_ + i, 0, end - i));
      if (!z) break;
      size_t at = static_cast<size_t>(z - buf_);
      on_frame(std::span<const uint8_t>(buf_ + start, at + 1 - start));
      start = i = at + 1;
    }
    if (start > 0) std::memmove(buf_, buf_ + start, end - start);
    fill_ = end - start;
    if (fill_ == kSize) fill_ = 0;
  }

 private:
  uint8_t buf_[kSize] = {};
  size_t fill_ = 0;
};

boost::asio::awaitable<void> run_port_test(PortRef port, CommandReceiver commands,
                                           uint32_t baud_rate, std::shared_ptr<Task> task,
                                           PortOpener open = OpenSerialPort);

// Spawns run_port_test on its own strand of `ex`.
std::shared_ptr<Task> SpawnPortTest(boost::asio::any_io_executor ex, PortRef port,
                                    CommandReceiver commands, uint32_t baud_rate,
                                    PortOpener open = OpenSerialPort);

}  // namespace vorn::atest
