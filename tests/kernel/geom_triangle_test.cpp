// Triangle surfaces on hand-made arrays: corners and winding, hit
// refinement and motion steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geom_kernel.h"

namespace {

using namespace geom_test_util;

// Drives the kernel's triangle functions on arrays filled by hand and compares the results with
// values worked out beside them. A test adds a triangle to a HandArrays, sets any flags or
// normals, and only then binds it to get the kernel context it passes on. Some calls take a
// primitive index, others a zeroed shading point with a ray and a hit. Results that should come
// out exact are compared without tolerance, while distances from a plane are measured in double to
// keep the check's own rounding small.
float3 F3(float x, float y, float z) { return k::make_float3(x, y, z); }

// Compares with ==, without tolerance, so it suits only results that are exact or take the same
// float steps on both sides. Zeros of opposite sign still pass.
void ExpectSame(float3 a, float3 b, const char *what) {
  EXPECT_EQ(a.x, b.x) << what;
  EXPECT_EQ(a.y, b.y) << what;
  EXPECT_EQ(a.z, b.z) << what;
}

TEST(GeomTriangle, CornersWindingAndDerivatives) {
  HandArrays a;
  const float3 P0 = F3(1, 0, 0), P1 = F3(0, 2, 0), P2 = F3(0, 0, 3);
  a.AddTriangle(P0, P1, P2, 7);
  // One flag word per object: object 0 is plain, object 1 carries the bit that turns the normal
  // round. The same bit goes into sd->flags below, because triangle_face_normal gets a shading
  // point instead of an object index.
  a.object_flag = {0u, 0x4000000u};
  vlt::KernelContext *kg = a.Bind();

  // u weighs P0, v weighs P1 and the remaining 1 - u - v weighs P2, so (0, 0) is the third corner,
  // not the first.
  struct Case {
    float u, v;
    float3 expected;
  } cases[] = {{1, 0, P0}, {0, 1, P1}, {0, 0, P2}};
  for (const Case &c : cases) {
    float3 P, Ng;
    int shader = -1;
    k::triangle_point_and_normal(kg, 0, 0, c.u, c.v, &P, &Ng, &shader);
    ExpectSame(P, c.expected, "corner");
    EXPECT_EQ(shader, 7);
  }

  // cross(P1 - P0, P2 - P0) = (6, 3, 2), of length 7; a mirrored object
  // takes the other winding, for the same corners.
  float3 P, plain, mirrored;
  int shader;
  k::triangle_point_and_normal(kg, 0, 0, 0.2f, 0.3f, &P, &plain, &shader);
  k::triangle_point_and_normal(kg, 1, 0, 0.2f, 0.3f, &P, &mirrored, &shader);
  EXPECT_NEAR(plain.x, 6.0f / 7.0f, 1e-6f);
  EXPECT_NEAR(plain.y, 3.0f / 7.0f, 1e-6f);
  EXPECT_NEAR(plain.z, 2.0f / 7.0f, 1e-6f);
  ExpectSame(mirrored, k::neg_float3(plain), "mirrored normal");

  auto sd = ZeroPoint();
  sd->primitive = 0;
  ExpectSame(k::triangle_face_normal(kg, sd.get()), plain, "face normal");
  sd->flags = 0x4000000;
  ExpectSame(k::triangle_face_normal(kg, sd.get()), mirrored, "mirrored face normal");

  // The same weights fix the derivatives: raising u moves the point from P2 toward P0, so dPdu =
  // P0 - P2 = (1, 0, -3), and likewise dPdv = P1 - P2.
  float3 dPdu, dPdv;
  k::triangle_edge_derivatives(kg, 0, &dPdu, &dPdv);
  ExpectSame(dPdu, F3(1, 0, -3), "dPdu");
  ExpectSame(dPdv, F3(0, 2, -3), "dPdv");
}

TEST(GeomTriangle, SmoothNormalInterpolatesAndNormalises) {
  HandArrays a;
  a.AddTriangle(F3(0, 0, 0), F3(1, 0, 0), F3(0, 1, 0));
  // Normals of length 2 make the normalising visible: corner 0 must give (1, 0, 0), not (2, 0, 0).
  // At u = v = 0.5 the blend is (1, 1, 0), which scales to sqrt(0.5) in x and y, and corner 2 has
  // weight 0.
  a.tri_vnormal[0] = Row(F3(2, 0, 0));
  a.tri_vnormal[1] = Row(F3(0, 2, 0));
  a.tri_vnormal[2] = Row(F3(0, 0, 2));
  vlt::KernelContext *kg = a.Bind();
  ExpectSame(k::triangle_smooth_normal(kg, 0, 1, 0), F3(1, 0, 0), "corner 0");
  ExpectSame(k::triangle_smooth_normal(kg, 0, 0, 0), F3(0, 0, 1), "corner 2");
  const float3 n = k::triangle_smooth_normal(kg, 0, 0.5f, 0.5f);
  EXPECT_NEAR(n.x, std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(n.y, std::sqrt(0.5f), 1e-6f);
  EXPECT_EQ(n.z, 0.0f);
}

// Distance of p from the plane through the corners, in double precision.
double PlaneDistance(float3 p, const float3 c[3]) {
  // Coordinates are widened before they are subtracted; a float subtraction could round and add an
  // error of the size being measured.
  const double e1[3] = {double(c[1].x) - c[0].x, double(c[1].y) - c[0].y, double(c[1].z) - c[0].z};
  const double e2[3] = {double(c[2].x) - c[0].x, double(c[2].y) - c[0].y, double(c[2].z) - c[0].z};
  const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
  // n is not unit length, so the dot product below is the distance times len. The corners must not
  // lie on one line, or len is 0.
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  return std::fabs(n[0] * (double(p.x) - c[0].x) + n[1] * (double(p.y) - c[0].y) +
                   n[2] * (double(p.z) - c[0].z)) /
         len;
}

// Gap from the largest coordinate of p to the next float up, used as the unit for rounding error
// at that position. For a largest coordinate from 2 up to 4 it is 2^-22, about 2.4e-7.
float Ulp(float3 p) {
  const float m = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  return std::nextafter(m, INFINITY) - m;
}

TEST(GeomTriangle, RefinedGrazingHitsLieOnThePlane) {
  // A tilted triangle; as an instance it is the object-space copy under a
  // scale of 2 and a shift.
  const float3 world[3] = {F3(1.3f, -0.7f, 2.1f), F3(-0.4f, 1.9f, 2.6f), F3(0.8f, 0.5f, 1.2f)};
  // The two matrices are written out separately and must stay inverses: x goes to 2x + 0.25, and
  // back through 0.5x - 0.125.
  const k::Transform to_world = Affine(F3(2, 0, 0), F3(0, 2, 0), F3(0, 0, 2), F3(0.25f, -0.5f, 1.0f));
  const k::Transform to_object =
      Affine(F3(0.5f, 0, 0), F3(0, 0.5f, 0), F3(0, 0, 0.5f), F3(-0.125f, 0.25f, -0.5f));
  float3 local[3];
  for (int i = 0; i < 3; i++) {
    local[i] = k::transform_point(&to_object, world[i]);
  }
  for (const bool instanced : {false, true}) {
    HandArrays a;
    // Only the stored corners move to object space. The ray, the reference plane and the refined
    // point are in world space in both passes, so the instanced pass also covers the way there and
    // back.
    const float3 *stored = instanced ? local : world;
    a.AddTriangle(stored[0], stored[1], stored[2]);
    vlt::KernelContext *kg = a.Bind();
    auto sd = ZeroPoint();
    if (instanced) {
      sd->object_to_world = to_world;
      sd->world_to_object = to_object;
    }
    // A direction one degree off the plane, toward the point at (0.3, 0.3).
    double n[3], e[3];
    {
      const double e1[3] = {double(world[1].x) - world[0].x, double(world[1].y) - world[0].y,
                            double(world[1].z) - world[0].z};
      const double e2[3] = {double(world[2].x) - world[0].x, double(world[2].y) - world[0].y,
                            double(world[2].z) - world[0].z};
      n[0] = e1[1] * e2[2] - e1[2] * e2[1];
      n[1] = e1[2] * e2[0] - e1[0] * e2[2];
      n[2] = e1[0] * e2[1] - e1[1] * e2[0];
      const double nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      const double el = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
      for (int i = 0; i < 3; i++) {
        n[i] /= nl;
        e[i] = e1[i] / el;
      }
    }
    const double angle = 3.14159265358979 / 180.0;
    double target[3], dir[3];
    const float3 *c = world;
    for (int i = 0; i < 3; i++) {
      target[i] = 0.3 * c[0][i] + 0.3 * c[1][i] + 0.4 * c[2][i];
      // e lies in the plane and n is perpendicular to it, so dir is a unit vector that nears the
      // plane by only sin(1 degree), about 0.0175, per unit travelled.
      dir[i] = std::cos(angle) * e[i] - std::sin(angle) * n[i];
    }
    // The origin backs away from the target, so its coordinates grow with the distance. At 10000
    // its y is about -8350, where neighbouring floats are 2^-10, nearly 0.001, apart.
    for (const double distance : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
      SCOPED_TRACE(testing::Message() << (instanced ? "instance" : "world") << " distance " << distance);
      vlt::KernelRay ray;
      std::memset(&ray, 0, sizeof(ray));
      ray.P = F3(float(target[0] - dir[0] * distance), float(target[1] - dir[1] * distance),
                 float(target[2] - dir[2] * distance));
      ray.D = F3(float(dir[0]), float(dir[1]), float(dir[2]));
      // The traversal's distance: the exact one, rounded.
      double along = 0.0, off = 0.0;
      for (int i = 0; i < 3; i++) {
        // Uses ray.P and ray.D as already rounded to float, so t = dot(c0 - P, n) / dot(D, n)
        // belongs to the ray the kernel is given, not to the ideal one through target.
        along += double(ray.D[i]) * n[i];
        off += (double(c[0][i]) - double(ray.P[i])) * n[i];
      }
      vlt::HitRecord hit = {float(off / along), 0.3f, 0.3f, 0, instanced ? 0 : -1, 1};
      const float3 unrefined = k::add_float3(ray.P, k::scale_float3(ray.D, hit.t));
      const float3 refined = k::refine_triangle_hit(kg, sd.get(), &hit, &ray);
      const double before = PlaneDistance(unrefined, world), after = PlaneDistance(refined, world);
      EXPECT_LE(after, 4.0 * Ulp(refined)) << "before " << before;
      // Refinement may not make a good point worse, except within one float step: an unrefined
      // point can land almost exactly on the plane by luck.
      EXPECT_LE(after, std::max(before, double(Ulp(refined))));
    }
  }
}

TEST(GeomTriangle, RefinementEdgeCases) {
  HandArrays a;
  a.AddTriangle(F3(0, 0, 0), F3(1, 0, 0), F3(0, 1, 0));
  vlt::KernelContext *kg = a.Bind();
  auto sd = ZeroPoint();
  sd->object_to_world = Affine(F3(2, 0, 0), F3(0, 2, 0), F3(0, 0, 2), F3(5, 5, 5));
  sd->world_to_object = Affine(F3(0.5f, 0, 0), F3(0, 0.5f, 0), F3(0, 0, 0.5f), F3(-2.5f, -2.5f, -2.5f));
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  ray.P = F3(0.1f, 0.2f, 0.3f);
  ray.D = F3(0, 0, -1);

  // An instanced hit at t = 0 is the ray's origin, untransformed.
  vlt::HitRecord hit = {0.0f, 0.0f, 0.0f, 0, 0, 1};
  // Compared exactly, since a trip through the matrices could round: 0.1 would go to 0.05 - 2.5 =
  // -2.45 and back.
  ExpectSame(k::refine_triangle_hit(kg, sd.get(), &hit, &ray), ray.P, "t = 0");

  // A ray in the triangle's plane keeps P + D t.
  ray.P = F3(-1, 0.25f, 0);
  ray.D = F3(1, 0, 0);
  // D has no component along the normal (0, 0, 1), so there is no crossing to solve for; x is -1 +
  // 1.5 = 0.5.
  hit = {1.5f, 0.0f, 0.0f, 0, -1, 1};
  ExpectSame(k::refine_triangle_hit(kg, sd.get(), &hit, &ray), F3(0.5f, 0.25f, 0), "in plane");

  // The subsurface form takes t as an object-space distance along the
  // unit object-space direction: no t = 0 exit, no rescaling.
  ray.P = F3(5.5f, 5.5f, 9.0f);
  ray.D = F3(0, 0, -1);
  // In object space the origin is (0.25, 0.25, 2), so t = 1 only reaches z = 1. Refinement carries
  // the point on to z = 0, which is world z = 5, and from t = 0 it must arrive at the same place.
  hit = {1.0f, 0.0f, 0.0f, 0, 0, 1};
  ExpectSame(k::refine_triangle_hit_subsurface(kg, sd.get(), &hit, &ray), F3(5.5f, 5.5f, 5.0f),
             "subsurface");
  hit.t = 0.0f;
  ExpectSame(k::refine_triangle_hit_subsurface(kg, sd.get(), &hit, &ray), F3(5.5f, 5.5f, 5.0f),
             "subsurface at t = 0");
}

}  // namespace

// One triangle whose object has s = 1 motion step per side: blocks 0
// (step 0) and 1 (step 2) of three vertices hold the triangle shifted by
// -1 and +1 in x, with tilted vertex normals.
struct MotionScene {
  explicit MotionScene(bool with_motion) {
    a.AddTriangle(F3(0, 0, 0), F3(1, 0, 0), F3(0, 1, 0), 0x80000000u);
    a.map_stride = 9;
    a.attributes_map.assign(9, vlt::make_uint4(0, 0, 0, 0));
    if (with_motion) {
      // The third component is the start in attributes_float3: positions at 0, normals at 6,
      // behind two steps of three positions. The 99 here lies beyond the twelve values pushed
      // below.
      a.attributes_map[0] = vlt::make_uint4(3, 6, 99, 1);
      a.attributes_map[3] = vlt::make_uint4(10, 5, 0, 1);
      a.attributes_map[6] = vlt::make_uint4(11, 5, 6, 1);
      // The loop order is the layout: steps outside, vertices inside, so vertex i of block b is at
      // 3b + i.
      for (const float dx : {-1.0f, 1.0f}) {
        for (int i = 0; i < 3; i++) {
          const float4 p = a.prim_tri_verts[size_t(i)];
          a.attributes_float3.push_back(vlt::make_float4(p.x + dx, p.y, p.z, 0.0f));
        }
      }
      for (const float nx : {-0.6f, 0.6f}) {
        for (int i = 0; i < 3; i++) {
          a.attributes_float3.push_back(vlt::make_float4(nx, 0.0f, 0.8f, 0.0f));
        }
      }
    }
    a.objects.assign(12, vlt::make_float4(0, 0, 0, 0));
    // The step and vertex counts are integers kept as bit patterns in float slots; storing 1.0f
    // would give a reader of the bits another number.
    a.objects[10] = vlt::make_float4(0, 0, k::bits_as_float(1), k::bits_as_float(3));
    a.object_flag = {0u};
    kg = a.Bind();
  }

