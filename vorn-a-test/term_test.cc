#include "vorn-a-test/term.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vorn-a-test/tests/child_part.h"
#include "vorn-a-test/tests/pty_fixture.h"
#include "vorn-a-test/tui.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

namespace asio = boost::asio;
using keys::Code;
using keys::KeyEvent;
using keys::kAlt;
using keys::kControl;
using keys::kNone;
using keys::kShift;

KeyEvent Ch(char32_t c, uint8_t mods = kNone) { return KeyEvent{Code::Char, c, mods}; }
KeyEvent Key(Code code, uint8_t mods = kNone) { return KeyEvent{code, 0, mods}; }

TEST(KeyAction, TableWithExactModifiers) {
  static const struct {
    KeyEvent key;
    Action want;
  } cases[] = {
      {Key(Code::Down), Action::NextPort},
      {Key(Code::Down, kShift | kControl), Action::NextPort},
      {Key(Code::Up), Action::PrevPort},
      {Key(Code::Up, kAlt), Action::PrevPort},
      {Ch('h'), Action::ShowHelp},
      {Ch('h', kControl), Action::ShowHelp},
      {Key(Code::Esc), Action::HideHelp},
      {Key(Code::Esc, kAlt), Action::HideHelp},
      {Ch('q'), Action::Quit},
      {Ch('q', kControl | kAlt), Action::Quit},
      {Ch('f'), Action::SlowerRefresh},
      {Ch('f', kControl), Action::NoAction},
      {Ch('F', kShift), Action::FasterRefresh},
      {Ch('F', kShift | kAlt), Action::NoAction},
      {Ch('F'), Action::NoAction},
      {Ch('s'), Action::TogglePort},
      {Ch('S', kShift), Action::StartAll},
      {Ch('s', kControl), Action::StopAll},
      {Ch('s', kAlt), Action::NoAction},
      {Ch('s', kControl | kShift), Action::NoAction},
      {Ch('t'), Action::ToggleTx},
      {Ch('y'), Action::ToggleTx},
      {Ch('T', kShift), Action::TxOnAll},
      {Ch('Y', kShift), Action::TxOnAll},
      {Ch('t', kControl), Action::TxOffAll},
      {Ch('y', kControl), Action::TxOffAll},
      {Ch('r'), Action::ToggleRx},
      {Ch('R', kShift), Action::RxOnAll},
      {Ch('r', kControl), Action::RxOffAll},
      {Ch('i'), Action::ToggleIndication},
      {Ch('I', kShift), Action::IndicationOnAll},
      {Ch('i', kControl), Action::NoAction},  // arrives as Tab
      {Key(Code::Tab), Action::IndicationOffAll},
      {Key(Code::Tab, kShift), Action::NoAction},
      {Ch('c'), Action::ClearStats},
      {Ch('c', kControl), Action::ClearAllStats},
      {Ch('C', kShift), Action::NoAction},
      {Ch('x'), Action::NoAction},
      {Key(Code::Enter), Action::NoAction},
      {Key(Code::Left), Action::NoAction},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyAction(c.key), c.want) << keys::DebugString(c.key);
}

struct Console {
  std::vector<PortCommand> sent;
  ConsoleState s;

  explicit Console(size_t ports) {
    for (size_t i = 0; i < ports; ++i) {
      auto p = std::make_shared<PortState>();
      p->name = "S" + std::to_string(i);
      p->used = true;
      s.ports.push_back(p);
    }
    s.port_count = ports;
    s.commands = [this](const PortCommand& c) {
      sent.push_back(c);
      return Status{};
    };
  }
  Outcome Do(Action a) {
    auto r = Apply(s, a);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Outcome{};
  }
  PortState& port(size_t i) { return *s.ports[i]; }
};

