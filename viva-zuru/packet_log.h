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

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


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

// The records that libssh writes to a packet capture, as they come, in
// pieces of any size: per packet a record header, then made-up IP and TCP
// headers and the packet's bytes. Keeps the last whole record no larger
// than `limit`; every record it drops or gives away is wiped (it may hold
// a password). Not thread-safe.
class CaptureRecords {
 public:
  explicit CaptureRecords(size_t limit) : limit_(limit) {}
  CaptureRecords(const CaptureRecords&) = delete;
  CaptureRecords& operator=(const CaptureRecords&) = delete;
  ~CaptureRecords();

  void Feed(std::string_view bytes);
  // The last whole record (IP and TCP headers and the packet), taken away:
  // nothing is kept after it. Empty when there is none.
  std::string TakeLast();

 private:
  const size_t limit_;
  std::string header_;   // the current record's header so far
  uint64_t left_ = 0;    // bytes of the current record still to come
  bool keeping_ = false;  // the current record is within the limit
  std::string current_;  // the current record so far
  std::string last_;     // the last whole record
};

// The payload of the packet `p` from the record libssh captured for it
// (IP and TCP headers, then the packet). Nothing unless the record is that
// packet, whole and uncompressed.
std::optional<std::string> PayloadFromRecord(std::string_view record, const ReceivedPacket& p);

// Whether libssh's packet capture can be pointed at a stream of our own:
// libssh opens a capture only by a file's name, and its capture object
// starts with the stream it writes to. Looked at once, by opening
// /dev/null through libssh; call it at start-up.
bool PacketCaptureAvailable();

// libssh writes every packet of a session, in clear, to a capture (pcap)
// when asked: the only place where the bytes past a NUL in a text can be
// seen. The capture goes to a stream of ours that holds no descriptor and
// no buffer: what libssh writes comes straight to CaptureRecords, which
// keeps one record at a time. Without it (PacketCaptureAvailable is false,
// or memory ran out) nothing is captured.
class PacketCapture {
 public:
  explicit PacketCapture(ssh_session session);
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;
  ~PacketCapture();

  // The payload of `p`, the packet libssh has just read; with `keep`
  // false, the record is only wiped.
  std::optional<std::string> Take(const ReceivedPacket& p, bool keep);

 private:
  static ssize_t OnWrite(void* self, const char* data, size_t size);

  ssh_session session_;
  ssh_pcap_file pcap_ = nullptr;
  CaptureRecords records_;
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
