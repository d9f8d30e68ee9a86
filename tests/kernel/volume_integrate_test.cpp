// The arithmetic of media along a ray, on the volume programs of a real
// scene: shadow transmittance in both forms, coefficients and the volume
// bounce limit, free flight, recorded segments and the scatter picks from
// them.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/image.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"

namespace {
// While set, the kernel's requests for scratch memory fail. It is global, so a test that sets it
// has to clear it again before anything else allocates.
bool refuse_scratch = false;
void *TestScratchMalloc(size_t size) { return refuse_scratch ? nullptr : std::malloc(size); }
}  // namespace
// Has to stand before the kernel headers below, so that the kernel code compiled into this test
// allocates through the function above.
#define kernel_scratch_malloc(size) TestScratchMalloc(size)

namespace vlt {
namespace volume_integrate_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace volume_integrate_test
}  // namespace vlt

namespace {

namespace k = vlt::volume_integrate_test;
using vlt::float3;
using vlt::KernelRay;

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

// A scene with one medium of absorption sigma_a, scattering sigma_s
// (per channel) and emission E, on a box far from the rays; the state's
// stack holds it.
struct Medium {
  // At least one of the three quantities must be positive; otherwise no closure is made and there
  // is nothing to connect to the volume output.
  Medium(float3 sigma_a, float3 sigma_s, float E = 0.0f) {
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::ShaderOutput *out = nullptr;
    // Chains the closures as they come: the first becomes the result, each later one is added to
    // it. With all three present the graph is (absorption + scattering) + emission.
    auto add = [&](vlt::ShaderOutput *o) {
      if (!out) {
        out = o;
        return;
      }
      vlt::AddClosureNode *a = g->create_node<vlt::AddClosureNode>();
      g->connect(out, a->input("Closure1"));
      g->connect(o, a->input("Closure2"));
      out = a->output("Closure");
    };
    if (sigma_a.x > 0 || sigma_a.y > 0 || sigma_a.z > 0) {
      vlt::AbsorptionVolumeNode *a = g->create_node<vlt::AbsorptionVolumeNode>();
      a->density = 1.0f;
      // The absorption closure takes density times (1 - colour) as its coefficient, so the colour
      // is 1 minus the wanted value. A coefficient of 20 therefore needs a colour of -19.
      a->color = F3(1 - sigma_a.x, 1 - sigma_a.y, 1 - sigma_a.z);
      add(a->output("Volume"));
    }
    if (sigma_s.x > 0 || sigma_s.y > 0 || sigma_s.z > 0) {
      vlt::ScatterVolumeNode *s = g->create_node<vlt::ScatterVolumeNode>();
      s->density = 1.0f;
      // Scattering uses the colour directly as its coefficient, unlike absorption above.
      s->color = sigma_s;
      s->anisotropy = 0.3f;
      add(s->output("Volume"));
    }
    if (E > 0) {
      vlt::EmissionNode *e = g->create_node<vlt::EmissionNode>();
      e->color = F3(1, 1, 1);
      e->strength = E;
      add(e->output("Emission"));
    }
    g->connect(out, g->output()->input("Volume"));
    vlt::Shader *shader = s.AddShader(g, "medium");
    int object = s.AddBox(F3(0, 0, -100), 1.0f, shader);
    // Not an ASSERT, because that macro returns from the function, which a constructor doesn't
    // allow.
    EXPECT_EQ(s.Update(), "");
    kg = &s.context();
    std::memset(&state, 0, sizeof(state));
    state.flags = vlt::RKF_CAMERA;
    state.sample_count = 1;
    state.dimension_base = k::SAMPLE_FIRST_BOUNCE;
    // A fixed seed, so that tests can predict the generator's state after a known number of draws.
    state.volume_lcg = 12345u;
    state.volume_entries[0].object = object;
    state.volume_entries[0].shader = s.scene().shader_manager->shader_id(shader);
    // A shader of -1 ends the stack, leaving exactly one medium around the rays.
    state.volume_entries[1].shader = -1;
    sd.reset(new k::ShadingPoint);
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
  }
  // The step buffers come from malloc, whether the kernel asked for them or a test put one in
  // place, and freeing a null one does nothing. The scratch record is cleared while the scene
  // still exists, since members are destroyed only after this body, so no stale pointer is left in
  // its context.
  ~Medium() {
    std::free(kg->scratch.volume_steps[0]);
    std::free(kg->scratch.volume_steps[1]);
    std::memset(&kg->scratch, 0, sizeof(kg->scratch));
  }
  // Sets the step length and the greatest number of steps for marched media. Written straight into
  // the kernel constants, so it takes effect on the next call without a scene update.
  void March(float step, int max_steps) {
    kg->constants.integrator.volume_step_size = step;
    kg->constants.integrator.volume_max_steps = max_steps;
  }
  // The volume generator after n more draws from its present state.
  uint32_t LcgAfter(int n) const {
    uint32_t x = state.volume_lcg;
    for (int i = 0; i < n; i++) {
      x = x * 1103515245u + 12345u;
    }
    return x;
  }

