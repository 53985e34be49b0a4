#include "vorn-a-test/tui.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fd.h"
#include "common/log.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace asio = boost::asio;
namespace {

constexpr const char* kTarget = "vorn_a_test::tui";
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeaveScreen = "\x1b[?1049l\x1b[?25h";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr int kExitPasses = 101;
constexpr int kAbortFromPass = 50;
// What the terminal gets to take the sequences that give it back to the
// shell (at the end, for a stop) or take it again: a client that stopped
// reading must hold neither the end of the program nor its stop.
constexpr std::chrono::milliseconds kRestoreWait{1000};
// How long a stop waits for the console to take in what was typed before
// it; the reader's strand runs small steps, so this is only a bound.
constexpr std::chrono::milliseconds kTypedWait{500};
// A paste whose end mark was lost would take every later byte as paste
// text: once the input has been silent this long, a paste still open is
// over. A terminal sends a paste back to back; only a wait with nothing
// to read counts as silence.
constexpr auto kPastePause = std::chrono::seconds(2);

// Raw mode of the process's terminal: the settings to go back to while on.
struct RawMode {
  std::mutex mutex;
  std::optional<termios> saved;
  UniqueFd tty;  // /dev/tty when standard input is not a terminal
};

RawMode& Raw() {
  static RawMode raw;
  return raw;
}

// Drawing stops for good once `stopped` is set; `writing` is held while
// a draw writes, so stopping can wait for the write in progress. A draw
// waiting for the terminal to take more also wakes on `wake`, and leaves
// the rest of its frame once drawing is paused or stopped.
struct DrawGate {
  std::timed_mutex writing;
  std::atomic<bool> stopped{false};
  // While the program is stopped from outside, the terminal is the
  // shell's: nothing is drawn, and the next draw afterwards paints all.
  std::atomic<bool> paused{false};
  std::atomic<bool> repaint{false};
  UniqueFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  // Safe from any thread; allocates nothing.
  void Wake() {
    uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  }
  void Drain() {
    uint64_t count;
    if (wake) (void)!::read(wake.get(), &count, sizeof count);
  }
  // Pauses or stops the drawing: a draw waiting on the terminal gives up
  // its frame, and the one writing is waited for, at most a second.
  void Close(std::atomic<bool>& flag, std::unique_lock<std::timed_mutex>& lock) {
    flag = true;
    Wake();
    (void)lock.try_lock_for(std::chrono::seconds(1));
  }
};

DrawGate& Gate() {
  static DrawGate gate;
  return gate;
}

// The console's wrapper while it is entered, for the stops and
// continuations that the signal thread sees.
struct Console {
  std::mutex mutex;
  std::shared_ptr<EventQueue> queue;  // where the redraw after a stop goes
  std::weak_ptr<EventTask> task;      // reads the keys typed before a stop
  bool suspended = false;             // the terminal was given back for a stop
};

Console& TheConsole() {
  static Console console;
  return console;
}

int InputFd(RawMode& raw) {
  if (isatty(STDIN_FILENO)) return STDIN_FILENO;
  if (!raw.tty) raw.tty.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  return raw.tty.get();
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return RetryEintr([&] { return ::poll(&p, 1, 0); }) > 0;
}

// Writes `bytes` to the terminal behind `fd` for at most `limit`; false
// when it did not take them all in time (a client that stopped reading).
// Through a description of its own, non-blocking, so the flag never
// reaches the one the shell shares. Allocates nothing.
bool WriteWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  UniqueFd own(::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  while (!bytes.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{own ? own.get() : fd, POLLOUT, 0};
    if (RetryEintr([&] { return ::poll(&p, 1, int(left.count())); }) <= 0) return false;
    // Without a description of its own the write may block, but only
    // once the terminal said it has room.
    ssize_t n = RetryEintr([&] { return ::write(p.fd, bytes.data(), bytes.size()); });
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) bytes.remove_prefix(size_t(n));
  }
  return true;
}

