#ifndef TESTS_KERNEL_LIGHT_ARRAYS_H
#define TESTS_KERNEL_LIGHT_ARRAYS_H

// Light records, a light distribution and a background map, written by the
// light manager's record writers, bound into a kernel context of their own.
// Include after the kernel, with `k` naming its namespace.

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "render/background_map.h"
#include "util/math.h"

namespace light_arrays {

namespace records {
using namespace vlt;
#include "kernel/kernel_light_records.h"
}  // namespace records

using vlt::float2;
using vlt::float3;
using vlt::float4;
using vlt::uint;
using vlt::uint4;

// Kernel shader id of shader 1 that casts shadows.
constexpr uint kLampShader = 0x60000001u;

struct LightArrays {
  LightArrays() : kg(new vlt::KernelContext()) { std::memset(kg.get(), 0, sizeof(*kg)); }

  vlt::IntegratorConstants &integrator() { return kg->constants.integrator; }

  // Appends a record; returns its index.
  template<typename Write> int Record(Write write) {
    int index = int(data.size() / LIGHT_DATA_ROWS);
    data.resize(data.size() + LIGHT_DATA_ROWS);
    write(&data[size_t(index) * LIGHT_DATA_ROWS]);
    return index;
  }
  int Point(float3 co, float radius, uint shader, int max_bounces = 1024) {
    float inv = radius > 0.0f ? 1.0f / (radius * 3.1415927f * radius) : 1.0f;
    return Record([&](float4 *r) {
      records::light_record_point(r, co, shader, radius, inv, 1, max_bounces);
    });
  }
  int Spot(float3 co, float radius, float3 axis, float cos_half, float smooth_width,
           uint shader) {
    float inv = radius > 0.0f ? 1.0f / (radius * 3.1415927f * radius) : 1.0f;
    return Record([&](float4 *r) {
      records::light_record_spot(r, co, shader, radius, inv, cos_half, smooth_width, axis, 1, 1024);
    });
  }
  // dir: the unit direction the light travels; r the tangent of the half
  // angle.
  int Distant(float3 dir, float r, uint shader) {
    float area = r * 3.1415927f * r;
    return Record([&](float4 *rows) {
      records::light_record_distant(rows, dir, shader, r, std::cos(std::atan(r)),
                                    area > 0.0f ? 1.0f / area : 1.0f, 1, 1024);
    });
  }
  int Area(float3 co, float3 u, float3 v, float3 normal, uint shader) {
    float area = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z) *
                 std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Record([&](float4 *r) {
      records::light_record_area(r, co, shader, u, v, area > 0.0f ? 1.0f / area : 1.0f, normal, 1,
                                 1024);
    });
  }
  int Background(uint shader) {
    return Record([&](float4 *r) { records::light_record_background(r, shader, 1, 1024); });
  }
  // After the lamps; the normal points to the side that samples through.
  // The kernel reads neither area lane of a portal.
  void Portal(float3 co, float3 u, float3 v, float3 normal) {
    portals.resize(portals.size() + LIGHT_DATA_ROWS);
    records::light_record_portal(&portals[portals.size() - LIGHT_DATA_ROWS], 3, co, 0.0f, u, v,
                                 0.0f, normal);
  }
  // Distribution entries from their cdfs (terminator added by Bind).
  void Entry(float cdf, int primitive_or_lamp, int skip_bits = 0, int object = 0) {
    distribution.push_back(
        records::light_distribution_triangle(cdf, primitive_or_lamp, uint(skip_bits), object));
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
    int lamps = int(data.size() / LIGHT_DATA_ROWS);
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
    in.portal_count = int(portals.size() / LIGHT_DATA_ROWS);
    in.portal_first_record = lamps;
    in.background_map_resolution = integrator().background_map_resolution;
    into->__light_data.data = all.data();
    into->__light_distribution.data = entries.empty() ? nullptr : entries.data();
    into->__light_background_marginal_cdf.data = marginal.data();
    into->__light_background_conditional_cdf.data = conditional.data();
  }

  std::unique_ptr<vlt::KernelContext> kg;
  std::vector<float4> data, portals, all, distribution, entries, verts, objects;
  std::vector<float2> marginal, conditional;
  std::vector<uint4> vindex;
  std::vector<uint> tri_shader, object_flag;
};

}  // namespace light_arrays

#endif
