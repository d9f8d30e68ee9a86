// The OpenCL film kernels, built from the copied kernel sources on the
// machine's OpenCL platform (PoCL here), against the CPU kernel.

#include <gtest/gtest.h>

#ifdef LUMO_HAVE_OPENCL

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "opencl_context.h"
#include "render/graph.h"
#include "render/integrator.h"
#include "render/nodes.h"
#include "render/nodes_closure.h"

namespace {

using lumo_test::KernelSource;
using lumo_test::OpenCL;

const int kWidth = 7, kHeight = 5, kOffset = 3, kStride = 9, kX = 1, kY = 2;

std::vector<float> RenderBuffer(int pass_stride) {
  int pixels = kOffset + (kY + kHeight) * kStride;
  std::vector<float> buffer(size_t(pixels) * pass_stride);
  for (size_t i = 0; i < buffer.size(); i++) {
    // Negative, linear-segment, curve, above-one and beyond-half values.
    static const float values[] = {-0.5f, 0.001f, 0.002f, 0.25f, 0.5f, 0.9f,
                                   1.0f,  1.7f,   3.0f,   40.0f, 9e4f, 0.004f};
    buffer[i] = values[(i * 7) % 12] * (1.0f + 0.01f * float(i % 5));
  }
  return buffer;
}

// Runs one film kernel and returns its display pixels as bytes.
std::vector<unsigned char> RunKernel(OpenCL &cl, cl_program program, const char *name,
                                     const vlt::KernelConstants &constants,
                                     const std::vector<float> &buffer, size_t pixel_size,
                                     float sample_scale) {
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, name, &err);
  EXPECT_EQ(err, CL_SUCCESS) << name;
  cl_uint args = 0;
  clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof(args), &args, nullptr);
  EXPECT_EQ(args, 48u) << name;

  int pixels = kOffset + (kY + kHeight) * kStride;
  std::vector<unsigned char> out(pixels * pixel_size, 0);
  cl_mem data = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               sizeof(constants), const_cast<vlt::KernelConstants *>(&constants), &err);
  cl_mem rgba = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, out.size(),
                               out.data(), &err);
  cl_mem buf = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                              buffer.size() * sizeof(float), const_cast<float *>(buffer.data()),
                              &err);
  cl_mem dummy = clCreateBuffer(cl.context, CL_MEM_READ_ONLY, 16, nullptr, &err);
  int narg = 0;
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &data);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &rgba);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &buf);
  for (int i = 0; i < KERNEL_NUM_ARRAYS; i++) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &dummy), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(float), &sample_scale), CL_SUCCESS);
  const int ints[6] = {kX, kY, kWidth, kHeight, kOffset, kStride};
  for (int v : ints) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &v), CL_SUCCESS);
  }
  EXPECT_EQ(narg, 48);
  size_t global[2] = {size_t(kWidth), size_t(kHeight)};
  EXPECT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 2, nullptr, global, nullptr, 0, nullptr,
                                   nullptr),
            CL_SUCCESS);
  EXPECT_EQ(clEnqueueReadBuffer(cl.queue, rgba, CL_TRUE, 0, out.size(), out.data(), 0, nullptr,
                                nullptr),
            CL_SUCCESS);
  clReleaseMemObject(data);
  clReleaseMemObject(rgba);
  clReleaseMemObject(buf);
  clReleaseMemObject(dummy);
  clReleaseKernel(kernel);
  return out;
}

TEST(KernelOpenCL, FilmKernelsMatchTheCpuWithinOneUnit) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  const std::string source = KernelSource();
  const char *options[] = {
      "-cl-fast-relaxed-math",
      "-cl-fast-relaxed-math -D__NO_HAIR__ -D__NO_VOLUME__ -D__NO_SUBSURFACE__ "
      "-D__NO_BRANCHED_PATH__ -D__NO_BAKING__ -D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ "
      "-D__NO_PATCH_EVAL__",
  };

  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  kg->constants.film.exposure = 1.25f;
  kg->constants.film.pass_stride = 8;
  const std::vector<float> buffer = RenderBuffer(8);
  const float scale = 0.5f;
  int pixels = kOffset + (kY + kHeight) * kStride;
  std::vector<vlt::uchar4> bytes(pixels, vlt::uchar4{0, 0, 0, 0});
  std::vector<vlt::half4> halves(pixels, vlt::half4{0, 0, 0, 0});
  const vlt::KernelEntries *cpu = vlt::kernel_entries(vlt::KERNEL_ISA_SSE2);
  for (int y = kY; y < kY + kHeight; y++) {
    for (int x = kX; x < kX + kWidth; x++) {
      cpu->film_to_byte(kg.get(), bytes.data(), const_cast<float *>(buffer.data()), scale, x, y,
                        kOffset, kStride);
      cpu->film_to_half(kg.get(), halves.data(), const_cast<float *>(buffer.data()), scale, x, y,
                        kOffset, kStride);
    }
  }

  for (const char *opt : options) {
    std::string log;
    cl_program program = cl.Build(source, opt, log);
    ASSERT_NE(program, nullptr) << opt << "\n" << log;
    std::vector<unsigned char> gb = RunKernel(cl, program, "kernel_ocl_convert_to_byte",
                                              kg->constants, buffer, 4, scale);
    std::vector<unsigned char> gh = RunKernel(cl, program, "kernel_ocl_convert_to_half_float",
                                              kg->constants, buffer, 8, scale);
    for (int i = 0; i < pixels; i++) {
      for (int c = 0; c < 4; c++) {
        int cpu_byte = (&bytes[i].x)[c];
        EXPECT_LE(std::abs(int(gb[4 * i + c]) - cpu_byte), 1) << opt << " pixel " << i << " " << c;
        uint16_t gpu_half;
        std::memcpy(&gpu_half, &gh[8 * i + 2 * c], 2);
        int cpu_half = (&halves[i].x)[c];
        EXPECT_LE(std::abs(int(gpu_half) - cpu_half), 1) << opt << " pixel " << i << " " << c;
      }
    }
    clReleaseProgram(program);
  }
}

