#ifndef TESTS_DEVICE_OPENCL_POCL_H
#define TESTS_DEVICE_OPENCL_POCL_H

// The OpenCL device tests on the installed driver (PoCL), over small
// kernels of their own in a kernel directory and caches of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/program.h"
#include "device/device_opencl.h"
#include "util/debug.h"
#include "util/path.h"

namespace opencl_pocl {

inline size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline void WriteFile(const std::string &path, const std::string &text) {
  vlt::path_create_directories(path);
  std::ofstream(path, std::ios::binary) << text;
}

const char kProbeHeader[] = "#define PROBE_VALUE 7\n";

// " , __global const int *a0" ... for the 38 arrays, unused.
inline std::string ProbeArrays() {
  std::string arrays;
  for (int i = 0; i < 38; ++i) arrays += ", __global const int *a" + std::to_string(i);
  return arrays;
}

// The base and mega entry points with the device's argument lists (the
// 38 arrays unused), each leaving a trace of the arguments it got, and a
// probe; each a few lines.
inline std::string ProbeKernel() {
  const std::string arrays = ProbeArrays();
  return "#include \"probe.h\"\n"
         "__kernel void kernel_ocl_convert_to_byte(__constant int *data, __global float *px,\n"
         "    __global float *buf" + arrays + ", float scale, int sx, int sy, int sw, int sh,\n"
         "    int offset, int stride) {\n"
         "  int x = sx + get_global_id(0), y = sy + get_global_id(1);\n"
         "  if (x < sx + sw && y < sy + sh) px[offset + x + y * stride] = 1000.0f + scale; }\n"
         "__kernel void kernel_ocl_convert_to_half_float(__constant int *data, __global float *px,\n"
         "    __global float *buf" + arrays + ", float scale, int sx, int sy, int sw, int sh,\n"
         "    int offset, int stride) {\n"
         "  int x = sx + get_global_id(0), y = sy + get_global_id(1);\n"
         "  if (x < sx + sw && y < sy + sh) px[offset + x + y * stride] = 2000.0f + scale; }\n"
         "__kernel void kernel_ocl_shader(__constant int *data, __global const uint4 *in,\n"
         "    __global float4 *out, __global float *luma" + arrays + ", int type, int sx, int sw,\n"
         "    int offset, int sample) {\n"
         "  int x = sx + get_global_id(0);\n"
         "  if (x < sx + sw) { out[x] += (float4)((float)(sample + 1), (float)type, 0.0f,\n"
         "        (float)(offset + data[0]));\n"
         "    if (luma != 0) luma[x] = 5.0f; } }\n"
         "__kernel void kernel_ocl_bake(__constant int *data, __global const uint4 *in,\n"
         "    __global float4 *out" + arrays + ", int type, int filter, int sx, int sw,\n"
         "    int offset, int sample) {\n"
         "  int x = sx + get_global_id(0);\n"
         "  if (x < sx + sw) out[x] += (float4)((float)(sample + 1), (float)type, (float)filter,\n"
         "      (float)(offset + data[0])); }\n"
         "#ifdef __COMPILE_ONLY_MEGAKERNEL__\n"
         "__kernel void kernel_ocl_path_trace(__constant int *data, __global float *buf,\n"
         "    __global uint *rng" + arrays + ", int sample, int sx, int sy, int sw, int sh,\n"
         "    int offset, int stride) {\n"
         "  int x = sx + get_global_id(0), y = sy + get_global_id(1);\n"
         "  if (x < sx + sw && y < sy + sh) { int i = offset + x + y * stride;\n"
         "    buf[i] += data[0] + sample; rng[i] = sample; } }\n"
         "#endif\n"
         "__kernel void probe(__global int *o, __global const int *a, int w, int h) {\n"
         "  int x = get_global_id(0), y = get_global_id(1);\n"
         "  if (x < w && y < h) o[y * w + x] = a[0] + PROBE_VALUE * (y * w + x); }\n";
}

// Tests of these fixtures run each in a process of its own (as CTest runs
// them): the driver's switches, the kernel directory and the cache
// directory are read once per process.
class PoCLTest : public testing::Test {
 protected:
  static lumo_test::TempDir &Dir() {
    static lumo_test::TempDir dir;
    return dir;
  }

  // Sets the switch of the kernel form, the caches and the kernel
  // directory (with the probe kernel as its base program), and finds the
  // device; skips when this process cannot.
  void SetUpFor(vlt::DebugFlags::OpenCL::KernelType kernel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The OpenCL runtime is not instrumented; the sanitizer shards run many
    // tests in one process, without the suite's switch that turns it off.
    GTEST_SKIP() << "the OpenCL runtime is not instrumented";
#endif
    const bool split = kernel == vlt::DebugFlags::OpenCL::KERNEL_SPLIT;
    setenv(split ? "VELTRA_OPENCL_SPLIT_KERNEL_TEST" : "VELTRA_OPENCL_MEGA_KERNEL_TEST", "1", 1);
    unsetenv(split ? "VELTRA_OPENCL_MEGA_KERNEL_TEST" : "VELTRA_OPENCL_SPLIT_KERNEL_TEST");
    setenv("XDG_CACHE_HOME", Dir().Path("xdg").c_str(), 1);
    setenv("POCL_CACHE_DIR", Dir().Path("pocl").c_str(), 1);
    setenv("VELTRA_KERNEL_PATH", Dir().Path("kernel").c_str(), 1);
    WriteFile(Dir().Path("kernel/kernels/opencl/kernel.cl"), ProbeKernel());
    WriteFile(Dir().Path("kernel/kernels/opencl/probe.h"), kProbeHeader);
    if (vlt::debug_flags().opencl.device_type == vlt::DebugFlags::OpenCL::DEVICE_NONE)
      GTEST_SKIP() << "OpenCL is switched off";
    if (vlt::debug_flags().opencl.kernel_type != kernel ||
        vlt::path_get("kernel") != Dir().Path("kernel") ||
        vlt::path_user_get() != Dir().Path("xdg") + "/veltra")
      GTEST_SKIP() << "needs a process of its own (run it through CTest or with a filter)";
    if (!vlt::device_opencl_init()) GTEST_SKIP() << "no OpenCL driver library";
    vlt::vector<vlt::DeviceInfo> devices;
    vlt::device_opencl_info(devices);
    for (const vlt::DeviceInfo &d : devices) {
      if (d.description.find("pthread") != std::string::npos ||
          d.description.find("cpu") != std::string::npos || devices.size() == 1) {
        info_ = d;
        found_ = true;
        break;
      }
    }
    if (!found_) GTEST_SKIP() << "no OpenCL device";
  }

  std::string CacheDir() { return Dir().Path("xdg/veltra/cache"); }
  vlt::vector<std::string> CacheFiles() {
    vlt::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(CacheDir(), ec))
      files.push_back(e.path().string());
    return files;
  }

  vlt::DeviceInfo info_;
  bool found_ = false;
  vlt::Stats stats_;
};

}  // namespace opencl_pocl

#endif
