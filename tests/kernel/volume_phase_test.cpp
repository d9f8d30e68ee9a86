// The Henyey-Greenstein phase closure against its closed forms: the
// anisotropy clamp, the values of the phase function, its sampler against
// the exact distribution of cos theta, and the mix of several lobes at one
// scatter point.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/chi_square.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace volume_phase_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace volume_phase_test
}  // namespace vlt

namespace {

namespace k = vlt::volume_phase_test;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

float Uniform(std::mt19937 &rng) {
  return float(rng() >> 8) * (1.0f / 16777216.0f);
}

// The phase function in double, and its cumulative distribution in
// mu = cos theta, integrated by hand.
double Phase(double mu, double g) {
  if (std::fabs(g) < 0.001) {
    return 1.0 / (4.0 * kPi);
  }
  const double d = 1.0 + g * g - 2.0 * g * mu;
  return (1.0 - g * g) / (4.0 * kPi * d * std::sqrt(d));
}

double PhaseCdf(double mu, double g) {
  if (std::fabs(g) < 0.001) {
    return 0.5 * (1.0 + mu);
  }
  return (1.0 - g * g) / (2.0 * g) *
         (1.0 / std::sqrt(1.0 + g * g - 2.0 * g * mu) - 1.0 / (1.0 + g));
}

// A scatter point whose ray runs along +z, with lobes (g, sample weight).
struct ScatterPoint {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  ScatterPoint(const std::vector<std::pair<float, float>> &lobes, int light_passes = 0) {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    kg->constants.film.use_light_pass = light_passes;
    sd->I = F3(0, 0, -1);
    sd->N = sd->Ng = sd->I;
    sd->primitive = -1;
    for (const auto &l : lobes) {
      int slot = k::bsdf_alloc(sd.get(), 0, F3(l.second, l.second, l.second));
      vlt::ClosureRecord *sc = &sd->closures[slot];
      k::closure_set_param_float(sc, VOLUME_G_AT, l.first);
      sd->flags |= k::volume_scatter_setup(sc);
    }
  }
};

TEST(VolumePhase, SetupAndClosedForms) {
  struct Clamp {
    float g, stored;
  };
  for (const Clamp &c : {Clamp{1.5f, 0.999f}, Clamp{-2.0f, -0.999f}, Clamp{0.3f, 0.3f},
                         Clamp{0.0f, 0.0f}}) {
    ScatterPoint p({{c.g, 1.0f}});
    EXPECT_EQ(p.sd->closures[0].type, k::CLOSURE_VOLUME_SCATTER);
    EXPECT_EQ(k::closure_param_float(&p.sd->closures[0], VOLUME_G_AT), c.stored) << c.g;
    EXPECT_EQ(p.sd->flags, 0x80);
  }
  vlt::ClosureRecord absorption;
  EXPECT_EQ(k::volume_absorption_setup(&absorption), 0x40);
  EXPECT_EQ(absorption.type, 40);

  EXPECT_NEAR(k::henyey_greenstein_phase(1.0f, 0.5f), 6.0f * 0.07957747f, 1e-6f);

  // Isotropic below |g| 0.001: 1/(4 pi) everywhere and cos theta = 1 - 2u.
  for (float g : {0.0f, 5e-4f, -5e-4f}) {
    ScatterPoint p({{g, 1.0f}});
    for (float3 w : {F3(0, 0, 1), F3(0, 0, -1), F3(0.6f, 0, 0.8f)}) {
      float pdf = -1.0f;
      float3 v = k::henyey_greenstein_eval(&p.sd->closures[0], p.sd->I, w, &pdf);
      EXPECT_EQ(pdf, 0.07957747f);
      EXPECT_EQ(v.x, pdf);
    }
    for (float u : {0.0f, 0.25f, 0.9f}) {
      float3 eval, omega, dx, dy;
      float pdf;
      EXPECT_EQ(k::henyey_greenstein_sample(&p.sd->closures[0], p.sd->I, F3(0, 0, 0),
                                            F3(0, 0, 0), u, 0.3f, &eval, &omega, &dx, &dy, &pdf),
                64);
      EXPECT_NEAR(omega.z, 1.0f - 2.0f * u, 1e-6f);
      EXPECT_EQ(pdf, 0.07957747f);
      EXPECT_EQ(dx.x, 0.0f);
      EXPECT_EQ(dy.z, 0.0f);
    }
  }
  // g 0.5: u 0 scatters straight back, u 1 straight on.
  ScatterPoint half({{0.5f, 1.0f}});
  for (float u : {0.0f, 1.0f}) {
    float3 eval, omega, dx, dy;
    float pdf;
    k::henyey_greenstein_sample(&half.sd->closures[0], half.sd->I, F3(0, 0, 0), F3(0, 0, 0), u,
                                0.7f, &eval, &omega, &dx, &dy, &pdf);
    EXPECT_NEAR(omega.z, u == 0.0f ? -1.0f : 1.0f, 1e-6f);
  }
  // The dispatch gives kind 41 the same value on both sides of Ng.
  for (float3 w : {F3(0, 0.6f, 0.8f), F3(0, 0.6f, -0.8f)}) {
    float pdf = 0.0f;
    float3 v = k::bsdf_eval_dispatch(half.kg.get(), half.sd.get(), 0, w, &pdf);
    EXPECT_NEAR(pdf, Phase(w.z, 0.5), 1e-6);
    EXPECT_EQ(v.y, pdf);
  }
}

TEST(VolumePhase, SamplerFollowsTheHenyeyGreensteinDistribution) {
  const int kSamples = 100000, kCosBins = 20, kPhiBins = 8;
  uint32_t seed = 7;
  for (float g : {-0.9f, 0.0f, 5e-4f, 0.5f, 0.95f}) {
    ScatterPoint p({{g, 1.0f}});
    std::mt19937 rng(seed++);
    std::string mismatch;
    double sum_mu = 0.0;
    // Cells of equal probability in cos theta (by the closed-form
    // distribution), split evenly in phi.
    const double pvalue = lumo_test::ChiSquareTest(
        kCosBins * kPhiBins, kSamples,
        [&] {
          float u = Uniform(rng), v = Uniform(rng);
          k::ClosureEvalSums sums;
          float3 omega;
          vlt::Differential3 domega;
          float pdf = 0.0f;
          int label = k::volume_phase_sample(p.kg.get(), p.sd.get(), u, v, &sums, &omega,
                                             &domega, &pdf);
          float eval_pdf = 0.0f;
          k::ClosureEvalSums eval;
          k::volume_phase_eval_all(p.kg.get(), p.sd.get(), omega, &eval, &eval_pdf);
          const double exact = Phase(omega.z, g);
          // A sample's value is its pdf and what the evaluation gives.
          if (label != 64 || sums.value[k::EVAL_DIFFUSE].x != pdf ||
              std::fabs(eval_pdf - pdf) > 1e-5 * pdf ||
              std::fabs(eval.value[k::EVAL_DIFFUSE].x - eval_pdf) > 0.0f) {
            mismatch = "pdf " + std::to_string(pdf) + " evaluated " + std::to_string(eval_pdf) +
                       " exact " + std::to_string(exact);
            return -1;
          }
          const double length = std::sqrt(double(k::dot_float3(omega, omega)));
          if (!(std::fabs(length - 1.0) < 1e-5)) {
            return -1;
          }
          sum_mu += omega.z;
          int c = int(PhaseCdf(std::fmin(1.0, std::fmax(-1.0, omega.z / length)), g) * kCosBins);
          int f = int((std::atan2(double(omega.y), double(omega.x)) + kPi) / (2 * kPi) * kPhiBins);
          c = std::min(std::max(c, 0), kCosBins - 1);
          f = std::min(std::max(f, 0), kPhiBins - 1);
          return c * kPhiBins + f;
        },
        [&](int) { return 1.0 / (kCosBins * kPhiBins); });
    EXPECT_TRUE(mismatch.empty()) << "g " << g << ": " << mismatch;
    EXPECT_GT(pvalue, 0.01) << "g " << g;
    // The mean cosine is g; its variance is (1 + 2 g^2) / 3 - g^2.
    const double sigma = std::sqrt((1.0 - double(g) * g) / 3.0 / kSamples);
    EXPECT_NEAR(sum_mu / kSamples, g, 3.0 * sigma) << "g " << g;
  }
}

// Two lobes at one point scatter as their sample-weighted mix: the
// response is the mix, the same as its pdf, and a sampled direction's pdf
// counts the lobe that was not picked.
TEST(VolumePhase, MixedLobesScatterAsTheirWeightedMix) {
  const float g1 = 0.7f, g2 = -0.4f, w1 = 1.0f, w2 = 3.0f;
  for (int passes : {0, 1}) {
    ScatterPoint p({{g1, w1}, {g2, w2}}, passes);
    const int slot = passes ? k::EVAL_VOLUME : k::EVAL_DIFFUSE;
    for (float3 w : {F3(0, 0, 1), F3(0.6f, 0, -0.8f), F3(0, 0, -1)}) {
      const double mix = (w1 * Phase(w.z, g1) + w2 * Phase(w.z, g2)) / (w1 + w2);
      k::ClosureEvalSums eval;
      float pdf = 0.0f;
      k::volume_phase_eval_all(p.kg.get(), p.sd.get(), w, &eval, &pdf);
      EXPECT_NEAR(pdf, mix, 1e-5 * mix);
      EXPECT_EQ(eval.value[slot].x, pdf);
      if (passes) {
        EXPECT_EQ(eval.value[k::EVAL_DIFFUSE].x, 0.0f);
      }
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 200; i++) {
      p.sd->closure_pick = Uniform(rng);
      k::ClosureEvalSums sums;
      float3 omega;
      vlt::Differential3 domega;
      float pdf = 0.0f;
      k::volume_phase_sample(p.kg.get(), p.sd.get(), Uniform(rng), Uniform(rng), &sums, &omega,
                             &domega, &pdf);
      const double mix = (w1 * Phase(omega.z, g1) + w2 * Phase(omega.z, g2)) / (w1 + w2);
      ASSERT_NEAR(pdf, mix, 1e-4 * mix) << i;
      ASSERT_EQ(sums.value[slot].x, pdf) << i;
    }
  }
  // One lobe keeps its own value; the weight never enters it.
  ScatterPoint one({{g1, 5.0f}});
  k::ClosureEvalSums eval;
  float pdf;
  k::volume_phase_eval_all(one.kg.get(), one.sd.get(), F3(0, 0, 1), &eval, &pdf);
  EXPECT_NEAR(pdf, Phase(1.0, g1), 1e-5 * Phase(1.0, g1));
  EXPECT_EQ(eval.value[k::EVAL_DIFFUSE].x, pdf);
}

TEST(VolumePhase, PointsWithoutPhaseClosuresSampleNothing) {
  ScatterPoint none({});
  ScatterPoint absorbing({});
  k::closure_alloc(absorbing.sd.get(), k::CLOSURE_VOLUME_ABSORPTION, F3(1, 1, 1));
  // A stale lobe behind the count must not be read.
  vlt::ClosureRecord *stale = &none.sd->closures[0];
  stale->type = k::CLOSURE_VOLUME_SCATTER;
  stale->sample_weight = 1.0f;
  for (ScatterPoint *p : {&none, &absorbing}) {
    k::ClosureEvalSums sums;
    float3 omega;
    vlt::Differential3 domega;
    float pdf = -1.0f;
    EXPECT_EQ(k::volume_phase_sample(p->kg.get(), p->sd.get(), 0.3f, 0.6f, &sums, &omega,
                                     &domega, &pdf),
              0);
    EXPECT_EQ(pdf, 0.0f);
    float3 eval, dummy;
    pdf = -1.0f;
    if (p->sd->closure_count == 1) {
      EXPECT_EQ(k::volume_phase_sample_closure(p->sd.get(), 0, 0.3f, 0.6f, &eval, &dummy, &domega,
                                               &pdf),
                0);
      EXPECT_EQ(eval.x, 0.0f);
      EXPECT_EQ(pdf, -1.0f);
    }
    k::volume_phase_eval_all(p->kg.get(), p->sd.get(), F3(0, 0, 1), &sums, &pdf);
    EXPECT_EQ(pdf, 0.0f);
    EXPECT_TRUE(k::bsdf_eval_is_empty(&sums));
  }
}

}  // namespace
