#include "viva-zuru/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <malloc.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include "common/fd.h"
#include "common/tcp_acked.h"
#include "common/utf8.h"
#include "viva-zuru/client_hold.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"
#include "viva-zuru/pty_bridge.h"
#include "viva-zuru/session_plan.h"
#include "viva-zuru/sign_in.h"
#include "viva-zuru/silent_client_probe.h"
#include "viva-zuru/tcp_close.h"

namespace vorn::zuru {
namespace {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection(ssh_session session, std::unique_ptr<ConnectionHandler> handler, int stop_fd)
      : session_(session),
        handler_(std::move(handler)),
        stop_fd_(stop_fd),
        sign_in_(session, *handler_),
        hold_(handler_->client_data, ReadKept) {
    NotSignedIn* not_signed_in = handler_->settings->not_signed_in.get();
    if (not_signed_in) listed_ = not_signed_in->Add(ssh_get_fd(session_));
    // Checks wait for their turn, watching the client and the sign-in limit;
    // short of descriptors, others that have not signed in make room.
    if (handler_->settings->checks)
      handler_->pam = [this, not_signed_in, check = std::move(handler_->pam)](
                          const std::string& port, const std::string& login,
                          const std::string& password) {
        CheckTurn turn{handler_->settings->checks.get(), PeerAddress(handler_->peer),
                       ssh_get_fd(session_), stop_fd_,
                       sign_in_.Deadline().value_or(Clock::time_point::max()), {}};
        if (not_signed_in)
          turn.make_room = [this, not_signed_in] {
            return not_signed_in->MakeRoom(kCloseWhenOutOfFds, listed_,
                                           "descriptors for a password check");
          };
        return RunPamInTurn(turn, [&] { return check(port, login, password); });
      };
    std::memset(&channel_cb_, 0, sizeof channel_cb_);
    channel_cb_.userdata = this;
    channel_cb_.channel_data_function = &Connection::OnData;
    channel_cb_.channel_close_function = &Connection::OnClose;
    ssh_callbacks_init(&channel_cb_);
  }

  void Run();
  // Off the list of connections not signed in: before the socket closes.
  // True once it was closed to make room.
  bool Unlist();

 private:
  static int OnMessage(ssh_session, ssh_message m, void* self) {
    return static_cast<Connection*>(self)->HandleMessage(m);
  }
  static int OnData(ssh_session, ssh_channel channel, void* data, uint32_t len, int is_stderr,
                    void* self) {
    return static_cast<Connection*>(self)->HandleData(channel, static_cast<const char*>(data), len,
                                                      is_stderr);
  }
  static void OnClose(ssh_session, ssh_channel channel, void* self) {
    static_cast<Connection*>(self)->HandleClose(channel);
  }
  static int OnFd(socket_t fd, int revents, void* self) {
    static_cast<Connection*>(self)->ready_[fd] |= static_cast<short>(revents);
    return 0;
  }

  int HandleMessage(ssh_message m);
  int Dispatch(ssh_message m);
  int HandleChannelOpen(ssh_message m);
  int HandleChannelRequest(ssh_message m);
  int HandleData(ssh_channel channel, const char* data, uint32_t len, int is_stderr);
  void HandleClose(ssh_channel channel);
  void OpenSession(ssh_channel channel);
  void RefuseChannel(ssh_channel channel, const std::string& text);
  void CloseChannel(ssh_channel channel);
  void FlushRefusals();
  template <typename F>
  void WithSessionAlone(F&& f);
  void HoldInputWhileOutputWaits();
  void Watch(int fd, short events);
  void UpdateWatches();
  int PollTimeoutMs() const;
  void Touch() { last_activity_ = Clock::now(); }
  void ProbeSilentClient();
  void AckAtOnce();
  // The steps of Run.
  bool Prepare();
  bool KeyExchange();
  // One wait for the terminals, pidfds, the stop descriptor and the
  // session (whose packets the callbacks handle); false once the server
  // stops.
  bool PollOnce();
  void ServeBridges();
  void ReapBridges();
  void EndBridge(std::unique_ptr<PtyBridge> bridge);
  bool Ended() const;
  void TearDown();

