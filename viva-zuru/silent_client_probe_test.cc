#include "viva-zuru/silent_client_probe.h"

#include <gtest/gtest.h>

#include "viva-zuru/limits.h"

namespace vorn::zuru {
namespace {

using std::chrono::milliseconds;

TEST(SilentClientProbe, PausesDoubleUpToTheLastAndTrafficStartsOver) {
  // One loop turn each: time since the start, packets so far, whether
  // sessions run, and whether a probe goes out then (it adds one packet).
  static const struct {
    int at_ms;
    uint64_t packets;
    bool sessions;
    bool due;
  } turns[] = {
      {0, 10, true, false},  // traffic seen: the first pause starts
      {499, 10, true, false},
      {500, 10, true, true},      // 500 ms of silence; then 1 s
      {1499, 11, true, false},
      {1500, 11, true, true},     // then 2 s
      {3500, 12, true, true},     // then 4 s
      {7500, 13, true, true},     // then 8 s
      {15500, 14, true, true},    // then 16 s
      {31500, 15, true, true},    // then 30 s, not 32
      {61499, 16, true, false},
      {61500, 16, true, true},    // and 30 s again
      {70000, 20, true, false},   // the client spoke: 500 ms again
      {70500, 20, true, true},
      {71000, 21, false, false},  // no session: no probe, however long
      {200000, 21, false, false},
      {200000, 21, true, false},  // a session again: a pause first
      {200500, 21, true, true},
  };
  const auto start = SilentClientProbe::Clock::time_point{} + std::chrono::hours(1);
  SilentClientProbe probe;
  for (const auto& t : turns) {
    auto now = start + milliseconds(t.at_ms);
    EXPECT_EQ(probe.Due(t.packets, t.sessions, now), t.due) << "at " << t.at_ms << " ms";
    if (t.due) probe.Sent(t.packets + 1, now);
  }
  EXPECT_EQ(probe.next(), start + milliseconds(200500) + milliseconds(1000));
  static_assert(kFirstProbe == milliseconds(500) && kLastProbe == milliseconds(30000));
}

}  // namespace
}  // namespace vorn::zuru
