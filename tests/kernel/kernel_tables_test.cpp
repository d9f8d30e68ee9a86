// Every instruction-set build gives the same bits as SSE2, and the SSE2
// results match the hand-worked values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "cases/case_builds.h"
#include "cases/kernel_cases.h"
#include "render/sobol.h"

KERNEL_CASES_DECLARE(kernel, void kernel_case_table(const KernelCaseInput &input, uint32_t *out);)

namespace {

using Table = std::vector<uint32_t>;
using TableFn = void (*)(const KernelCaseInput &, uint32_t *);

const std::vector<uint32_t> &SobolDirections() {
  static std::vector<uint32_t> directions = [] {
    std::vector<uint32_t> d(64 * 32);
    vlt::sobol_generate_direction_vectors(d.data(), 64);
    return d;
  }();
  return directions;
}

Table RunTable(TableFn fn) {
  Table t(KC_COUNT, 0xdeadbeefu);
  KernelCaseInput input{SobolDirections().data()};
  fn(input, t.data());
  return t;
}

const Table &Sse2() {
  static Table t = RunTable(vlt::kernel_cases_sse2::kernel_case_table);
  return t;
}

float F(int at) {
  float f;
  std::memcpy(&f, &Sse2()[at], 4);
  return f;
}

int I(int at) {
  return int(Sse2()[at]);
}

uint32_t U(int at) {
  return Sse2()[at];
}

TEST(KernelTables, EveryBuildMatchesSse2BitForBit) {
  const auto builds = KERNEL_CASE_BUILDS(kernel, kernel_case_table);
  for (size_t b = 1; b < builds.size(); b++) {
    Table t = RunTable(builds[b].entry);
    for (int i = 0; i < KC_COUNT; i++) {
      EXPECT_EQ(t[i], Sse2()[i]) << builds[b].name << " entry " << i;
    }
  }
  for (int i = 0; i < KC_COUNT; i++) {
    EXPECT_NE(Sse2()[i], 0xdeadbeefu) << "entry " << i << " never written";
  }
}

TEST(KernelTables, Maths) {
  EXPECT_EQ(F(KC_half_zero), std::ldexp(1.0f, -15));
  EXPECT_EQ(F(KC_half_one), 1.0f);

  // The zero matrix is nudged to 1e-8 times the identity: 1e8 times the
  // identity comes back, with no translation.
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 4; c++) {
      float v = F(KC_inverse_zero + 4 * r + c);
      if (c == r) {
        EXPECT_NEAR(v, 1e8f, 1e8f * 1e-5f) << r;
      }
      else {
        EXPECT_EQ(v, 0.0f) << r << c;
      }
      // Rows (1 1 0) twice stay singular after the nudge: all zero.
      EXPECT_EQ(F(KC_inverse_singular + 4 * r + c), 0.0f) << r << c;
    }
  }

  EXPECT_EQ(F(KC_divide_even), 0.5f);
  EXPECT_EQ(F(KC_divide_even + 1), 0.375f);
  EXPECT_EQ(F(KC_divide_even + 2), 0.25f);
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(F(KC_divide_even_one + c), 1.5f);
    EXPECT_EQ(F(KC_divide_even_none + c), 0.0f);
  }
  EXPECT_EQ(F(KC_reciprocal_safe), 0.0f);
  EXPECT_EQ(F(KC_reciprocal_safe + 1), 0.5f);
  EXPECT_EQ(F(KC_reciprocal_safe + 2), -0.25f);

  const int axes[5] = {1, 2, 0, 2, 2};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(I(KC_largest_axis + i), axes[i]) << i;
  }
  const int truncated[5] = {INT32_MIN, INT32_MIN, -2, INT32_MIN, INT32_MIN};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(I(KC_truncate + i), truncated[i]) << i;
  }
  EXPECT_EQ(I(KC_floor_ceil_round), -2);
  EXPECT_EQ(I(KC_floor_ceil_round + 1), 2);
  EXPECT_EQ(I(KC_floor_ceil_round + 2), -3);
  EXPECT_EQ(I(KC_floor_ceil_round + 3), -2);
  EXPECT_EQ(I(KC_abs_int_min), INT32_MIN);
  EXPECT_EQ(F(KC_srgb_negative), 0.0f);
  EXPECT_NEAR(F(KC_srgb_one), 1.0f, 1e-6f);
  EXPECT_EQ(F(KC_table_last), 30.0f);
  EXPECT_EQ(F(KC_table_middle), 20.0f);
  EXPECT_EQ(F(KC_table_quarter), 15.0f);
}

