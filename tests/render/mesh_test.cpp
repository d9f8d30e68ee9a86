/*
 * Checks how a mesh computes its bounds and normals, grows its arrays, maintains its ray tracing
 * hierarchy and passes update flags on to the scene's managers. Small meshes are built by hand and
 * the results compared with values worked out in the tests. For the hierarchy, a fixture swaps the
 * global BVH factory for a fake that counts calls and can fail on request, then puts the old
 * factory back. The fake's counters and switches are static, so they carry over between tests
 * unless the fixture resets them.
 */
#include "render/mesh.h"

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bvh/bvh.h"
#include "render/light.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "util/progress.h"

namespace vlt {
namespace {

std::unique_ptr<Mesh> NewMesh() {
  register_node_types();
  return std::unique_ptr<Mesh>(create_node<Mesh>());
}

// Compares exactly. A NaN that slipped into the bounds fails here too, since NaN equals nothing.
void ExpectBox(const BoundBox &b, float3 lo, float3 hi) {
  EXPECT_EQ(b.min.x, lo.x);
  EXPECT_EQ(b.min.y, lo.y);
  EXPECT_EQ(b.min.z, lo.z);
  EXPECT_EQ(b.max.x, hi.x);
  EXPECT_EQ(b.max.y, hi.y);
  EXPECT_EQ(b.max.z, hi.z);
}

TEST(MeshBounds, PointsKeysAndSegments) {
  const float nan = std::nanf("");
  {
    // A mesh without points must end with a zero box, not with the inverted limits of a box that
    // was never grown.
    std::unique_ptr<Mesh> mesh = NewMesh();
    mesh->compute_bounds();
    ExpectBox(mesh->bounds, make_float3(0.0f), make_float3(0.0f));
  }
  {
    std::unique_ptr<Mesh> mesh = NewMesh();
    mesh->add_vertex(make_float3(0.0f, 0.0f, 0.0f));
    mesh->add_vertex(make_float3(1.0f, 1.0f, 1.0f));
    // One NaN coordinate must not spoil the box, which still spans the two finite vertices.
    mesh->add_vertex(make_float3(nan, 0.0f, 0.0f));
    mesh->compute_bounds();
    ExpectBox(mesh->bounds, make_float3(0.0f), make_float3(1.0f));
  }
  {
    std::unique_ptr<Mesh> mesh = NewMesh();
    // A curve key counts with its radius: a key at 0 with radius 0.5 reaches from -0.5 to 0.5.
    mesh->add_curve_key(make_float3(0.0f), 0.5f);
    mesh->add_curve_key(make_float3(nan), 0.5f);  // skipped by the second pass
    mesh->compute_bounds();
    ExpectBox(mesh->bounds, make_float3(-0.5f), make_float3(0.5f));
  }
  // Segment 1 of keys evenly spaced on x: the inner keys 1 and 2 widened
  // by the larger of their radii.
  std::unique_ptr<Mesh> mesh = NewMesh();
  // The outer keys have the largest radii, so a segment that used the wrong keys would show up in
  // the result. The right ones give max(0.1, 0.25) = 0.25 and an x range of 0.75 to 2.25.
  const float radii[4] = {0.5f, 0.1f, 0.25f, 0.75f};
  for (int i = 0; i < 4; i++) {
    mesh->add_curve_key(make_float3(float(i), 0.0f, 0.0f), radii[i]);
  }
  mesh->add_curve(0, 0);
  const Mesh::Curve curve = mesh->get_curve(0);
  EXPECT_EQ(curve.num_keys, 4);
  BoundBox box;
  curve.grow_bounds(1, mesh->curve_keys.data(), mesh->curve_radius.data(), box);
  EXPECT_NEAR(box.min.x, 1.0f - 0.25f, 1e-5f);
  EXPECT_NEAR(box.max.x, 2.0f + 0.25f, 1e-5f);
  EXPECT_EQ(box.min.y, -0.25f);
  EXPECT_EQ(box.max.z, 0.25f);
}

TEST(MeshBuilding, GrowthPtexOffsetsAndPatchArrays) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  std::vector<size_t> capacities;
  for (int i = 0; i < 13; i++) {
    mesh->add_vertex(make_float3(float(i)));
    // Notes the capacity only when it changes, which leaves one entry per reallocation.
    if (capacities.empty() || capacities.back() != mesh->verts.capacity()) {
      capacities.push_back(mesh->verts.capacity());
    }
  }
  // The numbers match 1.2 times the size needed, rounded down: 5 vertices reserve 6, 7 reserve 8,
  // 9 reserve 10 and 11 reserve 13.
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 3, 4, 6, 8, 10, 13}));
  mesh->add_triangle(0, 1, 2, 0, true);
  // As long as the mesh has no subdivision faces, plain vertices and triangles add nothing to the
  // patch arrays.
  EXPECT_TRUE(mesh->vert_patch_uv.empty());
  EXPECT_TRUE(mesh->triangle_patch.empty());

  const int corners[12] = {0, 1, 2, 0, 1, 2, 3, 0, 1, 2, 3, 4};
  mesh->add_subd_face(corners, 3, 0, false);
  mesh->add_subd_face(corners + 3, 4, 0, false);
  mesh->add_subd_face(corners + 7, 5, 0, false);
  ASSERT_EQ(mesh->subd_faces.size(), 3u);
  // A quad takes one ptex id and other faces take one per corner: the triangle uses 0 to 2, the
  // quad 3, and the pentagon starts at 4. Corners are simply counted, 3 and then 4 more, giving 0,
  // 3 and 7.
  const int ptex[3] = {0, 3, 4}, start[3] = {0, 3, 7};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(mesh->subd_faces[i].ptex_offset, ptex[i]);
    EXPECT_EQ(mesh->subd_faces[i].start_corner, start[i]);
  }
  mesh->add_vertex(make_float3(0.0f));
  mesh->add_triangle(0, 1, 2, 0, true);
  // Only what is added after the first subdivision face gets an entry, so the size is 1 although
  // the mesh has 14 vertices. A triangle that comes from no patch is marked with -1.
  ASSERT_EQ(mesh->vert_patch_uv.size(), 1u);
  EXPECT_EQ(mesh->vert_patch_uv[0].x, 0.0f);
  ASSERT_EQ(mesh->triangle_patch.size(), 1u);
  EXPECT_EQ(mesh->triangle_patch[0], -1);
}

