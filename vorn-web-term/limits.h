// Every bound of the web terminal, each with the reason for its value: how
// long a connection, a request, a reply and a session may take, how much a
// client can make the server hold, how many sign-in checks run and wait.
// Constants only, usable from any thread. The tests shorten the connection
// limits with the hidden option --test-connection-limit-ms N, which sets
// handshake, request and keep_alive to N and stalled to at most N; nothing
// else changes these values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::webterm {

// ---------------------------------------------------------------------------
// Listening and accepting.

// Connections the kernel keeps waiting for accept.
inline constexpr int kListenBacklog = 128;

// Pause after an accept error other than running out of descriptors: the
// loop neither spins nor stops serving.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{1000};

// Out of descriptors: this many of the oldest waiting connections are closed
// at a time, and accepting resumes after this pause (the closes run on their
// connections' loops).
inline constexpr size_t kCloseWhenOutOfFds = 16;
inline constexpr std::chrono::milliseconds kPauseAfterClosing{10};

// An accept error is logged at most this often: a descriptor shortage fails
// every accept and would otherwise flood the log.
inline constexpr std::chrono::seconds kAcceptErrorLogInterval{1};

// Memory that connections freed goes back to the system this long after a
// run of closes begins: one call for the whole run, not one per close.
inline constexpr std::chrono::seconds kReturnFreedMemoryAfter{1};

// ---------------------------------------------------------------------------
// A connection before it carries a WebSocket.

// How long a connection may wait for its client before it carries a
// WebSocket; past a limit the connection is closed. WebSocket sessions
// have none of these.
struct ConnectionLimits {
  // The TLS handshake.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // From the handshake's end to a whole first request; an HTTP/2 request
  // from its first frame to its end. Also the longest a reply may make no
  // progress because the client does not take it (HTTP/2: does not give
  // flow-control credit either).
  std::chrono::milliseconds request = std::chrono::seconds(30);
  // From a reply to the whole next request on a kept-alive connection
  // (HTTP/2: to the next frame).
  std::chrono::milliseconds keep_alive = std::chrono::seconds(60);
  // A reply that has made no progress this long counts as waiting, so
  // eviction may close it; one still moving is left alone.
  std::chrono::milliseconds stalled = std::chrono::seconds(2);
};

// While part of a reply crosses to its client, how often the server looks
// at what the client's TCP has taken: a pause counts from the look that
// saw it move last, so a reply that stopped may outlast its limit by this.
inline constexpr std::chrono::milliseconds kLookWhileTaken{500};

// How long the end of TLS may wait for the client's close_notify: enough
// for a client that answers at once, short for one that never does.
inline constexpr std::chrono::seconds kTlsCloseTime{2};

// A close waits until the socket has sent what it holds, looking first
// after this and then at doubling pauses up to the longest: the kernel
// tells no one when the client has taken the rest.
inline constexpr std::chrono::milliseconds kDrainPollFirst{10};
inline constexpr std::chrono::milliseconds kDrainPollLongest{500};

// One read from a connection: the largest TLS record's payload.
inline constexpr size_t kReadSize = 16384;

// An HTTP/1.1 request's body; no route takes a body, so a small one is
// read and dropped, and a head that announces more (or a chunked body) is
// answered 413 at once, with none of it read. Request heads keep Beast's
// parser limit (8 KiB).
inline constexpr uint64_t kMaxRequestBody = 4096;

// ---------------------------------------------------------------------------
// HTTP/2.

// Requests a client may have open on one connection at once.
inline constexpr uint32_t kMaxConcurrentStreams = 128;

// A request's decoded header list (name, value and 32 per field, as HPACK
// counts it). HPACK lets a few bytes on the wire stand for a large field
// again and again, so without a cap one small frame could fill memory.
inline constexpr size_t kMaxHeaderList = 16 * 1024;

// The decoded fields that all unfinished requests of a connection hold
// together, counted as the memory they take. A client could otherwise
// keep kMaxConcurrentStreams requests of nearly kMaxHeaderList each open
// on every connection.
inline constexpr size_t kMaxHeldFields = 64 * 1024;

// Output is flushed to the socket in pieces of about this size: the
// session stops producing frames until the piece is written.
inline constexpr size_t kFlushAt = 64 * 1024;

