#ifndef TESTS_KERNEL_KERNEL_CASES_H
#define TESTS_KERNEL_KERNEL_CASES_H

// Kernel results worked out once per instruction-set build (cases/
// kernel_cases.cpp is compiled for each), as 32-bit patterns in one table:
// the builds must agree bit for bit, and the SSE2 table is checked against
// hand-worked values.

#include <cstdint>

// Vectors take consecutive entries, x first.
#define KERNEL_CASES \
  C(half_zero) C(half_one) \
  C(inverse_zero, 12) C(inverse_singular, 12) \
  C(divide_even, 3) C(divide_even_one, 3) C(divide_even_none, 3) C(reciprocal_safe, 3) \
  C(largest_axis, 5) C(truncate, 5) C(floor_ceil_round, 4) C(abs_int_min) \
  C(srgb_negative) C(srgb_one) C(table_last) C(table_middle) C(table_quarter) \
  C(init_sample0, 3) C(sobol_dim0) C(dimension_correlation, 3) C(pattern, 16) C(lcg_next0) C(lcg_seed0) \
  C(lcg_float) C(mj_permute1) C(mj_permute5, 5) C(mj_1d7, 7) C(mj_2d10, 20) C(mj_2d1, 2) \
  C(power_of_two1) C(branch_state, 3) C(decision_dim) \
  C(transfer, 6) C(bary_xy, 2) C(bary_xz, 2) C(bary_yz, 2) C(bary_degenerate, 4) \
  C(negate_zero, 3) \
  C(byte_quarter, 4) C(byte_edges, 6) C(half_edges, 10) C(half_exposure, 4) C(byte_index, 2) \
  C(concentric, 6) C(cosine_v0, 4) C(cone_half_pi) C(fisheye_axis, 3) C(fisheye_edge, 3) \
  C(fisheye_outside, 3) C(mirror_back, 3) C(mirror_uv, 4) \
  C(approx_cos, 5) C(approx_atan2, 3) C(approx_acos, 3) C(approx_log2, 2) C(approx_erf, 2) \
  C(half4_scaled, 4) C(motion_mid) C(disk, 5) C(triangle, 4) C(table_2d, 3) C(projective, 3) \
  C(rotate, 3) C(sphere_uv, 2) C(unsigned4, 4) C(srgb_to_linear, 4)

enum KernelCase {
#define C(name, ...) KC_##name, KC_##name##_end = KC_##name + (__VA_ARGS__ + 0 ? __VA_ARGS__ + 0 : 1) - 1,
  KERNEL_CASES
#undef C
  KC_COUNT
};

// Inputs of the scrambled Sobol values KC_pattern holds, which the
// OpenCL form must reproduce: (point bits, pixel hash, dimension).
struct PatternInput {
  uint32_t r, hash;
  int dimension;
};
constexpr PatternInput kPatternInputs[16] = {
    {0u, 0u, 0},          {0x02000000u, 0u, 0},       {0x80000000u, 0x00010002u, 1},
    {0x12345678u, 0x00010002u, 2}, {0x12345678u, 0x00010002u, 4}, {0xffffffffu, 0x1u, 3},
    {0xffffffffu, 0xffffffffu, 5}, {0x0u, 0xdeadbeefu, 6}, {0x40000000u, 0xdeadbeefu, 7},
    {0xc0000000u, 0x9e3779b9u, 11}, {0x00000100u, 0x7u, 12}, {0x00000080u, 0x7u, 13},
    {0x55555555u, 0x10u, 47}, {0xaaaaaaaau, 0x10u, 155}, {0x01010101u, 0xfffeu, 1000},
    {0x7fffffffu, 0x80000000u, 21199},
};

struct KernelCaseInput {
  // 32 direction numbers per dimension, for at least 4 dimensions.
  const uint32_t *sobol_directions;
};

#endif
