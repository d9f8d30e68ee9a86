// GGX and Beckmann lobes one at a time: set-ups, values worked by hand, the
// singular and degenerate cases, reciprocity, and a tangent along N.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "common/beckmann_table.h"

namespace vlt {
namespace closure_microfacet_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_microfacet_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_microfacet_test;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::nanf("");

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

vlt::ClosureRecord Lobe(int kind, float alpha_x, float alpha_y, float ior = 0.0f,
                        float3 N = F3(0, 0, 1), float3 T = F3(1, 0, 0)) {
  vlt::ClosureRecord sc;
  std::memset(&sc, 0, sizeof(sc));
  k::closure_set_param_float(&sc, MICROFACET_ALPHA_X_AT, alpha_x);
  k::closure_set_param_float(&sc, MICROFACET_ALPHA_Y_AT, alpha_y);
  k::closure_set_param_float(&sc, MICROFACET_IOR_AT, ior);
  k::closure_set_param_int(&sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
  k::closure_set_param_float3(&sc, MICROFACET_T_AT, T);
  k::closure_set_param_float3(&sc, MICROFACET_N_AT, N);
  sc.type = kind;
  return sc;
}

bool IsBeckmann(int kind) {
  return kind == k::CLOSURE_REFLECTION_BECKMANN || kind == k::CLOSURE_ANISOTROPIC_BECKMANN ||
         kind == k::CLOSURE_REFRACTION_BECKMANN;
}

float3 Eval(const vlt::ClosureRecord &sc, float3 I, float3 omega_in, float *pdf, bool transmit) {
  if (IsBeckmann(sc.type)) {
    return transmit ? k::bsdf_microfacet_beckmann_eval_transmit(&sc, I, omega_in, pdf) :
                      k::bsdf_microfacet_beckmann_eval_reflect(&sc, I, omega_in, pdf);
  }
  return transmit ? k::bsdf_microfacet_ggx_eval_transmit(&sc, I, omega_in, pdf) :
                    k::bsdf_microfacet_ggx_eval_reflect(&sc, I, omega_in, pdf);
}

struct Context {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  Context() {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    lumo_test::BindBeckmannTable(kg.get());
  }
  int Sample(const vlt::ClosureRecord &sc, float3 I, float randu, float randv, float3 *eval,
             float3 *omega_in, float *pdf) {
    float3 dx, dy, d = F3(0, 0, 0);
    auto fn = IsBeckmann(sc.type) ? k::bsdf_microfacet_beckmann_sample :
                                    k::bsdf_microfacet_ggx_sample;
    return fn(kg.get(), &sc, F3(0, 0, 1), I, d, d, randu, randv, eval, omega_in, &dx, &dy, pdf);
  }
};

TEST(Microfacet, SetUpsClampTheRoughness) {
  struct Case {
    int (*setup)(vlt::ClosureRecord *);
    int kind;
    float alpha_x, alpha_y;  // given
    float stored_x, stored_y;
  } cases[] = {
      {k::bsdf_microfacet_ggx_isotropic_setup, k::CLOSURE_REFLECTION_GGX, 1.7f, 0.2f, 1, 1},
      {k::bsdf_microfacet_ggx_isotropic_setup, k::CLOSURE_REFLECTION_GGX, kNaN, 0.2f, 0, 0},
      {k::bsdf_microfacet_beckmann_isotropic_setup, k::CLOSURE_REFLECTION_BECKMANN, 0.3f, 0.9f,
       0.3f, 0.3f},
      {k::bsdf_microfacet_ggx_refraction_setup, k::CLOSURE_REFRACTION_GGX, -1, 0.5f, 0, 0},
      {k::bsdf_microfacet_beckmann_refraction_setup, k::CLOSURE_REFRACTION_BECKMANN, 0.4f, 0,
       0.4f, 0.4f},
      {k::bsdf_microfacet_ggx_setup, k::CLOSURE_ANISOTROPIC_GGX, 0.3f, 2, 0.3f, 1},
      {k::bsdf_microfacet_beckmann_setup, k::CLOSURE_ANISOTROPIC_BECKMANN, kNaN, 0.6f, 0, 0.6f},
  };
  for (const Case &c : cases) {
    vlt::ClosureRecord sc = Lobe(0, c.alpha_x, c.alpha_y);
    EXPECT_EQ(c.setup(&sc), 0xc) << c.kind;
    EXPECT_EQ(sc.type, c.kind);
    EXPECT_EQ(k::closure_param_float(&sc, MICROFACET_ALPHA_X_AT), c.stored_x) << c.kind;
    EXPECT_EQ(k::closure_param_float(&sc, MICROFACET_ALPHA_Y_AT), c.stored_y) << c.kind;
  }
}

TEST(Microfacet, ValuesSmithTermsAndSlopes) {
  // I = omega_in = N: the half vector is N, so value = pdf = D / 4 with
  // D = 1 / (pi alpha_x alpha_y) for both distributions.
  struct Case {
    int kind;
    float alpha_x, alpha_y;
  } at_normal[] = {{k::CLOSURE_REFLECTION_GGX, 0.3f, 0.3f},
                   {k::CLOSURE_REFLECTION_BECKMANN, 0.3f, 0.3f},
                   {k::CLOSURE_ANISOTROPIC_GGX, 0.2f, 0.5f},
                   {k::CLOSURE_ANISOTROPIC_BECKMANN, 0.2f, 0.5f}};
  for (const Case &c : at_normal) {
    vlt::ClosureRecord sc = Lobe(c.kind, c.alpha_x, c.alpha_y);
    float pdf = -7;
    float3 v = Eval(sc, F3(0, 0, 1), F3(0, 0, 1), &pdf, false);
    const double want = 1.0 / (4.0 * kPi * c.alpha_x * c.alpha_y);
    EXPECT_NEAR(v.x, want, 1e-6 * want) << c.kind;
    EXPECT_NEAR(pdf, want, 1e-6 * want) << c.kind;
  }

  // Kinds without the side, and degenerate input: nothing, pdf untouched.
  struct Nothing {
    const char *name;
    vlt::ClosureRecord sc;
    float3 I, omega_in;
    bool transmit;
  } nothing[] = {
      {"reflect side of refraction", Lobe(k::CLOSURE_REFRACTION_GGX, 0.3f, 0.3f, 1.5f),
       F3(0, 0, 1), F3(0, 0, 1), false},
      {"transmit side of reflection", Lobe(k::CLOSURE_REFLECTION_GGX, 0.3f, 0.3f), F3(0, 0, 1),
       F3(0, 0, -1), true},
      {"alpha 0", Lobe(k::CLOSURE_REFLECTION_BECKMANN, 0, 0), F3(0, 0, 1), F3(0, 0, 1), false},
      {"I below N", Lobe(k::CLOSURE_REFLECTION_GGX, 0.3f, 0.3f), F3(0, 0.6f, -0.8f), F3(0, 0, 1),
       false},
      {"refraction alpha 0", Lobe(k::CLOSURE_REFRACTION_BECKMANN, 0, 0, 1.5f), F3(0, 0, 1),
       F3(0, 0, -1), true},
  };
  for (const Nothing &c : nothing) {
    float pdf = -7;
    float3 v = Eval(c.sc, c.I, c.omega_in, &pdf, c.transmit);
    EXPECT_EQ(v.x, 0.0f) << c.name;
    EXPECT_EQ(pdf, -7.0f) << c.name;
  }

  // Refraction straight through at normal incidence: the half vector is N,
  // D = 1 / (pi alpha^2); value = pdf = ior^2 D |1 x 1| / (1 x (ior - 1)^2).
  for (bool beckmann : {false, true}) {
    vlt::ClosureRecord sc =
        Lobe(beckmann ? k::CLOSURE_REFRACTION_BECKMANN : k::CLOSURE_REFRACTION_GGX, 0.5f, 0.5f,
             1.5f);
    float pdf = -7;
    float3 v = Eval(sc, F3(0, 0, 1), F3(0, 0, -1), &pdf, true);
    const double want = 1.5 * 1.5 / (kPi * 0.25) / (0.5 * 0.5);
    EXPECT_NEAR(v.x, want, 1e-5 * want) << beckmann;
    EXPECT_NEAR(pdf, want, 1e-5 * want) << beckmann;
  }

  // Beckmann's fit is 1 from 1/a = 1.6 on; below, the rational fit, here
  // against the exact term 2 / (1 + erf(a) + exp(-a^2) / (a sqrt(pi))).
  EXPECT_EQ(k::beckmann_g1(0.1f, 0.99f), 1.0f);
  for (float c : {0.3f, 0.5f, 0.7f}) {
    double a = 1.0 / (std::sqrt(1.0 - c * c) / c);
    double exact = 2.0 / (1.0 + std::erf(a) + std::exp(-a * a) / (a * std::sqrt(kPi)));
    EXPECT_NEAR(k::beckmann_g1(1.0f, c), exact, 5e-3) << c;
  }

  // The GGX slope across the incident azimuth is 0 at randv 0.5.
  float sx, sy, G1;
  k::ggx_visible_slopes_sample(0.8f, 0.6f, 0.3f, 0.5f, &sx, &sy, &G1);
  EXPECT_EQ(sy, 0.0f);
  EXPECT_NEAR(G1, 2.0 / (1.0 + std::sqrt(1.0 + 0.75 * 0.75)), 1e-6);
}

// The visible slopes of unit-roughness GGX against the closed-form shares
// they invert. Along the incident azimuth, seen at tan theta, the share
// below x is G1 (1 + (x + tan) / sqrt(1 + x^2)) / 2; across it, t = sy /
// sqrt(1 + sx^2) has the density 2 / (pi (1 + t^2)^2), so that the share
// of |t| below t is (2 / pi)(atan t + t / (1 + t^2)).
TEST(Microfacet, GgxVisibleSlopesInvertTheirShares) {
  for (double tan_theta : {0.1, 0.75, 5.0}) {
    const float cos_theta = float(1.0 / std::sqrt(1.0 + tan_theta * tan_theta));
    const float sin_theta = float(tan_theta) * cos_theta;
    float sx, sy, G1;
    k::ggx_visible_slopes_sample(cos_theta, sin_theta, 0.5f, 0.5f, &sx, &sy, &G1);
    // randu = G1 is the slope (1 - tan^2) / (2 tan), where the root's two
    // terms vanish together (it was NaN).
    std::vector<float> randus = {1e-6f, 0.01f, 0.3f, 0.5f, 0.9f, 0.999f, G1,
                                 std::nextafter(G1, 0.0f), std::nextafter(G1, 1.0f)};
    for (float randu : randus) {
      k::ggx_visible_slopes_sample(cos_theta, sin_theta, randu, 0.5f, &sx, &sy, &G1);
      ASSERT_TRUE(std::isfinite(sx)) << tan_theta << " " << randu;
      const double share = G1 * (1.0 + (sx + tan_theta) / std::sqrt(1.0 + double(sx) * sx)) / 2;
      EXPECT_NEAR(share, randu, 2e-6) << tan_theta << " " << randu;
    }
    k::ggx_visible_slopes_sample(cos_theta, sin_theta, 0.0f, 0.5f, &sx, &sy, &G1);
    EXPECT_TRUE(std::isfinite(sx) && sx < -1e5f) << tan_theta;
  }

  // Across the azimuth, over the whole range: a rational fit of this
  // inverse stopped at t = 7.26 and missed the shares by up to 1e-3.
  auto share_below = [](float t) {
    const double a = std::fabs(t);
    return 2.0 / kPi * (std::atan(a) + a / (1.0 + a * a));
  };
  float previous = -INFINITY;
  for (int i = 1; i < 4096; i++) {
    const float randv = i / 4096.0f;
    const float t = k::ggx_visible_slope_y(randv);
    EXPECT_NEAR(share_below(t), std::fabs(2.0 * randv - 1.0), 4e-7) << randv;
    EXPECT_GE(t, previous) << randv;
    EXPECT_EQ(t < 0.0f, randv < 0.5f) << randv;
    previous = t;
  }
  // The tails: the float next to 0 or 1, and 0 itself, finite.
  for (float randv : {5.9604645e-8f, 0.99999994f}) {
    EXPECT_NEAR(share_below(k::ggx_visible_slope_y(randv)), std::fabs(2.0 * randv - 1.0), 2e-8)
        << randv;
  }
  EXPECT_TRUE(std::isfinite(k::ggx_visible_slope_y(0.0f)));
  EXPECT_GT(-k::ggx_visible_slope_y(0.0f), 100.0f);
  EXPECT_EQ(k::ggx_visible_slope_y(0.5f), 0.0f);
}

TEST(Microfacet, SingularAndFailedSamples) {
  Context ctx;
  const float3 unset = F3(-9, -9, -9);
  struct Case {
    const char *name;
    vlt::ClosureRecord sc;
    float3 I;
    int label;
    float pdf;  // 0: not written (left at 0)
    float3 omega_in;
  } cases[] = {
      {"ggx alpha 0 mirrors", Lobe(k::CLOSURE_REFLECTION_GGX, 0, 0), F3(0.6f, 0, 0.8f), 10, 1e6f,
       F3(-0.6f, 0, 0.8f)},
      {"beckmann alpha 0 mirrors", Lobe(k::CLOSURE_REFLECTION_BECKMANN, 0, 0), F3(0, 0.6f, 0.8f),
       10, 1e6f, F3(0, -0.6f, 0.8f)},
      {"ior within 1e-4 of 1", Lobe(k::CLOSURE_REFRACTION_GGX, 0.5f, 0.5f, 1.00005f),
       F3(0, 0, 1), 9, 1e6f, unset},
      {"refraction alpha 0", Lobe(k::CLOSURE_REFRACTION_BECKMANN, 0, 0, 1.5f), F3(0, 0, 1), 9,
       1e6f, F3(0, 0, -1)},
      // Out of the denser side beyond the critical angle: no direction.
      {"total internal reflection", Lobe(k::CLOSURE_REFRACTION_GGX, 0, 0, 1 / 1.5f),
       F3(0.8f, 0, 0.6f), 9, 0, unset},
      {"I behind N", Lobe(k::CLOSURE_REFLECTION_GGX, 0.3f, 0.3f), F3(0, 0.6f, -0.8f), 10, 0,
       unset},
  };
  for (const Case &c : cases) {
    float3 eval = unset, omega_in = unset;
    float pdf = 0;
    EXPECT_EQ(ctx.Sample(c.sc, c.I, 0.3f, 0.7f, &eval, &omega_in, &pdf), c.label) << c.name;
    EXPECT_EQ(pdf, c.pdf) << c.name;
    if (c.pdf == 1e6f) {
      EXPECT_EQ(eval.x, 1e6f) << c.name;
    }
    if (c.omega_in.x != -9) {
      EXPECT_NEAR(omega_in.x, c.omega_in.x, 1e-6f) << c.name;
      EXPECT_NEAR(omega_in.y, c.omega_in.y, 1e-6f) << c.name;
      EXPECT_NEAR(omega_in.z, c.omega_in.z, 1e-6f) << c.name;
    }
    else if (c.pdf == 0) {
      EXPECT_EQ(eval.x, -9.0f) << c.name;
    }
  }
}

float3 RandomDirection(std::mt19937 &rng, bool upper) {
  std::uniform_real_distribution<float> u(-1, 1);
  for (;;) {
    float3 v = F3(u(rng), u(rng), u(rng));
    float l = k::length_float3(v);
    if (l > 0.1f && l < 1 && (v.z > 0.05f * l) == upper && std::fabs(v.z) > 0.05f * l) {
      return k::scale_float3(v, 1 / l);
    }
  }
}

// f(I, omega_in) / cos(omega_in) is symmetric for reflection; refraction
// swaps sides with N and the index inverted, and f / ior^2 is symmetric.
TEST(Microfacet, Reciprocity) {
  const float3 tangent = k::normalized(F3(1, 2, 0));
  struct Case {
    vlt::ClosureRecord sc;
    bool refraction;
  } cases[] = {
      {Lobe(k::CLOSURE_REFLECTION_GGX, 0.4f, 0.4f), false},
      {Lobe(k::CLOSURE_REFLECTION_BECKMANN, 0.4f, 0.4f), false},
      {Lobe(k::CLOSURE_ANISOTROPIC_GGX, 0.2f, 0.7f, 0, F3(0, 0, 1), tangent), false},
      {Lobe(k::CLOSURE_ANISOTROPIC_BECKMANN, 0.2f, 0.7f, 0, F3(0, 0, 1), tangent), false},
      {Lobe(k::CLOSURE_REFRACTION_GGX, 0.4f, 0.4f, 1.5f), true},
      {Lobe(k::CLOSURE_REFRACTION_BECKMANN, 0.4f, 0.4f, 1.5f), true},
  };
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    int checked = 0;
    for (int i = 0; i < 200; i++) {
      float3 I = RandomDirection(rng, true);
      float3 omega_in = RandomDirection(rng, !c.refraction);
      float pdf = 0;
      float3 forward = Eval(c.sc, I, omega_in, &pdf, c.refraction);
      vlt::ClosureRecord back = c.sc;
      double scale = 1.0;
      if (c.refraction) {
        k::closure_set_param_float3(&back, MICROFACET_N_AT, F3(0, 0, -1));
        k::closure_set_param_float(&back, MICROFACET_IOR_AT, 1 / 1.5f);
        scale = 1.0 / (1.5 * 1.5);
      }
      float3 backward = Eval(back, omega_in, I, &pdf, c.refraction);
      double f = forward.x / std::fabs(omega_in.z) * scale;
      double b = backward.x / std::fabs(I.z);
      // Refraction rounds through more steps.
      const double tolerance = c.refraction ? 1e-4 : 1e-5;
      EXPECT_NEAR(f, b, tolerance * std::fmax(std::fabs(f), std::fabs(b)) + 1e-12)
          << c.sc.type << " case " << i;
      checked += f > 0;
    }
    EXPECT_GT(checked, 20) << c.sc.type;
  }
}

// A tangent along N has no direction across it: the lobe takes N's own
// frame, exactly as if the tangent were that frame's first axis.
TEST(Microfacet, TangentAlongTheNormalFallsBackToTheNormalsFrame) {
  Context ctx;
  const float3 N = k::normalized(F3(0.2f, -0.1f, 1));
  float3 X, Y;
  k::make_orthonormals(N, &X, &Y);
  const float3 I = k::normalized(F3(0.4f, 0.3f, 0.8f));
  const float3 omega_in = k::normalized(F3(-0.3f, -0.2f, 0.9f));
  for (int kind : {k::CLOSURE_ANISOTROPIC_GGX, k::CLOSURE_ANISOTROPIC_BECKMANN}) {
    for (float3 T : {N, F3(0, 0, 0), k::scale_float3(N, -3)}) {
      vlt::ClosureRecord along = Lobe(kind, 0.2f, 0.6f, 0, N, T);
      vlt::ClosureRecord framed = Lobe(kind, 0.2f, 0.6f, 0, N, X);
      float pa = 0, pf = 0;
      float3 va = Eval(along, I, omega_in, &pa, false);
      float3 vf = Eval(framed, I, omega_in, &pf, false);
      EXPECT_TRUE(std::isfinite(va.x) && va.x > 0) << kind;
      EXPECT_NEAR(va.x, vf.x, 1e-6f * vf.x) << kind;
      EXPECT_NEAR(pa, pf, 1e-6f * pf) << kind;
      float3 ea, ef, wa, wf;
      pa = pf = 0;
      ctx.Sample(along, I, 0.3f, 0.6f, &ea, &wa, &pa);
      ctx.Sample(framed, I, 0.3f, 0.6f, &ef, &wf, &pf);
      EXPECT_TRUE(std::isfinite(wa.x) && pa > 0) << kind;
      EXPECT_NEAR(wa.x, wf.x, 1e-6f) << kind;
      EXPECT_NEAR(pa, pf, 1e-5f * pf) << kind;
    }
  }
}

}  // namespace
