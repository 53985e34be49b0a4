#include "vorn-a-test/port_task.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/child.h"
#include "common/log.h"
#include "common/pty.h"
#include "vorn-a-test/serial.h"

namespace vorn::atest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FramePeriod, FromReadBackOrAskedSpeed) {
  struct Case {
    size_t len;
    std::optional<uint32_t> read_back;
    uint32_t asked;
    uint64_t want;
  } cases[] = {
      {2068, 115200, 115200, 59837},
      {2068, 9600, 115200, 718055},
      {2068, 230400, 115200, 29918},
      // Unknown or zero read-back speed: the asked one is used.
      {2068, std::nullopt, 9600, 718055},
      {2068, 0, 115200, 59837},
      // Nothing to go by: one second, never zero or endless.
      {2068, 0, 0, 1'000'000},
      {2068, std::nullopt, 0, 1'000'000},
      // Absurdly fast lines still give a period of at least 1 us.
      {2, 4294967295u, 4294967295u, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FramePeriodUs(c.len, c.read_back, c.asked), c.want)
        << c.len << " " << c.read_back.value_or(-1) << " " << c.asked;
}

TEST(PollPeriod, FollowsRefreshDivider) {
  struct Case {
    double divider;
    uint64_t want;
  } cases[] = {{1, 90}, {10, 900}, {60, 5400}, {0, 0}, {-3, 0}, {NAN, 0}, {1e300, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(PollPeriodMs(c.divider), c.want) << c.divider;
}

std::vector<std::string> Feed(FrameAssembler& a, std::string_view bytes) {
  std::vector<std::string> frames;
  while (!bytes.empty()) {
    auto space = a.Space();
    size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    a.Commit(n, [&](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); });
  }
  return frames;
}

TEST(FrameAssembler, EveryDelimiterEndsAFrame) {
  using namespace std::string_literals;
  FrameAssembler a;
  // Three frames in one read are all handed out, not just the first.
  EXPECT_EQ(Feed(a, "ab\0cd\0e\0"s), (std::vector<std::string>{"ab\0"s, "cd\0"s, "e\0"s}));
  EXPECT_EQ(a.fill(), 0u);
  // A frame split over reads is joined; the rest waits for its delimiter.
  EXPECT_TRUE(Feed(a, "xy"s).empty());
  EXPECT_EQ(Feed(a, "z\0tail"s), (std::vector<std::string>{"xyz\0"s}));
  EXPECT_EQ(a.fill(), 4u);
  EXPECT_EQ(Feed(a, "\0"s), (std::vector<std::string>{"tail\0"s}));
}

TEST(FrameAssembler, BytesWithoutDelimiterAreGivenUpWhenFull) {
  using namespace std::string_literals;
  FrameAssembler a;
  EXPECT_TRUE(Feed(a, std::string(4096, 'q')).empty());
  EXPECT_EQ(a.fill(), 0u);
  // The next delimiter ends a frame that starts in the middle of the data.
  auto frames = Feed(a, std::string(10, 'r') + "\0"s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::string(10, 'r') + "\0"s);
}

// A socat process linking pseudo-terminals; killed (and reaped) at the end.
class Socat {
 public:
  Socat(std::vector<std::string> args, std::vector<std::string> links) {
    SpawnOptions o;
    o.argv = {"socat"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    o.stderr_fd = null_fd.get();
    auto c = Child::Spawn(o);
    if (c) child_ = std::move(*c);
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (auto& l : links) all = all && fs::exists(l);
      if (all) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Socat() {
    if (!child_.valid()) return;
    ::kill(child_.pid(), SIGTERM);
    (void)child_.Wait();
  }

 private:
  Child child_;
};

// Why real terminals cannot be set up here, or "" when they can. qemu-user
// (7.2) does not pass TCGETS2/TCSETS2 through: ENOSYS. The device's kernel
// has them.
std::string Termios2Missing() {
  auto pty = OpenPty(24, 80);
  if (!pty.ok()) return "";
  auto port = OpenSerialPort(pty->slave_path, 115200);
  if (port.ok() || !port.error().ends_with(OsErrorText(ENOSYS))) return "";
  return port.error();
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (real_terminals_) {
      static const std::string missing = Termios2Missing();
      if (!missing.empty())
        GTEST_SKIP() << "this kernel (or emulator) lacks termios2, which the engine needs: " << missing;
    }
    dir_ = fs::path(::testing::TempDir()) / ("atest-engine-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  void TearDown() override {
    // Ports must be closed before socat goes, or their reads fail.
    for (auto& t : tasks_) t->Abort();
    for (auto& t : tasks_)
      for (int i = 0; i < 300 && !t->finished(); ++i) std::this_thread::sleep_for(10ms);
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    socat_.reset();
    fs::remove_all(dir_);
  }

  std::string Link(const char* name) { return (dir_ / name).string(); }

  // Two ports cabled together.
  void LinkPair(const std::string& a, const std::string& b) {
    socat_ = std::make_unique<Socat>(
        std::vector<std::string>{"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
        std::vector<std::string>{a, b});
  }

  PortRef Port(const std::string& name, const std::string& path, bool started = true) {
    auto p = std::make_shared<PortState>();
    p->name = name;
    p->path = path;
    p->used = true;
    p->stopped = !started;
    return p;
  }

  std::shared_ptr<Task> Start(PortRef p, uint32_t baud = 115200) {
    auto t = SpawnPortTest(ctx_.get_executor(), p, channel_->Subscribe(), baud);
    tasks_.push_back(t);
    return t;
  }

  template <typename F>
  static bool WaitFor(F done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  template <typename T, typename F>
  static T Read(const PortRef& p, F field) {
    std::lock_guard l(p->mutex);
    return field(*p);
  }

  bool real_terminals_ = true;  // false: the cases drive a fake port
  fs::path dir_;
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      ctx_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<CommandChannel> channel_ = MakeCommandChannel();
  CommandReceiver kept_ = channel_->Subscribe();
  std::vector<std::shared_ptr<Task>> tasks_;
  std::unique_ptr<Socat> socat_;
};

TEST_F(Engine, LinkedPortsLearnEachOtherWithoutErrors) {
  std::string a = Link("a"), b = Link("b");
  LinkPair(a, b);
  auto pa = Port("alpha", a), pb = Port("beta", b);
  Start(pa);
  Start(pb);
  auto peer = [](const PortState& s) { return s.peer; };
  ASSERT_TRUE(WaitFor([&] { return Read<std::string>(pa, peer) == "beta" &&
                                   Read<std::string>(pb, peer) == "alpha"; },
                      8s))
      << Read<std::string>(pa, peer) << " / " << Read<std::string>(pb, peer);

  auto baud = Read<std::optional<uint32_t>>(pa, [](auto& s) { return s.baud; });
  EXPECT_EQ(baud, 115200u);
  EXPECT_EQ(Read<std::optional<uint8_t>>(pa, [](auto& s) { return s.data_bits; }), 8);
  EXPECT_EQ(Read<std::optional<Parity>>(pa, [](auto& s) { return s.parity; }), Parity::None);
  EXPECT_EQ(Read<std::optional<StopBits>>(pa, [](auto& s) { return s.stop_bits; }),
            StopBits::One);

  // Stop sending on both sides and let the lines drain: what one side
  // wrote, the other read, and every frame passed its checks.
  for (auto& p : {pa, pb}) {
    std::lock_guard l(p->mutex);
    p->tx_off = true;
  }
  auto tx = [](const PortState& s) { return s.tx_bytes; };
  auto rx = [](const PortState& s) { return s.rx_bytes; };
  auto errors = [](const PortState& s) { return s.errors; };
  WaitFor([&] { return Read<uint32_t>(pa, tx) == Read<uint32_t>(pb, rx) &&
                       Read<uint32_t>(pb, tx) == Read<uint32_t>(pa, rx); },
          3s);
  EXPECT_GT(Read<uint32_t>(pa, tx), 20000u);
  EXPECT_EQ(Read<uint32_t>(pa, tx), Read<uint32_t>(pb, rx));
  EXPECT_EQ(Read<uint32_t>(pb, tx), Read<uint32_t>(pa, rx));
  EXPECT_EQ(Read<uint32_t>(pa, errors), 0u);
  EXPECT_EQ(Read<uint32_t>(pb, errors), 0u);
}

TEST_F(Engine, LoopBackShowsItsOwnName) {
  std::string x = Link("x");
  socat_ = std::make_unique<Socat>(std::vector<std::string>{"pty,raw,echo=0,link=" + x, "PIPE"},
                                   std::vector<std::string>{x});
  auto p = Port("S7", x);
  Start(p);
  auto peer = [](const PortState& s) { return s.peer; };
  ASSERT_TRUE(WaitFor([&] { return Read<std::string>(p, peer) == "S7"; }, 8s))
      << Read<std::string>(p, peer);
  EXPECT_EQ(Read<uint32_t>(p, [](auto& s) { return s.errors; }), 0u);
}

TEST_F(Engine, InjectedGarbageCountsEveryBrokenFrame) {
  std::string a = Link("a"), b = Link("b");
  LinkPair(a, b);
  auto pa = Port("alpha", a);
  {
    std::lock_guard l(pa->mutex);
    pa->tx_off = true;  // only receive
  }
  Start(pa);
  UniqueFd peer(::open(b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(peer.valid());
  // Four broken frames in one write: a short one, a truncated block, a bad
  // checksum and a lone delimiter.
  EncodedFrame good;
  ASSERT_TRUE(BuildEncodedFrame("beta", good));
  std::string bad_crc(reinterpret_cast<char*>(good.bytes), good.size);
  bad_crc[100] ^= 0x01;
  using namespace std::string_literals;
  std::string garbage = "\x03xy\0"s + "\x09" "ab\0"s + bad_crc + "\0"s;
  std::this_thread::sleep_for(300ms);  // the port is open and configured
  ASSERT_EQ(::write(peer.get(), garbage.data(), garbage.size()),
            static_cast<ssize_t>(garbage.size()));
  auto errors = [](const PortState& s) { return s.errors; };
  ASSERT_TRUE(WaitFor([&] { return Read<uint32_t>(pa, errors) >= 4; }, 3s))
      << Read<uint32_t>(pa, errors);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Read<uint32_t>(pa, errors), 4u);
  EXPECT_EQ(Read<uint32_t>(pa, [](auto& s) { return s.rx_bytes; }), garbage.size());
  EXPECT_EQ(Read<std::string>(pa, [](auto& s) { return s.peer; }), "");
}

TEST_F(Engine, TxOffStopsSending) {
  std::string a = Link("a"), b = Link("b");
  LinkPair(a, b);
  auto pa = Port("alpha", a), pb = Port("beta", b);
  Start(pa);
  Start(pb);
  auto tx = [](const PortState& s) { return s.tx_bytes; };
  ASSERT_TRUE(WaitFor([&] { return Read<uint32_t>(pa, tx) > 10000; }, 3s));
  {
    std::lock_guard l(pa->mutex);
    pa->tx_off = true;
  }
  std::this_thread::sleep_for(200ms);
  uint32_t frozen = Read<uint32_t>(pa, tx);
  uint32_t other = Read<uint32_t>(pb, tx);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Read<uint32_t>(pa, tx), frozen);
  EXPECT_GT(Read<uint32_t>(pb, tx), other) << "the other side goes on sending";
}

// A serial port that records what the task does with it.
struct FakeLine {
  std::mutex m;
  LineSettings settings;
  ModemLines lines;
  int reads = 0, writes = 0, discards_both = 0, discards_out = 0, modem_queries = 0;
  int read_error = 0;  // errno every read fails with, 0 for none
  std::string incoming;  // bytes the next reads return
  size_t written = 0;
};

class FakePort final : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  Status SetExclusive() override { return {}; }
  LineSettings ReadSettings() override {
    std::lock_guard l(line_->m);
    return line_->settings;
  }
  Result<uint32_t> InputWaiting() override { return Status::Error("no queue"); }
  Result<uint32_t> OutputWaiting() override { return 7u; }
  Status Discard(Queue q) override {
    std::lock_guard l(line_->m);
    (q == Queue::Both ? line_->discards_both : line_->discards_out)++;
    return {};
  }
  ModemLines ReadModemLines() override {
    std::lock_guard l(line_->m);
    ++line_->modem_queries;
    return line_->lines;
  }
  IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard l(line_->m);
    ++line_->reads;
    if (line_->read_error) return {0, false, line_->read_error};
    if (line_->incoming.empty()) return {0, true, 0};
    size_t n = std::min(buf.size(), line_->incoming.size());
    std::memcpy(buf.data(), line_->incoming.data(), n);
    line_->incoming.erase(0, n);
    return {n, false, 0};
  }
  IoResult Write(std::span<const uint8_t> buf) override {
    std::lock_guard l(line_->m);
    ++line_->writes;
    line_->written += buf.size();
    return {buf.size(), false, 0};
  }

 private:
  std::shared_ptr<FakeLine> line_;
};

class FakeEngine : public Engine {
 protected:
  FakeEngine() { real_terminals_ = false; }
  std::shared_ptr<Task> StartFake(PortRef p, uint32_t baud = 115200) {
    auto t = SpawnPortTest(ctx_.get_executor(), p, channel_->Subscribe(), baud,
                           [line = line_](const std::string&, uint32_t) {
                             return Result<std::unique_ptr<SerialPort>>(
                                 std::make_unique<FakePort>(line));
                           });
    tasks_.push_back(t);
    return t;
  }
  template <typename F>
  auto Line(F f) {
    std::lock_guard l(line_->m);
    return f(*line_);
  }
  std::shared_ptr<FakeLine> line_ = std::make_shared<FakeLine>();
};

TEST_F(FakeEngine, ReadBackSettingsAndModemLinesAreStored) {
  line_->settings = {57600, 7, StopBits::Two, Parity::Odd, FlowControl::Software};
  line_->lines = {true, false, std::nullopt, true};
  auto p = Port("S3", "/fake");
  StartFake(p);
  ASSERT_TRUE(WaitFor([&] { return Read<bool>(p, [](auto& s) { return s.cd.has_value(); }); }, 2s));
  std::lock_guard l(p->mutex);
  EXPECT_EQ(p->baud, 57600u);
  EXPECT_EQ(p->data_bits, 7);
  EXPECT_EQ(p->stop_bits, StopBits::Two);
  EXPECT_EQ(p->parity, Parity::Odd);
  EXPECT_EQ(p->flow_control, FlowControl::Software);
  EXPECT_EQ(p->cd, true);
  EXPECT_EQ(p->cts, false);
  EXPECT_EQ(p->dsr, std::nullopt);
  EXPECT_EQ(p->ri, true);
  EXPECT_EQ(p->tx_buf, 7u);
  EXPECT_EQ(p->rx_buf, 0u) << "a failed queue query shows 0";
}

TEST_F(FakeEngine, StoppedPortOnlyDiscardsItsQueues) {
  auto p = Port("S3", "/fake", /*started=*/false);
  StartFake(p);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Line([](auto& f) { return f.writes + f.reads + f.modem_queries; }), 0);
  EXPECT_GE(Line([](auto& f) { return f.discards_both; }), 1);
  EXPECT_LE(Line([](auto& f) { return f.discards_both; }), 3) << "one tick a second";
  EXPECT_EQ(Read<uint32_t>(p, [](auto& s) { return s.tx_bytes; }), 0u);
}

TEST_F(FakeEngine, UnknownOrZeroSpeedStillPacesFrames) {
  // Read back as 0: frames go at the asked speed, a whole frame per third
  // of its line time, rather than never or in a busy loop.
  for (std::optional<uint32_t> speed : {std::optional<uint32_t>(0), std::optional<uint32_t>()}) {
    line_ = std::make_shared<FakeLine>();
    line_->settings.baud = speed;
    auto p = Port("S3", "/fake");
    StartFake(p, 115200);
    std::this_thread::sleep_for(600ms);
    int writes = Line([](auto& f) { return f.writes; });
    EXPECT_GE(writes, 4) << "ticks every ~60 ms";
    EXPECT_LE(writes, 20) << "not a busy loop";
    EXPECT_EQ(Line([](auto& f) { return f.written; }) % 2068, 0u);
    tasks_.back()->Abort();
  }
}

TEST_F(FakeEngine, IndicationOffAndRefreshDividerControlPolling) {
  auto p = Port("S3", "/fake");
  {
    std::lock_guard l(p->mutex);
    p->indication_off = true;
  }
  StartFake(p);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Line([](auto& f) { return f.modem_queries; }), 0);
  ASSERT_TRUE(channel_->Send(PortCommand::Refresh(60)).ok());
  std::this_thread::sleep_for(50ms);  // the command is taken before the flag clears
  {
    std::lock_guard l(p->mutex);
    p->indication_off = false;
  }
  // With divider 60 the lines are polled once 5.4 s have passed, not before.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(Line([](auto& f) { return f.modem_queries; }), 0);
  EXPECT_EQ(Read<bool>(p, [](auto& s) { return s.cd.has_value(); }), false);
}

// Log records of one test, kept while it runs.
class LogLines {
 public:
  LogLines() {
    log::Install(log::Filter::Parse("trace"), [this](const log::Record& r) {
      std::lock_guard l(m_);
      lines_.emplace_back(r.message);
    });
  }
  ~LogLines() { log::Install(log::Filter::Parse("off"), [](const log::Record&) {}); }
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (auto& line : lines_)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A line flooded with broken frames: every one is counted on screen, but
// the log gets a line at most once a second, carrying how many failed.
TEST_F(FakeEngine, BrokenFramesAreLoggedOncePerIntervalWithTheirCount) {
  LogLines log;
  auto p = Port("S3", "/fake/ttyS3");
  StartFake(p);
  using namespace std::string_literals;
  const std::string truncated = "\x09" "ab\0"s;  // the block claims 8 bytes
  auto start = std::chrono::steady_clock::now();
  for (int burst = 0; burst < 10; ++burst) {  // 2000 frames within 0.9 s
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += truncated;
    std::this_thread::sleep_until(start + burst * 90ms);
    Line([&](auto& f) { return f.incoming += bytes, 0; });
  }
  auto errors = [](const PortState& s) { return s.errors; };
  ASSERT_TRUE(WaitFor([&] { return Read<uint32_t>(p, errors) == 2000; }, 3s))
      << Read<uint32_t>(p, errors);
  // The rest is logged once the second since the first line has passed.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(Read<uint32_t>(p, errors), 2000u);
  std::vector<std::string> lines = log.With("COBS decode error");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 2u) << lines.size() << " lines, the last: " << lines.back();
  unsigned long counted = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("COBS decode error: Truncated; ", 0), 0u) << line;
    EXPECT_NE(line.find(" on /fake/ttyS3 since the last line"), std::string::npos) << line;
    counted += std::stoul(line.substr(line.find("; ") + 2));
  }
  EXPECT_EQ(counted, 2000u) << testing::PrintToString(lines);
}

