// The OpenCL film kernels, branched samples, ray queries and sample
// pattern, built from the copied kernel sources on the machine's OpenCL
// platform (PoCL here), against the CPU kernel.

#include <gtest/gtest.h>

#ifdef LUMO_HAVE_OPENCL

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cases/case_builds.h"
#include "cases/kernel_cases.h"
#include "cases/traversal_cases.h"
#include "common/kernel_scene.h"
#include "common/ray_scenes.h"
#include "kernel/cpu/kernel_cpu.h"
#include "opencl_context.h"
#include "render/curves.h"
#include "render/integrator.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/sobol.h"

// Compares OpenCL builds of the kernel with the CPU kernel on equal inputs. Each test opens a
// device or skips, builds a program from kernel source, binds the constants, its own buffers and
// the scene arrays in the order of the kernel's parameters, launches, reads back and compares.
// Film output, branched samples, curve and motion ray queries and subsurface probes get
// tolerances, since fast maths changes rounding; the sample pattern must agree in every bit. Scene
// tests call Update before they take the context, and most also check that enough rays hit
// something for the agreement to mean anything.
KERNEL_CASES_DECLARE(kernel, void kernel_case_table(const KernelCaseInput &input, uint32_t *out);)

namespace {

using lumo_test::KernelSource;
using lumo_test::OpenCL;
using lumo_test::LaunchBuffers;

// All six values differ, so swapping two kernel arguments changes the result. The stride of 9
// exceeds kX + kWidth = 8, which leaves pixels between the rows that the tile does not cover.
const int kWidth = 7, kHeight = 5, kOffset = 3, kStride = 9, kX = 1, kY = 2;

std::vector<float> RenderBuffer(int pass_stride) {
  // Room for the offset and every row down to the tile's end: 3 + (2 + 5) * 9 = 66 pixels.
  int pixels = kOffset + (kY + kHeight) * kStride;
  std::vector<float> buffer(size_t(pixels) * pass_stride);
  for (size_t i = 0; i < buffer.size(); i++) {
    // Negative, linear-segment, curve, above-one and beyond-half values.
    static const float values[] = {-0.5f, 0.001f, 0.002f, 0.25f, 0.5f, 0.9f,
                                   1.0f,  1.7f,   3.0f,   40.0f, 9e4f, 0.004f};
    // 7 and 12 share no factor, so stepping by 7 visits all twelve values before repeating, and
    // neighbouring passes get very different ones: entry 1 is values[7] * 1.01 = 1.717. The i % 5
    // factor stretches the pattern to 60 entries.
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
  // Three buffers, KERNEL_NUM_ARRAYS scene arrays, the scale and six ints. Adding a kernel array
  // or parameter changes this number, and the count of narg below with it.
  EXPECT_EQ(args, 48u) << name;

  int pixels = kOffset + (kY + kHeight) * kStride;
  // Starts as zeros and is copied to the device, so pixels the kernel does not write come back as
  // zero, as in the CPU's output.
  std::vector<unsigned char> out(pixels * pixel_size, 0);
  cl_mem data = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               sizeof(constants), const_cast<vlt::KernelConstants *>(&constants), &err);
  cl_mem rgba = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, out.size(),
                               out.data(), &err);
  cl_mem buf = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                              buffer.size() * sizeof(float), const_cast<float *>(buffer.data()),
                              &err);
  // One small buffer stands in for every scene array, because the conversion gets its input from
  // buf and the constants.
  cl_mem dummy = clCreateBuffer(cl.context, CL_MEM_READ_ONLY, 16, nullptr, &err);
  int narg = 0;
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &data);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &rgba);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &buf);
  for (int i = 0; i < KERNEL_NUM_ARRAYS; i++) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &dummy), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(float), &sample_scale), CL_SUCCESS);
  // Must keep the order of the kernel's int parameters, since nothing but the position tells them
  // apart.
  const int ints[6] = {kX, kY, kWidth, kHeight, kOffset, kStride};
  for (int v : ints) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &v), CL_SUCCESS);
  }
  EXPECT_EQ(narg, 48);
  // The range covers just the tile; its place in the buffer comes from the kX, kY, offset and
  // stride arguments.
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
  // The second set compiles features out, to check that the film kernels still build and give the
  // same pixels without them.
  const char *options[] = {
      "-cl-fast-relaxed-math",
      "-cl-fast-relaxed-math -D__NO_HAIR__ -D__NO_VOLUME__ -D__NO_SUBSURFACE__ "
      "-D__NO_BRANCHED_PATH__ -D__NO_BAKING__ -D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ "
      "-D__NO_PATCH_EVAL__",
  };

  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  kg->constants.film.exposure = 1.25f;
  // Has to equal the stride given to RenderBuffer below, or the pixels would be read from the
  // wrong passes.
  kg->constants.film.pass_stride = 8;
  const std::vector<float> buffer = RenderBuffer(8);
  const float scale = 0.5f;
  int pixels = kOffset + (kY + kHeight) * kStride;
  std::vector<vlt::uchar4> bytes(pixels, vlt::uchar4{0, 0, 0, 0});
  std::vector<vlt::half4> halves(pixels, vlt::half4{0, 0, 0, 0});
  // The SSE2 entries serve as the one reference for all option sets, so they are run once, before
  // the loop over the options.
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
    // The pixel size is in bytes: four 8-bit channels make 4, four 16-bit halves make 8.
    std::vector<unsigned char> gb = RunKernel(cl, program, "kernel_ocl_convert_to_byte",
                                              kg->constants, buffer, 4, scale);
    std::vector<unsigned char> gh = RunKernel(cl, program, "kernel_ocl_convert_to_half_float",
                                              kg->constants, buffer, 8, scale);
    // Runs over all 66 pixels, not just the 35 of the tile, so a write outside the tile on one
    // side only shows up as a difference from zero.
    for (int i = 0; i < pixels; i++) {
      for (int c = 0; c < 4; c++) {
        int cpu_byte = (&bytes[i].x)[c];
        EXPECT_LE(std::abs(int(gb[4 * i + c]) - cpu_byte), 1) << opt << " pixel " << i << " " << c;
        uint16_t gpu_half;
        // The half is copied out because gh is a plain byte vector: channel c of pixel i starts at
        // byte 8 * i + 2 * c.
        std::memcpy(&gpu_half, &gh[8 * i + 2 * c], 2);
        int cpu_half = (&halves[i].x)[c];
        // The halves are compared as integers. For values of the same sign, neighbouring halves
        // have neighbouring bit patterns, so a difference of 1 is one step of precision whatever
        // the size of the value.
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
  // These settings have to be in place before Update, which the test relies on to carry them into
  // the kernel's constants.
  integrator->method = vlt::Integrator::BRANCHED_PATH;
  integrator->diffuse_samples = 2;
  integrator->max_bounce = 2;
  integrator->max_diffuse_bounce = 2;
  integrator->aa_samples = 16;
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  // Without this check the comparison could pass while both sides ran the ordinary path method.
  ASSERT_EQ(kg->constants.integrator.branched, 1);
  const int side = 8, samples = 16;
  const int stride = kg->constants.film.pass_stride;
  std::vector<float> cpu(size_t(side * side * stride), 0.0f);
  std::vector<uint32_t> rng(size_t(side * side));
  for (size_t i = 0; i < rng.size(); i++) {
    // An odd multiplier modulo 2^32 gives each pixel its own seed: pixel 1 gets 2654435761 and
    // pixel 2 wraps round to 1013904226.
    rng[i] = uint32_t(i * 2654435761u);
  }
  const vlt::KernelEntries *entries = vlt::kernel_entries(vlt::KERNEL_ISA_SSE2);
  // Each sample adds to the pixel's passes, so the buffer ends up holding sums over all 16; the
  // kernel loops over its samples in the same order.
  for (int sample = 0; sample < samples; sample++) {
    for (int y = 0; y < side; y++) {
      for (int x = 0; x < side; x++) {
        entries->trace_pixel(kg, cpu.data(), rng.data(), sample, x, y, 0, side);
      }
    }
  }

  std::string log;
  // As the device builds for this scene's features (no subsurface, volume,
  // hair, motion or patches): the rest would only cost compile time.
  cl_program program = cl.Build(kBranchedKernel,
                                "-cl-fast-relaxed-math -D__NO_SUBSURFACE__ -D__NO_VOLUME__ "
                                "-D__NO_HAIR__ -D__NO_OBJECT_MOTION__ -D__NO_CAMERA_MOTION__ "
                                "-D__NO_PATCH_EVAL__",
                                log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "branched_samples", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<float> gpu(cpu.size(), 0.0f);
  {
    // The block ends the lifetime of the buffers before the kernel and program are released.
    LaunchBuffers buffers(cl);
    // The order of these calls is the order of the kernel's parameters, and a buffer's position is
    // also the index that Read takes.
    buffers.Add(sizeof(kg->constants), &kg->constants, CL_MEM_READ_ONLY);
    buffers.Add(gpu.size() * sizeof(float), gpu.data(), CL_MEM_READ_WRITE);
    buffers.Add(rng.size() * sizeof(uint32_t), rng.data(), CL_MEM_READ_WRITE);
    buffers.AddArrays(*kg);
    cl_uint narg = 0;
    buffers.SetArgs(kernel, narg);
    // samples and stride follow the arrays in the signature, so they rely on SetArgs having moved
    // narg past all the buffers.
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &samples), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &side), CL_SUCCESS);
    size_t global[2] = {size_t(side), size_t(side)};
    ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 2, nullptr, global, nullptr, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    // Index 1 is the render buffer, the second one added.
    ASSERT_TRUE(buffers.Read(1, gpu.data(), gpu.size() * sizeof(float)));
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);

  // Fast maths moves single directions, not the estimate: the image means
  // agree closely, every pixel within its noise, and alpha exactly.
  double cpu_sum = 0, gpu_sum = 0;
  for (int i = 0; i < side * side; i++) {
    const float *c = &cpu[size_t(i) * stride];
    const float *o = &gpu[size_t(i) * stride];
    // The passes are sums, so both sides are divided by the sample count before the tolerance
    // applies: 0.1 is in units of the mean.
    EXPECT_NEAR(o[0] / samples, c[0] / samples, 0.1f) << "pixel " << i;
    EXPECT_EQ(o[3], c[3]) << "pixel " << i;
    cpu_sum += c[0];
    gpu_sum += o[0];
  }
  // Noise averages out over the 64 pixels, so the image as a whole is held to 1 percent although a
  // single pixel may be off by 0.1.
  EXPECT_NEAR(gpu_sum / cpu_sum, 1.0, 0.01);
  // Two bounces of a half-white emissive cube: 1 + 1/2 + 1/4 + 1/8.
  EXPECT_NEAR(cpu_sum / (samples * side * side), 1.875, 0.03);
}

