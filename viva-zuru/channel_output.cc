/*
 * Write and Flush pass bytes to the sink through Offer, which returns how many went. The untaken
 * rest stays in pending_, where sent_ advances without erasing the front. A negative sink result
 * ends output for good.
 */
#include "viva-zuru/channel_output.h"

#include <algorithm>

namespace vorn::zuru {

size_t ChannelOutput::Offer(std::string_view data) {
  if (gone_ || data.empty()) return 0;
  int n = sink_(data);
  if (n < 0) {
    gone_ = true;
    pending_.clear();
    sent_ = 0;
    return 0;
  }
  size_t taken = std::min(static_cast<size_t>(n), data.size());
  taken_ += taken;
  return taken;
}

void ChannelOutput::Write(std::string_view data) {
  if (gone_) return;
  if (empty()) {
    // The usual case: taken whole, nothing copied.
    pending_.clear();
    sent_ = 0;
    size_t n = Offer(data);
    // After a refusal n is 0, and all of data would be kept.
    if (!gone_) pending_.assign(data.substr(n));
    return;
  }
  pending_.append(data);
  Flush();
}

bool ChannelOutput::Flush() {
  // A refusal zeroes sent_ inside Offer before the returned 0 is added, so Flush then reports
  // true.
  if (!empty()) sent_ += Offer(std::string_view(pending_).substr(sent_));
  if (empty()) {
    pending_.clear();
    sent_ = 0;
  }
  return empty();
}

ChannelOutput::Sink ChannelSink(ssh_channel channel) {
  return [channel](std::string_view data) {
    int n = ssh_channel_write(channel, data.data(), static_cast<uint32_t>(data.size()));
    // SSH_AGAIN is negative and would otherwise mark the channel gone.
    return n == SSH_AGAIN ? 0 : n;
  };
}

bool SocketOutputWaits(ssh_session session) {
  return (ssh_get_status(session) & SSH_WRITE_PENDING) != 0;
}

}  // namespace vorn::zuru