// Two triangles in the z = 0 plane, facing +z.
std::unique_ptr<Mesh> Quad() {
  std::unique_ptr<Mesh> mesh = NewMesh();
  mesh->add_vertex(make_float3(0.0f, 0.0f, 0.0f));
  mesh->add_vertex(make_float3(1.0f, 0.0f, 0.0f));
  mesh->add_vertex(make_float3(1.0f, 1.0f, 0.0f));
  mesh->add_vertex(make_float3(0.0f, 1.0f, 0.0f));
  mesh->add_triangle(0, 1, 2, 0, true);
  mesh->add_triangle(0, 2, 3, 0, true);
  return mesh;
}

TEST(MeshNormals, ComputedFlippedOrKept) {
  // The quad faces +z, so the normals point to +1 in z, or to -1 when the mesh is marked as having
  // a negatively scaled transform.
  for (bool flip : {false, true}) {
    std::unique_ptr<Mesh> mesh = Quad();
    mesh->transform_negative_scaled = flip;
    mesh->add_face_normals();
    mesh->add_vertex_normals();
    const float3 *vN = mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL)->data_float3();
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(vN[i].z, flip ? -1.0f : 1.0f) << i;
    }
  }
  std::unique_ptr<Mesh> mesh = Quad();
  Attribute *given = mesh->attributes.add_standard(ATTR_STD_VERTEX_NORMAL);
  given->data_float3()[2] = make_float3(0.0f, 1.0f, 0.0f);
  mesh->add_face_normals();
  mesh->add_vertex_normals();
  EXPECT_EQ(mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL), given);
  EXPECT_EQ(given->data_float3()[2].y, 1.0f);
  // Vertex 0 was never given a normal. It would read 1 here if the existing attribute had been
  // recomputed.
  EXPECT_EQ(given->data_float3()[0].z, 0.0f);

  // A degenerate triangle has the normal (1, 0, 0).
  const float3 line[3] = {make_float3(0.0f), make_float3(1.0f), make_float3(2.0f)};
  EXPECT_EQ(Mesh::Triangle({{0, 1, 2}}).compute_normal(line).x, 1.0f);
}

