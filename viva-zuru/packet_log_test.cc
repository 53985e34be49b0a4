#include "viva-zuru/packet_log.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

TEST(ParsePacketLine, ReadsTypeAndPayloadOfPacketLinesOnly) {
  struct {
    const char* line;
    int type;  // -1: not a packet line
    uint32_t payload;
    uint32_t length = 0;
    uint8_t padding = 0;
    bool compressed = false;
  } cases[] = {
      {"ssh_packet_socket_callback: packet: read type 50 [len=76,padding=10,comp=65,payload=65]",
       50, 65, 76, 10},
      {"packet: read type 61 [len=28,padding=14,comp=13,payload=13]", 61, 13, 28, 14},
      // Types and paddings above 127 are printed as a signed char.
      {"packet: read type -64 [len=12,padding=4,comp=7,payload=7]", 192, 7, 12, 4},
      {"packet: read type 5 [len=200,padding=-56,comp=143,payload=143]", 5, 143, 200, 200},
      {"packet: read type 2 [len=0,padding=0,comp=0,payload=4294967295]", 2, 4294967295u, 0, 0,
       true},
      {"packet: read type 94 [len=60,padding=8,comp=51,payload=90]", 94, 90, 60, 8, true},
      // What the log holds besides: written packets, other steps, the user.
      {"packet: wrote [type=51, len=28, padding_size=10, comp=17, payload=17]", -1, 0},
      {"ssh_packet_userauth_request: Auth request for service ssh-connection, method password "
       "for user 'packet: read type 50 [len=1,padding=1,comp=1,payload=1'",
       -1, 0},
      // Cut or changed forms are not guessed at.
      {"packet: read type 50 [len=76,padding=10,comp=65,payload=65", -1, 0},
      {"packet: read type 50 [len=76,padding=10,comp=65,payload=]", -1, 0},
      {"packet: read type 50 [len=76,padding=10,comp=65,payload=-1]", -1, 0},
      {"packet: read type 50 [len=76,padding=10,comp=65,payload=4294967296]", -1, 0},
      {"packet: read type 256 [len=76,padding=10,comp=65,payload=65]", -1, 0},
      {"packet: read type x [len=76,padding=10,comp=65,payload=65]", -1, 0},
      {"packet: read type 50 [len=76,padding=10,comp=65]", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = ParsePacketLine(c.line);
    if (c.type < 0) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->type, c.type) << c.line;
    EXPECT_EQ(got->payload, c.payload) << c.line;
    EXPECT_EQ(got->length, c.length) << c.line;
    EXPECT_EQ(got->padding, c.padding) << c.line;
    EXPECT_EQ(got->compressed, c.compressed) << c.line;
    EXPECT_FALSE(got->bytes) << c.line;
  }
}

std::string Number(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// One record of a capture as libssh writes it: record header, made-up IP
// and TCP headers, the packet.
std::string Record(const std::string& packet) {
  return Number(1) + Number(2) + Number(40 + packet.size()) + Number(40 + packet.size()) +
         std::string(40, 'h') + packet;
}

// A packet as read: length field (optional), padding length, payload, padding.
std::string Packet(const std::string& payload, uint8_t padding, bool with_length) {
  std::string body = std::string(1, static_cast<char>(padding)) + payload +
                     std::string(padding, 'p');
  return with_length ? Number(body.size()) + body : body;
}

// What libssh writes goes through CaptureRecords, in pieces of any size;
// the packet just read is the last whole record, or nothing is found.
TEST(CaptureRecords, TheLastWholeRecordIsThePacketJustRead) {
  const std::string payload = std::string("\x32", 1) + Number(5) + "admin" + std::string("\0x", 2);
  ReceivedPacket seen;
  seen.type = 0x32;
  seen.payload = payload.size();
  seen.padding = 6;
  seen.length = 1 + payload.size() + 6;
  const std::string sent = Record(Packet(std::string("\x34", 1), 4, true));
  constexpr size_t kLimit = 200;
  const std::string large = Record(std::string(kLimit, 'L'));
  struct {
    const char* name;
    std::string stream;
    bool compressed;
    bool found;
  } cases[] = {
      {"with the length field", sent + Record(Packet(payload, 6, true)), false, true},
      {"without it", Record(Packet(payload, 6, false)), false, true},
      {"a packet we sent last", Record(Packet(payload, 6, true)) + sent, false, false},
      {"another padding", Record(Packet(payload, 5, true)), false, false},
      {"another type", Record(Packet("\x33" + payload.substr(1), 6, true)), false, false},
      {"cut short", Record(Packet(payload, 6, true)).substr(0, 70), false, false},
      {"compressed", Record(Packet(payload, 6, true)), true, false},
      // The packet's record over the limit: the one before does not stand in.
      {"over the limit", Record(Packet(payload, 6, true)) + large, false, false},
      {"within the limit after a larger one", large + Record(Packet(payload, 6, true)), false, true},
      {"nothing", "", false, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.stream.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      CaptureRecords records(kLimit);
      for (size_t at = 0; at < c.stream.size(); at += piece)
        records.Feed(std::string_view(c.stream).substr(at, piece));
      ReceivedPacket p = seen;
      p.compressed = c.compressed;
      auto got = PayloadFromRecord(records.TakeLast(), p);
      ASSERT_EQ(got.has_value(), c.found);
      if (c.found) {
        EXPECT_EQ(*got, payload);
      }
      // Taken away: nothing is kept.
      EXPECT_EQ(records.TakeLast(), "");
    }
  }
}

}  // namespace
}  // namespace vorn::zuru
