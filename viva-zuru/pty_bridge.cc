#include "viva-zuru/pty_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/utf8.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {
namespace {

bool PidfdReadable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Process groups of the processes in session `sid`, from /proc. Runs in a
// destructor: nothing here throws.
std::set<pid_t> SessionGroups(pid_t sid) {
  std::set<pid_t> groups;
  DIR* proc = ::opendir("/proc");
  if (!proc) return groups;
  while (dirent* entry = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    UniqueFd fd(::openat(::dirfd(proc), (std::string(entry->d_name) + "/stat").c_str(),
                         O_RDONLY | O_CLOEXEC));
    char stat[512];
    ssize_t n = fd ? RetryEintr([&] { return ::read(fd.get(), stat, sizeof stat - 1); }) : -1;
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold anything.
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (close && std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid)
      groups.insert(static_cast<pid_t>(pgrp));
  }
  ::closedir(proc);
  return groups;
}

// What the terminal's hang-up does for a session leader that lets it
// through, for every process group of the session: a leader such as su
// blocks SIGHUP, and its shell's jobs would outlive the connection.
void HangUpSession(pid_t sid) {
  for (pid_t group : SessionGroups(sid)) {
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);
  }
}

}  // namespace

PtyBridge::PtyBridge(std::vector<std::string> argv, ssh_channel channel,
                     std::shared_ptr<ClientQueue> queue, std::string_view greeting)
    : channel_(channel), out_(ChannelSink(channel)), queue_(std::move(queue)) {
  out_.Write(greeting);
  auto pty = OpenPty(24, 80);
  if (!pty) {
    LOG_INFO(kPtyTarget, "{}", pty.error());
    Finish();
    return;
  }
  pty_ = std::move(*pty);
  auto child = SpawnOnPty(pty_, std::move(argv));
  // The child and its descendants are the only holders of the slave, so
  // the master reports the hang-up once they have all gone.
  pty_.slave.reset();
  if (!child) {
    LOG_INFO(kPtyTarget, "{}", child.error());
    Finish();
    return;
  }
  child_ = std::move(*child);
}

