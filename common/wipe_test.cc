/*
 * Looks at the raw buffers of strings after WipeSecret and after moves of SecretText, up to the
 * capacity and not just the size. Lengths 7 and 100 cover text held inside the string object and
 * text on the heap.
 */
#include "common/wipe.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(WipeSecret, WipesTheWholeBufferNotOnlyTheText) {
  static const struct {
    size_t length, kept;
  } cases[] = {
      {7, 7},     // held inside the string
      {7, 0},
      {100, 100}, // on the heap
      {100, 10},  // shortened: the rest of the old text is still there
  };
  for (const auto& c : cases) {
    std::string text(c.length, 's');
    // Shrinking keeps the buffer, so old characters remain past the new size.
    text.resize(c.kept);
    // Taken before the wipe, to prove that the same memory was zeroed and not swapped for a fresh
    // buffer.
    const char* buffer = text.data();
    size_t capacity = text.capacity();
    ASSERT_GE(capacity, c.length);
    WipeSecret(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer) << "the buffer stays, wiped";
    EXPECT_TRUE(AllZero(buffer, capacity)) << c.length << " " << c.kept;
  }
}

TEST(SecretText, WhatItIsTakenOrMovedFromIsWiped) {
  for (size_t length : {7, 100}) {
    std::string source(length, 's');
    SecretText secret(std::move(source));
    EXPECT_EQ(secret.get(), std::string(length, 's'));
    // Reading `source` after the move is intended: a short text is copied out by a move, and its
    // bytes would otherwise remain here.
    EXPECT_TRUE(AllZero(source.data(), source.capacity())) << length;

    SecretText moved(std::move(secret));
    EXPECT_EQ(moved.get(), std::string(length, 's'));
    const std::string& left = secret.get();
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(AllZero(left.data(), left.capacity())) << length;

    SecretText copy(moved), assigned;
    // The operand is passed by value, so `copy` keeps its text.
    assigned = copy;
    EXPECT_EQ(assigned.get(), moved.get());
    assigned = SecretText(std::string("other"));
    EXPECT_EQ(assigned.get(), "other");
  }
}

}  // namespace
}  // namespace vorn