  lumo_test::KernelScene s;
  // Belongs to the scene above, not to this pointer.
  vlt::KernelContext *kg;
  k::BounceState state;
  std::unique_ptr<k::ShadingPoint> sd;
};

// Starts at the origin, which the memset provides, and runs along +z, so a point's z is also its
// distance along the ray.
KernelRay Ray(float length) {
  KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  ray.D = F3(0, 0, 1);
  ray.t = length;
  return ray;
}

void ExpectNear3(float3 a, double x, double y, double z, double rel, const std::string &what) {
  // The tolerance is relative to the expected value, which therefore must not be negative. The
  // tiny constant keeps it above zero when the expected value or rel is 0.
  EXPECT_NEAR(a.x, x, rel * x + 1e-30) << what;
  EXPECT_NEAR(a.y, y, rel * y + 1e-30) << what;
  EXPECT_NEAR(a.z, z, rel * z + 1e-30) << what;
}

TEST(VolumeIntegrate, ShadowTransmittance) {
  {
    // Absorption and scattering add up to an extinction of 1, 2 and 3 per channel. Over a length
    // of 0.5 that gives the exponents 0.5, 1 and 1.5.
    Medium m(F3(0.25f, 0.5f, 0.75f), F3(0.75f, 1.5f, 2.25f));
    KernelRay ray = Ray(0.5f);
    float3 T = F3(1, 1, 1);
    const uint32_t lcg = m.state.volume_lcg;
    k::volume_shadow_transmittance(m.kg, m.sd.get(), &m.state, &ray, &T);
    ExpectNear3(T, std::exp(-0.5), std::exp(-1.0), std::exp(-1.5), 1e-6, "uniform");
    // The uniform form has a closed solution and takes no random numbers.
    EXPECT_EQ(m.state.volume_lcg, lcg);
  }
  // Marched: steps of 1 at most max_steps of them; the exponential is
  // checked at steps 0, 8, 16, ... and the march stops there once every
  // channel is below 1e-6.
  struct Case {
    const char *what;
    float sigma, length;
    int max_steps;
    // The optical depth actually gathered, sigma times the distance marched. With 4 steps allowed
    // on a length of 10 it is 0.5 * 4 = 2, not 5.
    double depth;
    // One draw places the samples within the steps; a shortened last step takes a second, as in
    // the case that ends with 0.5.
    int draws;
  };
  // The stopping cases follow from the checks at every eighth step. With sigma 0.8, 17 steps are
  // done at step 16 and exp(-13.6) is about 1.2e-6, still too bright, so the march goes on to step
  // 24 and a depth of 0.8 * 25 = 20.
  const Case cases[] = {
      {"2.5 in steps 1, 1, 0.5", 0.5f, 2.5f, 100, 1.25, 2},
      {"only 4 of 10 attenuate", 0.5f, 10.0f, 4, 2.0, 1},
      {"opaque at step 0", 20.0f, 30.0f, 100, 20.0, 1},
      {"opaque at step 8", 2.0f, 30.0f, 100, 18.0, 1},
      {"opaque at step 24", 0.8f, 30.0f, 100, 20.0, 1},
      {"no steps", 0.5f, 3.0f, 0, 0.0, 1},
  };
  for (const Case &c : cases) {
    Medium m(F3(c.sigma, c.sigma, c.sigma), F3(0, 0, 0));
    m.March(1.0f, c.max_steps);
    KernelRay ray = Ray(c.length);
    // Taken before the march, which advances the generator.
    const uint32_t expected_lcg = m.LcgAfter(c.draws);
    // Starts uneven, so the check shows that the march multiplies into the value it is given and
    // doesn't overwrite it.
    float3 T = F3(1, 0.5f, 1);
    // The marched form evaluates the shader at points along the ray, so the shading point has to
    // be set up for this ray first.
    k::setup_shading_point_for_volume(m.kg, m.sd.get(), &ray);
    k::shadow_transmittance_marched(m.kg, m.sd.get(), &m.state, &ray, &T);
    ExpectNear3(T, std::exp(-c.depth), 0.5 * std::exp(-c.depth), std::exp(-c.depth), 1e-5,
                c.what);
    EXPECT_EQ(m.state.volume_lcg, expected_lcg) << c.what;
  }
}

// Scattering, absorption and emission by closure kind; a path with no
// volume bounces left sees scattering as absorption.
TEST(VolumeIntegrate, CoefficientsAndTheVolumeBounceLimit) {
  Medium m(F3(0.25f, 0.25f, 0.25f), F3(0.5f, 0.5f, 0.5f), 2.0f);
  const int limit = m.kg->constants.integrator.max_volume_bounce;
  ASSERT_GT(limit, 0);
  // The first bounce, the last one allowed and the first one beyond.
  for (int bounces : {0, limit - 1, limit}) {
    const bool spent = bounces >= limit;
    m.state.volume_bounces = bounces;
    k::MediumCoefficients c;
    m.sd->P = F3(0, 0, 0);
    ASSERT_TRUE(k::volume_coefficients_at(m.kg, m.sd.get(), &m.state, &c));
    // Once the bounces are spent, the scattering of 0.5 moves over to absorption: 0.25 + 0.5 =
    // 0.75. The extinction stays the same, so the medium looks no thinner.
    ExpectNear3(c.absorption, spent ? 0.75 : 0.25, spent ? 0.75 : 0.25, spent ? 0.75 : 0.25, 1e-6,
                "absorption");
    EXPECT_EQ(c.scattering.x, spent ? 0.0f : 0.5f);
    EXPECT_EQ(c.emission.y, 2.0f);
    // Bit 0x80 goes away together with the scattering, while the other two bits of the mask stay
    // set.
    EXPECT_EQ(m.sd->flags & 0xc2, spent ? 0x42 : 0xc2) << bounces;
  }
  // Spent: the free flight only attenuates, whatever its numbers.
  m.state.volume_bounces = limit;
  // Sixteen samples give the flight different random numbers. The result must not depend on them,
  // as there is nothing left to choose.
  for (int i = 0; i < 16; i++) {
    m.state.sample_index = i;
    m.state.sample_count = 16;
    KernelRay ray = Ray(2.0f);
    float3 T = F3(1, 1, 1);
    const vlt::uint hash = 77u;
    EXPECT_EQ(k::volume_free_flight(m.kg, &m.state, m.sd.get(), &ray, nullptr, &T, &hash, false),
              k::SEGMENT_PASSED);
    // Extinction 0.75 over length 2 gives exp(-1.5), with no scattering event in between.
    EXPECT_NEAR(T.x, std::exp(-1.5), 1e-6);
  }
}

TEST(VolumeIntegrate, FreeFlightWithoutScattering) {
  struct Case {
    const char *what;
    float sigma_a, E;
    // The transmittance and emission expected for a throughput of 1; the checks halve both.
    double transmittance, emission;
  };
  const float L = 2.0f;
  // Emission alone grows with length: 3 * 2 = 6. With absorption the light from further in is
  // dimmed on its way, and the integral of 3 * exp(-0.5 x) from 0 to 2 is 3 * (1 - exp(-1)) / 0.5,
  // about 3.79.
  const Case cases[] = {
      {"absorption", 0.5f, 0.0f, std::exp(-1.0), 0.0},
      {"emission", 0.0f, 3.0f, 1.0, 3.0 * L},
      {"both", 0.5f, 3.0f, std::exp(-1.0), 3.0 * (1.0 - std::exp(-1.0)) / 0.5},
  };
  for (const Case &c : cases) {
    Medium m(F3(c.sigma_a, c.sigma_a, c.sigma_a), F3(0, 0, 0), c.E);
    for (bool heterogeneous : {false, true}) {
      // Four steps of 0.5 cover the ray. In a constant medium the marched form must give the same
      // result as the closed one, so both share their expectations.
      m.March(0.5f, 100);
      k::RadianceAccumulator acc;
      k::radiance_reset(&acc, 0);
      KernelRay ray = Ray(L);
      // A throughput of a half has to scale the emission as well as the transmittance.
      float3 T = F3(0.5f, 0.5f, 0.5f);
      const vlt::uint hash = 77u;
      EXPECT_EQ(
          k::volume_free_flight(m.kg, &m.state, m.sd.get(), &ray, &acc, &T, &hash, heterogeneous),
          k::SEGMENT_PASSED)
          << c.what;
      const std::string what = std::string(c.what) + (heterogeneous ? " marched" : "");
      EXPECT_NEAR(T.x, 0.5 * c.transmittance, 1e-6) << what;
      EXPECT_NEAR(acc.primary.z, 0.5 * c.emission, 1e-5) << what;
    }
  }
}

// A grey medium passes a fraction exp(-sigma_t L) of the paths at full
// weight; the rest scatter inside with weight sigma_s / sigma_t. A channel
// without extinction never scatters, for any number.
TEST(VolumeIntegrate, FreeFlightPassesBeerLambertOnAverage) {
  const int n = 4096;
  const float L = 1.5f;
  {
    // Extinction 0.8 and scattering 0.6, so a scattered path carries 0.6 / 0.8 = 0.75.
    Medium m(F3(0.2f, 0.2f, 0.2f), F3(0.6f, 0.6f, 0.6f));
    for (bool heterogeneous : {false, true}) {
      m.March(0.25f, 100);
      int passed = 0;
      for (int i = 0; i < n; i++) {
        // Runs through all n indices of one sample set, so the share of passed paths is an
        // estimate over the whole set.
        m.state.sample_index = i;
        m.state.sample_count = n;
        KernelRay ray = Ray(L);
        float3 T = F3(1, 1, 1);
        const vlt::uint hash = 0x9e3779b9u;
        int outcome =
            k::volume_free_flight(m.kg, &m.state, m.sd.get(), &ray, nullptr, &T, &hash, heterogeneous);
        if (outcome == k::SEGMENT_PASSED) {
          passed++;
          // The attenuation and the chance of passing are the same number and cancel, so the
          // weight stays 1.
          ASSERT_NEAR(T.x, 1.0f, 1e-5f);
        }
        else {
          ASSERT_EQ(outcome, k::SEGMENT_SCATTERED);
          ASSERT_NEAR(T.x, 0.75f, 1e-5f);
          ASSERT_GT(m.sd->P.z, 0.0f);
          ASSERT_LT(m.sd->P.z, L);
        }
      }
      // For 0.8 * 1.5 = 1.2 the share is about 0.301. Three standard errors with 4096 samples
      // allow a deviation of about 0.0215.
      const double p = std::exp(-0.8 * L);
      EXPECT_NEAR(double(passed) / n, p, 3.0 * std::sqrt(p * (1 - p) / n))
          << (heterogeneous ? "marched" : "uniform");
    }
  }
  Medium red_free(F3(0, 0, 0), F3(0, 0.6f, 0.6f));
  float3 Tt, density;
  // With zero extinction in the chosen channel the sampled distance is the full length, and the
  // density is 0, not a division by zero.
  EXPECT_EQ(k::sample_free_flight_distance(L, F3(0, 0.6f, 0.6f), 0, 0.0f, &Tt, &density), L);
  EXPECT_EQ(density.x, 0.0f);
  EXPECT_TRUE(k::volume_passes_channel(1.0f, 0.0f));
  for (bool heterogeneous : {false, true}) {
    red_free.March(0.25f, 100);
    for (int i = 0; i < 256; i++) {
      red_free.state.sample_index = i;
      red_free.state.sample_count = 256;
      KernelRay ray = Ray(L);
      float3 T = F3(1, 1, 1);
      const vlt::uint hash = 5u;
      int outcome = k::volume_free_flight(red_free.kg, &red_free.state, red_free.sd.get(), &ray,
                                          nullptr, &T, &hash, heterogeneous);
      // When red is chosen, the weights of all three channels must still be finite, although red's
      // own extinction is 0.
      ASSERT_TRUE(std::isfinite(T.x) && std::isfinite(T.y) && std::isfinite(T.z)) << i;
      ASSERT_TRUE(outcome == k::SEGMENT_PASSED || outcome == k::SEGMENT_SCATTERED);
    }
  }
}

struct RecordCase {
  const char *what;
  float step;
  int max_steps;
  float length;
  // The expected end of each recorded step; their number is also the expected step count.
  std::vector<float> ends;
};

TEST(VolumeIntegrate, RecordedSegmentSteps) {
  // A length of 10 needs more than 4 steps of 1, so the step is stretched to 10 / 4 = 2.5 and the
  // segment is still covered to its end. At 2.2 the step stays 1 and the last one is cut to 0.2.
  const RecordCase cases[] = {
      {"10 in steps of 1, at most 4", 1.0f, 4, 10.0f, {2.5f, 5.0f, 7.5f, 10.0f}},
      {"2.2 in steps of 1", 1.0f, 100, 2.2f, {1.0f, 2.0f, 2.2f}},
  };
  for (const RecordCase &c : cases) {
    Medium m(F3(0, 0, 0), F3(0.1f, 0.1f, 0.1f));
    m.March(c.step, c.max_steps);
    // One draw for the offset the full steps share and one for the last step.
    const uint32_t lcg = m.LcgAfter(2);
    KernelRay ray = Ray(c.length);
    k::RecordedSegment rec;
    k::setup_shading_point_for_volume(m.kg, m.sd.get(), &ray);
    k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &rec, true);
    // Has to stop the test on a mismatch, because the loop below indexes the expected ends by
    // step.
    ASSERT_EQ(rec.step_count, int(c.ends.size())) << c.what;
    EXPECT_EQ(m.state.volume_lcg, lcg) << c.what;
    EXPECT_EQ(m.kg->scratch.volume_steps_in_use, 1);
    float start = 0.0f;
    // The first step begins at 0, so its shading distance is the shared offset itself.
    const float first_offset = rec.steps[0].shade_distance;
    for (int i = 0; i < rec.step_count; i++) {
      const vlt::VolumeStepRecord &r = rec.steps[i];
      EXPECT_NEAR(r.end_distance, c.ends[size_t(i)], 1e-6f) << c.what << " " << i;
      EXPECT_GE(r.shade_distance, start);
      EXPECT_LT(r.shade_distance, r.end_distance);
      // Full steps share one offset; the last, which ends the segment,
      // draws its own.
      if (i + 1 < rec.step_count) {
        EXPECT_NEAR(r.shade_distance - start, first_offset, 1e-5f) << c.what << " " << i;
      }
      // Each record stores the transmittance from the start of the ray to its own end, not that of
      // its step: exp(-0.25) for the step ending at 2.5.
      EXPECT_NEAR(r.transmittance_to_end.x, std::exp(-0.1 * r.end_distance), 1e-6);
      start = r.end_distance;
    }
    // The running sum of scattering is normalised, so the last record reaches exactly 1.
    EXPECT_EQ(rec.steps[rec.step_count - 1].scatter_cdf.y, 1.0f);
    // Gives the buffer back and lowers the count in use. A segment that kept it would leave later
    // ones with fewer buffers.
    k::release_step_buffer(m.kg, &rec);
    EXPECT_EQ(m.kg->scratch.volume_steps_in_use, 0);
  }
  {
    // Homogeneous: one record over the whole length, shaded at the start.
    Medium m(F3(0.1f, 0.1f, 0.1f), F3(0.2f, 0.2f, 0.0f));
    const uint32_t lcg = m.state.volume_lcg;
    KernelRay ray = Ray(3.0f);
    k::RecordedSegment rec;
    k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &rec, false);
    ASSERT_EQ(rec.step_count, 1);
    // A single record is kept inside the segment itself, so the homogeneous form takes no shared
    // buffer.
    EXPECT_EQ(rec.steps, &rec.own_step);
    EXPECT_EQ(rec.own_step.shade_distance, 0.0f);
    EXPECT_EQ(rec.own_step.end_distance, 3.0f);
    ExpectNear3(rec.own_step.scatter_cdf, 1, 1, 0, 0, "normalised, 0 where nothing scatters");
    // The extinction in red is 0.1 + 0.2, which over length 3 gives the exponent 0.9. Blue doesn't
    // scatter, so its sum above stays 0.
    EXPECT_NEAR(rec.transmittance.x, std::exp(-0.9), 1e-6);
    EXPECT_EQ(m.state.volume_lcg, lcg);
  }
}