TEST(ConsoleActions, RefreshDividerStepsAfterTheRateIsShown) {
  Console c(1);
  c.Do(Action::SlowerRefresh);  // first press only shows the rate
  EXPECT_TRUE(c.s.rate_shown);
  EXPECT_EQ(c.s.divider, 10u);
  EXPECT_TRUE(c.sent.empty());
  c.Do(Action::SlowerRefresh);
  EXPECT_EQ(c.s.divider, 16u);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].kind, PortCommand::Kind::RefreshDivider);
  EXPECT_EQ(c.sent[0].divider, 16.0);
  c.Do(Action::HideHelp);  // Esc hides the rate again
  EXPECT_FALSE(c.s.rate_shown);
  c.Do(Action::FasterRefresh);
  EXPECT_TRUE(c.s.rate_shown);
  EXPECT_EQ(c.s.divider, 16u);
  for (int i = 0; i < 12; ++i) c.Do(Action::FasterRefresh);
  EXPECT_EQ(c.s.divider_index, 0u);
  EXPECT_EQ(c.s.divider, 1u);
  EXPECT_EQ(c.sent.size(), 7u);  // 16 -> 10 6 4 3 2 1
  c.Do(Action::HideHelp);
  c.Do(Action::FasterRefresh);  // at the end of the table: not even the rate
  EXPECT_FALSE(c.s.rate_shown);

  Console slow(1);
  slow.s.divider_index = 9;
  slow.s.divider = 60;
  slow.Do(Action::SlowerRefresh);
  EXPECT_FALSE(slow.s.rate_shown);
  EXPECT_TRUE(slow.sent.empty());
}

TEST(ConsoleActions, FailedBroadcastIsAnError) {
  Console c(1);
  c.s.rate_shown = true;
  c.s.commands = [](const PortCommand&) { return Status::Error("no receivers"); };
  EXPECT_FALSE(Apply(c.s, Action::SlowerRefresh).ok());
}

TEST(ConsoleActions, SelectionStaysInsideTheTable) {
  Console c(2);
  c.Do(Action::PrevPort);
  EXPECT_EQ(c.s.selected, 0u);
  c.Do(Action::NextPort);
  c.Do(Action::NextPort);
  EXPECT_EQ(c.s.selected, 1u);
  c.Do(Action::PrevPort);
  EXPECT_EQ(c.s.selected, 0u);

  Console empty(0);
  for (Action a : {Action::NextPort, Action::TogglePort, Action::ToggleTx, Action::ClearStats,
                   Action::StartAll, Action::ToggleIndication})
    empty.Do(a);
  EXPECT_EQ(empty.s.selected, 0u);
}

TEST(ConsoleActions, PortFlagsAndModemLines) {
  Console c(2);
  c.s.selected = 1;
  for (size_t i = 0; i < 2; ++i) {
    c.port(i).cd = c.port(i).cts = c.port(i).dsr = c.port(i).ri = true;
  }
  c.Do(Action::StartAll);
  EXPECT_FALSE(c.port(0).stopped);
  EXPECT_FALSE(c.port(1).stopped);
  EXPECT_TRUE(c.port(1).cd.has_value());
  c.Do(Action::TogglePort);  // stopping resets the selected port's lines
  EXPECT_TRUE(c.port(1).stopped);
  EXPECT_FALSE(c.port(1).cd || c.port(1).cts || c.port(1).dsr || c.port(1).ri);
  EXPECT_TRUE(c.port(0).cd.has_value());
  c.Do(Action::TogglePort);  // starting leaves them alone
  EXPECT_FALSE(c.port(1).stopped);

  c.Do(Action::ToggleTx);
  c.Do(Action::ToggleRx);
  EXPECT_TRUE(c.port(1).tx_off && c.port(1).rx_off);
  EXPECT_FALSE(c.port(0).tx_off || c.port(0).rx_off);
  c.Do(Action::TxOffAll);
  c.Do(Action::RxOffAll);
  EXPECT_TRUE(c.port(0).tx_off && c.port(0).rx_off);
  c.Do(Action::TxOnAll);
  c.Do(Action::RxOnAll);
  EXPECT_FALSE(c.port(0).tx_off || c.port(1).tx_off || c.port(0).rx_off || c.port(1).rx_off);

  c.Do(Action::IndicationOffAll);
  EXPECT_TRUE(c.port(0).indication_off && c.port(1).indication_off);
  EXPECT_FALSE(c.port(0).cd.has_value());
  c.Do(Action::IndicationOnAll);
  EXPECT_FALSE(c.port(0).indication_off);
  c.port(1).ri = false;
  c.Do(Action::ToggleIndication);
  EXPECT_TRUE(c.port(1).indication_off);
  EXPECT_FALSE(c.port(1).ri.has_value());

  c.port(0).dsr = true;
  c.Do(Action::StopAll);
  EXPECT_TRUE(c.port(0).stopped && c.port(1).stopped);
  EXPECT_FALSE(c.port(0).dsr.has_value());
}

