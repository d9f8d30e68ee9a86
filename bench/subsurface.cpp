// Subsurface probes per second at points of a sphere with a cubic profile,
// alone and among 200 other objects. A probe walks only its own object's
// hierarchy, so the crowd should cost little: the target is a ratio
// (crowded / alone) of at least 0.8. Prints both rates, the ratio and the
// ratio to the target. Best of a few rounds.
//
// Usage: bench_subsurface [probes, 200000] [rounds, 3]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"

namespace vlt {
namespace subsurface_bench {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace subsurface_bench
}  // namespace vlt

namespace {

namespace k = vlt::subsurface_bench;

vlt::Shader *Subsurface(lumo_test::KernelScene &s) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::SubsurfaceScatteringNode *n = g->create_node<vlt::SubsurfaceScatteringNode>();
  n->falloff = vlt::CLOSURE_SUBSURFACE_CUBIC;
  n->scale = 1.0f;
  n->radius = vlt::make_float3(0.5f, 0.5f, 0.5f);
  g->connect(n->output("BSSRDF"), g->output()->input("Surface"));
  return s.AddShader(g, "subsurface");
}

// Probes/s from entry points spread over the unit sphere at the origin,
// object 0 of the scene.
double ProbesPerSecond(int crowd, int probes, int rounds) {
  lumo_test::KernelScene s;
  lumo_test::AddSphereTo(&s.scene(), vlt::make_float3(0, 0, 0), 1.0f, 48, Subsurface(s));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < crowd; i++) {
    // A shell around the sphere, none touching it.
    const float z = 2.0f * u(rng) - 1.0f, phi = 6.2831853f * u(rng);
    const float d = 3.0f + 6.0f * u(rng), rxy = std::sqrt(1.0f - z * z);
    lumo_test::AddSphereTo(&s.scene(),
                           vlt::make_float3(d * rxy * std::cos(phi), d * rxy * std::sin(phi), d * z),
                           0.8f, 24, nullptr);
  }
  if (s.Update() != "") {
    std::fprintf(stderr, "error: scene update failed\n");
    std::exit(1);
  }
  vlt::KernelContext *kg = &s.context();
  // Entry points set up from hits, as a path would; the same in both
  // scenes.
  rng.seed(11);
  const int kEntries = 256;
  std::vector<std::unique_ptr<k::ShadingPoint>> entries;
  for (int i = 0; i < kEntries; i++) {
    const float z = 2.0f * u(rng) - 1.0f, phi = 6.2831853f * u(rng), rxy = std::sqrt(1 - z * z);
    const vlt::float3 n = vlt::make_float3(rxy * std::cos(phi), rxy * std::sin(phi), z);
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.P = vlt::make_float3(1.5f * n.x, 1.5f * n.y, 1.5f * n.z);
    ray.D = vlt::make_float3(-n.x, -n.y, -n.z);
    ray.t = 1.0f;
    vlt::HitRecord isect;
    if (!k::intersect_closest_hit(kg, &ray, ~0u, &isect, nullptr, 0.0f, 0.0f)) {
      continue;
    }
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint());
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    k::setup_shading_point_from_hit(kg, sd.get(), &isect, &ray);
    k::evaluate_surface_shader(kg, sd.get(), nullptr, nullptr, 0.5f, 0);
    if (sd->flags & 0x10) {
      entries.push_back(std::move(sd));
    }
  }
  if (entries.empty()) {
    std::fprintf(stderr, "error: no subsurface entry point\n");
    std::exit(1);
  }
  double best = 0.0;
  long kept = 0;
  for (int round = 0; round < rounds; round++) {
    uint32_t lcg = 12345u;
    kept = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < probes; i++) {
      k::ShadingPoint *sd = entries[size_t(i) % entries.size()].get();
      sd->closure_pick = float(i % 97) / 97.0f;
      k::SubsurfaceProbe probe;
      kept += k::subsurface_probe_hits(kg, &probe, sd, 0, &lcg, float(i % 61) / 61.0f,
                                       float(i % 89) / 89.0f, false);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, probes / seconds);
  }
  std::printf("%d other objects: %.0f probes/s (%.2f exits per probe)\n", crowd, best,
              double(kept) / probes);
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const int probes = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double alone = ProbesPerSecond(0, probes, rounds);
  const double crowded = ProbesPerSecond(200, probes, rounds);
  const double target = 0.8;
  const double ratio = crowded / alone;
  std::printf("crowded / alone: %.3f (target >= %.2f, ratio to target %.3f)\n", ratio, target,
              ratio / target);
  return 0;
}
