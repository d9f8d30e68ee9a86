// Ashikhmin-Shirley, toon and hair lobes one at a time: their helpers,
// set-ups, singular and empty cases, and reciprocity.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace closure_glossy_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_glossy_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_glossy_test;
using vlt::float3;

// Tests each lobe on a closure record filled by hand, with no scene or kernel context.
// AshikhminShirley, Toon and Hair write the parameters and run the kernel's set-up; the tests then
// call the lobe's eval directly and its sampler through Sample. Ashikhmin-Shirley and toon lobes
// have their normal along +z, while hair lobes have only a tangent. Outputs are often preloaded
// with -7 or -9, values no lobe would return, to show whether a call wrote them.
constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::nanf("");

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

// The set-up runs last because it clamps the stored roughness and sets the type. The isotropic one
// also copies alpha_x over alpha_y, so alpha_y matters only for the anisotropic kind.
vlt::ClosureRecord AshikhminShirley(int kind, float alpha_x, float alpha_y,
                                    float3 T = F3(1, 0, 0)) {
  vlt::ClosureRecord sc;
  std::memset(&sc, 0, sizeof(sc));
  k::closure_set_param_float(&sc, MICROFACET_ALPHA_X_AT, alpha_x);
  k::closure_set_param_float(&sc, MICROFACET_ALPHA_Y_AT, alpha_y);
  k::closure_set_param_float3(&sc, MICROFACET_T_AT, T);
  k::closure_set_param_float3(&sc, MICROFACET_N_AT, F3(0, 0, 1));
  if (kind == k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY) {
    k::bsdf_ashikhmin_shirley_isotropic_setup(&sc);
  }
  else {
    k::bsdf_ashikhmin_shirley_setup(&sc);
  }
  return sc;
}

// size and smooth are stored raw, NaN and out-of-range values included, so that the set-up's own
// clamping is what gets tested.
vlt::ClosureRecord Toon(int kind, float size, float smooth) {
  vlt::ClosureRecord sc;
  std::memset(&sc, 0, sizeof(sc));
  k::closure_set_param_float3(&sc, TOON_N_AT, F3(0, 0, 1));
  k::closure_set_param_float(&sc, TOON_SIZE_AT, size);
  k::closure_set_param_float(&sc, TOON_SMOOTH_AT, smooth);
  if (kind == k::CLOSURE_TOON_DIFFUSE) {
    k::bsdf_diffuse_toon_setup(&sc);
  }
  else {
    k::bsdf_glossy_toon_setup(&sc);
  }
  return sc;
}

vlt::ClosureRecord Hair(int kind, float roughness1, float roughness2, float offset, float3 T) {
  vlt::ClosureRecord sc;
  std::memset(&sc, 0, sizeof(sc));
  k::closure_set_param_float3(&sc, HAIR_T_AT, T);
  k::closure_set_param_float(&sc, HAIR_ROUGHNESS1_AT, roughness1);
  k::closure_set_param_float(&sc, HAIR_ROUGHNESS2_AT, roughness2);
  k::closure_set_param_float(&sc, HAIR_OFFSET_AT, offset);
  if (kind == k::CLOSURE_HAIR_REFLECTION) {
    k::bsdf_hair_reflection_setup(&sc);
  }
  else {
    k::bsdf_hair_transmission_setup(&sc);
  }
  return sc;
}

using SampleFn = int (*)(const vlt::ClosureRecord *, float3, float3, float3, float3, float, float,
                         float3 *, float3 *, float3 *, float3 *, float *);

// Returns the sampler's label. The geometric normal is fixed at +z, the ray differentials going in
// are zero, and those coming out are dropped.
int Sample(SampleFn fn, const vlt::ClosureRecord &sc, float3 I, float randu, float randv,
           float3 *eval, float3 *omega_in, float *pdf) {
  float3 dx, dy, d = F3(0, 0, 0);
  return fn(&sc, F3(0, 0, 1), I, d, d, randu, randv, eval, omega_in, &dx, &dy, pdf);
}