TEST(ConsoleActions, ClearingCountersKeepsQueueLevels) {
  Console c(2);
  for (size_t i = 0; i < 2; ++i) {
    PortState& p = c.port(i);
    p.tx_bytes = p.rx_bytes = p.tx_bps = p.rx_bps = p.errors = 7;
    p.tx_buf = p.rx_buf = 9;
  }
  c.Do(Action::ClearStats);
  EXPECT_EQ(c.port(0).tx_bytes + c.port(0).rx_bytes + c.port(0).tx_bps + c.port(0).rx_bps +
                c.port(0).errors,
            0u);
  EXPECT_EQ(c.port(0).tx_buf, 9u);
  EXPECT_EQ(c.port(1).errors, 7u);
  c.Do(Action::ClearAllStats);
  EXPECT_EQ(c.port(1).tx_bytes + c.port(1).rx_bytes + c.port(1).tx_bps + c.port(1).rx_bps +
                c.port(1).errors,
            0u);
  EXPECT_EQ(c.port(1).rx_buf, 9u);
}

TEST(ConsoleActions, EveryDividerthRenderPulseRedraws) {
  Console c(0);
  c.s.divider = 3;
  std::vector<bool> redrawn;
  for (int i = 0; i < 7; ++i) {
    Outcome o = c.Do(Action::Render);
    EXPECT_EQ(o.redraw, o.refresh_cpu);
    redrawn.push_back(o.redraw);
  }
  EXPECT_EQ(redrawn, (std::vector<bool>{false, false, true, false, false, true, false}));
  Outcome key = c.Do(Action::Redraw);
  EXPECT_TRUE(key.redraw);
  EXPECT_FALSE(key.refresh_cpu);
  EXPECT_EQ(c.s.render_count, 1u);
  EXPECT_FALSE(c.Do(Action::Tick).redraw);
  c.Do(Action::Quit);
  EXPECT_TRUE(c.s.should_quit);
}

TEST(CpuLoadLine, AverageThenEachCpu) {
  EXPECT_EQ(CpuLoadLine({10.0f, 14.6f}), "Загрузка 12%; CPU0:10% CPU1:15% ");
  EXPECT_EQ(CpuLoadLine({100.0f, 0.0f, 0.0f, 0.0f}),
            "Загрузка 25%; CPU0:100% CPU1: 0% CPU2: 0% CPU3: 0% ");
}

std::vector<PortRef> TwoPorts() {
  std::vector<PortRef> ports;
  for (const char* name : {"S0", "S1"}) {
    auto p = std::make_shared<PortState>();
    p->name = name;
    p->path = std::string("/dev/tty") + name;
    p->used = true;
    ports.push_back(p);
  }
  return ports;
}

// One run of the console loop over `ports` while `type` types.
struct ConsoleRun {
  std::optional<Status> result;
  std::vector<std::string> sent;  // commands broadcast
  std::string printed;            // standard output
  std::string screen;             // all the terminal received
  double seconds = 0;             // until the console returned
};

class ConsoleTest : public PtyFixture {
 protected:
  ConsoleRun Run(const std::vector<PortRef>& ports, const std::function<void()>& type) {
    ConsoleRun run;
    std::mutex sent_mutex;
    CommandSender commands = [&](const PortCommand& c) {
      std::lock_guard lock(sent_mutex);
      run.sent.push_back(DebugString(c));
      return Status{};
    };
    // Standard output carries the closing lines: catch them in a pipe.
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    int saved_out = dup(STDOUT_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The terminal's output is read as it comes, so drawing never waits.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      for (;;) {
        std::string got = Output();
        {
          std::lock_guard lock(screen_mutex_);
          run.screen += got;
          seen_ = run.screen.size();
        }
        if (got.empty() && done) return;
      }
    });
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        main_,
        [&]() -> asio::awaitable<void> {
          run.result = co_await run_console(workers_.get_executor(), Opt{}, ports, commands, 10.0);
          run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        asio::detached);
    std::thread typist(type);
    main_.restart();
    main_.run_for(std::chrono::seconds(20));
    typist.join();
    done = true;
    reader.join();
    std::fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(out[1]);
    char buf[512] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    run.printed.assign(buf, n > 0 ? size_t(n) : 0);
    return run;
  }

  // Bytes of the terminal's output read so far, while Run runs.
  size_t Seen() {
    std::lock_guard lock(screen_mutex_);
    return seen_;
  }
  // Waits until the terminal's output has been quiet for a while.
  void WaitForQuiet() {
    size_t before = Seen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      size_t now = Seen();
      if (now == before) return;
      before = now;
    }
  }

 private:
  std::mutex screen_mutex_;
  size_t seen_ = 0;
};

