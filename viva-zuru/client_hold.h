// Client data that waits with libssh while a session's queue is full.
// libssh keeps what a data callback leaves unconsumed, merged per channel
// and stream, offers all of it again with the next packet, and widens the
// client's window only once it is taken: leaving data there holds the
// client back without a buffer of our own. The hold remembers which
// channels have data waiting there, oldest first, takes it back into the
// queue as the session empties it, and tells when a client sent past the
// window it was granted. Owned by the connection's thread; not thread-safe.
#pragma once

#include <libssh/libssh.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "viva-zuru/client_queue.h"

namespace vorn::zuru {

class ClientHold {
 public:
  // Takes what libssh keeps for one stream of a channel (`is_stderr`).
  using Reader = std::function<std::string(ssh_channel channel, int is_stderr)>;

  enum class Offered {
    kQueued,   // passed on to the session's queue (or dropped, when it is closed)
    kHeld,     // left with libssh: not consumed
    kOverrun,  // the client went past its window: the connection is to end
    kDropped,  // the connection is ending: consumed and dropped
  };

  // `sender` is the connection's current queue, replaced at every session
  // channel; it must outlive the hold.
  ClientHold(std::optional<QueueSender>& sender, Reader read)
      : sender_(sender), read_(std::move(read)) {}

  // Data libssh offers on `channel`: all it keeps for that stream. Queued
  // while the queue has room and nothing is held before it; else held,
  // unless it is more than kHeldLimit.
  Offered Offer(ssh_channel channel, int is_stderr, std::string_view data);
  // Takes held data back, oldest first, only into an empty queue: a held
  // buffer may be as large as the window libssh granted, and one such block
  // at a time keeps the queue small.
  void TakeBack();
  // Takes back everything held, past the queue's capacity: before the queue
  // is replaced, so that nothing the window accepted is dropped.
  void Flush();
  // The channel is freed: its data is no longer read.
  void Forget(ssh_channel channel);
  void Clear() { held_.clear(); }
  bool overrun() const { return overrun_; }

 private:
  struct Held {
    ssh_channel channel;
    int is_stderr;
  };
  void Hold(ssh_channel channel, int is_stderr);
  void TakeFront();
  void Queue(std::string block);

  std::optional<QueueSender>& sender_;
  Reader read_;
  std::deque<Held> held_;
  bool overrun_ = false;
};

// The reader for a real channel: ssh_channel_read_nonblocking.
std::string ReadKept(ssh_channel channel, int is_stderr);

}  // namespace vorn::zuru
