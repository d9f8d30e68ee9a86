// Motion blur in the ray queries and at shading points: moving triangles at
// the ray's time, moving instances, their set-up and the motion pass, over
// scenes the managers build and every instruction-set build.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cases/traversal_cases.h"
#include "common/kernel_scene.h"
#include "common/ray_scenes.h"
#include "render/camera.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"

namespace vlt {
namespace motion_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace motion_test
}  // namespace vlt

namespace {

namespace k = vlt::motion_test;
using lumo_test::CurveStrand;
using lumo_test::KernelScene;
using ray_scenes::MakeRay;
using vlt::float3;
using vlt::make_float3;
using vlt::make_float4;

const TraversalQueries &Sse2() { return vlt::traversal_cases_sse2::traversal_queries; }

std::vector<const TraversalQueries *> Builds() {
  std::vector<const TraversalQueries *> builds;
  for (const auto &b : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    builds.push_back(b.entry);
  }
  return builds;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

const float3 kDown = make_float3(0, 0, -1);

// The triangle of the tables, in z = 0 facing +z.
const std::vector<float3> kTriangle = {make_float3(-0.5f, -0.5f, 0), make_float3(0.5f, -0.5f, 0),
                                       make_float3(0, 0.5f, 0)};

std::vector<float3> Shifted(const std::vector<float3> &v, float dx) {
  std::vector<float3> out;
  for (const float3 &p : v) {
    out.push_back(make_float3(p.x + dx, p.y, p.z));
  }
  return out;
}

// Weights of V0 and V1 of the triangle for a point of its plane, in double.
bool Barycentric(const std::vector<float3> &V, double x, double y, double *u, double *v) {
  const double ax = V[0].x - V[2].x, ay = V[0].y - V[2].y;
  const double bx = V[1].x - V[2].x, by = V[1].y - V[2].y;
  const double px = x - V[2].x, py = y - V[2].y;
  const double det = ax * by - ay * bx;
  *u = (px * by - py * bx) / det;
  *v = (ax * py - ay * px) / det;
  return *u >= 0 && *v >= 0 && 1 - *u - *v >= 0;
}

TEST(MotionSteps, TimeToStepAndFraction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int steps;
    float time;
    int step;
    float f;
  } cases[] = {{1, 0.0f, 0, 0.0f},  {1, 0.25f, 0, 0.5f}, {1, 0.5f, 1, 0.0f}, {1, 1.0f, 1, 1.0f},
               {2, 0.9f, 3, 0.6f},  {2, 0.5f, 2, 0.0f},
               // Outside the shutter: clamped; NaN is the current frame.
               {1, -0.3f, 0, 0.0f}, {1, -inf, 0, 0.0f}, {2, 1.7f, 3, 1.0f}, {1, inf, 1, 1.0f},
               {1, nan, 1, 0.0f},   {2, nan, 2, 0.0f}};
  for (const Case &c : cases) {
    float f = -1.0f;
    EXPECT_EQ(k::motion_time_step(c.steps, c.time, &f), c.step) << c.steps << " " << c.time;
    EXPECT_NEAR(f, c.f, 1e-6f) << c.steps << " " << c.time;
  }
}

/* The triangle at step 0 and the current frame, +2 in x at the last step
 * (s = 1): at time tau it is shifted by max(0, 2 (2 tau - 1)). */

struct MovingTriangleScene {
  MovingTriangleScene(bool four_wide, bool instanced) : ks(Params(four_wide, true)) {
    scale = instanced ? 2.0f : 1.0f;
    const vlt::Transform tfm = vlt::transform_scale(scale, scale, scale);
    object = ks.AddMovingMesh(kTriangle, {0, 1, 2}, {kTriangle, Shifted(kTriangle, 2.0f)}, nullptr, tfm);
    if (instanced) {
      // A second user keeps the mesh in its own space.
      ks.AddInstance(object, vlt::transform_translate(0, 40, 0) * tfm);
    }
    ks.UseMotionBlur();
    EXPECT_EQ(ks.Update(), "");
  }
  // Static: a mesh of one user has its transform applied and sits in the
  // scene's hierarchy.
  static vlt::SceneParams Params(bool four_wide, bool applied = false) {
    vlt::SceneParams p;
    p.use_qbvh = four_wide;
    if (applied) {
      p.bvh_type = vlt::BVH_STATIC;
    }
    return p;
  }
  vlt::KernelContext *kg() { return &ks.context(); }
  KernelScene ks;
  float scale = 1.0f;
  int object = 0;
};

TEST(MotionTriangles, ClosedFormsOverRaysAndTimes) {
  const float times[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
  const float rays[][2] = {{1.0f, 0.0f}, {0.0f, 0.0f}, {0.2f, -0.3f}, {2.0f, 0.1f}, {1.9f, -0.4f}, {0.6f, 0.0f}};
  for (const bool four_wide : {false, true}) {
    for (const bool instanced : {false, true}) {
      SCOPED_TRACE(std::string(four_wide ? "four-wide" : "binary") + (instanced ? " instanced" : ""));
      MovingTriangleScene scene(four_wide, instanced);
      vlt::KernelContext *kg = scene.kg();
      ASSERT_EQ(kg->constants.bvh.have_motion, 1);
      const float s = scene.scale;
      for (const float tau : times) {
        const float dx = tau <= 0.5f ? 0.0f : 2.0f * (2.0f * tau - 1.0f);
        const std::vector<float3> V = Shifted(kTriangle, dx);
        for (const auto &r : rays) {
          // The x = 1 ray of the first row meets the triangle at 0.75 alone.
          const float X = r[0] * s, Y = r[1] * s;
          double u, v;
          const bool inside = Barycentric(V, r[0], r[1], &u, &v);
          vlt::KernelRay ray = MakeRay(make_float3(X, Y, 5), kDown);
          ray.time = tau;
          SCOPED_TRACE("time " + std::to_string(tau) + " ray " + std::to_string(r[0]) + "," + std::to_string(r[1]));
          if (r[0] == 1.0f && r[1] == 0.0f) {
            EXPECT_EQ(inside, tau == 0.75f);
          }
          vlt::HitRecord hit;
          for (const TraversalQueries *q : Builds()) {
            SCOPED_TRACE(q->name);
            ASSERT_EQ(q->closest_hit(kg, &ray, ~0u, &hit), inside);
            EXPECT_EQ(q->occluded(kg, &ray), inside);
            vlt::HitRecord hits[3];
            uint32_t count = 0;
            // The default surface is opaque: blocked exactly when hit.
            EXPECT_EQ(q->shadow_all_hits(kg, &ray, hits, 2, &count), inside);
            if (!inside) {
              EXPECT_EQ(hit.t, FLT_MAX);
              continue;
            }
            EXPECT_NEAR(hit.t, 5.0f, 5e-6f);
            EXPECT_NEAR(hit.u, u, 1e-6);
            EXPECT_NEAR(hit.v, v, 1e-6);
            EXPECT_EQ(hit.type, 2);
            EXPECT_EQ(hit.object, instanced ? scene.object : -1);
            vlt::HitRecord ref;
            Sse2().closest_hit(kg, &ray, ~0u, &ref);
            EXPECT_TRUE(SameBits(hit.t, ref.t) && SameBits(hit.u, ref.u) && SameBits(hit.v, ref.v));
          }
        }
      }
    }
  }
}

/* Corners at the step boundaries: bit-equal to the stored steps. */

TEST(MotionTriangles, CornersAtStepBoundaries) {
  KernelScene ks;
  std::vector<std::vector<float3>> steps;
  for (int k = 0; k < 4; k++) {
    // Irregular offsets, so no blend equals a step by accident.
    steps.push_back(Shifted(kTriangle, 0.37f * float(k + 1) - 1.1f));
  }
  const int object = ks.AddMovingMesh(kTriangle, {0, 1, 2}, steps);
  ks.UseMotionBlur();
  ASSERT_EQ(ks.Update(), "");
  vlt::KernelContext *kg = &ks.context();
  float3 P[3];
  auto same = [](const float3 &a, const float3 &b) {
    return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z);
  };
  k::motion_triangle_vertices_at(kg, object, 0, 0.0f, P);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(same(P[i], steps[0][i])) << i;
  }
  k::motion_triangle_vertices_at(kg, object, 0, 1.0f, P);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(same(P[i], steps[3][i])) << i;
  }
  k::motion_triangle_vertices_at(kg, object, 0, 0.5f, P);
  for (int i = 0; i < 3; i++) {
    const vlt::float4 row = kg->__prim_tri_verts.data[i];
    EXPECT_TRUE(same(P[i], make_float3(row.x, row.y, row.z))) << i;
  }
  // s = 2 at 0.9: 0.4 step 3 + 0.6 step 4, attribute blocks 2 and 3.
  k::motion_triangle_vertices_at(kg, object, 0, 0.9f, P);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(P[i].x, 0.4f * steps[2][i].x + 0.6f * steps[3][i].x, 1e-6f) << i;
    EXPECT_EQ(P[i].y, steps[2][i].y);
  }
  // No steps in the object record: the current frame, never a block read.
  vlt::float4 *row = const_cast<vlt::float4 *>(kg->__objects.data) + 10;
  const int none = 0;
  std::memcpy(&row->z, &none, 4);
  for (const float time : {0.0f, 0.9f, 1.0f}) {
    k::motion_triangle_vertices_at(kg, object, 0, time, P);
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(same(P[i], kTriangle[size_t(i)])) << time;
    }
  }
}

