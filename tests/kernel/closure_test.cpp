// Closures one at a time and over a shading point: the edge cases worked
// by hand, and the samplers against their own evaluations and pdfs.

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
namespace closure_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_test;
using vlt::float3;

// Lambert value and pdf at normal incidence; the tables scale it by the cosine of the angle, so a
// direction at 45 degrees expects 0.70710677 times this.
constexpr float kInvPi = 0.31830987f;
constexpr double kPi = 3.14159265358979323846;
// A NaN compares unequal to itself, so a test that expects one has to ask std::isnan instead of
// comparing values.
const float kNaN = std::nanf("");

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

// A zeroed context and shading point with Ng = N = (0, 0, 1).
struct Fixture {
  // Both objects are created without an initialiser, so the memset in the constructor is what
  // gives them a known start, with closure_count at 0 and the film's light pass switch off. Tests
  // change single fields afterwards.
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  Fixture() {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    sd->Ng = sd->N = F3(0, 0, 1);
    sd->I = F3(0, 0, 1);
  }
  // A closure through the store, its parameters filled as the closure node
  // fills them, then its set-up; returns the slot.
  int Add(int kind, float3 weight, float3 N, float p0 = 0.0f) {
    // The tests rely on the slot's sample weight being the mean of the weight's channels: (1, 2,
    // 3) is expected to count as 2 when closures are picked or their pdfs combined.
    int slot = k::bsdf_alloc(sd.get(), 0, weight);
    EXPECT_GE(slot, 0);
    vlt::ClosureRecord *sc = &sd->closures[slot];
    switch (kind) {
      case k::CLOSURE_OREN_NAYAR:
        // Parameters go in before the set-up, because the set-up derives A and B from the
        // roughness it finds in the record.
        k::closure_set_param_float3(sc, OREN_NAYAR_N_AT, N);
        k::closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, p0);
        k::bsdf_oren_nayar_setup(sc);
        break;
      case k::CLOSURE_VELVET:
        k::closure_set_param_float3(sc, VELVET_N_AT, N);
        // The same order holds here: the set-up floors sigma and stores its inverse square, so a
        // sigma written later would leave the derived value behind.
        k::closure_set_param_float(sc, VELVET_SIGMA_AT, p0);
        k::bsdf_velvet_setup(sc);
        break;
      case k::CLOSURE_REFLECTION_SHARP:
      case k::CLOSURE_REFRACTION_SHARP:
      case k::CLOSURE_REFLECTION_GGX:
        // These kinds get their type directly and run no set-up, so the parameters stay exactly as
        // written. Both alphas take p0, which makes the lobe isotropic; a test that wants an
        // anisotropic lobe overwrites alpha_y after Add returns.
        k::closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, p0);
        k::closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, p0);
        k::closure_set_param_float(sc, MICROFACET_IOR_AT, kind == k::CLOSURE_REFRACTION_SHARP ? 1.5f : 0.0f);
        // The absence of an extra block has to be written out, since a zeroed field would read as
        // slot 0, which is a slot number like any other.
        k::closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
        k::closure_set_param_float3(sc, MICROFACET_T_AT, F3(0, 0, 0));
        k::closure_set_param_float3(sc, MICROFACET_N_AT, N);
        sc->type = kind;
        break;
      default:
        // The remaining kinds need no more than a normal and a type here. CLOSURE_NONE comes
        // through this branch too, which lets a test store a record of kind 0 and give it another
        // type later.
        k::closure_set_param_float3(sc, CLOSURE_N_AT, N);
        sc->type = kind;
        break;
    }
    return slot;
  }
};

