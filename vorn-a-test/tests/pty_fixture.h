// Test fixture for the console's terminal: a pseudo-terminal's slave on
// standard input and standard error for one test, a worker thread as the
// runtime of the event task, and the test thread's own context to await
// events on. The test thread types and reads the terminal's output; the
// worker only runs what the code under test spawns.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/pty.h"
#include "vorn-a-test/tui.h"

namespace vorn::atest {

// What a terminal shows, for the sequences the console writes: cursor
// moves, colours, clearing, the alternate screen (entered or left blank)
// and UTF-8 text, one cell per character. Each cell keeps the colour
// sequence it was written with. A resize keeps what still fits, as a
// terminal's alternate screen does.
class ScreenModel {
 public:
  ScreenModel(size_t columns, size_t rows) { Resize(columns, rows); }
  // What the console meant to show: entering or leaving the alternate
  // screen keeps the cells.
  void KeepAcrossScreens() { keep_across_screens_ = true; }

  void Resize(size_t columns, size_t rows) {
    std::vector<std::vector<std::string>> cells(rows, std::vector<std::string>(columns));
    for (size_t r = 0; r < std::min(rows, cells_.size()); ++r)
      for (size_t c = 0; c < std::min(columns, cells_[r].size()); ++c) cells[r][c] = cells_[r][c];
    cells_ = std::move(cells);
    columns_ = columns;
  }

  void Feed(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
          size_t end = i + 2;
          while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
          if (end >= bytes.size()) return;
          Csi(bytes.substr(i + 2, end - i - 2), bytes[end]);
          i = end + 1;
        } else {
          i += 2;
        }
        continue;
      }
      size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      if (row_ < cells_.size() && col_ < columns_)
        cells_[row_][col_] = style_ + std::string(bytes.substr(i, n));
      ++col_;
      i += n;
    }
  }

  // The rows, blank cells as blanks.
  std::string Text() const {
    std::string out;
    for (const auto& row : cells_) {
      for (const auto& cell : row) out += cell.empty() ? " " : cell;
      out += "\n";
    }
    return out;
  }
  // The same without colours.
  std::string Plain() const {
    std::string out;
    for (const auto& row : cells_) {
      for (const auto& cell : row) {
        // The colour sequence ends at its first 'm'; the letter m may follow.
        size_t text = cell.starts_with("\x1b[") ? cell.find('m') : std::string::npos;
        out += cell.empty() ? " " : text == std::string::npos ? cell : cell.substr(text + 1);
      }
      out += "\n";
    }
    return out;
  }

 private:
  void Csi(std::string_view params, char final) {
    if (final == 'H') {
      size_t semi = params.find(';');
      row_ = Number(params.substr(0, semi)) - 1;
      col_ = semi == std::string_view::npos ? 0 : Number(params.substr(semi + 1)) - 1;
    } else if (final == 'J' && params == "2") {
      Clear();
    } else if (final == 'm') {
      style_ = "\x1b[" + std::string(params) + "m";
    } else if ((final == 'h' || final == 'l') && params == "?1049") {
      if (!keep_across_screens_) Clear();
    }
  }
  static size_t Number(std::string_view text) {
    size_t v = 0;
    for (char c : text) v = v * 10 + size_t(c - '0');
    return v == 0 ? 1 : v;
  }
  void Clear() {
    for (auto& row : cells_)
      for (auto& cell : row) cell.clear();
  }

  std::vector<std::vector<std::string>> cells_;
  size_t columns_ = 0;
  size_t row_ = 0, col_ = 0;
  std::string style_;
  bool keep_across_screens_ = false;
};

class PtyFixture : public testing::Test {
 protected:
  void SetUp() override {
    auto pty = OpenPty(24, 80);
    ASSERT_TRUE(pty.ok()) << pty.error();
    pty_ = std::move(*pty);
    saved_in_ = dup(STDIN_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(pty_.slave.get(), STDIN_FILENO);
    dup2(pty_.slave.get(), STDERR_FILENO);
    worker_ = std::thread([this] { workers_.run(); });
  }
  void TearDown() override {
    DisableRawMode();
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_in_);
    close(saved_err_);
    guard_.reset();
    workers_.stop();
    worker_.join();
  }

