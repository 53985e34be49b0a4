// The size of each packet libssh receives, read from libssh's own log.
// libssh hands user names, passwords and answers over as C strings, so a
// NUL byte cuts one short unseen; only the size of the packet that carried
// it shows the cut. libssh logs every packet it reads (type and payload
// size) just before it handles it, and its log level, callback and
// callback data belong to the calling thread. A PacketWatch turns that
// log on for its thread alone, so it must live and die on the thread that
// drives the libssh session; not thread-safe.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace vorn::zuru {

struct ReceivedPacket {
  uint8_t type = 0;
  uint32_t payload = 0;  // message type byte included
  uint32_t length = 0;   // the length field: padding length, payload, padding
  uint8_t padding = 0;
  bool compressed = false;
  // The payload itself, when the capture below holds it (wiped when the
  // next packet comes: it may hold a password).
  std::optional<std::string> bytes;
};

// Reads libssh's line "packet: read type T [len=L,padding=N,comp=C,payload=P]"
// (possibly behind a function name); nothing for any other line.
std::optional<ReceivedPacket> ParsePacketLine(std::string_view line);

// The payload of the packet `p` from the capture file's bytes: libssh
// writes each packet it reads there, behind made-up IP and TCP headers,
// just before it logs the packet's line. Nothing unless the last record
// is that packet, whole and uncompressed.
std::optional<std::string> PayloadFromCapture(std::string_view file, const ReceivedPacket& p);

// libssh writes every packet of a session, in clear, to a capture file
// (pcap) when asked: the only place where the bytes past a NUL in a text
// can be seen. The file is memory (memfd), and is closed (which writes
// it out), read and started anew at every packet, so it holds one or a
// few packets at a time. Without it (it could not be made) nothing is
// captured.
class PacketCapture {
 public:
  explicit PacketCapture(ssh_session session);
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;
  ~PacketCapture();

  // The payload of `p`, the packet libssh has just read; with `keep`
  // false, the capture only starts anew (an ignored message of 256 kB is
  // not copied).
  std::optional<std::string> Take(const ReceivedPacket& p, bool keep);

 private:
  void Stop();

  ssh_session session_;
  UniqueFd file_;
  std::string path_;
  ssh_pcap_file pcap_ = nullptr;
};

class PacketWatch {
 public:
  PacketWatch();  // starts watching on the calling thread

  PacketWatch(const PacketWatch&) = delete;
  PacketWatch& operator=(const PacketWatch&) = delete;
  ~PacketWatch() { Stop(); }

  // Captures the payloads of the session's packets of type `a` or `b`
  // from now on too.
  void Capture(ssh_session session, uint8_t a, uint8_t b);
  // Ends the watch: libssh logs nothing on this thread any more.
  void Stop();
  // The packet being handled now (the last one libssh read on this
  // thread), when its line was seen.
  const std::optional<ReceivedPacket>& last() const { return last_; }

 private:
  static void OnLog(int priority, const char* function, const char* buffer, void* self);
  void Forget();

  bool watching_ = false;
  int level_before_ = 0;
  std::optional<ReceivedPacket> last_;
  std::optional<PacketCapture> capture_;
  uint8_t captured_[2] = {};
};

}  // namespace vorn::zuru
