// Packed layouts: hand-made trees against their rows, row counts against a
// walk of the packed arrays, refit against the build, and closest hits of
// the packed scene against brute force.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bvh/bvh.h"
#include "bvh/bvh_fixture.h"
#include "bvh/packed_traversal.h"
#include "bvh/unaligned.h"
#include "util/task.h"

namespace {

using namespace bvh_test;
using vlt::BoundBox;
using vlt::float3;
using vlt::int4;
using vlt::make_float3;

// Copying the bytes reads the float's bit pattern without breaking the aliasing rules. Comparing
// bits is also stricter than comparing floats: 0.0f and -0.0f differ.
int Bits(float f) {
  int i;
  std::memcpy(&i, &f, 4);
  return i;
}

int4 Row(int a, int b, int c, int d) { return vlt::make_int4(a, b, c, d); }
// Bounds are stored as float bits in integer rows, so expected floats are converted to match word
// for word.
int4 FloatRow(float a, float b, float c, float d) { return Row(Bits(a), Bits(b), Bits(c), Bits(d)); }

// A failed ASSERT_LT returns from this helper before the missing row is read, but the calling test
// carries on.
void ExpectRow(const vlt::array<int4> &rows, size_t i, const int4 &expected, const char *what) {
  ASSERT_LT(i, rows.size()) << what;
  EXPECT_EQ(rows[i].x, expected.x) << what << " row " << i << " word 0";
  EXPECT_EQ(rows[i].y, expected.y) << what << " row " << i << " word 1";
  EXPECT_EQ(rows[i].z, expected.z) << what << " row " << i << " word 2";
  EXPECT_EQ(rows[i].w, expected.w) << what << " row " << i << " word 3";
}

BoundBox Box(float x0, float y0, float z0, float x1, float y1, float z1) {
  return BoundBox(make_float3(x0, y0, z0), make_float3(x1, y1, z1));
}

// Creates the hierarchy without building it. The caller fills the primitive arrays and then calls
// write_nodes with a tree of its own.
std::unique_ptr<vlt::BVH> MakeBVH(bool four_wide, bool scene_level = false, const vlt::BVHObjectList &objects = {}) {
  vlt::BVHBuildParams params;
  params.four_wide = four_wide;
  params.scene_level = scene_level;
  return std::unique_ptr<vlt::BVH>(vlt::BVH::create(params, objects));
}

// Progress stays local here, so a test that needs to see a build error has to create its own.
std::unique_ptr<vlt::BVH> BuildBVH(const vlt::BVHObjectList &objects, vlt::BVHBuildParams params) {
  std::unique_ptr<vlt::BVH> bvh(vlt::BVH::create(params, objects));
  vlt::Progress progress;
  bvh->build(progress);
  return bvh;
}

/* Hand-made trees. */

class PackedLayoutTest : public ::testing::Test {
 protected:
  // A = leaf over [0, 2), B over [2, 3), C over [3, 5); root (A, (B, C)).
  void SetUp() override {
    // The boxes differ in position and size and the visibilities are separate bits, so a swapped
    // child or axis changes the expected rows.
    a = new vlt::LeafNode(Box(0, 0, 0, 1, 1, 1), 1, 0, 2);
    b = new vlt::LeafNode(Box(2, 0, 0, 3, 1, 1), 2, 2, 3);
    c = new vlt::LeafNode(Box(4, 0, 0, 5, 2, 3), 4, 3, 5);
    bc = new vlt::InnerNode(Box(2, 0, 0, 5, 2, 3), b, c);
    root = new vlt::InnerNode(Box(0, 0, 0, 5, 2, 3), a, bc);
  }
  // Deleting from the root also frees the leaves and the inner node, so a test must not free these
  // five nodes itself.
  void TearDown() override { root->delete_subtree(); }

  void FillPrims(vlt::BVH &bvh) {
    // Slots 3 and 4 form leaf C and differ in the bits above 16, which shows whose type word the
    // leaf row takes.
    const int types[5] = {1, 1, 1, (1 << 16) | 4, 4};
    for (int i = 0; i < 5; i++) {
      bvh.pack.prim_index.push_back(i);
      bvh.pack.prim_type.push_back(types[i]);
    }
  }

