// The light the bake finds at lightmap texels on generated scenes with
// closed-form answers, read from the float dumps. A texel holds the
// irradiance over pi. Each texel's world position comes from rasterising
// the same lightmap UVs the bake rasterises; every comparison is against
// the bake's own variance of each texel's mean.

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

const char kWhite[] = R"([{"name": "white"}])";
// A receiver that reflects nothing back into the scene (the bake's own
// first hit is white whatever the material).
const char kBlackAndEmitter[] =
    R"([{"name": "black", "baseColor": [0, 0, 0]},
        {"name": "lamp", "baseColor": [0.5, 0.5, 0.5], "emissive": true, "emissionStrength": 2}])";

TEST(BakeLight, UniformSky) {
  LightScene s;
  s.materials = kWhite;
  s.quads = {Square(0, 0, 0, 0.5f, true, 0, true)};
  ExpectAgree(BakeTexels(s, {"--bg-strength", "0.7"}), 0.7, One, "sky colour");
  // The same sky from a constant map.
  const lumo_test::TempDir dir;
  Image<float4> map(8, 4);
  for (size_t i = 0; i < map.size(); i++) map[i] = vlt::make_float4(0.5f, 0.5f, 0.5f, 1.0f);
  ASSERT_TRUE(WriteImage(map, false, false, false, dir.Path("sky.exr")));
  ExpectAgree(BakeTexels(s, {"--bg-strength", "1.4", "--bg-map", dir.Path("sky.exr")}), 0.7, One,
              "sky map");
}

// Walls of emission 1 and albedo 1/2 all round: each diffuse bounce adds
// half the one before.
TEST(BakeLight, ClosedEmissiveBox) {
  LightScene s;
  s.materials = R"([{"name": "wall", "baseColor": [0.5, 0.5, 0.5], "emissive": true,
                     "emissionStrength": 2}])";
  s.resolution = 16.0f;
  const float3 o = V(0, 0, 0);
  auto at = [&](float x, float y, float z) { return V(o.x + x, o.y + y, o.z + z); };
  s.quads = {
      {at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(1, 0, 0), V(0, 0, 1), 0, true},
      {at(0, 0, 1), at(1, 0, 1), at(1, 1, 1), at(0, 1, 1), V(0, 0, -1), 0, true},
      {at(0, 0, 0), at(1, 0, 0), at(1, 0, 1), at(0, 0, 1), V(0, 1, 0), 0, true},
      {at(0, 1, 0), at(0, 1, 1), at(1, 1, 1), at(1, 1, 0), V(0, -1, 0), 0, true},
      {at(0, 0, 0), at(0, 0, 1), at(0, 1, 1), at(0, 1, 0), V(1, 0, 0), 0, true},
      {at(1, 0, 0), at(1, 1, 0), at(1, 1, 1), at(1, 0, 1), V(-1, 0, 0), 0, true},
  };
  for (int d : {0, 4}) {
    double expected = 0.0;
    for (int k = 0; k <= d; k++) expected += std::ldexp(1.0, -k);
    ExpectAgree(BakeTexels(s, {"--max-diffuse-bounces", std::to_string(d)}), expected, One,
                "bounces " + std::to_string(d));
  }
}

