#include "viva-zuru/packet_log.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <charconv>

#include "common/wipe.h"
#include "viva-zuru/limits.h"

namespace vorn::zuru {
namespace {

constexpr std::string_view kReader = "ssh_packet_socket_callback";
constexpr std::string_view kHead = "packet: read type ";

// The capture file: its own header, then per packet a record header and
// made-up IP and TCP headers before the packet's bytes. libssh writes
// every number in network order.
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr size_t kIpTcpHeaders = 40;

uint32_t BigEndian32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads a decimal number at the start of `s` and drops it from `s`.
template <typename T>
std::optional<T> TakeNumber(std::string_view& s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return value;
}

// A byte printed as a signed char: values above 127 come out negative.
std::optional<uint8_t> TakeByte(std::string_view& s) {
  auto n = TakeNumber<int>(s);
  if (!n || *n < -128 || *n > 255) return std::nullopt;
  return static_cast<uint8_t>(*n);
}

bool TakeText(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

}  // namespace

std::optional<ReceivedPacket> ParsePacketLine(std::string_view line) {
  size_t at = line.find(kHead);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kHead.size());
  ReceivedPacket p;
  auto type = TakeByte(line);
  if (!type || !TakeText(line, " [len=")) return std::nullopt;
  auto length = TakeNumber<uint32_t>(line);
  if (!length || !TakeText(line, ",padding=")) return std::nullopt;
  auto padding = TakeByte(line);
  if (!padding || !TakeText(line, ",comp=")) return std::nullopt;
  auto comp = TakeNumber<uint32_t>(line);
  if (!comp || !TakeText(line, ",payload=")) return std::nullopt;
  auto payload = TakeNumber<uint32_t>(line);
  if (!payload || line != "]") return std::nullopt;
  p.type = *type;
  p.length = *length;
  p.padding = *padding;
  p.compressed = *comp != *payload;
  p.payload = *payload;
  return p;
}

std::optional<std::string> PayloadFromCapture(std::string_view file, const ReceivedPacket& p) {
  if (p.compressed || file.size() < kFileHeader) return std::nullopt;
  std::string_view last;
  for (size_t at = kFileHeader; at < file.size();) {
    if (file.size() - at < kRecordHeader) return std::nullopt;
    uint32_t size = BigEndian32(file, at + 8);
    at += kRecordHeader;
    if (file.size() - at < size) return std::nullopt;
    last = file.substr(at, size);
    at += size;
  }
  if (last.size() < kIpTcpHeaders) return std::nullopt;
  std::string_view packet = last.substr(kIpTcpHeaders);
  // With or without the length field, as the cipher mode left it.
  if (packet.size() >= 4 && packet.size() - 4 == p.length && BigEndian32(packet, 0) == p.length)
    packet.remove_prefix(4);
  if (packet.size() != p.length || packet.size() != 1 + uint64_t{p.payload} + p.padding ||
      static_cast<uint8_t>(packet[0]) != p.padding || p.payload == 0 ||
      static_cast<uint8_t>(packet[1]) != p.type)
    return std::nullopt;
  return std::string(packet.substr(1, p.payload));
}

PacketCapture::PacketCapture(ssh_session session) : session_(session) {
  file_.reset(::memfd_create("sign-in packets", MFD_CLOEXEC));
  if (!file_) return;
  // libssh opens the file by name, so the name of our descriptor; what it
  // opens is closed before any program we start runs.
  path_ = "/proc/self/fd/" + std::to_string(file_.get());
  pcap_ = ssh_pcap_file_new();
  if (!pcap_ || ssh_pcap_file_open(pcap_, path_.c_str()) != SSH_OK ||
      ssh_set_pcap_file(session_, pcap_) != SSH_OK)
    Stop();
}

PacketCapture::~PacketCapture() { Stop(); }

void PacketCapture::Stop() {
  if (pcap_) {
    ssh_set_pcap_file(session_, nullptr);
    ssh_pcap_file_free(pcap_);
    pcap_ = nullptr;
  }
  if (file_) (void)::ftruncate(file_.get(), 0);
  file_.reset();
}

std::optional<std::string> PacketCapture::Take(const ReceivedPacket& p, bool keep) {
  if (!pcap_) return std::nullopt;
  // Closing writes out what stdio holds; opening again starts the file
  // anew (truncated), so it never holds more than the packets since.
  ssh_pcap_file_close(pcap_);
  std::string file;
  struct stat st {};
  if (keep && ::fstat(file_.get(), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kCaptureLimit) {
    file.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < file.size()) {
      ssize_t n = RetryEintr([&] {
        return ::pread(file_.get(), file.data() + got, file.size() - got, static_cast<off_t>(got));
      });
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    file.resize(got);
  }
  if (ssh_pcap_file_open(pcap_, path_.c_str()) != SSH_OK) Stop();
  auto payload = PayloadFromCapture(file, p);
  WipeSecret(file);
  return payload;
}

PacketWatch::PacketWatch() {
  level_before_ = ssh_get_log_level();
  ssh_set_log_callback(&PacketWatch::OnLog);
  ssh_set_log_userdata(this);
  ssh_set_log_level(SSH_LOG_PACKET);
  watching_ = true;
}

void PacketWatch::Capture(ssh_session session, uint8_t a, uint8_t b) {
  if (!watching_ || capture_) return;
  capture_.emplace(session);
  captured_[0] = a;
  captured_[1] = b;
}

void PacketWatch::Forget() {
  if (last_ && last_->bytes) WipeSecret(*last_->bytes);
  last_.reset();
}

void PacketWatch::Stop() {
  if (!watching_) return;
  // libssh cannot take its callback back: its data and the level it is
  // called at can.
  ssh_set_log_level(level_before_);
  ssh_set_log_userdata(nullptr);
  watching_ = false;
  Forget();
  capture_.reset();
}

void PacketWatch::OnLog(int, const char* function, const char* buffer, void* self) {
  // Only the packet reader's own lines: others (key exchange steps, the
  // user name of a request) are dropped, whatever text they hold. A
  // packet line that cannot be read leaves the size unknown, never that
  // of an earlier packet.
  if (!self || !function || !buffer || std::string_view(function) != kReader) return;
  std::string_view line(buffer);
  if (line.find(kHead) == std::string_view::npos) return;
  auto* watch = static_cast<PacketWatch*>(self);
  watch->Forget();
  watch->last_ = ParsePacketLine(line);
  if (watch->capture_ && watch->last_) {
    uint8_t type = watch->last_->type;
    bool keep = type == watch->captured_[0] || type == watch->captured_[1];
    watch->last_->bytes = watch->capture_->Take(*watch->last_, keep);
  }
}

}  // namespace vorn::zuru
