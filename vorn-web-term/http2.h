// HTTP/2 through libnghttp2's session API, fed from and drained to the TLS
// stream by one task per connection. Every route answers HTTP/2 requests
// at once (WebSockets stay on HTTP/1.1: the extended CONNECT setting is not
// offered), so a stream needs no task of its own. Bodies go out without an
// extra copy: frames are written straight into the connection's output.
//
// What a client can make the connection hold is bounded: the decoded
// header lists of all its unfinished requests together, and the time an
// unfinished request or an untaken reply may last.
//
// Runs in its connection's task, on the connection's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-web-term/deadline.h"
#include "vorn-web-term/server.h"

namespace vorn::webterm {

// The HTTP/2 side of one connection, to its end; `buffer` holds what was
// read already. Closed when the client stays silent for
// `limits.keep_alive`, leaves a request unfinished or a reply untaken for
// `limits.request`.
net::awaitable<void> ServeHttp2(TlsStream& stream, ReadBuffer& buffer,
                                std::shared_ptr<const RouteData> routes, Deadline& deadline);

}  // namespace vorn::webterm
