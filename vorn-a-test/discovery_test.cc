#include "vorn-a-test/discovery.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "common/child.h"

namespace vorn::atest {
namespace {

namespace fs = std::filesystem;

TEST(ParseAliases, PairsOfAliasAndPath) {
  struct Case {
    std::string answer;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"1 /dev/ttyS0\n2 /dev/ttyS1\n", {{"/dev/ttyS0", "1"}, {"/dev/ttyS1", "2"}}},
      {"  1\t/dev/ttyS0   2 /dev/ttyS1 5", {{"/dev/ttyS0", "1"}, {"/dev/ttyS1", "2"}}},
      {"a /dev/ttyS0 b /dev/ttyS0", {{"/dev/ttyS0", "b"}}},
      {"", {}},
      {"lonely", {}},
  };
  for (auto& c : cases) EXPECT_EQ(ParseAliases(c.answer), c.want) << c.answer;
}

TEST(FallbackName, PathWithoutDevTty) {
  EXPECT_EQ(FallbackName("/dev/ttyS0"), "S0");
  EXPECT_EQ(FallbackName("/dev/ttyUSB1"), "USB1");
  EXPECT_EQ(FallbackName("/dev/tty"), "");
  EXPECT_EQ(FallbackName("/dev/x"), "/dev/x");            // too short to cut
  // The first seven bytes are "/dev/tt", so offset 8 falls on 0xAF, the second byte of the
  // Cyrillic letter.
  EXPECT_EQ(FallbackName("/dev/tt\xd0\xaf"), "/dev/tt\xd0\xaf");  // cut inside a character
}

// The cases cover each way a comparison can end: a longer digit run, a leading zero, skipped
// blanks (also the two-byte U+00A0), one name being a prefix of the other, and plain code point
// order, where "B" precedes "a".
TEST(NaturalCompare, Order) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"S1", "S2", -1},   {"S2", "S10", -1},  {"S10", "S2", 1},     {"07", "7", -1},
      {"007", "07", -1},  {"a 1", "a1", 0},   {"USB0", "S9", 1},    {"S", "S1", -1},
      {"S1", "S", 1},     {"", "", 0},        {"", "a", -1},        {"x2y", "x10y", -1},
      {"S01", "S1", -1},  {"15", "12", 1},    {"1a", "1b", -1},     {"a\xc2\xa0" "1", "a1", 0},
      {"B", "a", -1},     {"S10a", "S10b", -1},
  };
  for (auto& c : cases) EXPECT_EQ(NaturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(BusyText, NamesAndIdsOfLiveHolders) {
  // The process id in the folder name keeps test processes running at the same time apart.
  fs::path proc = fs::path(::testing::TempDir()) / ("atest-proc-" + std::to_string(getpid()));
  fs::create_directories(proc / "812");
  fs::create_directories(proc / "1290");
  std::ofstream(proc / "812" / "comm") << "getty\n";
  std::ofstream(proc / "1290" / "comm") << "cat\n";
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {" 812", "getty(812)"},
      {"   812  1290\n", "getty(812), cat(1290)"},
      {"", std::nullopt},
      {"777", std::nullopt},               // gone before the table was read
      {"abc 812m -1 1290", "cat(1290)"},  // words that are no ids are skipped
  };
  for (auto& c : cases) EXPECT_EQ(BusyText(c.out, proc.string()), c.want) << c.out;
  fs::remove_all(proc);
}

// Stand-ins for vornsh, ls and fuser first on PATH, fed from a folder.
class Discovery : public ::testing::Test {
 protected:
  // Environment changes reach the commands because children inherit them; TearDown puts PATH back
  // for later tests.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("atest-disc-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH");
    std::string standins = std::string(VORN_SOURCE_DIR) + "/vorn-a-test/tests/standins";
    ::setenv("PATH", (standins + ":" + old_path_).c_str(), 1);
    ::setenv("STANDIN_DIR", dir_.c_str(), 1);
    // A live process to hold a terminal.
    SpawnOptions o;
    // Must outlive the discovery run, since its name is read from the live process table. TearDown
    // ends it early and then waits for it, so no zombie stays behind.
    o.argv = {"sleep", "30"};
    auto c = Child::Spawn(o);
    ASSERT_TRUE(c.ok()) << c.error();
    holder_ = std::move(c.value());
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::kill(holder_.pid(), SIGTERM);
    (void)holder_.Wait();
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // Runs discovery once and hands back the table with its placeholder tasks completed. Standard
  // output is captured only around the call, so the progress lines can be compared exactly.
  std::vector<PortRef> Run(bool no_vorn, std::string* out = nullptr) {
    Opt opt;
    opt.no_vorn = no_vorn;
    testing::internal::CaptureStdout();
    auto ports = DiscoverPorts(opt, ctx_.get_executor());
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    // DiscoverPorts only spawns the tasks; they finish here. The restart is needed because a
    // context that ran out of work stays stopped, and a second Run in the same test would
    // otherwise execute nothing.
    ctx_.run();
    ctx_.restart();
    return ports;
  }

