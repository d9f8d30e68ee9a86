// Ray throughput of the kernel's traversal: closest-hit and opaque-shadow
// rays over displaced spheres of about 3.7K, 36K, 121K and 1M triangles and
// over any scene directory named on the command line, in both tree
// layouts, on one and eight threads, for the SSE2 build and the highest level
// this processor runs.
//
//   bench_rays [--rays N] [--spheres K] [--threads T] [--counts] [scene_dir ...]
//
// Hair follows: 10^4 strands of 8 keys in a cube of side 2, built by the
// scene managers, as straight, thick spline and flat strands, with rays
// from a sphere of radius 3 through the cube (N / 10 of each kind); these
// figures have no target.
//
// --spheres runs only the K smallest generated spheres (default all four);
// --threads runs only T threads (default 1 and 8); --counts times nothing
// and prints instead, per mesh and layout, the packed tree's shape and per
// ray kind what a ray reads: nodes, leaves, triangle tests, and distinct
// 64-byte lines of the node, leaf, triangle index and vertex arrays.
//
// Rays are built in advance and shuffled: N surface points (default 2M)
// uniform by area on a random side, offset 1e-4 R along that side's normal
// (R is half the bounds' diagonal); from each a cosine-weighted ray, and a
// shadow ray to a random point of an R x R square 1.5 R above the centre
// (y up), dropped when that point lies behind the surface. Figures are
// millions of rays per second. Where Embree is installed (a benchmark-only
// dependency, never linked into the program) the same rays go through it
// on the same mesh with the same threads, pass for pass in turn with each
// figure, which is printed with its ratio to Embree's beside it (goals 0.7
// for the binary tree, 0.9 for the 4-wide one); without it, the rays per
// second alone. Shadow rays take the any-hit walk; "ordered shadow" is the
// same rays through the closest-hit walk with the opaque-shadow mask.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_scene.h"
#include "common/ray_scenes.h"
#include "lumo/scene.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"
#include "rays/rays_counts.h"
#include "rays/rays_loop.h"
#ifdef LUMO_HAVE_EMBREE
#include "rays/rays_embree.h"
#endif

