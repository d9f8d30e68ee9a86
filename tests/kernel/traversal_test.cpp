// Ray queries against brute force and hand-built hierarchies, over every
// instruction-set build.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cases/traversal_cases.h"
#include "common/ray_scenes.h"
#include "common/sanitizer.h"

namespace vlt {
namespace traversal_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace traversal_test
}  // namespace vlt

namespace {

namespace k = vlt::traversal_test;
using ray_scenes::RayMesh;
using ray_scenes::RayScene;
using ray_scenes::SceneObject;
using vlt::float3;
using vlt::make_float3;

// Gathers the entry table of each build the macro lists, so that a test can loop over the builds
// and put the table's own name in its failure messages.
std::vector<const TraversalQueries *> Builds() {
  std::vector<const TraversalQueries *> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    builds.push_back(b.entry);
  }
  return builds;
}

// Random rays per brute-force comparison.
constexpr int kBruteForceRays = lumo_test::SanitizerReduced(10000, 2500);

// The reference build. Tests that don't loop over Builds() query this one alone, and
// EveryBuildGivesTheSameBits holds the listed builds to its answers bit for bit, so a result
// proved here carries over to them.
const TraversalQueries &Sse2() { return vlt::traversal_cases_sse2::traversal_queries; }


std::unique_ptr<vlt::KernelContext> Context(const RayScene &scene) {
  auto kg = std::make_unique<vlt::KernelContext>();
  scene.bind(*kg);
  return kg;
}

// Reads both floats as integers and subtracts. Neighbouring floats of the same sign have
// neighbouring bit patterns: 1.0f is 0x3f800000 and the next float 0x3f800001, so their distance
// is 1. Only meaningful for two finite values of the same sign, such as hit distances along a ray.
int UlpDistance(float a, float b) {
  int ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(ia - ib);
}

// Stricter than ==: 0.0f and -0.0f differ here, while a NaN equals another NaN with the same bits.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Builds a float from its bit pattern, for expected values that are easier to give as a count of
// representable steps than as a decimal.
float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// A quad of the plane z = h over [x0, x1] x [y0, y1].
void AddQuadAtZ(RayMesh &m, float h, float x0 = -1, float y0 = -1, float x1 = 1, float y1 = 1) {
  // The corners run round the rectangle, counter-clockwise seen from +z. With the default extents
  // a ray along z at any x and y within 1 of the axis crosses it at z = h.
  m.add_quad(make_float3(x0, y0, h), make_float3(x1, y0, h), make_float3(x1, y1, h), make_float3(x0, y1, h));
}

/* Brute force: the same triangle test and instance transform over every
 * primitive of every object. */

struct Candidate {
  float t;
  // The triangle's index in its source mesh, taken through prim_index. Packed positions depend on
  // how the hierarchy was built, so they are translated before they are compared.
  int tri;
  // The index in scene.objects(), for static meshes too, although hit records carry -1 for those.
  // Compare translates the record before matching.
  int object;
};

// Fixture that checks the hierarchy walk against a plain loop over the primitives. Both sides use
// the same kernel triangle test, so a disagreement points at the traversal: a wrongly culled node,
// a lost instance, a wrong mask or a limit shortened too early.
class BruteForceTest : public ::testing::Test {
 protected:
  // The meshes are generated first because the object lists store pointers to these members. Every
  // object's visibility contains 0x80, so the queries with mask 0x80 see the whole scene, while
  // 0x1 and 0x2 each leave something out.
  void SetUp() override {
    sphere = ray_scenes::DisplacedSphere(3, 0.02f, 5);
    cube = ray_scenes::SplitCube(6);
    shared = ray_scenes::DisplacedSphere(2, 0.03f, 6);
    // A generated mesh and a second one that the mask 0x1 hides.
    mesh_objects = {{&sphere, vlt::transform_identity(), 0x81u, false},
                    {&cube, vlt::transform_translate(2.5f, 0, 0) * vlt::transform_scale(0.7f, 0.7f, 0.7f), 0x82u,
                     false}};
    // One mesh under a scaled, rotated object and a mirrored one, plus a
    // static mesh; 0x1 hides the mirrored instance, 0x2 the static mesh.
    instance_objects = {
        {&shared,
         vlt::transform_translate(0.3f, 1.0f, -0.5f) *
             vlt::transform_rotate(0.8f, vlt::normalize(make_float3(1, 2, 0.5f))) *
             vlt::transform_scale(2.0f, 2.0f, 2.0f),
         0x83u, true},
        {&shared, vlt::transform_translate(-3.0f, 0.5f, 0) * vlt::transform_scale(-1.0f, 1.0f, 1.0f), 0x82u, true},
        {&cube, vlt::transform_translate(0, -2.5f, 1.0f), 0x81u, false}};
  }

  // Returns every triangle the ray hits within ray.t, in no order of distance. It reads the
  // primitive lists that Compare stores in prims, so Compare has to fill them for this scene
  // before the first call.
  std::vector<Candidate> Candidates(const TraversalQueries &q, const vlt::KernelContext *kg, const RayScene &scene,
                                    const vlt::KernelRay &ray, uint32_t mask) {
    std::vector<Candidate> out;
    const vlt::PackedBVHArrays &pack = scene.pack();
    for (size_t o = 0; o < scene.objects().size(); o++) {
      // A static object is tested as object -1, the same value its hit records carry, and its mask
      // check is left to triangle_hit. An instance passes its index so that the ray is transformed
      // into its space.
      const int object = scene.objects()[o].instanced ? int(o) : -1;
      // An instance's own primitives see every ray kind; its object's
      // visibility sits on the instance leaf.
      if (object >= 0 && !(scene.objects()[o].visibility & mask)) {
        continue;
      }
      for (int prim : prims[&scene][o]) {
        vlt::HitRecord hit;
        // The limit starts again at ray.t for each primitive. If it shrank as hits were found, a
        // farther triangle or a near-tie would drop out of the list, and Compare needs the
        // near-ties.
        hit.t = ray.t;
        if (q.triangle_hit(kg, &ray, object, prim, mask, &hit)) {
          out.push_back({hit.t, pack.prim_index[size_t(prim)], int(o)});
        }
      }
    }
    return out;
  }

