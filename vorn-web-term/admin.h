// The admin socket: one request per connection, asked in the URL's query
// and answered with a few text messages; then the connection is dropped
// without a close frame. admin_session runs in its connection's task, on
// the connection's event loop. AboutText and IsConfiguredScript do no I/O
// and may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "vorn-web-term/auth.h"
#include "vorn-web-term/routes.h"
#include "vorn-web-term/term_list.h"
#include "vorn-web-term/ws_stream.h"

namespace vorn::webterm {

inline constexpr const char* kAnonymousUser = "Anonimous";
inline constexpr const char* kAuthNone = "none";

// One admin request: answers what the query asks for, then drops the
// connection without a close frame.
boost::asio::awaitable<void> admin_session(WsStream ws, QueryMap query, std::string title,
                                           std::string auth, size_t terminal_count,
                                           TermList terminals, SignInChecks checks,
                                           std::string peer_address);

// The about text for the given local year.
std::string AboutText(int year);

// True when `script` is the script of a tool of some terminal.
bool IsConfiguredScript(const TermList& terminals, std::string_view script);

}  // namespace vorn::webterm
