/*
 * Starts pthreads with a given stack size, either detached or joined before the call returns. Both
 * public functions go through StartThread, which passes on the pthread error number.
 */
#include "viva-zuru/threads.h"

#include <pthread.h>

namespace vorn::zuru {
namespace {

int StartThread(size_t stack, bool detached, pthread_t* thread, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err != 0) return err;
  if (detached) (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A size the system refuses, such as one below PTHREAD_STACK_MIN, ends here with its error and
  // no thread.
  err = ::pthread_attr_setstacksize(&attr, stack);
  if (err == 0) err = ::pthread_create(thread, &attr, run, arg);
  ::pthread_attr_destroy(&attr);
  return err;
}

void* RunFunction(void* f) {
  (*static_cast<const std::function<void()>*>(f))();
  return nullptr;
}

}  // namespace

int StartDetachedThread(size_t stack, void* (*run)(void*), void* arg) {
  pthread_t thread;
  return StartThread(stack, true, &thread, run, arg);
}

int RunOnOwnStack(size_t stack, const std::function<void()>& f) {
  pthread_t thread;
  int err = StartThread(stack, false, &thread, &RunFunction,
                        const_cast<std::function<void()>*>(&f));
  // The thread holds only the address of f, so the join also keeps f alive while it runs.
  if (err == 0) ::pthread_join(thread, nullptr);
  return err;
}

}  // namespace vorn::zuru