TEST(KernelTables, ApproximationsTransformsAndRayTests) {
  EXPECT_EQ(F(KC_approx_cos), 1.0f);
  EXPECT_NEAR(F(KC_approx_cos + 1), 1.0f, 1e-6f);
  EXPECT_NEAR(F(KC_approx_cos + 2), 0.0f, 1e-6f);
  EXPECT_LE(std::fabs(F(KC_approx_cos + 3)), 1.0f);
  EXPECT_EQ(F(KC_approx_cos + 4), 1.0f);
  EXPECT_EQ(F(KC_approx_atan2), 3.1415927f);
  EXPECT_EQ(F(KC_approx_atan2 + 1), -3.1415927f);
  EXPECT_NEAR(F(KC_approx_atan2 + 2), 0.78539816f, 1e-5f);
  EXPECT_EQ(F(KC_approx_acos), 0.0f);
  EXPECT_EQ(F(KC_approx_acos + 1), 3.1415927f);
  EXPECT_EQ(F(KC_approx_acos + 2), 0.0f);
  EXPECT_EQ(F(KC_approx_log2), -126.0f);
  EXPECT_EQ(F(KC_approx_log2 + 1), 0.0f);
  EXPECT_EQ(F(KC_approx_erf), 1.0f);
  EXPECT_TRUE(std::isfinite(F(KC_approx_erf + 1)));
  EXPECT_EQ(U(KC_half4_scaled), 0x3C00u);
  EXPECT_EQ(U(KC_half4_scaled + 1), 0u);
  EXPECT_EQ(U(KC_half4_scaled + 2), 0u);
  EXPECT_EQ(U(KC_half4_scaled + 3), 0x7BFFu);
  EXPECT_EQ(U(KC_motion_mid), 1u);
  // A disk 5 ahead is hit at its centre; one behind the origin is missed
  // and leaves t as it was.
  EXPECT_EQ(U(KC_disk), 1u);
  EXPECT_EQ(F(KC_disk + 1), 5.0f);
  EXPECT_EQ(F(KC_disk + 2), 5.0f);
  EXPECT_EQ(U(KC_disk + 3), 0u);
  EXPECT_EQ(F(KC_disk + 4), 5.0f);
  EXPECT_EQ(U(KC_triangle), 1u);
  EXPECT_EQ(F(KC_triangle + 1), 0.25f);
  EXPECT_EQ(F(KC_triangle + 2), 0.5f);
  EXPECT_EQ(F(KC_triangle + 3), 2.0f);
  EXPECT_EQ(F(KC_table_2d), 1.0f);
  EXPECT_EQ(F(KC_table_2d + 1), 12.0f);
  EXPECT_EQ(F(KC_table_2d + 2), 5.5f);
  // w = 0 gives the zero point; w = z + 1 = 4 divides (2 4 6).
  EXPECT_EQ(F(KC_projective), 0.0f);
  EXPECT_EQ(F(KC_projective + 1), 0.5f);
  EXPECT_EQ(F(KC_projective + 2), 1.5f);
  EXPECT_NEAR(F(KC_rotate), 0.0f, 1e-6f);
  EXPECT_NEAR(F(KC_rotate + 1), 1.0f, 1e-6f);
  EXPECT_EQ(F(KC_rotate + 2), 0.0f);
  EXPECT_EQ(F(KC_sphere_uv), 0.0f);
  EXPECT_EQ(F(KC_sphere_uv + 1), 1.0f);
  // One rounding of the unsigned value, as a cast from 64 bits gives.
  EXPECT_EQ(F(KC_unsigned4), 0.0f);
  EXPECT_EQ(F(KC_unsigned4 + 1), 4294967296.0f);
  EXPECT_EQ(F(KC_unsigned4 + 2), float(0x80000001ull));
  EXPECT_EQ(F(KC_unsigned4 + 3), float(123456789ull));
  EXPECT_EQ(F(KC_srgb_to_linear), 0.0f);
  EXPECT_EQ(F(KC_srgb_to_linear + 1), 0.02f * 0.07739938f);
  EXPECT_NEAR(F(KC_srgb_to_linear + 2), std::pow((0.5 + 0.055) / 1.055, 2.4), 2e-4);
  EXPECT_NEAR(F(KC_srgb_to_linear + 3), 1.0f, 2e-4);
}

