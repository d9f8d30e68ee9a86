// Lightmap layout time (UV charts, coverage and atlas packing) on generated
// scenes. The cost should grow about linearly with the triangle count.
//
//   bench_layout [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "lumo/lightmap_layout.h"
#include "lumo/scene.h"
#include "util/math.h"

namespace {

using lumo::Mesh;

vlt::float3 P(float x, float y, float z) { return vlt::make_float3(x, y, z); }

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

  // Rolling heightfield of n x n quads, smooth shared vertices: one
  // connected mesh, mostly one projection direction.
  static void Terrain(Mesh *mesh, int n, float size, float bump, vlt::float3 o) {
    const int base = static_cast<int>(mesh->vertices_.size());
    for (int y = 0; y <= n; ++y)
      for (int x = 0; x <= n; ++x) {
        const float fx = size * x / n, fy = size * y / n;
        const float z = bump * std::sin(fx * 0.9f) * std::cos(fy * 0.6f);
        const vlt::float3 d = P(-bump * 0.9f * std::cos(fx * 0.9f) * std::cos(fy * 0.6f),
                                bump * 0.6f * std::sin(fx * 0.9f) * std::sin(fy * 0.6f), 1.0f);
        mesh->AddVertex(P(o.x + fx, o.y + fy, o.z + z), d * (1.0f / std::sqrt(vlt::dot(d, d))));
      }
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const int i = base + y * (n + 1) + x;
        mesh->AddTriangle(i, i + 1, i + n + 2);
        mesh->AddTriangle(i, i + n + 2, i + n + 1);
      }
  }
  // Closed UV sphere: normals in every direction, several charts.
  static void Sphere(Mesh *mesh, int rings, int segments, float r, vlt::float3 o) {
    const int base = static_cast<int>(mesh->vertices_.size());
    for (int i = 0; i <= rings; ++i) {
      const float th = 3.1415927f * i / rings;
      for (int j = 0; j <= segments; ++j) {
        const float ph = 6.2831853f * j / segments;
        const vlt::float3 n = P(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th));
        mesh->AddVertex(P(o.x + r * n.x, o.y + r * n.y, o.z + r * n.z), n);
      }
    }
    for (int i = 0; i < rings; ++i)
      for (int j = 0; j < segments; ++j) {
        const int a = base + i * (segments + 1) + j, b = a + segments + 1;
        mesh->AddTriangle(a, b, b + 1);
        mesh->AddTriangle(a, b + 1, a + 1);
      }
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
  // Flat-shaded box.
  static void Box(Mesh *mesh, vlt::float3 o, vlt::float3 s) {
    auto at = [&](float x, float y, float z) { return P(o.x + s.x * x, o.y + s.y * y, o.z + s.z * z); };
    auto quad = [&](vlt::float3 a, vlt::float3 b, vlt::float3 c, vlt::float3 d, vlt::float3 n) {
      const int i = mesh->AddVertex(a, n), j = mesh->AddVertex(b, n), k = mesh->AddVertex(c, n),
                l = mesh->AddVertex(d, n);
      mesh->AddTriangle(i, j, k);
      mesh->AddTriangle(i, k, l);
    };
    quad(at(0, 0, 1), at(1, 0, 1), at(1, 1, 1), at(0, 1, 1), P(0, 0, 1));
    quad(at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(1, 0, 0), P(0, 0, -1));
    quad(at(0, 0, 0), at(1, 0, 0), at(1, 0, 1), at(0, 0, 1), P(0, -1, 0));
    quad(at(0, 1, 0), at(0, 1, 1), at(1, 1, 1), at(1, 1, 0), P(0, 1, 0));
    quad(at(0, 0, 0), at(0, 0, 1), at(0, 1, 1), at(0, 1, 0), P(-1, 0, 0));
    quad(at(1, 0, 0), at(1, 1, 0), at(1, 1, 1), at(1, 0, 1), P(1, 0, 0));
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
          Sphere(mesh, 20, 24, 0.05f + 0.1f * rnd(), o);
          break;
        case 1:
          Terrain(mesh, 22, 0.2f + 0.3f * rnd(), 0.1f * rnd(), o);
          break;
        default:
          for (int k = 0; k < 80; ++k)
            Box(mesh, P(o.x + rnd(), o.y + rnd(), o.z + rnd()), P(0.02f + 0.05f * rnd(), 0.05f, 0.03f));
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
  GeneratedScene::Terrain(scene.NewMesh(), n, 30.0f, 0.5f, P(0, 0, 0));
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
  GeneratedScene::Terrain(scene.NewMesh(), 224, 30.0f, 0.5f, P(0, 0, 0));
  RunLayout(state, scene, 1024, 100.0f, false);
}
BENCHMARK(BM_ResolutionSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
