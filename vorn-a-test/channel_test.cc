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

TEST(CommandChannel, ReceiverMoreThanSixteenBehindLags) {
  auto ch = MakeCommandChannel();
  auto r = ch->Subscribe();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(ch->Send(PortCommand::Refresh(i)).ok());
  EXPECT_EQ(DebugString(*r.TryReceive().command), "RefreshDivider(0.0)") << "16 fit";

  auto slow = ch->Subscribe();
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(ch->Send(PortCommand::Refresh(i)).ok());
  auto o = slow.TryReceive();
  EXPECT_FALSE(o.command);
  EXPECT_EQ(o.error, CommandReceiver::Error::Lagged);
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
