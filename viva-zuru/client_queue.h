// The client-data queue: blocks of client data on their way from the
// connection (one sender) to a session (one receiver). Both ends belong to
// the connection's thread, which serves the connection and its sessions;
// not thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "viva-zuru/limits.h"

namespace vorn::zuru {

// Bounded: full at kClientQueueCapacity blocks or kClientQueueBytes.
// Either side going away closes it.
struct ClientQueue {
  bool sender_gone = false;
  bool receiver_gone = false;
  bool Full() const { return blocks_.size() >= kClientQueueCapacity || bytes_ >= kClientQueueBytes; }
  bool Empty() const { return blocks_.empty(); }
  const std::string& Front() const { return blocks_.front(); }
  void Push(std::string block) {
    bytes_ += block.size();
    blocks_.push_back(std::move(block));
  }
  void Pop() {
    bytes_ -= blocks_.front().size();
    blocks_.pop_front();
  }
  void Clear() {
    blocks_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<std::string> blocks_;
  size_t bytes_ = 0;
};

class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<ClientQueue> q) : q_(std::move(q)) {}
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    Close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~QueueSender() { Close(); }
  // Drops the block when the receiver is gone.
  void Send(std::string block) {
    if (q_ && !q_->receiver_gone) q_->Push(std::move(block));
  }
  bool Full() const { return q_ && !q_->receiver_gone && q_->Full(); }
  // Whether blocks sent now reach a session (false: they are dropped).
  bool Open() const { return q_ && !q_->receiver_gone; }
  bool Empty() const { return !q_ || q_->Empty(); }

 private:
  void Close() {
    if (q_) q_->sender_gone = true;
    q_.reset();
  }
  std::shared_ptr<ClientQueue> q_;
};

}  // namespace vorn::zuru
