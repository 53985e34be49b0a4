#include "vorn-a-test/tui.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pty.h"
#include "vorn-a-test/tests/child_part.h"
#include "vorn-a-test/tests/pty_fixture.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

namespace asio = boost::asio;

class TuiTest : public PtyFixture {};

TEST_F(TuiTest, EnterEventsAndExit) {
  auto made = Tui::New(workers_.get_executor());
  ASSERT_TRUE(made.ok()) << made.error();
  Tui& tui = **made;
  tui.tick_rate = 1.0;
  tui.frame_rate = 10.0;
  EXPECT_EQ(Output(), "");  // making it changes nothing on the terminal
  ASSERT_TRUE(tui.Enter().ok());
  EXPECT_EQ(Output(), "\x1b[?1049h\x1b[?25l");
  EXPECT_TRUE(SlaveIsRaw());
  EXPECT_TRUE(IsRawModeEnabled());

  // Init first, then the first tick and render pulse at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Type("\x03");
  TuiEvent key;
  std::string before = TypesUntilKey(tui, &key);
  ASSERT_GE(before.size(), 3u) << before;
  EXPECT_EQ(before[0], 'I') << before;
  EXPECT_NE(before.find('T'), std::string::npos) << before;
  EXPECT_NE(before.find('R'), std::string::npos) << before;
  EXPECT_EQ(keys::DebugString(key.key), "Char('c') CONTROL");

  // A release report of the kitty protocol never reaches the console.
  Type("\x1b[115;1:3u\x1b[1;5B");
  TypesUntilKey(tui, &key);
  EXPECT_EQ(keys::DebugString(key.key), "Down CONTROL");

  // Render pulses come ten times as often as ticks.
  int ticks = 0, renders = 0;
  for (int i = 0; i < 24; ++i) {
    auto e = NextEvent(tui);
    ASSERT_TRUE(e.ok());
    ticks += e->type == TuiEvent::Type::Tick;
    renders += e->type == TuiEvent::Type::Render;
  }
  EXPECT_GE(renders, 20);
  EXPECT_LE(ticks, 3);
  // Waiting for keys must not make the terminal non-blocking for standard
  // output and error, which share its description, nor for the shell.
  EXPECT_FALSE(SharedNonBlocking());

  ASSERT_TRUE(tui.Exit().ok());
  EXPECT_EQ(Output(), "\x1b[?1049l\x1b[?25h");
  EXPECT_FALSE(SlaveIsRaw());
  EXPECT_FALSE(IsRawModeEnabled());
  EXPECT_FALSE(SharedNonBlocking());
  // A second exit does nothing visible.
  ASSERT_TRUE(tui.Exit().ok());
  EXPECT_EQ(Output(), "");
}

TEST_F(TuiTest, ResizeIsAnEvent) {
  std::unique_ptr<Tui> made = Entered();
  ASSERT_TRUE(made);
  Tui& tui = *made;
  // Let the event task install its signal handler before the signal.
  TuiEvent key;
  Type("x");
  TypesUntilKey(tui, &key);
  ASSERT_TRUE(SetWindowSize(pty_.master.get(), 30, 100).ok());
  raise(SIGWINCH);
  bool resized = false;
  for (int i = 0; i < 100 && !resized; ++i) {
    auto e = NextEvent(tui);
    ASSERT_TRUE(e.ok());
    if (e->type == TuiEvent::Type::Resize) {
      resized = true;
      EXPECT_EQ(e->columns, 100);
      EXPECT_EQ(e->rows, 30);
    }
  }
  EXPECT_TRUE(resized);
  EXPECT_EQ(Output(), "");  // the wrapper itself draws nothing on a resize
}

TEST_F(TuiTest, FreshWrapperRestoresAnEnteredTerminal) {
  auto console = Tui::New(workers_.get_executor());
  ASSERT_TRUE(console.ok());
  ASSERT_TRUE((*console)->Enter().ok());
  Output();
  // What the crash hook does while the console is in full-screen mode.
  RestoreTerminal();
  EXPECT_EQ(Output(), "\x1b[?1049l\x1b[?25h");
  EXPECT_FALSE(SlaveIsRaw());
  // Once restored, neither another fresh wrapper nor the console's own
  // release writes anything.
  RestoreTerminal();
  console->reset();
  EXPECT_EQ(Output(), "");
}

