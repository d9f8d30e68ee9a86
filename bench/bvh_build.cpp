// Hierarchy build time: a scene-level build over one static mesh (binning,
// no spatial splits) of a displaced grid and of scattered small triangles,
// 100K and 1M triangles, on one thread (scheduler not started) and on eight
// (seven workers plus the caller). Prints ms, the speed-up, the tree's SAH
// cost and, for 1M triangles, the ratio to the targets (8 threads <= 168 ms,
// 1 thread <= 1030 ms, speed-up >= 5). A mesh-level build with spatial
// splits is timed for information; "--mesh" times only those, at three sizes.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "bvh/bvh_fixture.h"
#include "util/task.h"
#include "util/time.h"
#include "machine_speedup.h"
#ifdef LUMO_HAVE_EMBREE
#include "rays/embree_build.h"
#endif

namespace {

using namespace bvh_test;

struct Timing {
  double ms;
  float sah;
};

Timing TimeBuild(const vlt::BVHObjectList &objects, const vlt::BVHBuildParams &params, int runs) {
  std::vector<double> times;
  float sah = 0.0f;
  for (int r = 0; r < runs; r++) {
    const double start = vlt::time_seconds();
    auto out = Build(objects, params);
    times.push_back((vlt::time_seconds() - start) * 1000.0);
    sah = out->root->subtree_sah_cost(params, 1.0f);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], sah};
}

double TimeFullBuild(const vlt::BVHObjectList &objects, vlt::BVHBuildParams params, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; r++) {
    const double start = vlt::time_seconds();
    std::unique_ptr<vlt::BVH> bvh(vlt::BVH::create(params, objects));
    vlt::Progress progress;
    bvh->build(progress);
    times.push_back((vlt::time_seconds() - start) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


}  // namespace

constexpr double kTargetEmbreeRatio = 3.0;

// Mesh-level builds with spatial splits over grids of about 3.7K, 36K and
// 121K triangles on eight threads: the time, and the SAH cost in hex so
// that two builds of the same tree print the same figure. Where Embree is
// installed, its high-quality build of the same mesh on as many threads is
// timed beside it, alternating with ours so that both see the same load,
// and the ratio is printed against the target of 3.
void MeshBuildSweep() {
  for (const int n : {43, 134, 246}) {
    TestMesh mesh;
    AddDisplacedGrid(mesh, n, 3);
    const vlt::BVHObjectList objects = {MakeObject(mesh)};
    const vlt::BVHBuildParams params = MeshParams(true);
    std::vector<double> ours, reference;
    Timing eight{0.0, 0.0f};
    for (int round = 0; round < 3; round++) {
      vlt::TaskScheduler::init(7);
      eight = TimeBuild(objects, params, 3);
      vlt::TaskScheduler::exit();
      ours.push_back(eight.ms);
#ifdef LUMO_HAVE_EMBREE
      reference.push_back(EmbreeHighQualityBuildMs(mesh.verts, mesh.triangles, 8, 3));
#endif
    }
    std::sort(ours.begin(), ours.end());
    printf("mesh build, spatial splits, grid %zu tris: 8 threads %.1f ms, SAH %.6f (%a)",
           mesh.triangles.size() / 3, ours[1], eight.sah, eight.sah);
    if (!reference.empty()) {
      std::sort(reference.begin(), reference.end());
      const double ratio = ours[1] / reference[1];
      printf("; Embree high quality %.1f ms: %.2fx of it (ratio to target %.2f)", reference[1],
             ratio, ratio / kTargetEmbreeRatio);
    }
    printf("\n");
  }
}

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "--mesh") {
    MeshBuildSweep();
    return 0;
  }
  const double machine = MachineSpeedup(7, 2000000);
  printf("independent tasks on 8 threads: speed-up %.2fx (below 8 when the machine is shared)\n", machine);
  struct Case {
    const char *name;
    int triangles;
  };
  const Case cases[] = {{"grid", 100000}, {"scattered", 100000}, {"grid", 1000000}, {"scattered", 1000000}};
  bool ok = true;
  for (const Case &c : cases) {
    TestMesh mesh;
    if (std::string(c.name) == "grid") {
      AddDisplacedGrid(mesh, int(std::lround(std::sqrt(c.triangles / 2.0))), 1);
    } else {
      AddScatteredTriangles(mesh, c.triangles, 2, 0.002f);
    }
    const vlt::BVHObjectList objects = {MakeObject(mesh)};
    const vlt::BVHBuildParams params = SceneParams();
    const int runs = c.triangles > 500000 ? 5 : 9;
    const Timing one = TimeBuild(objects, params, runs);
    vlt::TaskScheduler::init(7);
    const Timing eight = TimeBuild(objects, params, runs);
    vlt::TaskScheduler::exit();
    const double speedup = one.ms / eight.ms;
    printf("scene build %-9s %8zu tris: 1 thread %8.1f ms, 8 threads %7.1f ms, speed-up %.2fx (%.0f%% of the "
           "machine's), SAH %.2f / %.2f\n",
           c.name, mesh.triangles.size() / 3, one.ms, eight.ms, speedup, 100.0 * speedup / machine, one.sah,
           eight.sah);
    if (c.triangles == 1000000) {
      printf("  ratio to target: 8 threads %.2f (168 ms), 1 thread %.2f (1030 ms), speed-up %.2f (5x)\n",
             eight.ms / 168.0, one.ms / 1030.0, speedup / 5.0);
      ok = ok && eight.ms <= 168.0 && one.ms <= 1030.0 && speedup >= 5.0;
      for (const bool four_wide : {false, true}) {
        vlt::BVHBuildParams full = params;
        full.four_wide = four_wide;
        const double full_one = TimeFullBuild(objects, full, runs);
        vlt::TaskScheduler::init(7);
        const double full_eight = TimeFullBuild(objects, full, runs);
        vlt::TaskScheduler::exit();
        printf("  full build %s: 1 thread %8.1f ms, 8 threads %7.1f ms; ratio to target: 8 threads %.2f (168 ms), "
               "1 thread %.2f (1030 ms)\n",
               four_wide ? "4-wide" : "binary", full_one, full_eight, full_eight / 168.0, full_one / 1030.0);
        ok = ok && full_eight <= 168.0 && full_one <= 1030.0;
      }
    }
  }
  {
    TestMesh mesh;
    AddDisplacedGrid(mesh, 224, 3);
    const vlt::BVHObjectList objects = {MakeObject(mesh)};
    const vlt::BVHBuildParams params = MeshParams(true);
    vlt::TaskScheduler::init(7);
    const Timing eight = TimeBuild(objects, params, 3);
    vlt::TaskScheduler::exit();
    printf("mesh build, spatial splits, grid %zu tris: 8 threads %.1f ms, SAH %.2f\n",
           mesh.triangles.size() / 3, eight.ms, eight.sah);
  }
  printf("%s\n", ok ? "targets met" : "targets missed");
  return 0;
}
