#include "common/log_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace vorn::log {

using Clock = std::chrono::steady_clock;

struct Output::Queue {
  std::mutex mu;
  std::condition_variable wake;     // the writer: records, drops or stop
  std::condition_variable drained;  // Flush: nothing left
  std::deque<std::string> records;
  size_t held = 0;       // bytes queued or being written
  uint64_t dropped = 0;  // lines dropped since the last notice
  bool busy = false;     // the writer has records in hand
  bool stop = false;
  size_t limit = 0;
  NoticeFormat notice;
  UniqueFd fd;

  bool Idle() const { return records.empty() && !busy && dropped == 0; }

  void Push(std::string text) {
    held += text.size();
    records.push_back(std::move(text));
  }

  std::string Notice() const {
    std::string text = DroppedText(dropped);
    return notice ? notice(text) : text + "\n";
  }

  void Add(std::string text) {
    std::lock_guard lock(mu);
    if (dropped > 0) {
      // The notice goes first, where the lines went missing.
      std::string n = Notice();
      if (held + n.size() + text.size() > limit) {
        ++dropped;
        return;
      }
      Push(std::move(n));
      dropped = 0;
    } else if (held + text.size() > limit) {
      dropped = 1;
      return;
    }
    Push(std::move(text));
    wake.notify_one();
  }

  bool WaitIdle(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return drained.wait_until(lock, deadline, [&] { return Idle(); });
  }

  // Writes one chunk whole; a broken pipe or another error drops it.
  void WriteChunk(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n > 0) {
        chunk.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone else made the shared file non-blocking: wait here, in
        // the writer's own thread.
        pollfd p{fd.get(), POLLOUT, 0};
        RetryEintr([&] { return ::poll(&p, 1, -1); });
        continue;
      }
      return;
    }
  }

  // Records are written in chunks of whole records up to PIPE_BUF bytes,
  // so that a line never interleaves with what another process sharing
  // the pipe writes.
  void WriteBatch(std::deque<std::string>& batch) {
    std::string chunk;
    auto send = [&] {
      if (chunk.empty()) return;
      WriteChunk(chunk);
      std::lock_guard lock(mu);
      held -= chunk.size();
      chunk.clear();
    };
    for (auto& record : batch) {
      if (!chunk.empty() && chunk.size() + record.size() > PIPE_BUF) send();
      chunk += record;
    }
    send();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || !records.empty() || dropped > 0; });
      if (stop) return;
      // Everything before the drops is out: the reader takes data again.
      if (records.empty()) {
        Push(Notice());
        dropped = 0;
      }
      std::deque<std::string> batch;
      batch.swap(records);
      busy = true;
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      busy = false;
      if (Idle()) drained.notify_all();
    }
  }
};

namespace {

// The queued outputs alive, for the flush at exit. Never destroyed: other
// threads may still log while the program ends.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Output::Queue>> queues;
};

Registry& Live() {
  static auto* registry = new Registry;
  return *registry;
}

void FlushAll(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Output::Queue>> queues;
  {
    std::lock_guard lock(Live().mu);
    queues = Live().queues;
  }
  for (auto& q : queues) q->WaitIdle(deadline);
}

// Set once the program exits: every wait from then on ends by it, so
// that outputs ended after the exit hook do not wait again.
std::atomic<Clock::rep> g_exit_deadline{0};

Clock::time_point WaitEnd() {
  auto end = Clock::now() + kExitWait;
  if (auto at_exit = g_exit_deadline.load())
    end = std::min(end, Clock::time_point(Clock::duration(at_exit)));
  return end;
}

void FlushAtExit() {
  auto deadline = Clock::now() + kExitWait;
  g_exit_deadline = deadline.time_since_epoch().count();
  FlushAll(deadline);
}

void Register(const std::shared_ptr<Output::Queue>& queue) {
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(FlushAtExit); });
  std::lock_guard lock(Live().mu);
  Live().queues.push_back(queue);
}

void Unregister(const Output::Queue* queue) {
  std::lock_guard lock(Live().mu);
  auto& qs = Live().queues;
  qs.erase(std::remove_if(qs.begin(), qs.end(), [&](auto& q) { return q.get() == queue; }),
           qs.end());
}

// A reader can hold up writes to a pipe, a socket or a terminal; a regular
// file or a block device never waits for one.
bool MayStall(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// The writer thread blocks every signal, so that none meant for the
// program (a terminal's hang-up, a SIGTERM awaited with sigwait) lands
// on it.
std::thread StartWithoutSignals(std::shared_ptr<Output::Queue> queue) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread([q = std::move(queue)] { q->Run(); });
}

}  // namespace

std::string DroppedText(uint64_t count) { return fmt::format("{} log lines dropped", count); }

Output::Output(int fd, NoticeFormat notice, size_t limit) {
  owned_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  fd_ = owned_ ? owned_.get() : fd;
  if (!owned_ || !MayStall(fd_)) return;
  auto queue = std::make_shared<Queue>();
  queue->limit = limit;
  queue->notice = std::move(notice);
  queue->fd = std::move(owned_);
  try {
    StartWithoutSignals(queue).detach();
  } catch (const std::system_error&) {
    // No thread to spare: written directly, as a file is.
    owned_ = std::move(queue->fd);
    return;
  }
  Register(queue);
  queue_ = std::move(queue);
}

Output::~Output() {
  if (!queue_) return;
  queue_->WaitIdle(WaitEnd());
  Unregister(queue_.get());
  // The writer may be stuck in a write: it ends once that returns, and
  // closes its descriptor then.
  std::lock_guard lock(queue_->mu);
  queue_->stop = true;
  queue_->wake.notify_all();
}

void Output::Write(std::string text) {
  if (queue_) {
    queue_->Add(std::move(text));
    return;
  }
  std::lock_guard lock(direct_mu_);
  WriteAll(fd_, text);
}

bool Output::Flush(std::chrono::milliseconds wait) {
  return !queue_ || queue_->WaitIdle(Clock::now() + wait);
}

void WriteAfterLog(int fd, std::string_view text) {
  auto deadline = WaitEnd();
  FlushAll(deadline);
  while (!text.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))); }) <= 0)
      return;
    // At most PIPE_BUF at a time: a pipe with room for one takes it
    // without waiting.
    ssize_t n = RetryEintr(
        [&] { return ::write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF)); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vorn::log
