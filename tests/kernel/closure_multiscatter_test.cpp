// Multiscatter GGX, reflection and glass: the microsurface pieces at their
// edges, the walks' draws, the closures' set-ups and singular forms, and
// the statistics that tie the stochastic evaluation to the sample walk
// (whose directions follow the walk, not the reported pdf).

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/chi_square.h"
#include "common/sanitizer.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace closure_multiscatter_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_multiscatter_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_multiscatter_test;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::nanf("");

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

// Draws between two LCG states, or -1 beyond 100.
int Draws(uint32_t from, uint32_t to) {
  for (int n = 0; n <= 100; n++) {
    if (from == to) {
      return n;
    }
    from = from * 1103515245u + 12345u;
  }
  return -1;
}

TEST(MultiscatterPieces, Edges) {
  EXPECT_EQ(k::ms_smith_lambda(F3(0, 0, 1), 0.5f, 0.5f), 0.0f);
  EXPECT_EQ(k::ms_smith_lambda(F3(0, 0, -1), 0.5f, 0.5f), -0.9999f);
  EXPECT_LT(k::ms_smith_lambda(F3(1, 0, 0), 0.5f, 0.5f), 0.0f);
  EXPECT_EQ(k::ms_height_from_c1(0.5f), 0.0f);
  EXPECT_EQ(k::ms_height_c1(3.0f), 1.0f);
  EXPECT_EQ(k::ms_height_c1(kNaN), 0.0f);
  EXPECT_FLOAT_EQ(k::ms_smith_g1(F3(0.866f, 0, 0.5f), 0.25f, 0.5f), 0.5f);
  EXPECT_EQ(k::ms_visible_slopes_sample(0.5f, 0.3f, 0.5f).y, 0.0f);
  // A draw of exactly 1 at normal incidence would be an infinite slope.
  float3 m = k::ms_visible_normal_sample(F3(0, 0, 1), 0.5f, 0.5f, 1.0f, 0.25f);
  EXPECT_TRUE(std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.z));
  EXPECT_EQ(k::ms_ggx_albedo(0.0f), 1.0f);
  float3 f = k::fresnel_conductor(1.0f, F3(1.5f, 1.5f, 1.5f), F3(0, 0, 0));
  EXPECT_NEAR(f.x, 0.04f, 1e-6f);
  EXPECT_EQ(f.x, f.z);

  // Refraction needs a reflectance below 1 and not above the draw: equal
  // refracts, and under total internal reflection even a draw of 1
  // reflects (the refracted direction would lie in the facet's plane).
  bool outside = true;
  const float3 wi = k::normalized(F3(0.6f, 0, 0.8f)), n = F3(0, 0, 1);
  float F = k::fresnel_dielectric_cos(0.8f, 1.5f);
  float3 t = k::ms_glass_phase_sample(wi, 1.5f, n, F, &outside);
  EXPECT_FALSE(outside);
  EXPECT_LT(t.z, 0.0f);
  const float3 grazing = k::normalized(F3(0.9f, 0, 0.3f));
  ASSERT_EQ(k::fresnel_dielectric_cos(grazing.z, 1.0f / 1.5f), 1.0f);
  float3 r = k::ms_glass_phase_sample(grazing, 1.0f / 1.5f, n, 1.0f, &outside);
  EXPECT_TRUE(outside);
  EXPECT_NEAR(r.x, -grazing.x, 1e-6f);
  EXPECT_NEAR(r.z, grazing.z, 1e-6f);
}