namespace {

using ray_scenes::MakeRay;
using ray_scenes::RayMesh;
using ray_scenes::RayScene;
using vlt::float3;
using vlt::make_float3;

// A latitude-longitude sphere of n rings and n segments (2 n^2 triangles,
// those at the poles degenerate), its radius displaced by smooth waves.
RayMesh DisplacedUvSphere(int n) {
  RayMesh m;
  const float pi = 3.14159265f;
  for (int r = 0; r <= n; r++) {
    const float theta = pi * float(r) / float(n);
    for (int s = 0; s < n; s++) {
      const float phi = 2.0f * pi * float(s) / float(n);
      const float3 d = make_float3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      const float bump = 1.0f + 0.08f * std::sin(7.0f * d.x + 2.0f) * std::sin(5.0f * d.y) +
                         0.03f * std::sin(23.0f * d.z + 11.0f * d.x);
      m.verts.push_back(d * bump);
    }
  }
  for (int r = 0; r < n; r++) {
    for (int s = 0; s < n; s++) {
      const int a = r * n + s, b = r * n + (s + 1) % n, c = a + n, d = b + n;
      m.tris.insert(m.tris.end(), {a, c, b, b, c, d});
    }
  }
  return m;
}

// Every mesh of a scene directory in world space, as one mesh.
RayMesh SceneDirMesh(const std::string &dir) {
  lumo::Scene scene;
  lumo::ReadScene(lumo::ScenePaths(dir), &scene);
  RayMesh m;
  for (const lumo::Mesh *mesh : scene.meshes()) {
    const int base = int(m.verts.size());
    m.verts.insert(m.verts.end(), mesh->vertices_.begin(), mesh->vertices_.end());
    for (const lumo::Triangle &t : mesh->triangles_) {
      m.tris.insert(m.tris.end(), {base + t.v_[0], base + t.v_[1], base + t.v_[2]});
    }
  }
  return m;
}

struct RaySets {
  std::vector<vlt::KernelRay> closest, shadow;
};


RaySets MakeRays(const RayMesh &m, const vlt::BoundBox &bounds, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<double> cdf;
  double total = 0.0;
  for (size_t t = 0; t < m.num_triangles(); t++) {
    const float3 a = m.verts[size_t(m.tris[3 * t])], b = m.verts[size_t(m.tris[3 * t + 1])],
                 c = m.verts[size_t(m.tris[3 * t + 2])];
    total += double(vlt::len(vlt::cross(b - a, c - a)));
    cdf.push_back(total);
  }
  const float3 centre = (bounds.min + bounds.max) * 0.5f;
  const float R = 0.5f * vlt::len(bounds.max - bounds.min);
  RaySets sets;
  for (int i = 0; i < count; i++) {
    const double pick = double(u(rng)) * total;
    const size_t t = std::min(size_t(std::upper_bound(cdf.begin(), cdf.end(), pick) - cdf.begin()),
                              cdf.size() - 1);
    const float3 a = m.verts[size_t(m.tris[3 * t])], b = m.verts[size_t(m.tris[3 * t + 1])],
                 c = m.verts[size_t(m.tris[3 * t + 2])];
    float s1 = u(rng), s2 = u(rng);
    if (s1 + s2 > 1.0f) {
      s1 = 1.0f - s1;
      s2 = 1.0f - s2;
    }
    const float3 n0 = vlt::cross(b - a, c - a);
    if (vlt::len(n0) == 0.0f) {
      continue;
    }
    const float3 N = vlt::normalize(n0) * (u(rng) < 0.5f ? 1.0f : -1.0f);
    const float3 P = a + (b - a) * s1 + (c - a) * s2 + N * (1e-4f * R);
    // Cosine-weighted about N.
    const float3 ta = vlt::normalize(std::fabs(N.x) > 0.5f ? vlt::cross(N, make_float3(0, 1, 0))
                                                           : vlt::cross(N, make_float3(1, 0, 0)));
    const float3 tb = vlt::cross(N, ta);
    const float r = std::sqrt(u(rng)), phi = 6.2831853f * u(rng);
    const float3 D = ta * (r * std::cos(phi)) + tb * (r * std::sin(phi)) + N * std::sqrt(std::max(0.0f, 1.0f - r * r));
    sets.closest.push_back(MakeRay(P, vlt::normalize(D), FLT_MAX));
    const float3 light = centre + make_float3((u(rng) - 0.5f) * R, 1.5f * R, (u(rng) - 0.5f) * R);
    const float3 to = light - P;
    if (vlt::dot(to, N) > 0.0f) {
      const float dist = vlt::len(to);
      sets.shadow.push_back(MakeRay(P, to * (1.0f / dist), dist));
    }
  }
  std::shuffle(sets.closest.begin(), sets.closest.end(), rng);
  std::shuffle(sets.shadow.begin(), sets.shadow.end(), rng);
  return sets;
}

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Millions of rays per second of one pass over the rays, split evenly over
// `threads` threads, by processor time, which other work on a shared
// machine does not inflate: the longest thread's, that is the pass's time
// when every thread has a processor of its own.
template <typename Trace>
double PassMraysPerSecond(const Trace &trace, const std::vector<vlt::KernelRay> &rays, int threads) {
  const int n = int(rays.size());
  if (threads == 1) {
    const double start = ThreadSeconds();
    trace(rays.data(), n);
    return double(n) / (ThreadSeconds() - start) * 1e-6;
  }
  std::vector<double> seconds(size_t(threads), 0.0);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; w++) {
    const int first = int(int64_t(n) * w / threads), last = int(int64_t(n) * (w + 1) / threads);
    workers.emplace_back([&, w, first, last] {
      const double start = ThreadSeconds();
      trace(rays.data() + first, last - first);
      seconds[size_t(w)] = ThreadSeconds() - start;
    });
  }
  for (std::thread &w : workers) {
    w.join();
  }
  return double(n) / *std::max_element(seconds.begin(), seconds.end()) * 1e-6;
}

// The best of three passes.
template <typename Trace>
double MeasureMraysPerSecond(const Trace &trace, const std::vector<vlt::KernelRay> &rays, int threads) {
  double best = 0.0;
  for (int pass = 0; pass < 3; pass++) {
    best = std::max(best, PassMraysPerSecond(trace, rays, threads));
  }
  return best;
}