// The same closed furnace at several depths and sample counts: the mean
// over the texels stays within 3 sigma of Le * sum of rho^k for k <= D.
// Correlated sample dimensions show up here as energy above that bound.
TEST(BakeLight, FurnaceAtEveryDepthAndSampleCount) {
  LightScene s;
  s.materials = R"([{"name": "wall", "baseColor": [0.5, 0.5, 0.5], "emissive": true,
                     "emissionStrength": 2}])";
  s.resolution = 8.0f;
  s.quads = {
      {V(0, 0, 0), V(0, 1, 0), V(1, 1, 0), V(1, 0, 0), V(0, 0, 1), 0, true},
      {V(0, 0, 1), V(1, 0, 1), V(1, 1, 1), V(0, 1, 1), V(0, 0, -1), 0, true},
      {V(0, 0, 0), V(1, 0, 0), V(1, 0, 1), V(0, 0, 1), V(0, 1, 0), 0, true},
      {V(0, 1, 0), V(0, 1, 1), V(1, 1, 1), V(1, 1, 0), V(0, -1, 0), 0, true},
      {V(0, 0, 0), V(0, 0, 1), V(0, 1, 1), V(0, 1, 0), V(1, 0, 0), 0, true},
      {V(1, 0, 0), V(1, 1, 0), V(1, 1, 1), V(1, 0, 1), V(-1, 0, 0), 0, true},
  };
  for (int d : {1, 4, 12}) {
    double bound = 0.0;
    for (int k = 0; k <= d; k++) bound += std::ldexp(1.0, -k);
    // 2,048 samples at 12 bounces is most of the test's time.
    const std::vector<int> counts =
        lumo_test::kUnderSanitizer ? std::vector<int>{8, 100} : std::vector<int>{8, 100, 2048};
    for (int samples : counts) {
      const std::string depth = std::to_string(d);
      const std::vector<Texel> texels = BakeTexels(
          s, {"--max-diffuse-bounces", depth}, samples);
      double deviation = 0.0, variance = 0.0;
      for (const Texel &t : texels) {
        deviation += t.value - bound;
        variance += t.variance;
      }
      const double n = double(texels.size()), sigma = std::sqrt(variance) / n;
      ASSERT_GT(n, 100);
      const double mean = deviation / n;
      std::printf("furnace %2d bounces %4d samples: mean %.5f, bound %.5f, %+.2f sigma\n", d,
                  samples, bound + mean, bound, mean / sigma);
      EXPECT_LE(std::fabs(mean), 3.0 * sigma + 2.5e-4 * bound)
          << d << " bounces, " << samples << " samples: mean " << bound + mean << " against "
          << bound;
    }
  }
}

// A small receiver under an emissive square of radiance 1: its form
// factor. A black square in its place occludes the same share of the
// ambient occlusion, unless the occlusion distance stops short of it.
TEST(BakeLight, EmissiveSquareAndOcclusion) {
  LightScene s;
  s.materials = kBlackAndEmitter;
  s.resolution = 400.0f;
  s.quads = {Square(0, 0, 0, 0.05f, true, 0, true), Square(0.1f, 0, 0.5f, 1.0f, false, 1, false)};
  auto form_factor = [](const float3 &p) {
    return RectangleFormFactor(p, -0.4, 0.6, -0.5, 0.5, 0.5);
  };
  ExpectAgree(BakeTexels(s, {}), 1.0, form_factor, "form factor");

  s.quads[1].material = 0;
  const std::vector<std::string> ao = {"--bg-strength", "1", "--bg-color-r", "0", "--bg-color-g",
                                       "0", "--bg-color-b", "0", "--bg-ao-factor", "1"};
  std::vector<std::string> far = ao, near = ao;
  far.insert(far.end(), {"--bg-ao-distance", "10"});
  near.insert(near.end(), {"--bg-ao-distance", "0.3"});
  ExpectAgree(BakeTexels(s, far), 1.0, [&](const float3 &p) { return 1.0 - form_factor(p); },
              "occlusion");
  ExpectAgree(BakeTexels(s, near), 1.0, One, "occlusion beyond its distance");
}

