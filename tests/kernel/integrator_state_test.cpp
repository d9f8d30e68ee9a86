// Path state, Russian roulette and the radiance accumulator of the path
// integrator, on hand-set constants.

#include <gtest/gtest.h>

#include <math.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "render/sobol.h"

namespace vlt {
namespace integrator_state_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace integrator_state_test
}  // namespace vlt

namespace {

namespace k = vlt::integrator_state_test;
using k::BounceState;
using vlt::float3;
using vlt::KernelContext;
using k::RadianceAccumulator;

// Every test builds its own context on the heap, so constants changed in one test cannot leak into
// another. The zero fill leaves the Sobol direction pointer null, so a test that draws random
// numbers has to call BindDirections first.
std::unique_ptr<KernelContext> Context() {
  std::unique_ptr<KernelContext> kg(new KernelContext);
  std::memset(kg.get(), 0, sizeof(KernelContext));
  vlt::IntegratorConstants &c = kg->constants.integrator;
  // Stored as settings + 1: limits 0..100, roulette from min 0.
  c.min_bounce = 1;
  c.max_bounce = c.max_diffuse_bounce = c.max_glossy_bounce = 101;
  c.max_transmission_bounce = c.max_volume_bounce = 101;
  c.transparent_min_bounce = 1;
  c.transparent_max_bounce = 101;
  // The clamps are stored as three times the limit, because they are compared with the sum of the
  // three channels. FLT_MAX therefore leaves ordinary finite samples unscaled until a test lowers
  // it.
  c.sample_clamp_direct = c.sample_clamp_indirect = FLT_MAX;
  return kg;
}

// The start values of a camera path (the volume stack aside).
BounceState CameraState() {
  BounceState s;
  std::memset(&s, 0, sizeof(s));
  s.flags = vlt::RKF_CAMERA | vlt::RKF_NO_EMISSION_MIS;
  // A path's own dimensions begin at 8, and each real bounce moves the base on by 12, so the first
  // bounce ends at 20.
  s.dimension_base = 8;
  s.sample_count = 1;
  s.smallest_bsdf_pdf = FLT_MAX;
  // The zero fill alone would leave shader 0 here, which reads as a real entry. The value -1 marks
  // the end of the stack, so this one is empty.
  s.volume_entries[0].shader = -1;
  return s;
}

float3 F3(float x, float y, float z) { return k::make_float3(x, y, z); }

// The comparison is exact, so callers pick inputs whose results floats can hold without rounding.
// A NaN in v fails, because NaN equals nothing, itself included.
void ExpectF3(float3 v, float x, float y, float z, const char *what) {
  EXPECT_EQ(v.x, x) << what;
  EXPECT_EQ(v.y, y) << what;
  EXPECT_EQ(v.z, z) << what;
}

TEST(IntegratorPathState, InitStartsACameraPath) {
  auto kg = Context();
  kg->constants.integrator.aa_samples = 16;
  kg->constants.background.volume_shader = 7;
  std::unique_ptr<k::ShadingPoint> scratch(new k::ShadingPoint);
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  const k::SampleHash hash = 0xdeadbeefu;
  for (int volumes = 0; volumes < 2; volumes++) {
    kg->constants.integrator.scene_has_volumes = volumes;
    BounceState s;
    // The fill pattern stands in for stale memory: a field that the init call forgets to write
    // keeps 0x5a bytes and fails its check below.
    std::memset(&s, 0x5a, sizeof(s));
    // Keeps the filled seed, so that the run without volumes can prove that init did not write it.
    const uint32_t untouched = s.volume_lcg;
    k::bounce_state_init(kg.get(), scratch.get(), &s, &hash, 5, &ray);
    EXPECT_EQ(s.flags, 0x1001u);
    EXPECT_EQ(s.dimension_base, 8);
    EXPECT_EQ(s.sample_index, 5);
    EXPECT_EQ(s.sample_count, 16);
    // One check covers all six counters: a single one left at its fill pattern makes the sum
    // nonzero.
    EXPECT_EQ(s.bounces + s.diffuse_bounces + s.glossy_bounces + s.transmission_bounces +
                  s.transparent_bounces + s.volume_bounces,
              0);
    EXPECT_EQ(s.smallest_bsdf_pdf, FLT_MAX);
    EXPECT_EQ(s.last_bsdf_pdf, 0.0f);
    EXPECT_EQ(s.distance_since_bounce, 0.0f);
    if (volumes) {
      // The camera is outside every volume: the world's alone.
      EXPECT_EQ(s.volume_entries[0].object, -1);
      EXPECT_EQ(s.volume_entries[0].shader, 7);
      EXPECT_EQ(s.volume_entries[1].shader, -1);
      // The seed mixes the pixel hash with sample index 5 in unsigned arithmetic, which wraps
      // modulo 2^32 by definition, so the expected value is exact.
      EXPECT_EQ(s.volume_lcg, 0xdeadbeefu * 1103515245u + 5u * 1744908073u + 12345u);
    }
    else {
      EXPECT_EQ(s.volume_entries[0].shader, -1);
      EXPECT_EQ(s.volume_lcg, untouched);
    }
  }
}

// Advances a fresh state once per row and compares flags, counters and dimension base. A
// transparent pass (0x21) is no bounce: it raises only its own counter, keeps bit 0x1 and leaves
// the base alone. The other rows end without bit 0x1, count one bounce and step the base by 12.
TEST(IntegratorPathState, AdvanceFollowsTheLabelTable) {
  struct Case {
    int label;
    uint32_t start, flags;
    int transparent_shadows;
    // bounces, diffuse, glossy, transmission, transparent, volume; base step.
    int counters[6], base;
  };
  // In the 0x06 row, 0x1001 becomes 0x200A: the camera bit 0x1 and the no-MIS bit 0x1000 go, and
  // the reflect and diffuse bits come in. Bit 0x2000, set by the diffuse and volume rows, survives
  // a later glossy or singular bounce, as in 0x200A to 0x3034. The singular rows set 0x1000 again.
  const Case cases[] = {
      {0x21, 0x1001, 0x1041, 0, {0, 0, 0, 0, 1, 0}, 0},
      // With transparent shadows the no-MIS bit keeps what it was.
      {0x21, 0x0001, 0x0041, 1, {0, 0, 0, 0, 1, 0}, 0},
      {0x40, 0x3049, 0x2400, 0, {1, 0, 0, 0, 0, 1}, 12},
      {0x06, 0x1001, 0x200A, 0, {1, 1, 0, 0, 0, 0}, 12},
      {0x0A, 0x2448, 0x2012, 0, {1, 0, 1, 0, 0, 0}, 12},
      {0x12, 0x1001, 0x1032, 0, {1, 0, 1, 0, 0, 0}, 12},
      // Translucency counts as a transmission but sets the diffuse flags.
      {0x05, 0x1001, 0x200C, 0, {1, 0, 0, 1, 0, 0}, 12},
      {0x09, 0x1032, 0x0014, 0, {1, 0, 0, 1, 0, 0}, 12},
      {0x11, 0x200A, 0x3034, 0, {1, 0, 0, 1, 0, 0}, 12},
  };
  auto kg = Context();
  for (const Case &c : cases) {
    kg->constants.integrator.transparent_shadows = c.transparent_shadows;
    BounceState s = CameraState();
    s.flags = c.start;
    k::bounce_state_advance(kg.get(), &s, c.label);
    // The order must match that of Case::counters, since the loop below compares the two by index.
    const int got[6] = {s.bounces,          s.diffuse_bounces,     s.glossy_bounces,
                        s.transmission_bounces, s.transparent_bounces, s.volume_bounces};
    EXPECT_EQ(s.flags, c.flags) << std::hex << c.label;
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(got[i], c.counters[i]) << std::hex << c.label << " counter " << i;
    }
    EXPECT_EQ(s.dimension_base, 8 + c.base) << std::hex << c.label;
  }
}