  vlt::LeafNode *a, *b, *c;
  vlt::InnerNode *bc, *root;
};

TEST_F(PackedLayoutTest, ThreeLeafTreeInBothLayouts) {
  // A leaf row holds first, end, visibility and the type of its first primitive. For C that is
  // slot 3, hence (1 << 16) | 4 and not the plain 4 of slot 4.
  const int4 leaves[3] = {Row(0, 2, 1, 1), Row(2, 3, 2, 1), Row(3, 5, 4, (1 << 16) | 4)};

  auto binary = MakeBVH(false);
  FillPrims(*binary);
  binary->write_nodes(root);
  // Two inner nodes at four rows each.
  ASSERT_EQ(binary->pack.nodes.size(), 8u);
  ASSERT_EQ(binary->pack.leaf_nodes.size(), 3u);
  EXPECT_EQ(binary->pack.root_index, 0);
  // Root: child 0 is leaf 0, child 1 the node at row 4, whose leaves B and C
  // are numbered when it is popped.
  ExpectRow(binary->pack.nodes, 0, Row(1, 6, -1, 4), "binary root");
  // One row per axis, ordered as min of child 0, min of child 1, max of child 0, max of child 1.
  // In x, A spans 0 to 1 and the inner child 2 to 5. The header above holds the child
  // visibilities, 1 and 2 | 4 = 6.
  ExpectRow(binary->pack.nodes, 1, FloatRow(0, 2, 1, 5), "binary root");
  ExpectRow(binary->pack.nodes, 2, FloatRow(0, 0, 1, 2), "binary root");
  ExpectRow(binary->pack.nodes, 3, FloatRow(0, 0, 1, 3), "binary root");
  // A negative child is the complement of a leaf index: -2 is ~1 for B and -3 is ~2 for C. A
  // non-negative child is a row index.
  ExpectRow(binary->pack.nodes, 4, Row(2, 4, -2, -3), "binary inner");
  ExpectRow(binary->pack.nodes, 5, FloatRow(2, 4, 3, 5), "binary inner");
  ExpectRow(binary->pack.nodes, 7, FloatRow(0, 0, 1, 3), "binary inner");
  for (int i = 0; i < 3; i++) {
    ExpectRow(binary->pack.leaf_nodes, size_t(i), leaves[i], "binary leaf");
  }

  // Four-wide: one node of three lanes, A, then B and C from the inner child.
  auto wide = MakeBVH(true);
  FillPrims(*wide);
  wide->write_nodes(root);
  // A wide node takes eight rows: a header, a min and a max row for each axis, and the child row.
  ASSERT_EQ(wide->pack.nodes.size(), 8u);
  ExpectRow(wide->pack.nodes, 0, Row(7, 0, 0, 0), "wide root");
  // The unused fourth lane has its min at FLT_MAX and its max at -FLT_MAX, an inverted box that
  // also marks the lane as empty.
  ExpectRow(wide->pack.nodes, 1, FloatRow(0, 2, 4, FLT_MAX), "wide min x");
  ExpectRow(wide->pack.nodes, 2, FloatRow(1, 3, 5, -FLT_MAX), "wide max x");
  ExpectRow(wide->pack.nodes, 4, FloatRow(1, 1, 2, -FLT_MAX), "wide max y");
  ExpectRow(wide->pack.nodes, 6, FloatRow(1, 1, 3, -FLT_MAX), "wide max z");
  ExpectRow(wide->pack.nodes, 7, Row(-1, -2, -3, 0), "wide children");
  for (int i = 0; i < 3; i++) {
    ExpectRow(wide->pack.leaf_nodes, size_t(i), leaves[i], "wide leaf");
  }

  // A 4-wide root over two leaves leaves lanes 2 and 3 empty.
  auto pair = MakeBVH(true);
  FillPrims(*pair);
  // This tree is separate from the fixture's root, so it is deleted here, once its rows have been
  // written.
  vlt::InnerNode *two = new vlt::InnerNode(Box(0, 0, 0, 3, 1, 1), new vlt::LeafNode(Box(0, 0, 0, 1, 1, 1), 1, 0, 2),
                                           new vlt::LeafNode(Box(2, 0, 0, 3, 1, 1), 2, 2, 3));
  pair->write_nodes(two);
  two->delete_subtree();
  ASSERT_EQ(pair->pack.nodes.size(), 8u);
  ExpectRow(pair->pack.nodes, 0, Row(3, 0, 0, 0), "pair root");
  // Odd rows hold the minima and even rows the maxima, so the step of 2 visits the three axes.
  for (int r = 1; r <= 6; r += 2) {
    EXPECT_EQ(pair->pack.nodes[size_t(r)].z, Bits(FLT_MAX)) << "row " << r;
    EXPECT_EQ(pair->pack.nodes[size_t(r)].w, Bits(FLT_MAX)) << "row " << r;
    EXPECT_EQ(pair->pack.nodes[size_t(r + 1)].z, Bits(-FLT_MAX)) << "row " << r + 1;
    EXPECT_EQ(pair->pack.nodes[size_t(r + 1)].w, Bits(-FLT_MAX)) << "row " << r + 1;
  }
  ExpectRow(pair->pack.nodes, 7, Row(-1, -2, 0, 0), "pair children");
}

TEST_F(PackedLayoutTest, SingleLeavesAndInstanceLeaves) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    // A hierarchy that is one leaf: no node rows, root -1.
    TestMesh one;
    one.add_triangle(make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0));
    vlt::BVHBuildParams params;
    params.four_wide = four_wide;
    auto leaf = BuildBVH({MakeObject(one, 5)}, params);
    EXPECT_TRUE(leaf->pack.nodes.empty());
    // -1 is ~0, the reference to leaf 0, so the root follows the same encoding as a child.
    EXPECT_EQ(leaf->pack.root_index, -1);
    ASSERT_EQ(leaf->pack.leaf_nodes.size(), 1u);
    ExpectRow(leaf->pack.leaf_nodes, 0, Row(0, 1, 5, 1), "one leaf");

    // A scene without objects: the empty leaf.
    params.scene_level = true;
    auto empty = BuildBVH({}, params);
    EXPECT_TRUE(empty->pack.nodes.empty());
    EXPECT_EQ(empty->pack.root_index, -1);
    ASSERT_EQ(empty->pack.leaf_nodes.size(), 1u);
    ExpectRow(empty->pack.leaf_nodes, 0, Row(0, 0, 0, 0), "empty build");

    // One primitive with index -1 is an instance: (~first, 0, visibility, type).
    auto instance = MakeBVH(four_wide);
    FillPrims(*instance);
    // FillPrims has already filled slot 3, which is turned into an instance here, before
    // write_nodes reads it.
    instance->pack.prim_index[3] = -1;
    instance->pack.prim_type[3] = 0;
    vlt::LeafNode *single = new vlt::LeafNode(Box(0, 0, 0, 1, 1, 1), 6, 3, 4);
    // The single primitive [3, 4) would normally give 3 and 4. As an instance it gives ~3 = -4 and
    // 0, so the negative first word sets it apart from a primitive range.
    instance->write_nodes(single);
    single->delete_subtree();
    ExpectRow(instance->pack.leaf_nodes, 0, Row(~3, 0, 6, 0), "instance leaf");
  }
}