  // Makes n rays from a fixed seed. The index picks the kind of ray through remainders by 2, 3 and
  // 4, so each kind gets a fixed share whatever the random numbers are.
  std::vector<vlt::KernelRay> Rays(const RayScene &scene, uint32_t seed, int n) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const vlt::BoundBox &b = scene.bounds();
    const float3 lo = b.min, size = b.max - b.min;
    // A random point in the bounds enlarged by the fraction grow, half of it on each side. With
    // grow = 1 a coordinate runs from -0.5 to 1.5 times the size, measured from the low corner;
    // with grow = 0 it stays within the bounds.
    auto inside = [&](float grow) {
      return lo - size * (0.5f * grow) + size * make_float3(u(rng), u(rng), u(rng)) * (1.0f + grow);
    };
    std::vector<vlt::KernelRay> rays;
    for (int i = 0; i < n; i++) {
      // Origins inside and around the bounds.
      const float3 P = inside(i % 3 == 0 ? 1.0f : 0.1f);
      float3 D;
      if (i % 4 == 0) {
        // Axis-aligned: exact zeros in two components.
        const float axis[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        // The remainder keeps the index in 0 to 5 even if rounding lets the distribution return
        // 1.0, which would otherwise give 6.
        const int a = int(u(rng) * 6.0f) % 6;
        D = make_float3(axis[a][0], axis[a][1], axis[a][2]);
      }
      else {
        // Aimed at a point within the bounds, so that a ray starting outside still heads for the
        // geometry and the hit counts stay high enough to mean something.
        D = vlt::normalize(inside(0.0f) - P);
      }
      // Even rays are unbounded, odd ones end between 0.2 and 6.2. The axis-aligned rays have
      // indices divisible by 4, so they are always among the unbounded ones.
      const float t = (i % 2 == 0) ? FLT_MAX : 0.2f + 6.0f * u(rng);
      rays.push_back(ray_scenes::MakeRay(P, D, t));
    }
    return rays;
  }

  // Closest hits of the build against brute force; returns how many hit.
  int Compare(const RayScene &scene, uint32_t mask, uint32_t seed) {
    auto kg = Context(scene);
    const vlt::PackedBVHArrays &pack = scene.pack();
    for (size_t o = 0; o < scene.objects().size(); o++) {
      prims[&scene].push_back(scene.object_prims(o));
    }
    // One failure counter serves all the checks below. It goes on counting, but only the first
    // five failures print, so a broken walk doesn't flood the log with thousands of messages.
    int hits = 0, failures = 0;
    for (const vlt::KernelRay &ray : Rays(scene, seed, kBruteForceRays)) {
      const std::vector<Candidate> all = Candidates(Sse2(), kg.get(), scene, ray, mask);
      // Left uninitialised on purpose: the query has to start the record itself, and the miss
      // branch below checks that it did.
      vlt::HitRecord hit;
      const bool found = Sse2().closest_hit(kg.get(), &ray, mask, &hit);
      vlt::HitRecord any;
      // With mask 0x80 the walk may stop at the first hit it meets, which need not be the nearest.
      // Only hit or miss is compared, never the distance in this record.
      const bool blocked = Sse2().closest_hit(kg.get(), &ray, 0x80u, &any);
      const bool expect_any = !Candidates(Sse2(), kg.get(), scene, ray, 0x80u).empty();
      // This query takes no mask. It has to agree with brute force under 0x80, the same
      // expectation as for the call above.
      const bool occluded = Sse2().occluded(kg.get(), &ray);
      if ((blocked != expect_any || occluded != expect_any) && failures++ < 5) {
        ADD_FAILURE() << "mask 0x80: " << blocked << ", occluded " << occluded << " against brute force "
                      << expect_any;
      }
      if (all.empty()) {
        if ((found || hit.prim != -1) && failures++ < 5) {
          ADD_FAILURE() << "hit prim " << hit.prim << " t " << hit.t << " where brute force misses";
        }
        // A miss hands back the ray's own limit unchanged to the last bit, also for an unbounded
        // ray, where that limit is FLT_MAX.
        EXPECT_TRUE(SameBits(hit.t, ray.t));
        continue;
      }
      hits++;
      float nearest = FLT_MAX;
      for (const Candidate &c : all) {
        nearest = std::min(nearest, c.t);
      }
      // A missed ray gets triangle -1 and object -1. No candidate has those values, so a miss
      // where brute force hits always fails the search below.
      const int tri = found ? pack.prim_index[size_t(hit.prim)] : -1;
      // Records of static meshes carry object -1, so their owner is looked up by packed primitive.
      // For instances the record's own index is used, since one shared mesh serves several
      // objects.
      const int object = found ? (hit.object >= 0 ? hit.object : pack.prim_object[size_t(hit.prim)]) : -1;
      bool ok = false;
      for (const Candidate &c : all) {
        // The nearest, or a near-tie within 2 ulps with its own distance.
        ok = ok || (c.tri == tri && c.object == object && SameBits(c.t, hit.t) && UlpDistance(c.t, nearest) <= 2);
      }
      if (!ok && failures++ < 5) {
        ADD_FAILURE() << "hit triangle " << tri << " of object " << object << " at " << hit.t
                      << ", brute force nearest " << nearest;
      }
    }
    return hits;
  }