// The visibility mask is not the raw flag word. A diffuse reflection from the camera leaves flags
// 0x200A, but the mask is 0xA, and a glossy transmission gives 0x4 without the 0x10 bit that the
// flags hold.
TEST(IntegratorPathState, VisibilityOfTheNextRay) {
  auto kg = Context();
  struct Case {
    int label;
    uint32_t mask;
  };
  // Glossy and singular transmission, a phase bounce, a diffuse reflection.
  const Case cases[] = {{0x09, 0x4}, {0x11, 0x24}, {0x40, 0x408}, {0x06, 0xA}};
  for (const Case &c : cases) {
    BounceState s = CameraState();
    k::bounce_state_advance(kg.get(), &s, c.label);
    EXPECT_EQ(k::bounce_state_visibility(&s), c.mask) << std::hex << c.label;
  }
}

// survival_probability is asked before each advance, as a path would do at a hit: 0 ends the path,
// 1 carries on without a random choice, and a value between is the roulette chance. The blocks
// share one set of constants, so a limit set in one stays in force until it is set again.
TEST(IntegratorPathState, BounceLimitsAndRouletteStart) {
  auto kg = Context();
  vlt::IntegratorConstants &c = kg->constants.integrator;
  const float3 half = F3(0.5f, 0.5f, 0.5f);

  // max_bounce 0: the camera hit goes on without roulette, the next hit ends.
  c.max_bounce = 1;
  BounceState s = CameraState();
  EXPECT_EQ(k::survival_probability(kg.get(), &s, half), 1.0f);
  k::bounce_state_advance(kg.get(), &s, 0x06);
  EXPECT_EQ(k::survival_probability(kg.get(), &s, half), 0.0f);

  // min_bounce 0: roulette first applies after two bounces.
  c.max_bounce = 101;
  s = CameraState();
  k::bounce_state_advance(kg.get(), &s, 0x06);
  EXPECT_EQ(k::survival_probability(kg.get(), &s, half), 1.0f);
  k::bounce_state_advance(kg.get(), &s, 0x06);
  // The chance is the mean of the throughput channels, here (0.5 + 0.5 + 0.5) / 3.
  EXPECT_EQ(k::survival_probability(kg.get(), &s, half), 0.5f);

  // Each per-kind limit ends the path by itself.
  int BounceState::*counters[] = {&BounceState::diffuse_bounces, &BounceState::glossy_bounces,
                                  &BounceState::volume_bounces,
                                  &BounceState::transmission_bounces};
  // These are stored values, compared directly with the counters: 4 reaches the limit of 4.
  // max_bounce stays at 101 and bounces at 0, so the overall limit plays no part.
  c.max_diffuse_bounce = c.max_glossy_bounce = c.max_volume_bounce = 4;
  c.max_transmission_bounce = 4;
  for (auto counter : counters) {
    s = CameraState();
    s.flags = vlt::RKF_REFLECT;
    s.*counter = 4;
    EXPECT_EQ(k::survival_probability(kg.get(), &s, half), 0.0f);
  }

  // 20 sheets with transparent_max_bounce 8: the tenth sheet's test ends
  // the path; the first is tested with the ordinary bounds.
  c.transparent_max_bounce = 9;
  s = CameraState();
  int ended_at = 0;
  for (int sheet = 1; sheet <= 20 && !ended_at; sheet++) {
    if (k::survival_probability(kg.get(), &s, F3(1, 1, 1)) == 0.0f) {
      ended_at = sheet;
    }
    k::bounce_state_advance(kg.get(), &s, 0x21);
  }
  EXPECT_EQ(ended_at, 10);
  // However many sheets it has crossed, the ray still counts as a camera ray.
  EXPECT_EQ(s.flags & vlt::RKF_CAMERA, uint32_t(vlt::RKF_CAMERA));
}

