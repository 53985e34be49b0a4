// Every bound of viva-zuru, each with the reason for its value: how long a
// connection, a session and its output may wait, how much client data and
// output is kept, how much is read at once. Constants only, usable from
// any thread. The test build shrinks the idle and sign-in limits through
// ConnectionSettings (VIVA_ZURU_TEST_IDLE_TIMEOUT_MS and
// VIVA_ZURU_TEST_SIGN_IN_LIMIT_MS), never by changing these values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::zuru {

// ---------------------------------------------------------------------------
// Listening and connections.

// Connections the kernel keeps waiting for accept: enough for a burst of
// clients while the accept loop starts a thread for each.
inline constexpr int kListenBacklog = 1024;

// Pause after an accept error that says "not now" (descriptors used up):
// the loop neither spins nor stops serving.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The stack of a connection's thread. Measured (the deepest page touched,
// on x86-64 and on armhf alike): 31 kB for a sign-in through pam_unix with
// yescrypt, or a session; the configuration script runs on a thread of its
// own (kConfigStack). The rest is room for PAM modules that need more. The
// default of 8 MiB would let a 32-bit address space hold only some
// hundreds of connections. The sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kConnectionStack = 1024 * 1024;
#else
inline constexpr size_t kConnectionStack = 256 * 1024;
#endif

// The stack of the thread that runs the configuration script for a
// console session, for the time it runs. Lua 5.1 lets C calls nest about
// 100 deep, and some (string.gsub) keep an 8 kB buffer each: a script that
// nests them as far as Lua allows used 915 kB (x86-64; 855 kB on armhf).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kConfigStack = 16 * 1024 * 1024;
#else
inline constexpr size_t kConfigStack = 4 * 1024 * 1024;
#endif

// Out of descriptors or threads: this many of the oldest connections that
// have not signed in are closed at a time to make room (for a thread, one
// at a time), so that a new client is served. Their ends are waited for at
// most kRoomWait (a busy machine takes its time to run their threads); a
// password check closes more every kRoomRound while the room goes to
// connections still waiting to be accepted. Accepting resumes
// kPauseAfterClosing after a closing.
inline constexpr size_t kCloseWhenOutOfFds = 16;
inline constexpr std::chrono::milliseconds kRoomWait{3000};
inline constexpr std::chrono::milliseconds kRoomRound{200};
inline constexpr std::chrono::milliseconds kPauseAfterClosing{10};
// Tries to find a thread for a connection, each after closing one that had
// not signed in.
inline constexpr int kThreadAttempts = 4;

// Connections served at once. Each takes its thread's stack and some kB
// more of the address space: this many connections that said nothing took
// 1.1 GB (armhf under qemu) of the 3 GB a 32-bit process has, so that
// password checks (about 16 MB each) and sessions still find room. Beyond
// it, the oldest connection that has not signed in makes room, as when the
// system has no thread to give.
inline constexpr size_t kMaxConnections = 4096;

// A connection refused, an accept error or a closing to make room is
// logged at most this often (with a count of those not logged): a flood
// would otherwise flood the log.
inline constexpr std::chrono::seconds kRefusalLogInterval{1};

// A signed-in connection with no traffic this long is closed.
inline constexpr std::chrono::seconds kIdleTimeout{3600};

// A connection that has not signed in this long after it was accepted is
// closed: it holds a thread and a descriptor without being anybody.
inline constexpr std::chrono::seconds kSignInLimit{120};

// An OpenSSH connection master (ControlMaster) whose client went away
// closes that client's channel only when it next hears from us, and a
// silent program (an idle console, `sleep`) gives it nothing to hear:
// while sessions run, a message of no meaning goes out after each silence,
// soon after traffic, rarely on a connection silent for long.
inline constexpr std::chrono::milliseconds kFirstProbe{500};
inline constexpr std::chrono::milliseconds kLastProbe{30000};

// How long a refusal's text may take to go out before the channel is
// closed without the rest.
inline constexpr std::chrono::seconds kRefusalGrace{5};

// What the socket still holds for the client at a connection's end goes
// out while the client takes it; a client that took nothing for as long as
// output may wait on a shut window, or still takes it after the longest
// drain, gets a reset instead: after a plain close the kernel keeps up to
// the send buffer (megabytes) for minutes, for nobody.
inline constexpr std::chrono::seconds kCloseGrace{5};
inline constexpr std::chrono::seconds kCloseLimit{60};

// How often that wait looks at the socket, first and at most: the kernel
// tells no one when the client has taken the rest.
inline constexpr std::chrono::milliseconds kClosePollFirst{2};
inline constexpr std::chrono::milliseconds kClosePollLongest{200};

