// One SSH connection driven by its own thread: key exchange, the banner,
// sign-in, session channels and their bridges, all polled by one libssh
// event loop. The thread owns the libssh session; nothing is shared but
// the read-only settings and the stop descriptor.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "viva-zuru/connection_state.h"

namespace vorn::zuru {

// Serves the accepted session (already bound to its socket with
// ssh_bind_accept_fd) until it ends or `stop_fd` becomes readable, then
// frees it. The handler is released last, which writes the disconnect line.
void ServeConnection(ssh_session session, std::unique_ptr<ConnectionHandler> handler,
                     int stop_fd);

}  // namespace vorn::zuru