// The tolerance is absolute and applies to each component. A tolerance of 0 demands equal values,
// and a NaN on either side fails whatever the tolerance is.
void ExpectFloat3(float3 a, float3 b, float tol, const std::string &what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

TEST(ClosureDispatch, EvaluationSidesAndValues) {
  const float3 up = F3(0, 0, 1);
  // The cosine to N is 1/sqrt(2) = 0.70710677, the factor in the rows that use this direction.
  const float3 tilted = k::normalized(F3(1, 0, 1));
  // The closure has weight 1 and I = N in all rows. For the GGX row, alpha 0.3 gives D = 1 / (pi *
  // 0.09) = 3.5368; with both cosines and Smith terms 1, value and pdf are D / 4 = 0.8842.
  struct Case {
    const char *name;
    int kind;
    float param;
    float3 omega_in;
    float value;  // in every channel
    float pdf;    // -7: left as the caller set it
  } cases[] = {
      {"diffuse along N", k::CLOSURE_DIFFUSE, 0, up, kInvPi, kInvPi},
      {"diffuse below Ng", k::CLOSURE_DIFFUSE, 0, F3(0, 0, -1), 0, -7},
      // In the plane of Ng: the reflect side, so the pdf is written.
      {"diffuse edge-on", k::CLOSURE_DIFFUSE, 0, F3(1, 0, 0), 0, 0},
      {"subsurface diffuse", k::CLOSURE_SUBSURFACE_DIFFUSE, 0, tilted, 0.70710677f * kInvPi,
       0.70710677f * kInvPi},
      {"translucent through", k::CLOSURE_TRANSLUCENT, 0, F3(0, 0, -1), kInvPi, kInvPi},
      {"translucent above", k::CLOSURE_TRANSLUCENT, 0, up, 0, -7},
      // Roughness 0: plain Lambert with the uniform pdf.
      {"oren-nayar smooth", k::CLOSURE_OREN_NAYAR, 0, tilted, 0.70710677f * kInvPi,
       0.15915494f},
      {"oren-nayar below", k::CLOSURE_OREN_NAYAR, 0.5f, F3(0, 0, -1), 0, -7},
      // I = omega_in = N: the half vector is N itself.
      {"velvet at N", k::CLOSURE_VELVET, 0.5f, up, 0, -7},
      // I = omega_in = N: D = 1 / (pi alpha^2), both Smith terms 1.
      {"ggx at N", k::CLOSURE_REFLECTION_GGX, 0.3f, up, 0.8841941f, 0.8841941f},
      // A mirror-smooth lobe has no evaluation.
      {"ggx alpha 0", k::CLOSURE_REFLECTION_GGX, 0, up, 0, -7},
      {"mirror", k::CLOSURE_REFLECTION_SHARP, 0, up, 0, -7},
      {"emission", k::CLOSURE_EMISSION, 0, up, 0, -7},
      {"kind 0", k::CLOSURE_NONE, 0, up, 0, -7},
  };
  for (const Case &c : cases) {
    // A new fixture for each row keeps its closure the only one in the store.
    Fixture f;
    int slot = f.Add(c.kind, F3(1, 1, 1), up, c.param);
    // The preset of -7 is no possible pdf, so a row that expects it proves that the evaluation
    // returned without writing. A row that expects 0 proves the opposite: the pdf was written, and
    // it is zero.
    float pdf = -7.0f;
    float3 v = k::bsdf_eval_dispatch(f.kg.get(), f.sd.get(), slot, c.omega_in, &pdf);
    ExpectFloat3(v, F3(c.value, c.value, c.value), 1e-7f, c.name);
    EXPECT_FLOAT_EQ(pdf, c.pdf) << c.name;
  }
}

TEST(ClosureDispatch, SamplesAndWhereTheirValuesGo) {
  const float3 up = F3(0, 0, 1);
  // A length no unit direction can have, so an output that still holds it was not written.
  const float3 unset = F3(-9, -9, -9);
  struct Case {
    const char *name;
    int kind;
    float3 I;
    float randu, randv;
    int light_passes;
    // The label alone does not tell whether a direction came back: a mirror seen from behind still
    // returns 18, with pdf 0 and omega_in untouched. The pdf is what separates the two outcomes.
    int label;
    float3 omega_in;  // unset: not written
    // The delta lobes report 1e6 both as pdf and as value, so that value / pdf is the plain weight
    // of 1. The transparent row does the same with 1 and 1.
    float pdf;
    int sum;  // the EvalSlot that receives the value, -1 none (sums untouched)
    float value;
  } cases[] = {
      {"diffuse at the pole", k::CLOSURE_DIFFUSE, up, 0, 0, 0, 6, up, kInvPi, 0, kInvPi},
      // randv 1 puts the direction in the plane, below the Ng test.
      {"diffuse edge", k::CLOSURE_DIFFUSE, up, 0, 1, 0, 6, F3(0.70710677f, -0.70710677f, 0), 0,
       -1, 0},
      {"mirror", k::CLOSURE_REFLECTION_SHARP, F3(0.6f, 0, 0.8f), 0.3f, 0.7f, 0, 18,
       F3(-0.6f, 0, 0.8f), 1e6f, k::EVAL_DIFFUSE, 1e6f},
      {"mirror from behind", k::CLOSURE_REFLECTION_SHARP, F3(0, 0, -1), 0.3f, 0.7f, 0, 18, unset,
       0, -1, 0},
      // Light passes on: the class sum.
      {"mirror with passes", k::CLOSURE_REFLECTION_SHARP, F3(0.6f, 0, 0.8f), 0.3f, 0.7f, 1, 18,
       F3(-0.6f, 0, 0.8f), 1e6f, k::EVAL_GLOSSY, 1e6f},
      {"refraction", k::CLOSURE_REFRACTION_SHARP, up, 0.3f, 0.7f, 1, 17, F3(0, 0, -1), 1e6f,
       k::EVAL_TRANSMISSION, 1e6f},
      {"refraction from behind", k::CLOSURE_REFRACTION_SHARP, F3(0, 0, -1), 0.3f, 0.7f, 1, 17,
       unset, 0, -1, 0},
      {"transparent", k::CLOSURE_TRANSPARENT, up, 0.3f, 0.7f, 1, 33, F3(0, 0, -1), 1,
       k::EVAL_TRANSPARENT, 1},
      {"emission", k::CLOSURE_EMISSION, up, 0.3f, 0.7f, 1, 0, unset, 0, -1, 0},
      // GGX of alpha 0 samples the mirror direction as a delta.
      {"ggx alpha 0", k::CLOSURE_REFLECTION_GGX, F3(0.6f, 0, 0.8f), 0.3f, 0.7f, 1, 10,
       F3(-0.6f, 0, 0.8f), 1e6f, k::EVAL_GLOSSY, 1e6f},
  };
  for (const Case &c : cases) {
    Fixture f;
    // The switch is set before sampling, as it decides whether the value goes to the sum of its
    // class or to the first sum. The mirror appears with both settings: EVAL_DIFFUSE with passes
    // off, EVAL_GLOSSY with them on.
    f.kg->constants.film.use_light_pass = c.light_passes;
    f.sd->I = c.I;
    // The roughness parameter is left at its default of 0, which is what makes the GGX row a delta
    // lobe.
    int slot = f.Add(c.kind, F3(1, 1, 1), up);
    k::ClosureEvalSums sums;
    // The sums start from values the sampler would not produce, so the rows without a sample can
    // check that neither the switch nor a single sum was touched.
    sums.split_by_class = -5;
    for (float3 &v : sums.value) v = unset;
    float3 omega_in = unset;
    vlt::Differential3 domega;
    float pdf = -7.0f;
    int label = k::bsdf_sample_closure(f.kg.get(), f.sd.get(), slot, c.randu, c.randv, &sums,
                                       &omega_in, &domega, &pdf);
    EXPECT_EQ(label, c.label) << c.name;
    ExpectFloat3(omega_in, c.omega_in, 1e-6f, c.name);
    EXPECT_FLOAT_EQ(pdf, c.pdf) << c.name;
    // Without a value to store, the sampler must leave the caller's sums alone; the pdf and label
    // have been checked by then.
    if (c.sum < 0) {
      EXPECT_EQ(sums.split_by_class, -5) << c.name;
      for (const float3 &v : sums.value) ExpectFloat3(v, unset, 0, c.name);
      continue;
    }
    EXPECT_EQ(sums.split_by_class, c.light_passes) << c.name;
    // With light passes on, the sums of the other classes have to be cleared to 0. With them off,
    // those sums must keep the -9 they started with.
    for (int s = 0; s < k::EVAL_SLOT_COUNT; s++) {
      // Without light passes only the first sum is written.
      float want = s == c.sum ? c.value : (c.light_passes ? 0.0f : -9.0f);
      // The tolerance grows with the value: near 1e6 adjacent floats lie 0.0625 apart, and the
      // allowance there is about 0.1.
      ExpectFloat3(sums.value[s], F3(want, want, want), 1e-7f * std::fabs(want) + 1e-7f,
                   std::string(c.name) + " sum " + std::to_string(s));
    }
  }
}

TEST(ClosureDispatch, SetUpsFresnelAndFrames) {
  // Kinds and flags are given as plain numbers instead of the enum's names, so renumbering a
  // closure or changing the flags of its set-up fails here.
  struct Setup {
    const char *name;
    int (*setup)(vlt::ClosureRecord *);
    int kind;
    int flags;
  } setups[] = {
      {"diffuse", k::bsdf_diffuse_setup, 2, 0xc},
      {"translucent", k::bsdf_translucent_setup, 21, 0xc},
      {"oren-nayar", k::bsdf_oren_nayar_setup, 3, 0xc},
      {"velvet", k::bsdf_velvet_setup, 16, 0xc},
      {"reflection", k::bsdf_reflection_setup, 7, 0x4},
      {"refraction", k::bsdf_refraction_setup, 22, 0x4},
      {"transparent", k::bsdf_transparent_setup, 31, 0x204},
  };
  for (const Setup &s : setups) {
    vlt::ClosureRecord sc;
    // The set-ups for Oren-Nayar and velvet read parameters from the record, so it is zeroed to
    // give them defined input.
    std::memset(&sc, 0, sizeof(sc));
    EXPECT_EQ(s.setup(&sc), s.flags) << s.name;
    EXPECT_EQ(sc.type, s.kind) << s.name;
  }

  // Velvet floors sigma at 0.01 (NaN too); Oren-Nayar clamps its roughness
  // to [0, 1] for A and B but keeps it as given.
  struct Param {
    // For velvet, derived0 is the sigma kept and derived1 its inverse square: 0.01 gives 10000 and
    // 0.5 gives 4. For Oren-Nayar they are A and B. Roughness 2 counts as 1, so both are 1 / (pi +
    // 0.9041297) = 0.2472; NaN counts as 0, so A is 1 / pi and B is 0.
    float given, stored, derived0, derived1;
  } velvet[] = {{0, 0.01f, 0.01f, 10000}, {kNaN, 0.01f, 0.01f, 10000}, {0.5f, 0.5f, 0.5f, 4}},
    oren_nayar[] = {{2, 2, 1 / (3.1415927f + 0.9041297f), 1 / (3.1415927f + 0.9041297f)},
                    {kNaN, kNaN, 1 / 3.1415927f, 0}};
  for (const Param &p : velvet) {
    vlt::ClosureRecord sc;
    k::closure_set_param_float(&sc, VELVET_SIGMA_AT, p.given);
    k::bsdf_velvet_setup(&sc);
    EXPECT_FLOAT_EQ(k::closure_param_float(&sc, VELVET_SIGMA_AT), p.derived0) << p.given;
    EXPECT_FLOAT_EQ(k::closure_param_float(&sc, VELVET_INV_SIGMA2_AT), p.derived1) << p.given;
  }
  for (const Param &p : oren_nayar) {
    vlt::ClosureRecord sc;
    k::closure_set_param_float(&sc, OREN_NAYAR_ROUGHNESS_AT, p.given);
    k::bsdf_oren_nayar_setup(&sc);
    float stored = k::closure_param_float(&sc, OREN_NAYAR_ROUGHNESS_AT);
    // The roughness must come back as given, 2 and not the clamped 1. The NaN row needs the second
    // half of the condition, as NaN == NaN is false.
    EXPECT_TRUE(stored == p.stored || (std::isnan(stored) && std::isnan(p.stored)));
    EXPECT_FLOAT_EQ(k::closure_param_float(&sc, OREN_NAYAR_A_AT), p.derived0) << p.given;
    EXPECT_FLOAT_EQ(k::closure_param_float(&sc, OREN_NAYAR_B_AT), p.derived1) << p.given;
  }

  // At normal incidence F = ((1.5 - 1) / (1.5 + 1))^2 = 0.04, and the sign of the cosine makes no
  // difference. In the last row sin^2 of the refracted angle would be 0.99 / 0.25 = 3.96, above 1,
  // so everything is reflected.
  struct Fresnel {
    float cosi, eta, F;
  } fresnel[] = {{1, 1.5f, 0.04f}, {-1, 1.5f, 0.04f}, {0.1f, 0.5f, 1}};
  for (const Fresnel &c : fresnel) {
    EXPECT_NEAR(k::fresnel_dielectric_cos(c.cosi, c.eta), c.F, 1e-6f) << c.cosi << " " << c.eta;
  }
  struct Refract {
    float3 I;
    float F;
    int inside;
    float3 T;
  } refract[] = {
      {F3(0, 0, 1), 0.04f, 0, F3(0, 0, -1)},
      {F3(0, 0, -1), 0.04f, 1, F3(0, 0, 1)},
      // In the tangent plane counts as behind.
      {F3(1, 0, 0), 1, 1, F3(0, 0, 0)},
  };
  for (const Refract &c : refract) {
    float3 R, T, dRdx, dRdy, dTdx, dTdy, d = F3(0, 0, 0);
    // Preset to a value that is neither of the two answers, so a call that leaves it unwritten
    // fails the comparison.
    int inside = -1;
    float F = k::fresnel_dielectric(1.5f, F3(0, 0, 1), c.I, &R, &T, d, d, &dRdx, &dRdy, &dTdx,
                                    &dTdy, &inside);
    EXPECT_NEAR(F, c.F, 1e-6f);
    EXPECT_EQ(inside, c.inside);
    ExpectFloat3(T, c.T, 1e-6f, "refracted");
  }

  float3 X, Y;
  k::make_orthonormals(F3(0, 0, 1), &X, &Y);
  // X is (z - y, x - z, y - x) of the normal, normalised: (1, -1, 0) over sqrt(2). That vector is
  // zero for a normal with three equal components, which is why the next check uses one.
  ExpectFloat3(X, F3(0.70710677f, -0.70710677f, 0), 1e-7f, "X");
  ExpectFloat3(Y, F3(0.70710677f, 0.70710677f, 0), 1e-7f, "Y");
  // All components equal: the second rule, still a frame.
  float3 n = k::normalized(F3(1, 1, 1));
  k::make_orthonormals(n, &X, &Y);
  EXPECT_NEAR(k::dot_float3(X, n), 0, 1e-6f);
  EXPECT_NEAR(k::dot_float3(Y, n), 0, 1e-6f);
  EXPECT_NEAR(k::dot_float3(X, Y), 0, 1e-6f);
}

TEST(ClosureDispatch, MergeAndRoughnessFloorByLayout) {
  Fixture f;
  k::ShadingPoint *sd = f.sd.get();
  const float3 up = F3(0, 0, 1);
  // The alphas are made different, 0.1 and 0.5, so that the roughness floor applied later can be
  // seen to raise one and leave the other.
  int ggx = f.Add(k::CLOSURE_REFLECTION_GGX, F3(1, 1, 1), up, 0.1f);
  k::closure_set_param_float(&sd->closures[ggx], MICROFACET_ALPHA_Y_AT, 0.5f);
  int ggx_same = f.Add(k::CLOSURE_REFLECTION_GGX, F3(1, 1, 1), up, 0.1f);
  k::closure_set_param_float(&sd->closures[ggx_same], MICROFACET_ALPHA_Y_AT, 0.5f);
  int ggx_extra = f.Add(k::CLOSURE_REFLECTION_GGX, F3(1, 1, 1), up, 0.1f);
  k::closure_set_param_float(&sd->closures[ggx_extra], MICROFACET_ALPHA_Y_AT, 0.5f);
  // An extra block takes a slot in the same closure array, and its contents are reached here
  // through that slot's weight. The closure refers to it by slot number only.
  int block = k::closure_alloc_extra(sd, 16);
  sd->closures[block].weight = F3(0.2f, 0.3f, 0.4f);
  k::closure_set_param_int(&sd->closures[ggx_extra], MICROFACET_EXTRA_AT, block);
  int ggx_extra_same = f.Add(k::CLOSURE_REFLECTION_GGX, F3(1, 1, 1), up, 0.1f);
  k::closure_set_param_float(&sd->closures[ggx_extra_same], MICROFACET_ALPHA_Y_AT, 0.5f);
  // A second block with equal contents in another slot: the merge has to compare what the blocks
  // hold, not their numbers, for the pair to count as the same.
  int block2 = k::closure_alloc_extra(sd, 16);
  sd->closures[block2].weight = F3(0.2f, 0.3f, 0.4f);
  k::closure_set_param_int(&sd->closures[ggx_extra_same], MICROFACET_EXTRA_AT, block2);
  int transparent_a = f.Add(k::CLOSURE_TRANSPARENT, F3(1, 1, 1), up);
  // Weight and normal both differ from the first transparent closure, and the two must still
  // merge, since the normal has no bearing on light that passes straight on.
  int transparent_b = f.Add(k::CLOSURE_TRANSPARENT, F3(0.5f, 0, 0), F3(1, 0, 0));
  int diffuse = f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), up);
  int diffuse_same = f.Add(k::CLOSURE_DIFFUSE, F3(0.2f, 0.2f, 0.2f), up);
  // The NaN component must not count as a difference from the plain normal; diffuse_other, whose
  // normal really differs, shows that normals are compared.
  int diffuse_nan = f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), F3(0, kNaN, 1));
  int diffuse_other = f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), F3(0, 1, 0));
  int velvet = f.Add(k::CLOSURE_VELVET, F3(1, 1, 1), up, 0.5f);
  int velvet_other = f.Add(k::CLOSURE_VELVET, F3(1, 1, 1), up, 0.25f);
  // Two emission closures equal in every parameter, which are nevertheless expected to stay apart.
  int emission_a = f.Add(k::CLOSURE_EMISSION, F3(1, 1, 1), up);
  int emission_b = f.Add(k::CLOSURE_EMISSION, F3(1, 1, 1), up);
  struct Case {
    int a, b;
    bool mergeable;
  } cases[] = {
      {ggx, ggx_same, true},
      {ggx, ggx_extra, false},
      {ggx_extra, ggx, false},
      {ggx_extra, ggx_extra_same, true},
      {transparent_a, transparent_b, true},
      {diffuse, diffuse_same, true},
      {diffuse, diffuse_nan, true},
      {diffuse, diffuse_other, false},
      {velvet, velvet_other, false},
      {emission_a, emission_b, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(k::closures_mergeable(sd, c.a, c.b), c.mergeable) << c.a << " " << c.b;
  }
  // One channel of one block changes from 0.4 to 0.5, and the pair that merged above no longer
  // does.
  sd->closures[block2].weight = F3(0.2f, 0.3f, 0.5f);
  EXPECT_FALSE(k::closures_mergeable(sd, ggx_extra, ggx_extra_same));

  int mirror = f.Add(k::CLOSURE_REFLECTION_SHARP, F3(1, 1, 1), up, 0.0f);
  // A NaN floor must raise nothing, so alpha_x stays at 0.1. The floor of 0.3 that follows lifts
  // 0.1 to 0.3 and leaves 0.5 alone.
  k::shading_point_roughness_floor(f.kg.get(), sd, kNaN);
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[ggx], MICROFACET_ALPHA_X_AT), 0.1f);
  k::shading_point_roughness_floor(f.kg.get(), sd, 0.3f);
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[ggx], MICROFACET_ALPHA_X_AT), 0.3f);
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[ggx], MICROFACET_ALPHA_Y_AT), 0.5f);
  // The sharp mirror stores an alpha as well, but it must stay 0 or the floor would write a
  // roughness into a delta lobe.
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[mirror], MICROFACET_ALPHA_X_AT), 0.0f);
  // The velvet's sigma sits where a microfacet's alpha_x would.
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[velvet], VELVET_SIGMA_AT), 0.5f);
  // A sigma of 0.25 lies below the floor of 0.3, so this value would change if the floor went by
  // parameter position without looking at the kind.
  EXPECT_FLOAT_EQ(k::closure_param_float(&sd->closures[velvet_other], VELVET_SIGMA_AT), 0.25f);
  ExpectFloat3(k::closure_param_float3(&sd->closures[diffuse], CLOSURE_N_AT), up, 0, "diffuse");
}

