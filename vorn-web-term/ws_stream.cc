#include "vorn-web-term/ws_stream.h"

#include <strings.h>

#include <boost/asio/co_spawn.hpp>

#include "vorn-web-term/server.h"

namespace vorn::webterm {

UpgradeStream::~UpgradeStream() {
  if (!owner_ || !boost::beast::get_lowest_layer(next_).is_open()) return;
  // The session is over; the TLS stream ends in a task of its own.
  auto end = [](Tls tls) -> boost::asio::awaitable<void> {
    Deadline deadline(boost::beast::get_lowest_layer(tls), nullptr);
    co_await CloseTls(tls, deadline);
  };
  auto ex = next_.get_executor();
  boost::asio::co_spawn(ex, end(std::move(next_)), TaskEnded);
}

std::string WithoutServerField(std::string_view response) {
  static constexpr std::string_view kName = "server:";
  size_t head = response.find("\r\n\r\n");
  if (head == std::string_view::npos) return std::string(response);
  std::string out;
  out.reserve(response.size());
  // The head's lines, each with its CRLF; the status line is always kept.
  size_t pos = 0;
  while (pos < head + 2) {
    size_t end = response.find("\r\n", pos) + 2;
    std::string_view line = response.substr(pos, end - pos);
    bool server = pos > 0 && line.size() >= kName.size() &&
                  ::strncasecmp(line.data(), kName.data(), kName.size()) == 0;
    if (!server) out.append(line);
    pos = end;
  }
  out.append(response.substr(pos));  // the blank line and any body
  return out;
}

}  // namespace vorn::webterm
