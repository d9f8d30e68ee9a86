// The sampling distributions against their densities, through the shared
// chi-square helper, with fixed seeds.

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "common/chi_square.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace kernel_sampling_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace kernel_sampling_test
}  // namespace vlt

namespace {

namespace k = vlt::kernel_sampling_test;

constexpr int kSamples = 40000;
constexpr double kMinP = 1e-3;
constexpr double kPi = 3.14159265358979323846;

int AngleBin(float x, float y, int bins) {
  double a = std::atan2(double(y), double(x));
  int b = int((a + kPi) / (2.0 * kPi) * bins);
  return b < bins ? b : bins - 1;
}

int UnitBin(double t, int bins) {
  if (!(t >= 0.0 && t <= 1.0)) {
    return -1000000;
  }
  int b = int(t * bins);
  return b < bins ? b : bins - 1;
}

// Directions around N are binned by their cosine to N (as t(cos)) and
// their angle about N in N's own frame.
struct LocalBins {
  vlt::float3 N, T, B;
  explicit LocalBins(vlt::float3 n) : N(n) { k::orthonormal_frame(N, &T, &B); }
  int Bin(vlt::float3 d, double t, int tbins, int abins) const {
    int tb = UnitBin(t, tbins);
    int ab = AngleBin(k::dot_float3(d, T), k::dot_float3(d, B), abins);
    return tb < 0 ? -1 : tb * abins + ab;
  }
};

TEST(KernelSampling, HemispheresFollowTheirPdfs) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  LocalBins frame(k::normalized(k::make_float3(0.3f, -0.5f, 0.8f)));
  const int tbins = 8, abins = 8;

  // Cosine-weighted: cos^2 is uniform, as is the angle about N.
  double p = lumo_test::ChiSquareTest(
      tbins * abins, kSamples,
      [&] {
        vlt::float3 d;
        float pdf;
        k::cosine_hemisphere_direction(frame.N, uniform(rng), uniform(rng), &d, &pdf);
        float c = k::dot_float3(d, frame.N);
        if (std::fabs(pdf - c / float(kPi)) > 1e-4f) {
          return -1;
        }
        return frame.Bin(d, double(c) * c, tbins, abins);
      },
      [&](int) { return 1.0 / (tbins * abins); });
  EXPECT_GT(p, kMinP);

  // Uniform: the cosine itself is uniform.
  p = lumo_test::ChiSquareTest(
      tbins * abins, kSamples,
      [&] {
        vlt::float3 d;
        float pdf;
        k::uniform_hemisphere_direction(frame.N, uniform(rng), uniform(rng), &d, &pdf);
        if (std::fabs(pdf - 1.0f / (2.0f * float(kPi))) > 1e-6f) {
          return -1;
        }
        return frame.Bin(d, k::dot_float3(d, frame.N), tbins, abins);
      },
      [&](int) { return 1.0 / (tbins * abins); });
  EXPECT_GT(p, kMinP);

  // The test has power: cosine-weighted directions are not uniform in the
  // cosine.
  p = lumo_test::ChiSquareTest(
      tbins * abins, kSamples,
      [&] {
        vlt::float3 d;
        float pdf;
        k::cosine_hemisphere_direction(frame.N, uniform(rng), uniform(rng), &d, &pdf);
        return frame.Bin(d, k::dot_float3(d, frame.N), tbins, abins);
      },
      [&](int) { return 1.0 / (tbins * abins); });
  EXPECT_LT(p, 1e-6);
}

// Uniform in the cone's solid angle: 1 - cos is uniform over [0, 1 - cos
// angle], and the reported pdf spreads its mass evenly over those bins.
TEST(KernelSampling, ConesFollowTheirPdf) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  LocalBins frame(k::normalized(k::make_float3(-0.2f, 0.6f, 0.7f)));
  const int tbins = 8, abins = 8;
  for (const float angle : {0.3f, 1.0f, 1.5707964f, 2.5f}) {
    SCOPED_TRACE(angle);
    const double span = 1.0 - std::cos(double(angle));
    float pdf = 0.0f;
    const double p = lumo_test::ChiSquareTest(
        tbins * abins, kSamples,
        [&] {
          vlt::float3 d;
          k::uniform_cone_direction(frame.N, angle, uniform(rng), uniform(rng), &d, &pdf);
          return frame.Bin(d, (1.0 - k::dot_float3(d, frame.N)) / span, tbins, abins);
        },
        [&](int) { return double(pdf) * 2.0 * kPi * span / (tbins * abins); });
    EXPECT_GT(p, kMinP);
  }
}