  ssh_session session_;
  std::unique_ptr<ConnectionHandler> handler_;
  int stop_fd_;
  NotSignedIn::Id listed_ = NotSignedIn::kNone;
  bool closed_for_room_ = false;
  ssh_event event_ = nullptr;
  SignIn sign_in_;
  // Packets either way, and when the next probe of a silent client is due.
  ssh_counter_struct traffic_{};
  SilentClientProbe probe_;
  ssh_channel_callbacks_struct channel_cb_;
  struct Running {
    std::unique_ptr<PtyBridge> bridge;
    int pidfd_watched = -1;
  };
  std::vector<Running> bridges_;
  // Refused channels whose text has not gone out whole yet; each is
  // closed once it has, or at its deadline.
  struct Refusal {
    ssh_channel channel;
    ChannelOutput out;
    Clock::time_point until;
  };
  std::list<Refusal> refusals_;  // stays put while a flush adds to it
  // Set while libssh holds output the socket has not taken: the session is
  // then out of the event, and only the socket's writability is watched.
  bool input_held_ = false;
  ClientHold hold_;
  std::map<int, short> watched_;  // fd -> events registered with the event
  std::map<int, short> ready_;    // fd -> events seen in the last poll
  Clock::time_point last_activity_ = Clock::now();
};

int Connection::HandleMessage(ssh_message m) {
  Touch();
  return Dispatch(m);
}

int Connection::Dispatch(ssh_message m) {
  switch (ssh_message_type(m)) {
    case SSH_REQUEST_SERVICE: return sign_in_.HandleServiceRequest(m);
    case SSH_REQUEST_AUTH: return sign_in_.HandleAuth(m);
    case SSH_REQUEST_CHANNEL_OPEN: return HandleChannelOpen(m);
    case SSH_REQUEST_CHANNEL: return HandleChannelRequest(m);
    default: return 1;
  }
}

int Connection::HandleChannelOpen(ssh_message m) {
  if (!sign_in_.done() || ssh_message_subtype(m) != SSH_CHANNEL_SESSION) return 1;
  // Accepting here sends the confirmation before any text on the channel.
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(m);
  if (!channel) return 0;
  ssh_set_channel_callbacks(channel, &channel_cb_);
  OpenSession(channel);
  return 0;
}

void Connection::RefuseChannel(ssh_channel channel, const std::string& text) {
  LOG_WARN(kTarget, "User {}. {}", utf8::ForLog(handler_->user), text);
  ChannelOutput out(ChannelSink(channel));
  out.Write(text);
  if (out.empty()) {
    CloseChannel(channel);
    return;
  }
  // Keys being exchanged anew, or a short window: the channel closes once
  // the text has gone.
  refusals_.push_back({channel, std::move(out), Clock::now() + kRefusalGrace});
}

void Connection::CloseChannel(ssh_channel channel) {
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  hold_.Forget(channel);
}

void Connection::FlushRefusals() {
  // Writing and closing may read packets and refuse another channel.
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (!it->out.Flush() && Clock::now() < it->until) {
      ++it;
      continue;
    }
    ssh_channel channel = it->channel;
    it = refusals_.erase(it);
    CloseChannel(channel);
  }
}

void Connection::OpenSession(ssh_channel channel) {
  // One replaced session at a time: a client that opens channel after
  // channel must not keep a program, a terminal and a full queue for each.
  for (auto& r : bridges_) {
    if (r.bridge->Replaced()) r.bridge->End();
  }
  // What the client sent before this channel belongs to the previous
  // queue, which closes now: the previous session still writes it during
  // its grace before it ends.
  hold_.Flush();
  // A new queue for every session channel, before any check: the previous
  // session's queue closes and that session ends.
  auto queue = std::make_shared<ClientQueue>();
  handler_->client_data = QueueSender(queue);
  const ConnectionSettings& settings = *handler_->settings;
  const std::string& login = handler_->user;

  if (handler_->port.empty()) {
    if (auto problem = ShellLoginProblem(login, handler_->vorn)) {
      RefuseChannel(channel, *problem);
      queue->receiver_gone = true;
      return;
    }
    bridges_.push_back({std::make_unique<PtyBridge>(
        DeviceShellArgv(settings.programs, login, handler_->vorn), channel, queue)});
    return;
  }

  std::string port_name = "a" + handler_->port;
  ConsolePlan plan = PlanConsole(*handler_, port_name);
  if (!plan.refusal.empty()) {
    RefuseChannel(channel, plan.refusal);
    // Nobody reads this queue: what the client still sends is dropped,
    // never left to fill it and stall the connection.
    queue->receiver_gone = true;
    return;
  }
  std::string notice =
      ConsoleNotice(login, handler_->port, handler_->peer, settings.styled_notice);
  LOG_INFO(kTarget, "{}", StripTerminalCodes(notice));
  LOG_DEBUG(kTarget, "{}", fmt::join(plan.argv, " "));
  bridges_.push_back(
      {std::make_unique<PtyBridge>(std::move(plan.argv), channel, queue, notice)});
}