/* Row counts: walk the packed rows from every entry point. */

struct RowWalk {
  size_t rows = 0;
  std::set<int> leaves;
  int oriented_nodes = 0;
  // Oriented binary nodes with a triangle leaf child, and how many of those
  // children have a pure scale and offset for their space.
  int plain_children = 0, plain_identity = 0;
};

// Empty lanes are recognised by their bounds, since their child word is 0 and that is also the
// valid row index of the first node.
bool EmptyLane(const int4 *node, bool oriented, int lane) {
  const int *lo = &node[1].x;
  if (oriented) {
    return (&node[10].x)[lane] == Bits(-FLT_MAX);
  }
  return lo[lane] == Bits(FLT_MAX) && (&node[2].x)[lane] == Bits(-FLT_MAX);
}

// Follows one reference: a negative one is a leaf and ends the descent, any other is the row where
// a node starts. The seen set is shared between entry points, so a hierarchy used by several
// instances adds its rows once.
void WalkRows(const vlt::PackedBVHArrays &pack, bool four_wide, int ref, std::set<int> &seen, RowWalk &walk) {
  if (ref < 0) {
    walk.leaves.insert(~ref);
    return;
  }
  if (!seen.insert(ref).second) {
    return;
  }
  const int4 *node = &pack.nodes[size_t(ref)];
  const bool oriented = (node->x & VISIBILITY_ORIENTED_NODE_BIT) != 0;
  // The row count depends on the width and on the orientation bit in the header, so it is taken
  // from the node itself.
  const int rows = vlt::bvh_node_rows(*node, four_wide);
  walk.rows += size_t(rows);
  walk.oriented_nodes += oriented ? 1 : 0;
  if (!four_wide) {
    const int child[2] = {node->z, node->w};
    for (int i = 0; i < 2; i++) {
      if (oriented && child[i] < 0 && (pack.leaf_nodes[size_t(~child[i])].w & PRIM_ALL_TRIANGLE)) {
        // Each child of an oriented binary node has three rows of four floats after the header:
        // rows 1 to 3 for child 0, rows 4 to 6 for child 1. Elements 0, 5 and 10 are the scale and
        // 3, 7 and 11 the offset, so the six others must be zero.
        const float *m = reinterpret_cast<const float *>(&node[1 + 3 * i]);
        walk.plain_children++;
        walk.plain_identity += (m[1] == 0 && m[2] == 0 && m[4] == 0 && m[6] == 0 && m[8] == 0 && m[9] == 0) ? 1 : 0;
      }
      WalkRows(pack, four_wide, child[i], seen, walk);
    }
    return;
  }
  // In wide nodes the children are in the last row, whose position moves with the row count.
  const int *child = &node[rows - 1].x;
  for (int i = 0; i < 4; i++) {
    // Without this check the 0 in an empty lane would be followed as a reference to row 0.
    if (!EmptyLane(node, oriented, i)) {
      WalkRows(pack, four_wide, child[i], seen, walk);
    }
  }
}