TEST(ClosurePoint, PickBySampleWeight) {
  // A diffuse closure of sample weight 1 before a translucent one of 3: the
  // label tells which was sampled.
  struct Case {
    // The pick is scaled by the total weight of 4: 0.2 gives 0.8, inside the first closure's share
    // of 1, while 0.3 gives 1.2 and falls to the second. A pick of 1 reaches the total and must
    // still end on the last closure; NaN ends on the first.
    float pick;
    int label;
  } cases[] = {{0.2f, 6}, {0.3f, 5}, {1.0f, 5}, {0.0f, 6}, {kNaN, 6}};
  for (const Case &c : cases) {
    Fixture f;
    f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), F3(0, 0, 1));
    f.Add(k::CLOSURE_TRANSLUCENT, F3(3, 3, 3), F3(0, 0, 1));
    // The pick travels in the shading point and not as an argument, so it has to be set before the
    // sampling call.
    f.sd->closure_pick = c.pick;
    k::ClosureEvalSums sums;
    float3 omega_in;
    vlt::Differential3 domega;
    float pdf = -7.0f;
    EXPECT_EQ(k::bsdf_sample_shading_point(f.kg.get(), f.sd.get(), 0.3f, 0.4f, &sums, &omega_in,
                                           &domega, &pdf),
              c.label)
        << c.pick;
    // Both lobes sit on opposite sides, so the other one adds no pdf.
    float own = std::fabs(omega_in.z) * kInvPi;
    // The pdf of the sampled lobe, cosine over pi, is scaled by its share of the sample weight:
    // 1/4 for the diffuse closure and 3/4 for the translucent one.
    EXPECT_NEAR(pdf, own * (c.label == 6 ? 1.0f : 3.0f) / 4.0f, 1e-6f) << c.pick;
  }

  // No sample: no closures (an earlier shader's slot left behind must not be
  // sampled), only closures without a sample, or no BSDF among several.
  struct Empty {
    const char *name;
    int closures;
    int kind;
  } empties[] = {{"none left", 0, k::CLOSURE_DIFFUSE},
                 {"one emission", 1, k::CLOSURE_EMISSION},
                 {"two emissions", 2, k::CLOSURE_EMISSION},
                 {"two holdouts", 2, k::CLOSURE_HOLDOUT}};
  for (const Empty &e : empties) {
    Fixture f;
    f.Add(e.kind, F3(1, 1, 1), F3(0, 0, 1));
    f.Add(e.kind, F3(1, 1, 1), F3(0, 0, 1));
    // Two closures are stored in all rows and the count is then cut back. With a count of 0 the
    // diffuse records are still in the array, and only the count keeps them from being sampled.
    f.sd->closure_count = e.closures;
    f.sd->closure_pick = 0.5f;
    k::ClosureEvalSums sums;
    sums.split_by_class = -5;
    float3 omega_in;
    vlt::Differential3 domega;
    float pdf = -7.0f;
    EXPECT_EQ(k::bsdf_sample_shading_point(f.kg.get(), f.sd.get(), 0.3f, 0.4f, &sums, &omega_in,
                                           &domega, &pdf),
              0)
        << e.name;
    // The pdf must be written as 0 on this path, while the sums keep what the caller had in them.
    EXPECT_EQ(pdf, 0.0f) << e.name;
    EXPECT_EQ(sums.split_by_class, -5) << e.name;
  }
}

