// Light samples worked out once per instruction-set build (compiled for
// each, in that build's namespace): the builds must agree bit for bit.

#include <math.h>

#include <cstdint>
#include <cstring>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

// Builds a small lamp scene in static tables, runs the kernel's light sampling, lamp hit and light
// connection functions on fixed inputs, and writes the results as raw 32-bit words. Integers kept
// in float4 records, such as the shader word, go in as bit patterns through word, not as converted
// numbers. Both table functions append through an Out cursor and return its final position, so the
// order of the calls fixes the layout of the output.
float word(int i) {
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}

// The caller's buffer must have room for each word put here, since at only counts what has been
// written.
struct Out {
  uint32_t *out;
  int at;
  void f(float v) { std::memcpy(out + at++, &v, 4); }
  void f3(float3 v) {
    f(v.x);
    f(v.y);
    f(v.z);
  }
  void sample(const LightSampleRecord &ls) {
    f3(ls.P);
    f3(ls.D);
    f(ls.t);
    f(ls.pdf);
    f(ls.eval_factor);
  }
};

}  // namespace

// Writes light_case_count() values.
int light_case_table(uint32_t *out) {
  static KernelContext kg;
  std::memset(&kg, 0, sizeof(kg));
  const uint shader = 0x70000001u;
  // Sphere, spot, disk sun, area lamp, background; then one portal.
  static float4 data[30];
  // A lamp takes five consecutive entries, so lamp i starts at data[5 * i] and the portal, record
  // 5, at data[25]. Entries not assigned stay zero because the array is static.
  data[0] = make_float4(word(0), 0.5f, 1.0f, 3.0f);
  // The third value follows from the second, 1 / (pi * 0.25 * 0.25) = 5.0929582, so the two must
  // change together.
  data[1] = make_float4(word(int(shader)), 0.25f, 5.0929582f, 0.0f);
  data[5] = make_float4(word(4), -1.0f, 0.0f, 2.0f);
  data[6] = make_float4(word(int(shader)), 0.1f, 31.830988f, 0.5f);
  data[7] = make_float4(0.2f, 0.0f, 0.6f, -0.8f);
  data[10] = make_float4(word(1), 0.0f, 0.6f, -0.8f);
  data[11] = make_float4(word(int(shader)), 0.2f, 0.98058068f, 7.9577472f);
  data[15] = make_float4(word(3), 0.0f, 0.5f, 2.0f);
  data[16] = make_float4(word(int(shader)), 1.5f, 0.0f, 0.0f);
  data[17] = make_float4(0.5f, 0.0f, 0.8f, 0.6f);
  data[18] = make_float4(word(1), 0.0f, 0.6f, -0.8f);
  data[20] = make_float4(word(2), 0.0f, 0.0f, 0.0f);
  data[21] = make_float4(word(int(shader)), 0.0f, 0.0f, 0.0f);
  data[25] = make_float4(0.0f, 0.2f, 0.0f, 1.5f);
  data[26] = make_float4(0.0f, 2.0f, 0.0f, 0.0f);
  data[27] = make_float4(0.0f, 0.0f, 1.0f, 0.5f);
  data[28] = make_float4(0.0f, 0.0f, 0.0f, -1.0f);
  // A 4 x 4 map, brighter toward +z and +x.
  static float2 marginal[5], conditional[25];
  float total = 0.0f;
  for (int i = 0; i < 4; i++) {
    float row = 0.0f;
    for (int j = 0; j < 4; j++) {
      float x = float(1 + i * 4 + j) * sinf((float(i) + 0.5f) * 0.78539819f);
      conditional[i * 5 + j] = make_float2(x, row);
      row += x * 0.25f;
    }
    for (int j = 1; j < 4; j++) {
      // Dividing by the row's integral turns the running sums into a CDF: row 0 becomes 0, 0.1,
      // 0.3, 0.6. Entry 0 is already 0 and needs no division.
      conditional[i * 5 + j].y /= row;
    }
    // The fifth entry closes the row with the undivided integral and a CDF of 1, which is why rows
    // are 5 apart for 4 cells.
    conditional[i * 5 + 4] = make_float2(row, 1.0f);
    marginal[i] = make_float2(row, total);
    total += row * 0.25f;
  }
  for (int i = 1; i < 4; i++) {
    // This has to wait for the loop above, as total is complete only after the last row.
    marginal[i].y /= total;
  }
  marginal[4] = make_float2(total, 1.0f);

  kg.__light_data.data = data;
  kg.__light_background_marginal_cdf.data = marginal;
  kg.__light_background_conditional_cdf.data = conditional;
  IntegratorConstants &in = kg.constants.integrator;
  in.lamp_count = 5;
  in.pdf_lights = 0.2f;
  // Must stay the reciprocal of pdf_lights: 1 / 0.2 = 5.
  in.pdf_lights_inverse = 5.0f;
  in.background_map_resolution = 4;
  in.portal_count = 1;
  in.portal_first_record = 5;
  in.portal_probability = 0.5f;

  Out o{out, 0};
  const float3 P = make_float3(0.1f, -0.2f, 0.05f);
  const float us[2] = {0.3f, 0.85f}, vs[2] = {0.6f, 0.15f};
  for (int lamp = 0; lamp < 5; lamp++) {
    for (int s = 0; s < 2; s++) {
      LightSampleRecord ls, hit;
      sample_one_lamp(&kg, lamp, us[s], vs[s], P, &ls);
      o.sample(ls);
      // A fixed starting value, so that the word written is the same on each build even if the
      // call leaves pdf alone.
      hit.pdf = -1.0f;
      lamp_ray_hit(&kg, lamp, P, ls.D, 3.4028235e38f, &hit);
      o.f(hit.pdf);
      if (lamp == 4) {
        o.f(background_hit_pdf(&kg, P, ls.D));
      }
    }
  }
  // Ten passes write 9 sample words and 1 hit pdf each, and lamp 4 adds one more in both of its
  // passes: 102 in all.
  return o.at;
}