RowWalk WalkAll(const vlt::PackedBVHArrays &pack, bool four_wide) {
  RowWalk walk;
  std::set<int> seen;
  WalkRows(pack, four_wide, pack.root_index == -1 ? -1 : pack.root_index, seen, walk);
  for (size_t o = 0; o < pack.object_node.size(); o++) {
    // 0 means that the object has no separate entry point because its primitives are in the
    // scene's own tree.
    if (pack.object_node[o] != 0) {
      WalkRows(pack, four_wide, pack.object_node[o], seen, walk);
    }
  }
  return walk;
}

// The curves are 0.3 long with a radius of 0.002 and point in random directions, so axis-aligned
// boxes fit them poorly and oriented nodes pay off. A small triangle at the middle of each curve
// brings triangle leaves under those nodes.
void AddCurvesAndTriangles(TestMesh &mesh, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f), dir(-1.0f, 1.0f);
  for (int c = 0; c < 60; c++) {
    const float3 p = make_float3(u(rng), u(rng), u(rng));
    const float3 d = vlt::normalize(make_float3(dir(rng), dir(rng), dir(rng))) * 0.3f;
    mesh.add_curve({p, p + d * 0.33f, p + d * 0.66f, p + d}, 0.002f);
    const float3 q = p + d * 0.5f;
    mesh.add_triangle(q, q + make_float3(0.01f, 0, 0), q + make_float3(0, 0.01f, 0.005f));
  }
}

TEST(PackedRowCountTest, RowsWrittenEqualRowsSized) {
  TestMesh grid, scattered, single, curves;
  AddDisplacedGrid(grid, 12, 1);
  AddScatteredTriangles(scattered, 300, 2);
  single.add_triangle(make_float3(0, 0, 2), make_float3(1, 0, 2), make_float3(0, 1, 2));
  AddCurvesAndTriangles(curves, 3);
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    vlt::BVHBuildParams mesh_params = MeshParams(true);
    mesh_params.four_wide = four_wide;
    mesh_params.unaligned_nodes = true;

    // Mesh level, with oriented nodes for the curves.
    auto curve_bvh = BuildBVH({MakeObject(curves)}, mesh_params);
    RowWalk walk = WalkAll(curve_bvh->pack, four_wide);
    // The array size is what was reserved and the walk counts what is reachable, so a gap or a
    // missed subtree makes the two differ.
    EXPECT_EQ(walk.rows, curve_bvh->pack.nodes.size());
    EXPECT_EQ(walk.leaves.size(), curve_bvh->pack.leaf_nodes.size());
    // Without oriented nodes the comparison above would pass without having covered that layout.
    EXPECT_GT(walk.oriented_nodes, 0);
    if (!four_wide) {
      EXPECT_GT(walk.plain_children, 0);
      EXPECT_EQ(walk.plain_identity, walk.plain_children);
    }

    // Scene level, merging two instanced meshes (one a single leaf).
    auto scattered_bvh = BuildBVH({MakeObject(scattered)}, mesh_params);
    auto single_bvh = BuildBVH({MakeObject(single)}, mesh_params);
    // The meshes are built on their own first. They are marked as instanced and given their
    // hierarchies before the scene build, which merges those rows.
    scattered.instanced = single.instanced = true;
    scattered.bvh = scattered_bvh.get();
    single.bvh = single_bvh.get();
    vlt::BVHBuildParams scene_params = SceneParams();
    scene_params.four_wide = four_wide;
    // The scattered mesh appears twice, but its rows are merged once, which matches the walk
    // counting them once.
    auto scene = BuildBVH({MakeObject(grid), MakeObject(scattered), MakeObject(single), MakeObject(scattered)},
                          scene_params);
    walk = WalkAll(scene->pack, four_wide);
    EXPECT_EQ(walk.rows, scene->pack.nodes.size());
    EXPECT_EQ(walk.leaves.size(), scene->pack.leaf_nodes.size());
    // The hierarchies are destroyed at the end of this pass while the meshes live on, so the
    // pointers are cleared and the next pass can build the meshes alone again.
    scattered.instanced = single.instanced = false;
    scattered.bvh = single.bvh = nullptr;
  }
}

