// The serial line as the port task sees it. SerialPort is the interface
// (tests drive the task through a fake); OpenSerialPort opens a real
// terminal over termios2, so any integer speed can be asked for.
// A SerialPort is owned and used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/status.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

enum class Queue { Input, Output, Both };

// Line settings read back from the terminal; a field that could not be
// read stays empty.
struct LineSettings {
  std::optional<uint32_t> baud;
  std::optional<uint8_t> data_bits;
  std::optional<StopBits> stop_bits;
  std::optional<Parity> parity;
  std::optional<FlowControl> flow_control;
};

struct ModemLines {
  std::optional<bool> cd, cts, dsr, ri;
};

// Outcome of one non-blocking read or write: a count, "would block", or an
// error (errno).
struct IoResult {
  size_t count = 0;
  bool would_block = false;
  int error = 0;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual Status SetExclusive() = 0;
  virtual LineSettings ReadSettings() = 0;
  virtual Result<uint32_t> InputWaiting() = 0;
  virtual Result<uint32_t> OutputWaiting() = 0;
  virtual Status Discard(Queue queue) = 0;
  virtual ModemLines ReadModemLines() = 0;
  // Interrupted calls are repeated inside.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> buf) = 0;
};

// Opens `path` read-write, non-blocking, exclusive, without becoming its
// controlling terminal, raw, 8N1, RTS/CTS, at `baud` as a custom speed.
Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, uint32_t baud);

using PortOpener =
    std::function<Result<std::unique_ptr<SerialPort>>(const std::string& path, uint32_t baud)>;

}  // namespace vorn::atest
