/*
 * Checks the storage behaviour of array: how capacity grows and shrinks, when the data pointer
 * survives, and who owns the memory after copies, moves and steal_data. Two tests compare
 * guarded_mem_used before and after, so a leaked or wrongly counted block shows up as a
 * difference.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "util/array.h"
#include "util/guarded_allocator.h"
#include "util/types.h"

namespace vlt {
namespace {

static_assert(sizeof(array<float>) == 24, "array sockets rely on data, size, capacity");
static_assert(sizeof(array<float4>) == 24, "array sockets rely on data, size, capacity");

TEST(Array, PushBackGrowsByOnePointTwo)
{
  // Each growth reserves (size + 1) * 1.2 elements, truncated.
  const size_t expected[] = {1, 2, 3, 4, 6, 6, 8, 8, 10, 10, 13, 13, 13, 16};
  array<int> a;
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
    a.push_back(int(i));
    // Capacity changes only when the array is full. The fifth push finds 4 of 4 used and reserves
    // 5 * 1.2 = 6, so the sixth fits without growing.
    EXPECT_EQ(a.capacity(), expected[i]) << "after push " << i + 1;
    EXPECT_EQ(a.size(), i + 1);
  }
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i], int(i));
  }
}

TEST(Array, PushBackOfOwnElementSurvivesGrowth)
{
  array<float4> a;
  a.push_back(make_float4(1, 2, 3, 4));
  for (int i = 0; i < 20; i++) {
    a.push_back(a[0]);  // a[0] lives in the storage that the growth releases
  }
  for (const float4 &v : a) {
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.w, 4.0f);
  }
}

TEST(Array, ResizeAndReserve)
{
  const size_t before = guarded_mem_used();
  array<int> a;
  int *data = a.resize(10);
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 10; i++) {
    data[i] = i;
  }
  EXPECT_EQ(a.resize(10), data);

  a.resize(4);  // shrinking keeps the storage
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.capacity(), 10u);
  EXPECT_EQ(a.data(), data);

  a.reserve(5);  // already large enough
  EXPECT_EQ(a.capacity(), 10u);
  a.reserve(40);
  EXPECT_EQ(a.capacity(), 40u);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a[3], 3);

  // Growth by resize is exact, without the extra fifth of push_back, and the fill value reaches
  // only the new elements from index 4 on.
  a.resize(50, 7);
  EXPECT_EQ(a.capacity(), 50u);
  EXPECT_EQ(a[3], 3);
  EXPECT_EQ(a[4], 7);
  EXPECT_EQ(a[49], 7);

  // Unlike the shrink to 4, a size of zero gives the storage back.
  EXPECT_EQ(a.resize(0), nullptr);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(guarded_mem_used(), before);
}

TEST(Array, StealCopyAndCompare)
{
  const size_t before = guarded_mem_used();
  array<uint8_t> a;
  for (int i = 0; i < 5; i++) {
    a.push_back(uint8_t(i));
  }
  const uint8_t *data = a.data();

  // Stealing from itself has to change nothing; freeing its own block first would lose the data.
  a.steal_data(a);
  EXPECT_EQ(a.data(), data);
  EXPECT_EQ(a.size(), 5u);

  array<uint8_t> b;
  b.push_back(9);
  b.steal_data(a);
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);

  array<uint8_t> c(b);
  EXPECT_TRUE(c == b);
  EXPECT_NE(c.data(), b.data());
  c[4] = 42;
  EXPECT_TRUE(c != b);
  c = c;
  EXPECT_EQ(c[4], 42);
  c = a;  // copying an empty array releases the storage
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_TRUE(c == a);

  array<uint8_t> d(std::move(b));
  EXPECT_EQ(d.data(), data);
  EXPECT_EQ(b.data(), nullptr);

  // By now a, b and c hold no storage, so d owns the last block and clearing it must bring the
  // counter back to its start.
  d.clear();
  EXPECT_EQ(guarded_mem_used(), before);
}

}  // namespace
}  // namespace vlt
