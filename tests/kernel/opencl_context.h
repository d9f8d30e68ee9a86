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
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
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

// The buffers of one launch, released with it: what the kernel takes
// first, then the context's arrays in their declared order. An empty
// buffer gets 16 bytes, since OpenCL has no buffers of size 0.
struct LaunchBuffers {
  explicit LaunchBuffers(OpenCL &cl) : cl(cl) {}
  ~LaunchBuffers() {
    for (cl_mem m : mems) clReleaseMemObject(m);
  }
  LaunchBuffers(const LaunchBuffers &) = delete;
  LaunchBuffers &operator=(const LaunchBuffers &) = delete;

  // Copies `host` when given; without it the buffer starts undefined.
  cl_mem Add(size_t bytes, const void *host, cl_mem_flags flags) {
    cl_int err;
    const bool copy = host != nullptr && bytes > 0;
    cl_mem m = clCreateBuffer(cl.context, flags | (copy ? CL_MEM_COPY_HOST_PTR : 0),
                              bytes > 0 ? bytes : 16, copy ? const_cast<void *>(host) : nullptr,
                              &err);
    EXPECT_EQ(err, CL_SUCCESS);
    mems.push_back(m);
    return m;
  }
  void AddArrays(const vlt::KernelContext &kg) {
#define KERNEL_ARRAY(type, name) \
  Add(size_t(kg.__##name.width) * sizeof(*kg.__##name.data), kg.__##name.data, CL_MEM_READ_ONLY);
    KERNEL_ARRAYS
#undef KERNEL_ARRAY
  }
  // Binds buffers [first, end) to the kernel's next arguments.
  void SetArgs(cl_kernel kernel, cl_uint &narg, size_t first, size_t end) {
    for (size_t i = first; i < end; i++) {
      EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &mems[i]), CL_SUCCESS);
    }
  }
  void SetArgs(cl_kernel kernel, cl_uint &narg) { SetArgs(kernel, narg, 0, mems.size()); }
  ::testing::AssertionResult Read(size_t index, void *out, size_t bytes) {
    if (clEnqueueReadBuffer(cl.queue, mems[index], CL_TRUE, 0, bytes, out, 0, nullptr,
                            nullptr) != CL_SUCCESS)
      return ::testing::AssertionFailure() << "reading buffer " << index << " failed";
    return ::testing::AssertionSuccess();
  }

  OpenCL &cl;
  std::vector<cl_mem> mems;
};

inline std::string KernelSource() {
  std::string source;
  EXPECT_TRUE(vlt::path_read_text(KernelResourceDir() + "/kernels/opencl/kernel.cl", source));
  return source;
}

}  // namespace lumo_test

#endif

#endif