int Connection::HandleChannelRequest(ssh_message m) {
  switch (ssh_message_subtype(m)) {
    case SSH_CHANNEL_REQUEST_PTY:
    case SSH_CHANNEL_REQUEST_SHELL:
      ssh_message_channel_request_reply_success(m);
      return 0;
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      // The terminal keeps its size; the request is only answered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      LOG_DEBUG(kTarget, "window change: col = {}. row = {}",
                ssh_message_channel_request_pty_width(m),
                ssh_message_channel_request_pty_height(m));
#pragma GCC diagnostic pop
      ssh_message_channel_request_reply_success(m);
      return 0;
    default: return 1;
  }
}

int Connection::HandleData(ssh_channel channel, const char* data, uint32_t len, int is_stderr) {
  Touch();
  // Data on a channel this side has closed goes nowhere, nor does data
  // of a connection that is being closed (ClientHold::Offer).
  if (!ssh_channel_is_open(channel)) return static_cast<int>(len);
  switch (hold_.Offer(channel, is_stderr, std::string_view(data, len))) {
    case ClientHold::Offered::kHeld: return 0;
    case ClientHold::Offered::kOverrun:
      LOG_WARN(kTarget, "Client {} overran the channel window ({} bytes held); disconnecting",
               handler_->peer, len);
      break;
    case ClientHold::Offered::kQueued:
    case ClientHold::Offered::kDropped: break;
  }
  return static_cast<int>(len);
}

void Connection::HandleClose(ssh_channel channel) {
  // The client closed a session's channel (a multiplexing client gone):
  // nobody reads that session any more. It ends as a dropped connection
  // would end it; the channel is torn down after this callback.
  for (auto& r : bridges_) {
    if (r.bridge->channel() == channel) r.bridge->End();
  }
}

void Connection::Watch(int fd, short events) {
  auto it = watched_.find(fd);
  short current = it == watched_.end() ? 0 : it->second;
  if (current == events) return;
  if (it != watched_.end()) {
    ssh_event_remove_fd(event_, fd);
    watched_.erase(it);
  }
  if (events != 0) {
    ssh_event_add_fd(event_, fd, events, &Connection::OnFd, this);
    watched_[fd] = events;
  }
}

void Connection::UpdateWatches() {
  // The session stays polled while the queue is full: the client is held
  // back by the data libssh keeps (HandleData), and window adjustments
  // still arrive, so output goes on while a program does not read.
  for (auto& r : bridges_) {
    int pidfd = r.bridge->pid_fd();
    if (pidfd != r.pidfd_watched) {
      if (r.pidfd_watched >= 0) Watch(r.pidfd_watched, 0);
      if (pidfd >= 0) Watch(pidfd, POLLIN);
      r.pidfd_watched = pidfd;
    }
    if (r.bridge->master_fd() >= 0) Watch(r.bridge->master_fd(), r.bridge->MasterEvents());
  }
}

void Connection::ProbeSilentClient() {
  auto now = Clock::now();
  if (!probe_.Due(traffic_.in_packets + traffic_.out_packets, !bridges_.empty(), now)) return;
  ssh_send_ignore(session_, "");
  probe_.Sent(traffic_.in_packets + traffic_.out_packets, now);
}

