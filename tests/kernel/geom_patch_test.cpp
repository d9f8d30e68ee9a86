// Patch records and limit-surface evaluation on hand-built arrays: the
// bilinear reads of diced triangles and a packed bicubic patch table.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "cases/geom_cases.h"
#include "geom_kernel.h"
#ifdef LUMO_HAVE_OPENCL
#include "opencl_context.h"
#endif

// One query per work item: the float and float3 reads of a patch triangle
// at (u, v) with screen differentials, by lookup (element, flags, offset,
// triangle); twelve floats out.
#define PATCH_READ_KERNEL_BODY                               \
  ShadingPoint sd;                                           \
  AttributeLookup lookup;                                    \
  float fx = -1.0f, fy = -1.0f, f;                           \
  float3 vx, vy, v;                                          \
  sd.object = -1;                                            \
  sd.primitive = lookups[4 * i + 3];                         \
  sd.primitive_type = PRIM_TRIANGLE;                         \
  sd.u = queries[4 * i];                                     \
  sd.v = queries[4 * i + 1];                                 \
  sd.du.dx = queries[4 * i + 2];                             \
  sd.du.dy = 0.5f * queries[4 * i + 3];                      \
  sd.dv.dx = 0.5f * queries[4 * i + 2];                      \
  sd.dv.dy = queries[4 * i + 3];                             \
  lookup.element = lookups[4 * i];                           \
  lookup.type = 0;                                           \
  lookup.flags = lookups[4 * i + 1];                         \
  lookup.offset = lookups[4 * i + 2];                        \
  f = attribute_float_at_point(kg, &sd, &lookup, &fx, &fy);  \
  v = attribute_float3_at_point(kg, &sd, &lookup, &vx, &vy); \
  out[12 * i] = f;                                           \
  out[12 * i + 1] = fx;                                      \
  out[12 * i + 2] = fy;                                      \
  out[12 * i + 3] = v.x;                                     \
  out[12 * i + 4] = v.y;                                     \
  out[12 * i + 5] = v.z;                                     \
  out[12 * i + 6] = vx.x;                                    \
  out[12 * i + 7] = vx.y;                                    \
  out[12 * i + 8] = vx.z;                                    \
  out[12 * i + 9] = vy.x;                                    \
  out[12 * i + 10] = vy.y;                                   \
  out[12 * i + 11] = vy.z;

namespace vlt {
namespace geom_test {
void patch_reads(const KernelContext *kg, const float *queries, const int *lookups, float *out,
                 int i) {
  PATCH_READ_KERNEL_BODY
}
}  // namespace geom_test
}  // namespace vlt

namespace {

using namespace geom_test_util;

// One triangle of a diced patch: corners at patch coordinates uv[0..2],
// record at word 0 of "__patches" for a face of corner_count corners.
struct PatchTriangle {
  PatchTriangle(vlt::uint corner_count, vlt::uint k, const vlt::float2 uv[3]) {
    a.AddTriangle(vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0));
    a.tri_patch[0] = 0;
    a.tri_patch_uv.assign(uv, uv + 3);
    // Vertices 0..3 (or corner k, k + 1, the centre 9, k - 1), face 2,
    // corners from 10, the polygon's centre corner 20.
    const vlt::uint c = corner_count;
    if (c == 4) {
      a.patches = {0, 1, 2, 3, 2, 4, 10, 0};
    }
    else {
      a.patches = {k, (k + 1) % c, 9, (k + c - 1) % c, 2, c | (k << 16), 10, 20};
    }
    sd = ZeroPoint();
    sd->object = 0;
    sd->primitive = 0;
    sd->primitive_type = 1;
  }
  HandArrays a;
  std::unique_ptr<k::ShadingPoint> sd;
};

float Lerp(float a, float b, float t) { return a + (b - a) * t; }

