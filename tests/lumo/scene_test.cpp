/*
 * Exercises the scene's records: texture lookup by id, the lists a mesh keeps in step, the test
 * for degenerate triangles, the unit-square test for UVs, and ownership. Records are created with
 * new and handed to the scene, and the tests never delete them. Texture UVs go in with vertices
 * and lightmap UVs with triangles, so the order and the overload of the add calls decide whether a
 * mesh stays consistent. Misuse ends the process with code 1, which the death tests observe from a
 * child process.
 */
#include "lumo/scene.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/math.h"

namespace lumo {
namespace {

using vlt::float2;
using vlt::float3;
using vlt::make_float2;
using vlt::make_float3;

const float3 kUp = make_float3(0, 0, 1);

// Death tests re-execute the binary: a child forked from this process,
// which has library threads, can hang in their finalizers at exit.
TEST(SceneDeathTest, AddTextureTwiceWithOneId) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scene scene;
  scene.AddTexture(new Texture("wood", false, "a.png", "a.png"));
  EXPECT_EQ(scene.FindTexture("wood")->raw_path_, "a.png");
  EXPECT_EQ(scene.FindTexture("oak"), nullptr);
  // The second add runs in the child, so the parent's scene still holds one texture. The pattern
  // is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(scene.AddTexture(new Texture("wood", true, "b.png", "b.png")),
              testing::ExitedWithCode(1),
              "textures_map_.find\\(texture->id\\(\\)\\) == textures_map_.end\\(\\)");
}

TEST(MeshDeathTest, AttributeListsStayInStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Material material;
  Mesh mesh(7, &material);
  EXPECT_EQ(mesh.AddVertex(make_float3(0, 0, 0), kUp), 0);
  EXPECT_EQ(mesh.AddVertex(make_float3(1, 0, 0), kUp), 1);
  EXPECT_TRUE(mesh.uvs0_.empty());
  // The mesh has no texture UVs; adding one now would misalign them.
  EXPECT_EXIT(mesh.AddVertex(make_float3(0, 1, 0), kUp, make_float2(0, 0)),
              testing::ExitedWithCode(1), "uvs0_.size\\(\\) == vertices_.size\\(\\)");

  // The failed add happened in the child, so the parent's mesh still has two vertices and this one
  // gets index 2, as the triangle below needs.
  mesh.AddVertex(make_float3(0, 1, 0), kUp);
  mesh.AddTriangle(0, 1, 2);  // lightmap UVs to be added separately
  // The triangle added without lightmap UVs leaves uvs1_ empty where 3 * 1 = 3 entries are
  // required.
  EXPECT_EXIT(mesh.AddTriangle(0, make_float2(0, 0), 1, make_float2(1, 0), 2, make_float2(0, 1)),
              testing::ExitedWithCode(1), "uvs1_.size\\(\\) == 3 \\* triangles_.size\\(\\)");
}

TEST(Mesh, DefaultsAndTriangles) {
  Material material;
  Mesh mesh(3, &material);
  EXPECT_EQ(mesh.lightmap_resolution_, -1.0f);
  EXPECT_EQ(mesh.lightmap_index_, -1);
  // A negative index, such as the default -1, means that no lightmap is assigned.
  EXPECT_FALSE(mesh.has_lightmap_index());
  EXPECT_EQ(mesh.lightmap_uv_scale_, make_float2(1, 1));
  EXPECT_EQ(mesh.lightmap_uv_offset_, make_float2(0, 0));
  EXPECT_EQ(mesh.transform_.x.x, 1.0f);
  EXPECT_EQ(mesh.transform_.w.w, 1.0f);

  // The corners (0, 0), (1, 1) and (2, 4) lie on a parabola, so the triangle has area.
  for (int i = 0; i < 3; ++i) mesh.AddVertex(make_float3(i, i * i, 0), kUp, make_float2(i, 0));
  mesh.AddTriangle(0, make_float2(0.1f, 0.2f), 1, make_float2(0.3f, 0.4f), 2,
                   make_float2(0.5f, 0.6f));
  // The corners run in reverse here, which shows that the given order is stored unsorted.
  const Triangle &t = mesh.AddTriangle(2, make_float2(0, 0), 1, make_float2(0, 0), 0,
                                       make_float2(0, 0));
  EXPECT_EQ(t.mesh_, &mesh);
  EXPECT_EQ(t.index_, 1);
  EXPECT_EQ(t.v_[0], 2);
  EXPECT_EQ(t.v_[2], 0);
  // Lightmap UVs are stored per triangle corner, not per vertex: two triangles give 2 * 3 = 6
  // entries although they share three vertices. Corner k of triangle i is at 3 * i + k, so entry 2
  // is the last corner of the first triangle.
  ASSERT_EQ(mesh.uvs1_.size(), 6u);
  EXPECT_EQ(mesh.uvs1_[2], make_float2(0.5f, 0.6f));
}

