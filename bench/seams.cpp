// Seam stitching time of one lightmap with many charts: meshes of 16 x 16
// quads (4 texels a side), each cut into 4 x 4 charts of 4 x 4 quads that
// lie apart in the lightmap, so that every cut edge is a seam. With the
// defaults: a 4096 x 4096 lightmap, 3000 meshes, 48000 charts, 288000 seams.
//
// Usage: bench_seams [side] [meshes]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "lumo/image.h"
#include "lumo/scene.h"
#include "lumo/seams.h"
#include "util/time.h"

namespace {

constexpr int kQuads = 16;       // per mesh side
constexpr int kChartQuads = 4;   // per chart side
constexpr int kQuadTexels = 4;
constexpr int kChartTexels = kChartQuads * kQuadTexels;
constexpr int kGap = 2;

// Adds one mesh whose charts take the lightmap cells first_slot onwards.
void AddMesh(lumo::Scene *scene, int id, int first_slot, int slots_per_row, int side) {
  auto *mesh = new lumo::Mesh(id, nullptr);
  const vlt::float3 up = vlt::make_float3(0.0f, 0.0f, 1.0f);
  // Gently curved so that neighbouring quads are not coplanar, one normal
  // per vertex (smooth: the cuts are seams, not hard edges).
  for (int j = 0; j <= kQuads; ++j)
    for (int i = 0; i <= kQuads; ++i) {
      const float x = static_cast<float>(i), y = static_cast<float>(j);
      mesh->AddVertex(vlt::make_float3(x, y, 0.01f * x * y + static_cast<float>(id)), up);
    }
  const float cell = static_cast<float>(kChartTexels + kGap);
  const float size = static_cast<float>(side);
  auto vertex = [](int i, int j) { return j * (kQuads + 1) + i; };
  for (int j = 0; j < kQuads; ++j)
    for (int i = 0; i < kQuads; ++i) {
      const int chart = (j / kChartQuads) * (kQuads / kChartQuads) + i / kChartQuads;
      // A corner's UV in the quad's chart (a chart's far edge is the next
      // chart's near edge in the mesh, but lies elsewhere in the lightmap).
      auto corner = [&](int ci, int cj) {
        const int bi = (i / kChartQuads) * kChartQuads, bj = (j / kChartQuads) * kChartQuads;
        const int slot = first_slot + chart;
        const float ox = cell * static_cast<float>(slot % slots_per_row) + 1.0f;
        const float oy = cell * static_cast<float>(slot / slots_per_row) + 1.0f;
        return vlt::float2{(ox + static_cast<float>((ci - bi) * kQuadTexels)) / size,
                           (oy + static_cast<float>((cj - bj) * kQuadTexels)) / size};
      };
      const int a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                d = vertex(i, j + 1);
      mesh->AddTriangle(a, corner(i, j), b, corner(i + 1, j), c, corner(i + 1, j + 1));
      mesh->AddTriangle(a, corner(i, j), c, corner(i + 1, j + 1), d, corner(i, j + 1));
    }
  mesh->set_lightmap_index(0);
  scene->AddMesh(mesh);
}

}  // namespace

int main(int argc, char **argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int slots_per_row = side / (kChartTexels + kGap);
  const int charts_per_mesh = (kQuads / kChartQuads) * (kQuads / kChartQuads);
  const int capacity = slots_per_row * slots_per_row / charts_per_mesh;
  int meshes = argc > 2 ? std::atoi(argv[2]) : 3000;
  if (meshes > capacity) meshes = capacity;

  lumo::Scene scene;
  for (int m = 0; m < meshes; ++m) AddMesh(&scene, m, m * charts_per_mesh, slots_per_row, side);

  size_t seam_count = 0;
  const double find_start = vlt::time_seconds();
  for (const lumo::Mesh *mesh : scene.meshes()) {
    std::vector<lumo::Seam> seams;
    lumo::FindSeams(*mesh, &seams);
    seam_count += seams.size();
  }
  const double find_seconds = vlt::time_seconds() - find_start;

  lumo::Image<vlt::float4> lightmap(side, side);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> light(0.0f, 2.0f);
  for (size_t i = 0; i < lightmap.size(); ++i) {
    const float v = light(rng);
    lightmap[i] = {v, 0.9f * v, 0.8f * v, 1.0f};
  }
  const double start = vlt::time_seconds();
  lumo::FixSeams(scene, 0, &lightmap);
  const double seconds = vlt::time_seconds() - start;
  std::printf("lightmap %dx%d, %d meshes, %d charts, %zu seams\n", side, side, meshes,
              meshes * charts_per_mesh, seam_count);
  std::printf("seam search alone: %.3f s\n", find_seconds);
  std::printf("stitching (search, coverage, system, three solves): %.3f s\n", seconds);
  return 0;
}