  RayMesh sphere, cube, shared;
  // These point into the meshes above, which therefore have to live as long as the scenes built
  // from the lists.
  std::vector<SceneObject> mesh_objects, instance_objects;
  std::map<const RayScene *, std::vector<std::vector<int>>> prims;
};

TEST_F(BruteForceTest, ClosestHitsMatchEveryPrimitive) {
  // Rays hit in 3 of 10 cases or more.
  const int enough = kBruteForceRays * 3 / 10;
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    const RayScene mesh_scene(mesh_objects, four_wide);
    const RayScene instance_scene(instance_objects, four_wide);
    // In the mesh scene mask 0x1 leaves only the sphere. The minimum count keeps the comparison
    // from passing on rays that mostly miss: of 10000 rays more than 3000 must hit.
    EXPECT_GT(Compare(mesh_scene, 0x1u, 11), enough);
    EXPECT_GT(Compare(instance_scene, 0x1u, 12), enough);
    // The same scene under 0x2 drops the static cube and brings in the mirrored instance, so each
    // of the three objects is hidden in one of the two runs.
    EXPECT_GT(Compare(instance_scene, 0x2u, 13), enough);
  }
}

// Runs the same rays through every build and compares whole result structures as bytes, so even a
// difference in the last bit of a distance, or a field written by one build only, is caught.
// Nothing here says the answers are right; the brute-force test does that.
TEST_F(BruteForceTest, EveryBuildGivesTheSameBits) {
  const std::vector<const TraversalQueries *> builds = Builds();
  for (const bool four_wide : {false, true}) {
    for (const std::vector<SceneObject> *objects : {&mesh_objects, &instance_objects}) {
      const RayScene scene(*objects, four_wide);
      auto kg = Context(scene);
      int mismatches = 0;
      for (const vlt::KernelRay &ray : Rays(scene, 31, 4000)) {
        vlt::HitRecord want;
        // One record more than the maximum of 4 passed below. All five are compared, so a build
        // that writes beyond its maximum where the reference doesn't shows up in the spare one.
        vlt::HitRecord shadow_want[5];
        uint32_t count_want = 0;
        // Zeroed before the call because memcmp also looks at padding and at fields the query
        // leaves alone. The records of each build are zeroed in the same way.
        std::memset(&want, 0, sizeof(want));
        std::memset(shadow_want, 0, sizeof(shadow_want));
        vlt::SubsurfaceHitSet probe_want, probe_got;
        std::memset(&probe_want, 0, sizeof(probe_want));
        // Both generators start from 9 for every ray. With a maximum of 2 kept hits the probe may
        // draw random numbers, and comparing the final states shows that a build drew exactly as
        // many as the reference.
        uint32_t lcg_want = 9, lcg_got = 9;
        Sse2().closest_hit(kg.get(), &ray, 0x1u, &want);
        const bool blocked_want = Sse2().shadow_all_hits(kg.get(), &ray, shadow_want, 4, &count_want);
        const bool occluded_want = Sse2().occluded(kg.get(), &ray);
        Sse2().subsurface_hits(kg.get(), &ray, &probe_want, 0, &lcg_want, 2);
        for (const TraversalQueries *q : builds) {
          vlt::HitRecord got;
          vlt::HitRecord shadow_got[5];
          uint32_t count_got = 0;
          std::memset(&got, 0, sizeof(got));
          std::memset(shadow_got, 0, sizeof(shadow_got));
          q->closest_hit(kg.get(), &ray, 0x1u, &got);
          const bool blocked_got = q->shadow_all_hits(kg.get(), &ray, shadow_got, 4, &count_got);
          // The set and the generator are declared outside this loop, so they have to be reset for
          // each build. Otherwise a build would inherit what the one before it left behind.
          std::memset(&probe_got, 0, sizeof(probe_got));
          lcg_got = 9;
          q->subsurface_hits(kg.get(), &ray, &probe_got, 0, &lcg_got, 2);
          const bool same = std::memcmp(&got, &want, sizeof(got)) == 0 && blocked_got == blocked_want &&
                            q->occluded(kg.get(), &ray) == occluded_want &&
                            count_got == count_want &&
                            std::memcmp(shadow_got, shadow_want, sizeof(shadow_got)) == 0 &&
                            std::memcmp(&probe_got, &probe_want, sizeof(probe_got)) == 0 && lcg_got == lcg_want;
          if (!same && mismatches++ < 5) {
            ADD_FAILURE() << q->name << (four_wide ? " four-wide" : " binary") << ": t " << got.t << " against "
                          << want.t;
          }
        }
      }
    }
  }
}

/* Watertightness: rays from inside closed meshes never escape. */

TEST(TraversalWatertight, RaysFromInsideClosedMeshesAllHit) {
  const RayMesh sphere = ray_scenes::Icosphere(4), cube = ray_scenes::SplitCube(16);
  struct Case {
    const RayMesh *mesh;
    // The greatest distance of a ray origin from the centre, small enough to keep every origin
    // inside the mesh.
    float inner;
  } cases[] = {{&sphere, 0.85f}, {&cube, 0.95f}};
  for (const bool four_wide : {false, true}) {
    for (const Case &c : cases) {
      const RayScene scene({{c.mesh, vlt::transform_identity(), ~0u, false}}, four_wide);
      auto kg = Context(scene);
      std::mt19937 rng(7);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::uniform_int_distribution<size_t> vertex(0, c.mesh->verts.size() - 1);
      // A million rays for each mesh and flavour, since a crack between two triangles is so thin
      // that a small sample would hardly ever find it.
      const int n = 1000000;
      int escaped = 0;
      for (int i = 0; i < n; i++) {
        // The farthest point of the random cube is a corner at distance sqrt(3), so scaling by
        // inner / sqrt(3) keeps the origin within inner of the centre. For inner = 0.95 each
        // coordinate stays below about 0.55.
        const float3 P = make_float3(u(rng), u(rng), u(rng)) * (c.inner / std::sqrt(3.0f));
        // Every eighth ray is aimed exactly through a shared vertex.
        const float3 D =
            (i % 8 == 0) ? c.mesh->verts[vertex(rng)] - P : make_float3(u(rng), u(rng), u(rng));
        const vlt::KernelRay ray = ray_scenes::MakeRay(P, D);
        vlt::HitRecord hit;
        escaped += Sse2().closest_hit(kg.get(), &ray, ~0u, &hit) ? 0 : 1;
      }
      // Up to 20 of the 1000000 rays, or 0.002 percent, are tolerated. The triangle count in the
      // message tells which mesh failed.
      EXPECT_LE(escaped, 20) << (four_wide ? "four-wide" : "binary") << " " << c.mesh->num_triangles();
    }
  }
}