// The console drawing on another thread while the crash hook's part
// gives the terminal back.
VORN_CHILD_PART(DrawWhileGivenBack) {
  asio::io_context ctx;
  auto console = Tui::New(ctx.get_executor());
  if (!console.ok() || !(*console)->Enter().ok()) return 2;
  std::atomic<bool> drawn{false};
  std::thread drawer([&] {
    for (int i = 0; i < 100; ++i) {
      std::string text = "frame " + std::to_string(i);
      (void)(*console)->terminal().Draw([&](screen::Buffer& buf) { buf.SetString(0, 0, text, {}, 80); });
      drawn = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopDrawing();
  RestoreTerminal();
  drawer.join();
  return 0;
}

// The crash hook stops the drawing before it gives the terminal back: a
// console that keeps drawing on another thread must not reach the
// operator's normal screen. Stopping lasts for the whole process, so the
// console runs in a child process.
TEST_F(TuiTest, NothingIsDrawnOnceTheTerminalIsGivenBack) {
  pid_t pid = StartChildPart("DrawWhileGivenBack", "");
  ASSERT_GT(pid, 0);
  std::string out;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) out += Output();
  out += Output();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string leave = "\x1b[?1049l\x1b[?25h";
  EXPECT_NE(out.find("frame"), std::string::npos) << "the console drew before";
  ASSERT_GE(out.size(), leave.size());
  EXPECT_EQ(out.substr(out.size() - leave.size()), leave)
      << "written after the terminal was given back: " << testing::PrintToString(out.substr(out.rfind(leave)));
  EXPECT_EQ(out.find(leave), out.rfind(leave));
}

// Every cell changes at every draw.
void DrawAll(Terminal& terminal, int i) {
  std::string text(80, char('a' + i % 26));
  (void)terminal.Draw([&](screen::Buffer& buf) {
    for (uint16_t row = 0; row < 24; ++row) buf.SetString(0, row, text, {}, 80);
  });
}

// The console of a program with its signal handling, drawing without end;
// descriptor 3 gets a byte per draw.
VORN_CHILD_PART(DrawUntilEnded) {
  InstallTerminationHook();
  asio::io_context ctx;
  auto console = Tui::New(ctx.get_executor());
  if (!console.ok() || !(*console)->Enter().ok()) return 2;
  for (int i = 0;; ++i) {
    DrawAll((*console)->terminal(), i);
    (void)!write(3, "d", 1);
  }
}

// A terminal that takes no output (a frozen ssh client) must not keep the
// program alive: SIGTERM and SIGINT end it with their status, the terminal
// gets a bounded time for the restore, and raw mode goes in any case.
// Before, the restore's write waited forever and only SIGKILL helped.
// What the terminal had not taken of the drawing is dropped, so once it
// is read again it ends on the normal screen with the cursor shown:
// before, the sequence that leaves the full-screen mode found no room and
// was lost. The console's drawing fills the terminal in a child process,
// which tells through a pipe how far it got.
TEST_F(TuiTest, TerminationEndsTheProgramWhenTheTerminalTakesNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    int drawn[2];
    ASSERT_EQ(pipe(drawn), 0);
    pid_t pid = StartChildPart("DrawUntilEnded", "", {.fd3 = drawn[1]});
    close(drawn[1]);
    ASSERT_GT(pid, 0);
    // Nobody reads the terminal: wait until the drawing has filled it.
    size_t draws = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!TerminalFull() && std::chrono::steady_clock::now() < end) {
      pollfd p{drawn[0], POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      ssize_t n = read(drawn[0], buf, sizeof buf);
      if (n <= 0) break;
      draws += size_t(n);
    }
    close(drawn[0]);
    EXPECT_GT(draws, 0u);
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, sig), 0);
    int status = -1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("signal %d: ended %d after %.2f s, %zu draws before the terminal was full\n", sig,
                int(ended), took, draws);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "alive 10 s after signal " << sig;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(SlaveIsRaw()) << "raw mode left although the terminal took nothing";
    std::string out;
    for (std::string more = Output(); !more.empty(); more = Output()) out += more;
    const std::string leave = "\x1b[?1049l\x1b[?25h";
    EXPECT_TRUE(out.ends_with(leave))
        << "signal " << sig << ": the terminal ends with "
        << testing::PrintToString(out.substr(out.size() - std::min<size_t>(out.size(), 40)));
  }
}

// Runs `step` on a thread of its own and waits for it at most `limit`;
// after that the terminal is read until it returns, so a step stuck on it
// ends. How long it took, or nothing when it was stuck.
std::optional<std::chrono::duration<double>> Within(const std::function<void()>& step,
                                                    std::chrono::seconds limit,
                                                    const std::function<std::string()>& read) {
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    step();
    done = true;
  });
  while (!done && std::chrono::steady_clock::now() - start < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::optional<std::chrono::duration<double>> took;
  if (done) took = std::chrono::steady_clock::now() - start;
  while (!done) read();
  t.join();
  return took;
}

