// Compiled once per instruction-set build, in that build's namespace.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"
#include "procedural_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
#include "kernel/svm/svm_cell_texture.h"
#include "kernel/svm/svm_magic_wave.h"
#include "kernel/svm/svm_noise_texture.h"
#include "procedural_table.h"

namespace {

// Wraps the procedural texture functions of one instruction-set build in plain functions and
// publishes their addresses in a single entry table. The kernel headers are included inside the
// build's namespace, so each wrapper reaches that build's own code.
int case_floor_fraction(float x, float *f) {
  return floor_fraction(x, f);
}

uint32_t case_hash_uint3(uint32_t x, uint32_t y, uint32_t z) {
  return hash_uint3(x, y, z);
}

float case_perlin_noise_signed(float3 p) {
  return perlin_noise_signed(p);
}

float case_noise_turbulence(float3 p, float octaves, int hard) {
  return noise_turbulence(p, octaves, hard);
}

float3 case_cell_noise_color(float3 p) {
  return cell_noise_color(p);
}

// The colour comes back through c, so it can be copied out only after the call.
void case_noise_texture_value(float3 p, float detail, float distortion, float out[4]) {
  float3 c;
  out[0] = noise_texture_value(p, detail, distortion, &c);
  out[1] = c.x;
  out[2] = c.y;
  out[3] = c.z;
}

float case_gradient(float3 p, unsigned type) {
  return svm_gradient(p, type);
}

float case_voronoi_nearest(float3 p, float3 *nearest) {
  return voronoi_nearest(p, nearest);
}

float3 case_voronoi_cells(float3 p) {
  return voronoi_cells(p);
}

float3 case_magic_texture(float3 p, int depth, float distortion) {
  return magic_texture(p, depth, distortion);
}

float case_wave_texture(unsigned type, unsigned profile, float3 p, float detail, float distortion,
                        float detail_scale) {
  return wave_texture(type, profile, p, detail, distortion, detail_scale);
}

// Reads 64 sky floats. It writes 6 hashes and 38 words for each of 8 points, 310 words, within the
// capacity of 512.
void case_table(const float *sky, uint32_t *out) {
  procedural_case_table(sky, out);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes it
// visible to the tests.
extern const ProceduralCaseEntries procedural_case_entries;
// Filled by position, so the order must match the struct. case_cell_noise_color and
// case_voronoi_cells share a signature, and swapping them would still compile.
const ProceduralCaseEntries procedural_case_entries = {
    case_floor_fraction,   case_hash_uint3,          case_perlin_noise_signed,
    case_noise_turbulence, case_cell_noise_color,    case_noise_texture_value,
    case_gradient,         case_voronoi_nearest,     case_voronoi_cells,
    case_magic_texture,    case_wave_texture,        case_table,
    PROCEDURAL_HASH_COUNT, PROCEDURAL_TABLE_COUNT};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
