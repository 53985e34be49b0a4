// The bridge that relays a program on a pseudo-terminal to one session
// channel. It belongs to the connection's thread, which polls the bridge's
// descriptors beside the SSH socket; not thread-safe.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.h"
#include "common/pty.h"
#include "viva-zuru/channel_output.h"
#include "viva-zuru/client_queue.h"

namespace vorn::zuru {

// Relays one program on a 24x80 pseudo-terminal to one channel. The
// connection loop asks for the descriptors to poll, reports what became
// ready, and tears the bridge down once Finished(). Output the channel did
// not take yet waits in the bridge, and the terminal is not read until it
// has gone, nor while libssh still holds output for the socket: what the
// server keeps of a program's output is bounded whatever the client does.
class PtyBridge {
 public:
  // Sends `greeting` first, then starts `argv`; a failed start is logged
  // and leaves a finished bridge.
  PtyBridge(std::vector<std::string> argv, ssh_channel channel,
            std::shared_ptr<ClientQueue> queue, std::string_view greeting = {});
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;
  ~PtyBridge();

  int master_fd() const { return pty_.master.get(); }
  ssh_channel channel() const { return channel_; }
  int pid_fd() const { return child_.valid() && !child_ended_ ? child_.pidfd() : -1; }
  // Poll events wanted on the master: output only while the channel window
  // has room and nothing waits to be sent, input only while blocks wait.
  short MasterEvents() const;
  // Also offers waiting output again: call it when OutputWaits() too.
  void OnMaster(short revents);
  bool OutputWaits() const { return !out_.empty(); }
  void OnChildExit();
  // Called after every poll round: moves queued blocks, checks the queue
  // and the drain deadline.
  void Step();
  // The relay has ended and its output has gone, or has had its time.
  bool Finished() const;
  // Ends the session without its grace (the client closed the channel, or
  // a later session replaced this one too): the hang-up follows, and
  // output still waiting is dropped.
  void End();
  // Whether a later session channel closed this session's queue.
  bool Replaced() const { return queue_->sender_gone; }
  // Milliseconds until the next deadline, -1 when none.
  int TimeoutMs() const;

 private:
  using Clock = std::chrono::steady_clock;
  void ReadOutput();
  void WriteInput();
  void Finish();
  void StartDrain(Clock::time_point now);
  void OnInputTaken();
  // Whether the client holds output back: it waits in the bridge, the
  // window is shut, or libssh still holds output for the socket. The
  // terminal is not read meanwhile.
  bool ClientHoldsOutput() const;
  // After the program's end: the drain, and the wait for output that is
  // left, go on while the client takes output.
  void ExtendWhileTaken(Clock::time_point now);

  Pty pty_;
  Child child_;
  ssh_channel channel_;
  ChannelOutput out_;
  std::shared_ptr<ClientQueue> queue_;
  size_t written_ = 0;  // of the front block
  bool child_ended_ = false;
  bool finished_ = false;
  // Set when the relay is about to end (the child ended, or the queue was
  // closed): the terminal is still served until then.
  Clock::time_point drain_until_{};
  Clock::time_point replaced_at_{};  // when the queue was seen closed
  bool written_out_ = false;         // the closed queue has been written
  // Set when the drain starts or the relay ends: output still waiting
  // then is dropped.
  Clock::time_point end_by_{};
  bool cut_off_ = false;  // End(): no more time for output
  Clock::time_point program_ended_{};
  // When the channel last took output, and how much it had taken then.
  Clock::time_point moved_{};
  uint64_t taken_ = 0;
  uint64_t taken_at_end_ = 0;  // out_.taken() when the program ended
};

}  // namespace vorn::zuru
