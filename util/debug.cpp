/*
 * Turns environment variables into switches for the CPU, CUDA and OpenCL back ends. Each group
 * fills itself by calling its own reset when constructed, and DebugFlags::reset reads the
 * environment again for all three. Other code gets one shared read-only instance from debug_flags.
 */
#include "util/debug.h"

#include <cstdlib>
#include <cstring>

#include "util/logging.h"

namespace vlt {

namespace {

// Only presence counts: a variable set to "0" or to nothing is still set.
bool env_set(const char *name) {
  return getenv(name) != nullptr;
}

}  // namespace

DebugFlags::CPU::CPU() {
  reset();
}

void DebugFlags::CPU::reset() {
  // Checked from the highest level down so the log reads in that order.
#define CHECK_CPU_FLAG(flag, name) \
  do { \
    flag = true; \
    if (env_set("VELTRA_CPU_NO_" name)) { \
      VLOG(1) << "Disabling " << #flag << " instruction set."; \
      flag = false; \
    } \
  } while (0)

  CHECK_CPU_FLAG(avx2, "AVX2");
  CHECK_CPU_FLAG(avx, "AVX");
  CHECK_CPU_FLAG(sse41, "SSE41");
  CHECK_CPU_FLAG(sse3, "SSE3");
  CHECK_CPU_FLAG(sse2, "SSE2");

#undef CHECK_CPU_FLAG
}

DebugFlags::CUDA::CUDA() {
  reset();
}

void DebugFlags::CUDA::reset() {
  adaptive_compile = env_set("VELTRA_CUDA_ADAPTIVE_COMPILE");
}

DebugFlags::OpenCL::OpenCL() {
  reset();
}

void DebugFlags::OpenCL::reset() {
  device_type = DEVICE_ALL;
  kernel_type = KERNEL_DEFAULT;

  // Exact names only; anything else keeps every device.
  if (const char *device = getenv("VELTRA_OPENCL_TEST")) {
    static const struct {
      const char *name;
      DeviceType type;
    } names[] = {
        {"NONE", DEVICE_NONE},
        {"ALL", DEVICE_ALL},
        {"DEFAULT", DEVICE_DEFAULT},
        {"CPU", DEVICE_CPU},
        {"GPU", DEVICE_GPU},
        {"ACCELERATOR", DEVICE_ACCELERATOR},
    };
    for (const auto &entry : names) {
      if (strcmp(device, entry.name) == 0) {
        device_type = entry.type;
        break;
      }
    }
  }

  // The mega kernel wins when both variables are set.
  if (env_set("VELTRA_OPENCL_MEGA_KERNEL_TEST")) {
    kernel_type = KERNEL_MEGA;
  } else if (env_set("VELTRA_OPENCL_SPLIT_KERNEL_TEST")) {
    kernel_type = KERNEL_SPLIT;
  }

  debug = env_set("VELTRA_OPENCL_DEBUG");
}

// Empty because the members' constructors have already read the environment.
DebugFlags::DebugFlags() {}

void DebugFlags::reset() {
  cpu.reset();
  cuda.reset();
  opencl.reset();
}

const DebugFlags &debug_flags() {
  // Built on the first call, so environment changes made after that do not show up here.
  static const DebugFlags flags;
  return flags;
}

}  // namespace vlt