/* Hand-made scenes for the edge cases, each run in both flavours. */

TEST(TraversalEdges, TriangleShearAxes) {
  // The rule the cases pin down: kz is the axis with the largest absolute component, a tie going
  // to the later axis, and kx and ky follow it cyclically, swapped when that component is
  // negative. For (-3, 1, 2) kz is 0, the cyclic pair 1, 2 is swapped, and kx, ky become 2, 1.
  struct Case {
    float3 D;
    int kx, ky, kz;
  } cases[] = {{make_float3(1, 1, 0.5f), 2, 0, 1},
               {make_float3(0, 0, 1), 0, 1, 2},
               {make_float3(0, 0, -1), 1, 0, 2},
               {make_float3(-3, 1, 2), 2, 1, 0},
               {make_float3(1, 1, 1), 0, 1, 2}};
  for (const Case &c : cases) {
    const k::TrianglePrecalc pre = k::triangle_precalc(c.D);
    EXPECT_EQ(pre.kx, c.kx);
    EXPECT_EQ(pre.ky, c.ky);
    EXPECT_EQ(pre.kz, c.kz);
  }
}

// An instance is walked in its own space, so the ray's limit is converted on entry and the
// distance converted back on exit. This test checks both conversions, with a hit and without one.
TEST(TraversalEdges, InstanceUnitsAndUnboundedRays) {
  RayMesh quad;
  AddQuadAtZ(quad, 4.0f);
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    // Scaled by 2: the object-space distance 4 is the world distance 8.
    const RayScene scene({{&quad, vlt::transform_scale(2.0f, 2.0f, 2.0f), ~0u, true}}, four_wide);
    auto kg = Context(scene);
    vlt::HitRecord hit;
    const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0.5f, 0.5f, 0), make_float3(0, 0, 1));
    ASSERT_TRUE(Sse2().closest_hit(kg.get(), &ray, ~0u, &hit));
    EXPECT_EQ(hit.t, 8.0f);
    EXPECT_EQ(hit.object, 0);
    // Unbounded through entry and exit without a hit: still FLT_MAX.
    const vlt::KernelRay away = ray_scenes::MakeRay(make_float3(0.5f, 0.5f, 9.0f), make_float3(0, 0.6f, 0.8f));
    // The record still holds the hit at 8 from the query before, so the FLT_MAX expected next also
    // shows that a new query restarts it.
    EXPECT_FALSE(Sse2().closest_hit(kg.get(), &away, ~0u, &hit));
    EXPECT_EQ(hit.t, FLT_MAX);
    // The opaque-shadow mask stops at the first hit.
    EXPECT_TRUE(Sse2().closest_hit(kg.get(), &ray, 0x80u, &hit));
  }
}

// Checks the collecting shadow query: it records every transparent hit unless an opaque surface or
// too small a maximum makes the ray blocked. The three panes differ in extent, but the ray at
// (0.2, 0.3) crosses all of them.
TEST(TraversalEdges, TransparentShadowSets) {
  RayMesh glass, wall_before, wall_after;
  AddQuadAtZ(glass, 1.0f);
  AddQuadAtZ(glass, 2.0f, -1, -1, 0.8f, 0.9f);
  AddQuadAtZ(glass, 3.0f, -0.7f, -1, 1, 1);
  AddQuadAtZ(wall_before, 0.5f);
  AddQuadAtZ(wall_after, 5.0f);
  struct Case {
    // Three panes against a maximum of 3 still pass; one fewer blocks the ray, and a maximum of 0
    // blocks it at the first pane.
    uint32_t max_hits;
    // An optional opaque quad in front of the panes or behind them; null for none. The one behind
    // shows that collecting panes first doesn't hide a blocker met later.
    const RayMesh *wall;
    bool blocked;
  } cases[] = {{3, nullptr, false}, {8, nullptr, false}, {2, nullptr, true},      {0, nullptr, true},
               {3, &wall_before, true}, {8, &wall_after, true}};
  for (const Case &c : cases) {
    std::vector<float> sets[2];
    for (const bool four_wide : {false, true}) {
      // The last value is the primitive type: 1 for the panes, which comes back in the records,
      // and 0 for the walls, which block.
      std::vector<SceneObject> objects = {{&glass, vlt::transform_identity(), ~0u, false, 1}};
      if (c.wall) {
        objects.push_back({c.wall, vlt::transform_identity(), ~0u, false, 0});
      }
      const RayScene scene(objects, four_wide);
      auto kg = Context(scene);
      const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0.2f, 0.3f, 0), make_float3(0, 0, 1));
      vlt::HitRecord hits[9];
      // Starts at a value no case can produce, so the check below fails if the query doesn't set
      // the count.
      uint32_t count = 99;
      EXPECT_EQ(Sse2().shadow_all_hits(kg.get(), &ray, hits, c.max_hits, &count), c.blocked)
          << c.max_hits << (four_wide ? " four-wide" : " binary");
      // Records and count are checked only for rays that get through. For a blocked ray the answer
      // alone counts, since the walk may stop with any number of panes recorded.
      if (!c.blocked) {
        ASSERT_EQ(count, 3u);
        for (uint32_t i = 0; i < count; i++) {
          EXPECT_EQ(hits[i].object, -1);
          EXPECT_EQ(hits[i].type, 1);
          sets[four_wide].push_back(hits[i].t);
        }
        // Hits come in the order of the walk, which differs between the two hierarchies, so they
        // are sorted before the sets are compared. A blocked case leaves both sets empty.
        std::sort(sets[four_wide].begin(), sets[four_wide].end());
      }
    }
    EXPECT_EQ(sets[0], sets[1]);
    for (size_t i = 0; i < sets[0].size(); i++) {
      EXPECT_FLOAT_EQ(sets[0][i], float(i + 1));
    }
  }
}