  fs::path dir_;
  std::string old_path_;
  Child holder_;
  boost::asio::io_context ctx_;
};

TEST_F(Discovery, NamesOrderBusyAndUse) {
  Write("aliases", "2 /dev/ttyS10\n1 /dev/ttyS2\nconsole /dev/ttyS0\n");
  // Six terminals go in and five ports are expected: the serial8250 line for ttyS1 has to be
  // filtered out.
  Write("terminals",
        "ttyS0 platform/drivers/sc16is7xx\n"
        "ttyS1 platform/drivers/serial8250\n"
        "ttyS10 platform/drivers/sc16is7xx\n"
        "ttyS2 platform/drivers/sc16is7xx\n"
        "ttyUSB0 usb-serial/drivers/ftdi_sio\n"
        "ttyA9 usb-serial/drivers/ftdi_sio\n");
  std::string holder = std::to_string(holder_.pid());
  // The same id twice shows that holders are listed as often as fuser names them, without merging.
  Write("holders-ttyS0", " " + holder + " " + holder + "\n");

  std::string printed;
  auto ports = Run(false, &printed);
  EXPECT_EQ(printed, "Get port info from vornsh...\nCheck ports availability...");
  struct Want {
    std::string name, path;
    bool used;
    std::optional<std::string> busy;
  };
  std::string busy = "sleep(" + holder + "), sleep(" + holder + ")";
  // Sorted by name, not path: digits come before capitals, and capitals before the small "c" of
  // console. Alias "1" puts ttyS2 ahead of ttyS10, although the alias answer lists them the other
  // way round.
  std::vector<Want> want = {
      {"1", "/dev/ttyS2", true, std::nullopt},
      {"2", "/dev/ttyS10", true, std::nullopt},
      {"A9", "/dev/ttyA9", false, std::nullopt},
      {"USB0", "/dev/ttyUSB0", false, std::nullopt},
      // Held by a process: never used, alias or not.
      {"console", "/dev/ttyS0", false, busy},
  };
  ASSERT_EQ(ports.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::lock_guard l(ports[i]->mutex);
    EXPECT_EQ(ports[i]->name, want[i].name) << i;
    EXPECT_EQ(ports[i]->path, want[i].path) << i;
    EXPECT_EQ(ports[i]->used, want[i].used) << i;
    EXPECT_EQ(ports[i]->busy, want[i].busy) << i;
    EXPECT_TRUE(ports[i]->stopped) << i;
    ASSERT_TRUE(ports[i]->task) << i;
    EXPECT_TRUE(ports[i]->task->finished()) << i;
  }

  // With --no-vorn every free terminal is used.
  ports = Run(true);
  // Ports without an alias, such as A9, now become used, while the held console stays unused
  // despite its alias.
  for (auto& p : ports) {
    std::lock_guard l(p->mutex);
    EXPECT_EQ(p->used, !p->busy.has_value()) << p->name;
  }
}

// Both paths carry the alias "A", and ttyB1 is listed first. A sort that fell back on the path, or
// was not stable, could put ttyA1 ahead. The third terminal has no alias and shows the cut path as
// its name.
TEST_F(Discovery, EqualNamesKeepTheListedOrder) {
  Write("aliases", "A /dev/ttyB1 A /dev/ttyA1\n");
  Write("terminals", "ttyB1 x/drivers/y\nttyA1 x/drivers/y\nttyC1 x/drivers/y\n");
  auto ports = Run(false);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0]->path, "/dev/ttyB1");
  EXPECT_EQ(ports[1]->path, "/dev/ttyA1");
  EXPECT_EQ(ports[2]->name, "C1");
}

// An empty terminal list leaves the loop over paths without work, so the result is an empty table
// and not a crash.
TEST_F(Discovery, NothingFound) {
  Write("terminals", "");
  EXPECT_TRUE(Run(false).empty());
}

}  // namespace
}  // namespace vorn::atest
