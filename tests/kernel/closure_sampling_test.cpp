// Closure samplers against their own evaluations: every sample's value and
// pdf are what the evaluation gives there, the sampled directions follow
// that pdf (chi-square over (cos theta, phi) cells), and no closure returns
// more energy than it receives.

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
namespace closure_sampling_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_sampling_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_sampling_test;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
constexpr int kSamples = 60000;

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

struct Lobe {
  int kind;
  float param;
  float3 N;
  float weight;
};

struct Config {
  const char *name;
  std::vector<Lobe> lobes;
  // Value / pdf of every sample is exactly 1.
  bool exact_furnace;
};

const float3 kUp = F3(0, 0, 1);

std::vector<Config> Configs() {
  const float3 tilted = k::normalized(F3(0.3f, 0.2f, 1.0f));
  const float3 away = k::normalized(F3(-0.8f, 0.0f, 0.6f));
  return {
      {"diffuse", {{k::CLOSURE_DIFFUSE, 0, kUp, 1}}, true},
      {"translucent", {{k::CLOSURE_TRANSLUCENT, 0, kUp, 1}}, true},
      {"oren-nayar 0.3", {{k::CLOSURE_OREN_NAYAR, 0.3f, kUp, 1}}, false},
      {"oren-nayar 1", {{k::CLOSURE_OREN_NAYAR, 1.0f, kUp, 1}}, false},
      {"velvet 0.05", {{k::CLOSURE_VELVET, 0.05f, kUp, 1}}, false},
      {"velvet 0.3", {{k::CLOSURE_VELVET, 0.3f, kUp, 1}}, false},
      {"velvet 1", {{k::CLOSURE_VELVET, 1.0f, kUp, 1}}, false},
      // A shading normal turned from I at grazing incidence: the velvet
      // sample must then give nothing, as its evaluation does.
      {"velvet turned away", {{k::CLOSURE_VELVET, 0.3f, away, 1}}, false},
      {"diffuse and velvet",
       {{k::CLOSURE_DIFFUSE, 0, tilted, 0.5f}, {k::CLOSURE_VELVET, 0.3f, kUp, 0.5f}}, false},
      {"diffuse, oren-nayar and translucent",
       {{k::CLOSURE_DIFFUSE, 0, kUp, 0.2f},
        {k::CLOSURE_OREN_NAYAR, 0.5f, tilted, 0.3f},
        {k::CLOSURE_TRANSLUCENT, 0, kUp, 0.5f}},
       false},
  };
}

struct Point {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  Point(const Config &config, float incidence_degrees) {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    float a = incidence_degrees * float(kPi) / 180.0f;
    sd->Ng = sd->N = kUp;
    sd->I = F3(std::sin(a), 0, std::cos(a));
    for (const Lobe &l : config.lobes) {
      int slot = k::bsdf_alloc(sd.get(), 0, F3(l.weight, l.weight, l.weight));
      vlt::ClosureRecord *sc = &sd->closures[slot];
      k::closure_set_param_float3(sc, CLOSURE_N_AT, l.N);
      if (l.kind == k::CLOSURE_DIFFUSE) {
        k::bsdf_diffuse_setup(sc);
      }
      else if (l.kind == k::CLOSURE_TRANSLUCENT) {
        k::bsdf_translucent_setup(sc);
      }
      else if (l.kind == k::CLOSURE_OREN_NAYAR) {
        k::closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, l.param);
        k::bsdf_oren_nayar_setup(sc);
      }
      else {
        k::closure_set_param_float(sc, VELVET_SIGMA_AT, l.param);
        k::bsdf_velvet_setup(sc);
      }
    }
  }
  bool single() const { return sd->closure_count == 1; }

  // The response and pdf that the evaluation gives toward omega_in.
  float Evaluate(float3 omega_in, float *pdf) {
    if (single()) {
      *pdf = 0.0f;
      float3 v = k::bsdf_eval_dispatch(kg.get(), sd.get(), 0, omega_in, pdf);
      return v.x * sd->closures[0].weight.x;
    }
    k::ClosureEvalSums sums;
    k::bsdf_eval_all(kg.get(), sd.get(), omega_in, &sums, 0.0f, false, false);
    k::ClosureEvalSums unused;
    k::bsdf_eval_start(&unused, 0, F3(0, 0, 0), 0);
    k::bsdf_eval_others(kg.get(), sd.get(), omega_in, pdf, -1, &unused, 0.0f, 0.0f);
    return sums.value[k::EVAL_DIFFUSE].x;
  }
};