// Draw counts: a full pass of a glossy walk draws 3, of a glass walk 4; a
// sample walk still on the surface after 10 passes gives up after 30 or 40
// draws with nothing and wo = (0, 0, 1); reruns from one state agree.
TEST(MultiscatterWalks, DrawsAndGiveUp) {
  const float3 white = F3(1, 1, 1);
  int give_ups[2] = {0, 0};
  for (int glass = 0; glass < 2; glass++) {
    // Where walks stay longest: a reflector seen from above, a glass from
    // inside at a grazing angle.
    const float3 wi = glass ? k::normalized(F3(0.99f, 0, 0.05f)) : F3(0, 0, 1);
    const float eta = 1.0f / 1.5f;
    const int per_pass = glass ? 4 : 3;
    for (uint32_t seed = 1; seed < 2000000 && give_ups[glass] < 3; seed++) {
      uint32_t state = seed * 2654435761u, again = state;
      float3 wo, wo2;
      float3 tp = glass ? k::multiscatter_walk_sample_glass(wi, white, 1, 1, &state, eta, &wo) :
                          k::multiscatter_walk_sample_glossy(wi, white, 1, 1, &state, 0, 0, &wo);
      float3 tp2 = glass ?
                       k::multiscatter_walk_sample_glass(wi, white, 1, 1, &again, eta, &wo2) :
                       k::multiscatter_walk_sample_glossy(wi, white, 1, 1, &again, 0, 0, &wo2);
      ASSERT_EQ(state, again);
      ASSERT_EQ(std::memcmp(&tp, &tp2, 12), 0);
      ASSERT_EQ(std::memcmp(&wo, &wo2, 12), 0);
      int draws = Draws(seed * 2654435761u, state);
      if (tp.x == 0.0f) {
        give_ups[glass]++;
        EXPECT_EQ(draws, 10 * per_pass) << glass;
        EXPECT_EQ(wo.z, 1.0f);
      }
      else {
        // Passes that scattered, then the height draw that let it out.
        ASSERT_EQ(draws % per_pass, 1) << glass << " seed " << seed;
        ASSERT_EQ(tp.x, 1.0f);
        ASSERT_NEAR(k::len_float3(wo), 1.0f, 1e-5f);
      }
    }
  }
  EXPECT_EQ(give_ups[0], 3);
  EXPECT_EQ(give_ups[1], 3);

  // Evaluation walks: a rejected pair draws nothing; the glass walk's last
  // pass ends before its reflect-or-refract draw.
  uint32_t state = 77;
  float3 v = k::multiscatter_walk_eval_glossy(F3(0, 0, 1), F3(0.6f, 0, -0.8f), true, white, 0.5f,
                                              0.5f, &state, 0, 0);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(state, 77u);
  v = k::multiscatter_walk_eval_glass(F3(0, 0, 1), F3(0.6f, 0, 0.8f), false, white, 0.5f, 0.5f,
                                      &state, 1.5f);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(state, 77u);
  // Without a tint only the closed-form first order is left: the masking
  // and shadowing of both directions at correlated heights.
  {
    const float3 a = k::normalized(F3(0.3f, 0.1f, 0.9f)), b = k::normalized(F3(-0.5f, 0, 0.6f));
    const float alpha = 0.4f;
    uint32_t s = 5;
    float3 first = k::multiscatter_walk_eval_glossy(a, b, true, F3(0, 0, 0), alpha, alpha, &s, 0, 0);
    float3 wh = k::normalized(k::add_float3(a, b));
    double G2 = 1.0 / (1.0 + k::ms_smith_lambda(a, alpha, alpha) +
                       k::ms_smith_lambda(b, alpha, alpha));
    // The walk starts from the flatter b and scales back by b.z / a.z.
    double want = G2 * k::ms_ggx_d(wh, alpha) / (4.0 * a.z);
    EXPECT_NEAR(first.x, want, 1e-5 * want);
  }
  const float3 wi = k::normalized(F3(0.99f, 0, 0.05f));
  for (uint32_t seed = 1; seed < 400; seed++) {
    for (int glass = 0; glass < 2; glass++) {
      uint32_t s = seed * 2654435761u;
      const float3 wo = k::normalized(F3(-0.5f, 0.2f, 0.3f));
      if (glass) {
        k::multiscatter_walk_eval_glass(wi, wo, true, white, 1, 1, &s, 1.5f);
      }
      else {
        k::multiscatter_walk_eval_glossy(wi, wo, true, white, 1, 1, &s, 0, 0);
      }
      int draws = Draws(seed * 2654435761u, s);
      const int per_pass = glass ? 4 : 3;
      bool left = draws % per_pass == 1;
      bool tenth = draws == 10 * per_pass - (glass ? 1 : 0);
      EXPECT_TRUE(left || tenth) << glass << " " << draws;
    }
  }
}

