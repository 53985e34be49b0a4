/*
 * Runs the test of one serial port as a coroutine. SpawnPortTest starts run_port_test, which opens
 * the port and hands it to a PortTest; Run then loops, taking commands, calling Tick when it is
 * due and otherwise sleeping on a timer that a wake cuts short. Tick updates rates and queue
 * levels, then receives, polls the modem lines and transmits as the flags in the record allow. The
 * record is touched under its mutex, while the counters and buffers in PortTest belong to the task
 * alone.
 */
#include "vorn-a-test/port_task.h"

#include <cmath>
#include <limits>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "vorn_a_test";
// Broken frames are logged at most once per port in this interval, each
// line with the count since the last: a noisy or flooding line must not
// fill the log, which lies in memory on the device.
constexpr auto kDecodeLogInterval = std::chrono::seconds(1);
// A device path in a log line is cut to this many bytes, so that the
// reason after it is always shown.
constexpr size_t kPathLogLimit = 256;

// `message` for a log line, escaped, with `path` in it cut on its own.
std::string ErrorForLog(std::string_view message, std::string_view path) {
  size_t at = path.empty() ? std::string_view::npos : message.find(path);
  if (at == std::string_view::npos) return utf8::ForLog(message);
  return utf8::ForLog(message.substr(0, at)) + utf8::ForLog(path, kPathLogLimit) +
         utf8::ForLog(message.substr(at + path.size()));
}

uint64_t SaturatingU64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  // As a double the literal rounds to 2^64, so every value too large for the cast, infinity
  // included, stops here.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

float SecondsSince(Clock::time_point t, Clock::time_point now) {
  float s = std::chrono::duration<float>(now - t).count();
  return s < 0 ? 0 : s;
}

// A failed read, write or flush leaves the test meaningless: crash.
void CheckIo(const Status& s) {
  if (!s.ok()) Crash(s.message());
}

class PortTest {
 public:
  PortTest(PortRef port, CommandReceiver commands, std::shared_ptr<Task> task,
           std::unique_ptr<SerialPort> serial, std::string path)
      : port_(std::move(port)),
        commands_(std::move(commands)),
        task_(std::move(task)),
        serial_(std::move(serial)),
        path_(std::move(path)) {}

  asio::awaitable<void> Run(uint32_t baud_rate);

 private:
  void ReadBack(LineSettings& s);
  void Tick(Clock::time_point now);
  void Receive();
  void PollModemLines();
  void Transmit();
  void OnFrame(std::span<const uint8_t> encoded);
  // Logs the decode failures not yet logged once the interval has passed
  // since the last line; `final` logs them whatever the time.
  void LogDecodeFailures(Clock::time_point now, bool final = false);
  // True when the task must end.
  bool HandleCommand(const CommandReceiver::Outcome& o);

  PortRef port_;
  CommandReceiver commands_;
  std::shared_ptr<Task> task_;
  std::unique_ptr<SerialPort> serial_;
  std::string path_;

  EncodedFrame frame_;
  size_t sent_ = 0;
  uint64_t frame_period_us_ = 0;
  uint64_t period_us_ = 0;
  uint64_t poll_period_ms_ = 90;
  FrameAssembler rx_;
  uint8_t decoded_[kFrameBufSize];
  uint32_t tx_window_ = 0, rx_window_ = 0;
  Clock::time_point rate_stamp_, poll_stamp_;
  unsigned poll_count_ = 0;
  float poll_time_ = 0;
  // Decode failures since the last log line, the last one's kind, and
  // when that line was written (never: the first failure is logged at
  // once).
  uint32_t unlogged_failures_ = 0;
  DecodeError last_failure_ = DecodeError::Truncated;
  std::optional<Clock::time_point> last_failure_line_;
};

void PortTest::ReadBack(LineSettings& s) {
  s = serial_->ReadSettings();
  { std::lock_guard l(port_->mutex); port_->baud = s.baud; }
  { std::lock_guard l(port_->mutex); port_->data_bits = s.data_bits; }
  { std::lock_guard l(port_->mutex); port_->stop_bits = s.stop_bits; }
  { std::lock_guard l(port_->mutex); port_->parity = s.parity; }
  { std::lock_guard l(port_->mutex); port_->flow_control = s.flow_control; }
}

