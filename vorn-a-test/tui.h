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

#include "common/fd.h"
#include "common/status.h"
#include "vorn-a-test/keys.h"
#include "vorn-a-test/screen.h"

namespace vorn::atest {

// Raw mode of the controlling terminal (standard input when it is a
// terminal, else /dev/tty). Thread-safe.
Status EnableRawMode();
Status DisableRawMode();
bool IsRawModeEnabled();

// Terminal size (columns, rows) of `fd`, as the terminal reports it.
Result<std::pair<uint16_t, uint16_t>> TerminalSize(int fd);

// A terminal sends a key's sequence in one write, but a serial line or a
// laggy link may deliver it in pieces (a byte takes 8.3 ms at 1200 baud).
// A sequence cut at the end of a read waits this long for its rest; only
// then is it decoded as it stands, so that Esc alone is still the Esc key.
inline constexpr std::chrono::milliseconds kSequenceWait{50};

// A terminal that reports 0 for its size (a serial console's default)
// is drawn as 80x24, as full-screen programs do.
inline constexpr uint16_t kDefaultColumns = 80;
inline constexpr uint16_t kDefaultRows = 24;
// The drawing grids cover at most this much of the terminal; cells beyond
// are not drawn. Wider than any row of the table and taller than 500
// ports, while a terminal may report up to 65535x65535.
inline constexpr uint16_t kMaxDrawColumns = 512;
inline constexpr uint16_t kMaxDrawRows = 512;

// A draw waits this long for a terminal that takes nothing (a frozen
// client) before it leaves the rest of its frame; the next draw paints the
// whole screen. Keys are carried out meanwhile, so q still quits. A slow
// terminal that keeps taking output is waited for as long as it takes.
inline constexpr std::chrono::milliseconds kDrawStall{1000};

// The area drawn on a terminal that reports `columns` x `rows`.
screen::Rect DrawingArea(uint16_t columns, uint16_t rows);

// The console draws on standard error: an error saying so when that is
// not a terminal (nohup, a redirection).
Status ConsoleTerminalReady();

// Drawing surface: two cell grids; Draw paints the next one and writes
// only the cells that differ from what the terminal shows. The grids are
// made at the first draw and follow the terminal's size within the
// bounds above; memory taken for a large size is given back when the
// terminal shrinks.
class Terminal {
 public:
  // Reads the size of `fd`, which also receives the output.
  static Result<Terminal> Open(int fd);

  // Follows a size change (the new screen is cleared and fully painted),
  // calls `paint` on a blank grid, writes the difference. A frame cut
  // short (kDrawStall, a stop, the end) is no error: the next draw
  // paints all.
  Status Draw(const std::function<void(screen::Buffer&)>& paint);
  // The next draw clears the screen and paints every cell: for a resize
  // seen since the last draw, also one undone before it.
  void RepaintAll() { repaint_ = true; }
  // Writes raw control sequences.
  Status Write(std::string_view bytes);
  // Output is written as it is made; nothing waits here.
  Status Flush() { return {}; }
  // The area drawn.
  screen::Rect size() const { return area_; }
  // Bytes the grids hold, for tests.
  size_t grid_bytes() const {
    return (prev_.cells().capacity() + next_.cells().capacity()) * sizeof(screen::Cell);
  }