// Records what the mesh asks of its hierarchy; can refuse memory.
struct FakeBVH : BVH {
  FakeBVH(const BVHBuildParams &p, const vector<Object *> &o) : BVH(p, o) { created++; }
  void build(Progress &) override {
    // Counted before the possible throw, so a failed build is included.
    builds++;
    if (fail_build) {
      throw std::bad_alloc();
    }
  }
  void refit(Progress &) override {
    refits++;
    if (fail_refit) {
      throw std::bad_alloc();
    }
  }
  static BVH *Create(const BVHBuildParams &p, const vector<Object *> &o) {
    // The parameters are copied at creation, which lets a test inspect what the mesh asked for.
    last_params = p;
    return new FakeBVH(p, o);
  }
  static int created, builds, refits;
  static bool fail_build, fail_refit;
  static BVHBuildParams last_params;
};
int FakeBVH::created, FakeBVH::builds, FakeBVH::refits;
bool FakeBVH::fail_build, FakeBVH::fail_refit;
BVHBuildParams FakeBVH::last_params;

struct MeshBVHTest : testing::Test {
  void SetUp() override {
    register_node_types();
    // The factory is global to the program. The old one is kept and restored in TearDown(), or
    // later tests would be given fakes.
    previous = BVH::set_factory(FakeBVH::Create);
    FakeBVH::created = FakeBVH::builds = FakeBVH::refits = 0;
    FakeBVH::fail_build = FakeBVH::fail_refit = false;
    progress.set_update_callback([this] {
      std::string status, substatus;
      progress.get_status(status, substatus);
      // Status and substatus are joined into one string, so a single comparison covers both.
      statuses.push_back(status + " | " + substatus);
    });
  }
  void TearDown() override { BVH::set_factory(previous); }

  BVH::Factory previous;
  DeviceScene dscene;
  SceneParams params;
  Progress progress;
  std::vector<std::string> statuses;
};

TEST_F(MeshBVHTest, BuildsThenRefitsAndNamesTheMesh) {
  std::unique_ptr<Mesh> mesh = Quad();
  mesh->name = ustring("floor");
  dscene.data.bvh.have_curves = 1;
  params.use_qbvh = true;
  // The mesh index counts from zero while the message counts from one: 2 of 5 is reported as
  // "3/5".
  mesh->compute_bvh(&dscene, &params, &progress, 2, 5);
  ASSERT_NE(mesh->bvh, nullptr);
  EXPECT_EQ(FakeBVH::builds, 1);
  EXPECT_FALSE(mesh->need_update);
  EXPECT_TRUE(FakeBVH::last_params.four_wide);
  EXPECT_TRUE(FakeBVH::last_params.unaligned_nodes);
  EXPECT_FALSE(FakeBVH::last_params.scene_level);
  EXPECT_EQ(FakeBVH::last_params.max_leaf_triangles, 8);
  EXPECT_EQ(statuses, std::vector<std::string>{"Updating Mesh BVH floor 3/5 | Building BVH"});
  ExpectBox(mesh->bounds, make_float3(0.0f), make_float3(1.0f, 1.0f, 0.0f));

  // Clearing keeps the hierarchy: the next pass refits it.
  BVH *bvh = mesh->bvh;
  mesh->clear();
  // Without a name the message must also drop the space that goes with it, as the exact text below
  // shows.
  mesh->name = ustring();
  mesh->need_update = true;
  mesh->compute_bvh(&dscene, &params, &progress, 2, 5);
  // The same pointer and an unchanged creation count prove that the hierarchy was reused and not
  // replaced by an equal one.
  EXPECT_EQ(mesh->bvh, bvh);
  EXPECT_EQ(FakeBVH::refits, 1);
  EXPECT_EQ(FakeBVH::created, 1);
  EXPECT_EQ(statuses.back(), "Updating Mesh BVH 3/5 | Refitting BVH");
  ASSERT_EQ(bvh->objects.size(), 1u);
  EXPECT_EQ(FakeBVH::builds, 1);

  // A rebuild replaces it.
  mesh->need_update_rebuild = true;
  mesh->compute_bvh(&dscene, &params, &progress, 0, 1);
  EXPECT_EQ(FakeBVH::created, 2);
  EXPECT_FALSE(mesh->need_update_rebuild);
}

