// The size of each packet libssh receives, read from libssh's own log.
// libssh hands user names, passwords and answers over as C strings, so a
// NUL byte cuts one short unseen; only the size of the packet that carried
// it shows the cut. libssh logs every packet it reads (type and payload
// size) just before it handles it, and its log level, callback and
// callback data belong to the calling thread. A PacketWatch turns that
// log on for its thread alone, so it must live and die on the thread that
// drives the libssh session; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::zuru {

struct ReceivedPacket {
  uint8_t type = 0;
  uint32_t payload = 0;  // message type byte included
};

// Reads libssh's line "packet: read type T [len=..,padding=..,comp=..,payload=P]"
// (possibly behind a function name); nothing for any other line.
std::optional<ReceivedPacket> ParsePacketLine(std::string_view line);

class PacketWatch {
 public:
  PacketWatch();  // starts watching on the calling thread
  PacketWatch(const PacketWatch&) = delete;
  PacketWatch& operator=(const PacketWatch&) = delete;
  ~PacketWatch() { Stop(); }

  // Ends the watch: libssh logs nothing on this thread any more.
  void Stop();
  // The packet being handled now (the last one libssh read on this
  // thread), when its line was seen.
  std::optional<ReceivedPacket> last() const { return last_; }

 private:
  static void OnLog(int priority, const char* function, const char* buffer, void* self);

  bool watching_ = false;
  int level_before_ = 0;
  std::optional<ReceivedPacket> last_;
};

}  // namespace vorn::zuru