  // The surface of a hit straight down at (0.25, 0.25) at the given time.
  std::unique_ptr<k::ShadingPoint> Surface(float time, float x = 0.25f) {
    auto sd = ZeroPoint();
    sd->object = 0;
    sd->primitive = 0;
    sd->primitive_type = 2;
    sd->u = 0.25f;
    sd->v = 0.25f;
    sd->time = time;
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.P = F3(x, 0.25f, 1.0f);
    ray.D = F3(0, 0, -1);
    // The hit names object -1, so the ray is taken as it is, without an instance transform. The
    // weights 0.25, 0.25 and 0.5 alone would give (0.25, 0.5, 0) on the unshifted triangle; the
    // tests expect the ray's x and y instead.
    vlt::HitRecord hit = {1.0f, 0.25f, 0.25f, 0, -1, 2};
    k::setup_motion_triangle_surface(kg, sd.get(), &hit, &ray, false);
    return sd;
  }

  HandArrays a;
  vlt::KernelContext *kg;
};

TEST(GeomMotionTriangle, StepsAtTheirTimes) {
  MotionScene s(true);
  const struct {
    // The middle step is the triangle itself and is not in the attribute array. Time 0.25 is
    // halfway from step 0 at -1 to the middle at 0, hence -0.5.
    float time;
    float shift;
  } cases[] = {{0.0f, -1.0f}, {0.25f, -0.5f}, {0.5f, 0.0f}, {0.75f, 0.5f}, {1.0f, 1.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "time " << c.time);
    float3 P[3];
    k::motion_triangle_vertices_at(s.kg, 0, 0, c.time, P);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(P[i].x, s.a.prim_tri_verts[size_t(i)].x + c.shift);
      EXPECT_EQ(P[i].y, s.a.prim_tri_verts[size_t(i)].y);
    }
  }