// One shadow ray records hits inside a scaled instance and on a static mesh. The instance's panes
// at 1 and 2 must come out at 2 and 4, in the same units as the static pane at 7, or the three
// could not be ordered together.
TEST(TraversalEdges, InstancedTransparentHitsInWorldUnits) {
  RayMesh panes, far_pane;
  AddQuadAtZ(panes, 1.0f);
  AddQuadAtZ(panes, 2.0f);
  AddQuadAtZ(far_pane, 7.0f);
  for (const bool four_wide : {false, true}) {
    const RayScene scene({{&panes, vlt::transform_scale(2.0f, 2.0f, 2.0f), ~0u, true, 1},
                          {&far_pane, vlt::transform_identity(), ~0u, false, 1}},
                         four_wide);
    auto kg = Context(scene);
    const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0.2f, 0.3f, 0), make_float3(0, 0, 1));
    vlt::HitRecord hits[5];
    uint32_t count = 0;
    ASSERT_FALSE(Sse2().shadow_all_hits(kg.get(), &ray, hits, 4, &count));
    ASSERT_EQ(count, 3u);
    std::sort(hits, hits + 3, [](const vlt::HitRecord &a, const vlt::HitRecord &b) { return a.t < b.t; });
    const float t[3] = {2.0f, 4.0f, 7.0f};
    const int object[3] = {0, 0, -1};
    for (int i = 0; i < 3; i++) {
      EXPECT_FLOAT_EQ(hits[i].t, t[i]);
      EXPECT_EQ(hits[i].object, object[i]);
    }
  }
}

TEST(TraversalEdges, SubsurfaceProbes) {
  RayMesh layers, single;
  AddQuadAtZ(layers, 1.0f);
  AddQuadAtZ(layers, 2.0f);
  AddQuadAtZ(layers, 3.0f);
  AddQuadAtZ(single, 1.0f, 0, 0, 1, 1);
  // A second copy, so that the static and the instanced object each have a mesh of their own.
  const RayMesh shared_layers = layers;
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    const RayScene scene({{&layers, vlt::transform_identity(), ~0u, false},
                          {&shared_layers, vlt::transform_scale(2.0f, 2.0f, 2.0f), ~0u, true},
                          {&single, vlt::transform_identity(), ~0u, false}},
                         four_wide);
    auto kg = Context(scene);
    const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0.2f, 0.3f, 0), make_float3(0, 0, 1), 10.0f);
    vlt::SubsurfaceHitSet ss;
    // Maximum 1 of three hits: two draws of the LCG.
    uint32_t lcg = 12345u;
    // hit_count goes on counting past the maximum: three layers are met, one record is kept. The
    // first hit fills the free slot without a random number; the second and third each draw one to
    // decide whether they replace it.
    Sse2().subsurface_hits(kg.get(), &ray, &ss, 0, &lcg, 1);
    EXPECT_EQ(ss.hit_count, 3);
    // The generator stepped twice by hand, which fixes both its constants and the number of draws.
    // Unsigned arithmetic wraps, as the generator needs.
    const uint32_t once = 12345u * 1103515245u + 12345u;
    EXPECT_EQ(lcg, once * 1103515245u + 12345u);
    EXPECT_EQ(ss.hits[0].object, -1);
    // The quad faces along z, but which way its normal points is left open.
    EXPECT_EQ(std::fabs(ss.normals[0].z), 1.0f);
    // All kept; the applied object is in world space.
    Sse2().subsurface_hits(kg.get(), &ray, &ss, 0, &lcg, 4);
    ASSERT_EQ(ss.hit_count, 3);
    std::vector<float> t;
    for (int i = 0; i < 3; i++) {
      t.push_back(ss.hits[i].t);
    }
    // Kept hits are in the order of the walk, not of distance.
    std::sort(t.begin(), t.end());
    EXPECT_EQ(t, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // The instanced object: object-space distances along the unit
    // object-space direction, its id recorded.
    Sse2().subsurface_hits(kg.get(), &ray, &ss, 1, &lcg, 4);
    ASSERT_EQ(ss.hit_count, 3);
    t.clear();
    for (int i = 0; i < 3; i++) {
      t.push_back(ss.hits[i].t);
      EXPECT_EQ(ss.hits[i].object, 1);
    }
    std::sort(t.begin(), t.end());
    EXPECT_EQ(t, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // A limit of exactly the third layer keeps it; just short does not.
    vlt::KernelRay short_ray = ray;
    // The limit is inclusive: a layer at exactly ray.t counts, and the next float below 3 already
    // leaves it out.
    short_ray.t = 3.0f;
    Sse2().subsurface_hits(kg.get(), &short_ray, &ss, 0, &lcg, 4);
    EXPECT_EQ(ss.hit_count, 3);
    short_ray.t = std::nextafter(3.0f, 0.0f);
    Sse2().subsurface_hits(kg.get(), &short_ray, &ss, 0, &lcg, 4);
    EXPECT_EQ(ss.hit_count, 2);
    // Through the shared diagonal of a quad: one hit, not two.
    const vlt::KernelRay diagonal = ray_scenes::MakeRay(make_float3(0.5f, 0.5f, 0), make_float3(0, 0, 1), 10.0f);
    // The centre of the unit quad lies on both its diagonals, so whichever way it is split both
    // triangles contain the point. Counting it twice would give one surface point double weight.
    Sse2().subsurface_hits(kg.get(), &diagonal, &ss, 2, &lcg, 4);
    EXPECT_EQ(ss.hit_count, 1);
    // An infinite origin: the four-wide probe walks nothing.
    const vlt::KernelRay infinite = ray_scenes::MakeRay(make_float3(INFINITY, 0.3f, 0), make_float3(0, 0, 1), 10.0f);
    Sse2().subsurface_hits(kg.get(), &infinite, &ss, 0, &lcg, 4);
    EXPECT_EQ(ss.hit_count, 0);
  }
}