PtyBridge::~PtyBridge() {
  // Teardown order: the queue, the channel, then the terminal, whose close
  // hangs up whatever still runs on it; a program still running when its
  // channel or connection ends gets the hang-up in every process group of
  // its session. The child is then reaped in the background. Until then
  // its pid, the session's id, cannot be reused.
  queue_->receiver_gone = true;
  queue_->Clear();
  bool running = child_.valid() && !child_ended_ && !PidfdReadable(child_.pidfd());
  if (channel_) {
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  pty_.master.reset();
  if (running) HangUpSession(child_.pid());
  child_.Release();
}

short PtyBridge::MasterEvents() const {
  if (finished_ || !pty_.master) return 0;
  short events = 0;
  if (!ssh_channel_is_open(channel_)) {
    events |= POLLIN;  // read and dropped: nobody takes it
  } else if (out_.empty() && ssh_channel_window_size(channel_) > 0 &&
             !SocketOutputWaits(ssh_channel_get_session(channel_))) {
    events |= POLLIN;
  }
  if (!child_ended_ && !queue_->Empty()) events |= POLLOUT;
  return events;
}

bool PtyBridge::Finished() const {
  return finished_ && (out_.empty() || Clock::now() >= end_by_);
}

int PtyBridge::TimeoutMs() const {
  Clock::time_point deadline;
  if (!finished_) {
    deadline = drain_until_;
  } else if (!out_.empty()) {
    deadline = end_by_;
  }
  if (deadline == Clock::time_point{}) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
}

void PtyBridge::Finish() {
  if (finished_) return;
  finished_ = true;
  if (end_by_ == Clock::time_point{}) end_by_ = Clock::now() + kOutputGrace;
}

void PtyBridge::End() {
  Finish();
  end_by_ = Clock::now();
  cut_off_ = true;
}

void PtyBridge::OnMaster(short revents) {
  if (!finished_ && (revents & POLLOUT)) WriteInput();
  if (!out_.Flush() || finished_) return;
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadOutput();
}

void PtyBridge::ReadOutput() {
  // A few reads per wake-up, each one data message, while the window
  // lasts and libssh takes them whole: fewer polls without buffering
  // beyond what the client allows and takes. The filter is looked up once
  // per wake-up, not once per read.
  bool trace = log::Enabled(log::Level::Trace, kPtyTarget);
  ssh_session session = ssh_channel_get_session(channel_);
  for (int i = 0; i < kPtyReadsPerWake && !finished_; ++i) {
    bool closed = !ssh_channel_is_open(channel_);
    size_t room =
        closed ? kPtyReadSize : std::min<size_t>(kPtyReadSize, ssh_channel_window_size(channel_));
    if (room == 0) return;
    char buf[kPtyReadSize];
    ssize_t n = RetryEintr([&] { return ::read(pty_.master.get(), buf, room); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Finish();  // EIO: every holder of the terminal side has gone
      return;
    }
    if (trace) {
      log::Write(log::Level::Trace, kPtyTarget,
                 fmt::format("FROM PTY: {}",
                             utf8::ForLog(std::string_view(buf, static_cast<size_t>(n)))),
                 __FILE__, __LINE__);
    }
    if (closed) continue;
    // Not taken whole (keys being exchanged anew): the rest waits, and the
    // terminal is read again once it has gone.
    out_.Write(std::string_view(buf, static_cast<size_t>(n)));
    if (!out_.empty() || SocketOutputWaits(session)) return;
  }
}

void PtyBridge::WriteInput() {
  while (!queue_->Empty()) {
    if (written_ == 0) {
      // A block for a program that has ended is dropped.
      if (PidfdReadable(child_.pidfd())) {
        OnChildExit();
        return;
      }
      LOG_TRACE(kPtyTarget, "TO PTY: {}", utf8::ForLog(queue_->Front()));
    }
    const std::string& block = queue_->Front();
    ssize_t n = RetryEintr([&] {
      return ::write(pty_.master.get(), block.data() + written_, block.size() - written_);
    });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      Finish();
      return;
    }
    written_ += static_cast<size_t>(n);
    OnInputTaken();
    if (written_ == block.size()) {
      queue_->Pop();
      written_ = 0;
    }
  }
}

void PtyBridge::OnChildExit() {
  if (child_ended_) return;
  // What the program wrote before it ended still goes out: drain the
  // terminal until the hang-up, or while the client takes it.
  child_ended_ = true;
  auto now = Clock::now();
  program_ended_ = now;
  moved_ = now;
  taken_ = taken_at_end_ = out_.taken();
  StartDrain(now);
  queue_->Clear();
  written_ = 0;
}

void PtyBridge::OnInputTaken() {
  if (replaced_at_ == Clock::time_point{} || written_out_) return;
  drain_until_ = std::min(Clock::now() + kReplacedGrace, replaced_at_ + kReplacedLimit);
}

bool PtyBridge::ClientHoldsOutput() const {
  if (!out_.empty()) return true;
  if (!channel_ || !ssh_channel_is_open(channel_)) return false;
  return ssh_channel_window_size(channel_) == 0 ||
         SocketOutputWaits(ssh_channel_get_session(channel_));
}

void PtyBridge::ExtendWhileTaken(Clock::time_point now) {
  if (out_.taken() != taken_) {
    taken_ = out_.taken();
    moved_ = now;
  }
  // A client that keeps taking output gets all of it, however short its
  // window: the terminal is not read while the client holds output back,
  // so what the program wrote last is still in it. One that takes
  // nothing for the grace loses the rest, and no drain outlasts its limits
  // of time and bytes (a program's descendant may write without end).
  auto limit = program_ended_ + kDrainLimit;
  if (taken_ - taken_at_end_ >= kDrainBytes) limit = std::min(limit, now);
  end_by_ = std::max(end_by_, std::min(moved_ + kOutputGrace, limit));
  if (finished_) return;
  auto quiet = ClientHoldsOutput() ? kOutputGrace : kDrainTime;
  drain_until_ = std::max(drain_until_, std::min(moved_ + quiet, limit));
}

void PtyBridge::Step() {
  auto now = Clock::now();
  if (child_ended_ && !cut_off_) ExtendWhileTaken(now);
  if (finished_) return;
  if (child_ended_) {
    queue_->Clear();
  } else if (queue_->sender_gone) {
    if (replaced_at_ == Clock::time_point{}) {
      replaced_at_ = now;
      StartDrain(now);
      drain_until_ = now + kReplacedGrace;
    }
    if (queue_->Empty() && !written_out_) {
      // The hang-up would discard what the program has not read yet:
      // give it a moment first.
      written_out_ = true;
      drain_until_ = std::min(drain_until_, now + kDrainTime);
    }
  }
  if (drain_until_ == Clock::time_point{}) return;
  // While output waits to go the terminal is not read: the drain lasts
  // until a moment after it has gone, within the grace.
  if (!child_ended_ && !out_.empty())
    drain_until_ = std::min(std::max(drain_until_, now + kDrainTime), end_by_);
  if (now >= drain_until_) Finish();
}

void PtyBridge::StartDrain(Clock::time_point now) {
  drain_until_ = now + kDrainTime;
  if (end_by_ == Clock::time_point{}) end_by_ = now + kOutputGrace;
}

}  // namespace vorn::zuru