// Sobol directions for a given number of dimensions, sized exactly so that
// a read past them is an address error.
std::vector<uint32_t> Directions(int dimensions) {
  // Each dimension takes 32 direction words, one for each bit of the sample index.
  std::vector<uint32_t> d(size_t(dimensions) * 32);
  vlt::sobol_generate_direction_vectors(d.data(), dimensions);
  return d;
}

// The context only borrows the pointer, so the vector must outlive every draw and must not be
// resized in between. width counts words while sobol_dimensions counts dimensions: 64 dimensions
// give a width of 2048.
void BindDirections(KernelContext *kg, const std::vector<uint32_t> &d) {
  kg->__sobol_directions.data = d.data();
  kg->__sobol_directions.width = int(d.size());
  kg->constants.integrator.sobol_dimensions = int(d.size() / 32);
}

// Roulette must be unbiased: killed paths count as zero and survivors are divided by their chance,
// so the average over many samples has to equal the original throughput in every channel.
TEST(IntegratorPathState, RouletteKeepsTheMeanThroughput) {
  auto kg = Context();
  std::vector<uint32_t> directions = Directions(64);
  BindDirections(kg.get(), directions);
  BounceState s = CameraState();
  // Two bounces are past the stored minimum of 1, so roulette applies. The dimension base is still
  // 8, because the counter is set by hand and not through an advance.
  s.bounces = 2;
  const int n = 100000;
  const float3 t = F3(0.3f, 0.5f, 0.7f);
  double sum[3] = {0, 0, 0};
  int survived = 0;
  k::SampleHash hash = 0x9e3779b9u;
  for (int i = 0; i < n; i++) {
    // Only the index changes; hash and dimension stay fixed, so the draws are successive points of
    // one sequence and the test gives the same result on every run.
    s.sample_index = i;
    s.sample_count = n;
    // A fresh copy is needed each time, because the call rescales a survivor's throughput in
    // place.
    float3 v = t;
    if (k::russian_roulette_survives(kg.get(), &hash, &s, &v, 1)) {
      survived++;
      sum[0] += v.x;
      sum[1] += v.y;
      sum[2] += v.z;
    }
  }
  // Each channel is t/p with probability p = 0.5: sigma of the mean is
  // t/p sqrt(p (1 - p) / n).
  const double expected[3] = {0.3, 0.5, 0.7};
  for (int c = 0; c < 3; c++) {
    // For the first channel this is 0.3 / 0.5 * sqrt(0.25 / 100000), about 0.00095, so the mean
    // may be off by about 0.0028.
    double sigma = expected[c] / 0.5 * std::sqrt(0.25 / n);
    EXPECT_NEAR(sum[c] / n, expected[c], 3.0 * sigma) << c;
  }
  EXPECT_NEAR(survived, n / 2, 3.0 * std::sqrt(0.25 * n));

  // A branch that stands for 8 samples: throughput 0.05 survives with
  // probability 0.4, not 0.05, and comes back as 0.05 / 0.4.
  survived = 0;
  // Written as a channel sum times a rounded third instead of a plain 0.4f, so that it rounds as
  // the kernel's average does; the check in the loop is exact. The 0.4f itself is 0.05f * 8
  // without error, since 8 is a power of two.
  const float p = (0.4f + 0.4f + 0.4f) * 0.33333334f;
  for (int i = 0; i < n; i++) {
    s.sample_index = i;
    float3 v = F3(0.05f, 0.05f, 0.05f);
    if (k::russian_roulette_survives(kg.get(), &hash, &s, &v, 8)) {
      survived++;
      // An ASSERT stops at the first mismatch instead of reporting up to 100000 of them. The
      // factor is a reciprocal, because multiplying by 1 / p can round differently from dividing
      // by p.
      ASSERT_EQ(v.x, 0.05f * (1.0f / p));
    }
  }
  // The variance per sample is 0.4 * 0.6 = 0.24, which allows about 465 either way around 40000.
  // Ignoring the 8 would leave only about 5000 survivors.
  EXPECT_NEAR(survived, 0.4 * n, 3.0 * std::sqrt(0.24 * n));
}