asio::awaitable<void> PortTest::Run(uint32_t baud_rate) {
  auto ex = co_await asio::this_coro::executor;
  (void)serial_->SetExclusive();
  LineSettings settings;
  ReadBack(settings);

  std::string name;
  {
    std::lock_guard l(port_->mutex);
    name = port_->name;
  }
  rate_stamp_ = poll_stamp_ = Clock::now();
  if (!BuildEncodedFrame(name, frame_)) {
    LOG_ERROR(kTarget, "{}: name too long for a test frame", utf8::ForLog(path_));
    co_return;
  }
  frame_period_us_ = FramePeriodUs(frame_.size, settings.baud, baud_rate);
  period_us_ = frame_period_us_;

  // Sends wake the task by cancelling its wait; both run on this strand.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The cancel is posted, not run in place, so it cannot slip in between TryReceive and the wait
  // below: it runs once the task has suspended, and ends that wait. After the task has returned
  // the weak pointer is empty and a late wake does nothing.
  auto wake = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  commands_.SetWaker(wake);
  task_->set_waker(wake);
  // The handle outlives the task: it must not post to a runtime that is gone.
  struct ForgetWaker {
    Task& task;
    ~ForgetWaker() { task.set_waker(nullptr); }
  } forget{*task_};

  std::minstd_rand coin(std::random_device{}());
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    if (task_->aborted()) co_return;
    if (sent_ >= frame_.size) sent_ = 0;
    auto cmd = commands_.TryReceive();
    bool cmd_ready = cmd.command || cmd.error;
    auto now = Clock::now();
    bool tick_ready = now >= next_tick;
    if (cmd_ready) {
      // When both are ready a coin decides which goes first; a command
      // already taken is handled right after the tick.
      if (tick_ready && (coin() & 1)) {
        // Set before Tick, so a period that Tick changes counts only from the tick after. A port
        // found stopped at its first tick gets the second one after the frame period, and from
        // then on one a second. Counting from `now` means that missed ticks are not made up in a
        // burst.
        next_tick = now + std::chrono::microseconds(period_us_);
        Tick(now);
      }
      if (!HandleCommand(cmd)) continue;
      LogDecodeFailures(Clock::now(), true);
      // A timer of its own, so that further wakes do not shorten the pause. The port is released
      // afterwards, when PortTest is destroyed.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (tick_ready) {
      next_tick = now + std::chrono::microseconds(period_us_);
      Tick(now);
      continue;
    }
    timer->expires_at(next_tick);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool PortTest::HandleCommand(const CommandReceiver::Outcome& o) {
  if (o.command && o.command->kind == PortCommand::Kind::RefreshDivider) {
    poll_period_ms_ = PollPeriodMs(o.command->divider);
    return false;
  }
  // Quit, or the channel closed.
  CheckIo(serial_->Discard(Queue::Both));
  return true;
}

// Rates and queue levels come before the `stopped` check, so they are kept up for a stopped port
// too. Each flag is read in its own short lock: the record stays free during the port calls here,
// and a flag changed midway counts from its own step on.
void PortTest::Tick(Clock::time_point now) {
  LogDecodeFailures(now);
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - rate_stamp_);
  if (since.count() > 3000) {
    // Divides by the real length of the window, not by 3: 36000 bytes in 3.125 s give 11520. The
    // cap keeps the cast in range.
    float secs = std::chrono::duration<float>(now - rate_stamp_).count();
    rate_stamp_ = now;
    auto bps = [secs](uint32_t w) {
      return static_cast<uint32_t>(std::min(static_cast<double>(w) / secs, 4294967295.0));
    };
    { std::lock_guard l(port_->mutex); port_->tx_bps = bps(tx_window_); }
    { std::lock_guard l(port_->mutex); port_->rx_bps = bps(rx_window_); }
    tx_window_ = rx_window_ = 0;
  }
  auto in = serial_->InputWaiting();
  { std::lock_guard l(port_->mutex); port_->rx_buf = in ? *in : 0; }
  auto out = serial_->OutputWaiting();
  { std::lock_guard l(port_->mutex); port_->tx_buf = out ? *out : 0; }

  bool stopped, rx_off;
  {
    std::lock_guard l(port_->mutex);
    stopped = port_->stopped;
  }
  if (stopped) {
    CheckIo(serial_->Discard(Queue::Both));
    period_us_ = 1'000'000;
    return;
  }
  period_us_ = frame_period_us_;
  {
    std::lock_guard l(port_->mutex);
    rx_off = port_->rx_off;
  }
  if (!rx_off) Receive();

  bool indication_off;
  {
    std::lock_guard l(port_->mutex);
    indication_off = port_->indication_off;
  }
  if (!indication_off) {
    auto polled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - poll_stamp_);
    // The sign is checked before the cast, which would turn a negative time into a huge one. The
    // comparison is strict: with a period of 90, 90 ms is too early and 91 ms polls.
    if (polled.count() >= 0 && static_cast<uint64_t>(polled.count()) > poll_period_ms_)
      PollModemLines();
  }

  bool tx_off;
  {
    std::lock_guard l(port_->mutex);
    tx_off = port_->tx_off;
  }
  if (tx_off)
    CheckIo(serial_->Discard(Queue::Output));
  else
    Transmit();
}