// Two traces of the same rays, pass for pass in turn, so that both sides of
// a ratio see the same load on a shared machine; the best of three passes
// of each.
template <typename TraceA, typename TraceB>
std::pair<double, double> MeasureSideBySide(const TraceA &a, const TraceB &b, const std::vector<vlt::KernelRay> &rays,
                                            int threads) {
  std::pair<double, double> best(0.0, 0.0);
  for (int pass = 0; pass < 3; pass++) {
    best.first = std::max(best.first, PassMraysPerSecond(a, rays, threads));
    best.second = std::max(best.second, PassMraysPerSecond(b, rays, threads));
  }
  return best;
}

// The packed tree as the kernel sees it (aligned nodes only), from the root
// down: every inner node's first row is marked in node_start, and the sums
// of box areas over the root's give the expected tests of a ray through the
// root.
struct TreeStats {
  std::vector<uint8_t> node_start;
  int inner = 0, leaves = 0, lanes = 0, depth = 0;
  int leaf_size[9] = {0};
  double prims = 0, scattered_leaves = 0;
  double node_area = 0, leaf_area = 0, prim_area = 0;
};

float HalfArea(const float lo[3], const float hi[3]) {
  const float d[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  return d[0] * d[1] + d[1] * d[2] + d[2] * d[0];
}

TreeStats ScanTree(const vlt::PackedBVHArrays &p, bool four_wide) {
  TreeStats s;
  s.node_start.assign(p.nodes.size() + 1, 0);
  struct Item {
    int ref;
    float lo[3], hi[3];
    int depth;
  };
  std::vector<Item> stack;
  stack.push_back({p.root_index, {0, 0, 0}, {0, 0, 0}, 0});
  float root_lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, root_hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const float area = HalfArea(item.lo, item.hi);
    if (item.ref < 0) {
      vlt::BvhLeaf leaf;
      std::memcpy(&leaf, &p.leaf_nodes[size_t(~item.ref)], sizeof(leaf));
      const int n = leaf.end - leaf.first;
      s.leaves++;
      s.leaf_size[std::min(8, std::max(0, n))]++;
      s.prims += n;
      s.leaf_area += area;
      s.prim_area += double(n) * area;
      s.depth = std::max(s.depth, item.depth);
      for (int q = leaf.first + 1; q < leaf.end; q++) {
        if (p.prim_tri_index[size_t(q)] != p.prim_tri_index[size_t(q - 1)] + 3) {
          s.scattered_leaves++;
          break;
        }
      }
      continue;
    }
    const int r = item.ref;
    s.node_start[size_t(r)] = 1;
    s.inner++;
    if (item.depth > 0) {
      s.node_area += area;
    }
    const float *row = reinterpret_cast<const float *>(&p.nodes[size_t(r)]);
    int child[4];
    float lo[4][3], hi[4][3];
    int num = 0;
    if (four_wide) {
      std::memcpy(child, &p.nodes[size_t(r + BVH_WIDE_NODE_CHILD_ROW)], sizeof(child));
      for (int lane = 0; lane < 4; lane++) {
        for (int a = 0; a < 3; a++) {
          lo[lane][a] = row[4 * (1 + 2 * a) + lane];
          hi[lane][a] = row[4 * (2 + 2 * a) + lane];
        }
        num += child[lane] != 0;
      }
    }
    else {
      child[0] = p.nodes[size_t(r)].z;
      child[1] = p.nodes[size_t(r)].w;
      for (int lane = 0; lane < 2; lane++) {
        for (int a = 0; a < 3; a++) {
          lo[lane][a] = row[4 * (1 + a) + lane];
          hi[lane][a] = row[4 * (1 + a) + 2 + lane];
        }
      }
      num = 2;
    }
    s.lanes += num;
    for (int lane = 0; lane < (four_wide ? 4 : 2); lane++) {
      if (four_wide && child[lane] == 0) {
        continue;
      }
      Item c = {child[lane], {lo[lane][0], lo[lane][1], lo[lane][2]}, {hi[lane][0], hi[lane][1], hi[lane][2]},
                item.depth + 1};
      if (item.depth == 0) {
        for (int a = 0; a < 3; a++) {
          root_lo[a] = std::min(root_lo[a], c.lo[a]);
          root_hi[a] = std::max(root_hi[a], c.hi[a]);
        }
      }
      stack.push_back(c);
    }
  }
  const float root_area = std::max(HalfArea(root_lo, root_hi), FLT_MIN);
  s.node_area /= root_area;
  s.leaf_area /= root_area;
  s.prim_area /= root_area;
  return s;
}