// The terminal goes back to the shell: what it has not taken yet of the
// drawing is dropped (the screen is left, or painted anew on resuming,
// and a terminal that takes nothing would hold the sequences behind it),
// `bytes` go into the room that frees within kRestoreWait, and raw mode
// is left in any case. False when the terminal did not take `bytes` in
// time. Allocates nothing.
bool GiveBack(std::string_view bytes, Status& raw_off) {
  (void)tcflush(STDERR_FILENO, TCOFLUSH);
  bool taken = WriteWithin(STDERR_FILENO, bytes, kRestoreWait);
  raw_off = DisableRawMode();
  return taken;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      RetryEintr([&] { return ::poll(&p, 1, 1000); });
      continue;
    }
    if (n < 0) return Status::Errno("write", "terminal", errno);
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

Status EnableRawMode() {
  RawMode& raw = Raw();
  std::lock_guard lock(raw.mutex);
  if (raw.saved) return {};
  int fd = InputFd(raw);
  termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return Status::Errno("tcgetattr", "terminal", errno);
  termios r = t;
  cfmakeraw(&r);
  if (tcsetattr(fd, TCSANOW, &r) != 0) return Status::Errno("tcsetattr", "terminal", errno);
  raw.saved = t;
  return {};
}

Status DisableRawMode() {
  RawMode& raw = Raw();
  std::lock_guard lock(raw.mutex);
  if (!raw.saved) return {};
  int fd = InputFd(raw);
  if (fd < 0 || tcsetattr(fd, TCSANOW, &*raw.saved) != 0)
    return Status::Errno("tcsetattr", "terminal", errno);
  raw.saved.reset();
  return {};
}

namespace {

// Raw mode again over what the terminal has now, when it is meant to be on.
Status ReapplyRawMode() {
  RawMode& raw = Raw();
  std::lock_guard lock(raw.mutex);
  if (!raw.saved) return {};
  int fd = InputFd(raw);
  termios r = *raw.saved;
  cfmakeraw(&r);
  if (fd < 0 || tcsetattr(fd, TCSANOW, &r) != 0) return Status::Errno("tcsetattr", "terminal", errno);
  return {};
}

}  // namespace

bool IsRawModeEnabled() {
  RawMode& raw = Raw();
  std::lock_guard lock(raw.mutex);
  return raw.saved.has_value();
}

Result<std::pair<uint16_t, uint16_t>> TerminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return Status::Errno("read size of", "terminal", errno);
  return std::pair<uint16_t, uint16_t>{ws.ws_col, ws.ws_row};
}

screen::Rect DrawingArea(uint16_t columns, uint16_t rows) {
  if (columns == 0) columns = kDefaultColumns;
  if (rows == 0) rows = kDefaultRows;
  return screen::Rect{0, 0, std::min(columns, kMaxDrawColumns), std::min(rows, kMaxDrawRows)};
}

Status ConsoleTerminalReady() {
  if (!isatty(STDERR_FILENO))
    return Status::Error(
        "the console needs a terminal: it is drawn on standard error, which is not a terminal "
        "(nohup, or a redirection)");
  return {};
}

// --- drawing surface ---

Result<Terminal> Terminal::Open(int fd) {
  auto size = TerminalSize(fd);
  if (!size) return size.status();
  // Frames are written without blocking, through a description of our
  // own: the flag must not reach the one the shell shares, and a wait for
  // the terminal must end when the drawing pauses or stops.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  UniqueFd out(::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return Terminal(fd, std::move(out), *size);
}