/* The edges of the moving triangle test, one table over one scene. */

TEST(MotionTriangles, EdgeCases) {
  KernelScene ks(MovingTriangleScene::Params(false, true));
  // A triangle that moves in x, and one whose last step is collinear.
  const std::vector<float3> line = {make_float3(5, 0, 0), make_float3(6, 0, 0), make_float3(7, 0, 0)};
  const std::vector<float3> far = Shifted(kTriangle, 6.0f);
  const int moving = ks.AddMovingMesh(kTriangle, {0, 1, 2}, {kTriangle, Shifted(kTriangle, 2.0f)});
  ks.AddMovingMesh(far, {0, 1, 2}, {far, line});
  ks.UseMotionBlur();
  ASSERT_EQ(ks.Update(), "");
  vlt::KernelContext *kg = &ks.context();
  int prim_moving = -1, prim_line = -1;
  for (int p = 0; p < kg->__prim_type.width; p++) {
    if ((kg->__prim_type.data[p] & 0xfu) == 2u) {
      (int(kg->__prim_object.data[p]) == moving ? prim_moving : prim_line) = p;
    }
  }
  ASSERT_TRUE(prim_moving >= 0 && prim_line >= 0);
  ASSERT_EQ(kg->__prim_type.data[prim_moving] & 0xfu, 2u);
  struct Case {
    const char *what;
    float3 P, D;
    float time, limit;
    uint32_t mask;
    int prim;
    bool hit;
  } cases[] = {
      {"at the limit replaces", make_float3(0, 0, 5), kDown, 0.5f, 5.0f, ~0u, prim_moving, true},
      {"beyond the limit", make_float3(0, 0, 5), kDown, 0.5f, 4.999f, ~0u, prim_moving, false},
      {"parallel", make_float3(-2, 0, 0), make_float3(1, 0, 0), 0.5f, FLT_MAX, ~0u, prim_moving, false},
      {"collinear corners", make_float3(6, 0, 5), kDown, 1.0f, FLT_MAX, ~0u, prim_line, false},
      {"visibility", make_float3(0, 0, 5), kDown, 0.5f, FLT_MAX, 0u, prim_moving, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vlt::HitRecord hit;
    hit.t = c.limit;
    hit.u = 0.25f;
    hit.v = 0.25f;
    hit.prim = 77;
    hit.object = 9;
    hit.type = 1;
    const bool found = k::motion_triangle_hit_test(kg, &hit, c.P, c.D, c.time, c.mask, -1, c.prim);
    EXPECT_EQ(found, c.hit);
    if (found) {
      EXPECT_EQ(hit.t, 5.0f);
      EXPECT_EQ(hit.prim, c.prim);
      EXPECT_EQ(hit.object, -1);
      EXPECT_EQ(hit.type, 2);
    }
    else {
      // A miss, also one the mask hides, leaves the record and its limit.
      EXPECT_EQ(hit.t, c.limit);
      EXPECT_EQ(hit.prim, 77);
      EXPECT_EQ(hit.u, 0.25f);
    }
  }
  // The opaque-shadow mask ends the walk at a hit.
  vlt::KernelRay ray = MakeRay(make_float3(0, 0, 5), kDown);
  vlt::HitRecord hit;
  EXPECT_TRUE(Sse2().closest_hit(kg, &ray, RAY_VIS_OPAQUE_SHADOW, &hit));
  EXPECT_EQ(hit.type, 2);
}

/* The motion members without curves skip strands; with them a moving
 * strand and a moving triangle are both met. */

TEST(MotionTriangles, StrandsOnlyInTheCurveMembers) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    vlt::SceneParams params;
    params.use_qbvh = four_wide;
    KernelScene ks(params);
    ks.AddMovingMesh(kTriangle, {0, 1, 2}, {kTriangle, Shifted(kTriangle, 2.0f)});
    CurveStrand s;
    s.keys = {make_float4(-1, 3, 0, 0.1f), make_float4(1, 3, 0, 0.1f)};
    s.motion_before = s.keys;
    s.motion_after = s.keys;
    ks.AddCurves({s});
    ks.UseMotionBlur();
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();
    const vlt::KernelRay to_strand = MakeRay(make_float3(0, 3, 5), kDown);
    const vlt::KernelRay to_triangle = MakeRay(make_float3(0, 0, 5), kDown);
    vlt::HitRecord hit;
    ASSERT_EQ(kg->constants.bvh.have_curves, 1);
    EXPECT_TRUE(Sse2().closest_hit(kg, &to_strand, ~0u, &hit));
    EXPECT_TRUE(Sse2().closest_hit(kg, &to_triangle, ~0u, &hit));
    EXPECT_EQ(hit.type, 2);
    kg->constants.bvh.have_curves = 0;
    EXPECT_FALSE(Sse2().closest_hit(kg, &to_strand, ~0u, &hit));
    EXPECT_FALSE(Sse2().occluded(kg, &to_strand));
    EXPECT_TRUE(Sse2().closest_hit(kg, &to_triangle, ~0u, &hit));
  }
}