TEST(TraversalEdges, VolumeBoundaries) {
  // Again two meshes, one for the static case and one for the instanced case.
  const RayMesh ball = ray_scenes::Icosphere(1), ball_copy = ball;
  RayMesh stack_of_40;
  for (int i = 1; i <= 40; i++) {
    AddQuadAtZ(stack_of_40, float(i));
  }
  // Starts outside the ball and runs through it slightly off the centre, so a closed surface gives
  // one crossing on the way in and one on the way out.
  const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0.1f, 0.2f, -5.0f), make_float3(0, 0, 1));
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    struct Case {
      bool instanced, has_volume;
      // A closed ball gives 2 crossings. A mesh without a volume or a visibility mask of 0 gives
      // none, and a maximum of 1 stops after one crossing.
      uint32_t max_hits, mask, count;
    } cases[] = {{false, true, 32, 0xfffu, 2}, {false, false, 32, 0xfffu, 0}, {true, true, 32, 0xfffu, 2},
                 {true, false, 32, 0xfffu, 0}, {false, true, 32, 0u, 0},         {true, true, 1, 0xfffu, 1}};
    for (const Case &c : cases) {
      // Scaled by 2 when instanced: the crossings, in world units, lie about
      // twice as far from the centre, also when the maximum cuts the walk
      // short inside the instance.
      const RayScene scene({{c.instanced ? &ball_copy : &ball,
                             c.instanced ? vlt::transform_scale(2, 2, 2) : vlt::transform_identity(), ~0u,
                             c.instanced, 0, c.has_volume}},
                           four_wide);
      auto kg = Context(scene);
      vlt::HitRecord hits[33];
      const uint32_t count = Sse2().volume_hits(kg.get(), &ray, hits, c.max_hits, c.mask);
      ASSERT_EQ(count, c.count) << c.instanced << c.has_volume << c.mask;
      const float scale = c.instanced ? 2.0f : 1.0f;
      for (uint32_t i = 0; i < count; i++) {
        EXPECT_EQ(hits[i].object, c.instanced ? 0 : -1);
        const float z = -5.0f + hits[i].t;
        // The ball is made of flat faces, so the crossings lie somewhat inside the unit sphere:
        // between 0.85 and 1.01 from the centre plane, or 1.70 and 2.02 when scaled. A distance
        // left in object units, about half of the true 3.1, would give z near -3.4 and fail.
        EXPECT_NEAR(std::fabs(z), 0.93f * scale, 0.08f * scale) << hits[i].t;
      }
    }
    const RayScene layers({{&stack_of_40, vlt::transform_identity(), ~0u, false, 0, true}}, four_wide);
    auto kg = Context(layers);
    vlt::HitRecord hits[33];
    // The ray crosses all 40 layers but gets only 32 back: a full buffer ends the walk with what
    // it has.
    EXPECT_EQ(Sse2().volume_hits(kg.get(), &ray, hits, 32, 0xfffu), 32u);
  }
}

TEST(TraversalEdges, OffsetRayOrigin) {
  // The expected values are 32 representable steps away. Just above 1 neighbouring floats are
  // 2^-23 apart, just below 1 only 2^-24, so equal steps outwards and inwards cover different
  // distances.
  const float up1 = 1.0f + 32.0f * std::ldexp(1.0f, -23), down1 = 1.0f - 32.0f * std::ldexp(1.0f, -24);
  const float away2 = 2.0f + 32.0f * std::ldexp(1.0f, -22), toward2 = 2.0f - 32.0f * std::ldexp(1.0f, -23);
  const float below15 = 1.5f - 32.0f * std::ldexp(1.0f, -23);
  struct Case {
    // Coordinate, normal component and expected result. Below 1 in size the coordinate moves by
    // 1e-5 times the normal, so 0 with -3 gives -3e-5. From 1 on it moves by 32 steps to the side
    // of the normal's sign bit, which is why even 0.0 and -0.0 push 1.5 in opposite directions.
    float p, n, want;
  } cases[] = {
      {0.5f, 1.0f, 0.5f + 1e-5f},
      {-0.5f, 1.0f, -0.5f + 1e-5f},
      {0.0f, -3.0f, -3e-5f},
      {0.3f, 0.0f, 0.3f},
      {1.0f, 1.0f, up1},
      {1.0f, -1.0f, down1},
      {-2.0f, -1.0f, -away2},
      {-2.0f, 1.0f, -toward2},
      {-1.5f, 0.0f, -below15},
      {1.5f, -0.0f, below15},
      // The step would leave the finite range: the coordinate stays.
      {FLT_MAX, 1.0f, FLT_MAX},
      {-FLT_MAX, -1.0f, -FLT_MAX},
      {INFINITY, 1.0f, INFINITY},
      // Towards zero an infinity steps to a finite value like any other.
      {-INFINITY, 1.0f, FromBits(0xff800000u - 32u)},
  };
  for (const TraversalQueries *q : Builds()) {
    for (const Case &c : cases) {
      // All three coordinates get the same input, so checking x and z shows that the components
      // are handled alike.
      const float3 o = q->offset_ray_origin(make_float3(c.p, c.p, c.p), make_float3(c.n, c.n, c.n));
      EXPECT_TRUE(SameBits(o.x, c.want)) << q->name << " " << c.p << " " << c.n << ": " << o.x;
      EXPECT_TRUE(SameBits(o.z, c.want)) << q->name << " " << c.p << " " << c.n;
    }
    const float3 nan = q->offset_ray_origin(make_float3(NAN, 0, 0), make_float3(1, 1, 1));
    EXPECT_TRUE(std::isnan(nan.x));
  }
}