Status Terminal::Draw(const std::function<void(screen::Buffer&)>& paint) {
  bool full = repaint_;
  repaint_ = false;
  auto size = TerminalSize(fd_);
  if (size && *size != reported_) {
    reported_ = *size;
    area_ = DrawingArea(size->first, size->second);
    full = true;
  }
  if (!(prev_.area() == area_)) {
    bool shrinks = area_.area() < prev_.area().area();
    prev_.Resize(area_);
    next_.Resize(area_);
    // Hand the larger grids' memory back to the system, not only to the
    // allocator.
    if (shrinks) malloc_trim(0);
  }
  next_.Reset();
  paint(next_);
  DrawGate& gate = Gate();
  std::lock_guard lock(gate.writing);
  if (gate.stopped) return {};
  if (gate.paused) {
    // The terminal is not ours meanwhile: what it shows then is unknown.
    repaint_ = true;
    return {};
  }
  if (gate.repaint.exchange(false)) full = true;
  std::string out;
  if (full) {
    // Repaint all after a resize, even one undone since: the terminal's
    // own reflow is not ours.
    prev_.Reset();
    out = "\x1b[0m\x1b[2J";
  }
  out += screen::Diff(prev_, next_);
  std::swap(prev_, next_);
  if (out.empty()) return {};
  bool whole = false;
  if (Status st = WriteFrame(out, whole); !st.ok()) return st;
  // The terminal shows part of the frame at most: paint all next time.
  if (!whole) repaint_ = true;
  return {};
}

Status Terminal::WriteFrame(std::string_view bytes, bool& whole) {
  DrawGate& gate = Gate();
  const int fd = out_ ? out_.get() : fd_;
  auto stall_end = std::chrono::steady_clock::now() + kDrawStall;
  whole = false;
  while (!bytes.empty()) {
    if (gate.stopped || gate.paused) return {};
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(stall_end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!stalled_)
        LOG_WARN(kTarget,
                 "The terminal took no output for {} ms: the screen is painted anew once it does",
                 kDrawStall.count());
      stalled_ = true;
      return {};
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {gate.wake.get(), POLLIN, 0}};
    int ready = RetryEintr([&] { return ::poll(p, 2, int(left.count())); });
    if (ready < 0) return Status::Errno("poll", "terminal", errno);
    if (p[1].revents & POLLIN) {
      // Paused or stopped: seen at the top. Else an old wake-up.
      gate.Drain();
      continue;
    }
    if (p[0].revents == 0) continue;
    // Without a description of our own the write may block, but only
    // once the terminal said it has room.
    ssize_t n = RetryEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return Status::Errno("write", "terminal", errno);
    bytes.remove_prefix(size_t(n));
    stall_end = std::chrono::steady_clock::now() + kDrawStall;
  }
  whole = true;
  stalled_ = false;
  return {};
}

void StopDrawing() {
  DrawGate& gate = Gate();
  std::unique_lock lock(gate.writing, std::defer_lock);
  gate.Close(gate.stopped, lock);
}

Status Terminal::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

// --- event queue and cancellation ---

void EventQueue::Push(TuiEvent event) {
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(mutex_);
    paste_bytes_ += event.paste.size();
    events_.push_back(std::move(event));
    waiter = waiter_;
  }
  if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

void EventQueue::PushPulse(TuiEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (FullLocked()) return;
  }
  Push(std::move(event));
}

bool EventQueue::FullLocked() const {
  return events_.size() >= kMaxEvents || paste_bytes_ >= kMaxPasteBytes;
}

bool EventQueue::Full() {
  std::lock_guard lock(mutex_);
  return FullLocked();
}

size_t EventQueue::Size() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

TuiEvent EventQueue::PopLocked() {
  bool was_full = FullLocked();
  TuiEvent e = std::move(events_.front());
  events_.pop_front();
  paste_bytes_ -= e.paste.size();
  if (was_full && !FullLocked() && room_waiter_) {
    auto room = std::move(room_waiter_);
    asio::post(room->get_executor(), [room] { room->cancel(); });
  }
  return e;
}

std::optional<TuiEvent> EventQueue::TryNext() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  return PopLocked();
}