/* Merge. */

TEST(PackedMergeTest, InstancesShareTheirMeshRowsAndIndicesGoGlobal) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    TestMesh plain, shared, single;
    AddScatteredTriangles(plain, 30, 4);
    AddScatteredTriangles(shared, 40, 5);
    single.add_triangle(make_float3(0, 0, 2), make_float3(1, 0, 2), make_float3(0, 1, 2));
    // The offsets follow the triangle counts: 30 in the first mesh and 40 in the second put the
    // third at 70.
    plain.tri_offset = 0;
    shared.tri_offset = 30;
    single.tri_offset = 70;
    vlt::BVHBuildParams mesh_params = MeshParams(false);
    mesh_params.four_wide = four_wide;
    auto shared_bvh = BuildBVH({MakeObject(shared, 2)}, mesh_params);
    auto single_bvh = BuildBVH({MakeObject(single, 4)}, mesh_params);
    shared.instanced = single.instanced = true;
    shared.bvh = shared_bvh.get();
    single.bvh = single_bvh.get();
    vlt::BVHBuildParams scene_params = SceneParams();
    scene_params.four_wide = four_wide;
    auto scene = BuildBVH({MakeObject(plain), MakeObject(shared, 2), MakeObject(shared, 2), MakeObject(single, 4)},
                          scene_params);
    const vlt::PackedBVHArrays &p = scene->pack;
    const vlt::PackedBVHArrays &h = shared_bvh->pack;
    // Takes off one copy of the shared mesh's rows, although two objects use it. The
    // single-triangle mesh is one leaf and adds no node rows, just the one leaf row subtracted
    // below.
    const size_t scene_nodes = p.nodes.size() - h.nodes.size();
    const size_t scene_leaves = p.leaf_nodes.size() - h.leaf_nodes.size() - 1;

    ASSERT_EQ(p.object_node.size(), 4u);
    EXPECT_EQ(p.object_node[0], 0);
    // Both instances enter at the same row, directly after the scene's own nodes.
    EXPECT_EQ(p.object_node[1], int(scene_nodes));
    EXPECT_EQ(p.object_node[2], int(scene_nodes));
    // A mesh that is a single leaf is entered through a complemented leaf index. With 10 scene
    // leaves and 20 shared ones, its leaf is number 30 and the entry is ~30 = -31.
    EXPECT_EQ(p.object_node[3], ~int(scene_leaves + h.leaf_nodes.size()));

    // The shared mesh's primitives follow the scene's own, rebased.
    const size_t scene_prims = p.prim_index.size() - h.prim_index.size() - 1;
    for (size_t i = 0; i < h.prim_index.size(); i++) {
      // Local triangle 0 of the shared mesh becomes 30. The slot's object is 0, because two
      // instances share it and it can't name either of them.
      EXPECT_EQ(p.prim_index[scene_prims + i], h.prim_index[i] + 30);
      EXPECT_EQ(p.prim_object[scene_prims + i], 0);
    }
    // The single mesh is merged last, so its leaf covers the final slot alone: [n - 1, n) for n
    // primitives.
    const vlt::BvhLeaf last = {int(p.prim_index.size() - 1), int(p.prim_index.size()), 4, 1};
    ExpectRow(p.leaf_nodes, p.leaf_nodes.size() - 1, Row(last.first, last.end, int(last.visibility), last.type),
              "single mesh leaf");
    EXPECT_EQ(p.prim_index[p.prim_index.size() - 1], 70);
    const int tri = p.prim_tri_index[p.prim_index.size() - 1];
    // The entry is the position of a triangle's first vertex. The last triangle therefore starts
    // three from the end, and its z of 2 confirms that the rebased index finds the right vertices.
    EXPECT_EQ(size_t(tri), p.prim_tri_verts.size() - 3);
    EXPECT_EQ(p.prim_tri_verts[size_t(tri)].z, 2.0f);
    // The plain mesh's triangles are global with offset 0 and keep their object.
    for (size_t i = 0; i < scene_prims; i++) {
      // Slots with index -1 are the scene's instances and have no triangle number to check.
      if (p.prim_index[i] != -1) {
        EXPECT_EQ(p.prim_object[i], 0);
        EXPECT_LT(p.prim_index[i], 30);
      }
    }
  }
}