TEST(GeomPatch, DicedCornersReadTheFaceBilinearly) {
  const vlt::float2 uv[3] = {vlt::make_float2(0.25f, 0.5f), vlt::make_float2(1.0f, 0.0f),
                             vlt::make_float2(0.75f, 0.875f)};
  // Vertex values 10 + i, corner values 100 + i, face values 1000 + f.
  for (const vlt::uint c : {4u, 5u}) {
    SCOPED_TRACE(c);
    PatchTriangle t(c, c == 4 ? 0 : 4, uv);
    for (int i = 0; i < 10; i++) {
      t.a.attributes_float.push_back(10.0f + float(i));
    }
    for (int i = 0; i < 21; i++) {
      t.a.attributes_float.push_back(100.0f + float(i));
    }
    t.a.attributes_float.push_back(1000.0f);
    t.a.attributes_float.push_back(1001.0f);
    t.a.attributes_float.push_back(1002.0f);
    const vlt::KernelContext *kg = t.a.Bind();
    struct Read {
      int element, offset;
      float g[4];  // the patch's four values before the polygon's averaging
    };
    const vlt::uint k4 = 4;
    const Read reads[] = {
        {4, 0,
         {c == 4 ? 10.f : 14.f, c == 4 ? 11.f : 10.f, c == 4 ? 12.f : 19.f, c == 4 ? 13.f : 13.f}},
        {6, 10,
         {c == 4 ? 110.f : 100.f + 10 + k4, c == 4 ? 111.f : 110.f, c == 4 ? 112.f : 120.f,
          c == 4 ? 113.f : 113.f}},
    };
    for (const Read &r : reads) {
      float g[4] = {r.g[0], r.g[1], r.g[2], r.g[3]};
      if (c != 4) {
        g[1] = (g[1] + g[0]) * 0.5f;
        g[3] = (g[3] + g[0]) * 0.5f;
      }
      k::AttributeLookup lookup = {r.element, 0, 0, r.offset};
      // At each triangle corner (barycentrics (1, 0), (0, 1), (0, 0)).
      const float bary[3][2] = {{1, 0}, {0, 1}, {0, 0}};
      for (int i = 0; i < 3; i++) {
        t.sd->u = bary[i][0];
        t.sd->v = bary[i][1];
        const float expected =
            Lerp(Lerp(g[0], g[1], uv[i].x), Lerp(g[3], g[2], uv[i].x), uv[i].y);
        EXPECT_NEAR(k::attribute_float_at_point(kg, t.sd.get(), &lookup, nullptr, nullptr), expected,
                    1e-6f * expected)
            << "element " << r.element << " corner " << i;
      }
    }
    k::AttributeLookup face = {3, 0, 0, 31};
    float dx = -1;
    EXPECT_EQ(k::attribute_float_at_point(kg, t.sd.get(), &face, &dx, nullptr), 1002.0f);
    EXPECT_EQ(dx, 0.0f);
  }
}

TEST(GeomPatch, WeightsBoundariesAndQuadrants) {
  float w[4], d[4];
  k::bspline_weights(0.0f, w, d);
  const float sixth = 1.0f / 6.0f;
  EXPECT_FLOAT_EQ(w[0], sixth);
  EXPECT_FLOAT_EQ(w[1], 4.0f * sixth);
  EXPECT_FLOAT_EQ(w[2], sixth);
  EXPECT_EQ(w[3], 0.0f);
  EXPECT_EQ(d[0], -0.5f);
  EXPECT_EQ(d[1], 0.0f);
  EXPECT_EQ(d[2], 0.5f);
  EXPECT_EQ(d[3], 0.0f);
  float s[4] = {1, 1, 1, 1};
  k::patch_boundary_adjust(0x100u, s, w);
  k::patch_boundary_adjust(0x100u, s, d);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 1.0f);
  EXPECT_NEAR(w[2], 0.0f, 1e-7f);
  EXPECT_EQ(w[3], 0.0f);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], -1.0f);
  EXPECT_EQ(d[2], 1.0f);
  EXPECT_EQ(d[3], 0.0f);
  for (const float t : {0.1f, 0.37f, 0.5f, 0.93f}) {
    k::bspline_weights(t, w, d);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f) << t;
    EXPECT_NEAR(d[0] + d[1] + d[2] + d[3], 0.0f, 1e-6f) << t;
  }
  float u = 0.5f, v = 0.5f;
  EXPECT_EQ(k::patch_map_quadrant(0.5f, &u, &v), 2);
  EXPECT_EQ(u, 0.0f);
  EXPECT_EQ(v, 0.0f);
  u = 0.2f, v = 0.7f;
  EXPECT_EQ(k::patch_map_quadrant(0.5f, &u, &v), 1);
  EXPECT_FLOAT_EQ(v, 0.2f);
  // Depth 1 under a polygon: fraction 1 and the coordinates unchanged.
  EXPECT_EQ(k::patch_param_fraction(0x11u), 1.0f);
  EXPECT_EQ(k::patch_param_fraction(0x2u), 0.25f);
  EXPECT_EQ(k::patch_param_fraction(0x10u), 1.0f) << "a malformed depth keeps the shift defined";
}

