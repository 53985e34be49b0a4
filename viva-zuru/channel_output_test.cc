#include "viva-zuru/channel_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::zuru {
namespace {

constexpr int kAll = 1 << 30;  // takes whatever it is offered
constexpr int kRefuse = -1;    // the channel is gone

// A channel that takes, offer by offer, what `takes` says, then everything.
struct FakeChannel {
  explicit FakeChannel(std::vector<int> t) : takes(std::move(t)) {}
  std::vector<int> takes;
  std::string received;
  size_t offers = 0;

  ChannelOutput::Sink Sink() {
    return [this](std::string_view data) {
      int take = offers < takes.size() ? takes[offers] : kAll;
      ++offers;
      EXPECT_FALSE(data.empty()) << "offered nothing";
      if (take < 0) return take;
      size_t n = std::min(static_cast<size_t>(take), data.size());
      received.append(data.substr(0, n));
      return static_cast<int>(n);
    };
  }
};

TEST(ChannelOutput, WhatIsNotTakenWaitsAndGoesOutInOrder) {
  const struct {
    const char* name;
    std::vector<int> takes;
    std::vector<std::string> writes;  // a Flush between any two
    int flushes_before_empty;         // after the last write
  } cases[] = {
      {"taken whole", {}, {"0001\n", "0002\n"}, 0},
      // Keys being exchanged: nothing is taken for a while.
      {"key exchange", {0, 0, 0}, {"0001\n0002\n"}, 3},
      {"key exchange between writes", {kAll, 0, 0}, {"0001\n", "0002\n", "0003\n"}, 0},
      {"a write while output waits goes behind it", {0, 0, 0, 0}, {"0001\n", "0002\n"}, 2},
      // A short window: a few bytes at a time.
      {"short window", {3, 0, 3, 3}, {"0001\n0002\n"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel(c.takes);
    ChannelOutput out(channel.Sink());
    std::string all;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      if (i > 0) out.Flush();
      out.Write(c.writes[i]);
      all += c.writes[i];
    }
    int flushes = 0;
    while (!out.empty() && flushes < 100) {
      out.Flush();
      ++flushes;
    }
    EXPECT_EQ(flushes, c.flushes_before_empty);
    EXPECT_EQ(channel.received, all);
    EXPECT_EQ(out.taken(), all.size());
    EXPECT_TRUE(out.Flush());
    EXPECT_FALSE(out.gone());
    size_t offers = channel.offers;
    out.Flush();  // nothing waits: nothing is offered
    EXPECT_EQ(channel.offers, offers);
  }
}

TEST(ChannelOutput, WaitsAsLongAsNothingIsTaken) {
  FakeChannel channel(std::vector<int>(50, 0));
  ChannelOutput out(channel.Sink());
  out.Write("seq\n");
  for (int i = 0; i < 49; ++i) EXPECT_FALSE(out.Flush());
  EXPECT_EQ(out.waiting(), 4u);
  EXPECT_EQ(out.taken(), 0u);
  EXPECT_EQ(channel.received, "");
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(channel.received, "seq\n");
}

TEST(ChannelOutput, AGoneChannelDropsWhatWaitsAndLaterWrites) {
  FakeChannel channel({2, 0, kRefuse});
  ChannelOutput out(channel.Sink());
  out.Write("abcdef");
  EXPECT_FALSE(out.Flush());
  EXPECT_TRUE(out.Flush());  // refused: nothing waits any more
  EXPECT_TRUE(out.gone());
  EXPECT_TRUE(out.empty());
  size_t offers = channel.offers;
  out.Write("more");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(channel.offers, offers);
  EXPECT_EQ(channel.received, "ab");
  EXPECT_EQ(out.taken(), 2u);
}

}  // namespace
}  // namespace vorn::zuru
