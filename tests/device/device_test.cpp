#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "device/device.h"
#include "util/system.h"

namespace vlt {
namespace {

TEST(DeviceList, HoldsTheCpuAloneWithoutGpuDrivers) {
  vector<DeviceInfo> &devices = Device::available_devices();
  ASSERT_EQ(devices.size(), 1u);
  const DeviceInfo &cpu = devices[0];
  EXPECT_EQ(cpu.type, DEVICE_CPU);
  EXPECT_EQ(cpu.id, "CPU");
  EXPECT_EQ(cpu.num, 0);
  EXPECT_TRUE(cpu.advanced_shading);
  EXPECT_FALSE(cpu.pack_images);
  EXPECT_TRUE(cpu.multi_devices.empty());
  EXPECT_EQ(cpu.description, system_cpu_brand_string());
  EXPECT_FALSE(cpu.description.empty());

  // Cached: the same list until it is marked stale.
  devices[0].description = "marker";
  EXPECT_EQ(Device::available_devices()[0].description, "marker");
  Device::tag_update();
  EXPECT_EQ(Device::available_devices().size(), 1u);
  EXPECT_EQ(Device::available_devices()[0].description, system_cpu_brand_string());

  Device::free_memory();
  EXPECT_EQ(Device::available_devices().size(), 1u);
  EXPECT_EQ(Device::available_types(), (vector<DeviceType>{DEVICE_CPU, DEVICE_MULTI}));
}

TEST(DeviceTypes, TextForms) {
  const std::vector<std::pair<int, const char *>> names = {
      {DEVICE_NONE, ""},        {DEVICE_CPU, "cpu"},   {DEVICE_OPENCL, "opencl"},
      {DEVICE_CUDA, "cuda"},    {DEVICE_NETWORK, "network"}, {DEVICE_MULTI, "multi"},
      {7, ""},                  {-1, ""},
  };
  for (const auto &name : names) {
    EXPECT_EQ(Device::string_from_type(static_cast<DeviceType>(name.first)), name.second);
    if (name.second[0] != '\0') {
      EXPECT_EQ(Device::type_from_string(name.second), name.first);
    }
  }
  for (const char *unknown : {"CPU", "", "cpu ", "gpu"}) {
    EXPECT_EQ(Device::type_from_string(unknown), DEVICE_NONE) << unknown;
  }
}

TEST(DeviceInfo, CopiesSubDevicesDeeply) {
  DeviceInfo multi;
  multi.type = DEVICE_MULTI;
  multi.id = "CUDA_MULTI_0";
  DeviceInfo sub;
  sub.type = DEVICE_CUDA;
  sub.id = "CUDA_0";
  multi.multi_devices.push_back(sub);
  multi.multi_devices.push_back(sub);

  DeviceInfo copy = multi;
  multi.multi_devices[0].id = "changed";
  multi.multi_devices.pop_back();
  ASSERT_EQ(copy.multi_devices.size(), 2u);
  EXPECT_EQ(copy.multi_devices[0].id, "CUDA_0");
  EXPECT_EQ(copy.id, "CUDA_MULTI_0");
  EXPECT_EQ(copy.type, DEVICE_MULTI);
}

}  // namespace
}  // namespace vlt
