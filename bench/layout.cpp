// Lightmap layout time (UV charts, coverage and atlas packing) on generated
// scenes. The cost should grow about linearly with the triangle count.
//
//   bench_layout [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "../tests/common/meshes.h"
#include "lumo/lightmap_layout.h"
#include "lumo/scene.h"
#include "util/math.h"

namespace {

using lumo::Mesh;

using lumo_test::P;

class GeneratedScene {
 public:
  GeneratedScene() : material_(std::make_unique<lumo::Material>()) {}

  Mesh *NewMesh() {
    meshes_.push_back(std::make_unique<Mesh>(static_cast<int>(meshes_.size()), material_.get()));
    return meshes_.back().get();
  }
  std::vector<Mesh *> meshes() const {
    std::vector<Mesh *> out;
    for (const auto &m : meshes_) out.push_back(m.get());
    return out;
  }
  size_t TriangleCount() const {
    size_t n = 0;
    for (const auto &m : meshes_) n += m->triangles_.size();
    return n;
  }

  // Flat ring of `segments` quads: one chart whose box is mostly the empty
  // inside, where the free-space search does its most work.
  static void Ring(Mesh *mesh, int segments, float inner, float outer) {
    const int base = static_cast<int>(mesh->vertices_.size());
    for (int s = 0; s <= segments; ++s) {
      const float a = 6.2831853f * s / segments;
      mesh->AddVertex(P(inner * std::cos(a), inner * std::sin(a), 0), P(0, 0, 1));
      mesh->AddVertex(P(outer * std::cos(a), outer * std::sin(a), 0), P(0, 0, 1));
    }
    for (int s = 0; s < segments; ++s) {
      const int i = base + 2 * s;
      mesh->AddTriangle(i, i + 1, i + 3);
      mesh->AddTriangle(i, i + 3, i + 2);
    }
  }
  // Props of about 1000 triangles each (spheres, terrain patches, boxes),
  // sized for a scene of about `triangles` triangles, with own resolutions
  // and repeats mixed in.
  void Props(size_t triangles) {
    unsigned state = 99;
    auto rnd = [&state]() {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; TriangleCount() < triangles; ++i) {
      Mesh *mesh = NewMesh();
      const vlt::float3 o = P(100 * rnd(), 100 * rnd(), 10 * rnd());
      switch (i % 3) {
        case 0:
          lumo_test::AddSphere(mesh, 20, 24, 0.05f + 0.1f * rnd(), o);
          break;
        case 1:
          lumo_test::AddGrid(mesh, 22, 0.2f + 0.3f * rnd(), 0.1f * rnd(), o);
          break;
        default:
          for (int k = 0; k < 80; ++k)
            lumo_test::AddCube(mesh, P(o.x + rnd(), o.y + rnd(), o.z + rnd()), P(0.02f + 0.05f * rnd(), 0.05f, 0.03f));
          break;
      }
      if (i % 10 == 0) mesh->lightmap_resolution_ = 50.0f;
      if (i % 13 == 5) {
        Mesh *repeat = NewMesh();
        repeat->vertices_ = mesh->vertices_;
        repeat->normals_ = mesh->normals_;
        for (const lumo::Triangle &t : mesh->triangles_) repeat->AddTriangle(t.v_[0], t.v_[1], t.v_[2]);
        repeat->SetSource(mesh);
      }
    }
  }

 private:
  std::unique_ptr<lumo::Material> material_;
  std::vector<std::unique_ptr<Mesh>> meshes_;
};

void RunLayout(benchmark::State &state, const GeneratedScene &scene, int max_size, float resolution,
               bool expect_ok) {
  const std::vector<Mesh *> meshes = scene.meshes();
  size_t lightmaps = 0;
  int best = 0;
  for (auto _ : state) {
    lumo::AtlasLayoutList layouts;
    const lumo::LightmapUvResult result =
        lumo::ComputeLightmapUvs(max_size, resolution, 66.0f, 1, meshes, &layouts);
    if (result.ok != expect_ok) state.SkipWithError("unexpected layout result");
    lightmaps = layouts.size();
    best = result.best;
  }
  state.counters["triangles"] = static_cast<double>(scene.TriangleCount());
  state.counters["lightmaps"] = static_cast<double>(lightmaps);
  state.counters["best"] = best;
  state.counters["ns_per_tri"] = benchmark::Counter(
      static_cast<double>(scene.TriangleCount()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Layout logs a few debug lines per call; keep them out of the figures.
struct QuietStderr {
  QuietStderr() { saved = std::freopen("/dev/null", "w", stderr) != nullptr; }
  bool saved;
};

void BM_ConnectedTerrain(benchmark::State &state) {
  static QuietStderr quiet;
  // n x n quads = 2 n^2 triangles; 30 m at 100 texels per metre stays
  // below 4096 texels.
  const int n = static_cast<int>(state.range(0));
  GeneratedScene scene;
  lumo_test::AddGrid(scene.NewMesh(), n, 30.0f, 0.5f, P(0, 0, 0));
  RunLayout(state, scene, 4096, 100.0f, true);
}
BENCHMARK(BM_ConnectedTerrain)->Arg(224)->Arg(708)->Unit(benchmark::kMillisecond);

void BM_Props(benchmark::State &state) {
  static QuietStderr quiet;
  GeneratedScene scene;
  scene.Props(static_cast<size_t>(state.range(0)));
  RunLayout(state, scene, 4096, 100.0f, true);
}
BENCHMARK(BM_Props)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Ring(benchmark::State &state) {
  static QuietStderr quiet;
  GeneratedScene scene;
  GeneratedScene::Ring(scene.NewMesh(), static_cast<int>(state.range(0)), 13.0f, 15.0f);
  RunLayout(state, scene, 4096, 100.0f, true);
}
BENCHMARK(BM_Ring)->Arg(50000)->Unit(benchmark::kMillisecond);

// Too large for lightmaps of 1024 at 100 texels per metre: the resolution
// search runs (about seven more trials).
void BM_ResolutionSearch(benchmark::State &state) {
  static QuietStderr quiet;
  GeneratedScene scene;
  lumo_test::AddGrid(scene.NewMesh(), 224, 30.0f, 0.5f, P(0, 0, 0));
  RunLayout(state, scene, 1024, 100.0f, false);
}
BENCHMARK(BM_ResolutionSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
