// Background directions from the importance map and through portals: the
// choice between the guides, the map's density, and the sampler against
// the density a background hit is given.

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "common/chi_square.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace background_light_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace background_light_test
}  // namespace vlt

#include "light_arrays.h"

namespace {

namespace k = vlt::background_light_test;
using light_arrays::LightArrays;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kQuarterPi = 0.07957747f;

float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

void ExpectSame(float3 a, float3 b) {
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
}

// A map of side res, dim everywhere, bright around one cell.
std::vector<float3> SpotMap(int res, int spot_row, int spot_col) {
  std::vector<float3> pixels(size_t(res * res), F3(0.1f, 0.2f, 0.3f));
  for (int i = -1; i <= 1; i++) {
    for (int j = -1; j <= 1; j++) {
      pixels[size_t((spot_row + i) * res + spot_col + j)] = F3(20.0f, 10.0f, 5.0f);
    }
  }
  return pixels;
}

// Two 2 x 2 portals 1 above the origin, side by side, both facing down.
void TwoPortals(LightArrays &a) {
  a.Portal(F3(-1.5f, 0, 1), F3(2, 0, 0), F3(0, 2, 0), F3(0, 0, -1));
  a.Portal(F3(1.5f, 0, 1), F3(2, 0, 0), F3(0, 2, 0), F3(0, 0, -1));
}

TEST(BackgroundGuides, PortalsOnlyFromBehindSampleTheSphere) {
  LightArrays a;
  a.Background(light_arrays::kLampShader);
  TwoPortals(a);
  vlt::KernelContext *kg = a.Bind(0.25f);
  a.integrator().portal_probability = 1.0f;
  const float3 P = F3(0, 0, 2);
  EXPECT_EQ(k::count_facing_portals(kg, P), 0);
  for (float u : {0.0f, 0.3f, 0.9f}) {
    float pdf = -1.0f;
    float3 d = k::sample_background_direction(kg, P, u, 0.6f, &pdf);
    ExpectSame(d, k::uniform_sphere_direction(u, 0.6f));
    EXPECT_EQ(pdf, kQuarterPi);
    EXPECT_EQ(k::background_hit_pdf(kg, P, d), kQuarterPi * 0.25f);
  }
  // The light pick takes the background's share.
  k::LightSampleRecord ls;
  k::sample_one_lamp(kg, 0, 0.3f, 0.6f, P, &ls);
  EXPECT_EQ(ls.pdf, kQuarterPi * 0.25f);
  EXPECT_EQ(ls.eval_factor, 1.0f);
  EXPECT_EQ(ls.t, 3.4028235e38f);
  ExpectSame(ls.P, k::neg_float3(ls.D));
  EXPECT_EQ(ls.u, 0.3f);
}

TEST(BackgroundGuides, MapAloneWithoutFacingPortal) {
  LightArrays a;
  a.Map(8, SpotMap(8, 5, 2));
  TwoPortals(a);
  vlt::KernelContext *kg = a.Bind(0.5f);
  a.integrator().portal_probability = 0.5f;
  const float3 P = F3(0, 0, 2);
  for (float u : {0.1f, 0.5f, 0.8f}) {
    float pdf, map_pdf;
    float3 d = k::sample_background_direction(kg, P, u, 0.4f, &pdf);
    ExpectSame(d, k::sample_background_map(kg, u, 0.4f, &map_pdf));
    EXPECT_EQ(pdf, map_pdf);
    EXPECT_GT(pdf, 0.0f);
    EXPECT_EQ(k::background_hit_pdf(kg, P, d), k::background_map_direction_pdf(kg, d) * 0.5f);
  }
}

TEST(BackgroundGuides, RescaledNumbersPickTheGuideAndThePortal) {
  LightArrays a;
  a.Map(8, SpotMap(8, 5, 2));
  a.Portal(F3(0, 0, 1), F3(2, 0, 0), F3(0, 2, 0), F3(0, 0, -1));
  vlt::KernelContext *kg = a.Bind();
  a.integrator().portal_probability = 0.5f;
  const float3 P = F3(0.2f, 0.1f, 0);
  // rand_u 0.25 samples the portal with 0.5.
  int portal = -1;
  float pdf, portal_pdf, map_pdf;
  float3 d = k::sample_background_direction(kg, P, 0.25f, 0.3f, &pdf);
  ExpectSame(d, k::sample_facing_portal(kg, P, 0.5f, 0.3f, 1, &portal, &portal_pdf));
  EXPECT_EQ(portal, 0);
  EXPECT_EQ(pdf, 0.5f * k::background_map_direction_pdf(kg, d) + 0.5f * portal_pdf);
  // rand_u 0.75 samples the map with 0.5.
  d = k::sample_background_direction(kg, P, 0.75f, 0.3f, &pdf);
  ExpectSame(d, k::sample_background_map(kg, 0.5f, 0.3f, &map_pdf));
  EXPECT_EQ(pdf, 0.5f * map_pdf + 0.5f * k::portal_directions_pdf(kg, P, d, -1, nullptr));

  // Two facing portals, portals only: rand_v 0.75 takes the second with
  // 0.5; a direction through one portal only has half its density.
  LightArrays b;
  TwoPortals(b);
  kg = b.Bind();
  b.integrator().portal_probability = 1.0f;
  const float3 O = F3(0, 0, 0);
  d = k::sample_background_direction(kg, O, 0.4f, 0.75f, &pdf);
  float3 point = F3(1.5f, 0, 1);
  float inv = k::rectangle_solid_angle_sample(O, &point, F3(2, 0, 0), F3(0, 2, 0), 0.4f, 0.5f, true);
  float3 expected = k::normalized(point);
  EXPECT_NEAR(d.x, expected.x, 1e-6f);
  EXPECT_NEAR(d.z, expected.z, 1e-6f);
  EXPECT_EQ(pdf, inv / 2.0f);
  EXPECT_EQ(k::background_hit_pdf(kg, O, d), inv / 2.0f);
  // Straight up passes between them: no portal density at all.
  EXPECT_EQ(k::background_hit_pdf(kg, O, F3(0, 0, 1)), 0.0f);
}

TEST(BackgroundGuides, PortalFacingAndEdges) {
  LightArrays a;
  a.Portal(F3(0, 0, 1), F3(1, 0, 0), F3(0, 1, 0), F3(0, 0, -1));
  vlt::KernelContext *kg = a.Bind();
  const struct {
    float z;
    int facing;
  } sides[] = {{1.0f, 0}, {1.0f - 0.5e-4f, 0}, {1.0f - 2e-4f, 1}, {0.0f, 1}, {1.5f, 0}};
  for (const auto &s : sides) {
    EXPECT_EQ(k::count_facing_portals(kg, F3(0.3f, 0.1f, s.z)), s.facing) << s.z;
  }
  // Straight up from x: the hit lies on the edge at 0.5 (inside) or past it.
  const struct {
    float x;
    bool passes;
  } edges[] = {{0.0f, true}, {0.5f, true}, {-0.5f, true}, {0.50000006f, false}, {-0.6f, false}};
  for (const auto &e : edges) {
    float density = k::portal_direction_density(kg, F3(e.x, 0, 0), F3(0, 0, 1), 0);
    EXPECT_EQ(density > 0.0f, e.passes) << e.x;
  }
  // A pick past the facing portals gives nothing (and says so).
  int portal = 7;
  float pdf = -1.0f;
  float3 d = k::sample_facing_portal(kg, F3(0, 0, 0), 0.5f, 0.9f, 3, &portal, &pdf);
  EXPECT_EQ(pdf, 0.0f);
  EXPECT_EQ(portal, -1);
  EXPECT_TRUE(k::is_zero_float3(d));
}

TEST(BackgroundMap, ConstantMapIsUniformAndPolesAreEmpty) {
  const int res = 16;
  LightArrays a;
  a.Map(res, std::vector<float3>(size_t(res * res), F3(2.0f, 2.0f, 2.0f)));
  vlt::KernelContext *kg = a.Bind();
  // Band centres, where the bin's sine is that of the direction.
  for (int i = 0; i < res; i++) {
    for (float u : {0.03f, 0.5f, 0.97f}) {
      float v = (i + 0.5f) / res;
      float3 d = k::latlong_uv_full_to_direction(u, v);
      EXPECT_NEAR(k::background_map_direction_pdf(kg, d) / kQuarterPi, 1.0f, 0.01f) << i;
      // A sample's density, with its band's sine over its own.
      float pdf;
      float3 s = k::sample_background_map(kg, u, v, &pdf);
      double sv = std::acos(double(s.z)) / kPi;
      double band = std::floor((1.0 - sv) * res) + 0.5;
      EXPECT_NEAR(pdf * std::sin(kPi * (1.0 - sv)) / std::sin(kPi * band / res) / kQuarterPi,
                  1.0, 0.01) << i;
    }
  }
  // Poles: v = 0 (-z) and v = 1 (+z, where sin(pi v) rounds below 0).
  float pdf = -1.0f;
  float3 d = k::sample_background_map(kg, 0.3f, 0.0f, &pdf);
  EXPECT_EQ(d.z, -1.0f);
  EXPECT_EQ(pdf, 0.0f);
  EXPECT_EQ(k::background_map_direction_pdf(kg, F3(0, 0, 1)), 0.0f);
  EXPECT_EQ(k::background_map_direction_pdf(kg, F3(0, 0, -1)), 0.0f);
  for (float e : {1e-2f, 1e-4f, 3e-6f, 1e-7f, 1e-20f}) {
    for (float z : {1.0f, -1.0f, 0.5f}) {
      float3 near = F3(e, -e, z);
      for (float3 dir : {near, k::normalized(near)}) {
        float p = k::background_map_direction_pdf(kg, dir);
        EXPECT_TRUE(std::isfinite(p) && p >= 0.0f) << e << " " << z << " " << p;
      }
    }
  }
}

TEST(BackgroundMap, EmptyMapsAndEmptyBins) {
  // Resolution 0: nothing is read and nothing is drawn.
  LightArrays empty;
  vlt::KernelContext *kg = empty.Bind();
  float pdf = -1.0f;
  k::sample_background_map(kg, 0.5f, 0.5f, &pdf);
  EXPECT_EQ(pdf, 0.0f);
  EXPECT_EQ(k::background_map_direction_pdf(kg, F3(1, 0, 0)), 0.0f);
  EXPECT_EQ(k::background_hit_pdf(kg, F3(0, 0, 0), F3(1, 0, 0)), 0.0f);

  // Black first band and first column: rand 0 reaches zero-width bins.
  const int res = 4;
  std::vector<float3> pixels(size_t(res * res), F3(1, 1, 1));
  for (int j = 0; j < res; j++) {
    pixels[size_t(j)] = F3(0, 0, 0);
  }
  for (int i = 0; i < res; i++) {
    pixels[size_t(i * res)] = F3(0, 0, 0);
  }
  LightArrays a;
  a.Map(res, pixels);
  kg = a.Bind();
  for (float u : {0.0f, 0.5f}) {
    for (float v : {0.0f, 0.5f}) {
      pdf = -1.0f;
      float3 d = k::sample_background_map(kg, u, v, &pdf);
      EXPECT_TRUE(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z)) << u << v;
      EXPECT_TRUE(std::isfinite(pdf) && pdf >= 0.0f) << u << " " << v;
    }
  }
}