// ---------------------------------------------------------------------------
// Password checks.

// Checks that run at once: one per CPU the process may use, at least 4 and
// at most 8. Hashing is CPU work, so more at once would finish none sooner,
// while each holds its memory (about 13 MB for pam_unix with yescrypt):
// unbounded, 200 wrong passwords at once took 2.7 GB.
inline constexpr size_t kMinPamChecks = 4;
inline constexpr size_t kMaxPamChecks = 8;

// Checks that wait for their turn; beyond them a sign-in attempt is
// refused at once. Each waits on its connection's thread, which the
// connection holds anyway, within the sign-in limit: at four checks of
// half a second at once, all of them are done well inside that limit, so
// a right password waits rather than being refused.
inline constexpr size_t kMaxWaitingPamChecks = 256;

// Places (waiting or running) that one client address holds at most: a
// script opening several consoles, parallel jobs or the hosts behind one
// router sign in at once and wait their turn, while one address cannot
// fill the queue; addresses take turns, so its waiting checks do not hold
// another's back.
inline constexpr size_t kPamChecksPerAddress = 64;

// Descriptors that a check needs free: PAM opens its configuration, its
// modules and the password files, and without them fails as a wrong
// password would.
inline constexpr size_t kPamCheckDescriptors = 16;

// ---------------------------------------------------------------------------
// Client data on its way to a session.

// Blocks of client data a session's queue holds before the connection
// stops taking more from libssh.
inline constexpr size_t kClientQueueCapacity = 100;

// The largest data message a client may send, as libssh announces it.
inline constexpr size_t kClientMessageSize = 32768;

// The queue is also full at this many bytes: 100 of the largest messages.
// libssh accepts messages eight times that, which must not make the queue
// eight times as large.
inline constexpr size_t kClientQueueBytes = kClientQueueCapacity * kClientMessageSize;

// Held client data of one channel beyond this means the client ignored the
// window it was granted: libssh grants 1,280,000 bytes and tops it up once
// less than half is left, so a client that keeps to it never gets more than
// about 1.9 MB ahead of what the session took.
inline constexpr uint32_t kHeldLimit = 2 * 1280000;

// ---------------------------------------------------------------------------
// Sessions on a pseudo-terminal.

// One terminal read, and so one data message to the client at most.
inline constexpr size_t kPtyReadSize = 4096;

// Terminal reads per wake-up: fewer polls under bulk output, while the
// other descriptors of the connection still get their turn.
inline constexpr int kPtyReadsPerWake = 16;

// How long the terminal is still read once the relay is to end (the
// program ended, the queue closed): what the program wrote last goes out.
// After the program's end, counted from when output last moved.
inline constexpr std::chrono::milliseconds kDrainTime{100};

// A replaced session still writes what its queue holds, for as long as
// its program keeps taking it within this time, up to the limit below;
// then what is left is dropped. A program that never reads (raw mode,
// stopped) must not keep its terminal and its queue for ever.
inline constexpr std::chrono::milliseconds kReplacedGrace{500};
inline constexpr std::chrono::seconds kReplacedLimit{2};

// How long output still waiting when the relay is to end may hold it
// (from the start of the drain, or from the end; after the program's end,
// from when the client last took output): a key exchange under way
// finishes well within it, a client that keeps its window shut gets no
// more.
inline constexpr std::chrono::seconds kOutputGrace{5};

// The longest drain after a program's end while the client keeps taking
// output: the terminal holds at most some tens of kB then, which reach
// even a client at modem speed within it; a descendant of the program
// that keeps writing holds the session no longer.
inline constexpr std::chrono::seconds kDrainLimit{60};

// The most a drain after a program's end sends: more than a terminal holds
// (tens of kB), so a descendant that keeps writing to a quick client ends
// the session within moments, as the web terminal's drain does.
inline constexpr uint64_t kDrainBytes = 1024 * 1024;

// ---------------------------------------------------------------------------
// Sign-in.

// The largest record of libssh's packet capture kept during sign-in: more
// than the largest packet libssh takes (256 kB). A larger record is not
// kept; its packet is then known by its size alone.
inline constexpr uint64_t kCaptureLimit = 1 << 20;

// ---------------------------------------------------------------------------
// The configuration script.

// Lua 5.1's pattern matcher recurses once per quantifier or capture with
// no depth limit, so a long enough pattern overflows the C stack; the
// script's pattern functions refuse patterns with more such items.
inline constexpr size_t kMaxPatternDepth = 1000;

}  // namespace vorn::zuru
