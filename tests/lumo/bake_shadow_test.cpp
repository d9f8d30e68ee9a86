// A sharp sun shadow on a plane under a sky, baked at a few samples and
// against a 1024-sample reference: the noise estimate the denoiser reads
// follows the real error of the texel means, and the filter keeps the
// shadow's edge instead of averaging it away.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "lumo/bake_scenes.h"

namespace lumo {
namespace {

using namespace bake_scenes;

// A floor under a sun straight down and a sky; a roof over its half x < 0
// casts the shadow, whose edge runs along x = 0.
LightScene ShadowScene() {
  LightScene s;
  s.materials = R"([{"name": "white"}])";
  s.lights = R"([{"type": "sun", "strength": 2, "size": 0,
                  "instances": [{"position": [0, 0, 10], "rotation": [0, -90, 0]}]}])";
  s.resolution = 24.0f;
  s.quads = {Square(0, 0, 0, 2.0f, true, 0, true),
             {V(-2, -2, 0.3f), V(0, -2, 0.3f), V(0, 2, 0.3f), V(-2, 2, 0.3f), V(0, 0, 1), 0,
              false}};
  return s;
}

const std::vector<std::string> kSky = {"--bg-strength", "0.5"};

struct Errors {
  double raw, shipped, step_ratio, noise_ratio, welford_ratio;
};

// Against the reference, texel by texel (the same texels in the same order).
Errors Compare(const std::vector<Texel> &texels, const std::vector<Texel> &reference) {
  Errors e{0, 0, 0, 0, 0};
  double scale = 0.0, squared = 0.0, halves = 0.0, welford = 0.0;
  double lit = 0.0, shade = 0.0, lit_ref = 0.0, shade_ref = 0.0;
  int n_lit = 0, n_shade = 0;
  const double texel = 1.0 / 24.0;
  for (size_t i = 0; i < texels.size(); i++) {
    const Texel &t = texels[i], &r = reference[i];
    e.raw += std::fabs(t.value - r.value);
    e.shipped += std::fabs(t.final - r.value);
    scale += r.value;
    squared += (t.value - r.value) * (t.value - r.value);
    halves += t.halves;
    welford += t.variance;
    // Two to six texels either side of the edge, away from the floor's rim.
    const double x = std::fabs(t.p.x);
    if (x > 2 * texel && x < 6 * texel && std::fabs(t.p.y) < 0.9) {
      (t.p.x > 0 ? lit : shade) += t.final;
      (t.p.x > 0 ? lit_ref : shade_ref) += r.value;
      (t.p.x > 0 ? n_lit : n_shade)++;
    }
  }
  e.raw /= scale;
  e.shipped /= scale;
  e.step_ratio = (lit / n_lit - shade / n_shade) / (lit_ref / n_lit - shade_ref / n_shade);
  e.noise_ratio = halves / squared;
  e.welford_ratio = welford / squared;
  return e;
}

TEST(BakeShadows, EdgeKeptAndNoiseEstimateFollowsTheError) {
  const LightScene s = ShadowScene();
  // The reference's own noise stays a small share of the compared error:
  // under a sanitizer only the 16-sample bake is compared, with a 256-sample
  // reference.
  const std::vector<Texel> reference =
      BakeTexels(s, kSky, lumo_test::SanitizerReduced(1024, 256));
  ASSERT_GT(reference.size(), 1000u);
  const std::vector<int> counts =
      lumo_test::kUnderSanitizer ? std::vector<int>{16} : std::vector<int>{16, 100};
  for (int samples : counts) {
    const std::vector<Texel> texels = BakeTexels(s, kSky, samples);
    ASSERT_EQ(texels.size(), reference.size());
    const Errors e = Compare(texels, reference);
    std::printf("%d samples: mean texel error raw %.4f shipped %.4f, edge step %.3f of the "
                "reference, estimated over real squared error: halves %.2f, independent "
                "samples %.2f\n",
                samples, e.raw, e.shipped, e.step_ratio, e.noise_ratio, e.welford_ratio);
    EXPECT_GE(e.step_ratio, 0.8) << samples << " samples";
    EXPECT_LE(e.shipped, e.raw) << samples << " samples";
    // Both counts of squared error come from thousands of texels.
    EXPECT_GT(e.noise_ratio, 0.5) << samples << " samples";
    EXPECT_LT(e.noise_ratio, 2.0) << samples << " samples";
  }
}

}  // namespace
}  // namespace lumo