TEST(PortTaskDeathTest, ReadErrorEndsTheProgramThroughTheCrashHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The crash report lands here rather than in the shared /tmp; the dying
  // child inherits the variable.
  fs::path reports = fs::path(::testing::TempDir()) / ("atest-crash-" + std::to_string(getpid()));
  fs::create_directories(reports);
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", reports.c_str(), 1);
  auto run = [] {
    auto line = std::make_shared<FakeLine>();
    line->read_error = EIO;
    auto p = std::make_shared<PortState>();
    p->path = "/fake/tty\x1b]0;owned\aS1";  // a device name is outside text
    p->stopped = false;
    boost::asio::io_context ctx;
    auto ch = MakeCommandChannel();
    SpawnPortTest(ctx.get_executor(), p, ch->Subscribe(), 115200,
                  [line](const std::string&, uint32_t) {
                    return Result<std::unique_ptr<SerialPort>>(std::make_unique<FakePort>(line));
                  });
    ctx.run_for(std::chrono::seconds(5));
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "Message:  read /fake/tty\\\\u\\{1b\\}\\]0;owned\\\\u\\{7\\}S1: Input/output error "
              "\\(os error 5\\)");
  if (old_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // The child ran the test again, so its report sits one folder deeper.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(reports))
    files += e.path().filename().string().starts_with("report-");
  EXPECT_EQ(files, 1u) << "one crash report file";
  fs::remove_all(reports);
}

bool HoldsOpen(const std::string& path) {
  auto target = fs::canonical(path);
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) return true;
  }
  return false;
}

