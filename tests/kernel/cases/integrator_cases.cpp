// Integrator results worked out once per instruction-set build, in that
// build's namespace, appended to one list of 32-bit patterns: the builds
// must agree bit for bit.

#include <math.h>

#include <cfloat>
#include <cstring>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

// No std::vector here: its out-of-line members would be weak symbols
// holding this build's instructions.
struct Out {
  uint32_t *v;
  int n;
  int capacity;
  // Counts past the capacity without storing, so the final n tells the caller how much room the
  // full list needs.
  void u(uint32_t x) {
    if (n < capacity) {
      v[n] = x;
    }
    n++;
  }
  // Copies the bits and not the value, so that -0 and +0, or two different NaNs, count as
  // different.
  void f(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    u(b);
  }
  void f3(float3 x) {
    f(x.x);
    f(x.y);
    f(x.z);
  }
};

void accumulate_cases(Out &o, KernelContext *kg) {
  kg->constants.integrator.sample_clamp_direct = 3.0f;
  kg->constants.integrator.sample_clamp_indirect = 0.7f;
  RadianceAccumulator L;
  radiance_reset(&L, 1);
  ClosureEvalSums e;
  bsdf_eval_start(&e, 2, make_float3(0.3f, 0.7f, 0.11f), 1);
  bsdf_eval_add(&e, 9, make_float3(0.13f, 0.17f, 0.19f));
  float3 T = make_float3(0.9f, 0.8f, 0.7f);
  // Takes T by pointer and changes it, so the light, emission, environment and occlusion calls
  // below all run with the throughput after the bounce. Moving this call changes every later
  // value.
  radiance_apply_bounce(&L, &T, &e, 0.318f, 0, 0x6);
  o.f3(T);
  radiance_add_light(&L, T, &e, make_float3(0.5f, 0.6f, 0.7f), 0.3f, 0, true);
  radiance_add_emission(&L, T, make_float3(1.7f, 2.3f, 0.1f), 1);
  radiance_add_environment(&L, T, make_float3(0.2f, 0.4f, 5.1f), 2);
  radiance_add_occlusion(&L, T, make_float3(1, 1, 1), make_float3(0.3f, 0.3f, 0.3f),
                         make_float3(0.9f, 0.9f, 0.9f), 0);
  // Comes before the class sums are read: it is handed L by pointer, so the sums are recorded as
  // they stand after the clamp.
  o.f3(radiance_clamp_total(kg, &L));
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
    o.f3(L.class_direct[c]);
    o.f3(L.class_indirect[c]);
  }
  o.f(L.shadow_sum.x);
}

// One state is carried through four bounces with different labels, so each round depends on the
// ones before it. The random hash is shared in the same way.
void path_state_cases(Out &o, KernelContext *kg) {
  kg->constants.integrator.min_bounce = 1;
  kg->constants.integrator.max_bounce = 8;
  kg->constants.integrator.max_diffuse_bounce = 8;
  kg->constants.integrator.max_glossy_bounce = 8;
  kg->constants.integrator.max_transmission_bounce = 8;
  kg->constants.integrator.max_volume_bounce = 8;
  BounceState s;
  std::memset(&s, 0, sizeof(s));
  s.flags = RKF_CAMERA | RKF_NO_EMISSION_MIS;
  s.dimension_base = 8;
  s.sample_index = 5;
  s.sample_count = 16;
  SampleHash hash = 0x2545f491u;
  const int labels[4] = {0x6, 0x21, 0x9, 0x11};
  for (int i = 0; i < 4; i++) {
    bounce_state_advance(kg, &s, labels[i]);
    o.u(s.flags);
    o.u(bounce_state_visibility(&s));
    // A fresh throughput for each round, because the roulette gets it by pointer and may rescale
    // it; the value recorded is the one it leaves.
    float3 t = make_float3(0.3f, 0.41f, 0.77f);
    o.f(survival_probability(kg, &s, t));
    o.u(russian_roulette_survives(kg, &hash, &s, &t, 1) ? 1u : 0u);
    o.f3(t);
  }
}

void bounce_cases(Out &o, KernelContext *kg) {
  // Static storage outlives the call, so it is cleared each time, and two threads must not run
  // these cases in the same build at once.
  static ShadingPoint sd;
  std::memset(&sd, 0, sizeof(sd));
  sd.P = make_float3(0.5f, -2.0f, 1.0f);
  sd.N = sd.Ng = sd.I = make_float3(0.0f, 0.6f, 0.8f);
  sd.ray_length = 2.0f;
  int a = bsdf_alloc(&sd, 0, make_float3(0.7f, 0.5f, 0.3f));
  sd.flags |= bsdf_diffuse_setup(&sd.closures[a]);
  closure_set_param_float3(&sd.closures[a], CLOSURE_N_AT, sd.N);
  int b = bsdf_alloc(&sd, 0, make_float3(0.2f, 0.2f, 0.2f));
  sd.flags |= bsdf_reflection_setup(&sd.closures[b]);
  closure_set_param_float3(&sd.closures[b], MICROFACET_N_AT, sd.N);
  // The closure weights add up to 1.5 and 0.6, which gives diffuse a share of 0.71. One pick lies
  // below that and one above.
  const float picks[2] = {0.3f, 0.95f};
  for (int i = 0; i < 2; i++) {
    sd.closure_pick = picks[i];
    BounceState s;
    std::memset(&s, 0, sizeof(s));
    s.flags = RKF_CAMERA;
    s.dimension_base = 8;
    s.sample_index = 7;
    s.sample_count = 16;
    // The largest finite float, so that any real density is smaller when a minimum is taken.
    s.smallest_bsdf_pdf = 3.4028235e38f;
    s.volume_entries[0].shader = -1;
    RadianceAccumulator L;
    radiance_reset(&L, 0);
    KernelRay ray;
    // State and ray are cleared for each pick, so that fields the bounce does not write still give
    // the same bits in every build. The results are recorded whether or not the path goes on.
    std::memset(&ray, 0, sizeof(ray));
    ray.t = 5.0f;
    float3 t = make_float3(1.0f, 1.0f, 1.0f);
    SampleHash hash = 0x85ebca6bu;
    o.u(surface_bounce(kg, &hash, &sd, &t, &s, &L, &ray) ? 1u : 0u);
    o.f3(t);
    o.f3(ray.P);
    o.f3(ray.D);
    o.f(s.last_bsdf_pdf);
  }
}

