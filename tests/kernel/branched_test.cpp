// The branched method's own rules at one shading point: branch counts and
// weights per closure class, a hash per closure, and MIS weights that
// match the pdf each bounce samples by.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "light_scene.h"
#include "render/background.h"

namespace vlt {
namespace branched_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace branched_test
}  // namespace vlt

namespace {

namespace k = vlt::branched_test;
using light_scene::F3;
using lumo_test::KernelScene;
using vlt::float3;

constexpr float kFltMax = 3.4028235e38f;

k::BounceState State(int index, int count) {
  k::BounceState state;
  std::memset(&state, 0, sizeof(state));
  state.flags = vlt::RKF_CAMERA | vlt::RKF_NO_EMISSION_MIS;
  state.dimension_base = k::SAMPLE_FIRST_BOUNCE;
  state.sample_index = index;
  state.sample_count = count;
  state.smallest_bsdf_pdf = kFltMax;
  state.volume_entries[0].shader = -1;
  return state;
}

// A point at the origin facing +z with the given closures (diffuse or
// translucent, normal +z), weight w each.
std::unique_ptr<k::ShadingPoint> Point(const std::vector<int> &kinds, float w) {
  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint());
  std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
  sd->N = sd->Ng = sd->I = F3(0, 0, 1);
  sd->object = -1;
  sd->primitive = 0;
  sd->primitive_type = PRIM_TRIANGLE;
  sd->time = 0.5f;
  for (int kind : kinds) {
    int slot = k::bsdf_alloc(sd.get(), 0, F3(w, w, w));
    k::closure_set_param_float3(&sd->closures[slot], CLOSURE_N_AT, sd->N);
    sd->flags |= kind == vlt::CLOSURE_TRANSLUCENT ? k::bsdf_translucent_setup(&sd->closures[slot])
                                                : k::bsdf_diffuse_setup(&sd->closures[slot]);
  }
  return sd;
}

TEST(BranchedIndirect, BranchesPerClosureClass) {
  struct Case {
    const char *what;
    int kind, diffuse, glossy, transmission;
    float scale;
    int n;
    float w;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"diffuse 0", vlt::CLOSURE_DIFFUSE, 0, 3, 2, 1.0f, 0, 0.0f},
      {"glossy beside diffuse 0", vlt::CLOSURE_REFLECTION_GGX, 0, 3, 2, 1.0f, 3, 1.0f / 3.0f},
      {"translucent beside diffuse 0", vlt::CLOSURE_TRANSLUCENT, 0, 3, 2, 1.0f, 2, 0.5f},
      {"toon diffuse", vlt::CLOSURE_TOON_DIFFUSE, 4, 1, 1, 1.0f, 4, 0.25f},
      {"hair reflection is glossy", vlt::CLOSURE_HAIR_REFLECTION, 1, 5, 1, 1.0f, 5, 0.2f},
      {"refused slot takes transmission", vlt::CLOSURE_NONE, 1, 1, 3, 1.0f, 3, 1.0f / 3.0f},
      {"kind 30, diffuse 0", vlt::CLOSURE_SUBSURFACE_DIFFUSE, 0, 1, 1, 1.0f, 1, 1.0f},
      {"kind 30, diffuse 7", vlt::CLOSURE_SUBSURFACE_DIFFUSE, 7, 1, 1, 1.0f, 1, 1.0f},
      {"glossy 3 at scale 0.5", vlt::CLOSURE_REFLECTION_GGX, 1, 3, 1, 0.5f, 2, 0.25f},
      {"integral product stays", vlt::CLOSURE_DIFFUSE, 4, 1, 1, 0.5f, 2, 0.25f},
      {"transparent", vlt::CLOSURE_TRANSPARENT, 4, 4, 4, 1.0f, 0, 0.0f},
      {"subsurface cubic", vlt::CLOSURE_SUBSURFACE_CUBIC, 4, 4, 4, 1.0f, 0, 0.0f},
      {"emission", vlt::CLOSURE_EMISSION, 4, 4, 4, 1.0f, 0, 0.0f},
      {"product of 2^31", vlt::CLOSURE_DIFFUSE, 1 << 30, 1, 1, 2.0f, 0, 0.0f},
      {"NaN scale", vlt::CLOSURE_DIFFUSE, 4, 1, 1, nan, 0, 0.0f},
      {"negative scale", vlt::CLOSURE_DIFFUSE, 4, 1, 1, -0.5f, 0, 0.0f},
  };
  vlt::KernelContext kg;
  std::memset(&kg, 0, sizeof(kg));
  for (const Case &c : cases) {
    kg.constants.integrator.diffuse_samples = c.diffuse;
    kg.constants.integrator.glossy_samples = c.glossy;
    kg.constants.integrator.transmission_samples = c.transmission;
    float w = -1.0f;
    EXPECT_EQ(k::branched_closure_branches(&kg, c.kind, c.scale, &w), c.n) << c.what;
    EXPECT_EQ(w, c.w) << c.what;
  }
}

