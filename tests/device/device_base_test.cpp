#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fake_device.h"
#include "device/device.h"

namespace vlt {
namespace {

TEST(DeviceBase, DisplayPixelsCopyByTheirElementSize) {
  test::FakeDevice device;
  device_vector<half4> half_pixels;
  device_vector<uchar4> byte_pixels;
  half_pixels.resize(16, 8);
  byte_pixels.resize(16, 8);
  device.pixels_alloc(half_pixels);
  device.pixels_copy_from(half_pixels, 2, 16, 3);
  device.draw_pixels(byte_pixels, 0, 16, 8, 0, 0, 16, 8, false, DisplayDrawCallbacks());
  device.pixels_free(half_pixels);
  // The fake logs each pixel slot, then the base slot's memory call.
  const std::vector<std::string> ops = {"pixels_alloc",     "mem_alloc",
                                        "pixels_copy_from", "mem_copy_from",
                                        "pixels_copy_from", "mem_copy_from",
                                        "pixels_free",      "mem_free"};
  EXPECT_EQ(device.ops(), ops);
  EXPECT_EQ(device.mem_types[0], MEM_READ_WRITE);
  EXPECT_EQ(device.calls[3].bytes, 16u * 3u * 8u);
  EXPECT_EQ(device.calls[5].bytes, 16u * 8u * 4u);
  EXPECT_EQ(device.live_memory(), 0u);

  // Base answers of a device without a shading system or tiles.
  EXPECT_EQ(device.shading_system_memory(), nullptr);
  EXPECT_TRUE(device.load_kernels(DeviceRequestedFeatures()));
  EXPECT_EQ(device.device_number(&device), 0);
  EXPECT_FALSE(device.have_error());
  device.fail_on("mem_zero");
  device.mem_zero(byte_pixels);
  EXPECT_TRUE(device.have_error());
}

}  // namespace
}  // namespace vlt