/* Moving instances: a square whose object moves through the shutter. */

struct MovingSquare {
  MovingSquare(bool four_wide, const vlt::Transform &pre, const vlt::Transform &post)
      : ks(MovingTriangleScene::Params(four_wide)) {
    object = ks.AddSquare(0, 0, 0, 0.5f);
    ks.SetObjectMotion(object, pre, vlt::transform_identity(), post);
    // A still instance beside it (its mesh has a second user).
    still = ks.AddSquare(0, 0, 0, 0.5f);
    ks.scene().objects[size_t(still)]->tfm = vlt::transform_translate(0, 10, 0);
    ks.AddInstance(still, vlt::transform_translate(0, 20, 0));
    ks.UseMotionBlur();
    EXPECT_EQ(ks.Update(), "");
  }
  vlt::KernelContext *kg() { return &ks.context(); }
  // The object-space point the query hit.
  float3 HitInObject(const vlt::KernelRay &ray, bool *found) {
    vlt::HitRecord hit;
    *found = Sse2().closest_hit(kg(), &ray, ~0u, &hit);
    if (!*found) {
      return make_float3(0, 0, 0);
    }
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint());
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    k::setup_shading_point_from_hit(kg(), sd.get(), &hit, &ray);
    EXPECT_NEAR(sd->Ng.z, 1.0f, 1e-6f);
    return k::transform_point(&sd->world_to_object, sd->P);
  }
  KernelScene ks;
  int object = 0, still = 0;
};