/* A hierarchy deeper than the stacks: the walk ends cleanly. Node 0 leads
 * to a transparent triangle at distance 1 first, then to a chain in which
 * every node pushes one more entry. In a ladder both children of every
 * node are the next node and the triangle lies below the last, so every
 * walk, whatever order it takes children in, runs out of stack above it. */

struct Chain {
  // The kernel's arrays written out by hand, because a real builder would not produce a tree this
  // deep. The nodes refer to one triangle.
  std::vector<vlt::float4> nodes, leaves, verts;
  std::vector<uint32_t> tri_index = {0}, type = {1}, visibility = {0x3ffu}, index = {0}, object = {0};
  std::vector<uint32_t> object_node = {0}, object_flag = {0x2000000u | 0x8000000u}, tri_shader = {0x60000001u};
  std::vector<uint32_t> shader_flag = {0u, 0u, 0x2000u, 0u};

  // Node and leaf rows are float vectors that also carry integers such as child references. The
  // bits are copied, since a conversion would change them.
  static float Bits(int i) {
    float f;
    std::memcpy(&f, &i, 4);
    return f;
  }

  Chain(bool four_wide, int depth, bool ladder = false) {
    // Leaf 0 holds the triangle, leaf 1 nothing.
    leaves = {vlt::make_float4(Bits(0), Bits(1), Bits(0x3ff), Bits(1)),
              vlt::make_float4(Bits(0), Bits(0), Bits(0x3ff), Bits(0))};
    verts = {vlt::make_float4(-1, -1, 1, 1), vlt::make_float4(1, -1, 1, 1), vlt::make_float4(0, 1, 1, 1)};
    // A node takes 8 rows when four-wide and 4 when binary. Child references count rows, so node i
    // starts at rows * i.
    const int rows = four_wide ? 8 : 4;
    for (int i = 0; i < depth; i++) {
      // A reference of 0 or more is a node's first row; a negative one is the complement of a leaf
      // index, so ~0 is leaf 0 with the triangle and ~1 the empty leaf. Below the last node the
      // chain has the empty leaf and the ladder the triangle.
      const int next = i + 1 < depth ? rows * (i + 1) : (ladder ? ~0 : ~1);
      // A binary chain of depth 3 gets the children (~0, 4), (8, ~1) and (~1, ~1). Its triangle
      // hangs on node 0 only, whereas in a ladder it can be reached only through the last node.
      const int first = i == 0 && !ladder ? ~0 : next, second = i == 0 || ladder ? next : ~1;
      if (four_wide) {
        nodes.push_back(vlt::make_float4(Bits(0x3ff), 0, 0, 0));
        // Six rows of bounds, lower and upper in turn for the three axes. The two real children
        // span -10 to 10; the two unused ones are turned inside out, from FLT_MAX to -FLT_MAX, so
        // no ray can enter them.
        for (int r = 0; r < 6; r++) {
          const float v = (r % 2 == 0) ? -10.0f : 10.0f, empty = (r % 2 == 0) ? FLT_MAX : -FLT_MAX;
          nodes.push_back(vlt::make_float4(v, v, empty, empty));
        }
        nodes.push_back(vlt::make_float4(Bits(first), Bits(second), Bits(0), Bits(0)));
      }
      else {
        nodes.push_back(vlt::make_float4(Bits(0x3ff), Bits(0x3ff), Bits(first), Bits(second)));
        // One row per axis: the lower bounds of both children, then the upper ones. The boxes are
        // equal, so the ray enters both at the same distance and neither is culled.
        for (int r = 0; r < 3; r++) {
          nodes.push_back(vlt::make_float4(-10, -10, 10, 10));
        }
      }
    }
  }

  void bind(vlt::KernelContext &kg, bool four_wide) {
    auto bind = [&](const char *name, void *data, size_t n) {
      vlt::bind_kernel_array(kg, name, data, int(n), 0, 0, 0, 0);
    };
    bind("__bvh_nodes", nodes.data(), nodes.size());
    bind("__bvh_leaf_nodes", leaves.data(), leaves.size());
    bind("__prim_tri_verts", verts.data(), verts.size());
    bind("__prim_tri_index", tri_index.data(), 1);
    bind("__prim_type", type.data(), 1);
    bind("__prim_visibility", visibility.data(), 1);
    bind("__prim_index", index.data(), 1);
    bind("__prim_object", object.data(), 1);
    bind("__object_node", object_node.data(), 1);
    bind("__object_flag", object_flag.data(), 1);
    bind("__tri_shader", tri_shader.data(), 1);
    bind("__shader_flag", shader_flag.data(), 4);
    // With depth 0 there are no nodes and the root is itself a leaf reference: -1 is ~0, leaf 0.
    kg.constants.bvh.root = nodes.empty() ? -1 : 0;
    kg.constants.bvh.use_qbvh = four_wide ? 1 : 0;
  }
};

