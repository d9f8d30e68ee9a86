#ifndef TESTS_KERNEL_GEOM_CASES_H
#define TESTS_KERNEL_GEOM_CASES_H

// Triangle, attribute, camera and background functions called through one
// entry table per instruction-set build (cases/geom_cases.cpp is compiled
// for each, plus the plain code the GPUs get), so that a test can run the
// same case on every build and compare the bits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_builds.h"
#include "kernel/cpu/kernel_cpu.h"

struct GeomCaseEntries {
  // sd is the build's ShadingPoint; lookup the four words of an attribute
  // lookup (element, type, flags, offset).
  vlt::float3 (*refine_triangle_hit)(const vlt::KernelContext *kg, const void *sd,
                                     const vlt::HitRecord *hit, const vlt::KernelRay *ray);
  void (*setup_motion_triangle_surface)(const vlt::KernelContext *kg, void *sd,
                                        const vlt::HitRecord *hit, const vlt::KernelRay *ray,
                                        bool subsurface);
  vlt::float3 (*attribute_float3)(const vlt::KernelContext *kg, const void *sd, const int lookup[4],
                                  vlt::float3 *dx, vlt::float3 *dy);
  vlt::float3 (*tangent_from_generated)(const vlt::KernelContext *kg, const void *sd);
  void (*generate_camera_ray)(const vlt::KernelContext *kg, int x, int y, float filter_u,
                              float filter_v, float lens_u, float lens_v, float time_u,
                              vlt::KernelRay *ray);
  vlt::float3 (*world_to_camera_ndc)(const vlt::KernelContext *kg, const void *sd, vlt::float3 P);
  void (*evaluate_displace_background)(const vlt::KernelContext *kg, const vlt::uint4 *input,
                                       vlt::float4 *output, float *luma, int kind, int i,
                                       int sample);
};

#ifndef KERNEL_ISA_NAMESPACE
KERNEL_CASES_DECLARE(geom, extern const GeomCaseEntries geom_case_entries;)

// Every build this processor runs, SSE2 first.
inline std::vector<std::pair<std::string, const GeomCaseEntries *>> GeomCaseBuilds() {
  std::vector<std::pair<std::string, const GeomCaseEntries *>> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(geom, geom_case_entries)) {
    builds.push_back({b.name, b.entry});
  }
  return builds;
}

// Runs f on every build (it returns a vector of result bytes); the other
// builds must give the SSE2 bytes.
template <typename F>
std::vector<char> GeomOnEveryBuild(F f) {
  const auto builds = GeomCaseBuilds();
  const std::vector<char> first = f(*builds[0].second);
  for (size_t i = 1; i < builds.size(); i++) {
    EXPECT_TRUE(f(*builds[i].second) == first) << builds[i].first;
  }
  return first;
}
#endif

#endif
