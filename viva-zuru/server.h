// The listener and its accept loop: one thread per accepted connection,
// each owning its libssh session and ConnectionHandler.
#pragma once

#include <libssh/server.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/status.h"
#include "viva-zuru/connection_state.h"
#include "viva-zuru/room.h"
#include "viva-zuru/secret.h"

namespace vorn::zuru {

// Accept errors that say "not now" rather than "never": the loop backs
// off and goes on.
bool IsTemporaryAcceptError(int err);

// The SSH server settings with the host key; shared by all connections.
class SshServer {
 public:
  static Result<std::unique_ptr<SshServer>> Create(HostKey key, ConnectionSettings settings);
  ~SshServer();

  // Accepts until accept fails for good; every connection still open is
  // then ended (each writes its disconnect line) before it returns.
  void Serve(int listen_fd);

 private:
  // Connection threads still running: the accept loop waits for none at
  // its end. Shared by the loop and those threads.
  class LiveConnections {
   public:
    void Add();
    void Done();
    void WaitForNone();
    size_t count();
    // Until fewer than `n` run, or `limit` passed.
    void WaitBelow(size_t n, std::chrono::milliseconds limit);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t count_ = 0;  // guarded by mu_
  };

  SshServer() = default;
  // Sets the accepted socket up, makes its handler and session, and serves
  // it on a thread of its own.
  void StartConnection(UniqueFd conn, int stop_fd, LiveConnections& live);

  ssh_bind bind_ = nullptr;
  ConnectionSettings settings_;
  ThrottledLine accept_error_line_{kRefusalLogInterval};
  ThrottledLine thread_refusal_line_{kRefusalLogInterval};
};

}  // namespace vorn::zuru