TEST(IntegratorPathState, RouletteEdgesDrawNothing) {
  // No direction table: any draw would read through a null pointer.
  auto kg = Context();
  BounceState s = CameraState();
  // Past the minimum bounce, so the throughput itself decides the outcome and not the early rule
  // that lets every path go on.
  s.bounces = 2;
  k::SampleHash hash = 1;
  struct Case {
    float3 throughput;
    bool survives;
    float3 after;
  };
  // The chances here are 0, NaN or at least 1, so the outcome is settled without a random number.
  // For (3, 1.5, 0) the mean is 1.5, and dividing by it would darken the path to (2, 1, 0).
  const Case cases[] = {
      {F3(0, 0, 0), false, F3(0, 0, 0)},
      {F3(NAN, 0, 0), false, F3(NAN, 0, 0)},
      {F3(1, 1, 1), true, F3(1, 1, 1)},
      // A mean above 1 keeps its throughput: dividing by it would lose light.
      {F3(3, 1.5f, 0), true, F3(3, 1.5f, 0)},
  };
  for (const Case &c : cases) {
    float3 v = c.throughput;
    EXPECT_EQ(k::russian_roulette_survives(kg.get(), &hash, &s, &v, 1), c.survives) << c.throughput.x;
    // The after value is checked only for survivors. In the NaN row an exact comparison would fail
    // even on an unchanged throughput.
    if (c.survives) {
      ExpectF3(v, c.after.x, c.after.y, c.after.z, "throughput");
    }
  }
}