/* Both ray queries of a hair scene on the device: one work item per ray,
 * its closest hit and its transparent-shadow hits. */

const char *kQuerySource = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"
#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void test_ray_queries(__constant KernelConstants *data, __global const KernelRay *rays,
                               __global HitRecord *closest, __global HitRecord *shadow,
                               __global uint *counts KERNEL_ARRAYS)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int i = (int)get_global_id(0);
  KernelRay ray = rays[i];
  HitRecord hit;
  HitRecord hits[5];
  uint n = 0u;
  int k;
  bool blocked;
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  intersect_closest_hit(&kg, &ray, 1u, &hit, 0, 0.0f, 0.0f);
  closest[i] = hit;
  blocked = intersect_shadow_all_hits(&kg, &ray, hits, 4u, &n);
  counts[i] = blocked ? 0xffffffffu : n;
  for (k = 0; k < 4; k++) {
    shadow[4 * i + k] = hits[k];
  }
}
)";

// Runs test_ray_queries over the rays on the device: per ray its closest
// hit, up to 4 transparent-shadow hits and their count (all ones: blocked).
void RunRayQueries(OpenCL &cl, cl_program program, const vlt::KernelContext &kg,
                   const std::vector<vlt::KernelRay> &rays, std::vector<vlt::HitRecord> &closest,
                   std::vector<vlt::HitRecord> &shadow, std::vector<uint32_t> &counts) {
  // Resizes all three outputs itself, so callers may pass empty vectors. The hits of ray i take up
  // shadow[4 * i] to shadow[4 * i + 3].
  const size_t n = rays.size();
  closest.assign(n, vlt::HitRecord());
  shadow.assign(4 * n, vlt::HitRecord());
  counts.assign(n, 0u);
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "test_ray_queries", &err);
  EXPECT_EQ(err, CL_SUCCESS);
  LaunchBuffers buffers(cl);
  buffers.Add(sizeof(kg.constants), &kg.constants, CL_MEM_READ_ONLY);
  buffers.Add(rays.size() * sizeof(vlt::KernelRay), rays.data(), CL_MEM_READ_ONLY);
  // The three results pass no host data, as the kernel writes them for every ray. Constants and
  // rays are buffers 0 and 1, which makes these 2, 3 and 4.
  buffers.Add(closest.size() * sizeof(vlt::HitRecord), nullptr, CL_MEM_WRITE_ONLY);
  buffers.Add(shadow.size() * sizeof(vlt::HitRecord), nullptr, CL_MEM_WRITE_ONLY);
  buffers.Add(counts.size() * sizeof(uint32_t), nullptr, CL_MEM_WRITE_ONLY);
  buffers.AddArrays(kg);
  cl_uint narg = 0;
  buffers.SetArgs(kernel, narg);
  const size_t global = n;
  EXPECT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
            CL_SUCCESS);
  // The indices repeat the order of the Add calls above; a buffer inserted there shifts them.
  EXPECT_TRUE(buffers.Read(2, closest.data(), closest.size() * sizeof(vlt::HitRecord)));
  EXPECT_TRUE(buffers.Read(3, shadow.data(), shadow.size() * sizeof(vlt::HitRecord)));
  EXPECT_TRUE(buffers.Read(4, counts.data(), counts.size() * sizeof(uint32_t)));
  clReleaseKernel(kernel);
}

