/*
 * Covers three areas of the OpenCL device code: loading the driver library, judging platforms and
 * devices, and building the text of the kernel options. Tables of inputs with expected results
 * drive most of it and need no driver. Tests that do need one skip themselves when the library is
 * absent. The loader keeps its function pointers in process-wide variables, so a load made by one
 * test is visible to those after it; the test of refused libraries therefore runs in a child
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device/device_opencl.h"
#include "device/device_intern.h"
#include "device/device_opencl_library.h"

namespace {

using vlt::DebugFlags;

// The rows sit on the edges of each run of codes. 0 to -19 and -30 to -68 have names, -20 to -29
// give an empty string, and other values give the unknown text, except -1001, which has a name
// although it lies far outside both runs.
TEST(OpenCLLibrary, ErrorNames) {
  const struct {
    int code;
    const char *name;
  } cases[] = {
      {0, "CL_SUCCESS"},
      {-1, "CL_DEVICE_NOT_FOUND"},
      {-5, "CL_OUT_OF_RESOURCES"},
      {-11, "CL_BUILD_PROGRAM_FAILURE"},
      {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
      {-20, ""},
      {-25, ""},
      {-29, ""},
      {-30, "CL_INVALID_VALUE"},
      {-42, "CL_INVALID_BINARY"},
      {-54, "CL_INVALID_WORK_GROUP_SIZE"},
      {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
      {-69, "Unknown OpenCL error"},
      {1, "Unknown OpenCL error"},
      {-1000, "Unknown OpenCL error"},
      {-1001, "CL_PLATFORM_NOT_FOUND_KHR"},
      {-2147483647 - 1, "Unknown OpenCL error"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(vlt::opencl_error_string(c.code), c.name) << c.code;
  }
  // Every assigned code has a name of its own.
  for (int code = -68; code <= 0; ++code) {
    // Both bounds are exclusive: -19 and -30 are named and must still be checked, while the ten
    // codes between them have no name.
    if (code < -19 && code > -30) continue;
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // test. The unknown text and the empty string both give npos and fail.
    EXPECT_EQ(std::string(vlt::opencl_error_string(code)).rfind("CL_", 0), 0u) << code;
  }
}

// A library that opens but lacks entry points counts as no library: the
// table stays empty, so no caller can reach a missing one. Checked in a
// fresh process, where no earlier test has loaded the real one.
int LoadMissingAndPartialLibraries() {
  // Each check returns its own number, which becomes the exit status of the child process. A
  // failure thus tells which step broke.
  if (vlt::opencl_library_entry_point_count() != 28) return 1;
  std::string missing;
  if (vlt::opencl_library_load_from({"libnot-an-opencl-library.so.7"}, &missing) != -1) return 2;
  // The library could not be opened at all, so no entry point was looked up and the name stays
  // empty. That tells this failure from the next one, where the name is filled in.
  if (!missing.empty()) return 3;
  if (vlt::opencl_library_load_from({LUMO_FAKE_OPENCL_PARTIAL}, &missing) != -1) return 4;
  // The partial library exports clGetPlatformIDs alone, so the first lookup succeeds and the
  // second one names the gap.
  if (missing != "clGetPlatformInfo") return 5;
  // The partial library does have clGetPlatformIDs, yet its pointer must be null too: the table is
  // filled completely or not at all.
  if (vlt::__clewGetPlatformIDs != nullptr || vlt::__clewEnqueueNDRangeKernel != nullptr)
    return 6;
  return 0;
}

TEST(OpenCLLibrary, RefusesMissingAndPartialLibraries) {
  // The threadsafe style runs the test binary again for the child instead of only forking. A plain
  // fork would inherit a table that an earlier test had already filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::_Exit ends the child without running exit handlers or static destructors, so the status
  // is exactly the returned number. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(std::_Exit(LoadMissingAndPartialLibraries()), testing::ExitedWithCode(0), "");
}

TEST(OpenCLLibrary, LoadsTheInstalledDriverOnce) {
  if (vlt::opencl_library_load() != 0) GTEST_SKIP() << "no OpenCL driver library";
  // Kept so that the end of the test can tell whether a later load replaced the pointer.
  const auto first = vlt::__clewGetPlatformIDs;
  EXPECT_NE(first, nullptr);
  EXPECT_NE(vlt::__clewEnqueueNDRangeKernel, nullptr);
  EXPECT_EQ(vlt::opencl_library_load(), 0);
  // Once loaded, another name is not looked at.
  EXPECT_EQ(vlt::opencl_library_load_from({LUMO_FAKE_OPENCL_PARTIAL}, nullptr), 0);
  // The partial library alone would give -1, so the 0 above comes from the earlier load, and the
  // unchanged pointer shows that the table was left as it was.
  EXPECT_EQ(vlt::__clewGetPlatformIDs, first);
}

// Both checks want at least version 1.1, but expect different beginnings: "OpenCL 1.2" passes for
// a platform and fails to parse for a device, while "OpenCL C 1.2" does the reverse.
TEST(OpenCLDiscovery, VersionChecks) {
  const struct {
    bool device;
    const char *text;
    bool ok;
    const char *error;
  } cases[] = {
      {false, "OpenCL 1.2 pocl 3.1", true, ""},
      {false, "OpenCL 1.1", true, ""},
      {false, "OpenCL 2.0 AMD", true, ""},
      {false, "OpenCL 3.0", true, ""},
      {false, "OpenCL 1.0", false, "OpenCL: platform version 1.1 or later required, found 1.0"},
      {false, "OpenCL 0.9", false, "OpenCL: platform version 1.1 or later required, found 0.9"},
      {false, "OpenCL C 1.2", false, "OpenCL: failed to parse platform version string (OpenCL C 1.2)."},
      {false, "", false, "OpenCL: failed to parse platform version string ()."},
      {true, "OpenCL C 1.2 pocl", true, ""},
      {true, "OpenCL C 1.1", true, ""},
      {true, "OpenCL C 1.0", false, "OpenCL: C version 1.1 or later required, found 1.0"},
      {true, "OpenCL 1.2", false, "OpenCL: failed to parse OpenCL C version string (OpenCL 1.2)."},
  };
  for (const auto &c : cases) {
    // Starts with old text because success is expected to leave an empty string: the check has to
    // clear it, not merely leave it alone.
    std::string error = "stale";
    const bool ok = c.device ? vlt::device_opencl_device_version_text_check(c.text, &error)
                             : vlt::device_opencl_platform_version_text_check(c.text, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // The error text is optional.
    EXPECT_EQ(c.device ? vlt::device_opencl_device_version_text_check(c.text, nullptr)
                       : vlt::device_opencl_platform_version_text_check(c.text, nullptr),
              c.ok);
  }
}

// Platform names must match exactly: "apple" in lower case and the AMD name with a trailing space
// get nothing. Advanced shading depends on the name alone, while support and the split default
// also look at the device type. That type is compared as a whole, so GPU and CPU combined (4 | 2 =
// 6) do not count as a GPU.
TEST(OpenCLDiscovery, PlatformPolicy) {
  const std::string amd = "AMD Accelerated Parallel Processing";
  const std::string pocl = "Portable Computing Language";
  const vlt::cl_device_type gpu = vlt::CL_DEVICE_TYPE_GPU, cpu = vlt::CL_DEVICE_TYPE_CPU;
  const struct {
    std::string platform;
    vlt::cl_device_type type;
    bool supported, advanced, split_default;
  } cases[] = {
      {amd, gpu, true, true, true},
      {amd, cpu, false, true, false},
      {amd, gpu | cpu, false, true, false},
      {"Apple", gpu, true, true, false},
      {"NVIDIA CUDA", gpu, false, true, false},
      {"Intel(R) OpenCL", gpu, false, true, false},
      {pocl, cpu, false, false, false},
      {"apple", gpu, false, false, false},
      {"AMD Accelerated Parallel Processing ", gpu, false, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vlt::device_opencl_device_type_supported(c.platform, c.type), c.supported)
        << c.platform;
    EXPECT_EQ(vlt::device_opencl_use_advanced_shading(c.platform), c.advanced) << c.platform;
    // Only the default setting consults the platform and type. The two forced settings below must
    // win in every row, even for platforms that are not supported.
    EXPECT_EQ(vlt::device_opencl_use_split_kernel_for(DebugFlags::OpenCL::KERNEL_DEFAULT,
                                                      c.platform, c.type),
              c.split_default)
        << c.platform;
    EXPECT_TRUE(vlt::device_opencl_use_split_kernel_for(DebugFlags::OpenCL::KERNEL_SPLIT,
                                                        c.platform, c.type));
    EXPECT_FALSE(vlt::device_opencl_use_split_kernel_for(DebugFlags::OpenCL::KERNEL_MEGA,
                                                         c.platform, c.type));
  }
  // Each single kind maps to one bit, so masks can be combined. NONE has no bit and so selects
  // nothing, while ALL sets the low 32 bits and includes every other kind.
  const struct {
    DebugFlags::OpenCL::DeviceType flag;
    vlt::cl_device_type mask;
  } masks[] = {
      {DebugFlags::OpenCL::DEVICE_NONE, 0},
      {DebugFlags::OpenCL::DEVICE_ALL, 0xFFFFFFFF},
      {DebugFlags::OpenCL::DEVICE_DEFAULT, 1},
      {DebugFlags::OpenCL::DEVICE_CPU, 2},
      {DebugFlags::OpenCL::DEVICE_GPU, 4},
      {DebugFlags::OpenCL::DEVICE_ACCELERATOR, 8},
  };
  for (const auto &m : masks) {
    EXPECT_EQ(vlt::device_opencl_device_type_mask(m.flag), m.mask) << int(m.flag);
  }
}

// The report lists every platform and device, offered or not; the list of
// usable devices keeps PoCL's CPU device out without the test switches.
TEST(OpenCLDiscovery, ReportAndUsableDevicesOnTheInstalledDriver) {
  if (!vlt::device_opencl_init()) GTEST_SKIP() << "OpenCL is off or has no driver library";
  const std::string report = vlt::device_opencl_capabilities();
  EXPECT_EQ(report.rfind("Number of platforms: ", 0), 0u) << report;
  EXPECT_NE(report.find("Platform #0\n\tPlatform Name: "), std::string::npos) << report;
  EXPECT_NE(report.find("\n\t\tDevice: #0\n\t\t\tDevice Name: "), std::string::npos) << report;
  EXPECT_NE(report.find("\t\t\tDevice OpenCL C Version: OpenCL C "), std::string::npos);
  // Begins with three entries, so the check for an empty list also fails if the call appends to
  // the old content or leaves it in place.
  vlt::vector<vlt::OpenCLUsableDevice> usable(3);
  vlt::device_opencl_usable_devices(usable);
  // An empty list can be expected only when no kernel form is forced and PoCL is the sole
  // platform. Numbering starts at 0, so "Platform #1" in the report would mean a second one, which
  // might offer a device.
  if (vlt::debug_flags().opencl.kernel_type == DebugFlags::OpenCL::KERNEL_DEFAULT &&
      report.find("Portable Computing Language") != std::string::npos &&
      report.find("Platform #1") == std::string::npos) {
    EXPECT_TRUE(usable.empty());
  }
}

// The defines name cached kernels too: their text and order are fixed.
TEST(DeviceRequestedFeatures, BuildOptions) {
  // Features are written in the negative: one that is on adds nothing, one that is off adds a
  // __NO_ define. With all of them on, only the three numbers remain. The experimental flag works
  // the other way round and appears only when set.
  vlt::DeviceRequestedFeatures all;
  all.max_closure = 64;
  all.max_nodes_group = 3;
  all.nodes_features = 15;
  all.use_hair = all.use_object_motion = all.use_camera_motion = all.use_baking = true;
  all.use_subsurface = all.use_volume = all.use_integrator_branched = true;
  all.use_patch_evaluation = true;
  vlt::DeviceRequestedFeatures negative;
  negative.experimental = true;
  negative.max_closure = -1;
  negative.max_nodes_group = -2;
  negative.nodes_features = -3;
  // Turning on one feature at a time shows that volume and subsurface each remove their own define
  // and not the other's.
  vlt::DeviceRequestedFeatures volume_only;
  volume_only.use_volume = true;
  vlt::DeviceRequestedFeatures subsurface_only;
  subsurface_only.use_subsurface = true;
  const struct {
    vlt::DeviceRequestedFeatures features;
    std::string options;
  } cases[] = {
      {all, "-D__NODES_MAX_GROUP__=3 -D__NODES_FEATURES__=15 -D__MAX_CLOSURE__=64"},
      {negative,
       "-D__KERNEL_EXPERIMENTAL__ -D__NODES_MAX_GROUP__=-2 -D__NODES_FEATURES__=-3 "
       "-D__MAX_CLOSURE__=-1 -D__NO_HAIR__ -D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ "
       "-D__NO_BAKING__ -D__NO_VOLUME__ -D__NO_SUBSURFACE__ -D__NO_BRANCHED_PATH__ "
       "-D__NO_PATCH_EVAL__"},
      {volume_only,
       "-D__NODES_MAX_GROUP__=0 -D__NODES_FEATURES__=0 -D__MAX_CLOSURE__=0 -D__NO_HAIR__ "
       "-D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ -D__NO_BAKING__ -D__NO_SUBSURFACE__ "
       "-D__NO_BRANCHED_PATH__ -D__NO_PATCH_EVAL__"},
      {subsurface_only,
       "-D__NODES_MAX_GROUP__=0 -D__NODES_FEATURES__=0 -D__MAX_CLOSURE__=0 -D__NO_HAIR__ "
       "-D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ -D__NO_BAKING__ -D__NO_VOLUME__ "
       "-D__NO_BRANCHED_PATH__ -D__NO_PATCH_EVAL__"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.features.get_build_options(), c.options);
  }
}

}  // namespace
