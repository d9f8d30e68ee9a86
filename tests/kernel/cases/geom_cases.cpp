// Compiled once per instruction-set build, in that build's namespace: thin
// entries around the kernel functions, inlined here with the build's flags.

#include <math.h>

#include "geom_cases.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

// Each build has its own ShadingPoint type in its own namespace, so the shared entry table can
// only pass it as void. The pointer must come from the same build as the entry that receives it.
const ShadingPoint *point(const void *sd) { return static_cast<const ShadingPoint *>(sd); }

float3 case_refine_triangle_hit(const KernelContext *kg, const void *sd, const HitRecord *hit,
                                const KernelRay *ray) {
  return refine_triangle_hit(kg, point(sd), hit, ray);
}

void case_setup_motion_triangle_surface(const KernelContext *kg, void *sd, const HitRecord *hit,
                                        const KernelRay *ray, bool subsurface) {
  setup_motion_triangle_surface(kg, static_cast<ShadingPoint *>(sd), hit, ray, subsurface);
}

float3 case_attribute_float3(const KernelContext *kg, const void *sd, const int lookup[4], float3 *dx,
                             float3 *dy) {
  // Filled by position: element, type, flags, offset. A change in the field order of
  // AttributeLookup would compile and silently mix up the words.
  AttributeLookup a = {lookup[0], lookup[1], lookup[2], lookup[3]};
  return attribute_float3_at_point(kg, point(sd), &a, dx, dy);
}

float3 case_tangent_from_generated(const KernelContext *kg, const void *sd) {
  return tangent_from_generated(kg, point(sd));
}

void case_generate_camera_ray(const KernelContext *kg, int x, int y, float filter_u, float filter_v,
                              float lens_u, float lens_v, float time_u, KernelRay *ray) {
  generate_camera_ray(kg, x, y, filter_u, filter_v, lens_u, lens_v, time_u, ray);
}

float3 case_world_to_camera_ndc(const KernelContext *kg, const void *sd, float3 P) {
  return world_to_camera_ndc(kg, point(sd), P);
}

void case_evaluate_displace_background(const KernelContext *kg, const uint4 *input, float4 *output,
                                       float *luma, int kind, int i, int sample) {
  evaluate_displace_background(kg, input, output, luma, kind, i, sample);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives it
// external linkage, so that the test can reach the table of each build.
extern const GeomCaseEntries geom_case_entries;
// Also filled by position, so the order must follow the members of GeomCaseEntries. The compiler
// catches a swap only where the signatures differ.
const GeomCaseEntries geom_case_entries = {
    case_refine_triangle_hit,   case_setup_motion_triangle_surface, case_attribute_float3,
    case_tangent_from_generated, case_generate_camera_ray,          case_world_to_camera_ndc,
    case_evaluate_displace_background};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