TEST(KernelTables, Sampling) {
  EXPECT_EQ(F(KC_init_sample0), 0.5f);
  EXPECT_EQ(F(KC_init_sample0 + 1), 0.5f);
  EXPECT_EQ(U(KC_init_sample0 + 2), 0x1234u ^ 0x10u);
  // Index 64 has bit 6 alone: direction 1 << 25 of dimension 0.
  EXPECT_EQ(F(KC_sobol_dim0), 0.0078125f);
  // Each dimension its own scramble: no two dimensions of a sample move
  // together from pixel to pixel (4 sigma of 4096 pixels).
  for (int p = 0; p < 3; p++) {
    EXPECT_LT(std::fabs(F(KC_dimension_correlation + p)), 4.0 / 64.0) << p;
  }
  // Hash 0 leaves dimension 0 alone; points stay in [0, 1) on a 2^-24 grid.
  EXPECT_EQ(F(KC_pattern), 0.0f);
  EXPECT_EQ(F(KC_pattern + 1), 0.0078125f);
  for (int i = 0; i < 16; i++) {
    const float x = F(KC_pattern + i);
    EXPECT_TRUE(x >= 0.0f && x < 1.0f) << i;
    EXPECT_EQ(std::ldexp(x, 24), std::floor(std::ldexp(x, 24))) << i;
  }
  EXPECT_EQ(U(KC_lcg_next0), 12345u);
  EXPECT_EQ(U(KC_lcg_seed0), 12345u);
  EXPECT_EQ(F(KC_lcg_float), 12345.0f * 2.3283064e-10f);

  EXPECT_EQ(U(KC_mj_permute1), 0u);
  std::set<uint32_t> perm;
  for (int i = 0; i < 5; i++) {
    perm.insert(U(KC_mj_permute5 + i));
  }
  EXPECT_EQ(perm, (std::set<uint32_t>{0, 1, 2, 3, 4}));

  std::set<int> strata;
  for (int s = 0; s < 7; s++) {
    float x = F(KC_mj_1d7 + s);
    ASSERT_TRUE(x >= 0.0f && x < 1.0f) << x;
    strata.insert(int(x * 7.0f));
  }
  EXPECT_EQ(strata.size(), 7u);

  // n = 10: m = 3 columns of k = 4 rows; the permuted index fills one of
  // ten rows of fy and its residue mod 3 picks the column, so the columns
  // hold 4, 3 and 3 points in distinct cells.
  std::set<int> rows;
  std::multiset<int> columns;
  std::set<std::pair<int, int>> cells;
  for (int s = 0; s < 10; s++) {
    float fx = F(KC_mj_2d10 + 2 * s), fy = F(KC_mj_2d10 + 2 * s + 1);
    ASSERT_TRUE(fx >= 0.0f && fx < 1.0f && fy >= 0.0f && fy < 1.0f) << fx << " " << fy;
    rows.insert(int(fy * 10.0f));
    int column = int(fx * 3.0f);
    columns.insert(column);
    cells.insert({column, int((fx * 3.0f - column) * 4.0f)});
  }
  EXPECT_EQ(rows.size(), 10u);
  std::multiset<size_t> counts = {columns.count(0), columns.count(1), columns.count(2)};
  EXPECT_EQ(counts, (std::multiset<size_t>{3, 3, 4}));
  EXPECT_EQ(cells.size(), 10u);
  // A count of 1 is no power of two: one cell.
  EXPECT_TRUE(F(KC_mj_2d1) >= 0.0f && F(KC_mj_2d1) < 1.0f);
  EXPECT_TRUE(F(KC_mj_2d1 + 1) >= 0.0f && F(KC_mj_2d1 + 1) < 1.0f);
  EXPECT_EQ(I(KC_power_of_two1), 0);

  EXPECT_EQ(I(KC_branch_state), 20);
  EXPECT_EQ(I(KC_branch_state + 1), 13);
  EXPECT_EQ(I(KC_branch_state + 2), 64);
  EXPECT_EQ(F(KC_decision_dim), 0.0f);
}