// A packed table of one regular patch over a 4 x 4 grid of control points:
// node at word 0 (patch 0, no map offset), leaf at 4, array record at 7,
// the patch parameter at 12, indices from 16.
struct PatchTable {
  explicit PatchTable(vlt::uint param_bits = 0, vlt::uint quadrant_mask = 0xf) {
    a.patches.assign(32, 0u);
    for (vlt::uint q = 0; q < 4; q++) {
      a.patches[q] = (quadrant_mask >> q) & 1u ? 0xC0000000u | 4u : 0u;
    }
    a.patches[4] = 7;   // array record
    a.patches[5] = 11;  // patch index: the parameter at 12
    a.patches[6] = 0;   // first control point in the index list
    a.patches[9] = 16;  // the array's index base
    a.patches[12] = param_bits;
    for (vlt::uint i = 0; i < 16; i++) {
      a.patches[16 + i] = i;
    }
    sd = ZeroPoint();
    sd->object = -1;
  }
  HandArrays a;
  std::unique_ptr<k::ShadingPoint> sd;
};

TEST(GeomPatch, PlanarGridReproducesItsPlane) {
  // Control point (i, j) at x = i, y = j: the value 2 + 3 x - 0.5 y. A
  // B-spline patch reproduces linear functions: at (u, v) the value is
  // that of (1 + u, 1 + v), with derivatives 3 and -0.5.
  PatchTable t;
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 4; i++) {
      t.a.attributes_float.push_back(2.0f + 3.0f * float(i) - 0.5f * float(j));
    }
  }
  const vlt::KernelContext *kg = t.a.Bind();
  for (const float u : {0.0f, 0.3f, 0.5f, 0.99f}) {
    for (const float v : {0.0f, 0.6f}) {
      float du, dv;
      const float value = k::evaluate_patch_float(kg, t.sd.get(), 0, 0, u, v, &du, &dv);
      EXPECT_NEAR(value, 2.0f + 3.0f * (1.0f + u) - 0.5f * (1.0f + v), 1e-5f) << u << " " << v;
      EXPECT_NEAR(du, 3.0f, 1e-5f);
      EXPECT_NEAR(dv, -0.5f, 1e-5f);
    }
  }
}

TEST(GeomPatch, HoleGivesZeroWithZeroDerivatives) {
  // Quadrant 2 (u, v >= 1/2) is a hole.
  PatchTable t(0, 0xf & ~0x4u);
  t.a.attributes_float.assign(16, 7.0f);
  t.a.attributes_float3.assign(16, vlt::make_float4(7, 7, 7, 0));
  const vlt::KernelContext *kg = t.a.Bind();
  float du = -1, dv = -1;
  EXPECT_NEAR(k::evaluate_patch_float(kg, t.sd.get(), 0, 0, 0.25f, 0.25f, &du, &dv), 7.0f, 1e-5f);
  EXPECT_EQ(k::evaluate_patch_float(kg, t.sd.get(), 0, 0, 0.75f, 0.75f, &du, &dv), 0.0f);
  EXPECT_EQ(du, 0.0f);
  EXPECT_EQ(dv, 0.0f);
  vlt::float3 d3u, d3v;
  const vlt::float3 v3 = k::evaluate_patch_float3(kg, t.sd.get(), 0, 0, 0.5f, 0.5f, &d3u, &d3v);
  EXPECT_EQ(v3.x + v3.y + v3.z + d3u.x + d3v.z, 0.0f);
}

TEST(GeomPatch, ReadsAreTheSameBitsOnEveryBuild) {
  const vlt::float2 uv[3] = {vlt::make_float2(0.1f, 0.2f), vlt::make_float2(0.9f, 0.3f),
                             vlt::make_float2(0.4f, 0.8f)};
  PatchTriangle t(6, 2, uv);
  for (int i = 0; i < 32; i++) {
    t.a.attributes_float3.push_back(vlt::make_float4(0.1f * float(i), std::sqrt(float(i)), 1.0f / (1 + i), 0));
  }
  t.sd->u = 0.3f;
  t.sd->v = 0.45f;
  t.sd->du.dx = 0.01f;
  t.sd->dv.dy = 0.02f;
  const vlt::KernelContext *kg = t.a.Bind();
  for (const int element : {4, 6}) {
    const int lookup[4] = {element, 1, 0, 0};
    GeomOnEveryBuild([&](const GeomCaseEntries &e) {
      vlt::float3 dx, dy;
      const vlt::float3 v = e.attribute_float3(kg, t.sd.get(), lookup, &dx, &dy);
      std::vector<char> bytes(3 * sizeof(vlt::float3));
      std::memcpy(bytes.data(), &v, sizeof(v));
      std::memcpy(bytes.data() + sizeof(v), &dx, sizeof(dx));
      std::memcpy(bytes.data() + 2 * sizeof(v), &dy, sizeof(dy));
      return bytes;
    });
  }
}

