/*
 * Tests the general device interface: the list of devices, the names of their types, the factory,
 * and the texts that describe features and capabilities. The device list is a cache shared by the
 * whole process and handed out by reference, so a change made through that reference stays until
 * the list is rebuilt. Expected values that depend on the machine, such as the processor name or
 * the OpenCL part of the report, are taken from the same queries at run time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "device/device_intern.h"
#include "util/debug.h"
#include "util/string.h"
#include "util/system.h"

namespace vlt {
namespace {

// An OpenCL driver may be present, but offers nothing without the kernel
// test switches.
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
  // The marker was written through the reference returned above. Finding it again shows that the
  // call handed out the same list without rebuilding it.
  EXPECT_EQ(Device::available_devices()[0].description, "marker");
  Device::tag_update();
  EXPECT_EQ(Device::available_devices().size(), 1u);
  // The processor name is back in place of the marker, so the list was really built anew.
  EXPECT_EQ(Device::available_devices()[0].description, system_cpu_brand_string());

  // Freeing the list does not end its use: the next call has to fill it again.
  Device::free_memory();
  EXPECT_EQ(Device::available_devices().size(), 1u);
  // OpenCL counts as a type as soon as its driver library loads, even though the device list above
  // holds the CPU alone. The order is fixed, with the multi-device last.
  vector<DeviceType> types = {DEVICE_CPU};
  if (device_opencl_init()) types.push_back(DEVICE_OPENCL);
  types.push_back(DEVICE_MULTI);
  EXPECT_EQ(Device::available_types(), types);
}

TEST(DeviceTypes, TextForms) {
  // 7 and -1 have no name and must give an empty text like DEVICE_NONE.
  const std::vector<std::pair<int, const char *>> names = {
      {DEVICE_NONE, ""},        {DEVICE_CPU, "cpu"},   {DEVICE_OPENCL, "opencl"},
      {DEVICE_CUDA, "cuda"},    {DEVICE_NETWORK, "network"}, {DEVICE_MULTI, "multi"},
      {7, ""},                  {-1, ""},
  };
  for (const auto &name : names) {
    EXPECT_EQ(Device::string_from_type(static_cast<DeviceType>(name.first)), name.second);
    // Only named types can make the round trip. An empty text reads back as DEVICE_NONE, which
    // would not match 7 or -1.
    if (name.second[0] != '\0') {
      EXPECT_EQ(Device::type_from_string(name.second), name.first);
    }
  }
  // Names are matched exactly: upper case and a trailing space are both refused.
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
  // The original is changed after the copy, once inside an element and once in the length. A copy
  // that shared its sub-devices would show one or both changes.
  multi.multi_devices[0].id = "changed";
  multi.multi_devices.pop_back();
  ASSERT_EQ(copy.multi_devices.size(), 2u);
  EXPECT_EQ(copy.multi_devices[0].id, "CUDA_0");
  EXPECT_EQ(copy.id, "CUDA_MULTI_0");
  EXPECT_EQ(copy.type, DEVICE_MULTI);
}

// Only kinds that exist here are made: no CPU device yet, no CUDA driver, no
// OpenCL device offered without the kernel test switches, and the
// multi-device needs two GPUs of a kind.
TEST(DeviceFactory, MakesNoDeviceOfAMissingKind) {
  Stats stats;
  // The last two values, 6 and -1, name no type; the factory must return null for them as well.
  for (int type : {int(DEVICE_NONE), int(DEVICE_OPENCL), int(DEVICE_CUDA), int(DEVICE_NETWORK),
                   int(DEVICE_MULTI), 6, -1}) {
    DeviceInfo info;
    info.type = static_cast<DeviceType>(type);
    Device *device = Device::create(info, stats, true);
    EXPECT_EQ(device, nullptr) << type;
    // Deleting null does nothing. This matters only when the expectation above fails, so that an
    // unexpected device is not leaked.
    delete device;
  }
  EXPECT_FALSE(device_cuda_init());
  // Failed attempts must leave no memory on the books.
  EXPECT_EQ(stats.mem_used.load(), 0u);
}

std::vector<std::string> FeatureLines(const DeviceRequestedFeatures &features) {
  std::ostringstream text;
  text << features;
  std::vector<std::string> lines;
  string_split(lines, text.str(), "\n", false);
  // The last line must end in a newline too. The count of twelve lines below shows that this adds
  // no empty entry at the end.
  EXPECT_EQ(text.str().back(), '\n');
  return lines;
}

TEST(DeviceRequestedFeatures, TwelveLines) {
  const std::vector<std::string> off = {
      "Experimental features: Off", "Max closure count: 0",       "Max nodes group: 0",
      "Nodes features: 0",          "Use hair: False",            "Use object motion: False",
      "Use camera motion: False",   "Use Baking: False",          "Use Subsurface: False",
      "Use Volume: False",          "Use Branched Integrator: False",
      "Use Patch Evaluation: False"};
  EXPECT_EQ(FeatureLines(DeviceRequestedFeatures()), off);

  DeviceRequestedFeatures on;
  on.experimental = true;
  on.max_closure = 64;
  on.max_nodes_group = 3;
  on.nodes_features = 15;
  on.use_hair = on.use_object_motion = on.use_camera_motion = on.use_baking = true;
  on.use_subsurface = on.use_volume = on.use_integrator_branched = true;
  on.use_patch_evaluation = true;
  const std::vector<std::string> lines = FeatureLines(on);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Experimental features: On");
  EXPECT_EQ(lines[1], "Max closure count: 64");
  EXPECT_EQ(lines[2], "Max nodes group: 3");
  EXPECT_EQ(lines[3], "Nodes features: 15");
  for (size_t i = 4; i < 12; i++) {
    // Builds the expected line from the one for the off state by removing the five letters of
    // "False": "Use hair: False" becomes "Use hair: True". The loop starts at 4 because the lines
    // before that do not hold True or False.
    EXPECT_EQ(lines[i], off[i].substr(0, off[i].size() - 5) + "True");
  }
}

TEST(DeviceCapabilities, FollowTheInstructionSetQueries) {
  struct Case {
    bool sse2, sse3, sse41, avx, avx2;
    const char *text;
  };
  // Each level is reported on its own, without implying lower ones: the fourth row has AVX2 but
  // neither SSE2 nor AVX. It also shows that a missing first entry leaves no leading space.
  const Case cases[] = {
      {true, true, true, true, true, "SSE2 SSE3 SSE41 AVX AVX2"},
      {true, true, true, true, false, "SSE2 SSE3 SSE41 AVX"},
      {true, true, false, false, false, "SSE2 SSE3"},
      {false, true, true, false, true, "SSE3 SSE41 AVX2"},
      {false, false, false, false, false, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(device_cpu_capabilities(c.sse2, c.sse3, c.sse41, c.avx, c.avx2), c.text);
  }

  // The switch of one level takes that level alone out of the text.
  CPUCapabilities all;
  // A made-up processor with every level, so the result depends on the switches and not on the
  // machine running the test.
  all.sse = all.sse2 = all.sse3 = all.ssse3 = all.sse41 = all.avx = true;
  all.f16c = all.avx2 = all.fma3 = all.bmi1 = all.bmi2 = true;
  auto text = [&all](const DebugFlags &flags) {
    return device_cpu_capabilities(
        system_cpu_support_sse2(flags, all), system_cpu_support_sse3(flags, all),
        system_cpu_support_sse41(flags, all), system_cpu_support_avx(flags, all),
        system_cpu_support_avx2(flags, all));
  };
  const char *set = std::getenv("VELTRA_CPU_NO_AVX2");
  // Copied because changing the environment may invalidate the pointer from getenv. After this,
  // the pointer serves only to tell whether the variable was set, which an empty string could not
  // show.
  const std::string previous = set != nullptr ? set : "";
  unsetenv("VELTRA_CPU_NO_AVX2");
  // A new DebugFlags is made after each change of the variable, so no earlier state is carried
  // over.
  EXPECT_EQ(text(DebugFlags()), "SSE2 SSE3 SSE41 AVX AVX2");
  setenv("VELTRA_CPU_NO_AVX2", "1", 1);
  EXPECT_EQ(text(DebugFlags()), "SSE2 SSE3 SSE41 AVX");
  // Restores the caller's setting, since the environment is shared with the tests that run later
  // in this process.
  if (set != nullptr) {
    setenv("VELTRA_CPU_NO_AVX2", previous.c_str(), 1);
  }
  else {
    unsetenv("VELTRA_CPU_NO_AVX2");
  }

  // From here on the real processor and the process's own flags are used. The form without
  // arguments must agree with the separate queries.
  const std::string cpu = device_cpu_capabilities(
      system_cpu_support_sse2(), system_cpu_support_sse3(), system_cpu_support_sse41(),
      system_cpu_support_avx(), system_cpu_support_avx2());
  EXPECT_EQ(device_cpu_capabilities(), cpu);
  std::string report = "CPU device capabilities: " + cpu + "\n";
  // The OpenCL part, set off by a blank line, is expected only when the driver library loads.
  if (device_opencl_init()) {
    report += "\nOpenCL device capabilities:\n" + device_opencl_capabilities();
  }
  EXPECT_EQ(Device::device_capabilities(), report);
}

}  // namespace
}  // namespace vlt
