#include "viva-zuru/wiped_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

constexpr std::string_view kSecret = "a password nobody may find again";

TEST(WipedMemory, FreedBlocksAreWipedBeforeTheAllocatorTakesThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine never hands a freed block out again at once";
#endif
  // The C library hands the block just freed out again for the same size;
  // its first bytes then hold the allocator's own links.
  for (size_t size : {size_t{48}, size_t{200}, size_t{4000}}) {
    for (bool moved_by_realloc : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (moved_by_realloc ? ", moved by realloc" : ", freed"));
      auto* block = static_cast<char*>(std::malloc(size));
      ASSERT_TRUE(block);
      for (size_t i = 0; i + kSecret.size() <= size; i += kSecret.size())
        std::memcpy(block + i, kSecret.data(), kSecret.size());
      if (moved_by_realloc) {
        auto* grown = static_cast<char*>(std::realloc(block, size * 64));
        ASSERT_TRUE(grown);
        ASSERT_NE(grown, block);
        std::free(grown);
      } else {
        std::free(block);
      }
      auto* again = static_cast<char*>(std::malloc(size));
      ASSERT_EQ(again, block);
      std::string_view seen(again + 16, size - 16);
      EXPECT_EQ(seen.find_first_not_of('\0'), std::string_view::npos);
      std::free(again);
    }
  }
}

// Leaves the secret in a frame of its own deep in the stack.
[[gnu::noinline]] void LeaveSecretOnTheStack() {
  volatile char room[4096];
  for (size_t i = 0; i < sizeof room; ++i) room[i] = kSecret[i % kSecret.size()];
}

void* ThreadBody(void* wipe) {
  LeaveSecretOnTheStack();
  if (*static_cast<bool*>(wipe)) WipeThreadStack();
  return nullptr;
}

TEST(WipedMemory, AThreadWipesWhatItLeftOnItsStack) {
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "wiped" : "not wiped");
    // A stack of the test's own, so it can be read after the thread ended.
    constexpr size_t kSize = 256 * 1024;
    void* stack = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &ThreadBody, &wipe), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::string_view bytes(static_cast<const char*>(stack), kSize);
    // Not wiped, the secret is there: the look would see it.
    EXPECT_EQ(bytes.find(kSecret) != std::string_view::npos, !wipe);
    munmap(stack, kSize);
  }
}

}  // namespace
}  // namespace vorn::zuru