asio::awaitable<TuiEvent> EventQueue::Next() {
  auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!events_.empty()) {
        waiter_.reset();
        co_return PopLocked();
      }
      waiter_ = waiter;
    }
    // The post in Push wakes us; the bound only covers a wake-up that
    // raced past a reader on another thread.
    waiter->expires_after(std::chrono::milliseconds(100));
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> EventQueue::WaitForRoom() {
  auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (!FullLocked()) co_return;
    room_waiter_ = waiter;
  }
  // Woken by the reader's take; the bound covers a take that came first.
  waiter->expires_after(std::chrono::milliseconds(100));
  co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
}

void CancelToken::Cancel() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    f = std::move(on_cancel_);
  }
  if (f) f();
}

void CancelToken::OnCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      on_cancel_ = std::move(f);
      return;
    }
  }
  f();
}

// --- event task ---

TuiEvent MakeEvent(TuiEvent::Type type) {
  TuiEvent e;
  e.type = type;
  return e;
}

class EventTask : public std::enable_shared_from_this<EventTask> {
 public:
  // A task that ends at once.
  static std::shared_ptr<EventTask> Placeholder(std::optional<asio::any_io_executor> ex) {
    auto t = std::make_shared<EventTask>();
    if (ex)
      asio::post(*ex, [t] { t->finished_ = true; });
    else
      t->finished_ = true;
    return t;
  }

  EventTask() = default;
  explicit EventTask(asio::any_io_executor ex) : io_(std::in_place, asio::make_strand(ex)) {}

  bool finished() const { return finished_; }

  void Abort() {
    if (io_) asio::post(io_->strand, [self = shared_from_this()] { self->Stop(); });
  }

  // Takes in, on the reader's strand, what the terminal holds already:
  // keys typed before a stop are the console's, and once the terminal is
  // cooked again the shell would read them. False when the strand did
  // not get to it within `limit`.
  bool TakeTyped(std::chrono::milliseconds limit) {
    if (!io_) return true;
    auto done = std::make_shared<std::promise<void>>();
    auto taken = done->get_future();
    asio::post(io_->strand, [self = shared_from_this(), done] {
      self->ReadWaiting();
      done->set_value();
    });
    return taken.wait_for(limit) == std::future_status::ready;
  }

  void Start(std::shared_ptr<CancelToken> token, std::shared_ptr<EventQueue> queue,
             std::chrono::nanoseconds tick, std::chrono::nanoseconds render, int out_fd) {
    queue_ = std::move(queue);
    out_fd_ = out_fd;
    auto self = shared_from_this();
    asio::post(io_->strand, [self, token, tick, render] {
      int in = -1;
      {
        RawMode& raw = Raw();
        std::lock_guard lock(raw.mutex);
        int fd = InputFd(raw);
        if (fd >= 0) in = self->OpenInput(fd);
      }
      boost::system::error_code ec;
      if (in >= 0) self->io_->input.assign(in, ec);
      self->io_->winch.add(SIGWINCH, ec);
      self->queue_->Push(MakeEvent(TuiEvent::Type::Init));
      self->running_ = 4;
      auto done = [self](std::exception_ptr) { self->LoopEnded(); };
      asio::co_spawn(self->io_->strand, self->Pulse(self->io_->tick, tick, TuiEvent::Type::Tick), done);
      asio::co_spawn(self->io_->strand, self->Pulse(self->io_->render, render, TuiEvent::Type::Render),
                     done);
      asio::co_spawn(self->io_->strand, self->ReadInput(), done);
      asio::co_spawn(self->io_->strand, self->ReadResize(), done);
      token->OnCancel([self] {
        asio::post(self->io_->strand, [self] {
          LOG_INFO(kTarget, "TUI cancelation_token");
          self->Stop();
        });
      });
    });
  }

