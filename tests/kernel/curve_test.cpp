// Hair strands in the ray queries and at shading points, over scenes the
// managers build: closed forms of the segment tests, thinning, watertight
// strands, brute force over every primitive, and the shading set-up.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cases/traversal_cases.h"
#include "common/kernel_scene.h"
#include "common/ray_scenes.h"
#include "common/sanitizer.h"
#include "render/curves.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"

namespace vlt {
namespace curve_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace curve_test
}  // namespace vlt

namespace {

namespace k = vlt::curve_test;
using lumo_test::CurveStrand;
using lumo_test::KernelScene;
using ray_scenes::MakeRay;
using vlt::float3;
using vlt::float4;
using vlt::make_float3;
using vlt::make_float4;

// The build that most tests here run on, and the reference the others are compared with bit by
// bit.
const TraversalQueries &Sse2() { return vlt::traversal_cases_sse2::traversal_queries; }

std::vector<const TraversalQueries *> Builds() {
  std::vector<const TraversalQueries *> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    builds.push_back(b.entry);
  }
  return builds;
}

// The hair settings of one case: "primitive" 1 line, 2 thick spline, 3
// flat ribbon; "line_method" 0 exact, 1 refined, 2 neither.
struct HairSettings {
  // The defaults describe a line segment with the refined root. Tests fill the struct by position,
  // so the order of the fields is part of its use.
  int primitive = 1;
  int line_method = 1;
  bool encasing = true;
  bool backfacing = false;
  int subdivisions = 3;
};

// Copies one case into the scene's curve settings and marks them changed. It has to run before the
// scene's Update, which carries them into the kernel constants.
void Apply(KernelScene &ks, const HairSettings &h) {
  vlt::CurveSystemManager &c = ks.curves();
  c.primitive = h.primitive;
  c.line_method = h.line_method;
  c.use_encasing = h.encasing;
  c.use_backfacing = h.backfacing;
  c.subdivisions = h.subdivisions;
  c.need_update = true;
}

CurveStrand Strand(std::initializer_list<float4> keys) {
  CurveStrand s;
  s.keys = keys;
  return s;
}

// The axis (0,0,0) -> (2,0,0), radii r0 and r1.
CurveStrand Axis(float r0, float r1) {
  // With equal radii this is a cylinder and otherwise a cone. The length of 2 puts u = 0.5 at x =
  // 1, where most of the rays are aimed.
  return Strand({make_float4(0, 0, 0, r0), make_float4(2, 0, 0, r1)});
}

// Motion blur on: moving strands upload their key steps.
void MotionBlur(KernelScene &ks) {
  ks.scene().integrator->motion_blur = true;
  ks.scene().integrator->tag_update(&ks.scene());
}

// Builds a scene that holds only the given strands. Strands, motion blur and hair settings all go
// in before Update, and a failed update is reported here instead of as a puzzling miss later.
struct StrandScene {
  explicit StrandScene(const HairSettings &h, const std::vector<CurveStrand> &strands,
                       vlt::SceneParams params = vlt::SceneParams())
      : ks(params) {
    ks.AddCurves(strands);
    MotionBlur(ks);
    Apply(ks, h);
    EXPECT_EQ(ks.Update(), "");
  }
  // The context is handed out writable, because several tests change its constants or tables after
  // the scene is built.
  vlt::KernelContext *kg() { return &ks.context(); }
  KernelScene ks;
};

// Primitive slots of curve segments, in slot order.
std::vector<int> CurvePrims(const vlt::KernelContext *kg) {
  std::vector<int> prims;
  for (int p = 0; p < kg->__prim_type.width; p++) {
    // The mask joins the two curve kinds that the tests see in the low bits: 4 for a still segment
    // and 8 for a moving one.
    if (kg->__prim_type.data[p] & 0xcu) {
      prims.push_back(p);
    }
  }
  return prims;
}

/* Closed forms over one strand, rays down from z = 5. */