TEST(KernelOpenCL, CurveQueriesMatchTheCpu) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  std::string log;
  // No features are switched off, so the program handles hair and motion alike, and it is built
  // once for all three primitive settings.
  cl_program program = cl.Build(kQuerySource, "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  for (const int primitive : {1, 2, 3}) {
    SCOPED_TRACE(primitive);
    lumo_test::KernelScene ks;
    // Seeded afresh in each round, so every primitive setting sees the same strands and the same
    // rays.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<lumo_test::CurveStrand> strands;
    for (int i = 0; i < 60; i++) {
      lumo_test::CurveStrand s;
      vlt::float3 p = vlt::make_float3(u(rng), u(rng), u(rng));
      // Strands have from 2 to 6 keys, so the shortest is a single segment.
      for (int k = 0; k < 2 + i % 5; k++) {
        s.keys.push_back(vlt::make_float4(p.x, p.y, p.z, 0.03f));
        p = p + vlt::make_float3(u(rng), u(rng), u(rng)) * 0.3f;
      }
      strands.push_back(s);
    }
    ks.AddCurves(strands);
    ks.AddBox(vlt::make_float3(0.2f, 0, 0), 0.3f);
    // Set after the strands are added but before Update, which prepares the context that both
    // sides read.
    ks.curves().primitive = primitive;
    ASSERT_EQ(ks.Update(), "");
    const vlt::KernelContext &kg = ks.context();

    const int n = 2000;
    std::vector<vlt::KernelRay> rays;
    for (int i = 0; i < n; i++) {
      const vlt::float3 P = vlt::make_float3(u(rng), u(rng), u(rng)) * 3.0f;
      // Origins fill a cube reaching 3 units from the centre, and each ray aims at a point within
      // 0.5 of it, where the box and many of the strands lie.
      rays.push_back(ray_scenes::MakeRay(P, vlt::normalize(vlt::make_float3(u(rng), u(rng), u(rng)) * 0.5f - P)));
    }
    std::vector<vlt::HitRecord> closest, shadow;
    std::vector<uint32_t> counts;
    RunRayQueries(cl, program, kg, rays, closest, shadow, counts);

    // Fast maths moves grazing hits: a few rays may differ, no more.
    const TraversalQueries &cpu = vlt::traversal_cases_sse2::traversal_queries;
    int differ = 0, curve_hits = 0;
    for (int i = 0; i < n; i++) {
      vlt::HitRecord want, hits[5];
      uint32_t count = 0;
      const bool found = cpu.closest_hit(&kg, &rays[size_t(i)], 1u, &want);
      const bool blocked = cpu.shadow_all_hits(&kg, &rays[size_t(i)], hits, 4, &count);
      const vlt::HitRecord &got = closest[size_t(i)];
      // When the CPU finds a hit, the device must name the same primitive and object, with t
      // within 1e-4, relative once t exceeds 1, and u within 1e-3. When the CPU finds none, the
      // device must report primitive -1.
      bool same = (found ? got.prim == want.prim && got.object == want.object &&
                               std::fabs(got.t - want.t) <= 1e-4f * std::max(1.0f, want.t) &&
                               std::fabs(got.u - want.u) <= 1e-3f :
                           got.prim == -1);
      // The kernel writes all ones for a blocked ray, so one number carries both the blocked flag
      // and the hit count.
      same = same && counts[size_t(i)] == (blocked ? 0xffffffffu : count);
      curve_hits += found && (want.type & 0xc);
      differ += !same;
    }
    // With 2000 rays, at most 10 may differ.
    EXPECT_LE(differ, n / 200) << "of " << n;
    // More than 100 rays must hit a curve; otherwise the sides could agree merely by missing
    // everything.
    EXPECT_GT(curve_hits, n / 20);
  }
  clReleaseProgram(program);
}

