/*
 * Broadcasts port commands through one ring under one mutex, with each receiver reading at its own
 * pace. Send stores a command under a growing sequence number, taken modulo kSlots for its slot,
 * and calls the wakers; TryReceive compares the receiver's own number with the channel's to find
 * unread or overwritten commands. The sender from MakeSender closes the channel when its last copy
 * goes.
 */
#include "vorn-a-test/channel.h"

namespace vorn::atest {

Status CommandChannel::Send(const PortCommand& cmd) {
  std::lock_guard lock(mutex_);
  if (receivers_ == 0) return Status::Error("channel closed");
  ring_[next_ % kSlots] = cmd;
  if (cmd.kind == PortCommand::Kind::Quit) {
    last_quit_ = next_;
  } else {
    last_divider_ = next_;
    divider_ = cmd.divider;
  }
  ++next_;
  // Wakers run with mutex_ held, so a waker must not call back into the channel or a receiver's
  // TryReceive: that would lock the same mutex twice.
  for (auto& [id, wake] : wakers_) wake();
  return {};
}

void CommandChannel::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, wake] : wakers_) wake();
}

CommandReceiver CommandChannel::Subscribe() {
  CommandReceiver r;
  r.channel_ = shared_from_this();
  std::lock_guard lock(mutex_);
  // A new receiver starts at the next command and does not see earlier ones.
  r.next_ = next_;
  r.id_ = ++next_id_;
  ++receivers_;
  return r;
}

std::shared_ptr<CommandChannel> MakeCommandChannel() { return std::make_shared<CommandChannel>(); }

CommandSender MakeSender(std::shared_ptr<CommandChannel> channel) {
  struct Closer {
    std::shared_ptr<CommandChannel> ch;
    ~Closer() { ch->Close(); }
  };
  // Built in place: a temporary Closer would close the channel as it goes.
  auto closer = std::make_shared<Closer>();
  closer->ch = std::move(channel);
  return [closer](const PortCommand& cmd) { return closer->ch->Send(cmd); };
}

// The move leaves o without a channel, so its destructor does nothing and the receiver is counted
// off only once.
CommandReceiver::CommandReceiver(CommandReceiver&& o) noexcept
    : channel_(std::move(o.channel_)), next_(o.next_), id_(o.id_) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& o) noexcept {
  if (this != &o) {
    Reset();
    channel_ = std::move(o.channel_);
    next_ = o.next_;
    id_ = o.id_;
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { Reset(); }

void CommandReceiver::Reset() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  --channel_->receivers_;
  std::erase_if(channel_->wakers_, [&](auto& w) { return w.first == id_; });
  channel_.reset();
}

CommandReceiver::Outcome CommandReceiver::TryReceive() {
  if (!channel_) return {std::nullopt, Error::Closed};
  std::lock_guard lock(channel_->mutex_);
  uint64_t head = channel_->next_;
  // With next_ at 3 and head at 19, command 3 is still in its slot; at head 20, command 19 has
  // overwritten it, as 19 % 16 = 3.
  if (head - next_ > CommandChannel::kSlots) {
    // Some commands were overwritten unread. Ending the test for that
    // would stop every port on a burst of keys; what they meant is known.
    const CommandChannel& ch = *channel_;
    // A Quit numbered below next_ was already passed by this receiver and does not count again.
    bool quit = ch.last_quit_ && *ch.last_quit_ >= next_;
    next_ = head;
    if (quit) return {PortCommand::Quit(), std::nullopt};
    if (ch.last_divider_) return {PortCommand::Refresh(ch.divider_), std::nullopt};
  }
  if (next_ < head) return {channel_->ring_[next_++ % CommandChannel::kSlots], std::nullopt};
  // Checked after the ring, so commands sent before the close are still handed out.
  if (channel_->closed_) return {std::nullopt, Error::Closed};
  return {};
}

void CommandReceiver::SetWaker(std::function<void()> wake) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  std::erase_if(channel_->wakers_, [&](auto& w) { return w.first == id_; });
  channel_->wakers_.emplace_back(id_, std::move(wake));
}

}  // namespace vorn::atest
