// Time per closure evaluation and per sample, for each closure kind the
// kernel makes, on one thread of the plain build: 2^20 calls over 4096
// prepared incoming directions (random over the upper hemisphere) and
// random number pairs, after a warm-up pass. Each figure is printed with
// its ratio to the target (at most 0.25 us for a single-scattering lobe,
// 2 us for a multiscattering one; a ratio above 1 misses it).
//
//   bench_closures [--calls N]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/beckmann_table.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace bench_closures {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace bench_closures
}  // namespace vlt

namespace {

namespace k = vlt::bench_closures;
using vlt::float3;

// One row of the table in main. Fill picks which of a, b and ior to store by the kind, so the same
// field has a different meaning from row to row, and a 0 often just fills a field that the kind
// does not use.
struct Kind {
  const char *name;
  int kind;
  float a, b;  // roughness (x, y), sigma, or toon size and smooth
  float ior;   // hair: offset
};

// Selects both the 2000 ns target and the extra closure slot set up in main. A multiscattering
// kind missing from this test would be measured against 250 ns and keep CLOSURE_NONE_SLOT as its
// extra slot.
bool Multiscatter(int kind) {
  return kind == k::CLOSURE_REFLECTION_MULTISCATTER_GGX ||
         kind == k::CLOSURE_GLASS_MULTISCATTER_GGX;
}

// Writes the parameters straight into an already allocated closure record. Kinds with a setup call
// here leave the rest of the preparation to it; the others get their type assigned directly. The
// normal is +Z, matching sd->N in main.
void Fill(vlt::ClosureRecord *sc, const Kind &c) {
  const float3 N = k::make_float3(0, 0, 1);
  if (c.kind == k::CLOSURE_DIFFUSE || c.kind == k::CLOSURE_TRANSLUCENT) {
    k::closure_set_param_float3(sc, CLOSURE_N_AT, N);
    sc->type = c.kind;
  }
  else if (c.kind == k::CLOSURE_OREN_NAYAR) {
    k::closure_set_param_float3(sc, OREN_NAYAR_N_AT, N);
    k::closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, c.a);
    k::bsdf_oren_nayar_setup(sc);
  }
  else if (c.kind == k::CLOSURE_VELVET) {
    k::closure_set_param_float3(sc, VELVET_N_AT, N);
    k::closure_set_param_float(sc, VELVET_SIGMA_AT, c.a);
    k::bsdf_velvet_setup(sc);
  }
  else if (c.kind == k::CLOSURE_TOON_DIFFUSE || c.kind == k::CLOSURE_TOON_GLOSSY) {
    k::closure_set_param_float3(sc, TOON_N_AT, N);
    k::closure_set_param_float(sc, TOON_SIZE_AT, c.a);
    k::closure_set_param_float(sc, TOON_SMOOTH_AT, c.b);
    sc->type = c.kind;
  }
  else if (c.kind == k::CLOSURE_HAIR_REFLECTION || c.kind == k::CLOSURE_HAIR_TRANSMISSION) {
    // Hair is set up from a tangent instead of a normal. The vector has length of about 1.14,
    // hence the normalisation.
    k::closure_set_param_float3(sc, HAIR_T_AT, k::normalized(k::make_float3(1, 0.5f, 0.2f)));
    k::closure_set_param_float(sc, HAIR_ROUGHNESS1_AT, c.a);
    k::closure_set_param_float(sc, HAIR_ROUGHNESS2_AT, c.b);
    k::closure_set_param_float(sc, HAIR_OFFSET_AT, c.ior);
    if (c.kind == k::CLOSURE_HAIR_REFLECTION) {
      k::bsdf_hair_reflection_setup(sc);
    }
    else {
      k::bsdf_hair_transmission_setup(sc);
    }
  }
  else {
    // Any kind not matched above lands here and is filled with the microfacet layout, so a new
    // kind with other parameters needs its own branch.
    k::closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, c.a);
    k::closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, c.b);
    k::closure_set_param_float(sc, MICROFACET_IOR_AT, c.ior);
    // Starts with no extra slot. main overwrites this for the multiscattering kinds, which is why
    // it must call Fill before it stores the slot index.
    k::closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
    // The tangent is perpendicular to N and fixes the directions along which the x and y roughness
    // of the anisotropic rows apply.
    k::closure_set_param_float3(sc, MICROFACET_T_AT, k::normalized(k::make_float3(1, 1, 0)));
    k::closure_set_param_float3(sc, MICROFACET_N_AT, N);
    sc->type = c.kind;
  }
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char **argv) {
  long calls = 1 << 20;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::atol(argv[++i]);
    }
  }
  const Kind kinds[] = {
      {"diffuse", k::CLOSURE_DIFFUSE, 0, 0, 0},
      {"oren-nayar", k::CLOSURE_OREN_NAYAR, 0.5f, 0, 0},
      {"velvet", k::CLOSURE_VELVET, 0.5f, 0, 0},
      {"translucent", k::CLOSURE_TRANSLUCENT, 0, 0, 0},
      {"ggx", k::CLOSURE_REFLECTION_GGX, 0.3f, 0.3f, 0},
      {"ggx anisotropic", k::CLOSURE_ANISOTROPIC_GGX, 0.2f, 0.6f, 0},
      {"ggx refraction", k::CLOSURE_REFRACTION_GGX, 0.3f, 0.3f, 1.5f},
      {"beckmann", k::CLOSURE_REFLECTION_BECKMANN, 0.3f, 0.3f, 0},
      {"beckmann anisotropic", k::CLOSURE_ANISOTROPIC_BECKMANN, 0.2f, 0.6f, 0},
      {"beckmann refraction", k::CLOSURE_REFRACTION_BECKMANN, 0.3f, 0.3f, 1.5f},
      {"ashikhmin-shirley", k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0.3f, 0.3f, 0},
      {"ashikhmin-shirley anisotropic", k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, 0.2f, 0.6f, 0},
      {"toon diffuse", k::CLOSURE_TOON_DIFFUSE, 0.5f, 0.2f, 0},
      {"toon glossy", k::CLOSURE_TOON_GLOSSY, 0.3f, 0.2f, 0},
      {"hair reflection", k::CLOSURE_HAIR_REFLECTION, 0.2f, 0.3f, 0.05f},
      {"hair transmission", k::CLOSURE_HAIR_TRANSMISSION, 0.2f, 0.3f, 0.05f},
      {"multiscatter ggx", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.5f, 0.5f, 0},
      {"multiscatter ggx anisotropic", k::CLOSURE_REFLECTION_MULTISCATTER_GGX, 0.3f, 0.8f, 0},
      {"multiscatter glass", k::CLOSURE_GLASS_MULTISCATTER_GGX, 0.5f, 0.5f, 1.5f},
  };

  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  // Zeroing has to come before the table is bound, or it would wipe what the binding stored in the
  // context.
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  lumo_test::BindBeckmannTable(kg.get());
  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);

  // Must stay a power of two: the timed loops wrap their index with a mask, so call 4097 reuses
  // entry 1.
  const int kPrepared = 4096;
  // The fixed seed gives every kind, and every run of the same build, the same inputs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float3> I(kPrepared), omega(kPrepared);
  std::vector<float> ru(kPrepared), rv(kPrepared);
  for (int i = 0; i < kPrepared; i++) {
    for (std::vector<float3> *v : {&I, &omega}) {
      // A uniform z with a uniform angle spreads directions evenly over the hemisphere's area. For
      // example, z = 0.6 gives r = 0.8, so the vector has unit length.
      float z = u(rng), phi = 6.2831853f * u(rng), r = std::sqrt(1 - z * z);
      (*v)[i] = k::make_float3(r * std::cos(phi), r * std::sin(phi), z);
    }
    // Refraction is evaluated toward the far side half of the time.
    if (i & 1) {
      // The arrays are shared by all kinds, so reflection closures also get half of their
      // evaluation directions below the surface, and their eval figure averages both halves.
      omega[i].z = -omega[i].z;
    }
    ru[i] = u(rng);
    rv[i] = u(rng);
  }

  std::printf("%-32s %12s %8s %12s %8s\n", "closure", "eval ns", "ratio", "sample ns", "ratio");
  for (const Kind &c : kinds) {
    // The shading point is reused, so the closures of the previous kind are cleared before a slot
    // is allocated. The normals must be set again afterwards.
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    sd->Ng = sd->N = k::make_float3(0, 0, 1);
    int slot = k::bsdf_alloc(sd.get(), 0, k::make_float3(1, 1, 1));
    Fill(&sd->closures[slot], c);
    const double target_ns = Multiscatter(c.kind) ? 2000.0 : 250.0;
    if (Multiscatter(c.kind)) {
      // The tint block, and a generator state for the walks.
      int extra = k::closure_alloc_extra(sd.get(), 16);
      k::closure_set_param_int(&sd->closures[slot], MICROFACET_EXTRA_AT, extra);
      sd->closures[extra].weight = k::make_float3(0.8f, 0.8f, 0.8f);
      sd->lcg_state = 12345u;
    }
    // Collects results from both loops so that the optimiser cannot drop the calls being timed.
    double sink = 0;
    double eval_ns = 0, sample_ns = 0;
    // Pass 0 is the warm-up: 65536 calls by default, 16 rounds over the prepared inputs. Its
    // figures are overwritten by pass 1.
    for (int pass = 0; pass < 2; pass++) {
      const long n = pass == 0 ? calls / 16 : calls;
      auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < n; i++) {
        int j = int(i & (kPrepared - 1));
        // The incoming direction is passed through the shading point, so this store and the array
        // reads are part of the measured time.
        sd->I = I[j];
        float pdf = 0;
        float3 v = k::bsdf_eval_dispatch(kg.get(), sd.get(), slot, omega[j], &pdf);
        sink += v.x + pdf;
      }
      // Ends the evaluation span and starts the sampling span, so nothing untimed may be put
      // between the two loops.
      auto t1 = std::chrono::steady_clock::now();
      for (long i = 0; i < n; i++) {
        int j = int(i & (kPrepared - 1));
        sd->I = I[j];
        float3 eval, omega_in;
        vlt::Differential3 domega;
        float pdf = 0;
        // Sampling chooses its own outgoing direction from the random pair, so omega is not used
        // here.
        k::bsdf_sample_dispatch(kg.get(), sd.get(), slot, ru[j], rv[j], &eval, &omega_in, &domega,
                                &pdf);
        sink += pdf;
      }
      auto t2 = std::chrono::steady_clock::now();
      // Nanoseconds per call: 2^20 calls in 0.1 s give about 95.4 ns, a ratio of 0.381 against the
      // 250 ns target.
      eval_ns = Seconds(t0, t1) * 1e9 / double(n);
      sample_ns = Seconds(t1, t2) * 1e9 / double(n);
    }
    // The comparison with sink makes its value affect the output, which keeps the summed work
    // alive; at most it adds a trailing space.
    std::printf("%-32s %12.1f %8.3f %12.1f %8.3f%s\n", c.name, eval_ns, eval_ns / target_ns,
                sample_ns, sample_ns / target_ns, sink == 12345.678 ? " " : "");
  }
  // A missed target shows only in the printed ratios, not in the exit status.
  return 0;
}