// In float, ceil(L / step) can pass volume_max_steps while L is not
// longer than max_steps x step: the records still fit the buffer. A third
// live segment, or a buffer that cannot be had, records in own_step.
TEST(VolumeIntegrate, RecordingNeverOverrunsItsBuffer) {
  const int max_steps = 7;
  // Volatile makes each value a stored float, so the compiler can't carry extra precision through
  // the arithmetic and lose the rounding this test depends on.
  const volatile float step = 0.7f;
  const volatile float L = float(max_steps) * step;
  const volatile float quotient = L / step;
  // These two checks confirm the premise: the length counts as no longer than 7 steps, yet the
  // rounded-up quotient is 8.
  ASSERT_FALSE(L > float(max_steps) * step);
  ASSERT_EQ(int(std::ceil(quotient)), max_steps + 1);
  Medium m(F3(0, 0, 0), F3(0.1f, 0.1f, 0.1f));
  m.March(step, max_steps);
  vlt::VolumeStepRecord *buffer =
      static_cast<vlt::VolumeStepRecord *>(std::malloc(sizeof(vlt::VolumeStepRecord) * 9));
  // Nine records are set up where at most 7 may be used. The last two keep this byte pattern
  // unless something writes to them.
  std::memset(buffer, 0x7f, sizeof(vlt::VolumeStepRecord) * 9);
  // Installed in advance, so the recorder uses this buffer and doesn't allocate one. The Medium
  // frees it in its destructor.
  m.kg->scratch.volume_steps[0] = buffer;
  KernelRay ray = Ray(L);
  k::RecordedSegment rec;
  k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &rec, true);
  EXPECT_EQ(rec.steps, buffer);
  EXPECT_LE(rec.step_count, max_steps);
  // Even with fewer steps than the quotient asks for, the last record must end at the ray's end,
  // or part of the medium would be lost.
  EXPECT_EQ(rec.steps[rec.step_count - 1].end_distance, L);
  for (int i = max_steps; i < 9; i++) {
    EXPECT_EQ(buffer[i].flags, 0x7f7f7f7f) << "record " << i << " written";
  }

  // The first segment is still live, so the second must get the other buffer and the third finds
  // none left.
  k::RecordedSegment second, third;
  k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &second, true);
  EXPECT_NE(second.steps, &second.own_step);
  EXPECT_EQ(m.kg->scratch.volume_steps_in_use, 2);
  k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &third, true);
  EXPECT_EQ(third.steps, &third.own_step);
  EXPECT_EQ(third.step_count, 1);
  // With a single record the third segment is treated as one uniform stretch, which in this
  // constant medium still gives the exact transmittance.
  EXPECT_NEAR(third.transmittance.x, std::exp(-0.1 * L), 1e-6);
  // Releasing a segment that holds no buffer must not lower the count; the two others are still in
  // use.
  k::release_step_buffer(m.kg, &third);
  EXPECT_EQ(m.kg->scratch.volume_steps_in_use, 2);
  // Released in the reverse order of recording.
  k::release_step_buffer(m.kg, &second);
  k::release_step_buffer(m.kg, &rec);
  EXPECT_EQ(m.kg->scratch.volume_steps_in_use, 0);

  // A fresh Medium has no buffers yet, so recording has to ask for one, and the request fails.
  Medium refused(F3(0, 0, 0), F3(0.1f, 0.1f, 0.1f));
  refused.March(step, max_steps);
  refuse_scratch = true;
  k::RecordedSegment own;
  k::volume_record_segment(refused.kg, &refused.state, &ray, refused.sd.get(), &own, true);
  refuse_scratch = false;
  EXPECT_EQ(own.steps, &own.own_step);
  // A failed request must not be counted as a buffer in use.
  EXPECT_EQ(refused.kg->scratch.volume_steps_in_use, 0);
}

