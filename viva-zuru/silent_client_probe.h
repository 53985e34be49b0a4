// When a silent connection gets a message of no meaning (SSH_MSG_IGNORE):
// while sessions run, after kFirstProbe of silence, then after pauses that
// double up to kLastProbe; any traffic starts over (limits.h says why). No
// I/O: the connection loop reports the packet count and sends the probe.
// Owned by the connection's thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::zuru {

class SilentClientProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // Once per loop turn, with the packets seen either way so far and
  // whether sessions run: true when a probe is due now.
  bool Due(uint64_t packets, bool sessions, Clock::time_point now);
  // The probe went out at `now`; `packets` counts it already.
  void Sent(uint64_t packets, Clock::time_point now);
  // When the next probe is due, while sessions run.
  Clock::time_point next() const { return next_; }

 private:
  uint64_t seen_ = 0;
  std::chrono::milliseconds interval_{};
  Clock::time_point next_{};
};

}  // namespace vorn::zuru