struct Point {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  int flags = 0;
  Point(int kind, float alpha_x, float alpha_y, float ior, float3 colour,
        float3 T = vlt::make_float3(0, 0, 0), float3 I = vlt::make_float3(0, 0, 1)) {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    sd->Ng = sd->N = F3(0, 0, 1);
    sd->I = I;
    sd->dI.dx = F3(0.01f, 0, 0);
    sd->dI.dy = F3(0, 0.02f, 0);
    sd->lcg_state = 12345u;
    int slot = k::bsdf_alloc(sd.get(), 0, F3(1, 1, 1));
    vlt::ClosureRecord *sc = &sd->closures[slot];
    k::closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, alpha_x);
    k::closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, alpha_y);
    k::closure_set_param_float(sc, MICROFACET_IOR_AT, ior);
    k::closure_set_param_float3(sc, MICROFACET_T_AT, T);
    k::closure_set_param_float3(sc, MICROFACET_N_AT, sd->N);
    int extra = k::closure_alloc_extra(sd.get(), 16);
    k::closure_set_param_int(sc, MICROFACET_EXTRA_AT, extra);
    sd->closures[extra].weight = colour;
    if (kind == k::CLOSURE_GLASS_MULTISCATTER_GGX) {
      flags = k::bsdf_microfacet_multiscatter_glass_setup(sd.get(), sc);
    }
    else if (kind == k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX) {
      flags = k::bsdf_microfacet_multiscatter_ggx_aniso_setup(sd.get(), sc);
    }
    else {
      flags = k::bsdf_microfacet_multiscatter_ggx_setup(sd.get(), sc);
    }
  }
  const vlt::ClosureRecord &sc() const { return sd->closures[0]; }
  float Param(int pos) const { return k::closure_param_float(&sc(), pos); }
  float3 Colour() const { return k::bsdf_microfacet_multi_color(sd.get(), &sc()); }
  int Sample(float randu, float3 *eval, float3 *omega_in, vlt::Differential3 *d, float *pdf) {
    *pdf = 0.0f;
    return k::bsdf_sample_dispatch(kg.get(), sd.get(), 0, randu, 0.5f, eval, omega_in, d, pdf);
  }
  float3 Eval(float3 omega_in, float *pdf) {
    return k::bsdf_eval_dispatch(kg.get(), sd.get(), 0, omega_in, pdf);
  }
};