TEST(TraversalEdges, RootLeafExactLimitAndNaNOrigin) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    // The whole hierarchy is leaf 0, one triangle at distance 1.
    Chain scene(four_wide, 0);
    auto kg = std::make_unique<vlt::KernelContext>();
    scene.bind(*kg, four_wide);
    struct Case {
      // The limit includes its end point: the triangle at distance 1 is hit with a limit of
      // exactly 1 but not with the next float below.
      float t;
      bool hit;
    } cases[] = {{1.0f, true}, {std::nextafter(1.0f, 0.0f), false}, {FLT_MAX, true}};
    for (const Case &c : cases) {
      const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0, 0, 0), make_float3(0, 0, 1), c.t);
      vlt::HitRecord hit;
      EXPECT_EQ(Sse2().closest_hit(kg.get(), &ray, ~0u, &hit), c.hit) << c.t;
      EXPECT_EQ(hit.t, c.hit ? 1.0f : c.t);
      EXPECT_EQ(hit.prim, c.hit ? 0 : -1);
      EXPECT_EQ(hit.object, -1);
      vlt::HitRecord hits[2];
      uint32_t count = 0;
      // Room for one record is enough for the one transparent triangle, so the ray is never
      // blocked, hit or not.
      EXPECT_FALSE(Sse2().shadow_all_hits(kg.get(), &ray, hits, 1, &count));
      EXPECT_EQ(count, c.hit ? 1u : 0u);
    }
    // A NaN origin: the four-wide walk returns at once; the binary one
    // starts the record and finds nothing.
    const vlt::KernelRay nan_ray = ray_scenes::MakeRay(make_float3(NAN, 0, 0), make_float3(0, 0, 1));
    vlt::HitRecord hit;
    // Filled with values no query here would produce, so the checks can tell an untouched field
    // from one the walk has reset.
    hit.t = 5.0f;
    hit.u = hit.v = 0.5f;
    hit.prim = 7;
    hit.object = 3;
    hit.type = 9;
    EXPECT_FALSE(Sse2().closest_hit(kg.get(), &nan_ray, ~0u, &hit));
    EXPECT_EQ(hit.t, four_wide ? 5.0f : FLT_MAX);
    EXPECT_EQ(hit.prim, four_wide ? 7 : -1);
    EXPECT_EQ(hit.object, four_wide ? 3 : -1);
    // Neither flavour writes the type on a miss, so a caller can't rely on it unless there was a
    // hit.
    EXPECT_EQ(hit.type, 9);
  }
}

// With 600 levels, each leaving an entry behind, the stacks must run out. Each kind of query then
// has to return and give its agreed answer: nearest, volume and subsurface queries keep what they
// have found, and a shadow ray counts as blocked.
TEST(TraversalEdges, ChainsDeeperThanTheStacksEndCleanly) {
  for (const TraversalQueries *q : Builds()) {
    for (const bool four_wide : {false, true}) {
      SCOPED_TRACE(std::string(q->name) + (four_wide ? " four-wide" : " binary"));
      Chain chain(four_wide, 600);
      auto kg = std::make_unique<vlt::KernelContext>();
      chain.bind(*kg, four_wide);
      const vlt::KernelRay ray = ray_scenes::MakeRay(make_float3(0, 0, 0), make_float3(0, 0, 1));
      for (const int instancing : {0, 1}) {
        // The walk is chosen by this constant, so both the variant with instancing and the one
        // without are run on the same arrays.
        kg->constants.bvh.have_instancing = instancing;
        vlt::HitRecord hit;
        // The nearest hit found before the stack ran out is kept.
        EXPECT_TRUE(q->closest_hit(kg.get(), &ray, 0x3ffu, &hit));
        EXPECT_EQ(hit.t, 1.0f);
        EXPECT_EQ(hit.prim, 0);
        // A shadow ray that cannot be followed to its end is blocked.
        vlt::HitRecord hits[9];
        uint32_t count = 0;
        EXPECT_TRUE(q->shadow_all_hits(kg.get(), &ray, hits, 8, &count));
        // Ended early, the any-hit walk answers as the closest-hit walk does.
        EXPECT_EQ(q->occluded(kg.get(), &ray), q->closest_hit(kg.get(), &ray, 0x80u, &hit));
        // Volume crossings found before then are returned.
        EXPECT_EQ(q->volume_hits(kg.get(), &ray, hits, 8, 0x3ffu), 1u);
      }
      vlt::SubsurfaceHitSet ss;
      uint32_t lcg = 3;
      q->subsurface_hits(kg.get(), &ray, &ss, 0, &lcg, 4);
      EXPECT_EQ(ss.hit_count, 1);
      EXPECT_EQ(ss.hits[0].t, 1.0f);

      Chain ladder(four_wide, 600, true);
      // Binds over the chain in the same context. The constant for instancing is still 1 here and
      // is set again in the loop below.
      ladder.bind(*kg, four_wide);
      for (const int instancing : {0, 1}) {
        kg->constants.bvh.have_instancing = instancing;
        vlt::HitRecord hit;
        // Every route to the triangle is longer than the stack, so nothing has been found when the
        // walk gives up, and it reports a miss.
        EXPECT_FALSE(q->closest_hit(kg.get(), &ray, 0x3ffu, &hit));
        vlt::HitRecord hits[9];
        uint32_t count = 0;
        // The collecting shadow query reports blocked although it found nothing: an unfinished
        // walk can't promise that the way is clear. The any-hit query below answers the other way,
        // like the closest-hit walk.
        EXPECT_TRUE(q->shadow_all_hits(kg.get(), &ray, hits, 8, &count));
        EXPECT_FALSE(q->occluded(kg.get(), &ray));
        EXPECT_FALSE(q->closest_hit(kg.get(), &ray, 0x80u, &hit));
      }
    }
  }
}

}  // namespace