TEST(PackedMergeTest, MissingMeshHierarchyFailsTheBuild) {
  TestMesh plain, shared;
  AddScatteredTriangles(plain, 10, 6);
  AddScatteredTriangles(shared, 10, 7);
  shared.instanced = true;  // its build failed: no hierarchy
  for (const bool four_wide : {false, true}) {
    vlt::BVHBuildParams params = SceneParams();
    params.four_wide = four_wide;
    std::unique_ptr<vlt::BVH> bvh(vlt::BVH::create(params, {MakeObject(plain), MakeObject(shared)}));
    // The test keeps its own Progress because the failure is reported there and not by build's
    // return.
    vlt::Progress progress;
    bvh->build(progress);
    EXPECT_TRUE(progress.get_error());
    EXPECT_TRUE(bvh->pack.nodes.empty());
    EXPECT_TRUE(bvh->pack.leaf_nodes.empty());
  }
}

/* Refit. */

TEST(PackedRefitTest, RefitOfUnmovedMeshReproducesTheRows) {
  TestMesh mesh;
  AddScatteredTriangles(mesh, 700, 8, 0.03f);
  for (int c = 0; c < 10; c++) {
    const float x = 0.1f * float(c) + 0.013f;
    mesh.add_curve({make_float3(x, 0.11f, 0.21f), make_float3(x, 0.31f, 0.43f), make_float3(x + 0.07f, 0.52f, 0.6f)},
                   0.01f);
  }
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    vlt::BVHBuildParams params = MeshParams(false);
    params.four_wide = four_wide;
    auto bvh = BuildBVH({MakeObject(mesh, 3)}, params);
    ASSERT_GT(bvh->pack.nodes.size(), 0u);
    // These are copies taken before the refit, which updates the arrays in place.
    const vlt::array<int4> nodes = bvh->pack.nodes, leaves = bvh->pack.leaf_nodes;
    const vlt::array<vlt::float4> verts = bvh->pack.prim_tri_verts;
    vlt::Progress progress;
    bvh->refit(progress);
    // The comparison is exact, so refit has to arrive at the same bits as the build and not merely
    // at similar bounds.
    EXPECT_TRUE(bvh->pack.nodes == nodes);
    EXPECT_TRUE(bvh->pack.leaf_nodes == leaves);
    EXPECT_TRUE(bvh->pack.prim_tri_verts == verts);
  }
}

/* Threads. */

bool SamePack(const vlt::PackedBVHArrays &a, const vlt::PackedBVHArrays &b) {
  return a.nodes == b.nodes && a.leaf_nodes == b.leaf_nodes && a.object_node == b.object_node &&
         a.prim_tri_index == b.prim_tri_index && a.prim_tri_verts == b.prim_tri_verts && a.prim_type == b.prim_type &&
         a.prim_visibility == b.prim_visibility && a.prim_index == b.prim_index && a.prim_object == b.prim_object &&
         a.root_index == b.root_index;
}

