// The terminal socket: the entry's program on a pseudo-terminal, relayed
// to and from the page until it ends. terminal_session and the tasks it
// starts run on the connection's event loop. ParseResize and Latin1Char do
// no I/O and may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-web-term/routes.h"
#include "vorn-web-term/term_list.h"
#include "vorn-web-term/ws_stream.h"

namespace vorn::webterm {

inline constexpr uint16_t SESSION_CLOSE_CODE = 4001;

// One terminal: the entry's program on a pseudo-terminal, relayed until it
// ends, the terminal fails or the page sends anything but text.
boost::asio::awaitable<void> terminal_session(WsStream ws, QueryMap query, TermEntryPtr entry,
                                              boost::asio::ip::tcp::endpoint peer);

// Rows and columns from the first "digits,digits" in the text (each number
// a whole run of digits); nothing when there is none or when either number
// of that first pair exceeds 65535. Linear in the text's length.
std::optional<std::pair<uint16_t, uint16_t>> ParseResize(std::string_view text);

// The byte as the character of the same code (Latin-1), in UTF-8.
std::string Latin1Char(unsigned char byte);

}  // namespace vorn::webterm