 private:
  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    io_->tick.cancel();
    io_->render.cancel();
    io_->sequence.cancel();
    boost::system::error_code ec;
    io_->input.cancel(ec);
    io_->winch.cancel(ec);
  }

  // The reactor makes what it waits on non-blocking. On a copy of
  // standard input that flag would be shared with standard output and
  // error and outlive the program, so the terminal is opened anew; only
  // when that fails is a copy used, and made blocking again at the end.
  int OpenInput(int fd) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) == 0) {
      int own = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (own >= 0) return own;
    }
    shared_input_ = true;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }

  void ReadWaiting() {
    if (stopping_ || !io_->input.is_open()) return;
    const int fd = io_->input.native_handle();
    char buf[1024];
    // A terminal's input queue holds 4 KiB; the queue's bound still holds.
    for (int i = 0; i < 4 && !queue_->Full() && Readable(fd); ++i) {
      ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) break;
      Forward(decoder_.Feed(std::string_view(buf, size_t(n))));
    }
  }

  void LoopEnded() {
    if (--running_ > 0) return;
    boost::system::error_code ec;
    if (shared_input_ && io_->input.is_open()) {
      int fd = io_->input.native_handle();
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    io_->input.close(ec);
    LOG_INFO(kTarget, "TUI Quit");
    finished_ = true;
  }

  // First pulse at once, then one per period.
  asio::awaitable<void> Pulse(asio::steady_timer& timer, std::chrono::nanoseconds period,
                              TuiEvent::Type type) {
    auto deadline = std::chrono::steady_clock::now();
    while (!stopping_) {
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_) break;
      queue_->PushPulse(MakeEvent(type));
      deadline += period;
    }
  }

  asio::awaitable<void> ReadInput() {
    char buf[1024];
    while (!stopping_ && io_->input.is_open()) {
      if (queue_->Full()) {
        // The console is behind: leave the input in the terminal.
        co_await queue_->WaitForRoom();
        continue;
      }
      auto waited = std::chrono::steady_clock::now();
      boost::system::error_code ec;
      if (decoder_.waiting()) {
        using namespace asio::experimental::awaitable_operators;
        io_->sequence.expires_after(kSequenceWait);
        auto got = co_await (
            io_->input.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::as_tuple(asio::use_awaitable)) ||
            io_->sequence.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (stopping_) break;
        if (got.index() == 1) {
          // Nothing came within the wait (a read already waiting, after
          // the console was behind, is taken first).
          if (!Readable(io_->input.native_handle())) Forward(decoder_.Expire());
          continue;
        }
        ec = std::get<0>(std::get<0>(got));
      } else {
        std::tie(ec) = co_await io_->input.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      }
      if (stopping_) break;
      // The description blocks, and a stop may have taken what woke us.
      if (!ec && !Readable(io_->input.native_handle())) continue;
      ssize_t n = ec ? -1 : RetryEintr([&] { return ::read(io_->input.native_handle(), buf, sizeof buf); });
      if (n == 0) break;  // the stream has ended: the timers go on alone
      if (n < 0) {
        if (!ec && errno == EAGAIN) continue;
        queue_->Push(MakeEvent(TuiEvent::Type::Error));
        // Do not spin on a terminal that keeps failing.
        asio::steady_timer pause(io_->strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (decoder_.in_paste() && std::chrono::steady_clock::now() - waited >= kPastePause)
        Forward(decoder_.EndOpenPaste());
      Forward(decoder_.Feed(std::string_view(buf, size_t(n))));
    }
  }

  void Forward(std::vector<keys::InputEvent> events) {
    for (keys::InputEvent& in : events) {
      TuiEvent e;
      switch (in.type) {
        case keys::InputEvent::Type::Key:
          // Repeat and release reports are not key presses.
          if (in.key.kind != keys::Kind::Press) continue;
          e.type = TuiEvent::Type::Key;
          e.key = in.key;
          break;
        case keys::InputEvent::Type::FocusGained: e.type = TuiEvent::Type::FocusGained; break;
        case keys::InputEvent::Type::FocusLost: e.type = TuiEvent::Type::FocusLost; break;
        case keys::InputEvent::Type::Paste:
          e.type = TuiEvent::Type::Paste;
          e.paste = std::move(in.paste);
          break;
      }
      queue_->Push(std::move(e));
    }
  }

  asio::awaitable<void> ReadResize() {
    while (!stopping_) {
      auto [ec, sig] = co_await io_->winch.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_ || ec == asio::error::operation_aborted) break;
      auto size = TerminalSize(out_fd_);
      if (!size) continue;
      TuiEvent e = MakeEvent(TuiEvent::Type::Resize);
      e.columns = size->first;
      e.rows = size->second;
      queue_->Push(std::move(e));
    }
  }

  struct Io {
    explicit Io(asio::strand<asio::any_io_executor> s)
        : strand(s), tick(s), render(s), sequence(s), input(s), winch(s) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer tick, render;
    asio::steady_timer sequence;  // the wait for the rest of a cut sequence
    asio::posix::stream_descriptor input;
    asio::signal_set winch;
  };
  std::optional<Io> io_;  // none for a placeholder
  std::shared_ptr<EventQueue> queue_;
  keys::Decoder decoder_;
  int out_fd_ = STDERR_FILENO;
  int running_ = 0;
  bool stopping_ = false;
  bool shared_input_ = false;
  std::atomic<bool> finished_{false};
};