// A transparent pass leaves the dimension base at 8, so without an extra shift each sheet would
// get the same number for its closure pick, and stacked sheets would all decide alike. The
// decision draw therefore moves by 12 per pass, through dimensions 10, 22 and 34, while the light
// and BSDF draws stay at 11, 8 and 9.
TEST(IntegratorPathState, TransparentPassesMoveOnlyTheRepeatedDecisions) {
  auto kg = Context();
  std::vector<uint32_t> directions = Directions(64);
  BindDirections(kg.get(), directions);
  BounceState s = CameraState();
  s.sample_index = 3;
  s.sample_count = 16;
  k::SampleHash hash = 0x12345678u;
  for (int pass = 0; pass < 3; pass++) {
    // The reference value for an absolute dimension, taken straight from the sampler with the same
    // hash, index and sample count as the path state.
    auto draw = [&](int d) { return k::sample_1d(kg.get(), &hash, 3, 16, d); };
    EXPECT_EQ(k::path_sample_1d_decision(kg.get(), &hash, &s, k::SAMPLE_CLOSURE_PICK),
              draw(8 + 2 + 12 * pass))
        << pass;
    EXPECT_EQ(k::path_sample_1d(kg.get(), &hash, &s, k::SAMPLE_LIGHT_PICK), draw(8 + 3)) << pass;
    float u, v;
    k::path_sample_2d(kg.get(), &hash, &s, k::SAMPLE_BSDF_U, &u, &v);
    EXPECT_EQ(u, draw(8));
    EXPECT_EQ(v, draw(9));
    k::bounce_state_advance(kg.get(), &s, 0x21);
  }
}

TEST(IntegratorPathState, DimensionsPastTheTableWrapIntoIt) {
  // Four dimensions uploaded; a deep path asks for dimension 60011.
  auto kg = Context();
  std::vector<uint32_t> directions = Directions(4);
  BindDirections(kg.get(), directions);
  k::SampleHash hash = 0;
  // This is 60011, and 60011 % 4 = 3, the last dimension of the small table. Used unwrapped, it
  // would read far past the 128 words.
  const int deep = 8 + 12 * 5000 + 3;
  EXPECT_EQ(k::sobol_value(kg.get(), 77, deep), k::sobol_value(kg.get(), 77, deep % 4));
  float x = k::sample_1d(kg.get(), &hash, 5, 16, deep);
  EXPECT_TRUE(x >= 0.0f && x < 1.0f);
}

// ---- Radiance accumulator -------------------------------------------------

RadianceAccumulator Reset(int split) {
  RadianceAccumulator L;
  // Bytes of 0x7f make each float about 3.4e38, finite but huge, so a field that the reset skips
  // cannot pass for zero.
  std::memset(&L, 0x7f, sizeof(L));
  k::radiance_reset(&L, split);
  return L;
}

// Starts the sums with one closure value. The kind picks the slot: 2 lands in the diffuse class
// and 31 in the transparent slot. split has to agree with the accumulator that the sums are later
// added to.
k::ClosureEvalSums Eval(int kind, float3 v, int split) {
  k::ClosureEvalSums e;
  k::bsdf_eval_start(&e, kind, v, split);
  return e;
}

// The reset has to clear the per-class fields even when the split is off, since the struct starts
// out full of stale values.
TEST(IntegratorAccumulate, ResetClearsEveryFieldWithOrWithoutTheSplit) {
  for (int split = 0; split < 2; split++) {
    RadianceAccumulator L = Reset(split);
    EXPECT_EQ(L.split_by_class, split);
    std::vector<float3> fields = {L.primary, L.environment, L.occlusion, L.late_light,
                                  L.bounce_weight, L.first_bounce_light};
    for (int c = 0; c < k::LIGHT_CLASS_COUNT; c++) {
      fields.insert(fields.end(),
                    {L.surface_color[c], L.class_direct[c], L.class_indirect[c], L.class_weight[c]});
    }
    for (size_t i = 0; i < fields.size(); i++) {
      ExpectF3(fields[i], 0, 0, 0, "field");
    }
    EXPECT_EQ(L.shadow_sum.x + L.shadow_sum.y + L.shadow_sum.z, 0.0f);
    EXPECT_EQ(L.shadow_sum.w, 0.0f);
    EXPECT_EQ(L.mist_visibility, 0.0f);
  }
}

