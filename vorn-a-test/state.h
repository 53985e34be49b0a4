// Records shared between the tester's engine (discovery, port tasks) and
// its console (loop, drawing): the command line, one PortState per
// terminal, and the commands broadcast to the port tasks.
//
// Thread safety: a PortState is shared by reference count and guarded by
// its own `mutex`; hold it for one short step and never hold two ports'
// locks at once (the discovery sort is the only exception).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace vorn::atest {

struct Opt {
  bool no_vorn = false;
  uint32_t baud_rate = 115200;
  std::vector<size_t> cpu_list;
};

// "Opt { no_vorn: false, baud_rate: 115200, cpu_list: [] }"
std::string DebugString(const Opt& opt);

enum class StopBits { One, Two };
enum class Parity { None, Odd, Even };
enum class FlowControl { None, Software, Hardware };

// Handle of a runtime task: can tell whether the task has ended and ask it
// to stop. Engine-owned; the console only reads it.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  virtual bool finished() const = 0;
  virtual void Abort() = 0;
};

struct PortState {
  std::mutex mutex;

  std::optional<uint32_t> baud;
  std::optional<float> poll_interval;  // seconds
  std::chrono::steady_clock::time_point last_peer = std::chrono::steady_clock::now();
  std::string path;
  std::string name;
  std::string peer;
  std::optional<std::string> busy;
  std::shared_ptr<TaskHandle> task;
  uint32_t rx_buf = 0;
  uint32_t tx_buf = 0;
  uint32_t tx_bytes = 0;  // wrapping
  uint32_t rx_bytes = 0;  // wrapping
  uint32_t tx_bps = 0;
  uint32_t rx_bps = 0;
  uint32_t errors = 0;    // wrapping
  bool used = false;
  bool stopped = true;
  bool tx_off = false;
  bool rx_off = false;
  bool indication_off = false;
  std::optional<StopBits> stop_bits;
  std::optional<bool> cd, cts, dsr, ri;  // nothing: unknown
  std::optional<Parity> parity;
  std::optional<FlowControl> flow_control;
  std::optional<uint8_t> data_bits;
};

using PortRef = std::shared_ptr<PortState>;

struct PortCommand {
  enum class Kind { Quit, RefreshDivider };
  Kind kind = Kind::Quit;
  double divider = 0;  // RefreshDivider only

  static PortCommand Quit() { return {Kind::Quit, 0}; }
  static PortCommand Refresh(double d) { return {Kind::RefreshDivider, d}; }
};

// "Quit" or "RefreshDivider(16.0)".
std::string DebugString(const PortCommand& cmd);

// Sending side of the command broadcast, as the console sees it: fails
// only when no receiver is left.
using CommandSender = std::function<Status(const PortCommand&)>;

}  // namespace vorn::atest
