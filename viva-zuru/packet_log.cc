#include "viva-zuru/packet_log.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/wipe.h"
#include "viva-zuru/limits.h"

namespace vorn::zuru {
namespace {

constexpr std::string_view kReader = "ssh_packet_socket_callback";
constexpr std::string_view kHead = "packet: read type ";

// Per packet a record header and made-up IP and TCP headers before the
// packet's bytes; the record's size is at kRecordSizeAt. libssh writes
// every number in network order.
constexpr size_t kRecordHeader = 16;
constexpr size_t kRecordSizeAt = 8;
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

CaptureRecords::~CaptureRecords() {
  WipeSecret(current_);
  WipeSecret(last_);
}

void CaptureRecords::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (left_ == 0) {
      size_t n = std::min(kRecordHeader - header_.size(), bytes.size());
      header_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (header_.size() < kRecordHeader) return;
      left_ = BigEndian32(header_, kRecordSizeAt);
      header_.clear();
      // A record over the limit is skipped, and no older one stands in
      // for it.
      keeping_ = left_ <= limit_;
      WipeSecret(last_);
      WipeSecret(current_);
      if (keeping_) current_.reserve(static_cast<size_t>(left_));
      if (left_ == 0) continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
    if (keeping_) current_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    left_ -= n;
    if (left_ == 0 && keeping_) last_.swap(current_);
  }
}

std::string CaptureRecords::TakeLast() {
  std::string record;
  record.swap(last_);
  return record;
}

std::optional<std::string> PayloadFromRecord(std::string_view record, const ReceivedPacket& p) {
  if (p.compressed || record.size() < kIpTcpHeaders) return std::nullopt;
  std::string_view packet = record.substr(kIpTcpHeaders);
  // With or without the length field, as the cipher mode left it.
  if (packet.size() >= 4 && packet.size() - 4 == p.length && BigEndian32(packet, 0) == p.length)
    packet.remove_prefix(4);
  if (packet.size() != p.length || packet.size() != 1 + uint64_t{p.payload} + p.padding ||
      static_cast<uint8_t>(packet[0]) != p.padding || p.payload == 0 ||
      static_cast<uint8_t>(packet[1]) != p.type)
    return std::nullopt;
  return std::string(packet.substr(1, p.payload));
}

bool PacketCaptureAvailable() {
  static const bool available = [] {
    ssh_pcap_file pcap = ssh_pcap_file_new();
    if (!pcap) return false;
    bool known = false;
    auto* stream = reinterpret_cast<FILE**>(pcap);
    if (*stream == nullptr && ssh_pcap_file_open(pcap, "/dev/null") == SSH_OK && *stream) {
      struct stat opened {}, null {};
      known = ::fstat(::fileno(*stream), &opened) == 0 && ::stat("/dev/null", &null) == 0 &&
              S_ISCHR(opened.st_mode) && opened.st_rdev == null.st_rdev;
    }
    ssh_pcap_file_free(pcap);
    return known;
  }();
  return available;
}

PacketCapture::PacketCapture(ssh_session session) : session_(session), records_(kCaptureLimit) {
  if (!PacketCaptureAvailable()) return;
  pcap_ = ssh_pcap_file_new();
  if (!pcap_) return;
  FILE* stream = ::fopencookie(this, "w", cookie_io_functions_t{nullptr, &OnWrite, nullptr, nullptr});
  // Unbuffered: each record comes straight to OnWrite, and no stdio
  // buffer is left holding one.
  if (!stream || ::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
    if (stream) ::fclose(stream);
    ssh_pcap_file_free(pcap_);
    pcap_ = nullptr;
    return;
  }
  *reinterpret_cast<FILE**>(pcap_) = stream;
  if (ssh_set_pcap_file(session_, pcap_) != SSH_OK) {
    ssh_pcap_file_free(pcap_);  // closes the stream
    pcap_ = nullptr;
  }
}

PacketCapture::~PacketCapture() {
  if (!pcap_) return;
  ssh_set_pcap_file(session_, nullptr);
  ssh_pcap_file_free(pcap_);
}

ssize_t PacketCapture::OnWrite(void* self, const char* data, size_t size) {
  static_cast<PacketCapture*>(self)->records_.Feed(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

std::optional<std::string> PacketCapture::Take(const ReceivedPacket& p, bool keep) {
  std::string record = records_.TakeLast();
  std::optional<std::string> payload;
  if (keep) payload = PayloadFromRecord(record, p);
  WipeSecret(record);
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
