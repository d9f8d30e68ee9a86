/*
 * Checks how debug flags are derived from environment variables. The fixture empties the listed
 * variables before each test and puts the caller's values back afterwards, so the tests can edit
 * the environment freely. FlagsWith sets up a chosen environment and builds a fresh flags object
 * from it, while the last test compares such a local object with the one shared by the process.
 * The environment itself is process-wide state, so these tests must not run in parallel threads.
 */
#include "util/debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vlt {
namespace {

// The first five entries are also used by index: the CPU test pairs them with the levels AVX2,
// AVX, SSE4.1, SSE3 and SSE2 in this order, so new names belong after them.
const char *const kVariables[] = {
    "VELTRA_CPU_NO_AVX2",          "VELTRA_CPU_NO_AVX",
    "VELTRA_CPU_NO_SSE41",         "VELTRA_CPU_NO_SSE3",
    "VELTRA_CPU_NO_SSE2",          "VELTRA_CUDA_ADAPTIVE_COMPILE",
    "VELTRA_OPENCL_TEST",          "VELTRA_OPENCL_MEGA_KERNEL_TEST",
    "VELTRA_OPENCL_SPLIT_KERNEL_TEST", "VELTRA_OPENCL_DEBUG",
};

// Clears every variable the flags read and restores the caller's values.
class DebugFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : kVariables) {
      const char *value = getenv(name);
      if (value != nullptr) {
        // The strings are copied because the pointer from getenv need not stay valid once the
        // variable is removed. A variable set to the empty string is saved too, as set and unset
        // mean different things here.
        saved_.emplace_back(name, value);
      }
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Clearing comes first so that variables a test set, but the caller never had, do not leak
    // into later tests.
    for (const char *name : kVariables) {
      unsetenv(name);
    }
    for (const auto &entry : saved_) {
      setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
  }

  // Flags built from exactly the given variables.
  static DebugFlags FlagsWith(const std::vector<std::pair<const char *, const char *>> &vars) {
    // Earlier calls in the same test may have left variables behind, so the list is cleared before
    // the new ones are set.
    for (const char *name : kVariables) {
      unsetenv(name);
    }
    for (const auto &var : vars) {
      setenv(var.first, var.second, 1);
    }
    return DebugFlags();
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DebugFlagsTest, DefaultsWithEmptyEnvironment) {
  DebugFlags flags;
  EXPECT_TRUE(flags.cpu.avx2 && flags.cpu.avx && flags.cpu.sse41 && flags.cpu.sse3 &&
              flags.cpu.sse2);
  EXPECT_FALSE(flags.cuda.adaptive_compile);
  EXPECT_EQ(flags.opencl.device_type, DebugFlags::OpenCL::DEVICE_ALL);
  EXPECT_EQ(flags.opencl.kernel_type, DebugFlags::OpenCL::KERNEL_DEFAULT);
  EXPECT_FALSE(flags.opencl.debug);
}

TEST_F(DebugFlagsTest, EachCpuVariableSwitchesOffOnlyItsLevel) {
  // The empty value counts as set.
  for (const char *value : {"", "0", "1"}) {
    for (int i = 0; i < 5; i++) {
      SCOPED_TRACE(std::string(kVariables[i]) + "='" + value + "'");
      DebugFlags flags = FlagsWith({{kVariables[i], value}});
      const bool levels[5] = {flags.cpu.avx2, flags.cpu.avx, flags.cpu.sse41, flags.cpu.sse3,
                              flags.cpu.sse2};
      // Exactly one level may be off per run: with i = 1 the AVX entry must be false and the other
      // four true, so no level drags a lower or higher one with it.
      for (int j = 0; j < 5; j++) {
        EXPECT_EQ(levels[j], i != j) << "level " << j;
      }
    }
  }
}

TEST_F(DebugFlagsTest, OpenClDeviceTypeNamesAreExact) {
  const struct {
    const char *value;
    DebugFlags::OpenCL::DeviceType expected;
  } cases[] = {
      {"NONE", DebugFlags::OpenCL::DEVICE_NONE},
      {"ALL", DebugFlags::OpenCL::DEVICE_ALL},
      {"DEFAULT", DebugFlags::OpenCL::DEVICE_DEFAULT},
      {"CPU", DebugFlags::OpenCL::DEVICE_CPU},
      {"GPU", DebugFlags::OpenCL::DEVICE_GPU},
      {"ACCELERATOR", DebugFlags::OpenCL::DEVICE_ACCELERATOR},
      {"gpu", DebugFlags::OpenCL::DEVICE_ALL},
      {"GPU ", DebugFlags::OpenCL::DEVICE_ALL},
      {"", DebugFlags::OpenCL::DEVICE_ALL},
  };
  // Names match with case and spaces intact; "gpu", "GPU " and the empty string fall back to
  // DEVICE_ALL, the same result as with the variable unset.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    EXPECT_EQ(FlagsWith({{"VELTRA_OPENCL_TEST", c.value}}).opencl.device_type, c.expected);
  }
}

TEST_F(DebugFlagsTest, OpenClKernelTypeAndSwitches) {
  EXPECT_EQ(FlagsWith({{"VELTRA_OPENCL_SPLIT_KERNEL_TEST", ""}}).opencl.kernel_type,
            DebugFlags::OpenCL::KERNEL_SPLIT);
  EXPECT_EQ(FlagsWith({{"VELTRA_OPENCL_MEGA_KERNEL_TEST", ""}}).opencl.kernel_type,
            DebugFlags::OpenCL::KERNEL_MEGA);
  // Mega wins over split.
  EXPECT_EQ(FlagsWith({{"VELTRA_OPENCL_SPLIT_KERNEL_TEST", "1"},
                       {"VELTRA_OPENCL_MEGA_KERNEL_TEST", "1"}})
                .opencl.kernel_type,
            DebugFlags::OpenCL::KERNEL_MEGA);

  DebugFlags flags = FlagsWith({{"VELTRA_OPENCL_DEBUG", ""}, {"VELTRA_CUDA_ADAPTIVE_COMPILE", ""}});
  EXPECT_TRUE(flags.opencl.debug);
  EXPECT_TRUE(flags.cuda.adaptive_compile);
  // The CPU levels are independent of the GPU switches.
  EXPECT_TRUE(flags.cpu.avx2);
}

TEST_F(DebugFlagsTest, ResetRereadsButProcessRecordIsFixed) {
  // The shared object may have been built before SetUp cleared the environment, so its AVX2 value
  // is recorded instead of assumed to be true.
  const DebugFlags &global = debug_flags();
  const bool avx2_before = global.cpu.avx2;

  DebugFlags local;
  EXPECT_TRUE(local.cpu.avx2);
  setenv("VELTRA_CPU_NO_AVX2", "", 1);
  setenv("VELTRA_OPENCL_TEST", "CPU", 1);
  local.reset();
  EXPECT_FALSE(local.cpu.avx2);
  EXPECT_EQ(local.opencl.device_type, DebugFlags::OpenCL::DEVICE_CPU);

  // Neither the address nor the value may follow the variables set above; only the local object's
  // reset picks them up.
  EXPECT_EQ(&debug_flags(), &global);
  EXPECT_EQ(debug_flags().cpu.avx2, avx2_before);
}

}  // namespace
}  // namespace vlt