TEST_F(ConsoleTest, CarriesOutKeysAndQuits) {
  std::vector<PortRef> ports = TwoPorts();
  ConsoleRun run = Run(ports, [&] {
    // s starts the selected port, Down then t stops sending on the second,
    // f twice shows the rate and slows the redraw, q quits.
    for (const char* keys : {"s", "\x1b[B", "t", "f", "f", "q"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Type(keys);
    }
  });
  ASSERT_TRUE(run.result.has_value()) << "the console did not return";
  EXPECT_TRUE(run.result->ok()) << run.result->message();
  EXPECT_FALSE(ports[0]->stopped);
  EXPECT_FALSE(ports[0]->tx_off);
  EXPECT_TRUE(ports[1]->stopped);
  EXPECT_TRUE(ports[1]->tx_off);
  EXPECT_EQ(run.sent, (std::vector<std::string>{"RefreshDivider(16.0)", "Quit"}));
  EXPECT_EQ(run.printed,
            "Test stopped\nProcess may waiting for serial driver handler completion\n"
            "Press CTRL-C to abort\n");
  const std::string& screen = run.screen;
  EXPECT_EQ(screen.find("\x1b[?1049h\x1b[?25l"), 0u);
  EXPECT_NE(screen.find("Проверка асинхронных портов (115200)"), std::string::npos);
  // The first f shows the rate (only changed cells are sent, so look for
  // the unit, which the clock never has).
  EXPECT_NE(screen.find("Hz"), std::string::npos);
  EXPECT_EQ(screen.rfind("\x1b[?1049l\x1b[?25h"), screen.size() - 14);  // the last bytes written
  EXPECT_FALSE(IsRawModeEnabled());
}

// Keys typed faster than the screen is drawn are all carried out, but the
// screen is drawn once for what waits together, not once per key: each
// Down or Up moves the selection, which repaints the first port's row.
// Drawn per key, these keys repainted it 20000 times.
TEST_F(ConsoleTest, KeysTypedAtOnceAreDrawnOncePerBatch) {
  std::vector<PortRef> ports = TwoPorts();
  std::string keys;
  for (int i = 0; i < 10000; ++i) keys += "\x1b[B\x1b[A";
  keys += "s";  // the last key acts on the first port
  ConsoleRun run = Run(ports, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TypeAll(keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Type("q");
  });
  ASSERT_TRUE(run.result.has_value()) << "the console did not return";
  EXPECT_TRUE(run.result->ok()) << run.result->message();
  EXPECT_FALSE(ports[0]->stopped) << "every key was carried out";
  EXPECT_TRUE(ports[1]->stopped);
  // Rows of the screen counted from 1: the border, the header, S0.
  size_t redraws = 0;
  for (size_t at = 0; (at = run.screen.find("\x1b[3;", at)) != std::string::npos; ++at) ++redraws;
  std::printf("20001 keys: S0's row drawn %zu times, console done after %.2f s\n", redraws,
              run.seconds);
  EXPECT_LT(redraws, 1000u);
}

// A resize undone before the next draw still repaints the whole screen:
// the terminal may have dropped what no longer fitted. Before, the draw
// saw the size it last drew at and sent only the changed cells, so the
// borders, header and help stayed broken. The screen after the draw must
// be what the console drew, whatever the terminal lost.
TEST_F(ConsoleTest, ResizeUndoneBeforeTheNextDrawRepaintsAll) {
  std::vector<PortRef> ports = TwoPorts();
  size_t before_resize = 0, after_down = 0;
  ConsoleRun run = Run(ports, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Type("h");
    WaitForQuiet();
    before_resize = Seen();
    // Both resizes before the console draws again.
    ASSERT_TRUE(SetWindowSize(pty_.master.get(), 10, 40).ok());
    raise(SIGWINCH);
    ASSERT_TRUE(SetWindowSize(pty_.master.get(), 24, 80).ok());
    raise(SIGWINCH);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Type("\x1b[B");
    WaitForQuiet();
    after_down = Seen();
    Type("q");
  });
  ASSERT_TRUE(run.result.has_value()) << "the console did not return";
  ASSERT_TRUE(run.result->ok()) << run.result->message();
  ASSERT_GT(before_resize, 0u);
  ASSERT_GT(after_down, before_resize);
  const std::string shown = run.screen.substr(0, after_down);
  // What the console drew, on a terminal that lost nothing...
  ScreenModel drawn(80, 24);
  drawn.Feed(shown);
  // ...and on one that kept only the 40x10 cells through the resize.
  ScreenModel terminal(80, 24);
  terminal.Feed(shown.substr(0, before_resize));
  terminal.Resize(40, 10);
  terminal.Resize(80, 24);
  terminal.Feed(shown.substr(before_resize));
  EXPECT_NE(drawn.Plain().find("Помощь"), std::string::npos) << drawn.Plain();
  EXPECT_NE(drawn.Plain().find("Проверка асинхронных портов"), std::string::npos) << drawn.Plain();
  EXPECT_TRUE(terminal.Text() == drawn.Text())
      << "shown:\n" << terminal.Plain() << "drawn:\n" << drawn.Plain();
}