void PrintTreeStats(const TreeStats &s, bool four_wide) {
  std::printf("  tree: %d inner, %d leaves, %.2f lanes per node, depth %d, %.2f prims per leaf (sizes", s.inner,
              s.leaves, double(s.lanes) / std::max(1, s.inner), s.depth, s.prims / std::max(1, s.leaves));
  for (int n = 1; n <= 8; n++) {
    std::printf(" %d", s.leaf_size[n]);
  }
  std::printf("), %.0f leaves with scattered triangles\n", s.scattered_leaves);
  std::printf("  expected per ray through the root (area ratios): %.1f %s nodes below the root, %.1f leaves, %.1f "
              "triangles\n",
              s.node_area, four_wide ? "4-wide" : "binary", s.leaf_area, s.prim_area);
}

void PrintRayCounts(const char *kind, const RayCounts &c) {
  const double n = std::max(1.0, c.rays);
  std::printf("  %-7s per ray: %.3f hit, %.1f node pops, %.1f node tests, %.1f leaves, %.1f triangles; lines: %.1f "
              "node, %.1f leaf, %.1f index, %.1f vertex\n",
              kind, c.hits / n, c.node_pops / n, c.node_tests / n, c.leaves / n, c.triangles / n, c.node_lines / n,
              c.leaf_lines / n, c.index_lines / n, c.vert_lines / n);
}


// 10^4 strands of 8 keys, each a random walk from a point of the cube
// [-1, 1]^3 with radii 0.004 at the root to 0.001 at the tip.
std::vector<lumo_test::CurveStrand> HairStrands() {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<lumo_test::CurveStrand> strands;
  for (int i = 0; i < 10000; i++) {
    lumo_test::CurveStrand s;
    float3 p = make_float3(u(rng), u(rng), u(rng));
    const float3 dir = vlt::normalize(make_float3(u(rng), 1.0f, u(rng)));
    for (int k = 0; k < 8; k++) {
      s.keys.push_back(vlt::make_float4(p.x, p.y, p.z, 0.004f - 0.003f * float(k) / 7.0f));
      p = p + (dir + make_float3(u(rng), u(rng), u(rng)) * 0.3f) * 0.04f;
    }
    strands.push_back(s);
  }
  return strands;
}

void RunHair(const std::vector<const RayLoop *> &loops, int ray_count, const std::vector<int> &thread_counts) {
  const std::vector<lumo_test::CurveStrand> strands = HairStrands();
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> g;
  RaySets rays;
  for (int i = 0; i < std::max(1, ray_count / 10); i++) {
    const float3 P = vlt::normalize(make_float3(g(rng), g(rng), g(rng))) * 3.0f;
    const float3 to = make_float3(u(rng), u(rng), u(rng)) - P;
    const float dist = vlt::len(to);
    rays.closest.push_back(MakeRay(P, to * (1.0f / dist), FLT_MAX));
    rays.shadow.push_back(MakeRay(P, to * (1.0f / dist), dist));
  }
  const char *shapes[3] = {"line", "thick", "flat"};
  for (int shape = 1; shape <= 3; shape++) {
    for (const bool four_wide : {false, true}) {
      vlt::SceneParams params;
      params.use_qbvh = four_wide;
      lumo_test::KernelScene ks(params);
      ks.AddCurves(strands);
      ks.curves().primitive = shape;
      const std::string error = ks.Update();
      if (!error.empty()) {
        std::fprintf(stderr, "hair scene: %s\n", error.c_str());
        return;
      }
      const std::string name = std::string("hair ") + shapes[shape - 1] + " 10000x8";
      for (const RayLoop *loop : loops) {
        for (const int threads : thread_counts) {
          const vlt::KernelContext *context = &ks.context();
          const double closest = MeasureMraysPerSecond(
              [&](const vlt::KernelRay *r, int n) { loop->trace(context, r, n, ~0u); }, rays.closest, threads);
          const double shadow = MeasureMraysPerSecond(
              [&](const vlt::KernelRay *r, int n) { loop->trace(context, r, n, 0x80u); }, rays.shadow, threads);
          std::printf("%-28s %-7s %-6s %-8d %8.2f %8.2f   (no target)\n", name.c_str(),
                      four_wide ? "4-wide" : "binary", loop->name, threads, closest, shadow);
          std::fflush(stdout);
        }
      }
    }
  }
}