TEST(IntegratorAccumulate, AddsGoWhereTheBounceSays) {
  // Each add of (1, 2, 3) at bounces 0, 1, 2 with the split, and without.
  enum Target { kPrimary, kEnvironment, kFirst, kLate, kDirect };
  struct Case {
    const char *op;
    int split, bounce;
    Target target;
  };
  // Emission found at bounce 1 is light that the first surface received directly, so it goes to
  // first_bounce_light. A lamp sampled at bounce 0 is already direct light for that surface, so
  // the same lamp at bounce 1 counts as late. Without the split, everything goes to primary.
  const Case cases[] = {
      {"emission", 1, 0, kPrimary},    {"emission", 1, 1, kFirst},
      {"emission", 1, 2, kLate},       {"emission", 0, 2, kPrimary},
      {"environment", 1, 0, kEnvironment}, {"environment", 1, 1, kFirst},
      {"environment", 1, 3, kLate},    {"environment", 0, 0, kPrimary},
      {"light", 1, 0, kDirect},        {"light", 1, 1, kLate},
      {"light", 0, 0, kPrimary},       {"occlusion", 1, 0, kDirect},
      {"occlusion", 1, 1, kLate},      {"occlusion", 0, 0, kPrimary},
  };
  const float3 one = F3(1, 1, 1), v = F3(1, 2, 3);
  for (const Case &c : cases) {
    RadianceAccumulator L = Reset(c.split);
    std::string op = c.op;
    if (op == "emission") {
      k::radiance_add_emission(&L, one, v, c.bounce);
    }
    else if (op == "environment") {
      k::radiance_add_environment(&L, one, v, c.bounce);
    }
    else if (op == "light") {
      k::ClosureEvalSums e = Eval(2, v, c.split);
      // The 0.5 is the shadow value and goes only to shadow_sum; the light added is still the full
      // (1, 2, 3).
      k::radiance_add_light(&L, one, &e, one, 0.5f, c.bounce, true);
    }
    else {
      k::radiance_add_occlusion(&L, one, F3(0.5f, 0.5f, 0.5f), v, one, c.bounce);
    }
    const float3 *target = c.target == kPrimary       ? &L.primary
                           : c.target == kEnvironment ? &L.environment
                           : c.target == kFirst       ? &L.first_bounce_light
                           : c.target == kLate        ? &L.late_light
                                                      : &L.class_direct[k::LIGHT_DIFFUSE];
    std::string what = op + " split " + std::to_string(c.split) + " bounce " +
                       std::to_string(c.bounce);
    ExpectF3(*target, 1, 2, 3, what.c_str());
    // All values added are positive, so a total of exactly (1, 2, 3) means that the other four of
    // these five targets stayed empty.
    float3 total = k::add_float3(
        k::add_float3(k::add_float3(L.primary, L.environment),
                      k::add_float3(L.first_bounce_light, L.late_light)),
        L.class_direct[k::LIGHT_DIFFUSE]);
    ExpectF3(total, 1, 2, 3, (what + " nowhere else").c_str());
    // The lamp's shadow and the AO pass only before the first bounce.
    bool first = c.split && c.bounce == 0;
    EXPECT_EQ(L.shadow_sum.x, first && op == "light" ? 0.5f : 0.0f) << what;
    EXPECT_EQ(L.occlusion.x, first && op == "occlusion" ? 0.5f : 0.0f) << what;
  }
}

TEST(IntegratorAccumulate, ClampWithoutTheSplitOnlyDropsNonFiniteSamples) {
  auto kg = Context();
  // A clamp that would cut the 1e30 sample down if it applied. The sample comes back unchanged,
  // which shows that the limit is not used without the split.
  kg->constants.integrator.sample_clamp_direct = 3.0f;
  const float3 cases[] = {F3(1e30f, 2e30f, 0), F3(NAN, 0, 0), F3(0, INFINITY, 0),
                          F3(-INFINITY, 1, 1)};
  const bool kept[] = {true, false, false, false};
  for (int i = 0; i < 4; i++) {
    RadianceAccumulator L = Reset(0);
    L.primary = cases[i];
    float3 r = k::radiance_clamp_total(kg.get(), &L);
    if (kept[i]) {
      ExpectF3(r, cases[i].x, cases[i].y, cases[i].z, "kept");
    }
    else {
      ExpectF3(r, 0, 0, 0, "dropped");
    }
  }
}

