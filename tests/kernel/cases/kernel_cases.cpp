// Compiled once per instruction-set build, in that build's namespace; the
// kernel code it runs is inlined here with the build's flags.

#include <math.h>

#include <cstring>

#include "kernel/cpu/kernel_cpu.h"
#include "kernel_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

// Stores each result as its raw 32 bits at a fixed slot, so that tests can tell -0 from +0.
// Nothing checks the slot: out must cover the highest one used.
struct Writer {
  uint32_t *out;
  void f(int at, float v) { std::memcpy(out + at, &v, 4); }
  void u(int at, uint32_t v) { out[at] = v; }
  void i(int at, int v) { std::memcpy(out + at, &v, 4); }
  void f3(int at, float3 v) {
    f(at, v.x);
    f(at + 1, v.y);
    f(at + 2, v.z);
  }
};

// Nine values row by row, with no translation. The parameter names skip f, but the order is plain:
// the first three make the x row.
Transform transform_rows(float a, float b, float c, float d, float e, float g, float h, float k,
                         float l) {
  Transform t;
  t.x = make_float4(a, b, c, 0.0f);
  t.y = make_float4(d, e, g, 0.0f);
  t.z = make_float4(h, k, l, 0.0f);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

// Twelve words, the x, y and z rows with their fourth components; the w row is not recorded.
void write_transform(Writer &w, int at, const Transform &t) {
  const float4 *rows[3] = {&t.x, &t.y, &t.z};
  for (int r = 0; r < 3; r++) {
    w.f(at + 4 * r, rows[r]->x);
    w.f(at + 4 * r + 1, rows[r]->y);
    w.f(at + 4 * r + 2, rows[r]->z);
    w.f(at + 4 * r + 3, rows[r]->w);
  }
}

void maths_cases(Writer &w, KernelContext *kg) {
  w.f(KC_half_zero, half_bits_to_float(0));
  w.f(KC_half_one, half_bits_to_float(0x3c00));
  write_transform(w, KC_inverse_zero, transform_inverse_affine(transform_rows(0, 0, 0, 0, 0, 0, 0, 0, 0)));
  // Two equal rows make the determinant zero although the entries are not, a different way to be
  // singular from the all-zero matrix above.
  write_transform(w, KC_inverse_singular, transform_inverse_affine(transform_rows(1, 1, 0, 1, 1, 0, 0, 0, 1)));
  // Three mixes of zero divisors: one zero leaves the ratios 0.5 and 0.25, two zeros leave only 3
  // / 2 = 1.5, and three leave none.
  w.f3(KC_divide_even, divide_color_even(make_float3(1, 1, 1), make_float3(2, 0, 4)));
  w.f3(KC_divide_even_one, divide_color_even(make_float3(1, 3, 1), make_float3(0, 2, 0)));
  w.f3(KC_divide_even_none, divide_color_even(make_float3(1, 3, 1), make_float3(0, 0, 0)));
  w.f3(KC_reciprocal_safe, reciprocal_safe(make_float3(0, 2, -4)));
  // Ties between two axes and among all three, so the results fix which axis wins; only (3, 1, 2)
  // has a single largest.
  w.i(KC_largest_axis, largest_axis(make_float3(1, 1, 0)));
  w.i(KC_largest_axis + 1, largest_axis(make_float3(1, 1, 1)));
  w.i(KC_largest_axis + 2, largest_axis(make_float3(3, 1, 2)));
  w.i(KC_largest_axis + 3, largest_axis(make_float3(1, 2, 2)));
  w.i(KC_largest_axis + 4, largest_axis(make_float3(2, 1, 2)));
  // NaN, infinity and 3e9 do not fit an int, and a plain C++ cast of them is undefined, so the
  // kernel function has to settle the answer. -2147483648 is the lowest value that still fits.
  w.i(KC_truncate, truncate_to_int(NAN));
  w.i(KC_truncate + 1, truncate_to_int(3e9f));
  w.i(KC_truncate + 2, truncate_to_int(-2.7f));
  w.i(KC_truncate + 3, truncate_to_int(-2147483648.0f));
  w.i(KC_truncate + 4, truncate_to_int(INFINITY));
  w.i(KC_floor_ceil_round, floor_as_int(-1.5f));
  w.i(KC_floor_ceil_round + 1, ceil_as_int(1.2f));
  w.i(KC_floor_ceil_round + 2, round_half_away(-2.5f));
  w.i(KC_floor_ceil_round + 3, floor_as_int(-2.0f));
  // Written as a subtraction because 2147483648 is no int literal. Its magnitude has no positive
  // int either, which makes it the edge case.
  w.i(KC_abs_int_min, abs_int(-2147483647 - 1));
  w.f(KC_srgb_negative, linear_to_srgb(-1.0f));
  w.f(KC_srgb_one, linear_to_srgb(1.0f));

  // Only three entries are in use; 99 lies just past them, so a lookup at 1.0 that let it in would
  // show. The table is static because the context keeps the pointer after this function returns.
  static float table[4] = {10.0f, 20.0f, 30.0f, 99.0f};
  kg->__lookup_table.data = table;
  w.f(KC_table_last, table_lookup_1d(kg, 1.0f, 0, 3));
  w.f(KC_table_middle, table_lookup_1d(kg, 0.5f, 0, 3));
  w.f(KC_table_quarter, table_lookup_1d(kg, 0.25f, 0, 3));
}

void sampling_cases(Writer &w, KernelContext *kg, const KernelCaseInput &input) {
  kg->__sobol_directions.data = input.sobol_directions;
  kg->constants.integrator.sampling_pattern = 0;
  kg->constants.integrator.seed = 0x10;

  uint state = 0x1234;
  SampleHash hash = 0;
  // Start values outside the range of a random number, so an output left unwritten is easy to see.
  float u = -1.0f, v = -1.0f;
  sample_init(kg, &state, 0, 16, &hash, &u, &v);
  w.f(KC_init_sample0, u);
  w.f(KC_init_sample0 + 1, v);
  w.u(KC_init_sample0 + 2, hash);

  SampleHash zero = 0;
  w.f(KC_sobol_dim0, sample_1d(kg, &zero, 0, 16, 0));
  // Correlation over 4096 pixels of two dimensions of one sample: two even
  // ones, two odd ones, and a neighbouring pair.
  const int pairs[3][2] = {{2, 4}, {3, 5}, {2, 3}};
  // The usual correlation coefficient, covariance over the root of both variances, with the sample
  // fixed at 5 and the hash changing from pixel to pixel. The sums are doubles, so that rounding
  // over 4096 terms stays small beside the result.
  for (int p = 0; p < 3; p++) {
    double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    const int n = 4096;
    for (int i = 0; i < n; i++) {
      SampleHash h = multi_jitter_hash(uint(i), 0x10u);
      const double a = sample_1d(kg, &h, 5, 16, pairs[p][0]);
      const double b = sample_1d(kg, &h, 5, 16, pairs[p][1]);
      sa += a;
      sb += b;
      saa += a * a;
      sbb += b * b;
      sab += a * b;
    }
    const double cov = sab / n - (sa / n) * (sb / n);
    const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
    w.f(KC_dimension_correlation + p, float(cov / std::sqrt(va * vb)));
  }
  for (int i = 0; i < 16; i++) {
    const PatternInput &in = kPatternInputs[i];
    w.f(KC_pattern + i, sobol_shifted(in.r, in.hash, in.dimension));
  }

  uint lcg = 0;
  w.u(KC_lcg_next0, lcg_next(&lcg));
  w.u(KC_lcg_seed0, lcg_seed(0));
  // A second state, also from 0, so that the float comes from the same first step as the integer
  // draw above.
  uint lcg2 = 0;
  w.f(KC_lcg_float, lcg_next_float(&lcg2));

  w.u(KC_mj_permute1, multi_jitter_permute(0, 1, 0x1234567u));
  // Every index of a length that is no power of two, so a test can see that each result from 0 to
  // 4 comes exactly once.
  for (int i = 0; i < 5; i++) {
    w.u(KC_mj_permute5 + i, multi_jitter_permute(i, 5, 0x9abcdefu));
  }
  for (int s = 0; s < 7; s++) {
    w.f(KC_mj_1d7 + s, multi_jitter_sample_1d(s, 7, 0x2468aceu));
  }
  for (int s = 0; s < 10; s++) {
    float fx, fy;
    multi_jitter_sample_2d(s, 10, 0x13579bdu, &fx, &fy);
    w.f(KC_mj_2d10 + 2 * s, fx);
    w.f(KC_mj_2d10 + 2 * s + 1, fy);
  }
  {
    float fx, fy;
    multi_jitter_sample_2d(0, 1, 0x55u, &fx, &fy);
    w.f(KC_mj_2d1, fx);
    w.f(KC_mj_2d1 + 1, fy);
  }
  w.i(KC_power_of_two1, is_power_of_two(1) ? 1 : 0);

  BounceState state2;
  std::memset(&state2, 0, sizeof(state2));
  state2.dimension_base = 8;
  state2.sample_index = 3;
  state2.sample_count = 16;
  state2.transparent_bounces = 2;
  // Branch 1 of 4. The base moves from 8 to 20, and 16 samples become 64, which is the count used
  // in the comparison below.
  bounce_state_branch(&state2, 1, 4);
  w.i(KC_branch_state, state2.dimension_base);
  w.i(KC_branch_state + 1, state2.sample_index);
  w.i(KC_branch_state + 2, state2.sample_count);
  // The decision form reads dimension 20 + 1 + 12 * 2 = 45.
  state2.sample_index = 0;
  // Stores a difference, zero when both calls read the same number. The 2 in the dimension is the
  // count of transparent bounces set above.
  w.f(KC_decision_dim, path_sample_1d_decision(kg, &zero, &state2, 1) - sample_1d(kg, &zero, 0, 64, 45));
}

void differential_cases(Writer &w) {
  Differential3 dP, dD, hit;
  zero_differential3(&dP);
  zero_differential3(&dD);
  dD.dx = make_float3(1, 0, 0);
  float3 D = make_float3(0, 0, -1);
  float3 Ng = make_float3(0, 0, 1);
  // The ray meets the plane head on at distance 2, so dx = (1, 0, 0) grows to (2, 0, 0), already
  // lies in the plane, and dy stays zero.
  transfer_ray_differential(&hit, &dP, &D, &dD, &Ng, 2.0f);
  w.f3(KC_transfer, hit.dx);
  w.f3(KC_transfer + 3, hit.dy);

  Differential3 d;
  d.dx = make_float3(1, 1, 1);
  d.dy = make_float3(0, 0, 0);
  // The edges (1, 2, 3) and (4, 5, 7) give the determinants -3 in xy, -5 in xz and -1 in yz, so
  // the results show which plane each normal selected.
  const float3 normals[3] = {make_float3(1, 1, 1), make_float3(1, 1, 0.5f), make_float3(1, 0.5f, 0.5f)};
  const int at[3] = {KC_bary_xy, KC_bary_xz, KC_bary_yz};
  for (int n = 0; n < 3; n++) {
    Differential du, dv;
    compute_barycentric_differentials(&du, &dv, make_float3(1, 2, 3), make_float3(4, 5, 7), d, &normals[n]);
    w.f(at[n], du.dx);
    w.f(at[n] + 1, dv.dx);
  }
  Differential du, dv;
  // The second edge is twice the first, so the determinant is zero in every plane: in xy 1 * 4 - 2
  // * 2.
  compute_barycentric_differentials(&du, &dv, make_float3(1, 2, 3), make_float3(2, 4, 6), d, &normals[0]);
  w.f(KC_bary_degenerate, du.dx);
  w.f(KC_bary_degenerate + 1, du.dy);
  w.f(KC_bary_degenerate + 2, dv.dx);
  w.f(KC_bary_degenerate + 3, dv.dy);

  Differential3 z, neg;
  zero_differential3(&z);
  negate_differential(&neg, &z);
  // The bits show whether a negated zero is -0, as negation gives, or +0, as 0 - 0 gives.
  w.f3(KC_negate_zero, neg.dx);
}

// Converts a single pixel and packs it with red in the lowest byte and alpha in the highest. It
// uses the exposure the caller has set, and leaves the pass stride at 4.
uint32_t byte_pixel(KernelContext *kg, float r, float g, float b, float a, float scale) {
  float buffer[4] = {r, g, b, a};
  uchar4 out[1];
  kg->constants.film.pass_stride = 4;
  film_convert_to_byte(kg, out, buffer, scale, 0, 0, 0, 0);
  return uint32_t(out[0].x) | uint32_t(out[0].y) << 8 | uint32_t(out[0].z) << 16 |
         uint32_t(out[0].w) << 24;
}

ushort half_of(KernelContext *kg, float value) {
  float buffer[4] = {value, 0, 0, 0};
  ushort out[4];
  kg->constants.film.pass_stride = 4;
  film_convert_to_half(kg, out, buffer, 1.0f, 0, 0, 0, 0);
  return out[0];
}

void film_cases(Writer &w, KernelContext *kg) {
  kg->constants.film.exposure = 1.0f;
  // The value 0.5 at scale 0.5 makes a quarter in each channel.
  uint32_t q = byte_pixel(kg, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
  for (int c = 0; c < 4; c++) {
    w.u(KC_byte_quarter + c, (q >> (8 * c)) & 0xff);
  }
  w.u(KC_byte_edges, byte_pixel(kg, 1.0f, 1.0001f, 0.002f, 0, 1.0f) & 0xffffff);
  w.u(KC_byte_edges + 1, byte_pixel(kg, -1.0f, NAN, 0, 3.0f, 1.0f));
  w.u(KC_byte_edges + 2, byte_pixel(kg, 0, 0, 0, 0.999f, 1.0f) >> 24);
  w.u(KC_byte_edges + 3, byte_pixel(kg, 0, 0, 0, 0.5f, 1.0f) >> 24);
  // Colour and alpha are both 0.5, so the packed result shows whether the exposure reaches alpha
  // too. It goes back to 1 right after, as the cases that follow count on it.
  kg->constants.film.exposure = 2.0f;
  w.u(KC_byte_edges + 4, byte_pixel(kg, 0.5f, 0, 0, 0.5f, 1.0f));
  kg->constants.film.exposure = 1.0f;
  w.u(KC_byte_edges + 5, byte_pixel(kg, 0.001f, 0, 0, 0, 1.0f) & 0xff);

  // Edges of the half format: 2^-14 is the smallest normal value, 2^-15 is below it, 65504 is the
  // largest finite one and 70000 is beyond. Steps just above 1 are 2^-10, so 7 * 2^-12 is 1.75
  // steps: rounding gives two, cutting off gives one.
  const float halves[10] = {1.0f, 0.5f, ldexpf(1.0f, -14), ldexpf(1.0f, -15), 65504.0f, 70000.0f,
                            -2.0f, 1.0f + 7.0f * ldexpf(1.0f, -12), NAN, INFINITY};
  for (int i = 0; i < 10; i++) {
    w.u(KC_half_edges + i, half_of(kg, halves[i]));
  }
  kg->constants.film.exposure = 2.0f;
  {
    float buffer[4] = {0.25f, 0.5f, 1.0f, 0.5f};
    ushort out[4];
    film_convert_to_half(kg, out, buffer, 1.0f, 0, 0, 0, 0);
    for (int c = 0; c < 4; c++) {
      w.u(KC_half_exposure + c, out[c]);
    }
  }
  kg->constants.film.exposure = 1.0f;

  // Pixel 100 + 3 + 2 * 64 = 231, passes 8 floats apart.
  static float buffer[232 * 8];
  static uchar4 rgba[232];
  std::memset(buffer, 0, sizeof(buffer));
  std::memset(rgba, 0, sizeof(rgba));
  buffer[231 * 8] = 1.0f;
  buffer[231 * 8 + 3] = 1.0f;
  // Has to be set again here, since byte_pixel and half_of left it at 4.
  kg->constants.film.pass_stride = 8;
  film_convert_to_byte(kg, rgba, buffer, 1.0f, 3, 2, 100, 64);
  w.u(KC_byte_index, rgba[231].x | rgba[231].w << 8);
  uint32_t others = 0;
  // Red and alpha of all the pixels before the target; they were cleared, so anything but zero
  // means a write at the wrong index.
  for (int i = 0; i < 231; i++) {
    others |= rgba[i].x | rgba[i].w;
  }
  w.u(KC_byte_index + 1, others);
}

void montecarlo_cases(Writer &w) {
  // The centre of the square maps to radius 0, where a ratio of the two coordinates would be 0 /
  // 0. The next two points lie on the rim, one on each axis.
  float2 p = concentric_disk_point(0.5f, 0.5f);
  w.f(KC_concentric, p.x);
  w.f(KC_concentric + 1, p.y);
  p = concentric_disk_point(1.0f, 0.5f);
  w.f(KC_concentric + 2, p.x);
  w.f(KC_concentric + 3, p.y);
  p = concentric_disk_point(0.5f, 1.0f);
  w.f(KC_concentric + 4, p.x);
  w.f(KC_concentric + 5, p.y);

  float3 N = normalized(make_float3(1, 2, 3));
  float3 d;
  float pdf;
  cosine_hemisphere_direction(N, 0.7f, 0.0f, &d, &pdf);
  // Stored as the distance from N, so zeros mean that the sample fell on the normal itself.
  w.f3(KC_cosine_v0, sub_float3(d, N));
  w.f(KC_cosine_v0 + 3, pdf);
  uniform_cone_direction(N, 1.5707964f, 0.3f, 0.6f, &d, &pdf);
  // A cone opened to half pi is the hemisphere, where a uniform density is 1 / (2 pi), about
  // 0.159.
  w.f(KC_cone_half_pi, pdf);

  w.f3(KC_fisheye_axis, equidistant_fisheye_direction(0.5f, 0.5f, 2.0f));
  w.f3(KC_fisheye_edge, equidistant_fisheye_direction(1.0f, 0.5f, 3.1415927f));
  // The corner of the image lies at sqrt(2) times the radius of the circle, so it is outside the
  // fisheye picture.
  w.f3(KC_fisheye_outside, equidistant_fisheye_direction(1.0f, 1.0f, 3.1415927f));
  w.f3(KC_mirror_back, mirror_ball_direction(0.5f, 0.5f));
  float2 uv = mirror_ball_uv(make_float3(0, -1, 0));
  w.f(KC_mirror_uv, uv.x);
  w.f(KC_mirror_uv + 1, uv.y);
  uv = mirror_ball_uv(make_float3(0, 1, 0));
  w.f(KC_mirror_uv + 2, uv.x);
  w.f(KC_mirror_uv + 3, uv.y);
}

void more_maths_cases(Writer &w, KernelContext *kg) {
  w.f(KC_approx_cos, approx_cos(0.0f));
  float sine, cosine;
  approx_sincos(1.5707964f, &sine, &cosine);
  w.f(KC_approx_cos + 1, sine);
  w.f(KC_approx_cos + 2, cosine);
  w.f(KC_approx_cos + 3, approx_cos(1e30f));
  approx_sincos(-1e30f, &sine, &cosine);
  // At this size only the bound is recorded, not the values: 1 when both lie within -1 and 1.
  w.f(KC_approx_cos + 4, fabsf(sine) <= 1.0f && fabsf(cosine) <= 1.0f ? 1.0f : 0.0f);
  w.f(KC_approx_atan2, approx_atan2(0.0f, -1.0f));
  // Only the sign of the zero differs from the call above; an exact atan2 gives pi for +0 and -pi
  // for -0.
  w.f(KC_approx_atan2 + 1, approx_atan2(-0.0f, -1.0f));
  w.f(KC_approx_atan2 + 2, approx_atan2(1.0f, 1.0f));
  w.f(KC_approx_acos, approx_acos(1.0f));
  w.f(KC_approx_acos + 1, approx_acos(-1.0f));
  w.f(KC_approx_acos + 2, approx_acos(2.0f));
  w.f(KC_approx_log2, approx_log2(0.0f));
  w.f(KC_approx_log2 + 1, approx_log2(1.0f));
  w.f(KC_approx_erf, approx_erf(20.0f));
  w.f(KC_approx_erf + 1, approx_erf_inverse(1.0f));

  ushort h[4];
  float4_to_half4_scaled(make_float4(1.0f, ldexpf(1.0f, -15), -1.0f, 1e6f), 1.0f, h);
  for (int i = 0; i < 4; i++) {
    w.u(KC_half4_scaled + i, h[i]);
  }

  // At t = 0.5 the middle transform comes back, whatever pre and post hold.
  DecomposedMotion motion;
  float q = 0.5f;
  motion.mid.x = make_float4(q, q, q, q);
  motion.mid.y = make_float4(1, 2, 3, 2);
  motion.mid.z = make_float4(0.1f, 0.2f, 0.3f, 1.5f);
  motion.mid.w = make_float4(0.4f, 0.5f, 0.6f, 0.7f);
  motion.pre_x = make_float4(1, 0, 0, 0);
  motion.pre_y = make_float4(9, 9, 9, 9);
  motion.post_x = make_float4(0, 1, 0, 0);
  motion.post_y = make_float4(-9, -9, -9, -9);
  // The expected transform is built straight from mid and compared byte for byte, so even a
  // rounding difference fails. The quaternion of four halves already has length 1.
  Transform mid = compose_decomposed(&motion.mid), at;
  interpolate_motion_transform(&at, &motion, 0.5f);
  w.u(KC_motion_mid, std::memcmp(&mid, &at, sizeof(Transform)) == 0 ? 1u : 0u);

  float3 hit = make_float3(-7, -7, -7);
  float t = -7.0f;
  bool ahead = intersect_ray_disk_toward_origin(make_float3(0, 0, 0), make_float3(0, 0, 1), 100.0f,
                                                make_float3(0, 0, 5), 1.0f, &hit, &t);
  w.u(KC_disk, ahead ? 1u : 0u);
  w.f(KC_disk + 1, t);
  w.f(KC_disk + 2, hit.z);
  // The same ray with the disk behind its start. hit and t are not reset, so the t recorded after
  // a miss shows whether the call touched it.
  bool behind = intersect_ray_disk_toward_origin(make_float3(0, 0, 0), make_float3(0, 0, 1), 100.0f,
                                                 make_float3(0, 0, -5), 1.0f, &hit, &t);
  w.u(KC_disk + 3, behind ? 1u : 0u);
  w.f(KC_disk + 4, t);

  float u = -1.0f, v = -1.0f;
  t = -1.0f;
  // The ray goes straight down onto (0.25, 0.5) from height 2, so t is 2 and the corners weigh
  // 0.25, 0.25 and 0.5.
  bool tri = intersect_ray_triangle(make_float3(0.25f, 0.5f, 2.0f), make_float3(0, 0, -1), 10.0f,
                                    make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0),
                                    &u, &v, &t);
  w.u(KC_triangle, tri ? 1u : 0u);
  w.f(KC_triangle + 1, u);
  w.f(KC_triangle + 2, v);
  w.f(KC_triangle + 3, t);

  // Two rows of three: (0 1 2) and (10 11 12).
  static float grid[6] = {0, 1, 2, 10, 11, 12};
  // Takes the place of the table from maths_cases, so one-dimensional lookups after this line
  // would read the grid.
  kg->__lookup_table.data = grid;
  w.f(KC_table_2d, table_lookup_2d(kg, 0.5f, 0.0f, 0, 3, 2));
  w.f(KC_table_2d + 1, table_lookup_2d(kg, 1.0f, 1.0f, 0, 3, 2));
  // Halfway between the first two columns and between the rows, a bilinear reading is the mean of
  // 0.5 and 10.5, which is 5.5.
  w.f(KC_table_2d + 2, table_lookup_2d(kg, 0.25f, 0.5f, 0, 3, 2));

  Transform p;
  p.x = make_float4(2, 0, 0, 0);
  p.y = make_float4(0, 2, 0, 0);
  p.z = make_float4(0, 0, 2, 0);
  p.w = make_float4(0, 0, 0, 0);
  // The w row is zero here, so there is nothing to divide by. With (0, 0, 1, 1) below, w is 3 + 1
  // = 4, and x becomes 2 / 4 = 0.5 and z 6 / 4 = 1.5.
  float3 projected = transform_projective(&p, make_float3(1, 2, 3));
  p.w = make_float4(0, 0, 1, 1);
  float3 divided = transform_projective(&p, make_float3(1, 2, 3));
  w.f(KC_projective, projected.x + projected.y + projected.z);
  w.f(KC_projective + 1, divided.x);
  w.f(KC_projective + 2, divided.z);

  w.f3(KC_rotate, rotate_about_axis(make_float3(1, 0, 0), make_float3(0, 0, 1), 1.5707964f));
  // Values from 2^31 up would turn negative if read as signed, and a float cannot hold the last
  // three exactly: 123456789 rounds to 123456792.
  float4 f = unsigned4_to_float4(make_uint4(0u, 0xffffffffu, 0x80000001u, 123456789u));
  w.f(KC_unsigned4, f.x);
  w.f(KC_unsigned4 + 1, f.y);
  w.f(KC_unsigned4 + 2, f.z);
  w.f(KC_unsigned4 + 3, f.w);
  // 0.02 falls on the straight part of the sRGB curve and 0.5 on the power part; -0.5 lies below
  // the curve's range.
  float4 lin = srgb_to_linear4(make_float4(-0.5f, 0.02f, 0.5f, 1.0f));
  w.f(KC_srgb_to_linear, lin.x);
  w.f(KC_srgb_to_linear + 1, lin.y);
  w.f(KC_srgb_to_linear + 2, lin.z);
  w.f(KC_srgb_to_linear + 3, lin.w);
  float2 uv = sphere_projection_uv(make_float3(0, 0, 2));
  w.f(KC_sphere_uv, uv.x);
  w.f(KC_sphere_uv + 1, uv.y);
}

}  // namespace

// Runs all the groups on one context, cleared only at the start, so pointers and settings from one
// group remain for the next. The context and some tables are static, so calls into the same build
// must not overlap.
void kernel_case_table(const KernelCaseInput &input, uint32_t *out) {
  static KernelContext kg;
  std::memset(&kg, 0, sizeof(kg));
  Writer w{out};
  maths_cases(w, &kg);
  sampling_cases(w, &kg, input);
  differential_cases(w);
  film_cases(w, &kg);
  montecarlo_cases(w);
  more_maths_cases(w, &kg);
}

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