// The console of the program, with its signal handling, over two ports.
VORN_CHILD_PART(ConsoleJob) {
  InstallTerminationHook();
  asio::io_context main, workers;
  auto guard = asio::make_work_guard(workers);
  std::thread worker([&] { workers.run(); });
  std::optional<Status> result;
  CommandSender commands = [](const PortCommand&) { return Status{}; };
  asio::co_spawn(
      main,
      [&]() -> asio::awaitable<void> {
        result = co_await run_console(workers.get_executor(), Opt{}, TwoPorts(), commands, 10.0);
      },
      asio::detached);
  main.run();
  guard.reset();
  workers.stop();
  worker.join();
  return result && result->ok() ? 0 : 3;
}

// A stop from outside (kill -TSTP to the job) gives the terminal back to
// the shell: normal screen, cursor, cooked mode. When the job goes on the
// console takes the terminal again at once: raw mode, so a key acts
// without Enter, and the whole screen drawn anew, whatever the shell left
// on it. Before, the shell's prompt came on the alternate screen with the
// cursor hidden, and the console stayed in cooked mode after fg. Signals
// act on the whole process, so the console runs in a child, in a process
// group of its own as a shell's job is.
TEST_F(ConsoleTest, StopGivesTheTerminalBackAndContinuingTakesItAgain) {
  pid_t pid = StartChildPart("ConsoleJob", "", {.own_process_group = true});
  ASSERT_GT(pid, 0);
  const std::string enter = "\x1b[?1049h\x1b[?25l", leave = "\x1b[?1049l\x1b[?25h";
  auto read_until = [&](std::string& out, std::string_view what) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find(what) == std::string::npos && std::chrono::steady_clock::now() < end)
      out += Output();
    return out.find(what) != std::string::npos;
  };
  auto wait_status = [&](int options) {
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, options | WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  std::string before;
  EXPECT_TRUE(read_until(before, "Проверка асинхронных портов")) << "the console is drawn";
  Type("\x1b[B");  // the second row selected
  before += Output();

  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  int status = wait_status(WUNTRACED);
  EXPECT_TRUE(status != -1 && WIFSTOPPED(status)) << "stopped: " << status;
  std::string stopped = Output();
  EXPECT_EQ(stopped, leave) << "the normal screen and the cursor back, nothing drawn after";
  EXPECT_FALSE(SlaveIsRaw()) << "cooked mode for the shell";

  // What the shell leaves on the screen meanwhile is not the console's.
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  std::string resumed;
  EXPECT_TRUE(read_until(resumed, "Проверка асинхронных портов")) << "drawn anew at once";
  EXPECT_EQ(resumed.find(enter), 0u) << testing::PrintToString(resumed.substr(0, 40));
  EXPECT_TRUE(SlaveIsRaw());
  Type("h");
  EXPECT_TRUE(read_until(resumed, "Помощь")) << "a key acts at once";
  // The screen drawn since the continuation alone is what the console
  // shows: the same as its drawing from the start.
  ScreenModel fresh(80, 24), drawn(80, 24);
  drawn.KeepAcrossScreens();
  drawn.Feed(before + stopped + resumed);
  fresh.Feed(resumed);
  EXPECT_TRUE(fresh.Text() == drawn.Text())
      << "shown:\n" << fresh.Plain() << "drawn:\n" << drawn.Plain();

  Type("q");
  status = wait_status(0);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(SlaveIsRaw());
}

}  // namespace
}  // namespace vorn::atest