TEST(KernelSampling, SphereAndDisksAreUniform) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int zbins = 10, abins = 10;
  double p = lumo_test::ChiSquareTest(
      zbins * abins, kSamples,
      [&] {
        vlt::float3 d = k::uniform_sphere_direction(uniform(rng), uniform(rng));
        if (std::fabs(k::length_float3(d) - 1.0f) > 1e-5f) {
          return -1;
        }
        return UnitBin((d.z + 1.0) * 0.5, zbins) * abins + AngleBin(d.x, d.y, abins);
      },
      [&](int) { return 1.0 / (zbins * abins); });
  EXPECT_GT(p, kMinP);

  // Uniform over the disk: r^2 and the angle are uniform.
  p = lumo_test::ChiSquareTest(
      zbins * abins, kSamples,
      [&] {
        vlt::float2 q = k::concentric_disk_point(uniform(rng), uniform(rng));
        return UnitBin(double(q.x) * q.x + double(q.y) * q.y, zbins) * abins +
               AngleBin(q.x, q.y, abins);
      },
      [&](int) { return 1.0 / (zbins * abins); });
  EXPECT_GT(p, kMinP);

  p = lumo_test::ChiSquareTest(
      zbins * abins, kSamples,
      [&] {
        float u = uniform(rng), v = uniform(rng);
        k::polar_disk_point(&u, &v);
        return UnitBin(double(u) * u + double(v) * v, zbins) * abins + AngleBin(u, v, abins);
      },
      [&](int) { return 1.0 / (zbins * abins); });
  EXPECT_GT(p, kMinP);
}

TEST(KernelSampling, PolygonPointsStayInsideAndFillEveryCorner) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int corners = 5;
  const float rotation = 0.4f;
  // Corners lie at rotation + (2k + 1) pi / n, so edge k's midpoint is at
  // rotation + 2k pi / n; each edge's sector holds 1/n of the points.
  double p = lumo_test::ChiSquareTest(
      corners, kSamples,
      [&] {
        vlt::float2 q = k::polygon_disk_point(float(corners), rotation, uniform(rng), uniform(rng));
        double a = std::atan2(double(q.y), double(q.x)) - rotation + kPi / corners;
        a = std::fmod(a + 4.0 * kPi, 2.0 * kPi);
        int sector = int(a / (2.0 * kPi / corners)) % corners;
        // Inside the edge of its sector: distance to the edge's line.
        double mid = rotation + 2 * sector * kPi / corners;
        double inradius = std::cos(kPi / corners);
        double along = q.x * std::cos(mid) + q.y * std::sin(mid);
        return along <= inradius + 1e-5 ? sector : -1;
      },
      [&](int) { return 1.0 / corners; });
  EXPECT_GT(p, kMinP);
  vlt::float2 corner = k::polygon_disk_point(float(corners), rotation, 0.0f, 0.0f);
  EXPECT_NEAR(corner.x, std::cos(rotation + kPi / corners), 1e-6);
  EXPECT_NEAR(corner.y, std::sin(rotation + kPi / corners), 1e-6);
}

TEST(KernelSampling, MultiJitterFillsTheSquare) {
  const int n = 1000, bins = 10;
  for (unsigned pattern : {0x1234u, 0xdeadbeefu}) {
    int s = 0;
    double p = lumo_test::ChiSquareTest(
        bins * bins, n,
        [&] {
          float fx, fy;
          k::multi_jitter_sample_2d(s++, n, pattern, &fx, &fy);
          return UnitBin(fx, bins) * bins + UnitBin(fy, bins);
        },
        [&](int) { return 1.0 / (bins * bins); });
    EXPECT_GT(p, kMinP) << pattern;
  }
}

}  // namespace