int Connection::PollTimeoutMs() const {
  auto deadline = last_activity_ + handler_->settings->idle_timeout;
  if (auto sign_in = sign_in_.Deadline()) deadline = std::min(deadline, *sign_in);
  for (const Refusal& r : refusals_) deadline = std::min(deadline, r.until);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int timeout = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
  for (auto& r : bridges_) {
    int t = r.bridge->TimeoutMs();
    if (t >= 0) timeout = std::min(timeout, t);
  }
  if (!bridges_.empty()) {
    auto probe = std::chrono::duration_cast<std::chrono::milliseconds>(probe_.next() - Clock::now());
    timeout = std::min(timeout, static_cast<int>(std::max<int64_t>(probe.count(), 0)) + 1);
  }
  return timeout;
}

// The OpenSSH client sends its key exchange init right behind its
// KEXINIT; with Nagle on its side, that second packet waits for our
// acknowledgement of the first, which the kernel would delay by 40 ms
// hoping to carry it on a reply we do not send. Acknowledging at once
// until the sign-in is over takes that wait out of every sign-in.
void Connection::AckAtOnce() {
  int one = 1;
  (void)::setsockopt(ssh_get_fd(session_), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// libssh polls its context once per data message it sends: with the
// session out of the event that poll watches only the socket, not the
// terminals, pidfds and stop descriptor as well.
template <typename F>
void Connection::WithSessionAlone(F&& f) {
  bool in_event = !input_held_;
  if (in_event) ssh_event_remove_session(event_, session_);
  f();
  if (in_event) ssh_event_add_session(event_, session_);
}

// While libssh holds output that the socket has not taken, the client is
// not read either: replies to what it sends would pile up behind that
// output without end. The session leaves the event, whose poll would read
// the socket, and the socket is watched for room only; once there is,
// ssh_blocking_flush writes (and reads at most one buffer's worth).
void Connection::HoldInputWhileOutputWaits() {
  bool waits = SocketOutputWaits(session_);
  if (waits == input_held_) return;
  int fd = ssh_get_fd(session_);
  if (waits) {
    ssh_event_remove_session(event_, session_);
    Watch(fd, POLLOUT);
  } else {
    Watch(fd, 0);
    ssh_event_add_session(event_, session_);
  }
  input_held_ = waits;
}

bool Connection::Prepare() {
  // libssh sends with send() on the socket as it is: a blocking one would
  // hold this thread as long as the client does not read.
  int fd = ssh_get_fd(session_);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  ssh_set_message_callback(session_, &Connection::OnMessage, this);
  sign_in_.Start();
  ssh_set_counters(session_, nullptr, &traffic_);
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (!event_) return false;
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count();
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  return true;
}

bool Connection::KeyExchange() {
  // Without blocking, so that the stop descriptor and the sign-in limit are
  // watched from the first byte on.
  int rc = ssh_handle_key_exchange(session_);
  ssh_event_add_session(event_, session_);
  Watch(stop_fd_, POLLIN);
  while (rc == SSH_AGAIN) {
    AckAtOnce();
    ready_.clear();
    ssh_event_dopoll(event_, PollTimeoutMs());
    if (ready_.count(stop_fd_) || sign_in_.TimedOut()) return false;
    rc = ssh_handle_key_exchange(session_);
  }
  return rc == SSH_OK;
}

bool Connection::PollOnce() {
  UpdateWatches();
  HoldInputWhileOutputWaits();
  if (!sign_in_.done()) AckAtOnce();
  ready_.clear();
  ssh_event_dopoll(event_, PollTimeoutMs());
  if (ready_.count(stop_fd_)) return false;
  if (input_held_ && ready_.count(ssh_get_fd(session_))) ssh_blocking_flush(session_, 0);
  return true;
}

void Connection::ServeBridges() {
  // A channel write may handle incoming packets, and a session channel
  // opened there adds a bridge: walk by index, never by reference.
  for (size_t i = 0; i < bridges_.size(); ++i) {
    PtyBridge* b = bridges_[i].bridge.get();
    int pidfd = bridges_[i].pidfd_watched;
    if (pidfd >= 0 && ready_.count(pidfd)) b->OnChildExit();
    short revents = 0;
    if (b->master_fd() >= 0) {
      auto it = ready_.find(b->master_fd());
      if (it != ready_.end()) {
        Touch();
        revents = it->second;
      }
    }
    if (revents != 0 || b->OutputWaits()) WithSessionAlone([&] { b->OnMaster(revents); });
    b->Step();
  }
  if (!refusals_.empty()) WithSessionAlone([&] { FlushRefusals(); });
}

void Connection::ReapBridges() {
  // Finished bridges leave the list before they go: closing a channel
  // may open another one.
  std::vector<std::unique_ptr<PtyBridge>> done;
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (!it->bridge->Finished()) {
      ++it;
      continue;
    }
    if (it->bridge->master_fd() >= 0) Watch(it->bridge->master_fd(), 0);
    if (it->pidfd_watched >= 0) Watch(it->pidfd_watched, 0);
    done.push_back(std::move(it->bridge));
    it = bridges_.erase(it);
  }
  for (auto& bridge : done) EndBridge(std::move(bridge));
  // What an ended session's queue held (megabytes, typed ahead to a
  // program that never read) goes back to the system, not to the heap.
  if (!done.empty()) malloc_trim(0);
}

void Connection::EndBridge(std::unique_ptr<PtyBridge> bridge) {
  // One by one: closing a channel may read packets, and a callback then
  // must not find a freed channel among the held ones.
  ssh_channel channel = bridge->channel();
  bridge.reset();
  hold_.Forget(channel);
}

bool Connection::Unlist() {
  if (listed_ != NotSignedIn::kNone) {
    closed_for_room_ = handler_->settings->not_signed_in->Remove(listed_) || closed_for_room_;
    listed_ = NotSignedIn::kNone;
  }
  return closed_for_room_;
}

bool Connection::Ended() const {
  if (!ssh_is_connected(session_) || hold_.overrun() || sign_in_.TimedOut() || sign_in_.broken())
    return true;
  // libssh gives up on a session after a protocol error (a global request
  // before sign-in, for one) but leaves it connected: end it now, not
  // when the client or a time limit does.
  if (ssh_get_status(session_) & SSH_CLOSED_ERROR) return true;
  return Clock::now() - last_activity_ >= handler_->settings->idle_timeout;
}

void Connection::TearDown() {
  sign_in_.Stop();
  // The bridges still hold their channels: they go first, and the session
  // is disconnected only after them (ServeConnection), since ssh_disconnect
  // frees every channel.
  for (auto& [fd, events] : watched_) ssh_event_remove_fd(event_, fd);
  watched_.clear();
  while (!bridges_.empty() || !refusals_.empty()) {
    auto done = std::move(bridges_);
    bridges_.clear();
    for (auto& r : done) EndBridge(std::move(r.bridge));
    auto refused = std::move(refusals_);
    refusals_.clear();
    for (auto& r : refused) CloseChannel(r.channel);
  }
  hold_.Clear();
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
}

void Connection::Run() {
  if (!Prepare()) {
    sign_in_.Stop();
    return;
  }
  if (KeyExchange()) {
    while (PollOnce()) {
      ServeBridges();
      ReapBridges();
      hold_.TakeBack();
      if (sign_in_.done()) {
        // A signed-in user is never closed to make room.
        Unlist();
        ProbeSilentClient();
      }
      if (Ended()) break;
    }
  }
  if (sign_in_.TimedOut()) LOG_INFO(kTarget, "No sign-in within the time limit from {}", handler_->peer);
  TearDown();
}

}  // namespace

void ServeConnection(ssh_session session, std::unique_ptr<ConnectionHandler> handler,
                     int stop_fd) {
  UniqueFd socket;
  {
    Connection c(session, std::move(handler), stop_fd);
    c.Run();
    bool closed_for_room = c.Unlist();
    int fd = ssh_get_fd(session);
    if (closed_for_room) {
      // Closed to make room: it goes at once, with whatever it held.
      if (fd >= 0) ResetOnClose(fd);
    } else if (fd >= 0) {
      // libssh closes its descriptor of the socket; a copy keeps the
      // socket for what it still holds for the client (CloseWhenTaken).
      socket.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      // With no descriptor to spare (a flood), a socket that holds data
      // is reset at once rather than kept for a client that may be gone.
      if (!socket && BytesQueued(fd) > 0) ResetOnClose(fd);
    }
    // The libssh session goes before the handler writes its line.
    ssh_disconnect(session);
    ssh_free(session);
  }
  if (socket) CloseWhenTaken(std::move(socket), stop_fd, kCloseGrace, kCloseLimit);
}

}  // namespace vorn::zuru