TEST(AshikhminShirley, ExponentsSetUpsAndTheMirror) {
  // Both values fit 2 / alpha^2 - 2: alpha 1 gives 0, and alpha 0.1 gives 200 - 2 = 198.
  EXPECT_EQ(k::ashikhmin_shirley_exponent(1.0f), 0.0f);
  EXPECT_NEAR(k::ashikhmin_shirley_exponent(0.1f), 198.0f, 1e-3f);
  struct Case {
    int kind;
    float alpha_x, alpha_y, stored_x, stored_y;
  } cases[] = {
      {k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0, 0.5f, 1e-4f, 1e-4f},
      {k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, kNaN, 0.5f, 1e-4f, 1e-4f},
      {k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 3, 0.5f, 1, 1},
      {k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, 0.3f, 2, 0.3f, 1},
  };
  // Zero and NaN rise to the floor 1e-4 and 3 drops to 1. The isotropic rows lose their alpha_y of
  // 0.5 to the stored alpha_x; the anisotropic row clamps each axis by itself, so 0.3 stays and 2
  // becomes 1.
  for (const Case &c : cases) {
    vlt::ClosureRecord sc = AshikhminShirley(c.kind, c.alpha_x, c.alpha_y);
    EXPECT_EQ(sc.type, c.kind);
    EXPECT_EQ(k::closure_param_float(&sc, MICROFACET_ALPHA_X_AT), c.stored_x);
    EXPECT_EQ(k::closure_param_float(&sc, MICROFACET_ALPHA_Y_AT), c.stored_y);
  }
  // At the roughness floor: no evaluation, a delta sample about N.
  vlt::ClosureRecord mirror = AshikhminShirley(k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0, 0);
  float pdf = -7;
  float3 v = k::bsdf_ashikhmin_shirley_eval(&mirror, F3(0, 0, 1), F3(0, 0, 1), &pdf);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(pdf, -7.0f);
  float3 eval, omega_in;
  pdf = 0;
  EXPECT_EQ(Sample(k::bsdf_ashikhmin_shirley_sample, mirror, F3(0.6f, 0, 0.8f), 0.3f, 0.7f, &eval,
                   &omega_in, &pdf),
            10);
  // The value and the pdf are the same large number, so their quotient, the sample's weight, is 1.
  EXPECT_EQ(pdf, 1e6f);
  EXPECT_EQ(eval.x, 1e6f);
  // Mirroring (0.6, 0, 0.8) about +z flips x and keeps z.
  EXPECT_NEAR(omega_in.x, -0.6f, 1e-3f);
  EXPECT_NEAR(omega_in.z, 0.8f, 1e-3f);
  // Every sampled direction is a unit vector, also where the drawn half
  // vector faces away from I.
  vlt::ClosureRecord rough = AshikhminShirley(k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 1, 1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  for (int i = 0; i < 1000; i++) {
    Sample(k::bsdf_ashikhmin_shirley_sample, rough, F3(0.98f, 0, 0.19899749f), u(rng), u(rng),
           &eval, &omega_in, &pdf);
    ASSERT_NEAR(k::length_float3(omega_in), 1.0f, 1e-5f) << i;
  }
}

// Draws points in a cube and keeps those inside the unit ball, so that directions come out evenly
// spread once scaled to length 1. The lower bound avoids dividing by a tiny length, and the limit
// on z keeps directions within about 87 degrees of N, so the cosines the reciprocity test divides
// by are at least 0.05.
float3 RandomUpper(std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  for (;;) {
    float3 v = F3(u(rng), u(rng), u(rng));
    float l = k::length_float3(v);
    if (l > 0.1f && l < 1 && v.z > 0.05f * l) {
      return k::scale_float3(v, 1 / l);
    }
  }
}

TEST(AshikhminShirley, ReciprocityAndATangentAlongN) {
  std::mt19937 rng(11);
  const float3 tangent = k::normalized(F3(2, 1, 0));
  for (vlt::ClosureRecord sc :
       {AshikhminShirley(k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0.3f, 0.3f),
        AshikhminShirley(k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, 0.2f, 0.6f, tangent)}) {
    for (int i = 0; i < 200; i++) {
      float3 I = RandomUpper(rng), omega_in = RandomUpper(rng);
      float pdf = 0;
      // The eval result includes the cosine at its second direction. Dividing it out leaves the
      // bare reflectance, which must not change when the two directions swap.
      double f = k::bsdf_ashikhmin_shirley_eval(&sc, I, omega_in, &pdf).x / omega_in.z;
      double b = k::bsdf_ashikhmin_shirley_eval(&sc, omega_in, I, &pdf).x / I.z;
      // The tolerance is relative to the larger value; the 1e-12 covers pairs where both are close
      // to zero.
      EXPECT_NEAR(f, b, 1e-5 * std::fmax(f, b) + 1e-12) << sc.type << " " << i;
    }
  }
  // A tangent along N: the normal's own frame, finite values.
  vlt::ClosureRecord along =
      AshikhminShirley(k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, 0.2f, 0.6f, F3(0, 0, 1));
  float pdf = 0;
  float3 v = k::bsdf_ashikhmin_shirley_eval(&along, k::normalized(F3(0.3f, 0.1f, 1)),
                                            k::normalized(F3(-0.2f, 0.1f, 1)), &pdf);
  // Only finite, positive results are required here, not particular numbers.
  EXPECT_TRUE(std::isfinite(v.x) && v.x > 0 && std::isfinite(pdf));
  float3 eval, omega_in;
  pdf = 0;
  Sample(k::bsdf_ashikhmin_shirley_sample, along, k::normalized(F3(0.3f, 0.1f, 1)), 0.3f, 0.6f,
         &eval, &omega_in, &pdf);
  EXPECT_TRUE(std::isfinite(omega_in.x) && std::isfinite(pdf));
}

TEST(Toon, IntensityConesAndEmptyLobes) {
  // The angle 0.6 is halfway through the smooth band from 0.5 to 0.7, so the intensity is 1 - 0.1
  // / 0.2 = 0.5.
  EXPECT_FLOAT_EQ(k::toon_intensity(0.5f, 0.2f, 0.6f), 0.5f);
  const float quarter = 0.78539819f;
  // With no smooth band the edge is a hard step at pi/4, about 0.785: 0.7 is inside and 0.8
  // outside. A NaN angle counts as inside.
  EXPECT_EQ(k::toon_intensity(quarter, 0, 0.7f), 1.0f);
  EXPECT_EQ(k::toon_intensity(quarter, 0, 0.8f), 0.0f);
  EXPECT_EQ(k::toon_intensity(quarter, 0, kNaN), 1.0f);

  // A size of 1 stands for a half angle of pi/2, so 0.5 gives pi/4. The expected pdf is one over
  // the cone's solid angle: 1 / (2 pi (1 - cos(pi/4))) is about 0.543, and the full hemisphere
  // gives 1 / (2 pi), about 0.159. Size 1 with smooth 1 gives the hemisphere too, so the smooth
  // band does not widen the cone past pi/2.
  struct Case {
    int kind;
    float size, smooth;
    float pdf;  // of a sample along the cone's axis; 0: none
  } cases[] = {
      {k::CLOSURE_TOON_DIFFUSE, 0.5f, 0, float(1 / (2 * kPi * (1 - std::cos(kPi / 4))))},
      {k::CLOSURE_TOON_GLOSSY, 0.5f, 0, float(1 / (2 * kPi * (1 - std::cos(kPi / 4))))},
      {k::CLOSURE_TOON_DIFFUSE, 1, 1, float(1 / (2 * kPi))},
      {k::CLOSURE_TOON_DIFFUSE, 0, 0, 0},
      {k::CLOSURE_TOON_GLOSSY, 0, 0, 0},
      // Clamped into [0, 1]; NaN gives 0.
      {k::CLOSURE_TOON_DIFFUSE, kNaN, kNaN, 0},
      {k::CLOSURE_TOON_DIFFUSE, 3, -1, float(1 / (2 * kPi))},
  };
  for (const Case &c : cases) {
    vlt::ClosureRecord sc = Toon(c.kind, c.size, c.smooth);
    bool diffuse = c.kind == k::CLOSURE_TOON_DIFFUSE;
    float3 eval = F3(-9, -9, -9), omega_in;
    float pdf = 0;
    int label = Sample(diffuse ? k::bsdf_diffuse_toon_sample : k::bsdf_glossy_toon_sample, sc,
                       F3(0, 0, 1), 0.0f, 0.3f, &eval, &omega_in, &pdf);
    EXPECT_EQ(label, diffuse ? 6 : 10);
    // The tolerance scales with the expected pdf, so for an empty lobe it is 0 and the pdf must be
    // exactly 0.
    EXPECT_NEAR(pdf, c.pdf, 1e-6f * c.pdf) << c.size << " " << c.smooth;
    float eval_pdf = -7;
    float3 v = diffuse ? k::bsdf_diffuse_toon_eval(&sc, F3(0, 0, 1), F3(0, 0, 1), &eval_pdf) :
                         k::bsdf_glossy_toon_eval(&sc, F3(0, 0, 1), F3(0, 0, 1), &eval_pdf);
    if (c.pdf == 0) {
      // The sampler leaves eval alone for an empty lobe; the eval call returns 0 and leaves its
      // pdf alone. The label is still the lobe's usual one.
      EXPECT_EQ(eval.x, -9.0f);
      EXPECT_EQ(v.x, 0.0f);
      EXPECT_EQ(eval_pdf, -7.0f);
    }
    else {
      // On the axis the intensity is 1, so value and pdf agree.
      EXPECT_NEAR(eval.x, c.pdf, 1e-6f * c.pdf);
      EXPECT_NEAR(v.x, c.pdf, 1e-6f * c.pdf);
      EXPECT_NEAR(eval_pdf, c.pdf, 1e-6f * c.pdf);
    }
  }
}

// The set-ups clamp both roughness values; the axis itself, and a draw at
// its pole, have nothing; I along the axis still gives finite lobes.
TEST(Hair, SetUpsPolesAndAnIncomingAlongTheAxis) {
  struct Clamp {
    float in, stored;
  } clamps[] = {{0, 0.001f}, {kNaN, 0.001f}, {3, 1}, {0.4f, 0.4f}};
  for (const Clamp &c : clamps) {
    vlt::ClosureRecord sc = Hair(k::CLOSURE_HAIR_TRANSMISSION, c.in, c.in, 0, F3(1, 0, 0));
    EXPECT_EQ(sc.type, k::CLOSURE_HAIR_TRANSMISSION);
    EXPECT_EQ(k::closure_param_float(&sc, HAIR_ROUGHNESS1_AT), c.stored) << c.in;
    EXPECT_EQ(k::closure_param_float(&sc, HAIR_ROUGHNESS2_AT), c.stored) << c.in;
  }
  const float3 T = F3(1, 0, 0);
  const float3 I = k::normalized(F3(0.3f, 0.2f, 0.9f));
  for (int kind : {k::CLOSURE_HAIR_REFLECTION, k::CLOSURE_HAIR_TRANSMISSION}) {
    const bool reflect = kind == k::CLOSURE_HAIR_REFLECTION;
    vlt::ClosureRecord sc = Hair(kind, 0.3f, 0.4f, 0.1f, T);
    auto eval = [&](float3 from, float3 to, float *pdf) {
      return reflect ? k::bsdf_hair_reflection_eval(&sc, from, to, pdf) :
                       k::bsdf_hair_transmission_eval(&sc, from, to, pdf);
    };
    SampleFn sample = reflect ? k::bsdf_hair_reflection_sample : k::bsdf_hair_transmission_sample;
    // Both ends of the hair axis are tried. Unlike the empty toon lobes, hair writes its pdf here:
    // the -7 must become 0.
    for (float3 axis : {T, F3(-1, 0, 0)}) {
      float pdf = -7;
      float3 v = eval(I, axis, &pdf);
      EXPECT_EQ(v.x, 0.0f) << kind;
      EXPECT_EQ(pdf, 0.0f) << kind;
    }
    float3 colour = F3(-9, -9, -9), omega_in;
    float pdf = -7;
    // randu 0 is the draw that lands on the pole. The label is returned as usual, so only the zero
    // pdf and colour tell the caller there is no sample.
    EXPECT_EQ(Sample(sample, sc, I, 0.0f, 0.3f, &colour, &omega_in, &pdf), reflect ? 10 : 9);
    EXPECT_EQ(pdf, 0.0f) << kind;
    EXPECT_EQ(colour.x, 0.0f) << kind;

    // Along the axis, I has no direction across it; any frame serves.
    pdf = -7;
    float3 v = eval(T, k::normalized(F3(0.2f, 0.3f, reflect ? 0.9f : -0.9f)), &pdf);
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(pdf)) << kind;
    // Also proves that eval wrote the pdf, which went in as -7.
    EXPECT_GE(pdf, 0.0f) << kind;
    // A draw from the middle of the range, away from the pole tested above. As the frame is
    // arbitrary for this I, only finite results are checked.
    Sample(sample, sc, T, 0.5f, 0.5f, &colour, &omega_in, &pdf);
    EXPECT_TRUE(std::isfinite(omega_in.x) && std::isfinite(omega_in.y) &&
                std::isfinite(omega_in.z) && std::isfinite(pdf))
        << kind;
  }
}

}  // namespace
