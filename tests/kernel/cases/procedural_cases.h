#ifndef TESTS_KERNEL_PROCEDURAL_CASES_H
#define TESTS_KERNEL_PROCEDURAL_CASES_H

// The procedural textures' functions, called through one entry table per
// instruction-set build (cases/procedural_cases.cpp), so that a test can run
// the same case on every build and compare the bits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_builds.h"
#include "kernel/cpu/kernel_cpu.h"

struct ProceduralCaseEntries {
  int (*floor_fraction)(float x, float *f);
  uint32_t (*hash_uint3)(uint32_t x, uint32_t y, uint32_t z);
  float (*perlin_noise_signed)(vlt::float3 p);
  float (*noise_turbulence)(vlt::float3 p, float octaves, int hard);
  vlt::float3 (*cell_noise_color)(vlt::float3 p);
  // Fac, then the colour in out[1..3].
  void (*noise_texture_value)(vlt::float3 p, float detail, float distortion, float out[4]);
  float (*gradient)(vlt::float3 p, unsigned type);
  // Squared distance to the nearest feature point, and that point.
  float (*voronoi_nearest)(vlt::float3 p, vlt::float3 *nearest);
  vlt::float3 (*voronoi_cells)(vlt::float3 p);
  vlt::float3 (*magic_texture)(vlt::float3 p, int depth, float distortion);
  float (*wave_texture)(unsigned type, unsigned profile, vlt::float3 p, float detail,
                        float distortion, float detail_scale);
  // cases/procedural_table.h: sky holds the Preetham and the Hosek-Wilkie
  // floats, 32 each; out has room for table_capacity words, of which the
  // first table_hashes are hashes.
  void (*table)(const float *sky, uint32_t *out);
  int table_hashes;
  int table_capacity;
};

#ifndef KERNEL_ISA_NAMESPACE
KERNEL_CASES_DECLARE(procedural, extern const ProceduralCaseEntries procedural_case_entries;)

inline std::vector<std::pair<std::string, const ProceduralCaseEntries *>> ProceduralCaseBuilds() {
  std::vector<std::pair<std::string, const ProceduralCaseEntries *>> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(procedural, procedural_case_entries)) {
    builds.push_back({b.name, b.entry});
  }
  return builds;
}

// Runs f on every build and returns the SSE2 result; the other builds must
// give the same bytes.
template <typename F>
auto OnEveryProceduralBuild(F f) -> decltype(f(*ProceduralCaseBuilds()[0].second)) {
  static const auto builds = ProceduralCaseBuilds();
  auto first = f(*builds[0].second);
  for (size_t i = 1; i < builds.size(); i++) {
    auto other = f(*builds[i].second);
    EXPECT_EQ(0, std::memcmp(&other, &first, sizeof(first))) << builds[i].first;
  }
  return first;
}
#endif

#endif