// A draw on a terminal that takes nothing (a frozen client) leaves the
// rest of its frame after a while, so the console goes on with its keys
// (q among them); once the terminal takes output again the next draw
// paints the whole screen, as what it shows is not known. Before, the
// draw waited for the terminal for ever.
TEST_F(TuiTest, DrawOnATerminalThatTakesNothingGivesUpItsFrame) {
  auto term = Terminal::Open(STDERR_FILENO);
  ASSERT_TRUE(term.ok());
  auto paint = [](screen::Buffer& buf) {
    buf.SetString(0, 0, "title", {}, 80);
    buf.SetString(0, 23, "bottom line", screen::Style::Fg(screen::Color::Cyan), 80);
  };
  FillTerminal();
  Status drawn;
  auto took = Within([&] { drawn = term->Draw(paint); }, std::chrono::seconds(10),
                     [&] { return Output(); });
  ASSERT_TRUE(took.has_value()) << "the draw waited for the terminal for ever";
  EXPECT_TRUE(drawn.ok()) << drawn.message();
  EXPECT_GE(*took, kDrawStall);
  std::printf("the draw gave up after %.2f s\n", took->count());
  Output();  // the terminal is read again

  ASSERT_TRUE(term->Draw(paint).ok());
  std::string out = Output();
  EXPECT_EQ(out.find("\x1b[0m\x1b[2J"), 0u) << testing::PrintToString(out.substr(0, 40));
  // Whatever the terminal kept of the cut frame, it now shows the frame.
  ScreenModel shown(80, 24);
  shown.Feed("cut frame and leftovers everywhere");
  shown.Feed(out);
  std::string meant = "title" + std::string(75, ' ') + "\n";
  for (int row = 1; row < 23; ++row) meant += std::string(80, ' ') + "\n";
  meant += "bottom line" + std::string(69, ' ') + "\n";
  EXPECT_EQ(shown.Plain(), meant);
}

// Quitting with a terminal that takes nothing ends all the same: the
// unsent drawing is dropped, the sequence that leaves the full-screen mode
// goes into the room that frees, raw mode goes in any case. Before, the
// exit waited for the terminal for ever.
TEST_F(TuiTest, ExitWhenTheTerminalTakesNothingEndsWithANormalScreen) {
  std::unique_ptr<Tui> made = Entered();
  ASSERT_TRUE(made);
  FillTerminal();
  Status exited;
  auto took = Within([&] { exited = made->Exit(); }, std::chrono::seconds(10),
                     [&] { return Output(); });
  ASSERT_TRUE(took.has_value()) << "the exit waited for the terminal for ever";
  EXPECT_TRUE(exited.ok()) << exited.message();
  std::printf("exit took %.2f s\n", took->count());
  EXPECT_FALSE(SlaveIsRaw());
  std::string out;
  for (std::string more = Output(); !more.empty(); more = Output()) out += more;
  EXPECT_TRUE(out.ends_with("\x1b[?1049l\x1b[?25h"))
      << "the terminal ends with "
      << testing::PrintToString(out.substr(out.size() - std::min<size_t>(out.size(), 40)));
}