 private:
  Terminal(int fd, UniqueFd out, std::pair<uint16_t, uint16_t> reported)
      : fd_(fd), out_(std::move(out)), reported_(reported),
        area_(DrawingArea(reported.first, reported.second)) {}
  // Writes one frame; `whole` is false when it was cut short.
  Status WriteFrame(std::string_view bytes, bool& whole);
  int fd_;
  UniqueFd out_;  // the terminal opened anew, non-blocking; none: fd_
  bool stalled_ = false;  // the last frame was left for a terminal that took nothing
  std::pair<uint16_t, uint16_t> reported_;  // the size the screen was painted for
  screen::Rect area_;
  screen::Buffer prev_, next_;
  bool repaint_ = false;
};

struct TuiEvent {
  // Resumed: the program goes on after a stop from outside; the terminal
  // shows nothing of the console, which draws it all anew.
  enum class Type {
    Init, Error, Tick, Render, FocusGained, FocusLost, Paste, Key, Mouse, Resize, Resumed,
  };
  Type type = Type::Init;
  keys::KeyEvent key;      // Key
  std::string paste;       // Paste
  uint16_t columns = 0;    // Resize
  uint16_t rows = 0;       // Resize
};

// Queue from any thread to one awaiting reader, bounded: the event task
// reads no input while it is full (the terminal then holds what is typed)
// and drops the pulses that find it full.
class EventQueue {
 public:
  // Events waiting; one read of input may add up to 1025 more.
  static constexpr size_t kMaxEvents = 1024;
  // Paste text waiting, in bytes.
  static constexpr size_t kMaxPasteBytes = keys::kMaxPaste;

  void Push(TuiEvent event);
  // A tick or render pulse: dropped when the queue is full, as the
  // console is behind anyway.
  void PushPulse(TuiEvent event);
  // Waits for the next event on the caller's executor.
  boost::asio::awaitable<TuiEvent> Next();
  // The next event if one is waiting.
  std::optional<TuiEvent> TryNext();
  size_t Size();
  bool Full();
  // Waits, on the caller's executor, until the reader has taken an event
  // from a full queue, or 100 ms at most.
  boost::asio::awaitable<void> WaitForRoom();

 private:
  bool FullLocked() const;
  // With mutex_ held: takes the front event and wakes a writer waiting
  // for room.
  TuiEvent PopLocked();
  std::mutex mutex_;
  std::deque<TuiEvent> events_;
  size_t paste_bytes_ = 0;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
  std::shared_ptr<boost::asio::steady_timer> room_waiter_;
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
  // The next event if one is waiting, and how many are.
  std::optional<TuiEvent> TryNext();
  size_t Waiting();
  // Gives the terminal back as the crash hook's part does, within the same
  // bound; a stop from outside meanwhile waits for it. Fails only when raw
  // mode cannot be left.
  Status Exit();
  Terminal& terminal() { return terminal_; }

  double frame_rate = 60.0;
  double tick_rate = 4.0;
  bool mouse = false;
  bool paste = false;

 private:
  Tui(Terminal terminal, std::optional<boost::asio::any_io_executor> spawn);

  Terminal terminal_;
  std::optional<boost::asio::any_io_executor> spawn_;
  std::shared_ptr<EventTask> task_;
  std::shared_ptr<CancelToken> cancellation_token_;
  std::shared_ptr<EventQueue> events_;
};

// The crash hook's part: what a fresh wrapper's exit does, which puts the
// terminal back when the console left it in full-screen mode. Allocates
// nothing on its way (a crash may come from memory running out) and
// throws nothing; logs its failures when it can. Callers at once on
// several threads restore one after the other. What the terminal has not
// taken yet of the drawing is dropped, the sequences get a bounded time,
// and raw mode goes in any case.
void RestoreTerminal() noexcept;

// Job control, from the signal thread. SuspendTerminal gives the terminal
// of an entered console back to the shell before the program stops
// (normal screen, cursor, cooked mode) and holds the drawing;
// ResumeTerminal takes it again when the program goes on (also after a
// stop it did not see) and has the console draw everything anew. The
// terminal gets a bounded time to take each; the rest goes on without it.
// Nothing happens before the console is entered or after it has exited.
void SuspendTerminal() noexcept;
void ResumeTerminal() noexcept;

// Ends all drawing for the rest of the process: later draws write nothing,
// and a draw that is writing now leaves the rest of its frame and has
// finished when this returns. Called before the terminal is given back, so
// nothing of the console lands on the operator's normal screen.
// Thread-safe.
void StopDrawing();

}  // namespace vorn::atest