void PortTest::Receive() {
  for (;;) {
    // Space() is not empty here, because Commit resets a buffer that has filled up, so a count of
    // 0 comes from the port and not from a lack of room.
    IoResult r = serial_->Read(rx_.Space());
    if (r.would_block) return;
    if (r.error) Crash(Status::Errno("read", path_, r.error).message());
    size_t n = r.count;
    {
      std::lock_guard l(port_->mutex);
      port_->rx_bytes += static_cast<uint32_t>(n);
      rx_window_ += static_cast<uint32_t>(n);
      rx_.Commit(n, [this](std::span<const uint8_t> f) { OnFrame(f); });
    }
    if (n == 0) return;
  }
}

// Runs with the record locked.
void PortTest::OnFrame(std::span<const uint8_t> encoded) {
  CheckResult c = CheckFrame(encoded, decoded_);
  switch (c.check) {
    case FrameCheck::DecodeFailed:
      ++port_->errors;
      ++unlogged_failures_;
      last_failure_ = *c.decode_error;
      // The record is locked at this point, so the logging may use only the task's own members and
      // must not lock the record again.
      LogDecodeFailures(Clock::now());
      return;
    case FrameCheck::TooShort:
    case FrameCheck::BadChecksum:
      ++port_->errors;
      return;
    case FrameCheck::Good:
      break;
  }
  auto now = Clock::now();
  // Once a name is stored, good frames are not searched for 3 s. If a frame yields no name,
  // last_peer stays and the next good frame is tried.
  if (SecondsSince(port_->last_peer, now) > 3.0f) {
    if (auto peer = SenderName(std::span<const uint8_t>(decoded_, c.size))) {
      port_->peer = std::move(*peer);
      port_->last_peer = now;
    }
  }
}

// Tick calls this too, so a remainder is logged even when no more failures arrive. If 2000 broken
// frames come within 0.9 s, the first gives a line for 1 frame at once, and the other 1999 share a
// line after the second is over.
void PortTest::LogDecodeFailures(Clock::time_point now, bool final) {
  if (unlogged_failures_ == 0) return;
  if (!final && last_failure_line_ && now - *last_failure_line_ < kDecodeLogInterval) return;
  LOG_WARN(kTarget, "COBS decode error: {}; {} {} on {} since the last line",
           DebugString(last_failure_), unlogged_failures_,
           unlogged_failures_ == 1 ? "frame" : "frames", utf8::ForLog(path_, kPathLogLimit));
  unlogged_failures_ = 0;
  last_failure_line_ = now;
}