// The clamp tests the summed direct and indirect light, then writes the scale back into the parts
// they were summed from, so that the separate passes still add up to the returned colour.
TEST(IntegratorAccumulate, ClampScalesTheDirectAndIndirectParts) {
  auto kg = Context();
  vlt::IntegratorConstants &c = kg->constants.integrator;

  // Direct clamp 1 (stored 3): direct (4, 4, 4) comes back as (1, 1, 1).
  c.sample_clamp_direct = 3.0f;
  RadianceAccumulator L = Reset(1);
  // Direct light is 2 + 1 + 1 = 4 per channel, a channel sum of 12. The scale is 3 / 12 = 0.25,
  // which takes the glossy part from 2 to 0.5 and the other two from 1 to 0.25.
  L.class_direct[k::LIGHT_GLOSSY] = F3(2, 2, 2);
  L.primary = F3(1, 1, 1);
  L.environment = F3(1, 1, 1);
  ExpectF3(k::radiance_clamp_total(kg.get(), &L), 1, 1, 1, "clamped");
  ExpectF3(L.class_direct[k::LIGHT_GLOSSY], 0.5f, 0.5f, 0.5f, "direct");
  ExpectF3(L.primary, 0.25f, 0.25f, 0.25f, "primary");
  ExpectF3(L.environment, 0.25f, 0.25f, 0.25f, "environment");

  // Opposite signs: the sum is 0, so neither part is scaled.
  c.sample_clamp_indirect = 3.0f;
  L = Reset(1);
  L.class_direct[k::LIGHT_DIFFUSE] = F3(5, 0, 0);
  L.class_indirect[k::LIGHT_DIFFUSE] = F3(-5, 0, 0);
  ExpectF3(k::radiance_clamp_total(kg.get(), &L), 0, 0, 0, "opposite");
  ExpectF3(L.class_direct[k::LIGHT_DIFFUSE], 5, 0, 0, "direct kept");
  ExpectF3(L.class_indirect[k::LIGHT_DIFFUSE], -5, 0, 0, "indirect kept");

  // A transparent background: environment is scaled with the direct part
  // but not summed.
  c.sample_clamp_indirect = FLT_MAX;
  kg->constants.background.transparent = 1;
  L = Reset(1);
  // The direct clamp is still 3. Only primary counts, with a sum of 4, so the scale is 0.75: 4
  // becomes 3 and 8 becomes 6. Counting the environment too would give 12 and a scale of 0.25.
  L.primary = F3(4, 0, 0);
  L.environment = F3(8, 0, 0);
  ExpectF3(k::radiance_clamp_total(kg.get(), &L), 3, 0, 0, "transparent background");
  ExpectF3(L.environment, 6, 0, 0, "environment scaled");

  // A NaN sample clears what the direct, indirect and emission passes read.
  kg->constants.background.transparent = 0;
  L = Reset(1);
  L.primary = F3(1, 1, 1);
  L.occlusion = F3(2, 2, 2);
  // One bad channel in one class is enough to throw away the whole sample, the valid primary light
  // included.
  L.class_indirect[k::LIGHT_VOLUME] = F3(0, NAN, 0);
  ExpectF3(k::radiance_clamp_total(kg.get(), &L), 0, 0, 0, "NaN");
  ExpectF3(L.primary, 0, 0, 0, "primary cleared");
  EXPECT_EQ(L.class_indirect[k::LIGHT_VOLUME].y, 0.0f);
  ExpectF3(L.occlusion, 2, 2, 2, "occlusion kept");
}