  // At time 0.5 the surface is the current frame's, exactly.
  auto sd = s.Surface(0.5f);
  auto still = ZeroPoint();
  still->primitive = 0;
  const float3 Ng = k::triangle_face_normal(s.kg, still.get());
  ExpectSame(sd->Ng, Ng, "Ng");
  ExpectSame(sd->P, F3(0.25f, 0.25f, 0.0f), "P");
  ExpectSame(sd->dPdu, F3(0, -1, 0), "dPdu");
  ExpectSame(sd->dPdv, F3(1, -1, 0), "dPdv");
  // The current frame's normals are (0, 0, 1); the blend is not normalised.
  EXPECT_NEAR(sd->N.z, 1.0f, 1e-6f);
  EXPECT_EQ(sd->shader, int(0x80000000u));

  // Between steps whose normals differ in direction the normal is shorter
  // than 1: halfway from (-0.6, 0, 0.8) to (0, 0, 1).
  sd = s.Surface(0.25f, -0.25f);
  // The ray moved to x = -0.25 to follow the triangle, which is shifted by -0.5 at this time. N is
  // (-0.3, 0, 0.9), of length about 0.949.
  EXPECT_NEAR(sd->N.x, -0.3f, 1e-6f);
  EXPECT_NEAR(sd->N.z, 0.9f, 1e-6f);
  EXPECT_LT(k::length_float3(sd->N), 1.0f);
  ExpectSame(sd->P, F3(-0.25f, 0.25f, 0.0f), "P at 0.25");
}

TEST(GeomMotionTriangle, WithoutMotionPositionsTheTriangleIsStatic) {
  // The object still declares one step per side; what is absent is the attribute entry, as the map
  // is all zeros.
  MotionScene s(false);
  for (const float time : {0.0f, 0.3f, 1.0f}) {
    float3 P[3];
    k::motion_triangle_vertices_at(s.kg, 0, 0, time, P);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(P[i].x, s.a.prim_tri_verts[size_t(i)].x) << time;
    }
    auto sd = s.Surface(time);
    ExpectSame(sd->P, F3(0.25f, 0.25f, 0.0f), "P");
    ExpectSame(sd->N, k::triangle_smooth_normal(s.kg, 0, 0.25f, 0.25f), "N");
  }
}
