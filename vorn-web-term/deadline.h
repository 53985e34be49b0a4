// A connection's time limit for the phase it is in (waiting for its client,
// or sending a reply that must keep moving), and the list of connections
// that wait for their client, from which the oldest are closed when
// descriptors run out. A Deadline lives in its connection's task and runs
// on the connection's event loop; WaitingConnections is shared by all
// connections and the accept loop and is thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "vorn-web-term/limits.h"

namespace vorn::webterm {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections waiting for their client (a handshake, a request, a reply
// it does not take), oldest first. When descriptors run out, the oldest
// are closed to make room: a new client would otherwise wait behind idle
// ones for their whole time limit. Thread-safe.
class WaitingConnections {
 public:
  using Id = uint64_t;
  // `close` may be called from any thread.
  Id Add(std::function<void()> close);
  void Remove(Id id);
  // Closes up to `n` of the oldest; returns how many.
  size_t CloseOldest(size_t n);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Id, std::function<void()>> waiting_;  // guarded by mu_
  Id next_ = 0;                                   // guarded by mu_
};

// The time limit of a connection's current phase, and its place among the
// waiting connections. At the limit the socket's pending operations are
// cancelled (they fail with operation_aborted), so that the task can still
// end TLS properly; eviction closes the socket outright. Lives in the
// connection's task and runs on its event loop; destroying it disarms it.
//
// A reply is judged by what its client takes: a piece written to the
// socket, and any part of a reply that the client's TCP acknowledges (or,
// where the kernel does not tell, what the socket holds shrinking), is
// progress, whether a write waits or not. A connection is listed for
// eviction only once it is idle (nothing held, nothing to send) or its
// reply has made no progress for `stalled`.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `waiting` may be null: then the connection is never listed.
  Deadline(tcp::socket& socket, WaitingConnections* waiting,
           std::chrono::milliseconds stalled = ConnectionLimits{}.stalled);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Waiting for the client until `at`. Listed at once when the socket
  // holds nothing for the client; a further Wait keeps the place in the
  // list. Also bounds what is sent meanwhile.
  // While the socket still holds part of a reply that the client has not
  // taken, that reply is still in progress: it is listed only once it
  // stalls, and a pause of the last Send's `limit` without the client
  // taking any resets the connection, as a stalled write does (the kernel
  // would hold the rest for minutes, also after the close).
  void Wait(Clock::time_point at);
  void Wait(std::chrono::milliseconds limit) { Wait(Clock::now() + limit); }
  // Sending: the limit passes once `limit` goes by without progress, or at
  // `at`. Listed only while stalled. A further Send keeps the time of the
  // last progress.
  void Send(std::chrono::milliseconds limit, Clock::time_point at = Clock::time_point::max());
  // A piece of the reply went into the socket: progress, and what the
  // client's TCP acknowledges of it from now on is progress too.
  void Progress();
  void Disarm();
  // Closes the socket at once and drops what it still holds to send: for
  // a client that takes nothing the kernel would otherwise keep it for
  // minutes. Evicted stalled replies are closed this way.
  void Abort();
  // The limit has passed: whatever the last operation gave, the
  // connection is over.
  bool expired() const;

 private:
  struct State;
  static void Schedule(const std::shared_ptr<State>& s, Clock::time_point when);
  static void Look(State& s, Clock::time_point now);
  static void OnTimer(const std::weak_ptr<State>& weak);
  static void List(const std::shared_ptr<State>& s);
  static void Unlist(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace vorn::webterm