// --- wrapper ---

Tui::Tui(Terminal terminal, std::optional<asio::any_io_executor> spawn)
    : terminal_(std::move(terminal)),
      spawn_(std::move(spawn)),
      task_(EventTask::Placeholder(spawn_)),
      cancellation_token_(std::make_shared<CancelToken>()),
      events_(std::make_shared<EventQueue>()) {}

Result<std::unique_ptr<Tui>> Tui::New(std::optional<asio::any_io_executor> spawn) {
  auto terminal = Terminal::Open(STDERR_FILENO);
  if (!terminal) return terminal.status();
  return std::unique_ptr<Tui>(new Tui(std::move(*terminal), std::move(spawn)));
}

Tui::~Tui() {
  Status st = Exit();
  if (!st.ok()) Crash(st.message());
}

Status Tui::Enter() {
  if (Status st = EnableRawMode(); !st.ok()) return st;
  if (Status st = terminal_.Write(kEnterScreen); !st.ok()) return st;
  if (mouse)
    if (Status st = terminal_.Write(kMouseOn); !st.ok()) return st;
  if (paste)
    if (Status st = terminal_.Write(kPasteOn); !st.ok()) return st;
  if (!spawn_) return Status::Error("no runtime to run the terminal event task");
  auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / tick_rate));
  auto render = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / frame_rate));
  cancellation_token_->Cancel();
  cancellation_token_ = std::make_shared<CancelToken>();
  task_ = std::make_shared<EventTask>(*spawn_);
  task_->Start(cancellation_token_, events_, tick, render, STDERR_FILENO);
  Console& console = TheConsole();
  std::lock_guard lock(console.mutex);
  console.queue = events_;
  console.task = task_;
  console.suspended = false;
  return {};
}

asio::awaitable<Result<TuiEvent>> Tui::Next() {
  // The wrapper keeps a sending end, so the queue never ends while it lives.
  co_return co_await events_->Next();
}

std::optional<TuiEvent> Tui::TryNext() { return events_->TryNext(); }

size_t Tui::Waiting() { return events_->Size(); }