// Moving meshes and a moving instance at random ray times: the device's
// motion walks find what the CPU's find.
TEST(KernelOpenCL, MotionQueriesMatchTheCpu) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  std::string log;
  cl_program program = cl.Build(kQuerySource, "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  lumo_test::KernelScene ks;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Four meshes of 20 separate triangles each, scattered over the same cube.
  for (int m = 0; m < 4; m++) {
    std::vector<vlt::float3> verts, before, after;
    std::vector<int> tris;
    for (int i = 0; i < 20; i++) {
      const vlt::float3 c = vlt::make_float3(u(rng), u(rng), u(rng));
      const vlt::float3 move = vlt::make_float3(u(rng), u(rng), u(rng)) * 0.4f;
      for (int k = 0; k < 3; k++) {
        const vlt::float3 p = c + vlt::make_float3(u(rng), u(rng), u(rng)) * 0.3f;
        verts.push_back(p);
        // The two outer positions lie at equal distances on either side of the vertex. All three
        // corners share one move, so a triangle shifts without changing shape.
        before.push_back(p - move);
        after.push_back(p + move);
        // Every corner is a new vertex, so the indices simply count up and no two triangles share
        // a point.
        tris.push_back(int(verts.size()) - 1);
      }
    }
    ks.AddMovingMesh(verts, tris, {before, after});
  }
  const int box = ks.AddBox(vlt::make_float3(0, 0, 0), 0.3f);
  // The three transforms are a shift by -0.5 in x, the identity and a turn of 0.7 about z, so the
  // box's motion has both a translation and a rotation.
  ks.SetObjectMotion(box, vlt::transform_translate(-0.5f, 0, 0), vlt::transform_identity(),
                     vlt::transform_rotate(0.7f, vlt::make_float3(0, 0, 1)));
  ks.UseMotionBlur();
  ASSERT_EQ(ks.Update(), "");
  const vlt::KernelContext &kg = ks.context();
  // Guards against a scene that was built without motion, in which both sides would agree on still
  // geometry.
  ASSERT_EQ(kg.constants.bvh.have_motion, 1);
  const int n = 2000;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<vlt::KernelRay> rays;
  for (int i = 0; i < n; i++) {
    const vlt::float3 P = vlt::make_float3(u(rng), u(rng), u(rng)) * 3.0f;
    rays.push_back(ray_scenes::MakeRay(P, vlt::normalize(vlt::make_float3(u(rng), u(rng), u(rng)) * 0.5f - P)));
    // Times are spread over the range from 0 to 1, so rays meet the geometry between its given
    // positions and not just at them.
    rays.back().time = unit(rng);
  }
  std::vector<vlt::HitRecord> closest, shadow;
  std::vector<uint32_t> counts;
  RunRayQueries(cl, program, kg, rays, closest, shadow, counts);
  clReleaseProgram(program);
  // Fast maths moves grazing hits: a few rays may differ, no more.
  const TraversalQueries &cpu = vlt::traversal_cases_sse2::traversal_queries;
  int differ = 0, moving_hits = 0, box_hits = 0;
  for (int i = 0; i < n; i++) {
    vlt::HitRecord want, hits[5];
    uint32_t count = 0;
    const bool found = cpu.closest_hit(&kg, &rays[size_t(i)], 1u, &want);
    const bool blocked = cpu.shadow_all_hits(&kg, &rays[size_t(i)], hits, 4, &count);
    const vlt::HitRecord &got = closest[size_t(i)];
    // The type is compared as well here, so that a moving triangle cannot pass for a still one
    // with the same index.
    bool same = (found ? got.prim == want.prim && got.object == want.object && got.type == want.type &&
                             std::fabs(got.t - want.t) <= 1e-4f * std::max(1.0f, want.t) &&
                             std::fabs(got.u - want.u) <= 1e-3f :
                         got.prim == -1);
    same = same && counts[size_t(i)] == (blocked ? 0xffffffffu : count);
    // Type 2 is what a hit on one of the moving meshes carries; the box is counted apart, by its
    // object index.
    moving_hits += found && want.type == 2;
    box_hits += found && want.object == box;
    differ += !same;
  }
  EXPECT_LE(differ, n / 200) << "of " << n;
  // Of 2000 rays, more than 100 must hit a moving triangle and more than 40 the box, so both kinds
  // of motion are really compared.
  EXPECT_GT(moving_hits, n / 20);
  EXPECT_GT(box_hits, n / 50);
}

