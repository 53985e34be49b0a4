#include "viva-zuru/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include "viva-zuru/connection.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {

Result<UniqueFd> BindListener(uint16_t port) {
  const std::string address = fmt::format("0.0.0.0:{}", port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Status::Errno("socket for", address, errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Status::Errno("address reuse on", address, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Status::Errno("bind", address, errno);
  if (::listen(fd.get(), kListenBacklog) != 0) return Status::Errno("listen on", address, errno);
  return fd;
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<SshServer>> SshServer::Create(HostKey key, ConnectionSettings settings) {
  std::unique_ptr<SshServer> server(new SshServer);
  server->settings_ = std::move(settings);
  server->bind_ = ssh_bind_new();
  if (!server->bind_) return Status::Error("ssh_bind_new failed");
  bool no = false;
  // Never read the system's sshd-style configuration.
  ssh_bind_options_set(server->bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  // The bind takes its own reference to the key.
  if (ssh_bind_options_set(server->bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK)
    return Status::Error(fmt::format("host key: {}", ssh_get_error(server->bind_)));
  (void)key.release();
  return server;
}

SshServer::~SshServer() {
  if (bind_) ssh_bind_free(bind_);
}

void SshServer::Serve(int listen_fd) {
  // Readable once the loop ends: every connection then finishes.
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;
  bool backing_off = false;

  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p{listen_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (IsTemporaryAcceptError(err)) {
        // An unauthenticated client using up descriptors must not stop
        // the service: say it once, wait a little, go on.
        if (!backing_off) LOG_ERROR(kTarget, "accept: {}", OsErrorText(err));
        backing_off = true;
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      break;
    }
    backing_off = false;
    UniqueFd conn(fd);
    // Terminal traffic: each data message leaves at once instead of
    // waiting for the acknowledgement of the one before (keystroke echo
    // and bulk output alike).
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    bool known = ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0;
    auto handler =
        new_client_handler(settings_, PeerText(known ? reinterpret_cast<sockaddr*>(&addr) : nullptr));
    ssh_session session = ssh_new();
    if (!session) continue;
    // From here libssh owns the socket and closes it with the session.
    int accepted = ssh_bind_accept_fd(bind_, session, conn.release());
    if (accepted != SSH_OK) {
      ssh_free(session);
      continue;
    }
    int stop_fd = stop.get();
    {
      std::lock_guard lock(mu);
      ++live;
    }
    try {
      std::thread([session, h = std::move(handler), stop_fd, &mu, &cv, &live]() mutable {
        ServeConnection(session, std::move(h), stop_fd);
        // OpenSSL's per-thread state (its random generators) goes now, not
        // at the thread's exit: the process may end as soon as the count
        // says this connection has.
        OPENSSL_thread_stop();
        std::lock_guard lock(mu);
        if (--live == 0) cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped, the service goes on.
      ssh_free(session);
      std::lock_guard lock(mu);
      --live;
    }
  }
  uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return live == 0; });
}

}  // namespace vorn::zuru