float Uniform(std::mt19937 &rng) {
  return float(rng() >> 8) * (1.0f / 16777216.0f);
}

bool Close(float a, float b) {
  return std::fabs(a - b) <= 1e-5f * std::fmax(std::fabs(a), std::fabs(b)) + 1e-30f;
}

TEST(ClosureSampling, SamplesMatchTheEvaluationAndFollowThePdf) {
  const lumo_test::DirectionBins bins{10, 12};
  const float incidences[] = {0, 45, 80, 89};
  uint32_t seed = 1;
  for (const Config &config : Configs()) {
    for (float incidence : incidences) {
      Point point(config, incidence);
      std::mt19937 rng(seed++);
      std::string where = std::string(config.name) + " at " + std::to_string(int(incidence));
      std::string mismatch;
      int drawn = 0;
      double p = lumo_test::ChiSquareDirectionTest(
          bins, kSamples,
          [&] {
            point.sd->closure_pick = Uniform(rng);
            float randu = Uniform(rng), randv = Uniform(rng);
            k::ClosureEvalSums sums;
            float3 omega_in;
            vlt::Differential3 domega;
            float pdf = -1.0f;
            k::bsdf_sample_shading_point(point.kg.get(), point.sd.get(), randu, randv, &sums,
                                         &omega_in, &domega, &pdf);
            if (pdf == 0.0f) {
              return bins.NoSampleCell();
            }
            drawn++;
            float value = sums.value[k::EVAL_DIFFUSE].x;
            float eval_pdf;
            float eval_value = point.Evaluate(omega_in, &eval_pdf);
            if (!(value >= 0.0f) || !Close(value, eval_value) || !Close(pdf, eval_pdf)) {
              mismatch = "value " + std::to_string(value) + " vs " + std::to_string(eval_value) +
                         ", pdf " + std::to_string(pdf) + " vs " + std::to_string(eval_pdf);
              return -1;
            }
            return bins.Cell(omega_in.x, omega_in.y, omega_in.z);
          },
          [&](double x, double y, double z) {
            float pdf;
            point.Evaluate(F3(float(x), float(y), float(z)), &pdf);
            return double(pdf);
          });
      EXPECT_TRUE(mismatch.empty()) << where << ": " << mismatch;
      // A lobe facing away from I has nothing to sample (nor to test).
      bool faces_away = k::dot_float3(config.lobes[0].N, point.sd->I) <= 0.0f;
      if (faces_away) {
        EXPECT_EQ(drawn, 0) << where;
      }
      else {
        EXPECT_GT(p, 0.01) << where;
        EXPECT_GT(drawn, kSamples / 4) << where;
      }
    }
  }
}

TEST(ClosureSampling, WhiteFurnace) {
  const float incidences[] = {0, 45, 80, 89};
  uint32_t seed = 100;
  for (const Config &config : Configs()) {
    for (float incidence : incidences) {
      Point point(config, incidence);
      std::mt19937 rng(seed++);
      double sum = 0.0, sum2 = 0.0;
      for (int i = 0; i < kSamples; i++) {
        point.sd->closure_pick = Uniform(rng);
        float randu = Uniform(rng), randv = Uniform(rng);
        k::ClosureEvalSums sums;
        float3 omega_in;
        vlt::Differential3 domega;
        float pdf = 0.0f;
        k::bsdf_sample_shading_point(point.kg.get(), point.sd.get(), randu, randv, &sums,
                                     &omega_in, &domega, &pdf);
        double f = pdf > 0.0f ? double(sums.value[k::EVAL_DIFFUSE].x) / pdf : 0.0;
        sum += f;
        sum2 += f * f;
      }
      double mean = sum / kSamples;
      double sigma = std::sqrt(std::fmax(0.0, sum2 / kSamples - mean * mean) / kSamples);
      std::string where = std::string(config.name) + " at " + std::to_string(int(incidence));
      EXPECT_LE(mean, 1.0 + 3.0 * sigma + 1e-6) << where;
      if (config.exact_furnace) {
        EXPECT_NEAR(mean, 1.0, 3.0 * sigma + 1e-6) << where;
      }
    }
  }
}

}  // namespace