// Falloff over a plane at height H: point (H^2 / (H^2 + x^2))^(3/2);
// a spot cos^4 inside its cone and 0 outside (texels near the edge
// skipped). The scale is the one at the centre of each plane.
TEST(BakeLight, PointAndSpotFalloff) {
  LightScene s;
  s.materials = R"([{"name": "black", "baseColor": [0, 0, 0]}])";
  s.resolution = 16.0f;
  s.quads = {Square(0, 0, 0, 3.0f, true, 0, true)};
  const double height = 1.0;
  auto cos_theta = [&](const float3 &p) {
    return height / std::sqrt(height * height + double(p.x) * p.x + double(p.y) * p.y);
  };
  auto scale_of = [&](const std::vector<Texel> &texels, int power) {
    // Least squares over the texels against the shape.
    double vs = 0.0, ss = 0.0;
    for (const Texel &t : texels) {
      const double f = std::pow(cos_theta(t.p), power);
      if (cos_theta(t.p) < 0.9) continue;
      vs += t.value * f;
      ss += f * f;
    }
    EXPECT_GT(vs, 0.0) << "no light under the lamp";
    return vs / ss;
  };
  s.lights = R"([{"type": "point", "strength": 50, "size": 0,
                  "instances": [{"position": [0, 0, 1], "rotation": [0, 0, 0]}]}])";
  std::vector<Texel> point = BakeTexels(s, {});
  ExpectAgree(point, scale_of(point, 3), [&](const float3 &p) { return std::pow(cos_theta(p), 3); },
              "point");
  s.lights = R"([{"type": "spot", "strength": 50, "size": 0, "angle": 60,
                  "instances": [{"position": [0, 0, 1], "rotation": [0, -90, 0]}]}])";
  std::vector<Texel> spot = BakeTexels(s, {});
  const double edge = std::cos(30.0 * kPi / 180.0);
  ExpectAgree(spot, scale_of(spot, 4),
              [&](const float3 &p) {
                const double c = cos_theta(p);
                if (std::fabs(c - edge) < 0.03) return std::nan("");
                return c > edge ? std::pow(c, 4) : 0.0;
              },
              "spot");
}

// Sunlight through N black sheets of opacity 0.5: 0.5^N while the
// transparent bounces last (8), none at 9. A direct clamp below the
// sun's value gives the clamp exactly.
TEST(BakeLight, SunThroughSheetsAndClamp) {
  LightScene s;
  s.materials = R"([{"name": "white"}, {"name": "sheet", "baseColor": [0, 0, 0],
                     "opacity": 0.5}])";
  s.lights = R"([{"type": "sun", "strength": 2, "size": 0,
                  "instances": [{"position": [0, 0, 10], "rotation": [0, -90, 0]}]}])";
  s.resolution = 64.0f;
  s.quads = {Square(0, 0, 0, 0.25f, true, 0, true)};
  const double open = Mean(BakeTexels(s, {}));
  ASSERT_GT(open, 0.0);
  for (int n = 1; n <= 9; n++) {
    s.quads.push_back(Square(0, 0, 0.1f * float(n), 4.0f, true, 1, false));
    if (n != 1 && n != 4 && n != 8 && n != 9) continue;
    ExpectAgree(BakeTexels(s, {}), n <= 8 ? open * std::ldexp(1.0, -n) : 0.0, One,
                std::to_string(n) + " sheets");
  }
  s.quads.resize(1);
  const double clamp = 0.5 * open;
  const std::vector<Texel> clamped =
      BakeTexels(s, {"--clamp-direct-samples", std::to_string(clamp)});
  for (const Texel &t : clamped) ASSERT_NEAR(t.value, clamp, 2e-3 * clamp);
}

// Twice the samples, half the variance of each texel's mean.
TEST(BakeLight, VarianceFallsWithTheSamples) {
  LightScene s;
  s.materials = kBlackAndEmitter;
  s.resolution = 400.0f;
  s.quads = {Square(0, 0, 0, 0.05f, true, 0, true), Square(0, 0, 0.5f, 1.0f, false, 1, false)};
  double sums[2] = {0.0, 0.0};
  for (int k = 0; k < 2; k++) {
    for (const Texel &t : BakeTexels(s, {}, 32 << k)) sums[k] += t.variance;
  }
  ASSERT_GT(sums[0], 0.0);
  EXPECT_NEAR(sums[1] / sums[0], 0.5, 0.1);
}

}  // namespace
}  // namespace lumo
