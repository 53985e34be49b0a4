/*
 * Keeps the silence timer: Due() restarts it on new traffic, Sent() lengthens it.
 */
#include "viva-zuru/silent_client_probe.h"

#include <algorithm>

#include "viva-zuru/limits.h"

namespace vorn::zuru {

bool SilentClientProbe::Due(uint64_t packets, bool sessions, Clock::time_point now) {
  // Without sessions every turn restarts the pause, so a new session begins with a full one.
  if (packets != seen_ || !sessions) {
    seen_ = packets;
    interval_ = kFirstProbe;
    next_ = now + interval_;
    return false;
  }
  return now >= next_;
}

void SilentClientProbe::Sent(uint64_t packets, Clock::time_point now) {
  // The probe itself is no traffic.
  seen_ = packets;
  interval_ = std::min(interval_ * 2, kLastProbe);
  next_ = now + interval_;
}

}  // namespace vorn::zuru
