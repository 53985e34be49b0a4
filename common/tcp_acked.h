// How much of what a TCP socket sent its peer has acknowledged, from the
// kernel: it grows while the peer takes data in, and stops when the
// peer's receive buffer is full; how much the socket still holds for the
// peer; and whether the connection is over. In a file of its own because
// the kernel's header clashes with the C library's <netinet/tcp.h>.
#pragma once

#include <cstdint>

namespace vorn {

// 0 when the kernel cannot tell.
uint64_t BytesAcked(int fd);

// What the socket holds that the peer has not acknowledged yet, sent or
// not: kernel memory that stays after the close until the peer takes it.
// 0 when the kernel cannot tell. After a reset it may keep counting what
// will never leave: see ConnectionOver.
uint64_t BytesQueued(int fd);

// The peer reset the connection, or it failed: nothing the socket holds
// will reach the peer. A peer that only ended its own side (FIN) may still
// be reading, so that is not over.
bool ConnectionOver(int fd);

}  // namespace vorn