// One branched pixel sample per work item, over the context's arrays.
const char *const kBranchedKernel = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void branched_samples(__constant KernelConstants *data, __global float *buffer,
                               __global uint *rng_state KERNEL_ARRAYS, int samples, int stride)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = (int)get_global_id(0);
  int y = (int)get_global_id(1);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  for (int s = 0; s < samples; s++)
    trace_sample_branched(&kg, buffer, rng_state, s, x, y, 0, stride);
}
)";

// A camera inside an emissive cube of half-white diffuse walls, two
// bounces: the branched method on PoCL against the CPU.
TEST(KernelOpenCL, BranchedSamplesMatchTheCpu) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  lumo_test::KernelScene s;
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = vlt::make_float3(0.5f, 0.5f, 0.5f);
  vlt::EmissionNode *e = g->create_node<vlt::EmissionNode>();
  e->color = vlt::make_float3(1, 1, 1);
  e->strength = 1.0f;
  vlt::AddClosureNode *add = g->create_node<vlt::AddClosureNode>();
  g->connect(diffuse->output("BSDF"), add->input("Closure1"));
  g->connect(e->output("Emission"), add->input("Closure2"));
  g->connect(add->output("Closure"), g->output()->input("Surface"));
  s.AddBox(vlt::make_float3(0, 0, 0), 1.0f, s.AddShader(g, "walls"));
  vlt::Integrator *integrator = s.scene().integrator;
  integrator->method = vlt::Integrator::BRANCHED_PATH;
  integrator->diffuse_samples = 2;
  integrator->max_bounce = 2;
  integrator->max_diffuse_bounce = 2;
  integrator->aa_samples = 16;
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  ASSERT_EQ(kg->constants.integrator.branched, 1);
  const int side = 8, samples = 16;
  const int stride = kg->constants.film.pass_stride;
  std::vector<float> cpu(size_t(side * side * stride), 0.0f);
  std::vector<uint32_t> rng(size_t(side * side));
  for (size_t i = 0; i < rng.size(); i++) {
    rng[i] = uint32_t(i * 2654435761u);
  }
  const vlt::KernelEntries *entries = vlt::kernel_entries(vlt::KERNEL_ISA_SSE2);
  for (int sample = 0; sample < samples; sample++) {
    for (int y = 0; y < side; y++) {
      for (int x = 0; x < side; x++) {
        entries->trace_pixel(kg, cpu.data(), rng.data(), sample, x, y, 0, side);
      }
    }
  }

  std::string log;
  cl_program program = cl.Build(kBranchedKernel, "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "branched_samples", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  auto buffer = [&](size_t bytes, const void *host, cl_mem_flags flags) {
    static const char dummy[16] = {};
    return clCreateBuffer(cl.context, flags | CL_MEM_COPY_HOST_PTR, bytes ? bytes : 16,
                          const_cast<void *>(bytes && host ? host : dummy), &err);
  };
  std::vector<float> gpu(cpu.size(), 0.0f);
  std::vector<cl_mem> mems;
  mems.push_back(buffer(sizeof(kg->constants), &kg->constants, CL_MEM_READ_ONLY));
  mems.push_back(buffer(gpu.size() * sizeof(float), gpu.data(), CL_MEM_READ_WRITE));
  mems.push_back(buffer(rng.size() * sizeof(uint32_t), rng.data(), CL_MEM_READ_WRITE));
#define KERNEL_ARRAY(type, name) \
  mems.push_back(buffer(size_t(kg->__##name.width) * sizeof(*kg->__##name.data), kg->__##name.data, \
                        CL_MEM_READ_ONLY));
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  cl_uint narg = 0;
  for (cl_mem &m : mems) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &m), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &samples), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &side), CL_SUCCESS);
  size_t global[2] = {size_t(side), size_t(side)};
  ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 2, nullptr, global, nullptr, 0, nullptr,
                                   nullptr),
            CL_SUCCESS);
  ASSERT_EQ(clEnqueueReadBuffer(cl.queue, mems[1], CL_TRUE, 0, gpu.size() * sizeof(float),
                                gpu.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  for (cl_mem m : mems) {
    clReleaseMemObject(m);
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);

  // Fast maths moves single directions, not the estimate: the image means
  // agree closely, every pixel within its noise, and alpha exactly.
  double cpu_sum = 0, gpu_sum = 0;
  for (int i = 0; i < side * side; i++) {
    const float *c = &cpu[size_t(i) * stride];
    const float *o = &gpu[size_t(i) * stride];
    EXPECT_NEAR(o[0] / samples, c[0] / samples, 0.1f) << "pixel " << i;
    EXPECT_EQ(o[3], c[3]) << "pixel " << i;
    cpu_sum += c[0];
    gpu_sum += o[0];
  }
  EXPECT_NEAR(gpu_sum / cpu_sum, 1.0, 0.01);
  // Two bounces of a half-white emissive cube: 1 + 1/2 + 1/4 + 1/8.
  EXPECT_NEAR(cpu_sum / (samples * side * side), 1.875, 0.03);
}

}  // namespace

#endif
