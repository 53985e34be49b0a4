// The command broadcast to the port tasks: a ring of 16 slots, one sender,
// any number of receivers. A receiver whose sender is gone with nothing
// left to read gets an error. One that falls more than 16 commands behind
// catches up in one step: it gets Quit when a Quit was among what it
// missed, else the newest refresh divider, which is all the older ones
// would have led to. Thread-safe; each receiver is used by one task at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/status.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

class CommandReceiver;

class CommandChannel : public std::enable_shared_from_this<CommandChannel> {
 public:
  static constexpr size_t kSlots = 16;

  // Fails when no receiver is left.
  Status Send(const PortCommand& cmd);
  // Marks the sending side gone; receivers get an error once drained.
  void Close();
  CommandReceiver Subscribe();

 private:
  friend class CommandReceiver;
  std::mutex mutex_;
  std::array<PortCommand, kSlots> ring_{};
  uint64_t next_ = 0;  // sequence number of the next command sent
  // For receivers that fell behind: the last Quit's and the newest
  // divider's sequence numbers.
  std::optional<uint64_t> last_quit_;
  std::optional<uint64_t> last_divider_;
  double divider_ = 0;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
  size_t receivers_ = 0;
};

class CommandReceiver {
 public:
  enum class Error { Closed };
  struct Outcome {
    std::optional<PortCommand> command;  // nothing and no error: empty
    std::optional<Error> error;
  };

  CommandReceiver() = default;
  CommandReceiver(CommandReceiver&& o) noexcept;
  CommandReceiver& operator=(CommandReceiver&& o) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  Outcome TryReceive();
  // `wake` is called, on the sender's thread, after each send and on close.
  void SetWaker(std::function<void()> wake);

 private:
  friend class CommandChannel;
  void Reset();
  std::shared_ptr<CommandChannel> channel_;
  uint64_t next_ = 0;
  uint64_t id_ = 0;
};

// Opens a channel; the console's sender closes it when the last copy goes.
std::shared_ptr<CommandChannel> MakeCommandChannel();
CommandSender MakeSender(std::shared_ptr<CommandChannel> channel);

}  // namespace vorn::atest
