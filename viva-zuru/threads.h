// Threads with a stack of a chosen size: a connection's thread needs little
// (limits.h), while the configuration script may go deep.
#pragma once

#include <cstddef>
#include <functional>

namespace vorn::zuru {

// Starts `run(arg)` on a detached thread with a stack of `stack` bytes;
// 0, or the error number when there is no thread for it.
int StartDetachedThread(size_t stack, void* (*run)(void*), void* arg);

// Runs `f` on a thread of its own with a stack of `stack` bytes and waits
// for it; 0, or the error number when there is no thread for it (then `f`
// does not run).
int RunOnOwnStack(size_t stack, const std::function<void()>& f);

}  // namespace vorn::zuru