void PortTest::PollModemLines() {
  auto now = Clock::now();
  ModemLines m = serial_->ReadModemLines();
  float secs = SecondsSince(poll_stamp_, now);
  // Nine polls only add to the sum; the tenth adds its own time, stores the mean and starts over.
  // Ten intervals of 0.12 s give 1.2 / 10 = 0.12.
  if (poll_count_ < 9) {
    poll_time_ += secs;
    ++poll_count_;
  } else {
    float mean = (poll_time_ + secs) / 10;
    {
      std::lock_guard l(port_->mutex);
      port_->poll_interval = mean;
    }
    poll_count_ = 0;
    poll_time_ = 0;
  }
  {
    std::lock_guard l(port_->mutex);
    // Checked again, as the flag may have been set while the lines were being read; their state is
    // then dropped.
    if (!port_->indication_off) {
      port_->cd = m.cd;
      port_->cts = m.cts;
      port_->dsr = m.dsr;
      port_->ri = m.ri;
    }
  }
  poll_stamp_ = Clock::now();
}

void PortTest::Transmit() {
  // Offers what is left of the frame. If the port takes 1500 of 2068 bytes, the next call offers
  // the last 568, and Run sets sent_ back to 0 once all are out. A port that would block leaves
  // sent_ as it is.
  IoResult r = serial_->Write(std::span<const uint8_t>(frame_.bytes + sent_, frame_.size - sent_));
  if (r.error) Crash(Status::Errno("write", path_, r.error).message());
  size_t n = r.would_block ? 0 : r.count;
  {
    std::lock_guard l(port_->mutex);
    port_->tx_bytes += static_cast<uint32_t>(n);
  }
  tx_window_ += static_cast<uint32_t>(n);
  sent_ += n;
}

}  // namespace

uint64_t FramePeriodUs(size_t frame_len, std::optional<uint32_t> read_back, uint32_t asked) {
  uint32_t baud = read_back.value_or(0) ? *read_back : asked;
  if (baud == 0) return 1'000'000;
  // 2068 bytes at 115200 are 20680 bits or about 179514 us; a third is 59837.96, cut to 59837.
  // Results below 1 are raised to 1, as with a period of 0 Run would tick without ever waiting.
  double us = static_cast<double>(frame_len) * 10.0 / baud * 1'000'000.0 / 3.0;
  return std::max<uint64_t>(1, SaturatingU64(us));
}

uint64_t PollPeriodMs(double divider) {
  // Works out as 90 times the divider: 60 gives 5400. For 0 the inner quotient is infinite and its
  // inverse 0; -3 gives -270, which saturates to 0.
  return SaturatingU64(1.0 / (10.0 / divider) * 900.0);
}

asio::awaitable<void> run_port_test(PortRef port, CommandReceiver commands, uint32_t baud_rate,
                                    std::shared_ptr<Task> task, PortOpener open) {
  std::unique_ptr<SerialPort> serial;
  std::string path;
  {
    // Held while the port is opened, so other users of the record wait that long. It must be
    // released before Run, which takes the same lock.
    std::lock_guard l(port->mutex);
    path = port->path;
    auto r = open(path, baud_rate);
    if (!r) {
      // The path is the device's, not ours: escaped like all outside text.
      LOG_ERROR(kTarget, "Port not tested: {}", ErrorForLog(r.error(), path));
      co_return;
    }
    serial = std::move(*r);
  }
  PortTest test(std::move(port), std::move(commands), std::move(task), std::move(serial),
                std::move(path));
  co_await test.Run(baud_rate);
}

std::shared_ptr<Task> SpawnPortTest(asio::any_io_executor ex, PortRef port,
                                    CommandReceiver commands, uint32_t baud_rate,
                                    PortOpener open) {
  // Held by shared_ptr so that the closure can be copied whatever the receiver allows. The call
  // moves the receiver out, so the closure must run only once. run_port_test takes its arguments
  // by value, so they outlive the closure.
  auto shared_rx = std::make_shared<CommandReceiver>(std::move(commands));
  return SpawnTask(ex, [=](std::shared_ptr<Task> task) {
    return run_port_test(port, std::move(*shared_rx), baud_rate, std::move(task), open);
  });
}

}  // namespace vorn::atest