TEST_F(Engine, QuitClosesThePortPromptly) {
  std::string a = Link("a"), b = Link("b");
  LinkPair(a, b);
  // A stopped port ticks once a second; Quit must not wait for the tick.
  auto pa = Port("alpha", a, /*started=*/false);
  auto task = Start(pa);
  ASSERT_TRUE(WaitFor([&] { return HoldsOpen(a); }, 2s));
  std::this_thread::sleep_for(300ms);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel_->Send(PortCommand::Quit()).ok());
  ASSERT_TRUE(WaitFor([&] { return task->finished(); }, 2s));
  auto took = std::chrono::steady_clock::now() - sent;
  // The next tick is still about 700 ms away: only a woken task is this quick.
  EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, 45ms) << "queues are given 50 ms before the close";
  EXPECT_FALSE(HoldsOpen(a));
}

// The reason of a refused open is always shown: a long path is cut on its
// own, not the line as a whole.
TEST_F(Engine, RefusedOpenIsLoggedWithPathAndError) {
  std::string deep = Link("missing");
  while (deep.size() < 3000) deep += "/" + std::string(200, 'd');
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {Link("missing"), "Port not tested: open " + Link("missing") +
                            ": No such file or directory (os error 2)"},
      {deep, "Port not tested: open " + deep.substr(0, 256) + "...[" +
                 std::to_string(deep.size() - 256) +
                 " more bytes]: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    LogLines log;
    auto task = Start(Port("ghost", c.path));
    ASSERT_TRUE(WaitFor([&] { return task->finished(); }, 2s));
    std::vector<std::string> lines = log.With("");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

}  // namespace
}  // namespace vorn::atest
