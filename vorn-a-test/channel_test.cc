#include "vorn-a-test/channel.h"

#include <gtest/gtest.h>

namespace vorn::atest {
namespace {

TEST(CommandChannel, EveryReceiverGetsEveryCommandInOrder) {
  auto ch = MakeCommandChannel();
  auto r1 = ch->Subscribe();
  int woken = 0;
  r1.SetWaker([&] { ++woken; });
  ASSERT_TRUE(ch->Send(PortCommand::Refresh(6)).ok());
  auto r2 = ch->Subscribe();  // sees only what is sent after it joined
  ASSERT_TRUE(ch->Send(PortCommand::Quit()).ok());
  EXPECT_EQ(woken, 2);

  auto a = r1.TryReceive();
  ASSERT_TRUE(a.command);
  EXPECT_EQ(DebugString(*a.command), "RefreshDivider(6.0)");
  EXPECT_EQ(DebugString(*r1.TryReceive().command), "Quit");
  EXPECT_EQ(DebugString(*r2.TryReceive().command), "Quit");
  auto empty = r1.TryReceive();
  EXPECT_FALSE(empty.command);
  EXPECT_FALSE(empty.error);
}

// A burst of refresh keys must not end a port's test: a receiver that
// fell behind gets what the missed commands add up to, then goes on.
TEST(CommandChannel, ReceiverFarBehindCatchesUp) {
  static const struct {
    const char* name;
    int dividers_before, quits, dividers_after;
    const char* first;  // what the slow receiver reads first
  } cases[] = {
      {"16 fit, nothing lost", 16, 0, 0, "RefreshDivider(0.0)"},
      {"17 dividers: the newest", 17, 0, 0, "RefreshDivider(16.0)"},
      {"50 dividers: the newest", 50, 0, 0, "RefreshDivider(49.0)"},
      {"Quit overwritten by later dividers", 3, 1, 20, "Quit"},
      {"Quit at the end of a long burst", 40, 1, 0, "Quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = MakeCommandChannel();
    auto slow = ch->Subscribe();
    int n = 0;
    for (int i = 0; i < c.dividers_before; ++i) ASSERT_TRUE(ch->Send(PortCommand::Refresh(n++)).ok());
    for (int i = 0; i < c.quits; ++i) ASSERT_TRUE(ch->Send(PortCommand::Quit()).ok());
    for (int i = 0; i < c.dividers_after; ++i) ASSERT_TRUE(ch->Send(PortCommand::Refresh(n++)).ok());
    auto o = slow.TryReceive();
    EXPECT_FALSE(o.error);
    ASSERT_TRUE(o.command);
    EXPECT_EQ(DebugString(*o.command), c.first);
  }

  // Caught up, the receiver reads later commands as they come.
  auto ch = MakeCommandChannel();
  auto r = ch->Subscribe();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(ch->Send(PortCommand::Refresh(i)).ok());
  EXPECT_EQ(DebugString(*r.TryReceive().command), "RefreshDivider(29.0)");
  auto empty = r.TryReceive();
  EXPECT_FALSE(empty.command || empty.error);
  ASSERT_TRUE(ch->Send(PortCommand::Refresh(3)).ok());
  EXPECT_EQ(DebugString(*r.TryReceive().command), "RefreshDivider(3.0)");
}

TEST(CommandChannel, ClosesWhenTheSenderGoes) {
  auto ch = MakeCommandChannel();
  auto r = ch->Subscribe();
  {
    CommandSender send = MakeSender(ch);
    EXPECT_FALSE(r.TryReceive().error) << "open while a sender lives";
    auto copy = send;
    ASSERT_TRUE(copy(PortCommand::Quit()).ok());
  }
  // What was sent is still read, then the channel reports closed.
  EXPECT_TRUE(r.TryReceive().command);
  EXPECT_EQ(r.TryReceive().error, CommandReceiver::Error::Closed);
}

TEST(CommandChannel, SendFailsWithoutReceivers) {
  auto ch = MakeCommandChannel();
  { auto r = ch->Subscribe(); }
  EXPECT_FALSE(ch->Send(PortCommand::Quit()).ok());
  auto r = ch->Subscribe();
  EXPECT_TRUE(ch->Send(PortCommand::Quit()).ok());
}

}  // namespace
}  // namespace vorn::atest