TEST(CurveSegments, ClosedFormsOfEveryShape) {
  // A negative distance cannot be a hit, so it marks the rows that expect a miss.
  const float kNoHit = -1.0f;
  struct Case {
    const char *what;
    HairSettings h;
    float r0, r1;
    float3 P, D;
    float t;
    // A negative u means that only the distance is compared, as in the row for an undivided thick
    // spline.
    float u;
    float tolerance;
  };
  auto down = [](float x, float y) { return make_float3(x, y, 5.0f); };
  const float3 kDown = make_float3(0, 0, -1);
  // The offsets keep the roots simple. At y1 = 0.06 and radius 0.1 the surface stands sqrt(0.01 -
  // 0.0036) = 0.08 above the axis, so t is 4.92. On the cone the radius halfway is 0.2, and y2 =
  // 0.15 gives t = 4.868.
  const float y1 = 0.06f, y2 = 0.15f;
  // Three line methods for the same ray: the first two must give the distance to the surface,
  // while the third reports the axis at t = 5. The flat ribbons report 5 as well, since their hit
  // lies in the plane of the centre line.
  const HairSettings line{1, 1, true, false, 3}, exact{1, 0, true, false, 3},
      centre{1, 2, true, false, 3};
  const HairSettings thick3{2, 1, true, false, 3}, thick0{2, 1, true, false, 0};
  const HairSettings flat3{3, 2, false, false, 3}, flat0{3, 2, false, false, 0};
  // Rays that start inside a strand need the far root. The line finds it with backfacing on and
  // encasing off, and misses with both on; the thick spline finds it with both on.
  const HairSettings far_line{1, 1, false, true, 3}, far_line_enclosing{1, 1, true, true, 3},
      far_thick{2, 1, true, true, 3};
  const Case cases[] = {
      {"line 0x12 axis", line, 0.1f, 0.1f, down(1, 0), kDown, 4.9f, 0.5f, 1e-6f},
      {"line 0x12 off axis", line, 0.1f, 0.1f, down(1, y1), kDown, 5.0f - std::sqrt(0.01f - y1 * y1),
       0.5f, 1e-6f},
      {"line exact root", exact, 0.1f, 0.1f, down(1, y1), kDown, 5.0f - std::sqrt(0.01f - y1 * y1), 0.5f,
       1e-6f},
      {"line no root flag", centre, 0.1f, 0.1f, down(1, y1), kDown, 5.0f, 0.5f, 1e-6f},
      {"line beyond r", line, 0.1f, 0.1f, down(1, 0.101f), kDown, kNoHit, 0, 0},
      {"cone 0.1 -> 0.3", line, 0.1f, 0.3f, down(1, y2), kDown, 5.0f - std::sqrt(0.04f - y2 * y2), 0.5f,
       1e-6f},
      {"thick spline 3", thick3, 0.1f, 0.1f, down(1, y1), kDown, 5.0f - std::sqrt(0.01f - y1 * y1), 0.5f,
       1e-5f},
      {"thick spline 0", thick0, 0.1f, 0.1f, down(0.7f, y1), kDown, 5.0f - std::sqrt(0.01f - y1 * y1),
       -1.0f, 1e-5f},
      {"thick spline beyond r", thick3, 0.1f, 0.1f, down(1, 0.101f), kDown, kNoHit, 0, 0},
      {"flat 3", flat3, 0.1f, 0.1f, down(1, 0.099f), kDown, 5.0f, 0.5f, 1e-5f},
      {"flat 0", flat0, 0.1f, 0.1f, down(1, -0.05f), kDown, 5.0f, 0.5f, 1e-5f},
      {"flat beyond r", flat3, 0.1f, 0.1f, down(1, 0.101f), kDown, kNoHit, 0, 0},
      // From the axis up: only the far root lies ahead.
      {"line far root from inside", far_line, 0.1f, 0.1f, make_float3(1, 0, 0), make_float3(0, 0, 1), 0.1f,
       0.5f, 1e-6f},
      {"line 0x13 from inside", far_line_enclosing, 0.1f, 0.1f, make_float3(1, 0, 0), make_float3(0, 0, 1),
       kNoHit, 0, 0},
      {"thick 0x17 from inside", far_thick, 0.1f, 0.1f, make_float3(1, 0, 0), make_float3(0, 0, 1), 0.1f,
       0.5f, 1e-5f},
      // Along y the spline has no ray frame; the straight cone is still met.
      {"spline along y", thick3, 0.1f, 0.1f, make_float3(1, -5, 0), make_float3(0, 1, 0), kNoHit, 0, 0},
      {"flat along y", flat3, 0.1f, 0.1f, make_float3(1, -5, 0), make_float3(0, 1, 0), kNoHit, 0, 0},
      {"line along y", line, 0.1f, 0.1f, make_float3(1, -5, 0), make_float3(0, 1, 0), 4.9f, 0.5f, 1e-6f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StrandScene s(c.h, {Axis(c.r0, c.r1)});
    for (const TraversalQueries *q : Builds()) {
      vlt::HitRecord hit;
      const vlt::KernelRay ray = MakeRay(c.P, c.D);
      // No random state and zero widths, so the strand keeps its true radius and no hit is thinned
      // away.
      const bool found = q->closest_hit_curves(s.kg(), &ray, 0x1u, &hit, nullptr, 0.0f, 0.0f);
      if (c.t == kNoHit) {
        EXPECT_FALSE(found) << q->name << " t " << hit.t;
        vlt::HitRecord hits[3];
        uint32_t count = 0;
        // The shadow query has to agree about the miss; a strand seen by one kind of ray only
        // would shade wrongly.
        EXPECT_FALSE(q->shadow_all_hits(s.kg(), &ray, hits, 2, &count)) << q->name;
        continue;
      }
      ASSERT_TRUE(found) << q->name;
      EXPECT_NEAR(hit.t, c.t, c.tolerance) << q->name;
      if (c.u >= 0.0f) {
        EXPECT_NEAR(hit.u, c.u, 1e-5f) << q->name;
      }
      // The low bits name a still curve segment, although the scene has motion blur on: a strand
      // without motion keys must not be stored as moving.
      EXPECT_EQ(hit.type & 0xf, 4) << q->name;
      // Shadow rays meet the same strand, whose default surface blocks.
      vlt::HitRecord hits[3];
      uint32_t count = 0;
      EXPECT_TRUE(q->shadow_all_hits(s.kg(), &ray, hits, 2, &count)) << q->name;
    }
  }
}

/* Degenerate input misses and leaves the record as it was. */

TEST(CurveSegments, DegenerateInputMissesAndKeepsTheRecord) {
  struct Case {
    const char *what;
    HairSettings h;
    CurveStrand strand;
    float3 P, D;
  };
  // One setting per shape, with the exact line method tested apart from the refined one because
  // its quadratic has its own division by zero.
  const HairSettings line{1, 1, true, false, 3}, exact{1, 0, false, true, 3}, thick{2, 1, true, false, 3},
      flat{3, 2, false, false, 3};
  // Written over the stored keys of a sound strand, which the hierarchy
  // holds as it was built.
  const CurveStrand zero_length = Strand({make_float4(1, 0, 0, 0.1f), make_float4(1, 0, 0, 0.1f)});
  const CurveStrand zero_radius = Axis(0.0f, 0.0f);
  const float3 down = make_float3(0, 0, -1);
  const Case cases[] = {
      {"line l = 0", line, zero_length, make_float3(1, 0, 5), down},
      {"exact l = 0", exact, zero_length, make_float3(1, 0, 5), down},
      {"thick l = 0", thick, zero_length, make_float3(1, 0, 5), down},
      {"flat l = 0", flat, zero_length, make_float3(1, 0, 5), down},
      {"line r = 0", line, zero_radius, make_float3(1, 0, 5), down},
      {"exact r = 0", exact, zero_radius, make_float3(1, 0, 5), down},
      {"thick r = 0", thick, zero_radius, make_float3(1, 0, 5), down},
      {"flat r = 0", flat, zero_radius, make_float3(1, 0, 5), down},
      // Along the axis of a cylinder: a = 0.
      {"exact a = 0", exact, Axis(0.1f, 0.1f), make_float3(-1, 0.05f, 0), make_float3(1, 0, 0)},
      {"thick Dx = Dz = 0", thick, Axis(0.1f, 0.1f), make_float3(1, -5, 0), make_float3(0, 1, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The scene is built from a sound strand and the bad keys are written into the kernel's table
    // afterwards. The segment test is then called directly, so the boxes of the hierarchy, which
    // still fit the old keys, play no part.
    StrandScene s(c.h, {Axis(0.1f, 0.1f)});
    float4 *keys = const_cast<float4 *>(s.kg()->__curve_keys.data);
    // Exactly two keys must be present, as the next lines overwrite entries 0 and 1.
    ASSERT_EQ(s.kg()->__curve_keys.width, 2);
    keys[0] = c.strand.keys[0];
    keys[1] = c.strand.keys[1];
    for (const TraversalQueries *q : Builds()) {
      // Recognisable values in every field, so that a partial write on the way to a miss shows up.
      // The t of 7 lies beyond the place where a sound strand would be met, at about 4.9 for the
      // vertical rays, so distance is not what causes the miss.
      vlt::HitRecord hit = {7.0f, 0.25f, 0.5f, 9, 3, 1};
      uint32_t lcg = 77;
      const vlt::KernelRay ray = MakeRay(c.P, c.D);
      const int prim = CurvePrims(s.kg()).at(0);
      // Widening is switched on here, with a random state and non-zero widths, so a zero radius
      // must lead to a miss on this path too.
      EXPECT_FALSE(q->curve_hit(s.kg(), &ray, -1, prim, ~0u, &hit, &lcg, 0.5f, 0.2f)) << q->name;
      EXPECT_EQ(hit.t, 7.0f);
      EXPECT_EQ(hit.u, 0.25f);
      EXPECT_EQ(hit.v, 0.5f);
      EXPECT_EQ(hit.prim, 9);
      EXPECT_EQ(hit.object, 3);
      EXPECT_EQ(hit.type, 1);
    }
  }
}

TEST(CurveSegments, SubdivisionDepthIsClampedForTheWalk) {
  for (const int primitive : {2, 3}) {
    StrandScene s({primitive, 2, false, false, 3}, {Axis(0.1f, 0.1f)});
    for (const int depth : {0, 16, 31, 40, -3}) {
      // The depth is written straight into the constants, past the manager's clamp, so the walk
      // itself has to cope with 31, 40 and -3. The ray crosses at half the radius and must hit at
      // any depth.
      s.kg()->constants.curve.subdivisions = depth;
      vlt::HitRecord hit;
      const vlt::KernelRay ray = MakeRay(make_float3(1, 0.05f, 5), make_float3(0, 0, -1));
      EXPECT_TRUE(Sse2().closest_hit_curves(s.kg(), &ray, 0x1u, &hit, nullptr, 0.0f, 0.0f))
          << primitive << " depth " << depth;
    }
  }
  // The manager stores the clamped depth.
  StrandScene s({2, 1, true, false, 31}, {Axis(0.1f, 0.1f)});
  // The setting of 31 goes in through the manager this time and comes out as 16.
  EXPECT_EQ(s.kg()->constants.curve.subdivisions, 16);
}

/* Moving strands: keys at the ray's time, all four lanes blended; without
 * motion steps the current keys stand. */

TEST(CurveSegments, MotionKeysAtTheRayTime) {
  // The three key sets stand for the times 0, 0.5 and 1. They differ in y and in radius, so a
  // blend that forgot the radius lane would give a wrong distance.
  CurveStrand s = Axis(0.1f, 0.1f);
  s.motion_before = {make_float4(0, -0.4f, 0, 0.05f), make_float4(2, -0.4f, 0, 0.05f)};
  s.motion_after = {make_float4(0, 0.4f, 0, 0.2f), make_float4(2, 0.4f, 0, 0.2f)};
  for (const int primitive : {1, 2}) {
    SCOPED_TRACE(primitive);
    StrandScene scene({primitive, 0, true, false, 3}, {s});
    vlt::KernelContext *kg = scene.kg();
    const int prim = CurvePrims(kg).at(0);
    // Kind 8 is the moving segment; without this check the test could pass on a strand that was
    // uploaded as still.
    ASSERT_EQ(kg->__prim_type.data[prim] & 0xfu, 8u);
    // Keys are blended linearly between neighbouring steps. At time 0.25 that is halfway from
    // before to now: y = -0.2 and r = (0.05 + 0.1) / 2 = 0.075. At 0.75 the radius is (0.1 + 0.2)
    // / 2 = 0.15.
    struct Case {
      float time, y, r;
    } cases[] = {{0.0f, -0.4f, 0.05f}, {0.25f, -0.2f, 0.075f}, {0.5f, 0.0f, 0.1f}, {0.75f, 0.2f, 0.15f},
                 {1.0f, 0.4f, 0.2f}};
    for (const Case &c : cases) {
      // The offset from the centre in units of the blended radius: 0 and 0.9 must hit and 1.1 must
      // miss, which pins the radius from both sides.
      for (const float dy : {0.0f, 0.9f, 1.1f}) {
        vlt::KernelRay ray = MakeRay(make_float3(1, c.y + dy * c.r, 5), make_float3(0, 0, -1));
        ray.time = c.time;
        vlt::HitRecord hit;
        const bool found = Sse2().closest_hit_curves(kg, &ray, 0x1u, &hit, nullptr, 0.0f, 0.0f);
        vlt::HitRecord direct;
        direct.t = FLT_MAX;
        // The segment test without the hierarchy. Its answer appears only in the failure message,
        // where it tells a box that culled the strand from a segment test that rejected it.
        const bool dfound = Sse2().curve_hit(kg, &ray, 0, prim, 0x1u, &direct, nullptr, 0.0f, 0.0f);
        EXPECT_EQ(found, dy < 1.0f) << "time " << c.time << " dy " << dy << " direct " << dfound;
        if (found) {
          // At time 1 and dy 0.9 the radius is 0.2 and the expected distance is 5 - 0.2 *
          // sqrt(0.19) = 4.913.
          EXPECT_NEAR(hit.t, 5.0f - c.r * std::sqrt(1.0f - dy * dy), 1e-5f) << "time " << c.time;
        }
      }
    }
    // No motion steps in the object record: the current keys at any time.
    float4 *row = const_cast<float4 *>(kg->__objects.data) + 10;
    int steps;
    // The count is an integer kept in the bits of a float lane, so it is copied bytewise; a
    // conversion would give a different number. The assertion that it is 1 also confirms that row
    // 10 is still the place where the object record keeps it.
    std::memcpy(&steps, &row->z, 4);
    ASSERT_EQ(steps, 1);
    const int none = 0;
    std::memcpy(&row->z, &none, 4);
    vlt::KernelRay ray = MakeRay(make_float3(1, 0.05f, 5), make_float3(0, 0, -1));
    // At time 0 the motion keys would put the strand at y = -0.4, far from this ray. A hit at 5 -
    // sqrt(0.0075) = 4.913 therefore shows that the current keys were used.
    ray.time = 0.0f;
    vlt::HitRecord hit;
    // The direct segment test is given an open limit in the record before the call.
    hit.t = FLT_MAX;
    ASSERT_TRUE(Sse2().curve_hit(kg, &ray, -1, prim, 0x1u, &hit, nullptr, 0.0f, 0.0f));
    EXPECT_NEAR(hit.t, 5.0f - std::sqrt(0.01f - 0.0025f), 1e-5f);
  }
}

/* Thinning: a widened strand stands with its coverage. */

TEST(CurveSegments, ThinningKeepsTheCoverageShare) {
  // Radius 0.01 widened to 0.04 by the bound: coverage 1/4 wherever the
  // widened strand is met.
  const int n = 10000;
  for (const int primitive : {1, 2}) {
    SCOPED_TRACE(primitive);
    StrandScene s({primitive, 1, true, false, 3}, {Axis(0.01f, 0.01f)});
    std::mt19937 rng(5);
    // Inside the true radius, so the hierarchy's boxes never cull the
    // widened strand: the coverage is 1/4 at every hit.
    std::uniform_real_distribution<float> y(-0.009f, 0.009f);
    // One random state runs through all rays of a shape, so each ray is judged on a new number.
    // Resetting it inside the loop would keep all hits or none.
    uint32_t lcg = 1234567u;
    int kept = 0;
    for (int i = 0; i < n; i++) {
      vlt::HitRecord hit;
      // The rays are spread from x = 0.2 to 1.8, clear of both ends of the strand.
      const vlt::KernelRay ray = MakeRay(make_float3(0.2f + 1.6f * float(i) / n, y(rng), 5), make_float3(0, 0, -1));
      // The requested width is large and the bound of 0.04 decides. The share of rays kept is then
      // the true radius over the widened one, 0.01 / 0.04.
      kept += Sse2().closest_hit_curves(s.kg(), &ray, 0x1u, &hit, &lcg, 1.0f, 0.04f) ? 1 : 0;
    }
    // The spread of a binomial share: sqrt(0.25 * 0.75 / 10000) = 0.0043, so three of them allow
    // about 0.013 either way. The fixed seeds make the count repeat from run to run.
    const double sigma = std::sqrt(0.25 * 0.75 / n);
    EXPECT_NEAR(double(kept) / n, 0.25, 3.0 * sigma);
  }
  // Width 0 draws nothing, whatever the shape.
  for (const int primitive : {1, 2, 3}) {
    StrandScene s({primitive, 1, true, false, 3}, {Axis(0.1f, 0.3f)});
    // The radius halfway along this cone is 0.2, so all three rays pass through the strand.
    for (const float y : {0.0f, 0.05f, 0.12f}) {
      uint32_t lcg = 99u;
      vlt::HitRecord hit;
      const vlt::KernelRay ray = MakeRay(make_float3(1, y, 5), make_float3(0, 0, -1));
      EXPECT_TRUE(Sse2().closest_hit_curves(s.kg(), &ray, 0x1u, &hit, &lcg, 0.0f, 0.5f));
      // An unchanged state proves that no random number was taken. A stray draw here would shift
      // all later numbers of a path, even for strands that are not widened.
      EXPECT_EQ(lcg, 99u) << primitive << " y " << y;
    }
  }
}

/* Watertight strands: rays through the centre line, at keys and between,
 * all hit; rays passing at 1.01 r miss. */

float3 RandomUnit(std::mt19937 &rng) {
  // Three independent normal values, normalised, give directions spread evenly over the sphere,
  // which a normalised point from a cube would not.
  std::normal_distribution<float> g;
  return vlt::normalize(make_float3(g(rng), g(rng), g(rng)));
}

TEST(CurveSegments, WatertightAlongTheCentreLine) {
  const float r = 0.05f;
  // The keys are unevenly spaced on purpose: the spline's parameter then does not run evenly along
  // x, while the strand itself stays a straight cylinder.
  const CurveStrand collinear = Strand({make_float4(0, 0, 0, r), make_float4(0.7f, 0, 0, r),
                                        make_float4(1.5f, 0, 0, r), make_float4(2, 0, 0, r)});
  const CurveStrand bent = Strand({make_float4(0, 0, 0, r), make_float4(1, 0.2f, 0.4f, r),
                                   make_float4(2, -0.1f, 0.1f, r), make_float4(3, 0.3f, 0.5f, r)});
  struct Case {
    const char *what;
    HairSettings h;
    const CurveStrand *strand;
    // Whether rays just outside the radius are tried too. That works only for the straight strand,
    // since a ray passing a bent one at 1.01 r could still meet another part of it.
    bool misses;
  };
  const Case cases[] = {{"line collinear", {1, 1, true, false, 3}, &collinear, true},
                        {"thick collinear", {2, 1, true, false, 3}, &collinear, true},
                        {"flat collinear", {3, 2, false, false, 3}, &collinear, true},
                        {"thick bent", {2, 1, true, false, 3}, &bent, false},
                        {"flat bent", {3, 2, false, false, 3}, &bent, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StrandScene s(c.h, {*c.strand});
    const bool spline = c.h.primitive != 1;
    const std::vector<float4> &keys = c.strand->keys;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    int misses = 0, stray = 0;
    for (int i = 0; i < 100000; i++) {
      // Three segments between four keys, taken in turn.
      const int seg = i % 3;
      // Every eighth ray aims at an inner key exactly; none comes near the
      // open ends, which a tilted ray can enter through.
      const float lo = seg == 0 ? 0.25f : 0.0f, hi = seg == 2 ? 0.75f : 1.0f;
      // The aimed keys are the shared ones: u = 1 on segment 0 is key 1, and u = 0 on segments 1
      // and 2 is key 1 and key 2. A gap between neighbouring segments would show there first.
      const float u = (i % 8 == 0) ? (seg == 0 ? 1.0f : 0.0f) : lo + (hi - lo) * u01(rng);
      // The spline needs a key on either side of the segment. At the ends the last key is
      // repeated: segment 0 uses 0, 0, 1, 2 and segment 2 uses 1, 2, 3, 3.
      const int index[4] = {std::max(seg - 1, 0), seg, seg + 1, std::min(seg + 2, 3)};
      float3 P[4];
      for (int j = 0; j < 4; j++) {
        const float4 kj = keys[size_t(index[j])];
        P[j] = make_float3(kj.x, kj.y, kj.z);
      }
      // A line segment runs straight between the two middle points, so its centre is a plain
      // blend; the spline's centre comes from the kernel's own curve functions.
      const float3 C = spline ? k::cardinal_point(u, P[0], P[1], P[2], P[3]) : P[1] * (1.0f - u) + P[2] * u;
      const float3 T = vlt::normalize(spline ? k::cardinal_tangent(u, P[0], P[1], P[2], P[3]) : P[2] - P[1]);
      // Across the strand, tilted by up to about 25 degrees.
      float3 n = RandomUnit(rng);
      // Taking away the part along T leaves a direction square to the strand. The next step adds
      // back at most 0.45 of T, a tilt of atan(0.45) = 24 degrees.
      n = vlt::normalize(n - T * vlt::dot(n, T));
      n = vlt::normalize(n + T * (0.45f * (2.0f * u01(rng) - 1.0f)));
      vlt::HitRecord hit;
      const vlt::KernelRay ray = MakeRay(C + n * 3.0f, -n);
      // The counter moves only on a miss and stops the messages after five, so a broken build does
      // not print one for each of 100000 rays.
      if (!Sse2().closest_hit_curves(s.kg(), &ray, 0x1u, &hit, nullptr, 0.0f, 0.0f) && misses++ < 5) {
        ADD_FAILURE() << "ray at u " << u << " of segment " << seg << " missed";
      }
      if (c.misses) {
        // Perpendicular to the axis, passing at 1.01 r.
        const float3 side = vlt::normalize(vlt::cross(T, n));
        // The ray's direction is square to both the axis and the sideways offset, so the offset is
        // exactly its closest approach to the axis.
        const float3 across = vlt::normalize(vlt::cross(side, T));
        const vlt::KernelRay off = MakeRay(C + side * (1.01f * r) + across * 3.0f, -across);
        if (Sse2().closest_hit_curves(s.kg(), &off, 0x1u, &hit, nullptr, 0.0f, 0.0f) && stray++ < 5) {
          ADD_FAILURE() << "ray at 1.01 r hit at u " << u << " of segment " << seg;
        }
      }
    }
  }
}

/* Brute force: the same segment and triangle tests over every primitive
 * of every object, against the walks of both layouts, with and without
 * oriented nodes. */

vlt::Shader *TransparentShader(KernelScene &ks) {
  // Transparent surfaces let a shadow ray go on and record what it meets. With the default surface
  // the first strand would block the ray, and there would be no list to compare with brute force.
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::TransparentBsdfNode *t = g->create_node<vlt::TransparentBsdfNode>();
  t->color = make_float3(1, 1, 1);
  g->connect(t->output("BSDF"), g->output()->input("Surface"));
  return ks.AddShader(g, "transparent");
}

// Strands of 2-8 keys, some moving, a sphere, and a strand mesh under a
// x2 instance and a shifted one.
void HairyScene(KernelScene &ks) {
  vlt::Shader *shader = TransparentShader(ks);
  // The seed is fixed, so every call builds the same strands in the same order. The comparison
  // between hierarchies depends on that, as it matches hits by primitive number. A further draw
  // from this generator changes all strands after it.
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto strands = [&](int n, bool motion) {
    std::vector<CurveStrand> out;
    for (int i = 0; i < n; i++) {
      CurveStrand s;
      // The key count runs through 2 to 8, so strands of a single segment are included, where both
      // ends need repeated keys.
      const int keys = 2 + i % 7;
      float3 p = make_float3(u(rng), u(rng), u(rng)) * 1.5f;
      for (int k = 0; k < keys; k++) {
        // Radii between 0.02 and 0.04.
        const float r = 0.02f + 0.02f * (0.5f + 0.5f * u(rng));
        s.keys.push_back(make_float4(p.x, p.y, p.z, r));
        // The moving strands shift along x around their current place and end half as thick again,
        // so boxes built from the current keys alone would be too small.
        if (motion) {
          s.motion_before.push_back(make_float4(p.x - 0.2f, p.y, p.z, r));
          s.motion_after.push_back(make_float4(p.x + 0.2f, p.y, p.z + 0.1f, r * 1.5f));
        }
        p = p + make_float3(u(rng), u(rng), u(rng)) * 0.4f;
      }
      out.push_back(s);
    }
    return out;
  };
  ks.AddCurves(strands(40, false), shader);
  ks.AddCurves(strands(15, true), shader);
  MotionBlur(ks);
  lumo_test::AddSphereTo(&ks.scene(), make_float3(0.3f, -0.2f, 0.1f), 0.6f, 8, shader);
  // The matrix on the right acts first: the strands are scaled by 2 about the origin and then
  // moved. The instance added below shares the mesh, so it is traversed in its own space under two
  // transforms.
  const int inst = ks.AddCurves(strands(10, false), shader,
                                vlt::transform_translate(0.5f, 0.5f, 0) * vlt::transform_scale(2, 2, 2));
  ks.AddInstance(inst, vlt::transform_translate(-1.0f, 0.3f, 0.8f));
}

// A hit reduced to what both sides can agree on. The order is by primitive, then object, then
// distance, so two sorted lists can be compared entry by entry even when the walks met the hits in
// different orders.
struct Candidate {
  float t;
  int prim;
  int object;
  bool operator<(const Candidate &o) const { return std::tie(prim, object, t) < std::tie(o.prim, o.object, o.t); }
};

// The reference for the walks: it lists every pair of primitive slot and object once, then tests a
// ray against all of them without a hierarchy. It shares the segment and triangle tests with the
// walks, so a difference points to the traversal.
struct BruteForce {
  explicit BruteForce(KernelScene &ks) : kg(&ks.context()) {
    // A slot belongs to the mesh whose range holds its triangle or curve
    // number; a mesh whose object carries its transform is in world space.
    vlt::Scene &scene = ks.scene();
    for (int p = 0; p < kg->__prim_type.width; p++) {
      const int index = int(kg->__prim_index.data[p]);
      // A negative number names no triangle or curve, so there is nothing to test in this slot.
      if (index < 0) {
        continue;
      }
      // Curves and triangles are numbered separately, and the same number can occur in both, so
      // the kind has to be known before the range is chosen.
      const bool curve = (kg->__prim_type.data[p] & 0xcu) != 0;
      for (size_t o = 0; o < scene.objects.size(); o++) {
        const vlt::Mesh *m = scene.objects[o]->mesh;
        const size_t first = curve ? m->curve_offset : m->tri_offset;
        const size_t n = curve ? m->num_curves() : m->num_triangles();
        // The ranges are half open. There is no break after a match, because a mesh shared by two
        // objects has to yield two entries for the same slot.
        if (size_t(index) < first || size_t(index) >= first + n) {
          continue;
        }
        const bool world = (kg->__object_flag.data[o] & 0x2000000u) != 0;
        // An object of -1 tells the primitive test to use the ray as it is; otherwise the ray is
        // taken into the object's space first.
        slots.push_back({p, world ? -1 : int(o)});
      }
    }
  }
  std::vector<Candidate> Hits(const vlt::KernelRay &ray) const {
    std::vector<Candidate> out;
    for (const auto &s : slots) {
      vlt::HitRecord hit;
      // The record's distance is the limit of the test, so it starts at the ray's own length and
      // hits beyond the end of a short ray are left out.
      hit.t = ray.t;
      const bool curve = (kg->__prim_type.data[s.first] & 0xcu) != 0;
      const bool found = curve ? Sse2().curve_hit(kg, &ray, s.second, s.first, 0x1u, &hit, nullptr, 0, 0) :
                                 Sse2().triangle_hit(kg, &ray, s.second, s.first, 0x1u, &hit);
      if (found) {
        // Hits in world space carry no object, so the owner is looked up from the slot; the walks'
        // results are completed in the same way before they are compared.
        out.push_back({hit.t, s.first, s.second >= 0 ? s.second : int(kg->__prim_object.data[s.first])});
      }
    }
    return out;
  }
  const vlt::KernelContext *kg;
  std::vector<std::pair<int, int>> slots;
};

std::vector<vlt::KernelRay> HairRays(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<vlt::KernelRay> rays;
  for (int i = 0; i < n; i++) {
    const float3 P = make_float3(u(rng), u(rng), u(rng));
    const float3 target = make_float3(u(rng), u(rng), u(rng)) * 0.4f;
    // Aiming at the inner part of the scene lets a good share of the rays hit. Every second ray is
    // unlimited and the others are 2 to 5 long, which exercises the distance limit.
    rays.push_back(MakeRay(P, vlt::normalize(target - P), i % 2 ? FLT_MAX : 2.0f + std::fabs(u(rng))));
  }
  return rays;
}

// Relative above 1 and absolute below it, so hits close to the origin of the ray are not held to
// an impossible precision.
bool SameRelative(float a, float b) { return std::fabs(a - b) <= 2e-6f * std::max(std::fabs(a), 1.0f); }

TEST(CurveWalks, ClosestAndShadowWalksMatchBruteForce) {
  const HairSettings shapes[] = {{1, 0, true, false, 3}, {2, 1, true, false, 3}, {3, 2, false, false, 2}};
  for (const HairSettings &h : shapes) {
    for (const bool four_wide : {false, true}) {
      SCOPED_TRACE(std::to_string(h.primitive) + (four_wide ? " four-wide" : " binary"));
      std::vector<std::vector<float>> per_layout;
      // Slot numbers differ between hierarchies: hits compare by primitive
      // number and kind.
      std::vector<vlt::HitRecord> closest[2];
      std::vector<std::vector<Candidate>> shadows[2];
      auto identify = [](const vlt::KernelContext *kg, vlt::HitRecord h) {
        if (h.prim >= 0) {
          // Primitive number and kind packed into one value: curve 5 of kind 4 becomes 84. The
          // kind is below 16, so two different pairs cannot meet. A miss keeps its negative
          // number.
          h.prim = int(kg->__prim_index.data[h.prim]) * 16 + int(kg->__prim_type.data[h.prim] & 0xfu);
        }
        return h;
      };
      for (const bool unaligned : {false, true}) {
        vlt::SceneParams params;
        params.use_qbvh = four_wide;
        params.use_bvh_unaligned_nodes = unaligned;
        KernelScene ks(params);
        HairyScene(ks);
        Apply(ks, h);
        ASSERT_EQ(ks.Update(), "");
        vlt::KernelContext *kg = &ks.context();
        // Without this flag the walk would be one that passes over strands, and the comparison
        // below would fail for the wrong reason.
        ASSERT_EQ(kg->constants.bvh.have_curves, 1);
        const BruteForce brute(ks);
        int hits = 0, failures = 0;
        const int rays = lumo_test::SanitizerReduced(10000, 2000);
        for (const vlt::KernelRay &ray : HairRays(rays, 41)) {
          const std::vector<Candidate> all = brute.Hits(ray);
          vlt::HitRecord hit;
          // Cleared so that fields or padding a walk leaves unwritten are equal in both runs; the
          // records are compared as raw bytes further down.
          std::memset(&hit, 0, sizeof(hit));
          const bool found = Sse2().closest_hit_curves(kg, &ray, 0x1u, &hit, nullptr, 0.0f, 0.0f);
          closest[unaligned].push_back(identify(kg, hit));
          float nearest = FLT_MAX;
          for (const Candidate &c : all) {
            nearest = std::min(nearest, c.t);
          }
          // With no brute force hit the walk must miss. Otherwise it must report a candidate that
          // lies at the nearest distance within tolerance, not a particular one: neighbouring
          // segments share a key, and either may win there.
          bool ok = all.empty() ? !found : found;
          if (found && !all.empty()) {
            ok = false;
            const int object = hit.object >= 0 ? hit.object : int(kg->__prim_object.data[hit.prim]);
            for (const Candidate &c : all) {
              ok = ok || (c.prim == hit.prim && c.object == object && SameRelative(c.t, hit.t) &&
                          SameRelative(c.t, nearest));
            }
          }
          hits += found;
          if (!ok && failures++ < 5) {
            ADD_FAILURE() << "closest prim " << (found ? hit.prim : -1) << " object " << hit.object << " t "
                          << hit.t << ", brute force " << all.size() << " hits, nearest " << nearest << " prim "
                          << all[0].prim << " object " << all[0].object << " t " << all[0].t << " owner "
                          << kg->__prim_object.data[hit.prim] << " type " << hit.type << " ptype "
                          << kg->__prim_type.data[hit.prim];
          }
          vlt::HitRecord records[65];
          uint32_t count = 0;
          // All surfaces are transparent, so the query has to report the ray as not blocked and
          // return the complete list of hits.
          const bool blocked = Sse2().shadow_all_hits(kg, &ray, records, 64, &count);
          std::vector<Candidate> got;
          for (uint32_t i = 0; i < count; i++) {
            const vlt::HitRecord &r = records[i];
            got.push_back({r.t, r.prim, r.object >= 0 ? r.object : int(kg->__prim_object.data[r.prim])});
          }
          std::sort(got.begin(), got.end());
          // The same hits a second time, under names that do not depend on the hierarchy; the list
          // above keeps slot numbers, as brute force does.
          std::vector<Candidate> named;
          for (uint32_t i = 0; i < count; i++) {
            const vlt::HitRecord r = identify(kg, records[i]);
            named.push_back({r.t, r.prim, r.object});
          }
          std::sort(named.begin(), named.end());
          shadows[unaligned].push_back(named);
          std::vector<Candidate> want = all;
          std::sort(want.begin(), want.end());
          bool same = !blocked && got.size() == want.size();
          for (size_t i = 0; same && i < got.size(); i++) {
            same = got[i].prim == want[i].prim && got[i].object == want[i].object && SameRelative(got[i].t, want[i].t);
          }
          // Rays with more than 64 hits are left out, since the query was given room for 64 and
          // cannot return the full list.
          if (!same && all.size() <= 64 && failures++ < 5) {
            ADD_FAILURE() << "shadow " << count << " hits" << (blocked ? " blocked" : "") << ", brute force "
                          << all.size();
          }
        }
        // A fifth of the rays or more hit a strand.
        EXPECT_GT(hits, rays / 5);
      }
      // Oriented nodes change the walk, not what it finds.
      int differ = 0;
      for (size_t i = 0; i < closest[0].size(); i++) {
        // Bitwise, not within a tolerance: the same segment test on the same ray has to give the
        // same result whichever nodes led to it.
        const bool same = std::memcmp(&closest[0][i], &closest[1][i], sizeof(vlt::HitRecord)) == 0;
        bool same_set = shadows[0][i].size() == shadows[1][i].size();
        for (size_t j = 0; same_set && j < shadows[0][i].size(); j++) {
          same_set = shadows[0][i][j].prim == shadows[1][i][j].prim &&
                     std::memcmp(&shadows[0][i][j].t, &shadows[1][i][j].t, 4) == 0;
        }
        if ((!same || !same_set) && differ++ < 5) {
          ADD_FAILURE() << "ray " << i << ": oriented nodes change the " << (same ? "shadow set" : "closest hit");
        }
      }
    }
  }
}

/* Every build gives the same bits, widened and thinned too. */

TEST(CurveWalks, EveryBuildGivesTheSameBits) {
  for (const HairSettings &h : {HairSettings{1, 1, true, false, 3}, HairSettings{2, 1, true, true, 3},
                                HairSettings{3, 2, false, false, 3}}) {
    for (const bool four_wide : {false, true}) {
      vlt::SceneParams params;
      params.use_qbvh = four_wide;
      KernelScene ks(params);
      HairyScene(ks);
      Apply(ks, h);
      ASSERT_EQ(ks.Update(), "");
      const vlt::KernelContext *kg = &ks.context();
      int mismatches = 0;
      for (const vlt::KernelRay &ray : HairRays(3000, 43)) {
        vlt::HitRecord want, shadow_want[9];
        std::memset(&want, 0, sizeof(want));
        std::memset(shadow_want, 0, sizeof(shadow_want));
        // All builds start from the same random state. The widths of 0.02 and 0.05 in the call
        // make some strands wider, so random numbers are drawn and hits are dropped.
        uint32_t lcg_want = 5, count_want = 0;
        Sse2().closest_hit_curves(kg, &ray, 0x1u, &want, &lcg_want, 0.02f, 0.05f);
        const bool blocked_want = Sse2().shadow_all_hits(kg, &ray, shadow_want, 8, &count_want);
        for (const TraversalQueries *q : Builds()) {
          vlt::HitRecord got, shadow_got[9];
          // The records are compared as bytes over the whole array, including entries past the
          // count, so both sides have to start from zero.
          std::memset(&got, 0, sizeof(got));
          std::memset(shadow_got, 0, sizeof(shadow_got));
          uint32_t lcg_got = 5, count_got = 0;
          q->closest_hit_curves(kg, &ray, 0x1u, &got, &lcg_got, 0.02f, 0.05f);
          const bool blocked_got = q->shadow_all_hits(kg, &ray, shadow_got, 8, &count_got);
          // The random state is part of the result: a build that drew one number more or less
          // would find the same hit here and send the rest of the path elsewhere.
          const bool same = std::memcmp(&got, &want, sizeof(got)) == 0 && lcg_got == lcg_want &&
                            blocked_got == blocked_want && count_got == count_want &&
                            std::memcmp(shadow_got, shadow_want, sizeof(shadow_got)) == 0;
          if (!same && mismatches++ < 5) {
            ADD_FAILURE() << q->name << " shape " << h.primitive << ": t " << got.t << " against " << want.t;
          }
        }
      }
    }
  }
}

/* The member each flag set picks, seen through what it finds: an
 * instanced pane that only instance-aware members enter, and a strand that
 * only the curve members meet. */

TEST(CurveWalks, VariantTable) {
  // Three flags as they are written into the constants, then what each ray must find. The pane is
  // missed only with all flags off, so motion or curves alone must also select a member that
  // enters instances. The strand depends on the curves flag alone.
  struct Row {
    int motion, curves, instancing;
    bool pane, strand;
  };
  const Row rows[] = {{0, 0, 0, false, false}, {0, 0, 1, true, false}, {0, 1, 0, true, true},
                      {0, 1, 1, true, true},   {1, 0, 0, true, false}, {1, 0, 1, true, false},
                      {1, 1, 0, true, true},   {1, 1, 1, true, true}};
  for (const bool four_wide : {false, true}) {
    vlt::SceneParams params;
    params.use_qbvh = four_wide;
    // The plain and instanced members read aligned nodes only.
    params.use_bvh_unaligned_nodes = false;
    KernelScene ks(params);
    const int pane = ks.AddSquare(0, 0, 2, 0.5f);
    // The second user keeps the pane's mesh in its own space, so it can be reached only by a walk
    // that enters instances.
    ks.AddInstance(pane, vlt::transform_translate(5, 0, 0));
    ks.AddCurves({Strand({make_float4(-1, 3, 2, 0.1f), make_float4(1, 3, 2, 0.1f)})});
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();
    const vlt::KernelRay to_pane = MakeRay(make_float3(0.1f, 0.1f, 5), make_float3(0, 0, -1));
    const vlt::KernelRay to_strand = MakeRay(make_float3(0, 3, 5), make_float3(0, 0, -1));
    for (const Row &r : rows) {
      SCOPED_TRACE(std::to_string(r.motion) + std::to_string(r.curves) + std::to_string(r.instancing) +
                   (four_wide ? " four-wide" : " binary"));
      // Written after Update, which would set them to suit the scene. The hierarchy stays the same
      // for all rows and only the choice of member changes.
      kg->constants.bvh.have_motion = r.motion;
      kg->constants.bvh.have_curves = r.curves;
      kg->constants.bvh.have_instancing = r.instancing;
      vlt::HitRecord hit, hits[3];
      uint32_t count = 0;
      EXPECT_EQ(Sse2().closest_hit(kg, &to_pane, ~0u, &hit), r.pane);
      EXPECT_EQ(Sse2().closest_hit_curves(kg, &to_strand, ~0u, &hit, nullptr, 0.0f, 0.0f), r.strand);
      // Pane and strand have the default, opaque surface, so a shadow ray that finds either is
      // blocked.
      EXPECT_TRUE(Sse2().shadow_all_hits(kg, &to_pane, hits, 2, &count) == r.pane);
      EXPECT_TRUE(Sse2().shadow_all_hits(kg, &to_strand, hits, 2, &count) == r.strand);
      EXPECT_EQ(Sse2().occluded(kg, &to_pane), r.pane);
      EXPECT_EQ(Sse2().occluded(kg, &to_strand), r.strand);
      // Probes walk the object's own hierarchy whatever the flags.
      vlt::SubsurfaceHitSet ss;
      uint32_t lcg = 1;
      Sse2().subsurface_hits(kg, &to_pane, &ss, pane, &lcg, 4);
      EXPECT_EQ(ss.hit_count, 1);
    }
  }
}

/* The shading set-up of strand hits. */

struct SetupCase {
  // One hit with all that was used to make it, so a test can look at the record, the ray and the
  // resulting shading point together.
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint()};
  vlt::HitRecord hit;
  vlt::KernelRay ray;
};

bool ShadeHit(vlt::KernelContext *kg, const vlt::KernelRay &ray, SetupCase *c) {
  c->ray = ray;
  // On a miss the shading point is left as it was, so callers must check the result before they
  // read it.
  if (!Sse2().closest_hit_curves(kg, &ray, 0x1u, &c->hit, nullptr, 0.0f, 0.0f)) {
    return false;
  }
  // Cleared first, so that fields the set-up does not write are zero and nothing remains from an
  // earlier hit.
  std::memset(c->sd.get(), 0, sizeof(k::ShadingPoint));
  k::setup_shading_point_from_hit(kg, c->sd.get(), &c->hit, &c->ray);
  return true;
}

TEST(CurveShading, SetUpOfStrandHits) {
  const float3 down = make_float3(0, 0, -1);
  struct Case {
    const char *what;
    // Chooses between two normals for the same hit: radial from the axis, or turned towards the
    // viewer as on a flat ribbon.
    bool facing;
    float scale;
  };
  for (const Case &c : {Case{"radial", false, 1.0f}, Case{"facing", true, 1.0f}, Case{"radial x2", false, 2.0f},
                        Case{"facing x2", true, 2.0f}}) {
    SCOPED_TRACE(c.what);
    KernelScene ks;
    const int strand = ks.AddCurves({Axis(0.1f, 0.1f)}, nullptr, vlt::transform_scale(c.scale, c.scale, c.scale));
    // A second user keeps the mesh instanced, in its own space.
    ks.AddInstance(strand, vlt::transform_translate(0, 50, 0));
    // Part of the hair settings, so it is changed before Update.
    ks.curves().use_tangent_normal_geometry = c.facing;
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();
    for (const float y : {0.0f, 0.05f, -0.08f}) {
      SetupCase s;
      // The strand is 2 long before scaling, so x = scale is its middle, u = 0.5. The offsets are
      // given in the strand's own space and scaled along with it.
      ASSERT_TRUE(ShadeHit(kg, MakeRay(make_float3(c.scale, c.scale * y, 5), down), &s));
      EXPECT_EQ(s.hit.object, strand);
      const k::ShadingPoint &sd = *s.sd;
      EXPECT_NEAR(sd.u, 0.5f, 1e-6f);
      EXPECT_EQ(sd.v, 0.0f);
      EXPECT_NEAR(sd.P.x, c.scale, 1e-5f);
      EXPECT_NEAR(sd.P.y, c.scale * y, 1e-5f);
      // For y = -0.08 the height is sqrt(0.01 - 0.0064) = 0.06 in the strand's space, and 0.12
      // under the scale of 2.
      EXPECT_NEAR(sd.P.z, c.scale * std::sqrt(0.01f - y * y), 1e-5f);
      EXPECT_NEAR(vlt::dot(sd.Ng, vlt::normalize(sd.dPdu)), 0.0f, 1e-6f);
      if (c.facing) {
        EXPECT_NEAR(sd.Ng.z, 1.0f, 1e-6f);
      }
      else {
        // The offset from the axis divided by the radius in world space has length 1. For y = 0.05
        // it is (0, 0.5, 0.866) at either scale, so the normal must not carry the object's scale.
        const float3 radial = (sd.P - make_float3(c.scale, 0, 0)) * (1.0f / (0.1f * c.scale));
        EXPECT_NEAR(sd.Ng.x, radial.x, 1e-6f);
        EXPECT_NEAR(sd.Ng.y, radial.y, 1e-5f);
        EXPECT_NEAR(sd.Ng.z, radial.z, 1e-5f);
      }
      // The facing normal of the strand point is the incoming direction.
      const float3 f = k::curve_facing_normal(kg, &sd);
      EXPECT_NEAR(f.z, 1.0f, 1e-6f);
    }
  }
}

TEST(CurveShading, WidthInterceptAndMotionCentre) {
  KernelScene ks;
  // Emission of (intercept, thickness, 0) through the hair-info node.
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::HairInfoNode *info = g->create_node<vlt::HairInfoNode>();
  vlt::EmissionNode *red = g->create_node<vlt::EmissionNode>();
  vlt::EmissionNode *green = g->create_node<vlt::EmissionNode>();
  // Each of the two values gets a colour channel of its own, so a single sum of weights shows
  // both.
  red->color = make_float3(1, 0, 0);
  green->color = make_float3(0, 1, 0);
  g->connect(info->output("Intercept"), red->input("Strength"));
  g->connect(info->output("Thickness"), green->input("Strength"));
  vlt::AddClosureNode *add = g->create_node<vlt::AddClosureNode>();
  g->connect(red->output("Emission"), add->input("Closure1"));
  g->connect(green->output("Emission"), add->input("Closure2"));
  g->connect(add->output("Closure"), g->output()->input("Surface"));
  vlt::Shader *hair = ks.AddShader(g, "hair");
  hair->tag_update(&ks.scene());
  ks.AddCurves({Axis(0.1f, 0.3f)}, hair);
  vlt::Mesh *mesh = ks.scene().meshes.back();
  vlt::Attribute *intercept = mesh->curve_attributes.add_standard(vlt::ATTR_STD_CURVE_INTERCEPT);
  // One value per key, 0 at the root and 1 at the tip, so the interpolated value at a hit equals
  // u. The attribute is added before Update so that it is uploaded with the mesh.
  intercept->data_float()[0] = 0.0f;
  intercept->data_float()[1] = 1.0f;
  ASSERT_EQ(ks.Update(), "");
  vlt::KernelContext *kg = &ks.context();
  SetupCase s;
  ASSERT_TRUE(ShadeHit(kg, MakeRay(make_float3(1, 0.1f, 5), make_float3(0, 0, -1)), &s));
  EXPECT_NEAR(s.sd->u, 0.5f, 1e-6f);
  // The width is the full diameter: the radius halfway from 0.1 to 0.3 is 0.2, which gives 0.4.
  EXPECT_NEAR(k::curve_width_at_hit(kg, s.sd.get()), 0.4f, 1e-6f);
  k::evaluate_surface_shader(kg, s.sd.get(), nullptr, nullptr, 0.5f, 0);
  // The two emission nodes may leave more than one closure, so the weights of all emission
  // closures are added up.
  float3 w = make_float3(0, 0, 0);
  for (int i = 0; i < s.sd->closure_count; i++) {
    if (s.sd->closures[i].type == vlt::CLOSURE_EMISSION) {
      w = w + s.sd->closures[i].weight;
    }
  }
  EXPECT_NEAR(w.x, 0.5f, 1e-6f);
  EXPECT_NEAR(w.y, 0.4f, 1e-6f);
  const k::AttributeLookup lookup = k::lookup_attribute(kg, s.sd.get(), vlt::ATTR_STD_CURVE_INTERCEPT);
  ASSERT_NE(lookup.offset, -1);
  // Preset to 1, so the 0 expected in dy must have been written by the call.
  float dx = 1, dy = 1;
  EXPECT_NEAR(k::attribute_float_at_point(kg, s.sd.get(), &lookup, &dx, &dy), 0.5f, 1e-6f);
  EXPECT_EQ(dy, 0.0f);
  // The moving strand's motion is its centre point's, not the hit side's.
  const float3 centre = k::curve_axis_point(kg, s.sd.get());
  // The hit lies at y = 0.1 on the side of the strand, but the axis point must have y = 0 exactly.
  EXPECT_NEAR(centre.x, 1.0f, 1e-6f);
  EXPECT_EQ(centre.y, 0.0f);
  EXPECT_EQ(centre.z, 0.0f);
  // The kernel has its own transform type, so the host matrix is copied over bytewise.
  auto set = [](vlt::KernelTransform *to, const vlt::Transform &t) { std::memcpy(to, &t, sizeof(*to)); };
  // A still object: the motion pass's object steps are the identity.
  std::vector<float4> still;
  // Two steps of three rows each, all identity, so the object adds no motion of its own.
  for (int i = 0; i < 2; i++) {
    still.insert(still.end(), {make_float4(1, 0, 0, 0), make_float4(0, 1, 0, 0), make_float4(0, 0, 1, 0)});
  }
  vlt::bind_kernel_array(*kg, "__objects_vector", still.data(), int(still.size()), 0, 0, 0, 0);
  kg->constants.cam.camera_type = 0;
  set(&kg->constants.cam.world_to_raster, vlt::transform_identity());
  // Frames scaled about the origin: the motion tells the point's y, which
  // is 0 on the centre line and 0.1 on the hit side.
  set(&kg->constants.cam.motion.motion_pass[0], vlt::transform_scale(2, 2, 2));
  set(&kg->constants.cam.motion.motion_pass[2], vlt::transform_scale(3, 3, 3));
  const float4 mv = k::motion_vector_of_point(kg, s.sd.get());
  // The point has x = 1 now, 2 under the earlier transform and 3 under the later one. The expected
  // parts are earlier minus now, 2 - 1 = 1, and now minus later, 1 - 3 = -2. Taken from the hit
  // side, y would give 0.1 and -0.2 instead of 0.
  EXPECT_NEAR(mv.x, 1.0f, 1e-5f);
  EXPECT_NEAR(mv.y, 0.0f, 1e-6f);
  EXPECT_NEAR(mv.z, -2.0f, 1e-5f);
  EXPECT_NEAR(mv.w, 0.0f, 1e-6f);
  // Off curves: no width and no facing normal.
  SetupCase t;
  std::memset(t.sd.get(), 0, sizeof(k::ShadingPoint));
  t.sd->primitive_type = 1;
  EXPECT_EQ(k::curve_width_at_hit(kg, t.sd.get()), 0.0f);
  const float3 zero = k::curve_facing_normal(kg, t.sd.get());
  // The sum of squares is 0 only if all three components are.
  EXPECT_EQ(zero.x * zero.x + zero.y * zero.y + zero.z * zero.z, 0.0f);
}

}  // namespace