TEST_F(TuiTest, WrapperNeverEnteredLeavesTerminalAlone) {
  auto made = Tui::New(std::nullopt);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE((*made)->Exit().ok());
  made->reset();
  EXPECT_EQ(Output(), "");
  termios t;
  tcgetattr(pty_.slave.get(), &t);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST_F(TuiTest, DrawWritesOnlyChangesAndRepaintsAfterResize) {
  auto term = Terminal::Open(STDERR_FILENO);
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(term->size(), (screen::Rect{0, 0, 80, 24}));
  std::string clock = "12:00:00";
  auto paint = [&](screen::Buffer& buf) {
    buf.SetString(0, 0, "title", screen::Style::Fg(screen::Color::Cyan), 80);
    buf.SetString(72, 23, clock, {}, 8);
  };
  ASSERT_TRUE(term->Draw(paint).ok());
  EXPECT_EQ(Output(), "\x1b[1;1H\x1b[0;36mtitle\x1b[24;73H\x1b[0m12:00:00\x1b[0m");
  ASSERT_TRUE(term->Draw(paint).ok());
  EXPECT_EQ(Output(), "");
  clock = "12:00:01";
  ASSERT_TRUE(term->Draw(paint).ok());
  EXPECT_EQ(Output(), "\x1b[24;80H\x1b[0m1\x1b[0m");

  ASSERT_TRUE(SetWindowSize(pty_.master.get(), 10, 40).ok());
  ASSERT_TRUE(term->Draw(paint).ok());
  EXPECT_EQ(Output(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;36mtitle\x1b[0m");
  EXPECT_EQ(term->size(), (screen::Rect{0, 0, 40, 10}));
}

// The grids cover what the terminal reports, 80x24 for a terminal that
// reports nothing, and never more than the bound, so any size a terminal
// (or a web terminal's resize message) reports can be drawn. Memory of a
// larger size goes when the terminal shrinks.
TEST_F(TuiTest, DrawnAreaFollowsTheTerminalWithinItsBound) {
  auto term = Terminal::Open(STDERR_FILENO);
  ASSERT_TRUE(term.ok());
  Output();
  struct Case {
    uint16_t columns, rows;
    uint16_t width, height;
  } cases[] = {
      {0, 0, 80, 24},  // a serial console's default
      {65535, 65535, kMaxDrawColumns, kMaxDrawRows},
      {100, 0, 100, 24},
      {1000, 1000, kMaxDrawColumns, kMaxDrawRows},
      {600, 40, kMaxDrawColumns, 40},
      {80, 24, 80, 24},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetWindowSize(pty_.master.get(), c.rows, c.columns).ok());
    ASSERT_TRUE(term->Draw([](screen::Buffer& buf) {
      const screen::Rect& a = buf.area();
      buf.SetString(0, 0, "title", {}, 5);
      buf.SetString(a.right() - 1, a.bottom() - 1, "#", {}, 1);
    }).ok());
    const std::string where = fmt::format("{}x{}", c.columns, c.rows);
    EXPECT_EQ(term->size(), (screen::Rect{0, 0, c.width, c.height})) << where;
    std::string out = Output();
    EXPECT_NE(out.find("title"), std::string::npos) << where;
    EXPECT_NE(out.find(fmt::format("\x1b[{};{}H#", c.height, c.width)), std::string::npos)
        << where << ": " << testing::PrintToString(out.substr(0, 80));
    EXPECT_EQ(term->grid_bytes(), 2 * size_t(c.width) * c.height * sizeof(screen::Cell)) << where;
  }
}

// A crash of the console after a draw, with the report going to the
// folder after the first character of `arg`; with "r" there the terminal
// grows to 65535x65535 between two draws.
VORN_CHILD_PART(CrashAfterADraw) {
  setenv("TMPDIR", arg.substr(1).c_str(), 1);
  InstallCrashHook();
  // As in the program, an exception that escapes ends in the hook.
  try {
    asio::io_context ctx;
    auto console = Tui::New(ctx.get_executor());
    if (!console.ok() || !(*console)->Enter().ok()) return 2;
    auto paint = [](screen::Buffer& buf) { buf.SetString(0, 0, "title", {}, 5); };
    if (!(*console)->terminal().Draw(paint).ok()) return 3;
    if (arg[0] == 'r') {
      (void)SetWindowSize(STDERR_FILENO, 65535, 65535);
      if (!(*console)->terminal().Draw(paint).ok()) return 4;
    }
    Crash("forced while the terminal is huge");
  } catch (...) {
    std::terminate();
  }
}

// The crash hook must leave its report whatever size the terminal reports:
// before, the restore made a full-size grid again and failed inside the
// hook (status 101, no report). The crash runs in a child process, as it
// ends the process.
TEST_F(TuiTest, CrashAtAHugeTerminalLeavesItsReportAndANormalTerminal) {
  struct Case {
    const char* what;
    bool resized_mid_run;
  } cases[] = {{"started at 65535x65535", false}, {"resized to 65535x65535", true}};
  for (const auto& c : cases) {
    namespace fs = std::filesystem;
    fs::path reports = fs::path(testing::TempDir()) / fmt::format("atest-huge-{}", getpid());
    fs::remove_all(reports);
    fs::create_directories(reports);
    uint16_t start = c.resized_mid_run ? 100 : 65535;
    ASSERT_TRUE(SetWindowSize(pty_.master.get(), start, start).ok());
    Output();
    pid_t pid = StartChildPart("CrashAfterADraw", (c.resized_mid_run ? "r" : "-") + reports.string());
    ASSERT_GT(pid, 0);
    std::string out;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) out += Output();
    out += Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": status " << status;
    const std::string leave = "\x1b[?1049l\x1b[?25h";
    size_t left = out.rfind(leave);
    ASSERT_NE(left, std::string::npos) << c.what;
    EXPECT_EQ(out.substr(left + leave.size(), 26), "Well, this is embarrassing") << c.what;
    EXPECT_NE(out.find("forced while the terminal is huge"), std::string::npos) << c.what;
    EXPECT_FALSE(SlaveIsRaw()) << c.what;
    size_t files = 0;
    for (auto& e : fs::directory_iterator(reports)) files += e.path().filename().string().starts_with("report-");
    EXPECT_EQ(files, 1u) << c.what;
    fs::remove_all(reports);
  }
}

// Typing far faster than the console takes events fills the queue only to
// its bound; the rest waits in the terminal, and no key is lost.
TEST_F(TuiTest, TypedFloodWaitsInTheTerminalNotInTheQueue) {
  std::unique_ptr<Tui> made = Entered();
  ASSERT_TRUE(made);
  Tui& tui = *made;
  std::string typed(100000, 'x');
  typed += 'q';
  std::thread typist([&] { TypeAll(typed); });
  // Nobody takes events meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t most = tui.Waiting();
  size_t xs = 0;
  bool quit = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!quit && std::chrono::steady_clock::now() < end) {
    most = std::max(most, tui.Waiting());
    auto e = tui.TryNext();
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (e->type != TuiEvent::Type::Key) continue;
    if (e->key.ch == 'q') quit = true;
    else xs += e->key.ch == 'x';
  }
  typist.join();
  EXPECT_TRUE(quit);
  EXPECT_EQ(xs, 100000u) << "keys lost";
  // The bound, the events of one read of input, and a few pulses.
  EXPECT_LE(most, EventQueue::kMaxEvents + 1025 + 10);
  ASSERT_TRUE(tui.Exit().ok());
}

// A key's sequence cut by pauses shorter than the wait for its rest (a
// slow serial line, a laggy link) is still that key: before, the ESC at
// the end of a read was the Esc key and the rest stray letters. A lone
// ESC is the Esc key once the wait is over.
TEST_F(TuiTest, KeySequenceCutByShortPausesIsOneKey) {
  std::unique_ptr<Tui> made = Entered();
  ASSERT_TRUE(made);
  Tui& tui = *made;
  const struct {
    std::string bytes;
    const char* key;
  } cases[] = {
      {"\x1b[B", "Down"},          {"\x1bOB", "Down"},        {"\x1bs", "Char('s') ALT"},
      {"\x1b[1;5A", "Up CONTROL"}, {"\x1bOP", "F(1)"},        {"\x1b[15~", "F(5)"},
  };
  // 1 ms, and one byte's time at 1200 baud.
  for (auto pause : {std::chrono::milliseconds(1), std::chrono::milliseconds(8)}) {
    for (const auto& c : cases) {
      // Cut once at every place, then byte by byte.
      for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
        std::vector<std::string> pieces;
        if (cut == 0) {
          for (char b : c.bytes) pieces.emplace_back(1, b);
        } else {
          pieces = {c.bytes.substr(0, cut), c.bytes.substr(cut)};
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(pause);
          Type(pieces[i]);
        }
        Type("x");  // marks the end of what the pieces gave
        std::string keys;
        TuiEvent key;
        for (int i = 0; i < 5; ++i) {
          TypesUntilKey(tui, &key);
          std::string name = keys::DebugString(key.key);
          if (name == "Char('x')") break;
          keys += (keys.empty() ? "" : ", ") + name;
        }
        EXPECT_EQ(keys, c.key) << testing::PrintToString(c.bytes) << " cut at " << cut
                               << " (0: byte by byte), pauses of " << pause.count() << " ms";
      }
    }
  }
  // A lone ESC: the Esc key, once the wait is over.
  auto typed = std::chrono::steady_clock::now();
  Type("\x1b");
  TuiEvent key;
  TypesUntilKey(tui, &key);
  auto took = std::chrono::steady_clock::now() - typed;
  EXPECT_EQ(keys::DebugString(key.key), "Esc");
  EXPECT_GE(took, kSequenceWait);
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(tui.Exit().ok());
}

// A paste whose end mark never comes ends when the input pauses; what is
// typed after the pause is keys again.
TEST_F(TuiTest, OpenPasteEndsWhenTheInputPauses) {
  std::unique_ptr<Tui> made = Entered();
  ASSERT_TRUE(made);
  Tui& tui = *made;
  Type("\x1b[200~abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  Type("q");
  TuiEvent key;
  std::string before = TypesUntilKey(tui, &key);
  EXPECT_NE(before.find("P(abc)"), std::string::npos) << before;
  EXPECT_EQ(keys::DebugString(key.key), "Char('q')");
  ASSERT_TRUE(tui.Exit().ok());
}

}  // namespace
}  // namespace vorn::atest