#ifdef LUMO_HAVE_OPENCL

#define PATCH_READ_STRING(...) #__VA_ARGS__
#define PATCH_READ_EXPANDED_STRING(...) PATCH_READ_STRING(__VA_ARGS__)

// Only the context and the primitive reads: the whole kernel would take
// PoCL minutes to build for one entry.
const char *const kPatchReadKernelHead = R"(
#include "compat/compat_opencl.h"
#include "kernel_context.h"
#include "geom/geom_primitive.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void patch_reads(__constant KernelConstants *data, __global const float *queries,
                          __global const int *lookups, __global float *out KERNEL_ARRAYS)
#undef KERNEL_ARRAY
{
  KernelContext context;
  const KernelContext *kg = &context;
  int i = (int)get_global_id(0);
  context.data = data;
#define KERNEL_ARRAY(type, name) context.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  {
)";

// Three patch triangles: a quad's (record at word 0), a pentagon's corner
// 4 (word 8), and one over a packed B-spline table whose quadrant 2 is a
// hole (node at word 16, leaf at 20, array record at 23, parameter at 28
// with the v = 0 boundary bit, control point indices from 32).
struct PatchScene {
  PatchScene() {
    const vlt::float3 o = vlt::make_float3(0, 0, 0), x = vlt::make_float3(1, 0, 0),
                      y = vlt::make_float3(0, 1, 0);
    for (int t = 0; t < 3; t++) {
      a.AddTriangle(o, x, y);
    }
    a.tri_patch = {0, 8, 32};
    a.tri_patch_uv = {vlt::make_float2(0.25f, 0.5f),   vlt::make_float2(1.0f, 0.0f),
                      vlt::make_float2(0.75f, 0.875f), vlt::make_float2(0.1f, 0.2f),
                      vlt::make_float2(0.9f, 0.3f),    vlt::make_float2(0.4f, 0.8f),
                      vlt::make_float2(1.0f, 0.0f),    vlt::make_float2(0.0f, 1.0f),
                      vlt::make_float2(1.0f, 1.0f)};
    a.patches.assign(48, 0u);
    const vlt::uint quad[8] = {0, 1, 2, 3, 2, 4, 10, 0};
    const vlt::uint pentagon[8] = {4, 0, 9, 3, 2, 5u | (4u << 16), 10, 20};
    for (int w = 0; w < 8; w++) {
      a.patches[size_t(w)] = quad[w];
      a.patches[size_t(8 + w)] = pentagon[w];
    }
    for (vlt::uint q = 0; q < 4; q++) {
      a.patches[16 + q] = q == 2 ? 0u : 0xC0000000u | 20u;
    }
    a.patches[20] = 23;
    a.patches[21] = 27;
    a.patches[25] = 32;
    a.patches[28] = 0x100u;
    for (vlt::uint i = 0; i < 16; i++) {
      a.patches[32 + i] = i;
    }
    // Vertices from 0, corners from 10, faces at 31, control points from
    // 34; none of them linear in the index.
    for (int i = 0; i < 50; i++) {
      const float s = std::sin(0.7f * float(i)), c = std::cos(1.3f * float(i));
      a.attributes_float.push_back(10.0f * s + float(i));
      a.attributes_float3.push_back(vlt::make_float4(s, c, 0.01f * float(i * i), 0.0f));
      a.attributes_uchar4.push_back(vlt::make_uchar4(vlt::uchar((37 * i) % 256),
                                                     vlt::uchar((91 * i + 5) % 256),
                                                     vlt::uchar(255 - (13 * i) % 256), 255));
    }
  }
  HandArrays a;
};