// Picks from a homogeneous segment along +z of length 10 (sigma_s 0.5,
// sigma_a 0.25) under a light.
TEST(VolumeIntegrate, ScatterPicks) {
  const float L = 10.0f, sigma_s = 0.5f, sigma_t = 0.75f;
  Medium m(F3(0.25f, 0.25f, 0.25f), F3(sigma_s, sigma_s, sigma_s));
  KernelRay ray = Ray(L);
  k::RecordedSegment rec;
  k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &rec, false);
  // The transmittance of the whole segment, exp(-7.5) or about 0.00055, so nearly everything
  // scatters.
  const double TL = std::exp(-sigma_t * L);
  struct Case {
    const char *what;
    int mode;
    float3 light;
    float xi;
    // The picked distance, or -1 for the distance technique at xi.
    double t;
  };
  const int distance = k::SEGMENT_SAMPLING_DISTANCE, equiangular = k::SEGMENT_SAMPLING_EQUIANGULAR,
            mis = k::SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE;
  const Case cases[] = {
      {"a light with distance picking", distance, F3(0, 1, 5), 0.3f, -1},
      {"a light on the ray's line", equiangular, F3(0, 0, 5), 0.3f, -1},
      {"multiple importance, xi 0.5: equiangular from 0", mis, F3(0, 1, 5), 0.5f, 0.0},
  };
  for (const Case &c : cases) {
    // The same record serves every case; only the technique changes.
    rec.sampling_mode = c.mode;
    float3 T = F3(1, 1, 1);
    float3 light = c.light;
    EXPECT_EQ(k::volume_pick_recorded_scatter(m.kg, &m.state, &ray, m.sd.get(), &T, 0.5f, c.xi,
                                              &rec, &light, false),
              k::SEGMENT_SCATTERED)
        << c.what;
    if (c.t < 0) {
      // By distance without weight: sigma_s / sigma_t of what scatters.
      const double t = -std::log(1 - (1 - TL) * c.xi) / sigma_t;
      EXPECT_NEAR(m.sd->P.z, t, 1e-5) << c.what;
      EXPECT_NEAR(T.x, sigma_s / sigma_t * (1 - TL), 1e-5) << c.what;
    }
    else {
      // Multiple importance splits xi in two halves: below 0.5 picks by distance, from 0.5 on by
      // angle with the rest stretched back to 0 to 1. At exactly 0.5 the stretched number is 0,
      // which is the start of the ray.
      EXPECT_NEAR(m.sd->P.z, c.t, 1e-4) << c.what;
    }
    EXPECT_NEAR(m.sd->closure_pick, 0.5f, 1e-6f);
  }
  // Probabilistic: a channel that lets everything through never scatters.
  Medium clear(F3(0, 0, 0), F3(0, 0.5f, 0.5f));
  k::volume_record_segment(clear.kg, &clear.state, &ray, clear.sd.get(), &rec, false);
  rec.sampling_mode = distance;
  float3 T = F3(1, 1, 1);
  EXPECT_EQ(k::volume_pick_recorded_scatter(clear.kg, &clear.state, &ray, clear.sd.get(), &T,
                                            0.1f, 0.0f, &rec, nullptr, true),
            k::SEGMENT_EMPTY);
  // With a relative tolerance of 0 the throughput has to come back unchanged.
  ExpectNear3(T, 1, 1, 1, 0, "divided by T_c = 1");
}

