/*
 * Exercises device_vector and the Stats counters without any real device. The vector tests follow
 * one record through resize and clear: the element count, the three extents, the byte size and the
 * host pointer have to move together, while the device fields stay as they were. Growth and
 * refusal are tried on the same record, so a stale pointer or extent would show. The last test
 * updates one Stats object from two threads.
 */
#include "device/device_memory.h"

#include <limits>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "util/guarded_allocator.h"

namespace vlt {
namespace {

TEST(DeviceMemory, ResizeSizesAndExtents) {
  device_vector<float4> rows;
  EXPECT_EQ(rows.data_type, TYPE_FLOAT);
  EXPECT_EQ(rows.data_elements, 4);
  ASSERT_NE(rows.resize(100), nullptr);
  // data_size is the element count, here 100, even though height and depth stay 0 for a
  // one-dimensional array. Code that multiplies the extents must not take those zeros literally.
  // The byte size is 100 * 4 * 4 = 1600.
  EXPECT_EQ(rows.data_size, 100u);
  EXPECT_EQ(rows.data_width, 100u);
  EXPECT_EQ(rows.data_height, 0u);
  EXPECT_EQ(rows.data_depth, 0u);
  EXPECT_EQ(rows.memory_size(), 1600u);

  device_vector<uchar4> image;
  uchar4 *first = image.resize(640, 480);
  EXPECT_EQ(image.data_size, 640u * 480u);
  EXPECT_EQ(image.memory_size(), 4u * 640u * 480u);
  EXPECT_EQ(image.resize(640, 480), first);  // same host array
  EXPECT_EQ(image.data_pointer, reinterpret_cast<uint64_t>(first));

  device_vector<half4> half_pixels;
  half_pixels.resize(10);
  EXPECT_EQ(half_pixels.memory_size(), 80u);

  // A size of 0 releases the host array and returns null, and the extents drop to 0 with it.
  EXPECT_EQ(image.resize(0), nullptr);
  EXPECT_EQ(image.data_pointer, 0u);
  EXPECT_EQ(image.data_size, 0u);
  EXPECT_EQ(image.data_width, 0u);
  EXPECT_EQ(image.data_height, 0u);
}

template <typename T> void ExpectElement(DataType type, int elements, uint64_t bytes) {
  device_vector<T> vector;
  EXPECT_EQ(vector.data_type, type);
  EXPECT_EQ(vector.data_elements, elements);
  // Three elements make memory_size depend on both the element count and the width: a uint4 gives
  // 3 * 16 = 48 bytes.
  vector.resize(3);
  EXPECT_EQ(vector.memory_size(), 3 * bytes);
}

TEST(DeviceMemory, ElementTypes) {
  ExpectElement<uchar>(TYPE_UCHAR, 1, 1);
  ExpectElement<uchar4>(TYPE_UCHAR, 4, 4);
  ExpectElement<uint>(TYPE_UINT, 1, 4);
  ExpectElement<uint4>(TYPE_UINT, 4, 16);
  ExpectElement<half>(TYPE_HALF, 1, 2);
  ExpectElement<half4>(TYPE_HALF, 4, 8);
  ExpectElement<float>(TYPE_FLOAT, 1, 4);
  ExpectElement<float2>(TYPE_FLOAT, 2, 8);
  ExpectElement<float4>(TYPE_FLOAT, 4, 16);
  EXPECT_EQ(datatype_size(TYPE_INT), 4u);
}

// Growth reallocates only beyond the capacity and keeps the first elements.
TEST(DeviceMemory, ResizeKeepsStorageWithinCapacity) {
  device_vector<uint> values;
  uint *first = values.resize(8);
  for (uint i = 0; i < 8; i++) {
    first[i] = i + 1;
  }
  EXPECT_EQ(values.resize(4), first);
  // Still below the capacity of 8, so the storage stays although the size grows from 4 to 6.
  EXPECT_EQ(values.resize(6, 1), first);
  EXPECT_EQ(values.data_size, 6u);
  EXPECT_EQ(values.data_width, 6u);
  EXPECT_EQ(values.data_height, 1u);
  uint *grown = values.resize(4000);
  ASSERT_NE(grown, nullptr);
  // Checks stop at four because the size was cut to 4 earlier; the values beyond that carry no
  // promise after regrowth.
  for (uint i = 0; i < 4; i++) {
    EXPECT_EQ(grown[i], i + 1);
  }
  EXPECT_EQ(values.data_pointer, reinterpret_cast<uint64_t>(grown));
}

TEST(DeviceMemory, ClearKeepsTheDeviceCopy) {
  device_vector<uint> flags;
  flags.resize(8);
  // A made-up handle is enough: clear touches the host side and must leave this value and the 32
  // bytes (8 * 4) recorded for it.
  flags.device_pointer = 1234;
  flags.device_size = flags.memory_size();
  flags.clear();
  EXPECT_EQ(flags.data_size, 0u);
  EXPECT_EQ(flags.data_pointer, 0u);
  EXPECT_EQ(flags.device_pointer, 1234u);
  EXPECT_EQ(flags.device_size, 32u);
}

// A refused allocation leaves every field as it was: the record never
// describes an array that does not exist.
TEST(DeviceMemory, RefusedResizeChangesNothing) {
  device_vector<float> values;
  float *p = values.resize(16, 2);
  const uint64_t pointer = values.data_pointer;
  // More than the allocator can ever give: refused before any allocation.
  EXPECT_THROW(values.resize(std::numeric_limits<size_t>::max() / 2), std::bad_alloc);
  EXPECT_EQ(values.data_size, 32u);
  EXPECT_EQ(values.data_width, 16u);
  EXPECT_EQ(values.data_height, 2u);
  EXPECT_EQ(values.data_pointer, pointer);
  EXPECT_EQ(values.host(), p);
  EXPECT_EQ(values.memory_size(), 128u);
}

TEST(DeviceMemory, StatsFromTwoThreads) {
  Stats stats;
  auto add = [&] {
    for (int i = 0; i < 1000; i++) {
      stats.mem_alloc(1);
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(stats.mem_used.load(), 2000u);
  // Nothing is freed while the threads run, so the peak has to equal the final total of 2 * 1000.
  // A lost update in either counter would leave it short.
  EXPECT_EQ(stats.mem_peak.load(), 2000u);
  stats.mem_free(500);
  EXPECT_EQ(stats.mem_used.load(), 1500u);
  EXPECT_EQ(stats.mem_peak.load(), 2000u);
  EXPECT_EQ(datatype_size(DataType(7)), 0u);
}

}  // namespace
}  // namespace vlt