// The scrambled Sobol values are integer work and one exact conversion:
// the OpenCL form gives the CPU's bits, with fast maths too.
TEST(KernelOpenCL, SamplePatternMatchesTheCpuBitForBit) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  // 64 dimensions with 32 direction words each; the case table needs them filled before it runs.
  std::vector<uint32_t> directions(64 * 32);
  vlt::sobol_generate_direction_vectors(directions.data(), 64);
  std::vector<uint32_t> table(KC_COUNT, 0);
  // Runs the CPU's cases once; the expected floats are stored as raw bits in the table, starting
  // at KC_pattern.
  vlt::kernel_cases_sse2::kernel_case_table(KernelCaseInput{directions.data()}, table.data());

  const std::string source = KernelSource() + R"(
__kernel void test_sample_pattern(__global const uint *in, __global float *out)
{
  int i = get_global_id(0);
  out[i] = sobol_shifted(in[3 * i], in[3 * i + 1], (int)in[3 * i + 2]);
}
)";
  std::vector<uint32_t> in;
  // Three words for each case, in the order in which the kernel reads them: case 2 occupies words
  // 6 to 8.
  for (const PatternInput &p : kPatternInputs) in.insert(in.end(), {p.r, p.hash, uint32_t(p.dimension)});
  for (const char *opt : {"", "-cl-fast-relaxed-math"}) {
    std::string log;
    cl_program program = cl.Build(source, opt, log);
    ASSERT_NE(program, nullptr) << opt << "\n" << log;
    cl_int err;
    cl_kernel kernel = clCreateKernel(program, "test_sample_pattern", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Sixteen work items read 48 input words, so kPatternInputs must supply sixteen cases. The
    // number is repeated in the loop below.
    std::vector<float> out(16, -1.0f);
    cl_mem a = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                              in.size() * 4, in.data(), &err);
    cl_mem b = clCreateBuffer(cl.context, CL_MEM_WRITE_ONLY, out.size() * 4, nullptr, &err);
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &a);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &b);
    size_t global = out.size();
    EXPECT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(cl.queue, b, CL_TRUE, 0, out.size() * 4, out.data(), 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    for (int i = 0; i < 16; i++) {
      uint32_t bits;
      // Copying the bits lets the comparison use integers, so even a last-bit difference or a zero
      // of the other sign fails.
      std::memcpy(&bits, &out[size_t(i)], 4);
      EXPECT_EQ(bits, table[size_t(KC_pattern + i)]) << opt << " value " << i;
    }
    clReleaseMemObject(a);
    clReleaseMemObject(b);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
  }
}