TEST(MultiscatterClosures, SetUps) {
  const float3 white = F3(1, 1, 1);
  struct Case {
    const char *name;
    int kind;
    float alpha, ior;
    float3 colour;
    float want_alpha, want_ior;
    float3 want_colour;
  } cases[] = {
      {"roughness 0", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0, 0, white, 1e-4f, 0, white},
      {"roughness 2", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 2, 0, white, 1, 0, white},
      {"roughness NaN", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, kNaN, 0, white, 1e-4f, 0, white},
      {"colour clamped", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.5f, 0, F3(1.5f, -0.2f, kNaN),
       0.5f, 0, F3(1, 0, 0)},
      {"glass", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.5f, 1.5f, F3(0.5f, 0.5f, 0.5f), 0.5f, 1.5f,
       F3(0.5f, 0.5f, 0.5f)},
      {"glass ior -2", k::CLOSURE_GLASS_MULTISCATTER_GGX, 3, -2, white, 1, 0, white},
      {"glass ior NaN", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.5f, kNaN, white, 0.5f, 0, white},
  };
  for (const Case &c : cases) {
    Point p(c.kind, c.alpha, c.kind == k::CLOSURE_GLASS_MULTISCATTER_GGX ? 0.9f : c.alpha, c.ior,
            c.colour);
    EXPECT_EQ(p.flags, 0x40c) << c.name;
    EXPECT_EQ(p.sc().type, c.kind) << c.name;
    EXPECT_FLOAT_EQ(p.Param(MICROFACET_ALPHA_X_AT), c.want_alpha) << c.name;
    EXPECT_FLOAT_EQ(p.Param(MICROFACET_ALPHA_Y_AT), c.want_alpha) << c.name;
    EXPECT_FLOAT_EQ(p.Param(MICROFACET_IOR_AT), c.want_ior) << c.name;
    float3 col = p.Colour();
    EXPECT_EQ(col.x, c.want_colour.x) << c.name;
    EXPECT_EQ(col.y, c.want_colour.y) << c.name;
    EXPECT_EQ(col.z, c.want_colour.z) << c.name;
  }
  // Anisotropic: an all-zero (or NaN) tangent becomes X, and the kind the
  // reflection one; a tangent along N gives a finite frame.
  for (float3 T : {F3(0, 0, 0), F3(kNaN, 0, 0)}) {
    Point p(k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX, 0.2f, 0.6f, 0, white, T);
    EXPECT_EQ(p.sc().type, k::CLOSURE_REFLECTION_MULTISCATTER_GGX);
    float3 t = k::closure_param_float3(&p.sc(), MICROFACET_T_AT);
    EXPECT_EQ(t.x, 1.0f);
    EXPECT_EQ(t.y, 0.0f);
  }
  Point along(k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX, 0.2f, 0.6f, 0, white, F3(0, 0, 1),
              k::normalized(F3(0.3f, 0.2f, 0.9f)));
  for (int i = 0; i < 50; i++) {
    float3 eval, omega_in;
    vlt::Differential3 d;
    float pdf;
    along.Sample(0.5f, &eval, &omega_in, &d, &pdf);
    ASSERT_TRUE(std::isfinite(pdf) && std::isfinite(eval.x) && std::isfinite(omega_in.z)) << i;
  }
}

