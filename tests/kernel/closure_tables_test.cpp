// The closure cases give the same bits in every instruction-set build, and
// the OpenCL form of the kernel (built with fast maths) the same values
// within a tolerance.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cases/case_builds.h"

#ifdef LUMO_HAVE_OPENCL
#include "opencl_context.h"
#endif
#include "util/path.h"

KERNEL_CASES_DECLARE(closure, void closure_case_table_cpu(int use_light_pass, float *out);)

namespace {

// Room beyond the cases, so that a table writing too far shows.
constexpr int kEntries = 416;
constexpr int kWritten = 397;
constexpr float kUnwritten = -12345.0f;

using TableFn = void (*)(int, float *);

std::vector<float> RunCases(TableFn fn, int use_light_pass) {
  std::vector<float> t(kEntries, kUnwritten);
  fn(use_light_pass, t.data());
  return t;
}

TEST(ClosureTables, EveryBuildMatchesSse2BitForBit) {
  const auto builds = KERNEL_CASE_BUILDS(closure, closure_case_table_cpu);
  for (int passes = 0; passes < 2; passes++) {
    std::vector<float> sse2 = RunCases(builds[0].entry, passes);
    EXPECT_EQ(sse2[kWritten - 1], float(kWritten - 1));
    EXPECT_EQ(sse2[kWritten], kUnwritten);
    // The first case: a diffuse closure (label 6) sampled with a usable pdf.
    EXPECT_EQ(sse2[0], 6.0f);
    EXPECT_GT(sse2[7], 0.0f);
    for (size_t i = 1; i < builds.size(); i++) {
      std::vector<float> t = RunCases(builds[i].entry, passes);
      EXPECT_EQ(std::memcmp(t.data(), sse2.data(), sizeof(float) * kEntries), 0)
          << builds[i].name << " with light passes " << passes;
    }
  }
}

#ifdef LUMO_HAVE_OPENCL

// The cases as an OpenCL program over the copied kernel sources.
std::string CaseProgram() {
  std::string cases;
  EXPECT_TRUE(vlt::path_read_text(std::string(LUMO_SOURCE_DIR) + "/tests/kernel/cases/closure_cases.h",
                                  cases));
  std::string source =
      "#include \"compat/compat_opencl.h\"\n"
      "#include \"kernel.h\"\n" +
      cases +
      "\n__kernel void closure_cases(__constant KernelConstants *data, __global float *out)\n"
      "{\n"
      "  KernelContext kg;\n"
      "  kg.data = data;\n"
      "  closure_case_table(&kg, out);\n"
      "}\n";
  return source;
}

TEST(ClosureTables, OpenClMatchesTheCpuWithinATolerance) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  std::string log;
  cl_program program = cl.Build(CaseProgram(), "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "closure_cases", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  for (int passes = 0; passes < 2; passes++) {
    std::vector<float> cpu = RunCases(vlt::closure_cases_sse2::closure_case_table_cpu, passes);
    std::vector<unsigned char> constants(1408, 0);
    // The film's light-pass switch.
    std::memcpy(&constants[1004], &passes, sizeof(int));
    std::vector<float> gpu(kEntries, kUnwritten);
    cl_mem data = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                 constants.size(), constants.data(), &err);
    cl_mem out = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                sizeof(float) * kEntries, gpu.data(), &err);
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &data);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &out);
    size_t one = 1;
    ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(cl.queue, out, CL_TRUE, 0, sizeof(float) * kEntries, gpu.data(),
                                  0, nullptr, nullptr),
              CL_SUCCESS);
    clReleaseMemObject(data);
    clReleaseMemObject(out);
    for (int i = 0; i < kEntries; i++) {
      // Relative to the magnitude, with an absolute floor for values near
      // zero; singular values (1e6) compare relatively too.
      float tol = 1e-4f * std::fmax(1.0f, std::fabs(cpu[i]));
      EXPECT_NEAR(gpu[i], cpu[i], tol) << "entry " << i << " with light passes " << passes;
    }
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);
}

#endif

}  // namespace