TEST(PackedThreadsTest, ArraysDoNotDependOnTheThreadCount) {
  TestMesh grid, shared;
  // Above the sizes from which collection, binning, partition, array fill and
  // layout run on the workers.
  AddDisplacedGrid(grid, 190, 14);
  AddScatteredTriangles(shared, 9000, 15);
  // Three vertex indices make a triangle, so the division gives the number of grid triangles that
  // come before this mesh.
  shared.tri_offset = grid.triangles.size() / 3;
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    std::unique_ptr<vlt::BVH> mesh[2], scene[2];
    for (int run = 0; run < 2; run++) {
      // The first run takes place before the scheduler is started and the second with it set to 7.
      // It is shut down after the second, so the next layout begins in the same state.
      if (run == 1) {
        vlt::TaskScheduler::init(7);
      }
      vlt::BVHBuildParams mesh_params = MeshParams(false);
      mesh_params.four_wide = four_wide;
      // The previous run left the mesh marked as instanced with a hierarchy attached, which has to
      // be undone before it is built alone again.
      shared.instanced = false;
      shared.bvh = nullptr;
      mesh[run] = BuildBVH({MakeObject(shared)}, mesh_params);
      shared.instanced = true;
      // Each scene merges the mesh hierarchy of its own run, so a difference in either build would
      // show up.
      shared.bvh = mesh[run].get();
      vlt::BVHBuildParams scene_params = SceneParams();
      scene_params.four_wide = four_wide;
      scene[run] = BuildBVH({MakeObject(grid), MakeObject(shared), MakeObject(shared)}, scene_params);
      if (run == 1) {
        vlt::TaskScheduler::exit();
      }
    }
    EXPECT_TRUE(SamePack(mesh[0]->pack, mesh[1]->pack));
    EXPECT_TRUE(SamePack(scene[0]->pack, scene[1]->pack));
    // The hierarchies end with this pass, but the mesh is used in the next one.
    shared.instanced = false;
    shared.bvh = nullptr;
  }
}

/* Closest hits against brute force. */

struct SceneObject {
  TestMesh *mesh;
  vlt::Transform tfm;
};

class PackedTraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddScatteredTriangles(static_mesh, 300, 11, 0.06f);
    AddDisplacedGrid(shared_mesh, 8, 12);
    AddScatteredTriangles(shared_mesh, 100, 13, 0.05f);
    shared_mesh.instanced = true;
    // The shared mesh is numbered after the static one, so a global triangle index also tells
    // which mesh it came from.
    shared_mesh.tri_offset = static_mesh.triangles.size() / 3;
    // One object is untransformed, one is moved, and one is scaled by 2, then rotated, then moved.
    // The last two share a mesh, so the triangle index alone can't tell them apart.
    objects = {{&static_mesh, vlt::transform_identity()},
               {&shared_mesh, vlt::transform_translate(1.5f, 0.0f, 0.0f)},
               {&shared_mesh, vlt::transform_translate(0.2f, 1.6f, 0.3f) *
                                  vlt::transform_rotate(0.7f, vlt::normalize(make_float3(1, 1, 0))) *
                                  vlt::transform_scale(2.0f, 2.0f, 2.0f)}};
    // The inverses are in object order because both tracers look them up by object index.
    for (const SceneObject &o : objects) {
      inverse.push_back(vlt::transform_inverse(o.tfm));
    }
  }

  // The list is made afresh for each build so that its bounds follow the current vertices.
  vlt::BVHObjectList SceneList() {
    vlt::BVHObjectList list;
    for (const SceneObject &o : objects) {
      vlt::BVHObjectView view = MakeObject(*o.mesh);
      view.tfm = o.tfm;
      // The view starts with bounds in the mesh's own space, while the scene tree needs them in
      // world space.
      view.bounds = view.bounds.transformed(o.tfm);
      list.push_back(view);
    }
    return list;
  }

  // Nearest (object, global triangle) over every triangle, the ray taken
  // into each object's space as an instance is entered.
  PackedHit BruteForce(float3 org, float3 dir, int *tri) const {
    PackedHit best;
    *tri = -1;
    for (size_t o = 0; o < objects.size(); o++) {
      const TestMesh &m = *objects[o].mesh;
      // The direction is transformed but not normalised, so t means the same in world and object
      // space. At scale 2, a triangle 4 units away lies 2 units away locally, but the direction is
      // halved too. This lets best.t carry over from one object to the next.
      const float3 lo = vlt::transform_point(inverse[o], org), ld = vlt::transform_direction(inverse[o], dir);
      for (size_t t = 0; t < m.triangles.size() / 3; t++) {
        const int *v = &m.triangles[3 * t];
        // The test is given the nearest t so far and lowers it on a closer hit, so the last
        // accepted triangle is the nearest.
        if (RayTriangle(lo, ld, m.verts[size_t(v[0])], m.verts[size_t(v[1])], m.verts[size_t(v[2])], &best.t)) {
          best.object = int(o);
          *tri = int(m.tri_offset + t);
        }
      }
    }
    return best;
  }

  // Returns the number of rays that hit.
  int CompareRays(const vlt::PackedBVHArrays &pack, bool four_wide, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> origin(-1.0f, 4.0f), target(0.0f, 3.2f);
    int hits = 0, mismatches = 0, ties = 0;
    for (int r = 0; r < 10000; r++) {
      const float3 o = make_float3(origin(rng), origin(rng), origin(rng));
      // The direction runs from origin to target without being normalised, so the target lies at t
      // = 1.
      const float3 d = make_float3(target(rng), target(rng), target(rng) - 0.6f) - o;
      int tri;
      const PackedHit expected = BruteForce(o, d, &tri);
      const PackedHit got = TraversePacked(pack, four_wide, inverse, o, d);
      if (expected.object < 0 || got.prim < 0) {
        // One side hitting while the other misses is a mismatch; both missing is agreement.
        // Reporting stops after five, by which point the test has already failed.
        if ((expected.object < 0) != (got.prim < 0) && ++mismatches <= 5) {
          ADD_FAILURE() << "ray " << r << ": hit slot " << got.prim << ", brute force object " << expected.object;
        }
        continue;
      }
      hits++;
      // The traversal returns a slot in the packed arrays, which prim_index turns into the global
      // triangle number used by the brute-force search.
      const bool same = got.object == expected.object && pack.prim_index[size_t(got.prim)] == tri;
      // The tolerance scales with distance: at t = 2 the two results may differ by 2e-5.
      const bool t_agrees = std::fabs(got.t - expected.t) <= 1e-5f * expected.t;
      // Another triangle at the same t is a near-tie (shared edges, overlaps).
      if (!t_agrees && ++mismatches <= 5) {
        ADD_FAILURE() << "ray " << r << ": object " << got.object << " triangle " << pack.prim_index[size_t(got.prim)]
                      << " t " << got.t << ", brute force object " << expected.object << " triangle " << tri
                      << " t " << expected.t;
      }
      ties += (t_agrees && !same) ? 1 : 0;
    }
    // Ties are tolerated up to one hit in a hundred, for example 20 of 2000, so that a traversal
    // returning wrong triangles can't pass as a series of ties.
    EXPECT_LE(ties, hits / 100);
    return hits;
  }

  TestMesh static_mesh, shared_mesh;
  std::vector<SceneObject> objects;
  std::vector<vlt::Transform> inverse;
};