// A mesh of one triangle with the given corners.
struct OneTriangle {
  OneTriangle(const float3 &a, const float3 &b, const float3 &c) : mesh(1, &material) {
    mesh.AddVertex(a, kUp);
    mesh.AddVertex(b, kUp);
    mesh.AddVertex(c, kUp);
    mesh.AddTriangle(0, 1, 2);
  }
  // Must stay declared before mesh: members are built in declaration order and destroyed in
  // reverse, so the material outlives the mesh that points to it.
  Material material;
  Mesh mesh;
};

// A small area alone does not make a triangle degenerate; its corners must be nearly flat too. For
// "sliver" the cross product has length 1e-3 * 1e-9 = 1e-12, and dividing by the edge lengths 1e-3
// and 2e-3 gives a sine of about 5e-7 at the first corner. NaN coordinates must count as
// degenerate, although every ordered comparison with NaN is false.
TEST(Triangle, IsDegenerate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    float3 a, b, c;
    bool degenerate;
  } cases[] = {
      {"one point", make_float3(1, 2, 3), make_float3(1, 2, 3), make_float3(1, 2, 3), true},
      {"unit right", make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), false},
      // |n|^2 = 1e-12 < 4e-12, but every corner sine is at least 0.7.
      {"small right", make_float3(0, 0, 0), make_float3(1e-3f, 0, 0), make_float3(0, 1e-3f, 0),
       false},
      // Small area and a corner sine far below 0.001.
      {"sliver", make_float3(0, 0, 0), make_float3(1e-3f, 0, 0), make_float3(2e-3f, 1e-9f, 0),
       true},
      {"two equal corners", make_float3(0, 0, 0), make_float3(0, 0, 0), make_float3(1, 0, 0),
       true},
      {"collinear", make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(2, 0, 0), true},
      {"nan", make_float3(nan, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OneTriangle t(c.a, c.b, c.c);
    EXPECT_EQ(t.mesh.triangles_[0].IsDegenerate(), c.degenerate);
  }
}

TEST(Triangle, RepeatIsJudgedByItsSource) {
  OneTriangle source(make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0));
  OneTriangle repeat(make_float3(0, 0, 0), make_float3(0, 0, 0), make_float3(0, 0, 0));
  // Establishes that the triangle is degenerate by its own corners, so the opposite answer after
  // SetSource can come only from the source.
  ASSERT_TRUE(repeat.mesh.triangles_[0].IsDegenerate());
  repeat.mesh.SetSource(&source.mesh);
  EXPECT_FALSE(repeat.mesh.triangles_[0].IsDegenerate());
  // SetSource links both ways: the source also lists the mesh that repeats it.
  ASSERT_EQ(source.mesh.repeats_.size(), 1u);
  EXPECT_EQ(source.mesh.repeats_[0], &repeat.mesh);
}

// The square includes its borders, so 0 and 1 are inside, and an empty list has nothing outside.
// One bad component is enough for true, and NaN counts as outside.
TEST(UvsOutsideUnitSquare, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(UvsOutsideUnitSquare({}));
  EXPECT_FALSE(UvsOutsideUnitSquare({make_float2(0, 0), make_float2(1, 1)}));
  EXPECT_TRUE(UvsOutsideUnitSquare({make_float2(0.5f, 0.5f), make_float2(1.01f, 0.5f)}));
  EXPECT_TRUE(UvsOutsideUnitSquare({make_float2(0.5f, -0.001f)}));
  EXPECT_TRUE(UvsOutsideUnitSquare({make_float2(0.5f, nan)}));
}

TEST(Scene, OwnsAndReplacesRecords) {
  Scene scene;
  // The pointer is kept because the mesh refers to the same material that the scene owns.
  Material *material = new Material();
  scene.AddMaterial(material);
  scene.AddMesh(new Mesh(4, material));
  scene.AddLight(new Light());
  scene.AddAtlasTexture(new Texture("atlases/a", true, "x", "x"));
  ASSERT_EQ(scene.meshes().size(), 1u);
  EXPECT_EQ(scene.meshes()[0]->material(), material);
  EXPECT_EQ(scene.lights()[0]->type_, kSpot);
  EXPECT_EQ(scene.atlas_textures()[0]->id(), "atlases/a");
  // Atlas textures are not looked up as material textures.
  EXPECT_EQ(scene.FindTexture("atlases/a"), nullptr);

  EXPECT_EQ(scene.background(), nullptr);
  EXPECT_EQ(scene.camera(), nullptr);
  scene.SetBackground(new Background());
  Background *second = new Background();
  // Marks the second background so that the last check can tell which one the scene holds.
  second->strength_ = 2.0f;
  scene.SetBackground(second);  // the first is deleted (checked under ASan)
  EXPECT_EQ(scene.background()->strength_, 2.0f);
}

}  // namespace
}  // namespace lumo
