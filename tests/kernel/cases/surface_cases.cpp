// Compiled once per instruction-set build, in that build's namespace: thin
// entries around the kernel functions, inlined here with the build's flags.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"
#include "surface_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
#include "kernel/kernel_setup.h"
#include "kernel/svm/svm_image.h"

namespace {

// Gives kernel image, projection, set-up and node functions plain signatures, so that a test
// reaches this build's inlined copies through the table at the end. Entries that work on a shading
// point take it as void * and cast it back to this namespace's ShadingPoint, so the caller must
// pass storage laid out as that type. The entries hold no state and check nothing; results come
// back by value, in the shading point or in out.
float4 case_lookup_2d(const KernelContext *kg, int id, float x, float y) {
  return image_lookup_2d(kg, id, x, y);
}

float4 case_lookup_3d(const KernelContext *kg, int id, float x, float y, float z) {
  return image_lookup_3d(kg, id, x, y, z);
}

float4 case_lookup_3d_interp(const KernelContext *kg, int id, float x, float y, float z,
                             int interpolation) {
  return image_lookup_3d_interp(kg, id, x, y, z, interpolation);
}

float4 case_texture_sample(const KernelContext *kg, int id, float u, float v, int srgb,
                           int use_alpha) {
  return image_texture_sample(kg, id, u, v, srgb, use_alpha);
}

float2 case_image_projection_uv(float3 p, unsigned projection) {
  return svm_image_projection_uv(p, projection);
}

float2 case_environment_uv(float3 d, unsigned projection) {
  return svm_environment_uv(d, projection);
}

float3 case_box_weights(float3 N, float blend) {
  return svm_box_weights(N, blend);
}

void case_setup_background(const KernelContext *kg, void *sd, const KernelRay *ray) {
  setup_shading_point_for_background(kg, static_cast<ShadingPoint *>(sd), ray);
}

void case_setup_volume(const KernelContext *kg, void *sd, const KernelRay *ray) {
  setup_shading_point_for_volume(kg, static_cast<ShadingPoint *>(sd), ray);
}

void case_setup_from_hit(const KernelContext *kg, void *sd, const HitRecord *hit,
                         const KernelRay *ray) {
  setup_shading_point_from_hit(kg, static_cast<ShadingPoint *>(sd), hit, ray);
}

void case_setup_from_subsurface_hit(const KernelContext *kg, void *sd, const HitRecord *hit,
                                    const KernelRay *ray) {
  setup_shading_point_from_subsurface_hit(kg, static_cast<ShadingPoint *>(sd), hit, ray);
}

void case_setup_for_displacement(const KernelContext *kg, void *sd, int object, int prim, float u,
                                 float v) {
  setup_shading_point_for_displacement(kg, static_cast<ShadingPoint *>(sd), object, prim, u, v);
}

void case_attr_init(const KernelContext *kg, const void *sd, uint4 node, int out[4]) {
  // These two receive the function's separate outputs and are then dropped: what is reported comes
  // from the returned lookup, so out[1] is a.type and not type.
  uint type, offset;
  AttributeLookup a =
      svm_node_attr_init(kg, static_cast<const ShadingPoint *>(sd), node, &type, &offset);
  out[0] = a.element;
  out[1] = a.type;
  out[2] = a.flags;
  out[3] = a.offset;
}

void case_run_surface_program(const KernelContext *kg, void *sd, int path_flag) {
  // The null third argument and PROGRAM_SURFACE are fixed here, so a case varies only the shading
  // point and path_flag.
  run_shader_nodes(kg, static_cast<ShadingPoint *>(sd), nullptr, PROGRAM_SURFACE, path_flag);
}

}  // namespace

// A const object at namespace scope has internal linkage in C++. This extern declaration ahead of
// the definition lets the tests link to it.
extern const SurfaceCaseEntries surface_case_entries;
// Filled by position, in the member order of SurfaceCaseEntries. Background and volume set-up
// share one signature, as do the two hit set-ups, so swapping either pair would still compile.
const SurfaceCaseEntries surface_case_entries = {
    case_lookup_2d,        case_lookup_3d,           case_lookup_3d_interp, case_texture_sample,
    case_image_projection_uv, case_environment_uv, case_box_weights, case_setup_background,
    case_setup_volume, case_setup_from_hit, case_setup_from_subsurface_hit,
    case_setup_for_displacement, case_attr_init, case_run_surface_program};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
