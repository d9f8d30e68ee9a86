#include "lumo/scene_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "lumo/scene.h"
#include "util/math.h"

namespace lumo {
namespace {

using vlt::float2;
using vlt::float3;
using vlt::make_float2;
using vlt::make_float3;

float3 Apply(const vlt::Transform &t, const float3 &p) {
  return make_float3(t.x.x * p.x + t.x.y * p.y + t.x.z * p.z + t.x.w,
                     t.y.x * p.x + t.y.y * p.y + t.y.z * p.z + t.y.w,
                     t.z.x * p.x + t.z.y * p.y + t.z.z * p.z + t.z.w);
}

void ExpectNear3(const float3 &expected, const float3 &actual, float tolerance) {
  EXPECT_NEAR(expected.x, actual.x, tolerance);
  EXPECT_NEAR(expected.y, actual.y, tolerance);
  EXPECT_NEAR(expected.z, actual.z, tolerance);
}

// An irregular closed solid: four flat-shaded triangles of different sizes,
// each with vertices of its own.
const float3 kO = make_float3(0, 0, 0), kX = make_float3(2, 0, 0), kY = make_float3(0, 1.5f, 0),
             kZ = make_float3(0, 0, 1);
const float3 kSolid[4][3] = {{kO, kX, kY}, {kO, kZ, kX}, {kO, kY, kZ}, {kX, kZ, kY}};

// Adds a mesh of the solid with every corner mapped through f.
Mesh *AddSolid(Scene *scene, int32_t id, const std::function<float3(float3)> &f, bool uvs,
               float resolution) {
  Mesh *mesh = new Mesh(id, scene->materials()[0]);
  for (const auto &tri : kSolid) {
    const float3 a = f(tri[0]), b = f(tri[1]), c = f(tri[2]);
    const float3 n = vlt::normalize(vlt::cross(b - a, c - a));
    int32_t i[3];
    for (int k = 0; k < 3; ++k) {
      const float3 p = k == 0 ? a : (k == 1 ? b : c);
      i[k] = uvs ? mesh->AddVertex(p, n, make_float2(0.1f * k, 0.2f)) : mesh->AddVertex(p, n);
    }
    mesh->AddTriangle(i[0], i[1], i[2]);
  }
  mesh->lightmap_resolution_ = resolution;
  scene->AddMesh(mesh);
  return mesh;
}

float3 Identity(float3 p) { return p; }

// Rotated about z by 40 degrees, about x by 25, then moved.
float3 Moved(float3 p) {
  const float a = 0.6981317f, b = 0.43633232f;
  const float3 r = make_float3(std::cos(a) * p.x - std::sin(a) * p.y,
                               std::sin(a) * p.x + std::cos(a) * p.y, p.z);
  const float3 s = make_float3(r.x, std::cos(b) * r.y - std::sin(b) * r.z,
                               std::sin(b) * r.y + std::cos(b) * r.z);
  return s + make_float3(5, -2, 3);
}

struct PrepTest : testing::Test {
  PrepTest() { scene.AddMaterial(new Material()); }
  Scene scene;
};

TEST_F(PrepTest, LocalFrameMapsBackToWorld) {
  Mesh *mesh = AddSolid(&scene, 1, Moved, false, -1);
  mesh->ComputeLocalFrame();
  const vlt::Transform &t = mesh->transform_;
  for (size_t i = 0; i < mesh->vertices_.size(); ++i) {
    ExpectNear3(mesh->vertices_[i], Apply(t, mesh->local_vertices_[i]), 1e-5f);
  }
  // Row 3 is all zeros, as written to the packed transforms.
  EXPECT_EQ(t.w, vlt::make_float4(0, 0, 0, 0));

  // The largest triangle is the slanted last one: local y is its normal,
  // local z its first edge, and the local box is centred on the origin.
  EXPECT_EQ(LargestTriangle(mesh->triangles_), &mesh->triangles_[3]);
  const float3 e1 = vlt::normalize(Moved(kSolid[3][1]) - Moved(kSolid[3][0]));
  ExpectNear3(e1, make_float3(t.x.z, t.y.z, t.z.z), 1e-6f);
  ExpectNear3(make_float3(0, 1, 0), mesh->local_normals_[9], 1e-6f);
  ExpectNear3(make_float3(0, 0, 0), BoxCenter(mesh->local_vertices_), 1e-6f);
  // World-space geometry is left as it was.
  ExpectNear3(Moved(kSolid[0][0]), mesh->vertices_[0], 0.0f);
}

TEST_F(PrepTest, EqualAreasKeepTheEarliestTriangle) {
  Mesh *mesh = new Mesh(1, scene.materials()[0]);
  const float3 n = make_float3(0, 0, 1);
  // Two triangles of area 0.5 with first edges along x and along y.
  mesh->AddVertex(make_float3(0, 0, 0), n);
  mesh->AddVertex(make_float3(1, 0, 0), n);
  mesh->AddVertex(make_float3(1, 1, 0), n);
  mesh->AddVertex(make_float3(0, 1, 0), n);
  mesh->AddTriangle(3, 0, 1);  // first edge along -y
  mesh->AddTriangle(1, 2, 3);  // first edge along +y
  scene.AddMesh(mesh);
  EXPECT_EQ(LargestTriangle(mesh->triangles_), &mesh->triangles_[0]);
  mesh->ComputeLocalFrame();
  ExpectNear3(make_float3(0, -1, 0), make_float3(mesh->transform_.x.z, mesh->transform_.y.z,
                                                 mesh->transform_.z.z),
              1e-6f);
}

TEST_F(PrepTest, DegenerateMeshKeepsItsTransform) {
  Mesh *mesh = new Mesh(1, scene.materials()[0]);
  for (int i = 0; i < 3; ++i) mesh->AddVertex(make_float3(1, 2, 3), make_float3(0, 0, 1));
  mesh->AddTriangle(0, 1, 2);
  scene.AddMesh(mesh);
  mesh->transform_.x.w = 7.0f;
  EXPECT_EQ(LargestTriangle(mesh->triangles_), nullptr);
  scene.ComputeLocalFrames();
  EXPECT_EQ(mesh->transform_.x.w, 7.0f);
  EXPECT_EQ(mesh->local_vertices_, mesh->vertices_);
  EXPECT_EQ(mesh->local_normals_, mesh->normals_);
}

TEST_F(PrepTest, UvIslandsMoveByWholeUnits) {
  struct Case {
    const char *name;
    std::vector<float> us;  // one island: a triangle fan over these u
    std::vector<float> shifted;
  } cases[] = {
      {"positive", {3.2f, 4.7f, 3.9f}, {0.2f, 1.7f, 0.9f}},
      {"negative", {-1.5f, -0.5f, -1.0f}, {0.5f, 1.5f, 1.0f}},
      // Rounded to the 1/4096 grid first, so it does not pull the island
      // down a whole unit.
      {"near zero", {-0.00001f, 0.5f, 0.25f}, {0.0f, 0.5f, 0.25f}},
      {"on the grid", {1.0f, 1.5f, 1.25f}, {0.0f, 0.5f, 0.25f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh(1, scene.materials()[0]);
    for (size_t k = 0; k < c.us.size(); ++k) {
      mesh.AddVertex(make_float3(static_cast<float>(k), static_cast<float>(k * k), 0),
                     make_float3(0, 0, 1), make_float2(c.us[k], 2.5f));
    }
    mesh.AddTriangle(0, 1, 2);
    mesh.ShiftUvIslands();
    for (size_t k = 0; k < c.us.size(); ++k) {
      EXPECT_NEAR(mesh.uvs0_[k].x, c.shifted[k], 1.0f / 8192.0f);
      EXPECT_EQ(mesh.uvs0_[k].x * 4096.0f, std::round(mesh.uvs0_[k].x * 4096.0f));
      EXPECT_NEAR(mesh.uvs0_[k].y, 0.5f, 1e-6f);
    }
  }
}

TEST_F(PrepTest, SeparateIslandsMoveSeparately) {
  Mesh mesh(1, scene.materials()[0]);
  const float3 n = make_float3(0, 0, 1);
  const float us[] = {3.25f, 3.5f, 3.75f, -2.5f, -2.25f, -2.0f};
  for (int k = 0; k < 6; ++k) {
    mesh.AddVertex(make_float3(static_cast<float>(k), static_cast<float>(k % 3), 0), n,
                   make_float2(us[k], 0.0f));
  }
  mesh.AddTriangle(0, 1, 2);
  mesh.AddTriangle(3, 4, 5);
  mesh.ShiftUvIslands();
  const float expected[] = {0.25f, 0.5f, 0.75f, 0.5f, 0.75f, 1.0f};
  for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(mesh.uvs0_[k].x, expected[k]) << k;
}

TEST_F(PrepTest, RepeatedMeshesLinkToTheFirstCopy) {
  Mesh *first = AddSolid(&scene, 1, Identity, true, 16);
  Mesh *moved = AddSolid(&scene, 2, Moved, true, 16);
  Mesh *other_resolution = AddSolid(&scene, 3, Moved, true, 32);
  Mesh *without_uvs = AddSolid(&scene, 4, Moved, false, 16);
  Mesh *scaled = AddSolid(&scene, 5, [](float3 p) { return p * 1.5f; }, true, 16);
  Mesh *third = AddSolid(&scene, 6, Moved, true, 16);
  scene.ComputeLocalFrames();
  scene.ShiftUvIslands();
  scene.FindRepeatedMeshes();

  EXPECT_EQ(first->source_, nullptr);
  EXPECT_EQ(moved->source_, first);
  EXPECT_EQ(third->source_, first);  // never a repeat of a repeat
  EXPECT_EQ(other_resolution->source_, nullptr);
  EXPECT_EQ(without_uvs->source_, nullptr);
  EXPECT_EQ(scaled->source_, nullptr);
  EXPECT_EQ(first->repeats_, (std::vector<Mesh *>{moved, third}));
  // Each keeps its own transform back to its own world position.
  ExpectNear3(moved->vertices_[4], Apply(moved->transform_, first->local_vertices_[4]), 2e-3f);
}

// One triangle whose local frame is set directly: its first corner at
// (x, 0, 0), the others fixed.
Mesh *AddLocalTriangle(Scene *scene, int32_t id, float x) {
  Mesh *mesh = new Mesh(id, scene->materials()[0]);
  for (const float3 &p : {make_float3(x, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0)}) {
    mesh->AddVertex(p, make_float3(0, 0, 1));
  }
  mesh->AddTriangle(0, 1, 2);
  mesh->local_vertices_ = mesh->vertices_;
  mesh->local_normals_ = mesh->normals_;
  scene->AddMesh(mesh);
  return mesh;
}

TEST_F(PrepTest, RepeatSearchFindsTheEarliestMatchAcrossNeighbours) {
  // a and b are 0.00105 apart, so both are distinct; c is within 0.001 of
  // each, and takes the earlier one although b is nearer.
  Mesh *a = AddLocalTriangle(&scene, 1, 0.0014f);
  Mesh *b = AddLocalTriangle(&scene, 2, 0.00245f);
  Mesh *c = AddLocalTriangle(&scene, 3, 0.00195f);
  Mesh *d = AddLocalTriangle(&scene, 4, 0.00344f);  // within 0.001 of b only
  Mesh *e = AddLocalTriangle(&scene, 5, -0.0f);     // -0 and 0 are one cell
  Mesh *f = AddLocalTriangle(&scene, 6, 0.0f);
  Mesh *g = AddLocalTriangle(&scene, 7, std::nanf(""));
  Mesh *h = AddLocalTriangle(&scene, 8, std::nanf(""));
  scene.AddMesh(new Mesh(9, scene.materials()[0]));
  scene.AddMesh(new Mesh(10, scene.materials()[0]));
  scene.FindRepeatedMeshes();

  EXPECT_EQ(a->source_, nullptr);
  EXPECT_EQ(b->source_, nullptr);
  EXPECT_EQ(c->source_, a);
  EXPECT_EQ(d->source_, b);
  EXPECT_EQ(f->source_, e);
  EXPECT_EQ(g->source_, nullptr);
  EXPECT_EQ(h->source_, nullptr);  // NaN matches nothing
  EXPECT_EQ(scene.meshes()[9]->source_, scene.meshes()[8]);  // no triangles: equal
}

TEST_F(PrepTest, RepeatSearchAgreesWithAScanOfAllDistinctMeshes) {
  // Many triangles whose first corners crowd around cell borders and
  // middles, many exactly one tolerance apart in position or texture UV,
  // some with a second triangle, some with their own lightmap resolution
  // (-0 equal to 0): each must link to the first mesh that a scan of every
  // earlier distinct mesh finds.
  std::vector<Mesh *> meshes;
  uint32_t state = 12345;
  auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
  const float resolutions[] = {-1.0f, 0.0f, -0.0f};
  for (int32_t id = 0; id < 800; ++id) {
    Mesh *mesh = AddLocalTriangle(&scene, id, 0.002f * (next() % 8) + 0.0001f * (next() % 41));
    mesh->local_vertices_[1].y = 0.0007f * (next() % 3);
    if (next() % 4 == 0) mesh->AddTriangle(0, 2, 1);
    if (next() % 2 == 0) {
      const float u = 0.02f * (next() % 4) + 0.005f * (next() % 9);
      mesh->uvs0_ = {make_float2(u, 0.01f * (next() % 3)), make_float2(1, 0), make_float2(0, 1)};
    }
    mesh->lightmap_resolution_ = resolutions[next() % 3];
    meshes.push_back(mesh);
  }
  scene.FindRepeatedMeshes();

  std::vector<Mesh *> distinct;
  for (Mesh *mesh : meshes) {
    Mesh *expected = nullptr;
    for (Mesh *d : distinct) {
      if (d->triangles_.size() == mesh->triangles_.size() && mesh->HasSameGeometry(*d)) {
        expected = d;
        break;
      }
    }
    ASSERT_EQ(mesh->source_, expected) << "mesh " << mesh->id();
    if (expected == nullptr) distinct.push_back(mesh);
  }
  EXPECT_GT(distinct.size(), 20u);
  EXPECT_LT(distinct.size(), 600u);
}

TEST_F(PrepTest, GeometryComparison) {
  Mesh *a = AddSolid(&scene, 1, Identity, false, -1);
  Mesh *b = AddSolid(&scene, 2, Moved, false, -1);
  Mesh empty1(3, scene.materials()[0]), empty2(4, scene.materials()[0]);
  scene.ComputeLocalFrames();
  empty1.ComputeLocalFrame();
  empty2.ComputeLocalFrame();
  EXPECT_TRUE(a->HasSameGeometry(*b));
  EXPECT_TRUE(empty1.HasSameGeometry(empty2));

  // A corner moved by more than 0.001 in the local frame.
  b->local_vertices_[5].x += 0.002f;
  EXPECT_FALSE(a->HasSameGeometry(*b));
  b->local_vertices_[5].x -= 0.002f;
  // A normal turned by about 20 degrees (cosine below 0.966).
  const float3 saved = b->local_normals_[0];
  b->local_normals_[0] = vlt::normalize(saved + make_float3(0.36f, 0, 0) * len(saved));
  EXPECT_FALSE(a->HasSameGeometry(*b));
}

}  // namespace
}  // namespace lumo