// The mesh through the scene managers, plain and with one moving object
// beside it (a cube that moves by its own size over the shutter), so the
// motion walks are measured on the same rays as the plain ones.
void RunWithMotion(const std::string &name, const RayMesh &mesh, const RaySets &rays, bool four_wide,
                   const std::vector<const RayLoop *> &loops, const std::vector<int> &thread_counts) {
  double rates[2][16] = {};
  for (const bool motion : {false, true}) {
    vlt::SceneParams params;
    params.use_qbvh = four_wide;
    lumo_test::KernelScene ks(params);
    ks.AddMesh(mesh.verts, mesh.tris);
    if (motion) {
      RayMesh cube;
      for (int i = 0; i < 8; i++) {
        cube.verts.push_back(make_float3((i & 1) ? 1.6f : 1.2f, (i & 2) ? 0.2f : -0.2f, (i & 4) ? 0.2f : -0.2f));
      }
      cube.tris = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                   2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
      std::vector<float3> before, after;
      for (const float3 &p : cube.verts) {
        before.push_back(p - make_float3(0.2f, 0, 0));
        after.push_back(p + make_float3(0.2f, 0, 0));
      }
      ks.AddMovingMesh(cube.verts, cube.tris, {before, after});
      ks.UseMotionBlur();
    }
    const std::string error = ks.Update();
    if (!error.empty()) {
      std::fprintf(stderr, "motion scene: %s\n", error.c_str());
      return;
    }
    int i = 0;
    for (const RayLoop *loop : loops) {
      for (const int threads : thread_counts) {
        const vlt::KernelContext *context = &ks.context();
        if (i < 16) {
          rates[motion][i++] = MeasureMraysPerSecond(
              [&](const vlt::KernelRay *r, int n) { loop->trace(context, r, n, ~0u); }, rays.closest, threads);
        }
      }
    }
  }
  int i = 0;
  for (const RayLoop *loop : loops) {
    for (const int threads : thread_counts) {
      if (i < 16) {
        std::printf("%-28s %-7s %-6s %-8d %8.2f closest plain, %8.2f with one moving object   (no target)\n",
                    (name + " +motion").c_str(), four_wide ? "4-wide" : "binary", loop->name, threads,
                    rates[0][i], rates[1][i]);
        i++;
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int ray_count = 2000000, spheres = 4;
  bool counts = false;
  std::vector<int> thread_counts = {1, 8};
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--rays") == 0 && i + 1 < argc) {
      ray_count = std::max(1, std::atoi(argv[++i]));
    }
    else if (std::strcmp(argv[i], "--spheres") == 0 && i + 1 < argc) {
      spheres = std::min(4, std::max(0, std::atoi(argv[++i])));
    }
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      thread_counts = {std::max(1, std::atoi(argv[++i]))};
    }
    else if (std::strcmp(argv[i], "--counts") == 0) {
      counts = true;
    }
    else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: bench_rays [--rays N] [--spheres K] [--threads T] [--counts] [scene_dir ...]\n");
      return 1;
    }
    else {
      dirs.push_back(argv[i]);
    }
  }

  struct Case {
    std::string name;
    RayMesh mesh;
  };
  std::vector<Case> cases;
  const int sizes[4] = {43, 134, 246, 707};
  for (int i = 0; i < spheres; i++) {
    RayMesh m = DisplacedUvSphere(sizes[i]);
    cases.push_back({"sphere " + std::to_string(m.num_triangles()), std::move(m)});
  }
  for (const std::string &dir : dirs) {
    RayMesh m = SceneDirMesh(dir);
    cases.push_back({dir + " " + std::to_string(m.num_triangles()), std::move(m)});
  }

  const std::vector<const RayLoop *> loops = MeasuredRayLoops();