Status Tui::Exit() {
  LOG_INFO(kTarget, "TUI Stop");
  cancellation_token_->Cancel();
  bool ended = false;
  for (int pass = 0; pass < kExitPasses; ++pass) {
    if (task_->finished()) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pass >= kAbortFromPass) task_->Abort();
  }
  if (!ended) LOG_ERROR(kTarget, "Failed to abort task in 1000 milliseconds for unknown reason");
  // A stop from outside waits until the terminal is given back, or finds
  // it given back already (by the stop before, or by this exit); a stop or
  // continuation after this leaves the terminal alone.
  Console& console = TheConsole();
  std::lock_guard lock(console.mutex);
  if (console.queue == events_) {
    console.queue.reset();
    console.task.reset();
    console.suspended = false;
  }
  if (!IsRawModeEnabled()) return {};
  if (Status st = terminal_.Flush(); !st.ok()) return st;
  std::string leave;
  if (paste) leave += kPasteOff;
  if (mouse) leave += kMouseOff;
  leave += kLeaveScreen;
  // As at the end by a signal: a terminal that takes nothing does not
  // keep the program from ending.
  Status raw_off;
  if (!GiveBack(leave, raw_off))
    LOG_ERROR(kTarget,
              "Unable to exit Terminal: the terminal took no output within the time limit");
  return raw_off;
}

void RestoreTerminal() noexcept {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // A fresh wrapper has no event task to wait for, and neither mouse nor
  // paste reporting to end: what is left of its exit is steps on the
  // terminal, which take no memory. Log lines are tried, not needed.
  try {
    LOG_INFO(kTarget, "TUI Stop");
  } catch (...) {
  }
  try {
    if (!IsRawModeEnabled()) return;
    // The program ends after this whether or not the terminal took it:
    // raw mode goes in any case.
    Status st;
    if (!GiveBack(kLeaveScreen, st) && st.ok())
      st = Status::Error("the terminal took no output within the time limit");
    if (!st.ok()) LOG_ERROR("vorn_a_test::utils", "Unable to exit Terminal: {:?}", st.message());
  } catch (...) {
    // Only a failure's text takes memory.
  }
}

void SuspendTerminal() noexcept {
  Console& console = TheConsole();
  std::lock_guard lock(console.mutex);
  if (!console.queue || console.suspended || !IsRawModeEnabled()) return;
  if (auto task = console.task.lock(); task && !task->TakeTyped(kTypedWait))
    LOG_WARN(kTarget, "Keys typed before the stop may be left to the shell: the console was busy");
  DrawGate& gate = Gate();
  // A draw being written leaves the rest of its frame, which is not
  // worth the wait: the screen is painted anew on resuming.
  std::unique_lock writing(gate.writing, std::defer_lock);
  gate.Close(gate.paused, writing);
  console.suspended = true;
  try {
    Status st;
    if (!GiveBack(kLeaveScreen, st) && st.ok())
      st = Status::Error("the terminal took no output within the time limit");
    if (!st.ok()) LOG_ERROR(kTarget, "Unable to give the terminal back for a stop: {}", st.message());
  } catch (...) {
  }
}

void ResumeTerminal() noexcept {
  Console& console = TheConsole();
  std::lock_guard lock(console.mutex);
  if (!console.queue) return;
  try {
    // After a stop this program did not see (SIGSTOP), the shell may have
    // set its own modes meanwhile: raw mode is set again all the same.
    Status st = console.suspended ? EnableRawMode() : ReapplyRawMode();
    console.suspended = false;
    bool entered = WriteWithin(STDERR_FILENO, kEnterScreen, kRestoreWait);
    if (!entered) st = Status::Error("the terminal took no output within the time limit");
    if (!st.ok()) LOG_ERROR(kTarget, "Unable to take the terminal back: {}", st.message());
    DrawGate& gate = Gate();
    {
      std::unique_lock writing(gate.writing, std::defer_lock);
      (void)writing.try_lock_for(std::chrono::seconds(1));
      gate.repaint = true;
      gate.paused = false;
    }
    console.queue->Push(MakeEvent(TuiEvent::Type::Resumed));
  } catch (...) {
  }
}

}  // namespace vorn::atest
