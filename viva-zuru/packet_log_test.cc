#include "viva-zuru/packet_log.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

TEST(ParsePacketLine, ReadsTypeAndPayloadOfPacketLinesOnly) {
  struct {
    const char* line;
    int type;  // -1: not a packet line
    uint32_t payload;
  } cases[] = {
      {"ssh_packet_socket_callback: packet: read type 50 [len=76,padding=10,comp=65,payload=65]",
       50, 65},
      {"packet: read type 61 [len=28,padding=14,comp=13,payload=13]", 61, 13},
      // Types above 127 are printed as a signed char.
      {"packet: read type -64 [len=12,padding=4,comp=7,payload=7]", 192, 7},
      {"packet: read type 2 [len=0,padding=0,comp=0,payload=4294967295]", 2, 4294967295u},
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
  }
}

}  // namespace
}  // namespace vorn::zuru
