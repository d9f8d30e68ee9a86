#ifndef TESTS_KERNEL_GEOM_KERNEL_H
#define TESTS_KERNEL_GEOM_KERNEL_H

// The kernel compiled with the test's own flags in a namespace of its own,
// and a kernel context over arrays that a test fills by hand.

#include <math.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace geom_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace geom_test
}  // namespace vlt

namespace geom_test_util {

namespace k = vlt::geom_test;
using vlt::float3;
using vlt::float4;
using vlt::uint4;
using vlt::uchar4;

inline float4 Row(float3 v) { return vlt::make_float4(v.x, v.y, v.z, 0.0f); }

// Arrays of a small scene; Bind() points a zeroed context at them.
struct HandArrays {
  std::vector<float4> prim_tri_verts;
  std::vector<vlt::uint> prim_tri_index;
  std::vector<uint4> tri_vindex;
  std::vector<float4> tri_vnormal;
  std::vector<vlt::uint> tri_shader;
  std::vector<vlt::uint> tri_patch;
  std::vector<vlt::float2> tri_patch_uv;
  std::vector<vlt::uint> patches;
  std::vector<vlt::uint> object_flag;
  std::vector<float4> objects;
  std::vector<uint4> attributes_map;
  std::vector<float> attributes_float;
  std::vector<float4> attributes_float3;
  std::vector<uchar4> attributes_uchar4;
  int map_stride = 3;

  // One triangle per call, corners in their own rows, vertex normals per
  // corner; returns its index.
  int AddTriangle(float3 a, float3 b, float3 c, vlt::uint shader = 0) {
    const vlt::uint row = vlt::uint(prim_tri_verts.size());
    const vlt::uint vert = vlt::uint(tri_vnormal.size());
    for (float3 p : {a, b, c}) {
      prim_tri_verts.push_back(Row(p));
      tri_vnormal.push_back(vlt::make_float4(0.0f, 0.0f, 1.0f, 0.0f));
    }
    prim_tri_index.push_back(row);
    tri_vindex.push_back(vlt::make_uint4(vert, vert + 1, vert + 2, row));
    tri_shader.push_back(shader);
    tri_patch.push_back(0xffffffffu);
    return int(tri_vindex.size()) - 1;
  }

  vlt::KernelContext *Bind() {
    if (!kg) {
      kg.reset(new vlt::KernelContext);
    }
    std::memset(static_cast<void *>(kg.get()), 0, sizeof(vlt::KernelContext));
#define BIND(name) \
  kg->__##name.data = name.empty() ? nullptr : name.data(); \
  kg->__##name.width = int(name.size());
    BIND(prim_tri_verts)
    BIND(prim_tri_index)
    BIND(tri_vindex)
    BIND(tri_vnormal)
    BIND(tri_shader)
    BIND(tri_patch)
    BIND(tri_patch_uv)
    BIND(patches)
    BIND(object_flag)
    BIND(objects)
    BIND(attributes_map)
    BIND(attributes_float)
    BIND(attributes_float3)
    BIND(attributes_uchar4)
#undef BIND
    kg->constants.bvh.attributes_map_stride = map_stride;
    return kg.get();
  }

  std::unique_ptr<vlt::KernelContext> kg;
};

inline k::Transform Affine(float3 x, float3 y, float3 z, float3 t) {
  k::Transform m;
  m.x = vlt::make_float4(x.x, x.y, x.z, t.x);
  m.y = vlt::make_float4(y.x, y.y, y.z, t.y);
  m.z = vlt::make_float4(z.x, z.y, z.z, t.z);
  m.w = vlt::make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return m;
}

inline k::Transform Identity() {
  return Affine(k::make_float3(1, 0, 0), k::make_float3(0, 1, 0), k::make_float3(0, 0, 1),
                k::make_float3(0, 0, 0));
}

// A shading point with every field zero, on the heap (it is large).
inline std::unique_ptr<k::ShadingPoint> ZeroPoint() {
  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
  std::memset(static_cast<void *>(sd.get()), 0, sizeof(k::ShadingPoint));
  sd->object_to_world = Identity();
  sd->world_to_object = Identity();
  return sd;
}

}  // namespace geom_test_util

#endif  // TESTS_KERNEL_GEOM_KERNEL_H
