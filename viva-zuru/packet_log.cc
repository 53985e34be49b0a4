#include "viva-zuru/packet_log.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <charconv>

namespace vorn::zuru {
namespace {

constexpr std::string_view kReader = "ssh_packet_socket_callback";
constexpr std::string_view kHead = "packet: read type ";

// Reads a decimal number at the start of `s` and drops it from `s`.
template <typename T>
std::optional<T> TakeNumber(std::string_view& s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return value;
}

}  // namespace

std::optional<ReceivedPacket> ParsePacketLine(std::string_view line) {
  constexpr std::string_view kPayload = ",payload=";
  size_t at = line.find(kHead);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kHead.size());
  // Printed as a signed char: types above 127 come out negative.
  auto type = TakeNumber<int>(line);
  if (!type || *type < -128 || *type > 255 || !line.starts_with(" [")) return std::nullopt;
  at = line.find(kPayload);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kPayload.size());
  auto payload = TakeNumber<uint32_t>(line);
  if (!payload || line != "]") return std::nullopt;
  return ReceivedPacket{static_cast<uint8_t>(*type), *payload};
}

PacketWatch::PacketWatch() {
  level_before_ = ssh_get_log_level();
  ssh_set_log_callback(&PacketWatch::OnLog);
  ssh_set_log_userdata(this);
  ssh_set_log_level(SSH_LOG_PACKET);
  watching_ = true;
}

void PacketWatch::Stop() {
  if (!watching_) return;
  // libssh cannot take its callback back: its data and the level it is
  // called at can.
  ssh_set_log_level(level_before_);
  ssh_set_log_userdata(nullptr);
  watching_ = false;
  last_.reset();
}

void PacketWatch::OnLog(int, const char* function, const char* buffer, void* self) {
  // Only the packet reader's own lines: others (key exchange steps, the
  // user name of a request) are dropped, whatever text they hold. A
  // packet line that cannot be read leaves the size unknown, never that
  // of an earlier packet.
  if (!self || !function || !buffer || std::string_view(function) != kReader) return;
  std::string_view line(buffer);
  if (line.find(kHead) != std::string_view::npos)
    static_cast<PacketWatch*>(self)->last_ = ParsePacketLine(line);
}

}  // namespace vorn::zuru