// A dense segment whose recording stopped early: an equiangular sample
// beyond the last record has no distance density, so its weight against
// distance is 2, and it sees the transmittance up to it.
TEST(VolumeIntegrate, EarlyStopTailWeighsTwo) {
  // Dense enough for the recording to end early: after two steps of 1 the transmittance is
  // exp(-16), about 1.1e-7.
  const float sigma = 8.0f;
  Medium m(F3(0, 0, 0), F3(sigma, sigma, sigma));
  m.March(1.0f, 100);
  KernelRay ray = Ray(10.0f);
  k::RecordedSegment rec;
  k::volume_record_segment(m.kg, &m.state, &ray, m.sd.get(), &rec, true);
  ASSERT_EQ(rec.step_count, 2);
  ASSERT_LT(rec.steps[1].end_distance, ray.t);
  rec.sampling_mode = k::SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE;
  float3 light = F3(0, 1, 8);
  float e;
  // Repeats the pick by hand. The 0.9 passed below falls in the equiangular half and becomes (0.9
  // - 0.5) * 2 = 0.8. The light sits beside z = 8, so the point lands beyond the two records.
  const float t = k::sample_equiangular_distance(&ray, light, 0.8f, &e);
  ASSERT_GT(t, rec.steps[1].end_distance);
  float3 T = F3(1, 1, 1);
  k::volume_pick_recorded_scatter(m.kg, &m.state, &ray, m.sd.get(), &T, 0.5f, 0.9f, &rec, &light,
                                  false);
  // The transmittance to the last record, continued with the same extinction up to t, times the
  // scattering coefficient and the weight 2, over the equiangular density e.
  const double expected = double(rec.steps[1].transmittance_to_end.x) *
                          std::exp(-sigma * (t - rec.steps[1].end_distance)) * sigma * 2.0 / e;
  EXPECT_NEAR(m.sd->P.z, t, 1e-5);
  // The tolerance is relative, because at this depth the value is so small that a fixed one would
  // accept anything.
  EXPECT_NEAR(T.x, expected, 1e-5 * expected);
  k::release_step_buffer(m.kg, &rec);
}

}  // namespace