// Bins of (u, v) in the map's own parametrisation, with expected
// probabilities integrated over each bin from a density.
struct LatLongHistogram {
  static constexpr int kBins = 12;
  static constexpr int kSub = 48;

  static int Bin(float3 d) {
    double len = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    double u = (std::atan2(double(d.y), double(d.x)) - kPi) * (-0.5 / kPi);
    double v = (std::acos(std::max(-1.0, std::min(1.0, d.z / len))) - kPi) * (-1.0 / kPi);
    int bu = std::min(int(u * kBins), kBins - 1), bv = std::min(int(v * kBins), kBins - 1);
    return bv * kBins + bu;
  }

  template <typename Density>
  static std::vector<double> Probabilities(Density density) {
    std::vector<double> p(kBins * kBins, 0.0);
    const int n = kBins * kSub;
    for (int i = 0; i < n; i++) {
      double v = (i + 0.5) / n;
      double jacobian = 2.0 * kPi * kPi * std::sin(kPi * v) / (double(n) * n);
      for (int j = 0; j < n; j++) {
        double u = (j + 0.5) / n;
        float3 d = k::latlong_uv_full_to_direction(float(u), float(v));
        p[size_t((i / kSub) * kBins + j / kSub)] += density(d) * jacobian;
      }
    }
    return p;
  }
};