// One probe per work item: the entry set up from a hit on a subsurface
// sphere, its shader run, a probe of its first closure, and the first
// exit set up. The same code runs on the CPU in this file's own build.
#define SUBSURFACE_PROBE_KERNEL_BODY \
  ShadingPoint sd; \
  SubsurfaceProbe probe; \
  HitRecord isect; \
  KernelRay ray = rays[i]; \
  uint lcg = 12345u + (uint)i; \
  int m = 0; \
  int k; \
  for (k = 0; k < 16; k++) \
    out[16 * i + k] = 0.0f; \
  if (intersect_closest_hit(kg, &ray, ~0u, &isect, 0, 0.0f, 0.0f)) { \
    setup_shading_point_from_hit(kg, &sd, &isect, &ray); \
    evaluate_surface_shader(kg, &sd, 0, 0, 0.5f, 0); \
    sd.closure_pick = numbers[3 * i]; \
    if (sd.flags & SHADING_FLAG_SUBSURFACE) { \
      m = subsurface_probe_hits(kg, &probe, &sd, 0, &lcg, numbers[3 * i + 1], \
                                numbers[3 * i + 2], false); \
      for (k = 0; k < m; k++) { \
        out[16 * i + 1 + 3 * k] = probe.weight[k].x; \
        out[16 * i + 2 + 3 * k] = probe.weight[k].y; \
        out[16 * i + 3 + 3 * k] = probe.weight[k].z; \
      } \
      if (m > 0) { \
        subsurface_setup_exit(kg, &probe, 0, &sd, 0, 0u); \
        out[16 * i + 13] = sd.P.x; \
        out[16 * i + 14] = sd.P.y; \
        out[16 * i + 15] = sd.P.z; \
      } \
    } \
  } \
  out[16 * i] = (float)m;