// Room for a flush's worth of frames, made once a reply is due: a piece
// may pass kFlushAt by the frame that crossed it.
inline constexpr size_t kOutputRoom = kFlushAt + 32 * 1024;

// ---------------------------------------------------------------------------
// Sign-in and session tokens.

// Seconds from issue to "exp".
inline constexpr std::size_t TOKEN_LIFETIME = 3600;
// A token is still accepted this long after its "exp".
inline constexpr std::size_t TOKEN_LEEWAY = 60;

// How many PAM checks run at once by default: one per CPU the process may
// use, at least 4 and at most 8. Hashing a password is CPU work, so more at
// once would finish none sooner, while each holds its memory (16 MiB for
// Debian's yescrypt): 4 on the device stay within 64 MiB, and 8 bound a
// large machine to 128 MiB. At least 4, so that a few checks waiting for a
// network server hold not every other sign-in. A failure's delay is waited
// off the pool.
inline constexpr size_t kMinBlockingThreads = 4;
inline constexpr size_t kMaxBlockingThreads = 8;

// A pool thread idle this long ends: sign-ins come in bursts.
inline constexpr std::chrono::seconds kBlockingIdleTime{10};

// Jobs that wait for a pool thread. Sign-in checks wait for their turn
// before they reach the pool, so at most one per thread waits here.
inline constexpr size_t kMaxQueuedJobs = 4096;

// Sign-in checks waiting for their turn; beyond them a sign-in is refused
// at once (the page shows its sign-in form again). Each holds a
// connection; 128 wait about 128 hashing times divided by the checks that
// run at once.
inline constexpr size_t kMaxWaitingChecks = 128;

// Places (waiting or running) that one client address holds at most:
// several pages or the hosts behind one router sign in at once and wait
// their turn, while one address cannot fill the queue; addresses take
// turns, so its waiting checks do not hold another's back.
inline constexpr size_t kChecksPerAddress = 32;

// Descriptors a check needs free: PAM opens its configuration, modules
// and password files, and without them fails as a wrong password would.
inline constexpr size_t kPamCheckDescriptors = 16;

// A client that sent something while its check waits is looked at this
// often for a hang-up (its data is not read then).
inline constexpr std::chrono::milliseconds kHangUpCheck{200};

// PAM modules need little stack; the default 8 MiB per thread would only
// take address space, of which the device has 32 bits.
inline constexpr size_t kBlockingThreadStack = 2 * 1024 * 1024;

// ---------------------------------------------------------------------------
// The admin socket.

// The longest wait for a tool script's result; the script itself is left
// running.
inline constexpr std::chrono::seconds SCRIPT_TIMEOUT{30};

// ---------------------------------------------------------------------------
// The terminal socket. Messages from the page keep the WebSocket layer's own
// limit (Beast: 16 MiB per message).

// The output buffer: "d" and one read of the terminal, so one read sends at
// most one message of this size.
inline constexpr size_t TERM_BUFFER_SIZE = 4096;

// How long the terminal is still read once the session is to end: what the
// program wrote last goes out.
inline constexpr std::chrono::milliseconds DRAIN_TIME{100};

// How long the close handshake, or a send still pending when the drain
// ends, may take before the connection is dropped: a page that takes no
// data this long is gone.
inline constexpr std::chrono::seconds kTerminalCloseTime{5};

// Reads shorter than this, with more output waiting, are corked to share
// TCP segments; a longer read fills segments of its own.
inline constexpr size_t kCorkBelow = TERM_BUFFER_SIZE / 2;

// Typing turns the cork off this long: long enough for an echo from a
// program behind a slow link (a serial line, a remote shell); output that
// follows is sent as it comes.
inline constexpr std::chrono::milliseconds kEchoTime{500};

// The longest drain after a program's end while the page keeps taking
// output: the terminal holds some tens of kB then, which reach even a slow
// page within it; a descendant of the program that keeps writing holds the
// session no longer.
inline constexpr std::chrono::seconds kDrainLimit{60};

// The most a drain after a program's end reads: more than a terminal holds
// (Linux: a 4 KiB line buffer and up to 640 KiB queued before it, 20 KiB
// in all on recent kernels), so a descendant that keeps writing to a quick
// page ends the session within moments.
inline constexpr size_t kDrainBytes = 1024 * 1024;

}  // namespace vorn::webterm
