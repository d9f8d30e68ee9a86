/*
 * Checks the allocator that counts bytes in use, the containers built on it and the aligned
 * allocation functions. The counters are shared by the whole process, so the tests take a baseline
 * first and compare differences to it. Failure cases check that a refused request throws, or
 * returns null from aligned_malloc, and that the byte count is left as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "util/array.h"
#include "util/guarded_allocator.h"
#include "util/vector.h"

// Under the sanitizers a refused allocation must come back as null instead
// of aborting the test.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options()
{
  return "allocator_may_return_null=1";
}

namespace vlt {
namespace {

TEST(GuardedAllocator, CountsBytesUpAndDownExactly)
{
  const size_t before = guarded_mem_used();
  GuardedAllocator<float> alloc;
  float *p = alloc.allocate(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  // 1000 floats of 4 bytes add 4000; alignment padding is not counted.
  EXPECT_EQ(guarded_mem_used(), before + 4000);
  EXPECT_GE(guarded_mem_peak(), before + 4000);
  alloc.deallocate(p, 1000);
  EXPECT_EQ(guarded_mem_used(), before);
  // Freeing lowers the bytes in use but not the peak, which keeps its high-water mark.
  EXPECT_GE(guarded_mem_peak(), before + 4000);

  EXPECT_EQ(alloc.allocate(0), nullptr);
  EXPECT_EQ(guarded_mem_used(), before);
}

TEST(GuardedAllocator, VectorAndArrayGoThroughTheCounters)
{
  const size_t before = guarded_mem_used();
  {
    vector<double> v(100, 1.0);
    EXPECT_EQ(guarded_mem_used(), before + 800);
    array<int> a;
    a.resize(10);
    EXPECT_EQ(guarded_mem_used(), before + 840);
    a.reserve(20);
    // Growing to 20 ints replaces the 40-byte block with one of 80, so the total is 800 + 80, with
    // the old block no longer counted.
    EXPECT_EQ(guarded_mem_used(), before + 880);
    a.clear();
    // Clearing the array gives its storage back instead of keeping the capacity.
    EXPECT_EQ(guarded_mem_used(), before + 800);
  }
  EXPECT_EQ(guarded_mem_used(), before);
}

TEST(GuardedAllocator, RefusedAllocationRaisesBadAllocation)
{
  const size_t before = guarded_mem_used();
  GuardedAllocator<float> alloc;
  // One size the system refuses, one whose byte count does not fit size_t.
  for (const size_t n : {size_t(1) << 58, SIZE_MAX / 2}) {
    // 2^58 floats are 2^60 bytes, which still fits a 64-bit size_t; SIZE_MAX / 2 floats times 4
    // would wrap to a small number if multiplied unchecked.
    try {
      alloc.allocate(n);
      FAIL() << "allocation of " << n << " floats succeeded";
    }
    catch (const std::bad_alloc &e) {
      EXPECT_STREQ(e.what(), "bad allocation");
    }
  }
  EXPECT_EQ(guarded_mem_used(), before);

  array<uint8_t> a;
  // With one-byte elements the byte count itself fits size_t, so this refusal cannot come from the
  // multiplication. The array must stay empty after the throw.
  EXPECT_THROW(a.resize(SIZE_MAX - 8), std::bad_alloc);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
}

TEST(AlignedMalloc, HonoursAlignmentAndRejectsBadOnes)
{
  for (const size_t alignment : {1, 8, 16, 32, 64, 4096}) {
    for (const size_t size : {1, 3, 16, 1000}) {
      void *p = aligned_malloc(size, alignment);
      ASSERT_NE(p, nullptr) << size << " " << alignment;
      // Alignments below 16 are still expected to give 16.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (alignment < 16 ? 16 : alignment), 0u);
      std::memset(p, 0xAB, size);
      aligned_free(p);
    }
  }
  // 24 is not a power of two; the next size leaves no room above it for padding.
  EXPECT_EQ(aligned_malloc(16, 24), nullptr);
  EXPECT_EQ(aligned_malloc(SIZE_MAX - 4, 16), nullptr);
  aligned_free(nullptr);
}

TEST(GuardedAllocator, BlocksOfALineOrMoreStartOnALine)
{
  GuardedAllocator<float> alloc;
  const struct {
    size_t floats;
    uintptr_t alignment;
  } cases[] = {{1, 16}, {15, 16}, {16, 64}, {1000, 64}};
  // The line is 64 bytes: 15 floats are 60 bytes and need only 16-byte alignment, 16 floats reach
  // 64.
  for (const auto &c : cases) {
    float *p = alloc.allocate(c.floats);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.floats;
    alloc.deallocate(p, c.floats);
  }
}

}  // namespace
}  // namespace vlt