TEST(MotionInstances, TranslationAndRotationClosedForms) {
  const float times[] = {0.0f, 0.2f, 0.5f, 0.7f, 1.0f};
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    {
      MovingSquare sq(four_wide, vlt::transform_translate(-1, 0, 0), vlt::transform_translate(1, 0, 0));
      ASSERT_EQ(sq.kg()->constants.bvh.have_motion, 1);
      for (const float t : times) {
        SCOPED_TRACE(t);
        const float x = 2.0f * t - 1.0f;
        // The marked point (0.3, 0.2) of the square, and a point just off it.
        vlt::KernelRay ray = MakeRay(make_float3(x + 0.3f, 0.2f, 5), kDown);
        ray.time = t;
        bool found;
        const float3 p = sq.HitInObject(ray, &found);
        ASSERT_TRUE(found);
        EXPECT_NEAR(p.x, 0.3f, 1e-5f);
        EXPECT_NEAR(p.y, 0.2f, 1e-5f);
        ray.P.x = x + 0.55f;
        sq.HitInObject(ray, &found);
        EXPECT_FALSE(found);
      }
    }
    for (const float theta : {0.6f, 2.0f}) {
      SCOPED_TRACE(theta);
      MovingSquare sq(four_wide, vlt::transform_rotate(-theta, make_float3(0, 0, 1)),
                      vlt::transform_rotate(theta, make_float3(0, 0, 1)));
      for (const float t : times) {
        SCOPED_TRACE(t);
        const double a = std::fabs(1.0 - 2.0 * t);
        double angle = 2.0 * std::atan2(a * std::sin(theta / 2.0), a * std::cos(theta / 2.0) + 1.0 - a);
        angle = t < 0.5f ? -angle : angle;
        // The marked point (0.4, 0.1) where the rotation has taken it.
        const double c = std::cos(angle), s = std::sin(angle);
        vlt::KernelRay ray = MakeRay(make_float3(float(0.4 * c - 0.1 * s), float(0.4 * s + 0.1 * c), 5), kDown);
        ray.time = t;
        bool found;
        const float3 p = sq.HitInObject(ray, &found);
        ASSERT_TRUE(found);
        EXPECT_NEAR(p.x, 0.4f, 1e-5f);
        EXPECT_NEAR(p.y, 0.1f, 1e-5f);
      }
    }
  }
}