// The per-closure steps of the branched method at a diffuse + glossy point:
// branch counts and weights, every branch's bounce on its closure's hash,
// and the per-closure light response.
void branched_cases(Out &o, KernelContext *kg) {
  // The same kind of point as in bounce_cases, but every closure is followed in turn, so
  // closure_pick is never set.
  static ShadingPoint sd;
  std::memset(&sd, 0, sizeof(sd));
  sd.P = make_float3(0.25f, 1.0f, -0.5f);
  sd.N = sd.Ng = sd.I = make_float3(0.0f, 0.8f, 0.6f);
  sd.ray_length = 3.0f;
  int a = bsdf_alloc(&sd, 0, make_float3(0.6f, 0.4f, 0.2f));
  sd.flags |= bsdf_diffuse_setup(&sd.closures[a]);
  closure_set_param_float3(&sd.closures[a], CLOSURE_N_AT, sd.N);
  int b = bsdf_alloc(&sd, 0, make_float3(0.3f, 0.3f, 0.3f));
  sd.flags |= bsdf_reflection_setup(&sd.closures[b]);
  closure_set_param_float3(&sd.closures[b], MICROFACET_N_AT, sd.N);
  kg->constants.integrator.diffuse_samples = 3;
  kg->constants.integrator.glossy_samples = 2;
  // Class sums: every slot is set.
  kg->constants.film.use_light_pass = 1;
  const SampleHash hash = 0x27d4eb2fu;
  const float scales[2] = {1.0f, 0.7f};
  for (int s = 0; s < 2; s++) {
    for (int i = 0; i < sd.closure_count; i++) {
      float w;
      // The kernel decides how many branches a closure gets, so the number of values in the list
      // depends on n; a build with another count shifts everything after it.
      int n = branched_closure_branches(kg, sd.closures[i].type, scales[s], &w);
      o.u((uint32_t)n);
      o.f(w);
      // Derived from the index of the closure, so each has its own sequence and its branches are
      // told apart by j alone.
      SampleHash closure_hash = multi_jitter_hash(hash, (uint)i);
      for (int j = 0; j < n; j++) {
        BounceState st;
        std::memset(&st, 0, sizeof(st));
        st.flags = RKF_CAMERA;
        st.dimension_base = 8;
        st.sample_index = 3;
        st.sample_count = 8;
        st.volume_entries[0].shader = -1;
        RadianceAccumulator L;
        radiance_reset(&L, 1);
        KernelRay ray;
        std::memset(&ray, 0, sizeof(ray));
        float3 t = make_float3(1.0f, 1.0f, 1.0f);
        o.u(branched_closure_bounce(kg, &closure_hash, &sd, i, j, n, &t, &st, &L, &ray) ? 1u
                                                                                        : 0u);
        o.f3(scale_float3(t, w));
        o.f3(ray.D);
        o.f(st.last_bsdf_pdf);
        o.u((uint32_t)st.sample_index);
        ClosureEvalSums e;
        // The direction just sampled is evaluated against both closures, and the sums are kept by
        // class, so the diffuse and the glossy part can be compared separately.
        bsdf_eval_all(kg, &sd, ray.D, &e, 0.4f, true, true);
        o.f3(e.value[EVAL_DIFFUSE]);
        o.f3(e.value[EVAL_GLOSSY]);
      }
    }
  }
}

}  // namespace

// Writes at most capacity values; returns how many there are.
int integrator_case_values(const uint32_t *sobol_directions, int dimensions, uint32_t *out,
                           int capacity) {
  // One context serves all the groups and is cleared only here, so settings carry over: the bounce
  // limits of 8 from path_state_cases still hold in the two groups after it, and would be zero if
  // those ran first.
  static KernelContext kg;
  std::memset(&kg, 0, sizeof(kg));
  kg.__sobol_directions.data = sobol_directions;
  // Each dimension takes 32 words, so sobol_directions must hold dimensions * 32 of them.
  kg.__sobol_directions.width = dimensions * 32;
  kg.constants.integrator.sobol_dimensions = dimensions;
  Out o{out, 0, capacity};
  accumulate_cases(o, &kg);
  path_state_cases(o, &kg);
  bounce_cases(o, &kg);
  branched_cases(o, &kg);
  return o.n;
}

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