// Light connections, ambient occlusion and the background seen by a ray at
// a white Lambert receiver in the given scene; returns the values written.
int light_connect_case_table(KernelContext *kg, uint32_t *out) {
  static ShadingPoint sd, esd;
  std::memset(&sd, 0, sizeof(sd));
  sd.P = make_float3(0.3f, -0.2f, 0.0f);
  sd.N = make_float3(0.0f, 0.0f, 1.0f);
  sd.Ng = sd.N;
  sd.I = sd.N;
  sd.object = -1;
  sd.primitive = 0;
  sd.primitive_type = PRIM_TRIANGLE;
  int slot = bsdf_alloc(&sd, 0, make_float3(1.0f, 1.0f, 1.0f));
  closure_set_param_float3(&sd.closures[slot], CLOSURE_N_AT, sd.N);
  sd.flags |= bsdf_diffuse_setup(&sd.closures[slot]);

  Out o{out, 0};
  const SampleHash hash = 0x9e3779b9u;
  const float3 one = make_float3(1.0f, 1.0f, 1.0f);
  for (int i = 0; i < 8; i++) {
    BounceState state;
    std::memset(&state, 0, sizeof(state));
    state.dimension_base = SAMPLE_FIRST_BOUNCE;
    state.sample_index = i;
    state.sample_count = 8;
    // Shader -1 ends the volume list; the zero left by memset would read as shader 0.
    state.volume_entries[0].shader = -1;
    RadianceAccumulator L;
    radiance_reset(&L, 0);
    connect_one_light(kg, &hash, &sd, &esd, &one, &state, &L);
    o.f3(L.primary);
    // Cleared again so that the second triple holds only the all-lights and ambient occlusion
    // sums.
    radiance_reset(&L, 0);
    connect_lights_all(kg, &hash, &sd, &esd, &state, &one, 0.5f, &L, 1, false);
    path_ambient_occlusion(kg, &sd, &esd, &L, &state, &hash, one);
    o.f3(L.primary);
    KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.P = sd.P;
    ray.D = normalized(make_float3(0.1f * float(i), 0.3f, 1.0f));
    ray.t = 3.4028235e38f;
    // Set after the light connections, which therefore run with zero flags; only the two lookups
    // below see a diffuse reflection with this pdf.
    state.flags = RKF_DIFFUSE | RKF_REFLECT;
    state.last_bsdf_pdf = 0.25f;
    float3 lamps;
    emission_of_hit_lamps(kg, &esd, &state, &ray, &lamps);
    o.f3(lamps);
    o.f3(background_seen_by_ray(kg, &esd, &state, &ray));
  }
  // Each of the 8 passes writes four float3 values, 96 words in total.
  return o.at;
}

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