TEST_F(PackedTraversalTest, ClosestHitsMatchBruteForceAfterBuildAndRefit) {
  for (const bool four_wide : {false, true}) {
    SCOPED_TRACE(four_wide ? "four-wide" : "binary");
    vlt::BVHBuildParams mesh_params = MeshParams(true);
    mesh_params.four_wide = four_wide;
    auto mesh_bvh = BuildBVH({MakeObject(shared_mesh)}, mesh_params);
    // The hierarchy has to be attached before SceneList is used, since the scene build merges it.
    shared_mesh.bvh = mesh_bvh.get();
    vlt::BVHBuildParams scene_params = SceneParams();
    scene_params.four_wide = four_wide;
    auto scene = BuildBVH(SceneList(), scene_params);
    // The lower limit on hits keeps the comparison from passing on rays that mostly miss.
    EXPECT_GT(CompareRays(scene->pack, four_wide, 21), 2000);

    // Move every vertex, refit the shared mesh's own hierarchy and rebuild
    // the scene's over the new object bounds.
    const std::vector<float3> rest_static = static_mesh.verts, rest_shared = shared_mesh.verts;
    std::mt19937 rng(22);
    std::uniform_real_distribution<float> jitter(-0.03f, 0.03f);
    for (std::vector<float3> *verts : {&static_mesh.verts, &shared_mesh.verts}) {
      for (float3 &v : *verts) {
        v = v + make_float3(jitter(rng), jitter(rng), jitter(rng));
      }
    }
    // The view is made again from the moved mesh before refit runs, and the tree's structure is
    // kept.
    mesh_bvh->views = {MakeObject(shared_mesh)};
    vlt::Progress progress;
    mesh_bvh->refit(progress);
    // The scene holds merged rows from the old mesh hierarchy, so it is rebuilt after the refit to
    // take in the new ones.
    scene = BuildBVH(SceneList(), scene_params);
    EXPECT_GT(CompareRays(scene->pack, four_wide, 23), 2000);

    static_mesh.verts = rest_static;
    shared_mesh.verts = rest_shared;
    // The mesh hierarchy is destroyed at the end of this pass, while the mesh stays in the fixture
    // for the next.
    shared_mesh.bvh = nullptr;
  }
}

}  // namespace
