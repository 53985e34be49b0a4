#include "vorn-web-term/ws_stream.h"

#include <gtest/gtest.h>

namespace vorn::webterm {
namespace {

TEST(UpgradeReply, ServerFieldLeftOut) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nServer: Boost.Beast/345\r\n"
       "Connection: upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\nserver: x\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.1 400 Bad Request\r\nSERVER: x\r\nContent-Length: 9\r\n\r\nServer: x",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 9\r\n\r\nServer: x"},  // the body stays
      {"HTTP/1.1 101 OK\r\nX-Server: a\r\nServerish: b\r\n\r\n",
       "HTTP/1.1 101 OK\r\nX-Server: a\r\nServerish: b\r\n\r\n"},
      {"HTTP/1.1 101 OK\r\nServer: cut", "HTTP/1.1 101 OK\r\nServer: cut"},  // no whole head
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutServerField(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::webterm
