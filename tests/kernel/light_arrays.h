#ifndef TESTS_KERNEL_LIGHT_ARRAYS_H
#define TESTS_KERNEL_LIGHT_ARRAYS_H

// Light records, a light distribution and a background map written by hand
// in the layout the light manager uploads, bound into a kernel context of
// their own. Include after the kernel, with `k` naming its namespace.

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "render/background_map.h"

namespace light_arrays {

using vlt::float2;
using vlt::float3;
using vlt::float4;
using vlt::uint;
using vlt::uint4;

inline float Word(int i) {
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}
inline float Word(uint u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Kernel shader id of shader 1 that casts shadows.
constexpr uint kLampShader = 0x60000001u;

struct LightArrays {
  LightArrays() : kg(new vlt::KernelContext()) { std::memset(kg.get(), 0, sizeof(*kg)); }

  vlt::IntegratorConstants &integrator() { return kg->constants.integrator; }

  // Appends a record of five rows; returns its index.
  int Record(float4 r0, float4 r1, float4 r2, float4 r3, int max_bounces = 1024) {
    int index = int(data.size() / 5);
    data.insert(data.end(), {r0, r1, r2, r3, vlt::make_float4(Word(max_bounces), 0, 0, 0)});
    return index;
  }
  int Point(float3 co, float radius, uint shader, int max_bounces = 1024) {
    float inv = radius > 0.0f ? 1.0f / (radius * 3.1415927f * radius) : 1.0f;
    return Record(vlt::make_float4(Word(0), co.x, co.y, co.z),
                  vlt::make_float4(Word(shader), radius, inv, 0), Zero(), Samples(1), max_bounces);
  }
  int Spot(float3 co, float radius, float3 axis, float cos_half, float smooth_width,
           uint shader) {
    float inv = radius > 0.0f ? 1.0f / (radius * 3.1415927f * radius) : 1.0f;
    return Record(vlt::make_float4(Word(4), co.x, co.y, co.z),
                  vlt::make_float4(Word(shader), radius, inv, cos_half),
                  vlt::make_float4(smooth_width, axis.x, axis.y, axis.z), Samples(1));
  }
  // dir: the unit direction the light travels; r the tangent of the half
  // angle.
  int Distant(float3 dir, float r, uint shader) {
    float area = r * 3.1415927f * r;
    return Record(vlt::make_float4(Word(1), dir.x, dir.y, dir.z),
                  vlt::make_float4(Word(shader), r, std::cos(std::atan(r)),
                                   area > 0.0f ? 1.0f / area : 1.0f),
                  Zero(), Samples(1));
  }
  int Area(float3 co, float3 u, float3 v, float3 normal, uint shader) {
    float area = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z) *
                 std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Record(vlt::make_float4(Word(3), co.x, co.y, co.z),
                  vlt::make_float4(Word(shader), u.x, u.y, u.z),
                  vlt::make_float4(area > 0.0f ? 1.0f / area : 1.0f, v.x, v.y, v.z),
                  vlt::make_float4(Word(1), normal.x, normal.y, normal.z));
  }
  int Background(uint shader) {
    return Record(vlt::make_float4(Word(2), 0, 0, 0), vlt::make_float4(Word(shader), 0, 0, 0),
                  Zero(), Samples(1));
  }
  // After the lamps; the normal points to the side that samples through.
  void Portal(float3 co, float3 u, float3 v, float3 normal) {
    portals.insert(portals.end(), {vlt::make_float4(Word(3), co.x, co.y, co.z),
                                   vlt::make_float4(0, u.x, u.y, u.z),
                                   vlt::make_float4(0, v.x, v.y, v.z),
                                   vlt::make_float4(Word(-1), normal.x, normal.y, normal.z),
                                   vlt::make_float4(Word(-1), 0, 0, 0)});
  }
  // Distribution entries from their cdfs (terminator added by Bind).
  void Entry(float cdf, int primitive_or_lamp, int skip_bits = 0, int object = 0) {
    distribution.push_back(
        vlt::make_float4(cdf, Word(primitive_or_lamp), Word(skip_bits), Word(object)));
  }
  // A map of side res from cell colours (row-major, row 0 at the -z pole).
  void Map(int res, const std::vector<float3> &pixels) {
    int w = res + 1;
    conditional.assign(size_t(w) * size_t(w), vlt::make_float2(0, 0));
    marginal.assign(size_t(w), vlt::make_float2(0, 0));
    vlt::vector<float3> cells(pixels.begin(), pixels.end());
    vlt::build_background_cdf_rows(0, res, res, w, cells, conditional.data());
    vlt::build_background_marginal_cdf(res, w, conditional.data(), marginal.data());
    integrator().background_map_resolution = res;
  }

  // Points the context at the arrays and sets the counts the lights imply.
  vlt::KernelContext *Bind(float lamp_pick = 1.0f) {
    BindLights(kg.get(), lamp_pick);
    kg->__tri_vindex.data = vindex.data();
    kg->__prim_tri_verts.data = verts.data();
    kg->__tri_shader.data = tri_shader.data();
    kg->__object_flag.data = object_flag.data();
    kg->__objects.data = objects.data();
    return kg.get();
  }

  // The light arrays and counts only, into another context (a scene's).
  void BindLights(vlt::KernelContext *into, float lamp_pick) {
    vlt::IntegratorConstants &in = into->constants.integrator;
    int lamps = int(data.size() / 5);
    all = data;
    all.insert(all.end(), portals.begin(), portals.end());
    entries = distribution;
    if (!entries.empty()) {
      entries.push_back(vlt::make_float4(1.0f, 0, 0, 0));
    }
    in.distribution_size = int(distribution.size());
    in.direct_light_enabled = distribution.empty() ? 0 : 1;
    in.lamp_count = lamps;
    in.pdf_lights = lamp_pick;
    in.pdf_lights_inverse = lamp_pick != 0.0f ? 1.0f / lamp_pick : 0.0f;
    in.portal_count = int(portals.size() / 5);
    in.portal_first_record = lamps;
    in.background_map_resolution = integrator().background_map_resolution;
    into->__light_data.data = all.data();
    into->__light_distribution.data = entries.empty() ? nullptr : entries.data();
    into->__light_background_marginal_cdf.data = marginal.data();
    into->__light_background_conditional_cdf.data = conditional.data();
  }

  static float4 Zero() { return vlt::make_float4(0, 0, 0, 0); }
  static float4 Samples(int n) { return vlt::make_float4(Word(n), 0, 0, 0); }

  std::unique_ptr<vlt::KernelContext> kg;
  std::vector<float4> data, portals, all, distribution, entries, verts, objects;
  std::vector<float2> marginal, conditional;
  std::vector<uint4> vindex;
  std::vector<uint> tri_shader, object_flag;
};

}  // namespace light_arrays

#endif
