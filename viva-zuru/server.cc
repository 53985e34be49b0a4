#include "viva-zuru/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include "viva-zuru/connection.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"
#include "viva-zuru/wiped_memory.h"

namespace vorn::zuru {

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

namespace {

// The next connection; none once accept fails for good.
std::optional<UniqueFd> AcceptNext(int listen_fd, bool& backing_off) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backing_off = false;
      return UniqueFd(fd);
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{listen_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (!IsTemporaryAcceptError(err)) return std::nullopt;
    // An unauthenticated client using up descriptors must not stop the
    // service: say it once, wait a little, go on.
    if (!backing_off) LOG_ERROR(kTarget, "accept: {}", OsErrorText(err));
    backing_off = true;
    std::this_thread::sleep_for(kAcceptBackoff);
  }
}

}  // namespace

void SshServer::LiveConnections::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void SshServer::LiveConnections::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void SshServer::LiveConnections::WaitForNone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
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
  LiveConnections live;
  bool backing_off = false;
  while (auto conn = AcceptNext(listen_fd, backing_off))
    StartConnection(std::move(*conn), stop.get(), live);
  uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  live.WaitForNone();
}

void SshServer::StartConnection(UniqueFd conn, int stop_fd, LiveConnections& live) {
  int fd = conn.get();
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
  if (!session) return;
  // From here libssh owns the socket and closes it with the session.
  if (ssh_bind_accept_fd(bind_, session, conn.release()) != SSH_OK) {
    ssh_free(session);
    return;
  }
  live.Add();
  try {
    std::thread([session, h = std::move(handler), stop_fd, &live]() mutable {
      ServeConnection(session, std::move(h), stop_fd);
      // A later thread gets this stack: what the connection left there
      // (decrypted packets, a password) goes first.
      WipeThreadStack();
      // OpenSSL's per-thread state (its random generators) goes now, not
      // at the thread's exit: the process may end as soon as the count
      // says this connection has.
      OPENSSL_thread_stop();
      live.Done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the connection is dropped, the service goes on.
    ssh_free(session);
    live.Done();
  }
}

}  // namespace vorn::zuru
