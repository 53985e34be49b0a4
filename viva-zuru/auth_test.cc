#include "viva-zuru/auth.h"

#include <sys/eventfd.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace vorn::zuru {
namespace {

TEST(UserNameSyntax, SplitsLoginAndPortDigits) {
  static const struct {
    const char* name;
    const char* login;
    const char* port;
  } cases[] = {
      {"admin", "admin", ""},
      {"admin:3", "admin", "3"},
      {"admin:", "admin", ""},
      {"admin:03", "admin", "03"},
      {"admin3", "admin3", ""},
      {"admin:\xd9\xa3", "admin", "\xd9\xa3"},  // ARABIC-INDIC DIGIT THREE
      {"admin:\xef\xbc\x93", "admin", "\xef\xbc\x93"},  // FULLWIDTH DIGIT THREE
      {"admin\n", "admin\n", ""},  // $ only at the very end
      {"admin:3\n", "", ""},
      {"admin:3x", "", ""},
      {"a:b:3", "", ""},
      {":3", "", ""},
      {"", "", ""},
      {"admin:\xc2\xb2", "", ""},  // SUPERSCRIPT TWO is not a decimal digit
      {"admin:\xff", "", ""},
  };
  for (const auto& c : cases) {
    UserName u = SplitUserName(c.name);
    EXPECT_EQ(u.login, c.login) << c.name;
    EXPECT_EQ(u.port, c.port) << c.name;
  }
}

TEST(Pam, ServiceFollowsThePortAndErrorTextFallsBackToTheCode) {
  EXPECT_STREQ(PamService(""), "kavu-like-sshd");
  EXPECT_STREQ(PamService("3"), "remote-access");
  EXPECT_EQ(PamErrorText({false, 7, "Authentication failure"}), "Authentication failure");
  EXPECT_EQ(PamErrorText({false, 7, ""}), "<7>");
}


using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a check fares in the queue: run, or not run with the reason said.
TEST(RunPamInTurn, RunsOnlyInItsTurn) {
  static const struct {
    const char* name;
    bool slot_taken;         // another check holds the only slot throughout
    size_t per_key;
    std::chrono::milliseconds limit;
    NoVerdict want;
  } cases[] = {
      {"a free slot runs the check", false, 4, 5000ms, NoVerdict::kNone},
      {"the sign-in limit passes while it waits", true, 4, 150ms, NoVerdict::kTimeUp},
      {"the address holds its share already", true, 1, 5000ms, NoVerdict::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckQueue queue(1, 4, c.per_key);
    CheckQueue::Joined other;
    if (c.slot_taken) other = queue.Join("10.0.0.1");
    int ran = 0;
    CheckTurn turn{&queue, "10.0.0.1", -1, -1, Clock::now() + c.limit, {}};
    PamOutcome outcome = RunPamInTurn(turn, [&] {
      ++ran;
      PamOutcome right;
      right.ok = true;
      return right;
    });
    EXPECT_EQ(outcome.no_verdict, c.want);
    EXPECT_EQ(ran, c.want == NoVerdict::kNone ? 1 : 0);
    EXPECT_EQ(outcome.ok, c.want == NoVerdict::kNone);
    if (c.want == NoVerdict::kRefused) {
      EXPECT_EQ(outcome.text, "too many password checks waiting for this address");
    }
    other.ticket.reset();
    EXPECT_EQ(queue.running() + queue.waiting(), 0u);
  }
}

TEST(RunPamInTurn, FailureDelayPassesWithTheTurnGivenBack) {
  CheckQueue queue(1, 4, 4);
  std::atomic<bool> done{false};
  auto started = Clock::now();
  std::thread failing([&] {
    CheckTurn turn{&queue, "10.0.0.1", -1, -1, Clock::time_point::max(), {}};
    PamOutcome outcome = RunPamInTurn(turn, [] {
      PamOutcome r;
      r.code = 7;
      r.fail_delay = 400ms;
      return r;
    });
    EXPECT_FALSE(outcome.ok);
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  // The failing check still waits its delay, and the next one runs meanwhile.
  EXPECT_FALSE(done);
  auto next = queue.Join("10.0.0.2");
  ASSERT_TRUE(next.ticket);
  EXPECT_TRUE(next.ticket->granted());
  failing.join();
  EXPECT_GE(Clock::now() - started, 400ms);
}

// With fewer descriptors free than a check needs, other connections are
// closed to make room; without room the check does not run (PAM would
// answer it as a wrong password).
TEST(RunPamInTurn, ShortOfDescriptorsOthersMakeRoom) {
  static const struct {
    const char* name;
    bool can_make_room;
    size_t closes;  // descriptors make_room frees
    bool others_end;  // connections closed before end meanwhile
    NoVerdict want;
  } cases[] = {
      {"room is made", true, 24, false, NoVerdict::kNone},
      {"nobody to close", true, 0, false, NoVerdict::kRefused},
      {"nobody left to close, closed ones still ending", true, 0, true, NoVerdict::kNone},
      {"no way to make room", false, 0, false, NoVerdict::kRefused},
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every descriptor the limit allows taken, as by idle clients.
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<UniqueFd> taken;
    while (taken.emplace_back(eventfd(0, EFD_CLOEXEC)), taken.back()) {
    }
    taken.pop_back();
    // Connections closed earlier whose threads take a while to end.
    std::vector<UniqueFd> ending;
    for (int i = 0; c.others_end && i < 24; ++i) {
      ending.push_back(std::move(taken.back()));
      taken.pop_back();
    }
    std::thread ends([&ending] {
      std::this_thread::sleep_for(300ms);
      ending.clear();
    });
    int ran = 0;
    CheckTurn turn{nullptr, "10.0.0.1", -1, -1, Clock::now() + 5s, {}};
    if (c.can_make_room)
      turn.make_room = [&] {
        for (size_t i = 0; i < c.closes && !taken.empty(); ++i) taken.pop_back();
        return c.closes;
      };
    PamOutcome outcome = RunPamInTurn(turn, [&] {
      ++ran;
      PamOutcome right;
      right.ok = true;
      return right;
    });
    ends.join();
    taken.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(outcome.no_verdict, c.want);
    EXPECT_EQ(ran, c.want == NoVerdict::kNone ? 1 : 0);
    if (c.want == NoVerdict::kRefused) {
      EXPECT_EQ(outcome.text, "out of file descriptors");
    }
  }
}

}  // namespace
}  // namespace vorn::zuru