TEST(MotionInstances, StillInstanceGivesTheInstancedBits) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    MovingSquare sq(four_wide, vlt::transform_translate(-1, 0, 0), vlt::transform_translate(1, 0, 0));
    vlt::KernelContext *kg = sq.kg();
    for (const float x : {-0.4f, 0.0f, 0.13f, 0.4f}) {
      for (const float time : {0.0f, 0.3f, 1.0f}) {
        vlt::KernelRay ray = MakeRay(make_float3(x, 10.0f + 0.3f * x, 5), make_float3(0.01f, 0.02f, -1));
        ray.time = time;
        vlt::HitRecord motion, instanced;
        kg->constants.bvh.have_motion = 1;
        ASSERT_TRUE(Sse2().closest_hit(kg, &ray, ~0u, &motion));
        kg->constants.bvh.have_motion = 0;
        kg->constants.bvh.have_instancing = 1;
        ASSERT_TRUE(Sse2().closest_hit(kg, &ray, ~0u, &instanced));
        EXPECT_TRUE(SameBits(motion.t, instanced.t) && SameBits(motion.u, instanced.u) &&
                    SameBits(motion.v, instanced.v));
        EXPECT_EQ(motion.object, instanced.object);
      }
    }
  }
}

/* Shading set-up of a moving triangle: the static mesh's surface on the
 * interpolated corners. */

TEST(MotionSetup, SurfaceOnInterpolatedCorners) {
  const float3 tilt = make_float3(0, 0, 0.3f);
  std::vector<float3> base = kTriangle;
  base[1] = base[1] + tilt;
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "smooth" : "flat");
    // The smooth normal blends the steps' normals, which equals the blended
    // shape's only while the shape keeps its form: deform the flat case.
    std::vector<float3> last = Shifted(base, 2.0f);
    if (!smooth) {
      last[2] = last[2] + make_float3(0, 0.4f, 0.2f);
    }
    KernelScene moving;
    moving.AddMovingMesh(base, {0, 1, 2}, {base, last}, nullptr, vlt::transform_identity(), smooth);
    moving.UseMotionBlur();
    ASSERT_EQ(moving.Update(), "");
    const float tau = 0.75f;
    std::vector<float3> blended;
    for (int i = 0; i < 3; i++) {
      blended.push_back(base[size_t(i)] * 0.5f + last[size_t(i)] * 0.5f);
    }
    KernelScene still;
    still.AddMesh(blended, {0, 1, 2}, nullptr, vlt::transform_identity(), smooth);
    ASSERT_EQ(still.Update(), "");
    const float3 aim = (blended[0] + blended[1] + blended[2]) * (1.0f / 3.0f);
    vlt::KernelRay ray = MakeRay(aim + make_float3(0.05f, -0.02f, 4), kDown);
    ray.time = tau;
    vlt::HitRecord hm, hs;
    ASSERT_TRUE(Sse2().closest_hit(&moving.context(), &ray, ~0u, &hm));
    ASSERT_TRUE(Sse2().closest_hit(&still.context(), &ray, ~0u, &hs));
    EXPECT_EQ(hm.type, 2);
    std::unique_ptr<k::ShadingPoint> a(new k::ShadingPoint()), b(new k::ShadingPoint());
    std::memset(a.get(), 0, sizeof(k::ShadingPoint));
    std::memset(b.get(), 0, sizeof(k::ShadingPoint));
    k::setup_shading_point_from_hit(&moving.context(), a.get(), &hm, &ray);
    k::setup_shading_point_from_hit(&still.context(), b.get(), &hs, &ray);
    const float3 Na = vlt::normalize(a->N), Nb = vlt::normalize(b->N);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR((&a->P.x)[i], (&b->P.x)[i], 2e-6f) << i;
      EXPECT_NEAR((&a->Ng.x)[i], (&b->Ng.x)[i], 1e-5f) << i;
      EXPECT_NEAR((&Na.x)[i], (&Nb.x)[i], 1e-5f) << i;
    }
  }
}

/* Volume boundaries and subsurface probes of a cube that moves +3 in x
 * over the second half of the shutter. */

