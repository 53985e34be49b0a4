// One SSH connection driven by its own thread: the key exchange, then one
// libssh event loop that polls the session, the session channels' bridges
// and the stop descriptor. Here the loop and the channels (opened,
// refused, closed); sign-in is SignIn's (sign_in.h), client data held back
// under a full queue ClientHold's (client_hold.h), each session's relay a
// PtyBridge's (pty_bridge.h). The thread owns the libssh session; nothing
// is shared but the read-only settings and the stop descriptor.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "viva-zuru/connection_state.h"

namespace vorn::zuru {

// Serves the accepted session (already bound to its socket with
// ssh_bind_accept_fd) until it ends or `stop_fd` becomes readable, then
// frees it. The handler is released next, which writes the disconnect line;
// then the socket waits, within kCloseGrace and kCloseLimit, for the client
// to take what it still holds.
void ServeConnection(ssh_session session, std::unique_ptr<ConnectionHandler> handler,
                     int stop_fd);

}  // namespace vorn::zuru