#ifdef LUMO_HAVE_EMBREE
  std::printf("%-28s %-7s %-6s %-8s %8s %8s   %s\n", "mesh (triangles)", "layout", "build", "threads", "closest",
              "shadow", "Embree closest, shadow; ratios to Embree (closest, shadow)");
#else
  std::printf("%-28s %-7s %-6s %-8s %8s %8s   (M rays/s; no Embree installed to compare with)\n",
              "mesh (triangles)", "layout", "build", "threads", "closest", "shadow");
#endif
  for (const Case &c : cases) {
#ifdef LUMO_HAVE_EMBREE
    const EmbreeScene embree(c.mesh);
#endif
    for (const bool four_wide : {false, true}) {
      const RayScene scene({{&c.mesh, vlt::transform_identity(), ~0u, false}}, four_wide);
      auto kg = std::make_unique<vlt::KernelContext>();
      scene.bind(*kg);
      const RaySets rays = MakeRays(c.mesh, scene.bounds(), ray_count, 17);
      if (counts) {
        const TreeStats tree = ScanTree(scene.pack(), four_wide);
        std::printf("%s, %s\n", c.name.c_str(), four_wide ? "4-wide" : "binary");
        PrintTreeStats(tree, four_wide);
        PrintRayCounts("closest", count_rays(kg.get(), tree.node_start, rays.closest.data(),
                                             int(rays.closest.size()), ~0u, false));
        PrintRayCounts("shadow", count_rays(kg.get(), tree.node_start, rays.shadow.data(),
                                            int(rays.shadow.size()), 0x80u, true));
        PrintRayCounts("ordered", count_rays(kg.get(), tree.node_start, rays.shadow.data(),
                                             int(rays.shadow.size()), 0x80u, false));
        std::fflush(stdout);
        continue;
      }
      for (const RayLoop *loop : loops) {
        for (const int threads : thread_counts) {
          const vlt::KernelContext *context = kg.get();
          const auto closest_hit = [&](const vlt::KernelRay *r, int n) { loop->trace(context, r, n, ~0u); };
          const auto any_hit = [&](const vlt::KernelRay *r, int n) { loop->occluded(context, r, n); };
          // The same rays through the closest-hit walk, which orders the
          // children nearest first: what the any-hit walk saves.
          const double ordered = MeasureMraysPerSecond(
              [&](const vlt::KernelRay *r, int n) { loop->trace(context, r, n, 0x80u); }, rays.shadow, threads);
#ifdef LUMO_HAVE_EMBREE
          // Embree beside every figure, pass for pass.
          const std::pair<double, double> closest = MeasureSideBySide(
              closest_hit, [&](const vlt::KernelRay *r, int n) { embree.trace(r, n, false); }, rays.closest,
              threads);
          const std::pair<double, double> shadow = MeasureSideBySide(
              any_hit, [&](const vlt::KernelRay *r, int n) { embree.trace(r, n, true); }, rays.shadow, threads);
          std::printf("%-28s %-7s %-6s %-8d %8.2f %8.2f", c.name.c_str(), four_wide ? "4-wide" : "binary",
                      loop->name, threads, closest.first, shadow.first);
          std::printf("   %.2f, %.2f; %.2f, %.2f (goal %.1f); ordered shadow %.2f, %.2f", closest.second,
                      shadow.second, closest.first / closest.second, shadow.first / shadow.second,
                      four_wide ? 0.9 : 0.7, ordered, ordered / shadow.second);
#else
          const double closest = MeasureMraysPerSecond(closest_hit, rays.closest, threads);
          const double shadow = MeasureMraysPerSecond(any_hit, rays.shadow, threads);
          std::printf("%-28s %-7s %-6s %-8d %8.2f %8.2f", c.name.c_str(), four_wide ? "4-wide" : "binary",
                      loop->name, threads, closest, shadow);
          std::printf("   ordered shadow %.2f", ordered);
#endif
          std::printf("\n");
          std::fflush(stdout);
        }
      }
      RunWithMotion(c.name, c.mesh, rays, four_wide, loops, thread_counts);
    }
  }
  if (!counts) {
    RunHair(loops, ray_count, thread_counts);
  }
  return 0;
}