TEST(MotionSetup, MovingCubeInVolumeAndProbeQueries) {
  // Outward-facing corners and faces of the cube [-0.5, 0.5]^3.
  std::vector<float3> cube;
  for (int i = 0; i < 8; i++) {
    cube.push_back(make_float3((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f));
  }
  const std::vector<int> faces = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    KernelScene ks(MovingTriangleScene::Params(four_wide));
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::AbsorptionVolumeNode *v = g->create_node<vlt::AbsorptionVolumeNode>();
    g->connect(v->output("Volume"), g->output()->input("Volume"));
    const int object = ks.AddMovingMesh(cube, faces, {cube, Shifted(cube, 3.0f)}, ks.AddShader(g, "fog"));
    ks.UseMotionBlur();
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();
    for (const float time : {0.25f, 1.0f}) {
      SCOPED_TRACE(time);
      const int expected = time == 1.0f ? 2 : 0;
      vlt::KernelRay ray = MakeRay(make_float3(3.1f, 0.2f, 5), kDown, 10.0f);
      ray.time = time;
      vlt::HitRecord hits[5];
      EXPECT_EQ(int(Sse2().volume_hits(kg, &ray, hits, 4, ~0u)), expected);
      vlt::SubsurfaceHitSet ss;
      uint32_t lcg = 1;
      Sse2().subsurface_hits(kg, &ray, &ss, object, &lcg, 4);
      ASSERT_EQ(ss.hit_count, expected);
      for (int i = 0; i < expected; i++) {
        EXPECT_EQ(ss.hits[i].type, 2);
        EXPECT_NEAR(std::fabs(ss.normals[i].z), 1.0f, 1e-6f);
        const float t = ss.hits[i].t;
        EXPECT_TRUE(std::fabs(t - 4.5f) < 1e-5f || std::fabs(t - 5.5f) < 1e-5f) << t;
      }
    }
  }
}

/* The motion pass of a moving triangle: the first and last steps, in the
 * previous and next frames' raster positions. */

TEST(MotionPass, TrianglesReadTheFirstAndLastSteps) {
  for (const int s : {1, 2}) {
    SCOPED_TRACE(s);
    KernelScene ks;
    std::vector<std::vector<float3>> steps;
    for (int k = -s; k <= s; k++) {
      if (k != 0) {
        steps.push_back(Shifted(kTriangle, float(k) * (k < 0 ? 1.0f : 1.5f)));
      }
    }
    ks.AddMovingMesh(kTriangle, {0, 1, 2}, steps);
    ks.UseMotionBlur();
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();
    const vlt::KernelRay ray = MakeRay(make_float3(0.1f, -0.1f, 5), kDown);
    vlt::HitRecord hit;
    ASSERT_TRUE(Sse2().closest_hit(kg, &ray, ~0u, &hit));
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint());
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    k::setup_shading_point_from_hit(kg, sd.get(), &hit, &ray);
    std::vector<vlt::float4> still;
    for (int i = 0; i < 2; i++) {
      still.insert(still.end(), {make_float4(1, 0, 0, 0), make_float4(0, 1, 0, 0), make_float4(0, 0, 1, 0)});
    }
    vlt::bind_kernel_array(*kg, "__objects_vector", still.data(), int(still.size()), 0, 0, 0, 0);
    auto set = [](vlt::KernelTransform *to, const vlt::Transform &t) { std::memcpy(to, &t, sizeof(*to)); };
    kg->constants.cam.camera_type = 0;
    set(&kg->constants.cam.world_to_raster, vlt::transform_identity());
    set(&kg->constants.cam.motion.motion_pass[0], vlt::transform_identity());
    set(&kg->constants.cam.motion.motion_pass[2], vlt::transform_identity());
    const vlt::float4 mv = k::motion_vector_of_point(kg, sd.get());
    // Previous: the first step, -s; next: the last, +1.5 s.
    EXPECT_NEAR(mv.x, -float(s), 1e-5f);
    EXPECT_NEAR(mv.y, 0.0f, 1e-6f);
    EXPECT_NEAR(mv.z, -1.5f * float(s), 1e-5f);
    EXPECT_NEAR(mv.w, 0.0f, 1e-6f);
    // No steps in the object record: the point stands still.
    vlt::float4 *row = const_cast<vlt::float4 *>(kg->__objects.data) + 10;
    const int none = 0;
    std::memcpy(&row->z, &none, 4);
    const vlt::float4 zero = k::motion_vector_of_point(kg, sd.get());
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
  }
}

/* The motion pass as the host uploads it (motion blur off) over the three
 * cameras: a point of a quad moved by known amounts in the previous and
 * next frames, by its object, its stored steps or the camera, lands at the
 * closed-form raster positions of each frame. */

const int kPassWidth = 64;
const int kPassHeight = 48;