TEST(BackgroundSample, FollowsTheHitDensity) {
  for (bool portal : {false, true}) {
    LightArrays a;
    a.Map(16, SpotMap(16, 11, 4));
    const float pick = 0.5f;
    if (portal) {
      a.Portal(F3(0.3f, 0, 1), F3(1.5f, 0, 0), F3(0, 2, 0), F3(0, 0, -1));
    }
    vlt::KernelContext *kg = a.Bind(pick);
    a.integrator().portal_probability = portal ? 0.5f : 0.0f;
    const float3 P = F3(0.1f, 0.2f, 0.0f);
    std::vector<double> probability = LatLongHistogram::Probabilities(
        [&](float3 d) { return double(k::background_hit_pdf(kg, P, d)) / pick; });
    double total = 0.0;
    for (double q : probability) {
      total += q;
    }
    EXPECT_NEAR(total, 1.0, 2e-3) << portal;

    std::mt19937 rng(portal ? 29 : 31);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const int samples = 100000;
    // Directions on a bin or portal edge may be weighed by the neighbour.
    int disagree = 0;
    double p = lumo_test::ChiSquareTest(
        LatLongHistogram::kBins * LatLongHistogram::kBins, samples,
        [&] {
          float pdf;
          float3 d = k::sample_background_direction(kg, P, uniform(rng), uniform(rng), &pdf);
          float hit = k::background_hit_pdf(kg, P, d) / pick;
          if (!(pdf > 0.0f)) {
            return -1;
          }
          disagree += std::fabs(pdf / hit - 1.0f) > 1e-3f ? 1 : 0;
          return LatLongHistogram::Bin(d);
        },
        [&](int b) { return probability[size_t(b)] / total; });
    EXPECT_GT(p, 1e-3) << portal;
    EXPECT_LT(disagree, samples / 1000) << portal;
  }
}

}  // namespace