TEST(MultiscatterClosures, SingularFormsSidesAndLabels) {
  const float3 white = F3(1, 1, 1);
  const float3 I = k::normalized(F3(0.6f, 0, 0.8f));
  float3 eval, omega_in;
  vlt::Differential3 d;
  float pdf;
  {
    // Roughness 0 sets up as 1e-4: below the walks, a mirror.
    Point p(k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0, 0, 0, white, F3(0, 0, 0), I);
    uint32_t before = p.sd->lcg_state;
    EXPECT_EQ(p.Sample(0.5f, &eval, &omega_in, &d, &pdf), k::LABEL_REFLECT | k::LABEL_SINGULAR);
    EXPECT_EQ(pdf, 1e6f);
    EXPECT_EQ(eval.x, 1e6f);
    EXPECT_NEAR(omega_in.x, -I.x, 1e-6f);
    pdf = 7;
    EXPECT_EQ(p.Eval(F3(-0.6f, 0, 0.8f), &pdf).x, 0.0f);
    EXPECT_EQ(pdf, 7.0f);
    EXPECT_EQ(p.sd->lcg_state, before);
  }
  {
    // Singular glass: a draw equal to the reflectance refracts; under
    // total internal reflection a draw of 1 still reflects.
    Point p(k::CLOSURE_GLASS_MULTISCATTER_GGX, 0, 0, 1.5f, white, F3(0, 0, 0), I);
    float F = k::fresnel_dielectric_cos(I.z, 1.5f);
    EXPECT_EQ(p.Sample(F, &eval, &omega_in, &d, &pdf), k::LABEL_TRANSMIT | k::LABEL_SINGULAR);
    EXPECT_LT(omega_in.z, 0.0f);
    Point tir(k::CLOSURE_GLASS_MULTISCATTER_GGX, 0, 0, 1.0f / 1.5f, white, F3(0, 0, 0),
              k::normalized(F3(0.9f, 0, 0.3f)));
    EXPECT_EQ(tir.Sample(1.0f, &eval, &omega_in, &d, &pdf), k::LABEL_REFLECT | k::LABEL_SINGULAR);
    EXPECT_GT(omega_in.z, 0.0f);
  }
  {
    // The reflection's transmit side: nothing, pdf 0. I below the normal
    // plane: nothing, but the pdf is written.
    Point p(k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.5f, 0.5f, 0, white, F3(0, 0, 0), I);
    pdf = 7;
    EXPECT_EQ(p.Eval(F3(0, 0, -1), &pdf).x, 0.0f);
    EXPECT_EQ(pdf, 0.0f);
    p.sd->I = F3(0.8f, 0, -0.6f);
    pdf = -1;
    EXPECT_EQ(p.Eval(F3(0, 0, 1), &pdf).x, 0.0f);
    EXPECT_GE(pdf, 0.0f);
  }
  {
    // Glass: labels and differentials by the side the walk left on.
    Point p(k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.5f, 0.5f, 1.5f, white, F3(0, 0, 0), I);
    int seen[2] = {0, 0};
    for (int i = 0; i < 200; i++) {
      int label = p.Sample(0.5f, &eval, &omega_in, &d, &pdf);
      if (eval.x == 0.0f) {
        continue;
      }
      if (omega_in.z < 0.0f) {
        EXPECT_EQ(label, k::LABEL_TRANSMIT | k::LABEL_GLOSSY);
        seen[0]++;
      }
      else {
        EXPECT_EQ(label, k::LABEL_REFLECT | k::LABEL_GLOSSY);
        EXPECT_NEAR(d.dx.x, -0.01f, 1e-7f);  // the mirror differential
        seen[1]++;
      }
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
  }
}

// The per-cell sums of one stochastic quantity with their variances.
struct Cells {
  std::vector<double> sum, sum2;
  explicit Cells(int n) : sum(n, 0.0), sum2(n, 0.0) {}
  void Add(int c, double v) {
    sum[c] += v;
    sum2[c] += v * v;
  }
};

struct Statistic {
  std::string name;
  int kind;
  float alpha_x, alpha_y, ior;
  float3 colour;
};

// The relative rounding of a glass pdf beyond 1e-4, which grows without
// bound in two places. A reflection at grazing incidence has the half
// vector I + omega_in, of length 2 I.m, whose direction carries the
// rounding of its terms over that length, squared in the pdf (about
// 6e-8 / (I.m)^2 seen). At the critical angle the refracted cosine and
// 1 - F vanish with the radicand 1 - (1 - (I.m)^2) / ior^2, which keeps
// its absolute rounding (about 1e-7 / radicand seen).
double GlassRounding(double ior, float3 I, float3 omega_in) {
  const bool reflect = omega_in.z > 0.0f;
  double h[3] = {double(I.x) + omega_in.x, double(I.y) + omega_in.y, double(I.z) + omega_in.z};
  if (!reflect) {
    h[0] = -(ior * omega_in.x + I.x);
    h[1] = -(ior * omega_in.y + I.y);
    h[2] = -(ior * omega_in.z + I.z);
  }
  const double length = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  const double im = std::fabs(h[0] * I.x + h[1] * I.y + h[2] * I.z) / length;
  if (reflect) {
    return 2e-7 / (im * im);
  }
  return 2e-7 / std::fabs(1.0 - (1.0 - im * im) / (ior * ior));
}

// For each closure and incidence: the sample walk's mean throughput per
// (cos theta, phi) cell against the integral of the mean evaluation over
// that cell (stratified uniform directions), as one chi-square over the
// cells and as a total within 3 sigma. The sampled pdf is the one the
// evaluation reports there; the whole energy stays at most 1 + 3 sigma,
// and for a white reflector equals 1 minus the share of walks given up.
TEST(MultiscatterClosures, EvaluationAndSampleWalkAgree) {
  const lumo_test::DirectionBins bins{10, 12};
  const int cells = bins.cos_bins * bins.phi_bins;
  // The evaluation is heavy-tailed where a cell holds little: it needs
  // many directions per cell for its variance to show.
  // Under a sanitizer the walks and evaluations run at a tenth of the
  // counts and only the exact checks are made.
  const int samples = lumo_test::SanitizerReduced(60000, 6000);
  const int per_cell = lumo_test::SanitizerReduced(4000, 400);
  const float3 white = F3(1, 1, 1), grey = F3(0.6f, 0.6f, 0.6f);
  const Statistic stats[] = {
      {"ggx 0.3", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0.3f, 0, white},
      {"ggx 0.7", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.7f, 0.7f, 0, white},
      {"ggx 1", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 1, 1, 0, white},
      {"ggx anisotropic", k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX, 0.3f, 0.8f, 0, white},
      {"glass 0.3 ior 1.5", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 0.3f, 1.5f, white},
      {"glass 0.7 ior 1/1.5", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.7f, 0.7f, 1 / 1.5f, white},
      {"glass 1 ior 1.5 grey", k::CLOSURE_GLASS_MULTISCATTER_GGX, 1, 1, 1.5f, grey},
  };
  const float incidences[] = {0, 45, 80, 89};
  uint32_t seed = 1;
  for (const Statistic &s : stats) {
    for (float incidence : incidences) {
      const std::string where = s.name + " at " + std::to_string(int(incidence));
      const float a = incidence * float(kPi) / 180.0f;
      const float3 I = F3(std::sin(a), 0, std::cos(a));
      Point p(s.kind, s.alpha_x, s.alpha_y, s.ior, s.colour, k::normalized(F3(1, 1, 0)), I);
      p.sd->lcg_state = seed++ * 2654435761u;

      Cells sampled(cells);
      const bool glass = s.kind == k::CLOSURE_GLASS_MULTISCATTER_GGX;
      int given_up = 0, mismatched = 0;
      for (int i = 0; i < samples; i++) {
        float3 eval, omega_in;
        vlt::Differential3 d;
        float pdf;
        p.Sample(0.5f, &eval, &omega_in, &d, &pdf);
        ASSERT_TRUE(pdf > 0.0f && std::isfinite(pdf)) << where;
        double t = eval.x / pdf;
        ASSERT_TRUE(std::isfinite(t) && t >= 0.0) << where;
        if (t == 0.0) {
          given_up++;
          continue;
        }
        float eval_pdf = 0.0f;
        p.Eval(omega_in, &eval_pdf);
        const double tolerance = 1e-4 + (glass ? GlassRounding(s.ior, I, omega_in) : 0.0);
        mismatched += !(std::fabs(eval_pdf - pdf) <= tolerance * pdf);
        int c = bins.Cell(omega_in.x, omega_in.y, omega_in.z);
        ASSERT_GE(c, 0) << where;
        sampled.Add(c, t);
      }
      EXPECT_EQ(mismatched, 0) << where;

      // Stratified uniform directions in each cell; each cell's solid
      // angle is 4 pi / cells.
      Cells evaluated(cells);
      uint32_t jitter = seed * 747796405u;
      auto uniform = [&] {
        jitter = jitter * 1664525u + 1013904223u;
        return (jitter >> 8) * (1.0 / 16777216.0);
      };
      for (int c = 0; c < cells; c++) {
        const int row = c / bins.phi_bins, col = c % bins.phi_bins;
        for (int j = 0; j < per_cell; j++) {
          double z = -1.0 + 2.0 * (row + uniform()) / bins.cos_bins;
          double phi = -kPi + 2.0 * kPi * (col + uniform()) / bins.phi_bins;
          double r = std::sqrt(std::fmax(0.0, 1.0 - z * z));
          float pdf = 0.0f;
          float3 v = p.Eval(F3(float(r * std::cos(phi)), float(r * std::sin(phi)), float(z)), &pdf);
          ASSERT_TRUE(std::isfinite(v.x) && v.x >= 0.0f) << where;
          evaluated.Add(c, v.x * 4.0 * kPi / cells);
        }
      }

      double chi2 = 0.0, total_s = 0.0, var_s = 0.0, total_e = 0.0, var_e = 0.0;
      int used = 0;
      for (int c = 0; c < cells; c++) {
        double ms = sampled.sum[c] / samples;
        double vs = std::fmax(sampled.sum2[c] / samples - ms * ms, 0.0) / samples;
        double me = evaluated.sum[c] / per_cell;
        double ve = std::fmax(evaluated.sum2[c] / per_cell - me * me, 0.0) / per_cell;
        total_s += ms;
        var_s += vs;
        total_e += me;
        var_e += ve;
        // Cells the sample walk reaches often enough for a normal law.
        if (sampled.sum[c] >= 20.0) {
          chi2 += (ms - me) * (ms - me) / (vs + ve);
          used++;
        }
      }
      if (s.colour.x == 1.0f) {
        // Nothing is absorbed: the walks that got out carry it all.
        EXPECT_NEAR(total_s, 1.0 - double(given_up) / samples, 1e-9) << where;
      }
      if (lumo_test::kUnderSanitizer) {
        continue;
      }
      double pvalue = lumo_test::UpperIncompleteGammaQ(0.5 * used, 0.5 * chi2);
      EXPECT_GT(pvalue, 0.01) << where << ": chi2 " << chi2 << " over " << used << " cells";
      double sigma = std::sqrt(var_s + var_e);
      EXPECT_NEAR(total_e, total_s, 3.0 * sigma) << where;
      double sigma_s = std::sqrt(var_s);
      EXPECT_LE(total_s, 1.0 + 3.0 * sigma_s + 1e-9) << where;
      if (s.colour.x == 1.0f) {
        if (s.alpha_x >= 0.7f && s.kind == k::CLOSURE_REFLECTION_MULTISCATTER_GGX) {
          EXPECT_NEAR(total_e, 1.0 - double(given_up) / samples, 3.0 * sigma) << where;
          EXPECT_GT(total_e, 0.97) << where;
        }
      }
    }
  }
}

// The BSDF node: one closure with its colour block, asked for only when
// the closure got its slot, so a full store never loses another closure.
TEST(MultiscatterClosures, TheNodeMakesThemWithTheirColourBlock) {
  const uint32_t kUnused = 255, kColourSlot = 40, kTangentSlot = 50, kRotationSlot = 60;
  const float3 W = F3(1, 0.5f, 0.25f), colour = F3(0.9f, 0.6f, 0.3f);
  struct Case {
    const char *name;
    int kind;
    float p1, p2;
    int used, extra_used;  // slots taken before the node
    bool tiny_weight;
    int path_flag;
    int caustics;  // reflective | refractive << 1
    int made;      // kind made, 0 for none
    int count, extra_slots;  // afterwards
  } cases[] = {
      {"glossy", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0, 0, 0, false, 0, 3,
       k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 1, 1},
      {"anisotropic", k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX, 0.3f, 0.5f, 0, 0, false, 0, 3,
       k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 1, 1},
      {"glass", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 1.5f, 0, 0, false, 0, 3,
       k::CLOSURE_GLASS_MULTISCATTER_GGX, 1, 1},
      {"glass after diffuse, refractive only", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 1.5f, 0,
       0, false, vlt::RKF_DIFFUSE, 2, k::CLOSURE_GLASS_MULTISCATTER_GGX, 1, 1},
      {"glass after diffuse, no caustics", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 1.5f, 0, 0,
       false, vlt::RKF_DIFFUSE, 0, 0, 0, 0},
      {"glossy after diffuse, refractive only", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0,
       0, 0, false, vlt::RKF_DIFFUSE, 2, 0, 0, 0},
      // One slot free: the closure gets it, its block is refused and the
      // store drops the closure again.
      {"glossy, 63 slots used", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0, 63, 0, false, 0,
       3, 0, 63, 1},
      {"glass, 62 closures and a block", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 1.5f, 62, 1,
       false, 0, 3, 0, 62, 2},
      {"glossy, store full", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0, 64, 0, false, 0, 3,
       0, 64, 0},
      {"glass, store full of blocks", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.3f, 1.5f, 0, 64, false,
       0, 3, 0, 0, 64},
      // A weight too small to keep: counted, but no block asked for.
      {"glossy, tiny weight", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0, 5, 0, true, 0, 3,
       0, 6, 0},
  };
  for (const Case &c : cases) {
    std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    kg->constants.integrator.caustics_reflective = c.caustics & 1;
    kg->constants.integrator.caustics_refractive = c.caustics >> 1;
    sd->Ng = sd->N = sd->I = F3(0, 0, 1);
    sd->closure_weight = c.tiny_weight ? F3(1e-6f, 1e-6f, 1e-6f) : W;
    sd->closure_count = c.used;
    sd->extra_slots = c.extra_used;
    float stack[SVM_STACK_SIZE] = {};
    const bool aniso = c.kind == k::CLOSURE_ANISOTROPIC_MULTISCATTER_GGX;
    k::svm_stack_write_float3(stack, kColourSlot, colour);
    k::svm_stack_write_float3(stack, kTangentSlot, F3(1, 0, 0));
    stack[kRotationSlot] = 0.0f;
    std::vector<vlt::uint4> nodes = {
        vlt::uint4{k::SVM_NODE_CLOSURE_BSDF, uint32_t(c.kind) | kUnused << 8 | kUnused << 16 |
                                                 kUnused << 24,
                   0, 0},
        vlt::uint4{kUnused, aniso ? kTangentSlot : kUnused, aniso ? kRotationSlot : kColourSlot,
                   aniso ? kColourSlot : kUnused}};
    std::memcpy(&nodes[0].z, &c.p1, 4);
    std::memcpy(&nodes[0].w, &c.p2, 4);
    kg->__svm_nodes.data = nodes.data();
    int offset = 1;
    k::svm_node_closure_bsdf(kg.get(), sd.get(), stack, nodes[0], c.path_flag, &offset);
    EXPECT_EQ(offset, 2) << c.name;
    EXPECT_EQ(sd->closure_count, c.count) << c.name;
    EXPECT_EQ(sd->extra_slots, c.extra_slots) << c.name;
    if (!c.made) {
      EXPECT_EQ(sd->flags, 0) << c.name;
      continue;
    }
    EXPECT_EQ(sd->flags, 0x40c) << c.name;
    const vlt::ClosureRecord &sc = sd->closures[c.used];
    EXPECT_EQ(sc.type, c.made) << c.name;
    EXPECT_EQ(sc.weight.x, W.x) << c.name;
    EXPECT_EQ(k::closure_param_int(&sc, MICROFACET_EXTRA_AT), 63 - c.extra_used) << c.name;
    float3 tint = k::bsdf_microfacet_multi_color(sd.get(), &sc);
    EXPECT_EQ(tint.x, colour.x) << c.name;
    EXPECT_EQ(tint.z, colour.z) << c.name;
    if (c.kind == k::CLOSURE_GLASS_MULTISCATTER_GGX) {
      EXPECT_EQ(k::closure_param_float(&sc, MICROFACET_IOR_AT), 1.5f) << c.name;
    }
    if (aniso) {
      EXPECT_NEAR(k::closure_param_float(&sc, MICROFACET_ALPHA_X_AT), 0.15f, 1e-6f) << c.name;
      EXPECT_NEAR(k::closure_param_float(&sc, MICROFACET_ALPHA_Y_AT), 0.6f, 1e-6f) << c.name;
    }
    // Through the dispatch: a sample follows the walk and draws from the
    // point's generator.
    sd->I = k::normalized(F3(0.3f, 0, 1));
    sd->lcg_state = 99;
    float3 eval, omega_in;
    vlt::Differential3 d;
    float pdf = 0;
    int label = k::bsdf_sample_dispatch(kg.get(), sd.get(), c.used, 0.5f, 0.5f, &eval, &omega_in,
                                        &d, &pdf);
    EXPECT_NE(label, 0) << c.name;
    EXPECT_GT(pdf, 0.0f) << c.name;
    EXPECT_NE(sd->lcg_state, 99u) << c.name;
  }
}

}  // namespace
