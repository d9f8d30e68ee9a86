#ifndef TESTS_KERNEL_OPENCL_CONTEXT_H
#define TESTS_KERNEL_OPENCL_CONTEXT_H

// The machine's first OpenCL device (PoCL here) and the kernel sources as
// copied next to the program. Programs are built with the kernel resource
// directory as their include path: pasting the includes in as text repeats
// every shared header at each of its includes, hundreds of megabytes that
// the compiler would spend minutes on.

#ifdef LUMO_HAVE_OPENCL

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <string>

#include "util/path.h"

namespace lumo_test {

inline std::string KernelResourceDir() {
  return std::string(LUMO_BINARY_DIR) + "/kernel";
}

struct OpenCL {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  ~OpenCL() {
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
  }
  bool Open() {
#if defined(__SANITIZE_ADDRESS__)
    // The OpenCL compiler is not instrumented and would spend the sanitizer
    // run compiling; the release run checks these kernels.
    return false;
#endif
    cl_uint count = 0;
    if (clGetPlatformIDs(1, &platform, &count) != CL_SUCCESS || count == 0) return false;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, &count) != CL_SUCCESS ||
        count == 0)
      return false;
    cl_int err;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return false;
    queue = clCreateCommandQueue(context, device, 0, &err);
    return err == CL_SUCCESS;
  }
  // Builds source whose includes name files of the kernel resource
  // directory; null after a failed build, whose log then goes to `log`.
  cl_program Build(const std::string &source, const char *options, std::string &log) {
    const char *text = source.c_str();
    size_t length = source.size();
    cl_int err;
    cl_program program = clCreateProgramWithSource(context, 1, &text, &length, &err);
    if (err != CL_SUCCESS) return nullptr;
    // Tests compare within a tolerance: unoptimised code builds many times
    // faster, and the whole kernel is in every test program.
    const std::string all =
        std::string(options ? options : "") + " -cl-opt-disable -I" + KernelResourceDir();
    if (clBuildProgram(program, 1, &device, all.c_str(), nullptr, nullptr) != CL_SUCCESS) {
      size_t size = 0;
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
      log.assign(size, '\0');
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
      clReleaseProgram(program);
      return nullptr;
    }
    return program;
  }
};

inline std::string KernelSource() {
  std::string source;
  EXPECT_TRUE(vlt::path_read_text(KernelResourceDir() + "/kernels/opencl/kernel.cl", source));
  return source;
}

}  // namespace lumo_test

#endif

#endif
