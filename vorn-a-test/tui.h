// The terminal wrapper of the console: raw mode, the alternate screen, the
// drawing surface over standard error, and the event task that merges
// terminal input, resizes, a tick and a render pulse into one queue.
//
// Raw mode is a state of the process's terminal, kept process-wide, so a
// fresh wrapper (the crash hook's) can put the terminal back. A Tui is
// used from one task; its event task runs on the executor given to New
// and talks to it only through the queue and its cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/status.h"
#include "vorn-a-test/keys.h"
#include "vorn-a-test/screen.h"

namespace vorn::atest {

// Raw mode of the controlling terminal (standard input when it is a
// terminal, else /dev/tty). Thread-safe.
Status EnableRawMode();
Status DisableRawMode();
bool IsRawModeEnabled();

// Terminal size (columns, rows) of `fd`.
Result<std::pair<uint16_t, uint16_t>> TerminalSize(int fd);

// Drawing surface: two cell grids; Draw paints the next one and writes
// only the cells that differ from what the terminal shows.
class Terminal {
 public:
  // Reads the size of `fd`, which also receives the output.
  static Result<Terminal> Open(int fd);

  // Follows a size change (the new screen is cleared and fully painted),
  // calls `paint` on a blank grid, writes the difference.
  Status Draw(const std::function<void(screen::Buffer&)>& paint);
  // Writes raw control sequences.
  Status Write(std::string_view bytes);
  // Output is written as it is made; nothing waits here.
  Status Flush() { return {}; }
  screen::Rect size() const { return prev_.area(); }

 private:
  explicit Terminal(int fd, screen::Rect area) : fd_(fd), prev_(area), next_(area) {}
  int fd_;
  screen::Buffer prev_, next_;
};

struct TuiEvent {
  enum class Type { Init, Error, Tick, Render, FocusGained, FocusLost, Paste, Key, Mouse, Resize };
  Type type = Type::Init;
  keys::KeyEvent key;      // Key
  std::string paste;       // Paste
  uint16_t columns = 0;    // Resize
  uint16_t rows = 0;       // Resize
};

// Unbounded queue from any thread to one awaiting reader.
class EventQueue {
 public:
  void Push(TuiEvent event);
  // Waits for the next event on the caller's executor.
  boost::asio::awaitable<TuiEvent> Next();
  bool Empty();

 private:
  std::mutex mutex_;
  std::deque<TuiEvent> events_;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

// Cancellation flag with one callback, run once when cancelled.
class CancelToken {
 public:
  void Cancel();
  bool cancelled() const { return cancelled_; }
  void OnCancel(std::function<void()> f);

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> on_cancel_;
};

class EventTask;

class Tui {
 public:
  // `spawn` runs the event task; without one (the crash hook) the wrapper
  // can only exit. Fails when the terminal size cannot be read.
  static Result<std::unique_ptr<Tui>> New(std::optional<boost::asio::any_io_executor> spawn);
  Tui(const Tui&) = delete;
  Tui& operator=(const Tui&) = delete;
  // Exits; a failure to restore the terminal is fatal.
  ~Tui();

  Status Enter();
  boost::asio::awaitable<Result<TuiEvent>> Next();
  Status Exit();
  Terminal& terminal() { return terminal_; }

  double frame_rate = 60.0;
  double tick_rate = 4.0;
  bool mouse = false;
  bool paste = false;

 private:
  Tui(Terminal terminal, std::optional<boost::asio::any_io_executor> spawn);
  friend void RestoreTerminal();

  Terminal terminal_;
  std::optional<boost::asio::any_io_executor> spawn_;
  std::shared_ptr<EventTask> task_;
  std::shared_ptr<CancelToken> cancellation_token_;
  std::shared_ptr<EventQueue> events_;
  bool fatal_drop_ = true;
};

// The crash hook's part: a fresh wrapper's exit, which puts the terminal
// back when the console left it in full-screen mode. Logs its failures.
// Callers at once on several threads restore one after the other.
void RestoreTerminal();

// Ends all drawing for the rest of the process: later draws write nothing,
// and a draw that is writing now has finished when this returns (waited
// for at most a second, for a terminal that takes no output). Called
// before the terminal is given back, so nothing of the console lands on
// the operator's normal screen. Thread-safe.
void StopDrawing();

}  // namespace vorn::atest