// Two unmerged diffuse closures of weight 0.5 under a sky of 1 that a wall
// hides for x > 0, one branch each: a shared hash would send both
// branches the same way and give only 0 or 1.
TEST(BranchedIndirect, EveryClosureBranchesOnItsOwnHash) {
  KernelScene s;
  s.scene().background->shader = light_scene::BackgroundShader(s, F3(1, 1, 1));
  s.AddSquare(50, 0, 1, 50);
  s.scene().integrator->max_bounce = 0;
  s.scene().integrator->diffuse_samples = 1;
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  std::unique_ptr<k::ShadingPoint> sd = Point({vlt::CLOSURE_DIFFUSE, vlt::CLOSURE_DIFFUSE}, 0.5f);
  std::unique_ptr<k::ShadingPoint> isd(new k::ShadingPoint()), lsd(new k::ShadingPoint());
  ASSERT_EQ(sd->closure_count, 2);
  std::set<float> values;
  const int n = 64;
  double sum = 0;
  for (int i = 0; i < n; i++) {
    k::RadianceAccumulator L;
    k::radiance_reset(&L, 0);
    const k::BounceState state = State(i, n);
    const k::SampleHash hash = 0x9e3779b9u;
    k::branched_surface_indirect(kg, &hash, sd.get(), isd.get(), lsd.get(), F3(1, 1, 1), 1.0f,
                                 &state, &L);
    values.insert(L.primary.x);
    sum += L.primary.x;
  }
  EXPECT_TRUE(std::any_of(values.begin(), values.end(),
                          [](float v) { return std::fabs(v - 0.5f) < 1e-6f; }))
      << "no sample split between the closures";
  for (float v : values) {
    EXPECT_TRUE(std::fabs(v) < 1e-6f || std::fabs(v - 0.5f) < 1e-6f || std::fabs(v - 1.0f) < 1e-6f)
        << v;
  }
  // About half the cosine-weighted sky is open.
  EXPECT_NEAR(sum / n, 0.5, 0.1);
}

// At a 50/50 diffuse + translucent point, for every bounce direction and
// light pdf, the light's MIS weight and the BSDF hit's weight sum to 1 when
// both use the pdf the bounce sampled by: its own closure's for a branched
// bounce, the mix for a path bounce. Mixing the forms loses light.
TEST(BranchedIndirect, LightAndBounceWeightsSumToOne) {
  KernelScene s;
  s.AddSquare(0, 0, -50, 1);
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  std::unique_ptr<k::ShadingPoint> sd =
      Point({vlt::CLOSURE_DIFFUSE, vlt::CLOSURE_TRANSLUCENT}, 0.5f);
  const k::SampleHash hash = 0x85ebca6bu;
  // The light's weight toward D: the MIS-weighted response over the plain.
  auto light_weight = [&](float3 D, float light_pdf, bool per_closure) {
    k::ClosureEvalSums mis, plain;
    k::bsdf_eval_all(kg, sd.get(), D, &mis, light_pdf, true, per_closure);
    k::bsdf_eval_all(kg, sd.get(), D, &plain, light_pdf, false, per_closure);
    // Without light passes the sums keep one total.
    const float a = mis.value[k::EVAL_DIFFUSE].x, b = plain.value[k::EVAL_DIFFUSE].x;
    return b > 0.0f ? a / b : -1.0f;
  };
  const float light_pdfs[] = {0.05f, 0.3f, 1.0f, 4.0f};
  float worst_mixed_pair = 1.0f;
  int checked = 0;
  for (int branched = 0; branched < 2; branched++) {
    for (int i = 0; i < 16; i++) {
      k::BounceState state = State(i, 16);
      k::RadianceAccumulator L;
      k::radiance_reset(&L, 0);
      vlt::KernelRay ray;
      std::memset(&ray, 0, sizeof(ray));
      ray.t = kFltMax;
      float3 t = F3(1, 1, 1);
      bool ok;
      if (branched) {
        ok = k::branched_closure_bounce(kg, &hash, sd.get(), i % 2, i / 2, 8, &t, &state, &L,
                                        &ray);
      }
      else {
        sd->closure_pick = (float(i) + 0.5f) / 16.0f;
        ok = k::surface_bounce(kg, &hash, sd.get(), &t, &state, &L, &ray);
      }
      ASSERT_TRUE(ok) << i;
      const float bounce_pdf = state.last_bsdf_pdf;
      for (float light_pdf : light_pdfs) {
        const float w = light_weight(ray.D, light_pdf, branched != 0);
        ASSERT_GE(w, 0.0f);
        EXPECT_NEAR(w + k::power_heuristic(bounce_pdf, light_pdf), 1.0f, 1e-5f)
            << (branched ? "per closure" : "mixed") << " sample " << i << " light " << light_pdf;
        if (!branched) {
          // Per-closure light weights beside path bounces.
          worst_mixed_pair = std::min(
              worst_mixed_pair,
              light_weight(ray.D, light_pdf, true) + k::power_heuristic(bounce_pdf, light_pdf));
        }
        checked++;
      }
    }
  }
  EXPECT_EQ(checked, 2 * 16 * 4);
  EXPECT_LT(worst_mixed_pair, 0.9f);
}

}  // namespace