struct PassCase {
  const char *name;
  int camera;  // 0 perspective (90 degrees), 1 orthographic, 2 panorama
  float3 point;  // on the quad, in the current frame
  float3 object_pre, object_post;  // the object's moves
  int steps;  // stored steps ("motion_P") per side, 0 for none
  float3 step_pre, step_post;  // the first and last steps' shifts
  float3 camera_pre, camera_post;  // the camera's positions (now at 0)
};

// A camera at c with the plain orientation, looking down +z; the raster
// position of p in double. A perspective point on the camera plane and a
// panorama point at the eye have no projection: raster (0, 0).
void ClosedFormRaster(int camera, const float3 &p, const float3 &c, double *rx, double *ry) {
  const double x = double(p.x) - c.x, y = double(p.y) - c.y, z = double(p.z) - c.z;
  // The shorter image side spans [-1, 1] of the screen.
  const double m = std::min(kPassWidth, kPassHeight) / 2.0;
  *rx = 0.0;
  *ry = 0.0;
  if (camera == 0 && z != 0.0) {
    *rx = kPassWidth / 2.0 + x / z * m;
    *ry = kPassHeight / 2.0 + y / z * m;
  }
  else if (camera == 1) {
    *rx = kPassWidth / 2.0 + x * m;
    *ry = kPassHeight / 2.0 + y * m;
  }
  else if (camera == 2 && (x != 0.0 || y != 0.0 || z != 0.0)) {
    // Equirectangular over the whole sphere: longitude pi at u 0, the +z
    // pole at v 1.
    *rx = kPassWidth * (M_PI - std::atan2(y, x)) / (2.0 * M_PI);
    *ry = kPassHeight * (1.0 - std::acos(z / std::sqrt(x * x + y * y + z * z)) / M_PI);
  }
}

float3 Plus(const float3 &a, const float3 &b) { return make_float3(a.x + b.x, a.y + b.y, a.z + b.z); }
float3 Times(const float3 &a, float f) { return make_float3(a.x * f, a.y * f, a.z * f); }

// The motion vector of the case's point, from the host's uploads.
vlt::float4 PassVector(const PassCase &c, float3 *point) {
  KernelScene ks;
  // A quad of half size 1 around the point's projection on the view axis,
  // facing the camera: the plane z = const (x = const for the panorama).
  const bool side = c.camera == 2;
  const float3 centre = side ? make_float3(c.point.x, 0, 0) : make_float3(0, 0, c.point.z);
  std::vector<float3> quad = {make_float3(-1, -1, 0), make_float3(1, -1, 0), make_float3(1, 1, 0),
                              make_float3(-1, 1, 0)};
  if (side) {
    for (float3 &v : quad) {
      v = make_float3(0, v.x, v.y);
    }
  }
  // Wound to face the camera, -z (-x).
  const std::vector<int> tris = {0, 2, 1, 0, 3, 2};
  const vlt::Transform at = vlt::transform_translate(centre);
  int object;
  if (c.steps == 0) {
    object = ks.AddMesh(quad, tris, nullptr, at);
  }
  else {
    auto shifted = [&quad](const float3 &d) {
      std::vector<float3> out;
      for (const float3 &v : quad) {
        out.push_back(Plus(v, d));
      }
      return out;
    };
    std::vector<std::vector<float3>> steps = {shifted(c.step_pre), shifted(c.step_post)};
    if (c.steps == 2) {
      // Inner steps elsewhere, so that only the outer ones give the case.
      steps.insert(steps.begin() + 1, {shifted(Times(c.step_pre, 0.3f)), shifted(Times(c.step_post, 0.3f))});
    }
    object = ks.AddMovingMesh(quad, tris, steps, nullptr, at);
  }
  ks.SetObjectMotion(object, vlt::transform_translate(Plus(centre, c.object_pre)), at,
                     vlt::transform_translate(Plus(centre, c.object_post)));
  vlt::Camera *cam = ks.scene().camera;
  cam->type = vlt::CameraType(c.camera);
  cam->width = cam->full_width = kPassWidth;
  cam->height = cam->full_height = kPassHeight;
  cam->fov = float(M_PI / 2.0);
  cam->compute_auto_viewplane();
  cam->use_motion = true;
  cam->motion.pre = vlt::transform_translate(c.camera_pre);
  cam->motion.mid = vlt::transform_identity();
  cam->motion.post = vlt::transform_translate(c.camera_post);
  ks.UseMotionPass();
  EXPECT_EQ(ks.Update(), "");
  vlt::KernelContext *kg = &ks.context();
  EXPECT_NE(kg->__objects_vector.data, nullptr);
  const float3 forward = side ? make_float3(1, 0, 0) : make_float3(0, 0, 1);
  const vlt::KernelRay ray = MakeRay(Plus(c.point, Times(forward, -2.0f)), forward);
  vlt::HitRecord hit;
  if (!Sse2().closest_hit(kg, &ray, ~0u, &hit)) {
    ADD_FAILURE() << "the quad is not hit";
    return make_float4(0, 0, 0, 0);
  }
  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint());
  std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
  k::setup_shading_point_from_hit(kg, sd.get(), &hit, &ray);
  EXPECT_NEAR(sd->P.x, c.point.x, 1e-5f);
  EXPECT_NEAR(sd->P.y, c.point.y, 1e-5f);
  EXPECT_NEAR(sd->P.z, c.point.z, 1e-5f);
  // On the quad's plane exactly, so that a frame's w is exactly 0 where
  // the case puts the point on the camera plane.
  sd->P = c.point;
  *point = c.point;
  return k::motion_vector_of_point(kg, sd.get());
}