TEST(IntegratorAccumulate, FirstBounceWeightsSplitTheLaterLight) {
  auto kg = Context();
  RadianceAccumulator L = Reset(1);

  // A transparent pass first: bounce 0 and the label keep the throughput
  // out of the class weights, and its slot is the one used.
  k::ClosureEvalSums clear = Eval(31, F3(0.5f, 0.5f, 0.5f), 1);
  EXPECT_FALSE(k::bsdf_eval_is_empty(&clear));
  // The scale reaches the reflecting and transmitting classes only; light that passes straight
  // through keeps its weight of 0.5.
  k::bsdf_eval_scale(&clear, F3(4, 4, 4));
  ExpectF3(clear.value[k::EVAL_TRANSPARENT], 0.5f, 0.5f, 0.5f, "transparent slot not scaled");
  float3 T = F3(1, 1, 1);
  k::radiance_apply_bounce(&L, &T, &clear, 1.0f, 0, 0x21);
  ExpectF3(T, 0.5f, 0.5f, 0.5f, "through the sheet");
  ExpectF3(L.bounce_weight, 0, 0, 0, "no first bounce yet");
  k::radiance_add_emission(&L, T, F3(2, 2, 2), 0);
  ExpectF3(L.primary, 1, 1, 1, "light behind the sheet is primary");

  // The first real bounce: diffuse (1, 0, 2) over pdf 0.5.
  k::ClosureEvalSums diffuse = Eval(2, F3(1, 0, 2), 1);
  T = F3(1, 1, 1);
  // The weight is value over pdf: (1, 0, 2) / 0.5 = (2, 0, 4). At bounce 0 it is stored both as a
  // whole and per class, so that later light can be shared out among the classes.
  k::radiance_apply_bounce(&L, &T, &diffuse, 0.5f, 0, 0x6);
  ExpectF3(T, 2, 0, 4, "throughput");
  ExpectF3(L.bounce_weight, 2, 0, 4, "bounce weight");
  ExpectF3(L.class_weight[k::LIGHT_DIFFUSE], 2, 0, 4, "class weight");

  // Light at bounce 1 with a green channel the weight does not have.
  k::radiance_add_emission(&L, F3(2, 5, 4), F3(1, 1, 1), 1);
  k::radiance_add_emission(&L, F3(1, 1, 1), F3(4, 4, 4), 2);
  // Late light is divided by the bounce weight, and the ratio then multiplies each class weight.
  // For late light (4, 4, 4) over (2, 0, 4) the ratio is (2, 0, 1), which gives (4, 0, 4)
  // indirect. Where the weight is 0 the ratio becomes 0 instead of infinity. The ratios overwrite
  // the light fields, so the split comes after the last add and runs once.
  k::radiance_split_late_light(&L);
  ExpectF3(L.first_bounce_light, 1, 0, 1, "first-bounce ratio");
  ExpectF3(L.late_light, 2, 0, 1, "late ratio");
  ExpectF3(L.class_direct[k::LIGHT_DIFFUSE], 2, 0, 4, "direct");
  ExpectF3(L.class_indirect[k::LIGHT_DIFFUSE], 4, 0, 4, "indirect");
}

// Adds one sample's sums divided by 4 to an accumulator that starts at zero, so each expected
// value is a quarter of the source. late_light is left out: it is an intermediate that must
// already have been split into the class sums.
TEST(IntegratorAccumulate, ScaledSampleAddsTheFinishedSums) {
  RadianceAccumulator L = Reset(1), S = Reset(1);
  S.primary = F3(4, 4, 4);
  S.class_direct[k::LIGHT_SUBSURFACE] = F3(8, 0, 0);
  S.class_indirect[k::LIGHT_TRANSMISSION] = F3(0, 8, 0);
  S.occlusion = F3(2, 0, 0);
  S.shadow_sum = k::make_float4(4, 4, 4, 4);
  S.mist_visibility = 1.0f;
  S.late_light = F3(9, 9, 9);
  k::radiance_add_scaled_sample(&L, &S, 4);
  ExpectF3(L.primary, 1, 1, 1, "primary");
  ExpectF3(L.class_direct[k::LIGHT_SUBSURFACE], 2, 0, 0, "direct");
  ExpectF3(L.class_indirect[k::LIGHT_TRANSMISSION], 0, 2, 0, "indirect");
  ExpectF3(L.occlusion, 0.5f, 0, 0, "occlusion");
  EXPECT_EQ(L.shadow_sum.w, 1.0f);
  EXPECT_EQ(L.mist_visibility, 0.25f);
  ExpectF3(L.late_light, 0, 0, 0, "late light is not a finished sum");
}

}  // namespace