TEST(KernelTables, Differentials) {
  const float transfer[6] = {2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(F(KC_transfer + i), transfer[i]) << i;
  }
  // dPdu (1 2 3), dPdv (4 5 7), dP.dx (1 1 1), solved by hand per pair.
  EXPECT_FLOAT_EQ(F(KC_bary_xy), -1.0f / 3.0f);
  EXPECT_FLOAT_EQ(F(KC_bary_xy + 1), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(F(KC_bary_xz), -0.6f);
  EXPECT_FLOAT_EQ(F(KC_bary_xz + 1), 0.4f);
  EXPECT_FLOAT_EQ(F(KC_bary_yz), -2.0f);
  EXPECT_FLOAT_EQ(F(KC_bary_yz + 1), 1.0f);
  // Parallel tangents: zero, never NaN.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(F(KC_bary_degenerate + i), 0.0f) << i;
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(U(KC_negate_zero + i), 0x80000000u) << i;
  }
}

TEST(KernelTables, Film) {
  EXPECT_EQ(U(KC_byte_quarter), 136u);
  EXPECT_EQ(U(KC_byte_quarter + 1), 136u);
  EXPECT_EQ(U(KC_byte_quarter + 2), 136u);
  EXPECT_EQ(U(KC_byte_quarter + 3), 63u);
  // 1.0 maps just below 1 and truncates to 254; a little above 1 gives
  // 255; 0.002 lies on the linear segment.
  EXPECT_EQ(U(KC_byte_edges), 254u | 255u << 8 | 6u << 16);
  EXPECT_EQ(U(KC_byte_edges + 1), 255u << 24);
  EXPECT_EQ(U(KC_byte_edges + 2), 254u);
  EXPECT_EQ(U(KC_byte_edges + 3), 127u);
  // Exposure 2 lifts 0.5 to 1 (254) and leaves alpha at 127.
  EXPECT_EQ(U(KC_byte_edges + 4), 254u | 127u << 24);
  EXPECT_EQ(U(KC_byte_edges + 5), 3u);

  const uint32_t halves[10] = {0x3C00, 0x3800, 0x0400, 0, 0x7BFF, 0x7BFF, 0, 0x3C01, 0, 0x7BFF};
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(U(KC_half_edges + i), halves[i]) << i;
  }
  EXPECT_EQ(U(KC_half_exposure), 0x3800u);
  EXPECT_EQ(U(KC_half_exposure + 1), 0x3C00u);
  EXPECT_EQ(U(KC_half_exposure + 2), 0x4000u);
  EXPECT_EQ(U(KC_half_exposure + 3), 0x3800u);
  EXPECT_EQ(U(KC_byte_index), 254u | 255u << 8);
  EXPECT_EQ(U(KC_byte_index + 1), 0u);
}

TEST(KernelTables, Distributions) {
  EXPECT_EQ(F(KC_concentric), 0.0f);
  EXPECT_EQ(F(KC_concentric + 1), 0.0f);
  EXPECT_EQ(F(KC_concentric + 2), 1.0f);
  EXPECT_EQ(F(KC_concentric + 3), 0.0f);
  EXPECT_NEAR(F(KC_concentric + 4), 0.0f, 1e-7f);
  EXPECT_EQ(F(KC_concentric + 5), 1.0f);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(F(KC_cosine_v0 + i), 0.0f, 1e-6f) << i;
  }
  EXPECT_NEAR(F(KC_cosine_v0 + 3), 0.31830987f, 1e-6f);
  EXPECT_NEAR(F(KC_cone_half_pi), 0.15915494f, 1e-6f);
  const float axis[3] = {1, 0, 0}, edge[3] = {0, -1, 0}, back[3] = {0, -1, 0};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(F(KC_fisheye_axis + i), axis[i]) << i;
    EXPECT_NEAR(F(KC_fisheye_edge + i), edge[i], 1e-6f) << i;
    EXPECT_EQ(F(KC_fisheye_outside + i), 0.0f) << i;
    EXPECT_EQ(F(KC_mirror_back + i), back[i]) << i;
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(F(KC_mirror_uv + i), 0.5f) << i;
  }
}

}  // namespace
