#ifndef TESTS_KERNEL_SURFACE_CASES_H
#define TESTS_KERNEL_SURFACE_CASES_H

// Image lookups, shading-point set-ups and texture and geometry nodes, called
// through one entry table per instruction-set build (cases/surface_cases.cpp
// is compiled for each, plus the plain code the GPUs get), so that a test
// can run the same case on every build and compare the bits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_builds.h"
#include "kernel/cpu/kernel_cpu.h"

struct SurfaceCaseEntries {
  vlt::float4 (*lookup_2d)(const vlt::KernelContext *kg, int id, float x, float y);
  vlt::float4 (*lookup_3d)(const vlt::KernelContext *kg, int id, float x, float y, float z);
  vlt::float4 (*lookup_3d_interp)(const vlt::KernelContext *kg, int id, float x, float y, float z,
                                  int interpolation);
  vlt::float4 (*texture_sample)(const vlt::KernelContext *kg, int id, float u, float v, int srgb,
                                int use_alpha);
  vlt::float2 (*image_projection_uv)(vlt::float3 p, unsigned projection);
  vlt::float2 (*environment_uv)(vlt::float3 d, unsigned projection);
  vlt::float3 (*box_weights)(vlt::float3 N, float blend);
  // sd is the build's ShadingPoint (cases/shading_point_view.h).
  void (*setup_background)(const vlt::KernelContext *kg, void *sd, const vlt::KernelRay *ray);
  void (*setup_volume)(const vlt::KernelContext *kg, void *sd, const vlt::KernelRay *ray);
  void (*setup_from_hit)(const vlt::KernelContext *kg, void *sd, const vlt::HitRecord *hit,
                         const vlt::KernelRay *ray);
  void (*setup_from_subsurface_hit)(const vlt::KernelContext *kg, void *sd,
                                    const vlt::HitRecord *hit, const vlt::KernelRay *ray);
  void (*setup_for_displacement)(const vlt::KernelContext *kg, void *sd, int object, int prim,
                                 float u, float v);
  // The attribute node's lookup: element, type, flags, offset.
  void (*attr_init)(const vlt::KernelContext *kg, const void *sd, vlt::uint4 node, int out[4]);
  // The surface program of sd's shader.
  void (*run_surface_program)(const vlt::KernelContext *kg, void *sd, int path_flag);
};

#ifndef KERNEL_ISA_NAMESPACE
KERNEL_CASES_DECLARE(surface, extern const SurfaceCaseEntries surface_case_entries;)

// Every build, SSE2 first: tests check SSE2 against the expected values and
// the others against SSE2 bit for bit.
inline std::vector<std::pair<std::string, const SurfaceCaseEntries *>> SurfaceCaseBuilds() {
  std::vector<std::pair<std::string, const SurfaceCaseEntries *>> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(surface, surface_case_entries)) {
    builds.push_back({b.name, b.entry});
  }
  return builds;
}

// Runs f on every build and returns the SSE2 result; the other builds must
// give the same bytes.
template <typename F>
auto OnEveryBuild(F f) -> decltype(f(*SurfaceCaseBuilds()[0].second)) {
  const auto builds = SurfaceCaseBuilds();
  auto first = f(*builds[0].second);
  for (size_t i = 1; i < builds.size(); i++) {
    auto other = f(*builds[i].second);
    EXPECT_EQ(0, std::memcmp(&other, &first, sizeof(first))) << builds[i].first;
  }
  return first;
}
#endif

#endif