TEST(ClosurePoint, ResponseWithMisAndBranched) {
  const float3 omega_in = k::normalized(F3(0, 0.6f, 0.8f));
  // The diffuse closure sees omega_in at cosine 0.8. The tilted closure's normal is omega_in
  // itself, so its value and pdf are the full 1 / pi.
  const float c = 0.8f * kInvPi;
  for (int branched = 0; branched < 2; branched++) {
    Fixture f;
    f.kg->constants.film.use_light_pass = 1;
    f.Add(k::CLOSURE_DIFFUSE, F3(1, 2, 3), F3(0, 0, 1));
    int tilted = f.Add(k::CLOSURE_SUBSURFACE_DIFFUSE, F3(2, 2, 2), F3(0, 0.6f, 0.8f));
    f.Add(k::CLOSURE_TRANSPARENT, F3(1, 1, 1), F3(0, 0, 1));
    f.Add(k::CLOSURE_TRANSLUCENT, F3(1, 1, 1), F3(0, 0, 1));
    const float p_diffuse = c, p_tilted = kInvPi;
    const float v_tilted = kInvPi;
    // Sample weights 2, 2, 1, 1.
    const float combined = (p_diffuse * 2 + p_tilted * 2) / 6.0f;
    k::ClosureEvalSums sums;
    float pdf;
    k::bsdf_eval_start(&sums, 0, F3(0, 0, 0), 1);
    // No closure is skipped (-1) and the running totals start at 0. The transparent and
    // translucent closures add no pdf in this direction but still count in the weights: (0.8 * 2 +
    // 1 * 2) / 6 = 0.6, over pi.
    k::bsdf_eval_others(f.kg.get(), f.sd.get(), omega_in, &pdf, -1, &sums, 0, 0);
    EXPECT_NEAR(pdf, combined, 1e-7f);
    // This is the call as made after sampling: the sampled closure is skipped, and its weighted
    // pdf and its weight come in as the starting totals, 1 and 1 here. The weights then add up to
    // 1 + 2 + 1 + 1 = 5.
    k::bsdf_eval_others(f.kg.get(), f.sd.get(), omega_in, &pdf, tilted, &sums, 1.0f, 1.0f);
    EXPECT_NEAR(pdf, (1.0f + p_diffuse * 2) / 5.0f, 1e-7f);

    // The light pdf equal to the closures': MIS halves every sum but the
    // transparent one; branched, each closure meets the light on its own pdf.
    float light = combined;
    k::bsdf_eval_all(f.kg.get(), f.sd.get(), omega_in, &sums, light, true, branched != 0);
    // The power heuristic, light^2 / (light^2 + pdf^2). In units of 1 / pi the light has 0.6, so
    // the branched weights are 0.36 / (0.36 + 0.64) = 0.36 for the diffuse closure and 0.36 / 1.36
    // = 0.265 for the tilted one.
    float w_diffuse = branched ? light * light / (light * light + p_diffuse * p_diffuse) : 0.5f;
    float w_tilted = branched ? light * light / (light * light + p_tilted * p_tilted) : 0.5f;
    std::string b = branched ? "branched" : "plain";
    EXPECT_EQ(sums.split_by_class, 1);
    ExpectFloat3(sums.value[k::EVAL_DIFFUSE], k::scale_float3(F3(1, 2, 3), c * w_diffuse), 1e-6f,
                 b + " diffuse");
    ExpectFloat3(sums.value[k::EVAL_SUBSURFACE], k::scale_float3(F3(2, 2, 2), v_tilted * w_tilted), 1e-6f,
                 b + " subsurface");
    for (int s : {k::EVAL_GLOSSY, k::EVAL_TRANSMISSION, k::EVAL_TRANSPARENT, k::EVAL_VOLUME}) {
      ExpectFloat3(sums.value[s], F3(0, 0, 0), 0, b + " others");
    }
    // Without MIS the light's pdf must not enter the result, so both modes give the full value.
    k::bsdf_eval_all(f.kg.get(), f.sd.get(), omega_in, &sums, light, false, branched != 0);
    ExpectFloat3(sums.value[k::EVAL_DIFFUSE], k::scale_float3(F3(1, 2, 3), c), 1e-6f,
                 b + " without MIS");
  }
}

