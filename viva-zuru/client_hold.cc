#include "viva-zuru/client_hold.h"

#include <algorithm>

#include "common/utf8.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {

ClientHold::Offered ClientHold::Offer(ssh_channel channel, int is_stderr, std::string_view data) {
  if (overrun_) return Offered::kDropped;
  if (sender_ && sender_->Open() && (sender_->Full() || !held_.empty())) {
    // `data` is all libssh keeps for this channel: a client past its window
    // would make that grow without end.
    if (data.size() > kHeldLimit) {
      overrun_ = true;
      return Offered::kOverrun;
    }
    // Packets are read while the queue is full (channel writes read them
    // too): what this leaves unconsumed stays with libssh, which stops
    // widening the client's window until TakeBack takes it.
    Hold(channel, is_stderr);
    return Offered::kHeld;
  }
  Queue(std::string(data));
  return Offered::kQueued;
}

void ClientHold::Hold(ssh_channel channel, int is_stderr) {
  for (const Held& h : held_) {
    if (h.channel == channel && h.is_stderr == is_stderr) return;
  }
  held_.push_back({channel, is_stderr});
}

void ClientHold::TakeBack() {
  while (!held_.empty()) {
    if (sender_ && sender_->Open() && !sender_->Empty()) return;
    TakeFront();
  }
}

void ClientHold::Flush() {
  while (!held_.empty()) TakeFront();
}

void ClientHold::TakeFront() {
  Held h = held_.front();
  held_.pop_front();
  std::string block = read_(h.channel, h.is_stderr);
  if (!block.empty()) Queue(std::move(block));
}

void ClientHold::Forget(ssh_channel channel) {
  std::erase_if(held_, [&](const Held& h) { return h.channel == channel; });
}

void ClientHold::Queue(std::string block) {
  LOG_TRACE(kTarget, "FROM SSH: {}", utf8::ForLog(block));
  // Passed on byte for byte: serial lines carry 8-bit data.
  if (sender_) sender_->Send(std::move(block));
}

std::string ReadKept(ssh_channel channel, int is_stderr) {
  // libssh merges what it keeps into one buffer: it comes back as one block.
  int n = ssh_channel_poll(channel, is_stderr);
  if (n <= 0) return {};
  std::string block(static_cast<size_t>(n), '\0');
  int got = ssh_channel_read_nonblocking(channel, block.data(), static_cast<uint32_t>(n), is_stderr);
  block.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return block;
}

}  // namespace vorn::zuru
