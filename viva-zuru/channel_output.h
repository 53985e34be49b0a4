// Output on its way to one channel. libssh, in the non-blocking mode every
// connection runs in, takes less than it is offered: nothing at all while
// keys are exchanged anew, and no more than the client's window. What it
// has not taken waits here, in order, and is offered again; callers write
// more only once nothing waits, so this holds at most the rest of one
// write. Owned by the connection's thread; not thread-safe.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::zuru {

class ChannelOutput {
 public:
  // Offers bytes to the channel: how many it took, possibly none, or a
  // negative number when it takes no data any more (closed, or the
  // connection failed).
  using Sink = std::function<int(std::string_view)>;

  explicit ChannelOutput(Sink sink) : sink_(std::move(sink)) {}

  // Sends `data` behind what still waits and keeps what is not taken.
  void Write(std::string_view data);
  // Offers what waits again; true once nothing waits.
  bool Flush();
  bool empty() const { return sent_ == pending_.size(); }
  size_t waiting() const { return pending_.size() - sent_; }
  // Bytes the channel has taken in all.
  uint64_t taken() const { return taken_; }
  // The channel refused data: what waited was dropped, later writes are.
  bool gone() const { return gone_; }

 private:
  // Offers `data` and returns how much was taken.
  size_t Offer(std::string_view data);

  Sink sink_;
  std::string pending_;
  size_t sent_ = 0;  // bytes of pending_ already taken
  uint64_t taken_ = 0;
  bool gone_ = false;
};

// The sink that writes to `channel` with ssh_channel_write.
ChannelOutput::Sink ChannelSink(ssh_channel channel);

// Whether libssh holds bytes for the connection's socket that the kernel
// did not take yet.
bool SocketOutputWaits(ssh_session session);

}  // namespace vorn::zuru