TEST(ClosurePoint, Summaries) {
  const float3 up = F3(0, 0, 1);
  struct Alpha {
    const char *name;
    float3 transparent;
    int flags;
    float3 alpha;
  } alphas[] = {
      {"partly", F3(0.25f, 0.5f, 1), 0, F3(0.75f, 0.5f, 0)},
      {"volume only", F3(0, 0, 0), k::SHADER_FLAG_VOLUME_ONLY, F3(0, 0, 0)},
      {"out of range", F3(-1, 2, kNaN), 0, F3(1, 0, 0)},
  };
  for (const Alpha &a : alphas) {
    Fixture f;
    f.sd->flags = a.flags;
    f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), up);
    int slot = f.Add(k::CLOSURE_TRANSPARENT, F3(1, 1, 1), up);
    // The weight under test is written straight into the record, so zero, negative and NaN
    // channels do not have to pass through the allocation.
    f.sd->closures[slot].weight = a.transparent;
    // Alpha is 1 minus the transparent weight, clamped: -1 gives 2 and then 1, 2 gives -1 and then
    // 0, and NaN ends at 0. The volume-only flag forces 0 where the formula would give 1.
    ExpectFloat3(k::shading_point_alpha(f.kg.get(), f.sd.get()), a.alpha, 1e-7f, a.name);
  }

  struct Emission {
    float3 I;
    float3 emitted;
  } emissions[] = {{up, F3(2, 2, 2)}, {F3(0, 0, -1), F3(2, 2, 2)}, {F3(1, 0, 0), F3(0, 0, 0)}};
  // Both sides of the surface emit and the edge-on view does not. The diffuse closure beside the
  // emission must add nothing.
  for (const Emission &e : emissions) {
    Fixture f;
    f.sd->I = e.I;
    f.Add(k::CLOSURE_EMISSION, F3(2, 2, 2), up);
    f.Add(k::CLOSURE_DIFFUSE, F3(1, 1, 1), up);
    ExpectFloat3(k::shading_point_emission(f.kg.get(), f.sd.get()), e.emitted, 0, "emission");
  }

  // Colours by class; kind 30 is subsurface colour but no subsurface
  // closure for the summary.
  Fixture f;
  k::ShadingPoint *sd = f.sd.get();
  const float3 n = k::normalized(F3(1, 0, 1));
  f.Add(k::CLOSURE_DIFFUSE, F3(0.6f, 0.6f, 0.6f), n);
  f.Add(k::CLOSURE_OREN_NAYAR, F3(0.1f, 0, 0), n, 0.5f);
  f.Add(k::CLOSURE_REFLECTION_SHARP, F3(0, 0.5f, 0), up);
  f.Add(k::CLOSURE_TRANSLUCENT, F3(0, 0, 0.25f), up);
  f.Add(k::CLOSURE_REFRACTION_SHARP, F3(0, 0, 0.5f), up);
  f.Add(k::CLOSURE_SUBSURFACE_DIFFUSE, F3(0.3f, 0, 0), up);
  f.Add(k::CLOSURE_HOLDOUT, F3(0.5f, 0.5f, 0.5f), up);
  // Both diffuse-type closures add up, 0.6 + 0.1 in red. Further down, the translucent 0.25 and
  // the refraction 0.5 add up to the transmission colour of 0.75.
  ExpectFloat3(k::shading_point_diffuse_color(f.kg.get(), sd), F3(0.7f, 0.6f, 0.6f), 1e-7f,
               "diffuse");
  ExpectFloat3(k::shading_point_glossy_color(f.kg.get(), sd), F3(0, 0.5f, 0), 0, "glossy");
  ExpectFloat3(k::shading_point_transmission_color(f.kg.get(), sd), F3(0, 0, 0.75f), 0,
               "transmission");
  ExpectFloat3(k::shading_point_subsurface_color(f.kg.get(), sd), F3(0.3f, 0, 0), 0,
               "subsurface");
  ExpectFloat3(k::shading_point_holdout(f.kg.get(), sd), F3(0.5f, 0.5f, 0.5f), 0, "holdout");
  float3 normal;
  float blur = -7.0f;
  // With no closure that qualifies, the outputs are still written: blur goes from -7 to 0 and the
  // normal falls back to the shading normal.
  ExpectFloat3(k::shading_point_subsurface_summary(sd, &normal, &blur), F3(0, 0, 0), 0,
               "summary");
  EXPECT_EQ(blur, 0.0f);
  ExpectFloat3(normal, up, 0, "summary normal");

  // AO: the diffuse-type closures scaled by the factor, normals by signed
  // mean weight; without any the shading normal.
  float3 ao_normal;
  ExpectFloat3(k::shading_point_ao_color(f.kg.get(), sd, 0.5f, &ao_normal),
               F3(0.35f, 0.3f, 0.3f), 1e-7f, "ao");
  // The subsurface closure in the same point has the normal up, so the result would lean away from
  // n if it took part in the average.
  ExpectFloat3(ao_normal, n, 1e-6f, "ao normal");
  Fixture g;
  g.Add(k::CLOSURE_TRANSLUCENT, F3(1, 1, 1), n);
  ExpectFloat3(k::shading_point_ao_color(g.kg.get(), g.sd.get(), 0.5f, &ao_normal), F3(0, 0, 0),
               0, "no ao");
  ExpectFloat3(ao_normal, up, 0, "no ao normal");

  // Two subsurface closures: blur and normal weighted by |mean weight|.
  Fixture s;
  for (int i = 0; i < 2; i++) {
    // Add has no case for this kind, so the record goes in as kind 0 and receives its type and
    // parameters by hand. The second weight is negative, with a mean of -1/3.
    int slot = s.Add(k::CLOSURE_NONE, i == 0 ? F3(3, 0, 0) : F3(0, -1, 0), up);
    vlt::ClosureRecord *sc = &s.sd->closures[slot];
    sc->type = k::CLOSURE_SUBSURFACE_BURLEY;
    k::closure_set_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT, i == 0 ? 0.2f : 0.6f);
    k::closure_set_param_float3(sc, SUBSURFACE_N_AT, i == 0 ? up : F3(1, 0, 0));
  }
  ExpectFloat3(k::shading_point_subsurface_summary(s.sd.get(), &normal, &blur), F3(3, -1, 0), 0,
               "summary sum");
  // The means are 1 and 1/3 in magnitude, so blur is (0.2 + 0.2) / (4/3) = 0.3. The colour sum
  // above keeps its sign, with -1 in green.
  EXPECT_NEAR(blur, (0.2f * 1 + 0.6f / 3) / (1 + 1.0f / 3), 1e-6f);
  ExpectFloat3(normal, k::normalized(F3(1.0f / 3, 0, 1)), 1e-6f, "summary normal");
}

}  // namespace