// The # operator does not expand its argument, so the second macro is needed to expand the body
// first and then pass it on. Both are variadic because the body contains commas.
#define SUBSURFACE_STRING(...) #__VA_ARGS__
#define SUBSURFACE_EXPANDED_STRING(...) SUBSURFACE_STRING(__VA_ARGS__)

// Declares the names the shared body uses, kg, rays, numbers, out and i, and opens a block in
// which the body can declare its own variables. A name changed here must change in the CPU
// function too.
const char *const kSubsurfaceProbeKernelHead = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void subsurface_probes(__constant KernelConstants *data,
                                __global const KernelRay *rays, __global const float *numbers,
                                __global float *out KERNEL_ARRAYS)
#undef KERNEL_ARRAY
{
  KernelContext context;
  KernelContext *kg = &context;
  int i = (int)get_global_id(0);
  context.data = data;
#define KERNEL_ARRAY(type, name) context.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  {
)";
// Closes the inner block and the kernel function that the head leaves open.
const char *const kSubsurfaceProbeKernelTail = "\n  }\n}\n";

// The body arrives as a single line, since its continued lines are joined, so it cannot hold
// preprocessor directives. Macros already defined at this point are expanded in the string as
// well, which is why its place above the kernel headers matters.
std::string SubsurfaceProbeKernel() {
  return std::string(kSubsurfaceProbeKernelHead) +
         SUBSURFACE_EXPANDED_STRING(SUBSURFACE_PROBE_KERNEL_BODY) + kSubsurfaceProbeKernelTail;
}

}  // namespace

namespace vlt {
namespace opencl_probe_cpu {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

// The parameters bear the names the body expects, and i takes the place of the work item's id. The
// headers are included inside this namespace, which gives the file its own copy of the kernel
// functions.
void subsurface_probes(const KernelContext *kg, const KernelRay *rays, const float *numbers,
                       float *out, int i) {
  SUBSURFACE_PROBE_KERNEL_BODY
}
}  // namespace opencl_probe_cpu
}  // namespace vlt

