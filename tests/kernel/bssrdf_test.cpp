// Subsurface profiles: set-up, values worked by hand, the root finders,
// and every sampler against its own pdf (per unit area, so radii follow
// 2 pi r pdf(r)).

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/chi_square.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace bssrdf_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace bssrdf_test
}  // namespace vlt

namespace {

namespace k = vlt::bssrdf_test;
using vlt::ClosureRecord;

constexpr double kPi = 3.14159265358979323846;
// Feeds the set-up cases: NaN must end up like a radius of 0, and as a sharpness it must become 0.
const float kNaN = std::nanf("");

// A closure as the node fills it before the set-up.
ClosureRecord Profile(int kind, float radius, float sharpness = 0.0f, float albedo = 0.8f,
                      float blur = 0.0f) {
  ClosureRecord sc;
  // Zeroing first gives every field not set below a known value, so the set-up never reads stack
  // garbage.
  std::memset(&sc, 0, sizeof(sc));
  sc.weight = k::make_float3(1, 1, 1);
  sc.sample_weight = 1.0f;
  k::closure_set_param_float(&sc, SUBSURFACE_RADIUS_AT, radius);
  k::closure_set_param_float(&sc, SUBSURFACE_SHARPNESS_AT, sharpness);
  k::closure_set_param_float(&sc, SUBSURFACE_TEXTURE_BLUR_AT, blur);
  k::closure_set_param_float(&sc, SUBSURFACE_ALBEDO_AT, albedo);
  // Unit length, as 0.36 + 0.64 = 1, with three different components, so a swapped or shifted one
  // shows up after the set-up.
  k::closure_set_param_float3(&sc, SUBSURFACE_N_AT, k::make_float3(0, 0.6f, 0.8f));
  return sc;
}

// Radii of 0, below 0 or NaN must turn into the diffuse kind, while even 1e-8 stays a profile.
// Sharpness and blur are clamped to [0, 1], so 3 becomes 1 and -2 becomes 0.
TEST(BssrdfSetup, SmallRadiiBecomeLambertAndParametersClamp) {
  struct Case {
    const char *name;
    float radius, sharpness, blur;
    int kind_after, flags;
    float sharpness_after, blur_after;
  } cases[] = {
      {"radius 0", 0.0f, 0.5f, 0.5f, k::CLOSURE_SUBSURFACE_DIFFUSE, 0xC, 0.5f, 0.5f},
      {"radius NaN", kNaN, 0.5f, 0.5f, k::CLOSURE_SUBSURFACE_DIFFUSE, 0xC, 0.5f, 0.5f},
      {"radius -1", -1.0f, 0.0f, 0.0f, k::CLOSURE_SUBSURFACE_DIFFUSE, 0xC, 0.0f, 0.0f},
      {"radius 1e-8", 1e-8f, 0.5f, 0.5f, k::CLOSURE_SUBSURFACE_CUBIC, 0x1C, 0.5f, 0.5f},
      {"clamped high", 1.0f, 3.0f, 2.0f, k::CLOSURE_SUBSURFACE_CUBIC, 0x1C, 1.0f, 1.0f},
      {"NaN and negative", 1.0f, kNaN, -2.0f, k::CLOSURE_SUBSURFACE_CUBIC, 0x1C, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    ClosureRecord sc = Profile(k::CLOSURE_SUBSURFACE_CUBIC, c.radius, c.sharpness, 0.8f, c.blur);
    EXPECT_EQ(k::bssrdf_setup(&sc, k::CLOSURE_SUBSURFACE_CUBIC), c.flags) << c.name;
    EXPECT_EQ(sc.type, c.kind_after) << c.name;
    if (c.kind_after == k::CLOSURE_SUBSURFACE_DIFFUSE) {
      // Now a Lambert closure, whose normal lies over the profile's fields.
      vlt::float3 N = k::closure_param_float3(&sc, CLOSURE_N_AT);
      // Compared exactly, since the normal has to be carried over and not recomputed.
      EXPECT_EQ(N.x, 0.0f) << c.name;
      EXPECT_EQ(N.y, 0.6f) << c.name;
      EXPECT_EQ(N.z, 0.8f) << c.name;
      // Sharpness and blur are not compared for these rows: the normal may have overwritten them.
      continue;
    }
    EXPECT_EQ(k::closure_param_float(&sc, SUBSURFACE_SHARPNESS_AT), c.sharpness_after) << c.name;
    EXPECT_EQ(k::closure_param_float(&sc, SUBSURFACE_TEXTURE_BLUR_AT), c.blur_after) << c.name;
  }
}

TEST(BssrdfProfiles, ValuesAndScales) {
  ClosureRecord cubic = Profile(k::CLOSURE_SUBSURFACE_CUBIC, 1.0f);
  k::bssrdf_setup(&cubic, k::CLOSURE_SUBSURFACE_CUBIC);
  // Over the unit disc (1 - r)^3 has the mass 2 pi / 20 = pi / 10, so the normalised peak is 10 /
  // pi.
  EXPECT_NEAR(k::bssrdf_cubic_eval(&cubic, 0.0f), 10.0 / kPi, 1e-5);
  EXPECT_EQ(k::bssrdf_cubic_eval(&cubic, 1.0f), 0.0f);
  EXPECT_EQ(k::bssrdf_pdf(&cubic, 1.5f), 0.0f);

  ClosureRecord gauss = Profile(k::CLOSURE_SUBSURFACE_GAUSSIAN, 4.0f);
  k::bssrdf_setup(&gauss, k::CLOSURE_SUBSURFACE_GAUSSIAN);
  // The peak of a 2D Gaussian of variance 1, without a correction for the cut-off tail. The reach
  // is about 3.53, so 3.6 below must give exactly 0.
  EXPECT_NEAR(k::bssrdf_gaussian_eval(&gauss, 0.0f), 1.0 / (2.0 * kPi), 1e-6);
  EXPECT_NEAR(k::bssrdf_max_radius(&gauss), std::sqrt(12.46), 1e-5);
  EXPECT_EQ(k::bssrdf_gaussian_eval(&gauss, 3.6f), 0.0f);

  const float radius = 2.0f;
  ClosureRecord burley = Profile(k::CLOSURE_SUBSURFACE_BURLEY, radius, 0.0f, 0.8f);
  k::bssrdf_setup(&burley, k::CLOSURE_SUBSURFACE_BURLEY);
  EXPECT_NEAR(k::bssrdf_burley_fitting(0.8f), 1.1, 1e-6);
  // About 0.1447 for radius 2 and the fitted 1.1.
  const double d = radius / (4.0 * kPi * 1.1);
  EXPECT_NEAR(k::closure_param_float(&burley, SUBSURFACE_D_AT), d, 1e-6);
  // Per unit area: the radial density over 2 pi r, and 0 at the centre
  // where that quotient has no finite value.
  const float r = float(d);
  // The radial density at r = d. The last factor makes up for the cut at 16 d: the mass kept is 1
  // - exp(-16) / 4 - 3 exp(-16 / 3) / 4 = 0.996379, and its inverse is 1.0036341.
  double radial = (std::exp(-1.0) + std::exp(-1.0 / 3.0)) / (4.0 * d) * 1.0036341;
  EXPECT_NEAR(k::bssrdf_pdf(&burley, r) * 2.0 * kPi * r, radial, radial * 1e-5);
  EXPECT_EQ(k::bssrdf_pdf(&burley, 0.0f), 0.0f);
}

// The cubic root inverts 10 x^2 - 20 x^3 + 15 x^4 - 4 x^5, which at 0.5 is 13/16. Its ends are
// flat, so the finder may stop short of 0 and 1: at 0.97 only about 4e-6 of the mass is left. The
// Burley root is in units of d and inverts the uncut distribution, hence 0.996379 for 16.
TEST(BssrdfProfiles, RootFinders) {
  struct Case {
    const char *name;
    bool burley;
    float xi;
    double root, tol;
  } cases[] = {
      {"cubic 13/16", false, 13.0f / 16.0f, 0.5, 1e-5},
      {"cubic 0", false, 0.0f, 2.5e-4, 0.4e-4},
      {"cubic 1", false, 1.0f, 0.97, 0.01},
      {"burley 0.95", true, 0.95f, 8.13, 0.01},
      {"burley 0", true, 0.0f, 0.0, 0.0},
      {"burley truncation", true, 0.996379f, 16.0, 0.01},
  };
  for (const Case &c : cases) {
    float x = c.burley ? k::bssrdf_burley_root(c.xi) : k::bssrdf_cubic_root(c.xi);
    EXPECT_NEAR(x, c.root, c.tol) << c.name;
  }
  // Sharpness 1 doubles the reach and squares the root.
  ClosureRecord sharp = Profile(k::CLOSURE_SUBSURFACE_CUBIC, 1.0f, 1.0f);
  k::bssrdf_setup(&sharp, k::CLOSURE_SUBSURFACE_CUBIC);
  for (float xi : {0.1f, 13.0f / 16.0f, 0.99f}) {
    float r, h, x = k::bssrdf_cubic_root(xi);
    k::bssrdf_cubic_sample(&sharp, xi, &r, &h);
    // For 13/16 the root 0.5 gives r = 0.5, and h = sqrt(4 - 0.25), about 1.94, is half the chord
    // at r through a sphere of the doubled reach 2.
    EXPECT_FLOAT_EQ(r, 2.0f * x * x) << xi;
    EXPECT_FLOAT_EQ(h, std::sqrt(4.0f - r * r)) << xi;
  }
}

// Every profile, by kind through the shared entry points.
struct ProfileCase {
  const char *name;
  int kind;
  float radius, sharpness, albedo;
};

const ProfileCase kProfiles[] = {
    {"cubic s0", k::CLOSURE_SUBSURFACE_CUBIC, 1.5f, 0.0f, 0.8f},
    {"cubic s0.5", k::CLOSURE_SUBSURFACE_CUBIC, 1.5f, 0.5f, 0.8f},
    {"cubic s1", k::CLOSURE_SUBSURFACE_CUBIC, 1.5f, 1.0f, 0.8f},
    {"gaussian", k::CLOSURE_SUBSURFACE_GAUSSIAN, 2.0f, 0.0f, 0.8f},
    {"burley a0.2", k::CLOSURE_SUBSURFACE_BURLEY, 1.0f, 0.0f, 0.2f},
    {"burley a0.8", k::CLOSURE_SUBSURFACE_BURLEY, 1.0f, 0.0f, 0.8f},
    {"burley a1", k::CLOSURE_SUBSURFACE_BURLEY, 1.0f, 0.0f, 1.0f},
};

// Mass of 2 pi r pdf(r) over [a, b] by the midpoint rule.
double RadialMass(const ClosureRecord &sc, double a, double b, int steps) {
  double sum = 0.0, dr = (b - a) / steps;
  for (int i = 0; i < steps; i++) {
    // Midpoints never touch r = 0, where the Burley pdf is defined as 0 although it grows without
    // bound nearby.
    double r = a + (i + 0.5) * dr;
    sum += 2.0 * kPi * r * k::bssrdf_pdf(&sc, float(r)) * dr;
  }
  return sum;
}

TEST(BssrdfProfiles, PdfsIntegrateToOneOverTheArea) {
  for (const ProfileCase &c : kProfiles) {
    ClosureRecord sc = Profile(c.kind, c.radius, c.sharpness, c.albedo);
    k::bssrdf_setup(&sc, c.kind);
    double Rm = k::bssrdf_max_radius(&sc);
    // Going 1% past the reach also counts density that leaks beyond it. The Gaussian's cut tail
    // holds about 0.002, more than the tolerance, so its pdf has to be renormalised.
    EXPECT_NEAR(RadialMass(sc, 0.0, Rm * 1.01, 400000), 1.0, 1e-4) << c.name;
  }
}

TEST(BssrdfProfiles, SampledRadiiFollowThePdf) {
  const int bins = 40, samples = 200000;
  // Fixed seeds, one per profile, keep each result repeatable.
  unsigned seed = 51;
  for (const ProfileCase &c : kProfiles) {
    ClosureRecord sc = Profile(c.kind, c.radius, c.sharpness, c.albedo);
    k::bssrdf_setup(&sc, c.kind);
    const float Rm = k::bssrdf_max_radius(&sc);
    std::mt19937 rng(seed++);
    bool inside = true;
    auto draw = [&]() {
      // The top 24 bits convert to float exactly, so xi stays below 1; all 32 bits could round up
      // to 1.
      float xi = float(rng() >> 8) * (1.0f / 16777216.0f);
      float r, h;
      k::bssrdf_sample(&sc, xi, &r, &h);
      // Written as negations so that a NaN radius or height fails too. The height is only checked
      // for range, not for its distribution.
      if (!(r >= 0.0f && r <= Rm) || !(h >= 0.0f && h <= Rm)) {
        inside = false;
        return -1;
      }
      int b = int(double(r) / Rm * bins);
      // r equal to Rm gives 40, which is folded into the last bin.
      return b < bins ? b : bins - 1;
    };
    auto probability = [&](int b) {
      // Integrates the same pdf over the ring the bin covers, so a sampler and pdf that disagree
      // fail even if each looks plausible alone.
      return RadialMass(sc, double(b) * Rm / bins, double(b + 1) * Rm / bins, 2000);
    };
    double p = lumo_test::ChiSquareTest(bins, samples, draw, probability);
    EXPECT_TRUE(inside) << c.name;
    EXPECT_GT(p, 0.01) << c.name;
  }
}

}  // namespace