// Patch reads built for PoCL from the context and primitive headers only,
// against the CPU build: every element kind on the quad and the pentagon,
// and the B-spline evaluation (plane, boundary, hole) on the table.
TEST(GeomPatch, ReadsOnOpenCLMatchTheCpu) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  PatchScene scene;
  const vlt::KernelContext *kg = scene.a.Bind();
  std::vector<float> queries;
  std::vector<int> lookups;
  const float corners[4][2] = {{1, 0}, {0, 1}, {0, 0}, {0.3f, 0.45f}};
  const int bilinear[4][2] = {{4, 0}, {6, 10}, {3, 31}, {7, 0}};
  for (int t = 0; t < 2; t++) {
    for (const auto &l : bilinear) {
      for (const auto &c : corners) {
        queries.insert(queries.end(), {c[0], c[1], 0.01f, 0.02f});
        lookups.insert(lookups.end(), {l[0], 0, l[1], t});
      }
    }
  }
  // Patch coordinates (0.9, 0.9) and (0.5, 0.5) fall into the hole.
  const float table[5][2] = {
      {0.1f, 0.1f}, {0.5f, 0.5f}, {0.6f, 0.3f}, {0.3f, 0.6f}, {0.95f, 0.02f}};
  const bool hole[5] = {true, true, false, false, false};
  const size_t first_table = lookups.size() / 4;
  for (const int element : {4, 7}) {
    for (const auto &c : table) {
      queries.insert(queries.end(), {c[0], c[1], 0.03f, -0.01f});
      lookups.insert(lookups.end(), {element, 2, 34, 2});
    }
  }
  const int count = int(lookups.size() / 4);
  std::vector<float> cpu(size_t(12 * count));
  for (int i = 0; i < count; i++) {
    vlt::geom_test::patch_reads(kg, queries.data(), lookups.data(), cpu.data(), i);
  }
  for (size_t i = first_table; i < size_t(count); i++) {
    const size_t row = (i - first_table) % 5;
    if (hole[row]) {
      for (int k = 0; k < 12; k++) {
        EXPECT_EQ(cpu[12 * i + size_t(k)], 0.0f) << "hole query " << i << " " << k;
      }
    }
    else {
      EXPECT_NE(cpu[12 * i + 3], 0.0f) << "table query " << i;
    }
  }

  std::string log;
  const auto start = std::chrono::steady_clock::now();
  cl_program program =
      cl.Build(std::string(kPatchReadKernelHead) +
                   PATCH_READ_EXPANDED_STRING(PATCH_READ_KERNEL_BODY) + "\n  }\n}\n",
               "-cl-fast-relaxed-math", log);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(program, nullptr) << log;
  std::printf("patch read program built in %.2f s\n", seconds);
  RecordProperty("build_seconds", std::to_string(seconds));
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "patch_reads", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  auto buffer = [&](size_t bytes, const void *host, cl_mem_flags flags) {
    static const char dummy[16] = {};
    return clCreateBuffer(cl.context, flags | CL_MEM_COPY_HOST_PTR, bytes ? bytes : 16,
                          const_cast<void *>(bytes && host ? host : dummy), &err);
  };
  std::vector<float> gpu(cpu.size(), -7.0f);
  std::vector<cl_mem> mems;
  mems.push_back(buffer(sizeof(kg->constants), &kg->constants, CL_MEM_READ_ONLY));
  mems.push_back(buffer(queries.size() * sizeof(float), queries.data(), CL_MEM_READ_ONLY));
  mems.push_back(buffer(lookups.size() * sizeof(int), lookups.data(), CL_MEM_READ_ONLY));
  mems.push_back(buffer(gpu.size() * sizeof(float), gpu.data(), CL_MEM_READ_WRITE));
#define KERNEL_ARRAY(type, name)                                                 \
  mems.push_back(buffer(size_t(kg->__##name.width) * sizeof(*kg->__##name.data), \
                        kg->__##name.data, CL_MEM_READ_ONLY));
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  cl_uint narg = 0;
  for (cl_mem &m : mems) {
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &m), CL_SUCCESS);
  }
  size_t global[1] = {size_t(count)};
  ASSERT_EQ(
      clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, global, nullptr, 0, nullptr, nullptr),
      CL_SUCCESS);
  ASSERT_EQ(clEnqueueReadBuffer(cl.queue, mems[3], CL_TRUE, 0, gpu.size() * sizeof(float),
                                gpu.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  for (cl_mem m : mems) {
    clReleaseMemObject(m);
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  // Fast maths may fuse a multiply and an add: a few units in the last
  // place of the largest term.
  for (size_t k = 0; k < cpu.size(); k++) {
    EXPECT_NEAR(gpu[k], cpu[k], 2e-6f * (1.0f + std::fabs(cpu[k])))
        << "query " << k / 12 << " value " << k % 12;
  }
}

#endif

}  // namespace