namespace {

// Probes of a sphere of subsurface cubic closures on PoCL against the CPU:
// the same exits, with weights and positions within the fast maths'
// tolerance.
TEST(KernelOpenCL, SubsurfaceProbesMatchTheCpu) {
  OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  lumo_test::KernelScene s;
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::SubsurfaceScatteringNode *n = g->create_node<vlt::SubsurfaceScatteringNode>();
  n->color = vlt::make_float3(0.8f, 0.5f, 0.3f);
  n->falloff = vlt::CLOSURE_SUBSURFACE_CUBIC;
  n->scale = 1.0f;
  // The radius and colour differ per channel, so exit weights with swapped channels would not
  // match.
  n->radius = vlt::make_float3(0.6f, 0.3f, 0.1f);
  g->connect(n->output("BSSRDF"), g->output()->input("Surface"));
  lumo_test::AddSphereTo(&s.scene(), vlt::make_float3(0, 0, 0), 1.0f, 24,
                         s.AddShader(g, "subsurface"));
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  const int count = 64;
  std::vector<vlt::KernelRay> rays(count);
  // Three numbers per probe: the first becomes the closure pick, the other two go to
  // subsurface_probe_hits.
  std::vector<float> numbers(3 * count);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < count; i++) {
    // Drawing z evenly from -1 to 1 and the angle evenly round the axis spreads the directions
    // uniformly over the sphere.
    const float z = 2.0f * u(rng) - 1.0f, phi = 6.2831853f * u(rng);
    const float r = std::sqrt(1.0f - z * z);
    const vlt::float3 d = vlt::make_float3(r * std::cos(phi), r * std::sin(phi), z);
    // Clears the fields that are not set below, so both sides receive the same bytes.
    std::memset(&rays[size_t(i)], 0, sizeof(vlt::KernelRay));
    // Starts 3 units from the centre and points back at it, so the ray meets the unit sphere after
    // about 2 units, well within its length of 10.
    rays[size_t(i)].P = vlt::make_float3(3 * d.x, 3 * d.y, 3 * d.z);
    rays[size_t(i)].D = vlt::make_float3(-d.x, -d.y, -d.z);
    rays[size_t(i)].t = 10.0f;
    for (int k = 0; k < 3; k++) {
      numbers[size_t(3 * i + k)] = u(rng);
    }
  }
  // Each probe has 16 floats: the hit count, up to four weights of three channels, and the
  // position of the first exit in 13 to 15.
  std::vector<float> cpu(size_t(16 * count));
  for (int i = 0; i < count; i++) {
    vlt::opencl_probe_cpu::subsurface_probes(kg, rays.data(), numbers.data(), cpu.data(), i);
  }

  std::string log;
  cl_program program = cl.Build(SubsurfaceProbeKernel(), "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "subsurface_probes", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Starts at -1, which is not a possible hit count, so a record that was left alone cannot be
  // mistaken for a probe without exits.
  std::vector<float> gpu(cpu.size(), -1.0f);
  {
    LaunchBuffers buffers(cl);
    buffers.Add(sizeof(kg->constants), &kg->constants, CL_MEM_READ_ONLY);
    buffers.Add(rays.size() * sizeof(vlt::KernelRay), rays.data(), CL_MEM_READ_ONLY);
    buffers.Add(numbers.size() * sizeof(float), numbers.data(), CL_MEM_READ_ONLY);
    buffers.Add(gpu.size() * sizeof(float), gpu.data(), CL_MEM_READ_WRITE);
    buffers.AddArrays(*kg);
    cl_uint narg = 0;
    buffers.SetArgs(kernel, narg);
    size_t global[1] = {size_t(count)};
    ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, global, nullptr, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    // Index 3 is out, added after the constants, rays and numbers.
    ASSERT_TRUE(buffers.Read(3, gpu.data(), gpu.size() * sizeof(float)));
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  // Fast maths may move a crossing at the probe's very end in or out;
  // every other probe keeps its exits.
  int same = 0, probes = 0;
  for (int i = 0; i < count; i++) {
    const float *c = &cpu[size_t(16 * i)], *o = &gpu[size_t(16 * i)];
    probes += c[0] > 0;
    // With different counts the weights no longer belong to the same exits, so comparing them
    // would be pointless; such a probe is only left out of same.
    if (c[0] != o[0]) {
      continue;
    }
    same++;
    // Slots beyond the hit count were cleared by the body on both sides, so they compare equal as
    // zeros.
    for (int k = 1; k < 16; k++) {
      EXPECT_NEAR(o[k], c[k], 1e-3f * (1.0f + std::fabs(c[k]))) << "probe " << i << " " << k;
    }
  }
  // Tangent axes on a sphere often cross nothing; most probes still exit.
  EXPECT_GE(probes, count / 2);
  // At most 2 of the 64 probes may differ in their number of exits.
  EXPECT_GE(same, count - 2);
}

}  // namespace

#endif