namespace {

// A voxel grid read at a point inside its object: the grid's value with
// zero derivatives, the float form the channels' mean, and with the
// shader's cubic setting the lookup takes cubic interpolation.
TEST(VolumeIntegrate, VoxelReads) {
  lumo_test::KernelScene s;
  vlt::ImageManager *images = s.scene().image_manager;
  images->builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width,
                                     int &height, int &depth, int &components) {
    is_float = true;
    width = height = depth = 4;
    components = 4;
  };
  // Fills the 4 x 4 x 4 grid with x running fastest and z slowest: voxel 37 is x = 1, y = 1, z = 2
  // and holds (1, 1.5, 8, 1). The square and the cube are there so that linear and cubic
  // interpolation give different values.
  images->builtin_float_pixels_callback = [](const std::string &, void *, float *pixels) {
    for (int i = 0; i < 64; i++) {
      const float x = float(i % 4), y = float((i / 4) % 4), z = float(i / 16);
      pixels[4 * i + 0] = x * x;
      pixels[4 * i + 1] = 0.5f + y;
      pixels[4 * i + 2] = z * z * z;
      pixels[4 * i + 3] = 1.0f;
    }
    return true;
  };
  // Only its address matters, as the user pointer that goes with the image.
  static int tag;
  bool is_float = false, is_linear = false;
  const int slot =
      images->add_image("grid", &tag, false, 0.0f, is_float, is_linear, 0, 1, true);
  ASSERT_NE(slot, -1);
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  // The shader has to ask for the attribute by name, or it would not be exported to the kernel and
  // the lookup below would find nothing.
  vlt::AttributeNode *attr_node = g->create_node<vlt::AttributeNode>();
  attr_node->attribute = vlt::ustring("color");
  vlt::AbsorptionVolumeNode *a = g->create_node<vlt::AbsorptionVolumeNode>();
  g->connect(attr_node->output("Color"), a->input("Color"));
  g->connect(a->output("Volume"), g->output()->input("Volume"));
  vlt::Shader *shader = s.AddShader(g, "grid");
  // Attribute requests are gathered on update.
  shader->tag_update(&s.scene());
  const int object = s.AddBox(F3(0, 0, 0), 1.0f, shader);
  vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
  vlt::Attribute *attr = mesh->attributes.add_standard(vlt::ATTR_STD_VOLUME_COLOR);
  ASSERT_NE(attr, nullptr);
  const vlt::VoxelAttribute voxel = {images, slot};
  // A voxel attribute stores a reference to the grid, its manager and slot, in place of values. It
  // has to be written before the update that exports it.
  std::memcpy(attr->data(), &voxel, sizeof(voxel));
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();

  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
  // Built by hand, without a ray: a point in the volume belongs to an object but to no primitive.
  std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
  sd->object = object;
  sd->primitive = -1;
  sd->primitive_type = PRIM_NONE;
  // The identity, because the box was added at the origin without rotation or scale.
  sd->world_to_object.x = vlt::make_float4(1, 0, 0, 0);
  sd->world_to_object.y = vlt::make_float4(0, 1, 0, 0);
  sd->world_to_object.z = vlt::make_float4(0, 0, 1, 0);
  sd->world_to_object.w = vlt::make_float4(0, 0, 0, 1);
  sd->P = F3(0.3f, 0.45f, 0.6f);
  const k::AttributeLookup lookup = k::lookup_attribute(
      kg, sd.get(), uint32_t(s.scene().shader_manager->standard_attribute_id(vlt::ATTR_STD_VOLUME_COLOR)));
  ASSERT_EQ(lookup.element, vlt::ELEMENT_VOXEL);
  // For voxel data the offset is the image slot, not a position in an attribute array.
  ASSERT_EQ(lookup.offset, slot);
  for (bool cubic : {false, true}) {
    // The only input that changes between the two rounds; the attribute read has to choose its
    // interpolation from it.
    sd->flags = cubic ? int(vlt::SHADER_FLAG_VOLUME_CUBIC) : 0;
    const float3 q = k::volume_texture_position(kg, sd.get(), sd->P);
    const vlt::float4 expected =
        cubic ? k::image_lookup_3d_interp(kg, slot, q.x, q.y, q.z, IMAGE_INTERPOLATION_CUBIC)
              : k::image_lookup_3d(kg, slot, q.x, q.y, q.z);
    // Starts at 9 so that the zeros checked below must have been written by the call.
    float3 dx = F3(9, 9, 9), dy = F3(9, 9, 9);
    const float3 v = k::attribute_float3_at_point(kg, sd.get(), &lookup, &dx, &dy);
    EXPECT_EQ(v.x, expected.x) << cubic;
    EXPECT_EQ(v.y, expected.y) << cubic;
    EXPECT_EQ(v.z, expected.z) << cubic;
    EXPECT_GT(v.z, 0.0f);
    EXPECT_TRUE(k::is_zero_float3(dx) && k::is_zero_float3(dy));
    float fdx = 9, fdy = 9;
    const float f = k::attribute_float_at_point(kg, sd.get(), &lookup, &fdx, &fdy);
    // Uses the same rounded third and the same order of additions as the expected mean, because
    // the comparison is exact.
    EXPECT_EQ(f, (expected.x + expected.y + expected.z) * 0.33333334f);
    EXPECT_EQ(fdx, 0.0f);
    EXPECT_EQ(fdy, 0.0f);
  }
  // The two interpolations differ on this grid.
  const float3 q = k::volume_texture_position(kg, sd.get(), sd->P);
  // Makes sure the loop above proved something: if both lookups agreed here, a read that ignored
  // the cubic setting would pass too.
  EXPECT_NE(k::image_lookup_3d_interp(kg, slot, q.x, q.y, q.z, IMAGE_INTERPOLATION_CUBIC).z,
            k::image_lookup_3d(kg, slot, q.x, q.y, q.z).z);
  // Without an object nothing is read.
  sd->object = -1;
  // The result is zero although the lookup itself is valid, and the derivative pointers may be
  // null.
  EXPECT_TRUE(k::is_zero_float3(k::attribute_float3_at_point(kg, sd.get(), &lookup, nullptr, nullptr)));
}

}  // namespace
