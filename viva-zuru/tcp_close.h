// The end of a connection's socket: what it still holds for the client
// goes out while the client takes it, then the socket is closed. A client
// that takes nothing more gets a reset, which frees the kernel's memory at
// once instead of when TCP gives up on it, minutes later.
#pragma once

#include <chrono>

#include "common/fd.h"

namespace vorn::zuru {

// Sends the end of our data (after what the socket holds) at once, waits
// while the peer acknowledges what is left, then closes `socket`. The
// close resets when the peer took nothing for `without_progress`, when
// `limit` has passed since the start, or when `stop_fd` (if valid) becomes
// readable. Returns whether it reset. Blocks at most `limit`; returns at
// once when nothing is left, and as soon as the peer resets.
bool CloseWhenTaken(UniqueFd socket, int stop_fd, std::chrono::milliseconds without_progress,
                    std::chrono::milliseconds limit);

// Makes the close of `fd` a reset, dropping what it still holds.
void ResetOnClose(int fd);

}  // namespace vorn::zuru
