#include "viva-zuru/wiped_memory.h"

#include <alloca.h>
#include <malloc.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void Allocated(const volatile void*, size_t) {}

// Called before the block goes into the sanitizer's quarantine.
void Freed(const volatile void* p) {
  ::explicit_bzero(const_cast<void*>(p), __sanitizer_get_allocated_size(p));
}

[[maybe_unused]] const int kHooked = __sanitizer_install_malloc_and_free_hooks(&Allocated, &Freed);

}  // namespace

#else

extern "C" {

void __libc_free(void* p);
void* __libc_malloc(size_t size);

void free(void* p) noexcept {
  if (!p) return;
  ::explicit_bzero(p, malloc_usable_size(p));
  __libc_free(p);
}

// The C library's realloc frees a block it moves without our free.
void* realloc(void* p, size_t size) noexcept {
  if (!p) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  size_t have = malloc_usable_size(p);
  if (size <= have) return p;
  void* moved = __libc_malloc(size);
  if (!moved) return nullptr;
  ::memcpy(moved, p, have);
  free(p);
  return moved;
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

}  // extern "C"

#endif

namespace vorn::zuru {

// Without the sanitizer's checks: the wipe writes below the stack pointer.
[[gnu::noinline, gnu::no_sanitize_address]] size_t WipeThreadStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* end = nullptr;
  size_t size = 0;
  int rc = ::pthread_attr_getstack(&attr, &end, &size);
  ::pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  char here = 0;
  const auto top = reinterpret_cast<uintptr_t>(&here);
  const auto low = (reinterpret_cast<uintptr_t>(end) + page - 1) / page * page;
  if (rc != 0 || top <= low || top - low > size) return 0;
  // Only the pages the thread touched: the rest of the stack was never
  // used, and writing it would make it take memory. The lowest page stays
  // out, so the wipe below never reaches past the stack's end.
  uintptr_t deepest = top;
  unsigned char resident[64];
  for (uintptr_t at = low + page; at + page <= top && deepest == top;) {
    size_t pages = std::min<uintptr_t>(sizeof resident, (top - at) / page);
    if (::mincore(reinterpret_cast<void*>(at), pages * page, resident) != 0) return 0;
    for (size_t i = 0; i < pages; ++i) {
      if (resident[i] & 1) {
        deepest = at + i * page;
        break;
      }
    }
    at += pages * page;
  }
  if (deepest >= top) return 0;
  // Room taken below this frame, as deep as the thread went: a plain loop
  // wipes it, so that no call of ours lies below it meanwhile.
  size_t words = (top - deepest) / sizeof(uintptr_t);
  auto* room = static_cast<volatile uintptr_t*>(alloca(words * sizeof(uintptr_t)));
  for (size_t i = 0; i < words; ++i) room[i] = 0;
  return top - deepest;
}

}  // namespace vorn::zuru
