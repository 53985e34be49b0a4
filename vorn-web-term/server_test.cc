/*
 * Checks the order in which waiting connections are closed: oldest first, removed ones skipped,
 * each callback run once.
 */
#include "vorn-web-term/server.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::webterm {
namespace {

TEST(WaitingConnections, OldestCloseFirstAndOnlyOnce) {
  WaitingConnections waiting;
  std::string closed;
  auto add = [&](char name) { return waiting.Add([&closed, name] { closed += name; }); };
  add('a');
  auto b = add('b');
  add('c');
  add('d');
  waiting.Remove(b);  // its request arrived
  EXPECT_EQ(waiting.CloseOldest(2), 2u);
  EXPECT_EQ(closed, "ac");
  add('e');
  // Asks for more than are left: only d and e remain, so the count is 2.
  EXPECT_EQ(waiting.CloseOldest(16), 2u);
  EXPECT_EQ(closed, "acde");
  EXPECT_EQ(waiting.CloseOldest(16), 0u);
  EXPECT_EQ(waiting.size(), 0u);
}

}  // namespace
}  // namespace vorn::webterm