TEST(MotionPass, ClosedFormRasterMovesOverTheThreeCameras) {
  const float3 o = make_float3(0, 0, 0);
  const float3 p = make_float3(0.25f, -0.5f, 4.0f);  // ahead, 4 deep
  const float3 q = make_float3(4.0f, 0.25f, -0.5f);  // beside, 4 out along +x
  const PassCase cases[] = {
      // Perspective: at depth 4 a move of 1 is 6 pixels.
      {"perspective, static", 0, p, o, o, 0, o, o, o, o},
      {"perspective, object", 0, p, make_float3(-1, 0, 0), make_float3(0, 0.5f, 1), 0, o, o, o, o},
      {"perspective, camera", 0, p, o, o, 0, o, o, make_float3(0.5f, 0, 0), make_float3(0, -1, -2)},
      {"perspective, steps s = 1", 0, p, make_float3(0, 0, 1), o, 1, make_float3(-0.5f, 0, 0),
       make_float3(0, 0.25f, 0), o, o},
      {"perspective, steps s = 2", 0, p, o, make_float3(1, 0, 0), 2, make_float3(0.5f, 0.5f, 0),
       make_float3(-0.25f, 0, 0.5f), o, o},
      // Orthographic: a move of 1 across the view is 24 pixels, along it 0.
      {"orthographic, static", 1, p, o, o, 0, o, o, o, o},
      {"orthographic, object", 1, p, make_float3(0.5f, 0, 3), make_float3(0, -0.25f, 0), 0, o, o, o, o},
      {"orthographic, camera", 1, p, o, o, 0, o, o, make_float3(0, 1, 0), make_float3(-0.5f, 0, 1)},
      {"orthographic, steps s = 2", 1, p, o, o, 2, make_float3(0.25f, 0, 0), make_float3(0, 0.5f, 0), o, o},
      // Panorama, equirectangular.
      {"panorama, static", 2, q, o, o, 0, o, o, o, o},
      {"panorama, object", 2, q, make_float3(0, 1, 0), make_float3(0, 0, -1), 0, o, o, o, o},
      {"panorama, camera", 2, q, o, o, 0, o, o, make_float3(0, -1, 0.5f), make_float3(1, 0, 0)},
      {"panorama, steps s = 1", 2, q, o, o, 1, make_float3(0, 0.5f, 0), make_float3(0, 0, 0.5f), o, o},
      // No projection in one frame: that frame's raster position is (0, 0).
      {"perspective, previous point on the camera plane", 0, p, make_float3(0, 0, -4), o, 0, o, o, o, o},
      {"perspective, next camera through the point's plane", 0, p, o, o, 0, o, o, o, make_float3(1, 0, 4)},
      {"panorama, previous eye at the point", 2, q, o, o, 0, o, o, q, o},
  };
  for (const PassCase &c : cases) {
    SCOPED_TRACE(c.name);
    float3 X;
    const vlt::float4 mv = PassVector(c, &X);
    const float3 pre = Plus(Plus(X, c.object_pre), c.step_pre);
    const float3 post = Plus(Plus(X, c.object_post), c.step_post);
    double cx, cy, ax, ay, bx, by;
    ClosedFormRaster(c.camera, X, o, &cx, &cy);
    ClosedFormRaster(c.camera, pre, c.camera_pre, &ax, &ay);
    ClosedFormRaster(c.camera, post, c.camera_post, &bx, &by);
    EXPECT_NEAR(mv.x, ax - cx, 1e-3);
    EXPECT_NEAR(mv.y, ay - cy, 1e-3);
    EXPECT_NEAR(mv.z, cx - bx, 1e-3);
    EXPECT_NEAR(mv.w, cy - by, 1e-3);
  }
}

}  // namespace
