// No secret of a sign-in outlives its connection in the server's memory.
// Whatever is freed, by us or by a library, is wiped first: libssh wipes
// its copies of a password only up to the first NUL, and the buffers of
// its packet capture not at all, and libpam's modules free what they like.
// The programs define free and realloc for that (wiped_memory.cc), so they
// take the place of the C library's for every library of the process;
// under AddressSanitizer its allocator's free hook does the wiping.
// What a connection's thread left on its stack is wiped by the thread
// itself before it ends: ended threads' stacks are kept for new threads.
#pragma once

#include <cstddef>

namespace vorn::zuru {

// Zeroes the calling thread's stack below the caller's frame, as deep as
// the thread ever went (the pages it touched). Returns that depth in
// bytes: how much stack the thread used. Safe from any thread; the
// caller's own frame is left alone.
size_t WipeThreadStack();

}  // namespace vorn::zuru