  // What the terminal received, once it has been quiet for 100 ms.
  std::string Output() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{pty_.master.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return out;
      ssize_t n = read(pty_.master.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  void Type(std::string_view keys) {
    ASSERT_EQ(write(pty_.master.get(), keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Types more than the terminal buffers, as fast as it is taken.
  void TypeAll(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = write(pty_.master.get(), keys.data(), keys.size());
      if (n > 0) {
        keys.remove_prefix(size_t(n));
        continue;
      }
      pollfd p{pty_.master.get(), POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  bool SlaveIsRaw() {
    termios t;
    tcgetattr(pty_.slave.get(), &t);
    return !(t.c_lflag & (ICANON | ECHO | ISIG));
  }
  bool SharedNonBlocking() { return fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK; }
  // True once the terminal takes no more output (nobody read what was
  // drawn): no room for a write, and nothing moving on to the reader's
  // side, twice 50 ms apart. (A write in progress also shows no room for
  // a moment.)
  bool TerminalFull() {
    auto state = [&] {
      pollfd p{pty_.slave.get(), POLLOUT, 0};
      int waiting = 0;
      ioctl(pty_.master.get(), FIONREAD, &waiting);
      return std::pair(poll(&p, 1, 0) == 0, waiting);
    };
    auto before = state();
    if (!before.first) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return state() == before;
  }
  // Writes what the terminal holds until it takes no more, as a console
  // whose client stopped reading.
  void FillTerminal() {
    int fd = open(pty_.slave_path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::string block(1024, '.');
    size_t written = 0;
    // Room comes back for a while as the kernel moves what was written on
    // to the reader's side: full is no room three times 30 ms apart. A
    // terminal with no room for a large write may still take a small one.
    for (int empty = 0; empty < 3;) {
      size_t before = written;
      for (size_t size : {block.size(), size_t(1)})
        for (ssize_t n; (n = write(fd, block.data(), size)) > 0;) written += size_t(n);
      empty = written == before ? empty + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    close(fd);
  }
  // A wrapper whose event task runs on the test's worker, entered, with
  // the terminal's output so far read.
  std::unique_ptr<Tui> Entered() {
    auto made = Tui::New(workers_.get_executor());
    if (!made.ok()) {
      ADD_FAILURE() << made.error();
      return nullptr;
    }
    EXPECT_TRUE((*made)->Enter().ok());
    Output();
    return std::move(*made);
  }
  // The next event, waited for on the test thread's own context.
  Result<TuiEvent> NextEvent(Tui& tui) {
    std::optional<Result<TuiEvent>> got;
    boost::asio::co_spawn(
        main_, [&]() -> boost::asio::awaitable<void> { got = co_await tui.Next(); },
        boost::asio::detached);
    main_.restart();
    main_.run_for(std::chrono::seconds(3));
    if (!got) return Status::Error("no event within 3 s");
    return *got;
  }
  // Events up to the first key press, with the types seen before it.
  std::string TypesUntilKey(Tui& tui, TuiEvent* key) {
    std::string seen;
    for (int i = 0; i < 200; ++i) {
      auto e = NextEvent(tui);
      if (!e) return seen + " " + e.error();
      switch (e->type) {
        case TuiEvent::Type::Init: seen += "I"; break;
        case TuiEvent::Type::Tick: seen += "T"; break;
        case TuiEvent::Type::Render: seen += "R"; break;
        case TuiEvent::Type::Paste: seen += "P(" + e->paste + ")"; break;
        case TuiEvent::Type::Key: *key = *e; return seen;
        default: seen += "?"; break;
      }
    }
    return seen;
  }

  boost::asio::io_context main_;
  Pty pty_;
  int saved_in_ = -1, saved_err_ = -1;
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      workers_.get_executor()};
  std::thread worker_;
};

}  // namespace vorn::atest
