// The two WebSocket sessions that the routes start after an upgrade. Each
// runs in its own task and owns its socket and whatever it starts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "vorn-web-term/blocking_pool.h"
#include "vorn-web-term/conf.h"
#include "vorn-web-term/routes.h"
#include "vorn-web-term/ws_stream.h"

namespace vorn::webterm {

// One admin request: answers what the query asks for, then drops the
// connection without a close frame.
boost::asio::awaitable<void> admin_session(WsStream ws, QueryMap query, std::string title,
                                           std::string auth, size_t terminal_count,
                                           TermList terminals,
                                           BlockingPool& blocking);

// One terminal: the entry's program on a pseudo-terminal, relayed until it
// ends, the terminal fails or the page sends anything but text.
boost::asio::awaitable<void> terminal_session(WsStream ws, QueryMap query, TermEntryPtr entry,
                                              boost::asio::ip::tcp::endpoint peer);

}  // namespace vorn::webterm
