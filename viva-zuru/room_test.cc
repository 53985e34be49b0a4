#include "viva-zuru/room.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"

namespace vorn::zuru {
namespace {

using namespace std::chrono_literals;

// Whether the other end of a socket pair was shut down: its reader sees
// the end of the stream.
bool EndSeen(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(NotSignedIn, TheOldestAreClosedFirstAndOnlyOnce) {
  NotSignedIn list;
  std::vector<UniqueFd> ours, clients;
  std::vector<NotSignedIn::Id> ids;
  for (int i = 0; i < 5; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ours.emplace_back(sv[0]);
    clients.emplace_back(sv[1]);
    ids.push_back(list.Add(sv[0]));
  }
  // The first signs in: it is never closed.
  EXPECT_FALSE(list.Remove(ids[0]));
  // The oldest but the one asking (ids[1]) go first.
  EXPECT_EQ(list.CloseOldest(2, ids[1]), 2u);
  std::vector<bool> ended;
  for (auto& c : clients) ended.push_back(EndSeen(c.get()));
  EXPECT_EQ(ended, (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(list.size(), 2u);
  // Closed once: their connections learn it as they leave the list.
  EXPECT_TRUE(list.Remove(ids[2]));
  EXPECT_FALSE(list.Remove(ids[2]));
  EXPECT_EQ(list.CloseOldest(16), 2u);
  EXPECT_TRUE(EndSeen(clients[1].get()) && EndSeen(clients[4].get()));
  EXPECT_EQ(list.CloseOldest(16), 0u);
  EXPECT_FALSE(EndSeen(clients[0].get()));
}

TEST(ThrottledLine, SaidOncePerIntervalWithTheCountHeldBack) {
  ThrottledLine line(1s);
  auto t0 = ThrottledLine::Clock::now();
  static const struct {
    std::chrono::milliseconds at;
    int want;  // -1: held back
  } steps[] = {
      {0ms, 0}, {10ms, -1}, {500ms, -1}, {999ms, -1}, {1000ms, 3}, {1200ms, -1}, {5000ms, 1},
      {6000ms, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    auto due = line.Due(t0 + s.at);
    EXPECT_EQ(due ? static_cast<int>(*due) : -1, s.want);
  }
}

}  // namespace
}  // namespace vorn::zuru
