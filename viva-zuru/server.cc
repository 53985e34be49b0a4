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
#include "viva-zuru/threads.h"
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
std::optional<UniqueFd> AcceptNext(int listen_fd, NotSignedIn* not_signed_in,
                                   ThrottledLine& error_line) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{listen_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (!IsTemporaryAcceptError(err)) return std::nullopt;
    // An unauthenticated client using up descriptors must not stop the
    // service: the oldest connections that have not signed in make room,
    // else accepting waits a little and goes on.
    if (auto held_back = error_line.Due())
      LOG_ERROR(kTarget, "accept: {}{}", OsErrorText(err),
                *held_back ? fmt::format(" ({} more since the last such line)", *held_back) : "");
    bool out_of_fds = err == EMFILE || err == ENFILE;
    size_t closed =
        out_of_fds && not_signed_in ? not_signed_in->MakeRoom(kCloseWhenOutOfFds, NotSignedIn::kNone,
                                                              "descriptors")
                                    : 0;
    std::this_thread::sleep_for(closed ? kPauseAfterClosing : kAcceptBackoff);
  }
}

// What a connection's thread is given.
struct ConnectionJob {
  ssh_session session;
  std::unique_ptr<ConnectionHandler> handler;
  int stop_fd;
  std::function<void()> done;  // after the connection ended, last
};

void* RunConnection(void* arg) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  ServeConnection(job->session, std::move(job->handler), job->stop_fd);
  // A later thread gets this stack: what the connection left there
  // (decrypted packets, a password) goes first.
  size_t used = WipeThreadStack();
  LOG_DEBUG(kTarget, "The connection's thread used {} kB of its {} kB stack", used / 1024,
            kConnectionStack / 1024);
  // OpenSSL's per-thread state (its random generators) goes now, not at
  // the thread's exit: the process may end as soon as the count says this
  // connection has.
  OPENSSL_thread_stop();
  auto done = std::move(job->done);
  job.reset();
  done();
  return nullptr;
}

// Starts the job's thread, which then owns it; an error number when there
// is no thread for it.
int StartThread(ConnectionJob* job) {
  return StartDetachedThread(kConnectionStack, &RunConnection, job);
}

}  // namespace

void SshServer::LiveConnections::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void SshServer::LiveConnections::Done() {
  std::lock_guard lock(mu_);
  --count_;
  cv_.notify_all();
}

void SshServer::LiveConnections::WaitForNone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

size_t SshServer::LiveConnections::count() {
  std::lock_guard lock(mu_);
  return count_;
}

void SshServer::LiveConnections::WaitBelow(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return count_ < n; });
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
  while (auto conn = AcceptNext(listen_fd, settings_.not_signed_in.get(), accept_error_line_))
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
  std::string peer = handler->peer;
  auto* job = new ConnectionJob{session, std::move(handler), stop_fd, [&live] { live.Done(); }};
  // A thread for it, within the bound on connections. When there is none,
  // the oldest connection that has not signed in makes room, and its
  // thread's end is waited for, a few times.
  NotSignedIn* not_signed_in = settings_.not_signed_in.get();
  std::string why;
  for (int attempt = 0; attempt < kThreadAttempts; ++attempt) {
    size_t running = live.count();
    if (running >= settings_.max_connections) {
      why = fmt::format("{} connections are served already", running);
    } else {
      live.Add();
      int err = StartThread(job);
      if (err == 0) return;
      live.Done();
      why = "no thread for it: " + OsErrorText(err);
      running = live.count();
    }
    if (!not_signed_in || not_signed_in->MakeRoom(1, NotSignedIn::kNone, "threads") == 0) break;
    live.WaitBelow(running, kRoomWait);
  }
  // Still none: the connection is dropped (its lines are written), the
  // service goes on.
  if (auto held_back = thread_refusal_line_.Due())
    LOG_ERROR(kTarget, "Connection from {} refused: {}{}", peer, why,
              *held_back ? fmt::format(" ({} more since the last such line)", *held_back) : "");
  ssh_free(job->session);
  delete job;
}

}  // namespace vorn::zuru