TEST_F(MeshBVHTest, AppliedTransformNeedsNoHierarchyAndCancelKeepsFlags) {
  std::unique_ptr<Mesh> mesh = Quad();
  // A mesh whose transform is already applied gets no hierarchy of its own, but it still counts as
  // updated: both flags are cleared and nothing is reported.
  mesh->transform_applied = true;
  mesh->need_update_rebuild = true;
  mesh->compute_bvh(&dscene, &params, &progress, 0, 1);
  EXPECT_EQ(mesh->bvh, nullptr);
  EXPECT_FALSE(mesh->need_update);
  EXPECT_FALSE(mesh->need_update_rebuild);
  EXPECT_TRUE(statuses.empty());

  std::unique_ptr<Mesh> other = Quad();
  // A cancelled update must not look finished, so need_update stays set and no hierarchy is
  // created.
  progress.set_cancel("stop");
  other->compute_bvh(&dscene, &params, &progress, 0, 1);
  EXPECT_TRUE(other->need_update);
  EXPECT_EQ(FakeBVH::created, 0);
}

TEST_F(MeshBVHTest, OutOfMemoryDropsTheHierarchyAndKeepsTheFlags) {
  for (bool in_refit : {false, true}) {
    SCOPED_TRACE(in_refit ? "refit" : "build");
    // Each round has its own progress, because the error recorded in the first would otherwise
    // still be there in the second.
    Progress local;
    std::unique_ptr<Mesh> mesh = Quad();
    if (in_refit) {
      // A refit needs an existing hierarchy, so this first build has to succeed. The failure is
      // switched on only afterwards.
      mesh->compute_bvh(&dscene, &params, &local, 0, 1);
      ASSERT_NE(mesh->bvh, nullptr);
      mesh->need_update = true;
      FakeBVH::fail_refit = true;
    }
    else {
      FakeBVH::fail_build = true;
    }
    mesh->need_update_rebuild = !in_refit;
    testing::internal::CaptureStderr();
    mesh->compute_bvh(&dscene, &params, &local, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: run out of memory!\n");
    EXPECT_EQ(mesh->bvh, nullptr);
    EXPECT_TRUE(mesh->need_update);
    // The rebuild flag keeps the value it had before the call, so the next attempt repeats the
    // same kind of work.
    EXPECT_EQ(mesh->need_update_rebuild, !in_refit);
    EXPECT_TRUE(local.get_error());
    EXPECT_EQ(local.get_error_message(), "Out of memory");
    // The switches are static. If fail_build stayed on, the first build of the refit round would
    // throw.
    FakeBVH::fail_build = FakeBVH::fail_refit = false;
  }
}

TEST(MeshTagUpdate, LightManagerOnRebuildOrEmission) {
  register_node_types();
  Scene scene{SceneParams(), DeviceInfo()};
  Mesh *mesh = create_node<Mesh>();
  scene.meshes.push_back(mesh);
  Shader *shader = create_node<Shader>();
  scene.shaders.push_back(shader);
  mesh->used_shaders.push_back(shader);

  const struct {
    bool rebuild, emission, light;
  } cases[] = {
      {false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto &c : cases) {
    // All flags are cleared in each round, since those set by the round before would hide a
    // missing tag.
    scene.light_manager->need_update = false;
    scene.mesh_manager->need_update = false;
    scene.object_manager->need_update = false;
    mesh->need_update = false;
    mesh->need_update_rebuild = false;
    shader->has_surface_emission = c.emission;
    mesh->tag_update(&scene, c.rebuild);
    EXPECT_EQ(scene.light_manager->need_update, c.light) << c.rebuild << c.emission;
    EXPECT_EQ(mesh->need_update_rebuild, c.rebuild);
    EXPECT_TRUE(mesh->need_update);
    EXPECT_TRUE(scene.mesh_manager->need_update);
    EXPECT_TRUE(scene.object_manager->need_update);
  }
}

}  // namespace
}  // namespace vlt
