/*
 * Builds hierarchies from test meshes and checks that the trees are sound, that degenerate input
 * is handled and that worker threads do not change the result. Meshes are filled by the fixture
 * helpers, wrapped by MakeObject and built by Build. The tree then goes to ValidateBVH, or through
 * Serialize into a byte string by which two builds can be compared. Builds outside a
 * SchedulerScope give the one-thread result; those inside have seven workers. The cancel test also
 * compares guarded memory use before and after a stopped build.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bvh/build.h"
#include "bvh_fixture.h"
#include "bvh_validate.h"
#include "util/guarded_allocator.h"
#include "util/task.h"

namespace {

using namespace bvh_test;
using vlt::float3;
using vlt::make_float3;

// Starts the scheduler with n workers for one test (the caller makes n + 1).
class SchedulerScope {
 public:
  explicit SchedulerScope(int workers) { vlt::TaskScheduler::init(workers); }
  // Runs on any exit from the scope, so the workers stop even when an ASSERT returns from the test
  // early.
  ~SchedulerScope() { vlt::TaskScheduler::exit(); }
};

// The tree and arrays as bytes: box bits, visibility, orientation and shape;
// leaf ranges as positions (binning) or as the primitives they hold.
void Serialize(const vlt::BVHNode *node, const BuildOutput &out, bool positions, std::string &bytes) {
  // Raw bytes make the comparison bit-exact: 0.0f and -0.0f differ here although they compare
  // equal as floats.
  auto put = [&bytes](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
  // The tag tells a leaf from an inner node, so two trees of different shape cannot yield the same
  // string by chance of their boxes alone.
  const char leaf = node->is_leaf() ? 'L' : 'I';
  put(&leaf, 1);
  // Components are copied one at a time, so padding that the vector type may have never enters the
  // string.
  for (int a = 0; a < 3; a++) {
    const float lo = node->bounds.min[a], hi = node->bounds.max[a];
    put(&lo, 4);
    put(&hi, 4);
  }
  put(&node->visibility, 4);
  put(&node->unaligned, 1);
  if (node->is_leaf()) {
    const vlt::LeafNode *l = static_cast<const vlt::LeafNode *>(node);
    // Without positions a leaf counts by what it holds, not by where its range lies in the arrays.
    // The spatial builds are compared that way.
    if (positions) {
      put(&l->first, 4);
      put(&l->end, 4);
    }
    for (int i = l->first; i < l->end; i++) {
      put(&out.prim_type[i], 4);
      put(&out.prim_index[i], 4);
      put(&out.prim_object[i], 4);
    }
    return;
  }
  // Child 0 is written before child 1, so two trees with swapped children count as different.
  Serialize(node->child(0), out, positions, bytes);
  Serialize(node->child(1), out, positions, bytes);
}

std::string Bytes(const BuildOutput &out, bool positions) {
  std::string bytes;
  // The root is dereferenced without a check, so a cancelled build must not be passed in.
  Serialize(out.root, out, positions, bytes);
  // The whole arrays are added as well, which covers entries that the leaf walk would not reach.
  if (positions) {
    bytes.append(reinterpret_cast<const char *>(out.prim_type.data()), out.prim_type.size() * 4);
    bytes.append(reinterpret_cast<const char *>(out.prim_index.data()), out.prim_index.size() * 4);
    bytes.append(reinterpret_cast<const char *>(out.prim_object.data()), out.prim_object.size() * 4);
  }
  return bytes;
}

// Meshes that stress the builder's arithmetic; each must give a sound tree.
struct Fixture {
  const char *name;
  void (*fill)(TestMesh &mesh);
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in Fixture.
const Fixture kFixtures[] = {
    {"non-finite vertices",
     [](TestMesh &m) {
       // The three triangles below hold NaN, +inf and -inf in one vertex each. The validator does
       // not expect them in the tree, while these 300 must all be there.
       AddScatteredTriangles(m, 300, 1);
       const float inf = std::numeric_limits<float>::infinity();
       const float nan = std::numeric_limits<float>::quiet_NaN();
       m.add_triangle(make_float3(nan, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0));
       m.add_triangle(make_float3(0, inf, 0), make_float3(1, 0, 0), make_float3(0, 1, 0));
       m.add_triangle(make_float3(0, 0, -inf), make_float3(1, 0, 0), make_float3(0, 1, 0));
     }},
    {"all triangles at one point",
     [](TestMesh &m) {
       // All 700 boxes are the same single point, so no plane can separate them and the build has
       // to divide by count.
       for (int i = 0; i < 700; i++) {
         m.add_triangle(make_float3(0.5f), make_float3(0.5f), make_float3(0.5f));
       }
     }},
    {"flat floor", [](TestMesh &m) {
       for (int i = 0; i < 40; i++) {
         for (int j = 0; j < 40; j++) {
           const float x = float(i), y = float(j);
           m.add_triangle(make_float3(x, y, 0), make_float3(x + 1, y, 0), make_float3(x, y + 1, 0));
         }
       }
     }},
    {"huge coordinates",
     [](TestMesh &m) {
       // Each coordinate is finite, so the triangles must be referenced, but a box from -3e38 to
       // 3e38 has an extent of 6e38, past the float maximum of about 3.4e38, and becomes infinite.
       for (int i = 0; i < 200; i++) {
         const float s = (i % 2) ? 3e38f : -3e38f;
         const float t = float(i) * 1e36f;
         m.add_triangle(make_float3(s, t, 0), make_float3(-s, t, s), make_float3(t, -s, s));
       }
       AddScatteredTriangles(m, 100, 2);
     }},
    {"huge curves",
     [](TestMesh &m) {
       // Finite world boxes that overflow once turned into the segments' own
       // frames (the diagonal grows by sqrt 3).
       for (int c = 0; c < 12; c++) {
         // Keys near s and -s lie 2.8e38 apart on an axis, which a float can hold. Measured along
         // the diagonal the distance is 2.8e38 * sqrt(3), about 4.8e38, which it cannot.
         const float s = 1.4e38f * (c % 2 ? 1.0f : -1.0f);
         m.add_curve({make_float3(0.98f * s, 0.98f * s, 0.98f * s), make_float3(0.99f * s, 0.99f * s, 0.99f * s),
                      make_float3(s, s, s)},
                     1.0f);
       }
       AddScatteredTriangles(m, 20, 6);
     }},
    {"empty mesh", [](TestMesh &) {}},
    {"triangles and curves",
     [](TestMesh &m) {
       AddScatteredTriangles(m, 500, 3);
       // Four keys make three segments, so the 40 curves add 120 curve references among the
       // triangles. Leaves must still hold one kind each.
       for (int c = 0; c < 40; c++) {
         const float x = 0.02f * float(c);
         m.add_curve({make_float3(x, 0, 0), make_float3(x, 0.1f, 0.3f), make_float3(x, 0.2f, 0.6f),
                      make_float3(x + 0.1f, 0.3f, 0.9f)},
                     0.01f);
       }
     }},
};

class BVHBuildFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(BVHBuildFixtureTest, MeshAndSceneTreesPassTheValidator) {
  TestMesh mesh;
  GetParam().fill(mesh);
  // All four combinations of spatial splits and oriented nodes run on each mesh, since they change
  // which checks the validator applies.
  for (const bool spatial : {false, true}) {
    for (const bool unaligned : {false, true}) {
      const vlt::BVHObjectList objects = {MakeObject(mesh, 3)};
      vlt::BVHBuildParams params = MeshParams(spatial);
      params.unaligned_nodes = unaligned;
      auto out = Build(objects, params);
      EXPECT_TRUE(ValidateBVH(objects, params, out->prim_type, out->prim_index, out->prim_object, out->root))
          << (spatial ? "spatial" : "binning") << (unaligned ? ", oriented nodes" : "");
    }
  }
  // Scene level: the mesh's triangles built straight in, beside an
  // instanced copy and an object that is not traced.
  TestMesh instanced;
  AddScatteredTriangles(instanced, 20, 9);
  // Set before MakeObject, which copies the flag into the view.
  instanced.instanced = true;
  // The two instanced entries share one view, as both come from the same mesh; visibility and
  // traceability belong to the object. The second entry must appear as a single reference and the
  // third not at all.
  vlt::BVHObjectList objects = {MakeObject(mesh, 1), MakeObject(instanced, 2), MakeObject(instanced, 4)};
  objects[2].is_traceable = false;
  const vlt::BVHBuildParams params = SceneParams();
  auto out = Build(objects, params);
  EXPECT_TRUE(ValidateBVH(objects, params, out->prim_type, out->prim_index, out->prim_object, out->root));
}

INSTANTIATE_TEST_SUITE_P(Meshes, BVHBuildFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture> &info) {
                           // Test names may hold only letters, digits and underscores, so "flat
                           // floor" becomes "flat_floor". Two fixture names must not become equal
                           // this way.
                           std::string name = info.param.name;
                           for (char &c : name) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(BVHBuildTest, NonFiniteTrianglesAreDroppedUncounted) {
  TestMesh mesh;
  AddScatteredTriangles(mesh, 10, 4);
  mesh.add_triangle(make_float3(std::nanf(""), 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0));
  const vlt::BVHObjectList objects = {MakeObject(mesh)};
  for (const bool spatial : {false, true}) {
    auto out = Build(objects, MeshParams(spatial));
    EXPECT_EQ(out->initial_references, 10u);
    // Spatial splits may reference a triangle more than once, so the array size is fixed at 10
    // just for the binning build.
    if (!spatial) {
      EXPECT_EQ(out->prim_index.size(), 10u);
    }
  }
}

TEST(BVHBuildTest, EmptyInputGivesOneEmptyLeaf) {
  TestMesh mesh;
  for (const bool scene : {false, true}) {
    // Two kinds of empty: a scene without objects, and one object whose mesh has no primitives.
    const vlt::BVHObjectList objects = scene ? vlt::BVHObjectList() : vlt::BVHObjectList{MakeObject(mesh)};
    auto out = Build(objects, scene ? SceneParams() : MeshParams(false));
    ASSERT_NE(out->root, nullptr);
    ASSERT_TRUE(out->root->is_leaf());
    const vlt::LeafNode *leaf = static_cast<const vlt::LeafNode *>(out->root);
    EXPECT_EQ(leaf->first, 0);
    EXPECT_EQ(leaf->end, 0);
    EXPECT_EQ(leaf->visibility, 0u);
  }
}

TEST(BVHBuildTest, SceneOfOneObjectStillSplitsItsRoot) {
  TestMesh mesh;
  AddScatteredTriangles(mesh, 3, 5);
  mesh.instanced = true;
  const vlt::BVHObjectList objects = {MakeObject(mesh, 6)};
  auto out = Build(objects, SceneParams());
  ASSERT_NE(out->root, nullptr);
  ASSERT_FALSE(out->root->is_leaf());
  // One instance gives one reference, yet the root is an inner node: one child leaf holds the
  // reference and the other is empty.
  const vlt::BVHNode *a = out->root->child(0), *b = out->root->child(1);
  ASSERT_TRUE(a->is_leaf() && b->is_leaf());
  EXPECT_EQ(a->num_primitives() + b->num_primitives(), 1);
  EXPECT_EQ(out->root->visibility, 6u);
  EXPECT_TRUE(ValidateBVH(objects, SceneParams(), out->prim_type, out->prim_index, out->prim_object, out->root));
}

TEST(BVHBuildTest, OutputDoesNotDependOnRunOrThreadCount) {
  // Binning: large enough for chunked collection and binning on the workers.
  TestMesh big;
  // The grid gives 2 * 150 * 150 = 45000 triangles and the scatter brings the total to 75000.
  AddDisplacedGrid(big, 150, 11);
  AddScatteredTriangles(big, 30000, 12);
  // Dropped triangles in two chunks of the collection move the chunks after.
  for (const int t : {46000, 70000}) {
    // Triangles 46000 and 70000 lie past the 45000 of the grid, where each triangle has vertices
    // of its own, so one NaN drops exactly one triangle. A grid vertex is shared by up to six.
    big.verts[size_t(big.triangles[3 * t])].y = std::nanf("");
  }
  // Spatial splits: a root large enough to be priced and cut on the
  // workers, long triangles that make planes compete there, and tasks below.
  TestMesh small;
  AddDisplacedGrid(small, 91, 11);
  for (int i = 0; i < 30; i++) {
    const float y = float(i) / 30.0f;
    small.add_triangle(make_float3(0, y, 0.2f), make_float3(1, y + 0.01f, 0.25f), make_float3(0.5f, y, 0.3f));
  }
  for (const bool spatial : {false, true}) {
    const vlt::BVHObjectList objects = {MakeObject(spatial ? small : big)};
    const vlt::BVHBuildParams params = MeshParams(spatial);
    // Binning must place leaves at the same array positions in each run; for spatial splits just
    // the tree and the leaf contents have to agree.
    const bool positions = !spatial;
    // Two builds before the workers start separate plain run-to-run differences from those caused
    // by threads.
    auto first = Build(objects, params);
    auto second = Build(objects, params);
    std::string threaded;
    {
      SchedulerScope scope(7);
      auto out = Build(objects, params);
      EXPECT_TRUE(ValidateBVH(objects, params, out->prim_type, out->prim_index, out->prim_object, out->root));
      // Taken inside the block because the tree is freed when out goes out of scope.
      threaded = Bytes(*out, positions);
    }
    const std::string one = Bytes(*first, positions);
    EXPECT_EQ(one, Bytes(*second, positions)) << (spatial ? "spatial" : "binning");
    EXPECT_EQ(one, threaded) << (spatial ? "spatial" : "binning");
  }
}

TEST(BVHBuildTest, LargeRangesBelowTheRootGiveTheOneThreadOutput) {
  // Ranges that the workers partition, with their sides binned on the way.
  struct Case {
    const char *name;
    void (*fill)(TestMesh &mesh);
  };
  const Case cases[] = {
      // The root's children too.
      {"two levels", [](TestMesh &m) { AddScatteredTriangles(m, 160000, 21, 0.002f); }},
      // A child whose references share one centroid: all go to one side
      // and it splits at the median.
      {"one side", [](TestMesh &m) {
         for (int t = 0; t < 70000; t++) {
           m.add_triangle(make_float3(0.0f, 0.0f, 0.0f), make_float3(1.0f, 0.0f, 0.0f), make_float3(0.0f, 1.0f, 0.0f));
         }
         // This group starts at x = 10, while the coincident boxes end at x = 1, so a cut across
         // the gap can leave all 70000 coincident references in one child.
         for (int t = 0; t < 70000; t++) {
           const float x = 10.0f + float(t % 300), y = float(t / 300);
           m.add_triangle(make_float3(x, y, 0.0f), make_float3(x + 0.5f, y, 0.0f), make_float3(x, y + 0.5f, 0.0f));
         }
       }},
  };
  for (const Case &c : cases) {
    TestMesh mesh;
    c.fill(mesh);
    const vlt::BVHObjectList objects = {MakeObject(mesh)};
    const vlt::BVHBuildParams params = SceneParams();
    // The temporary output lives until the full expression ends, so the bytes are copied before
    // its tree is freed.
    const std::string one = Bytes(*Build(objects, params), true);
    std::string threaded;
    {
      SchedulerScope scope(7);
      auto out = Build(objects, params);
      EXPECT_TRUE(ValidateBVH(objects, params, out->prim_type, out->prim_index, out->prim_object, out->root))
          << c.name;
      threaded = Bytes(*out, true);
    }
    EXPECT_EQ(one, threaded) << c.name;
  }
}

TEST(BVHBuildTest, CancelInParallelBuildReturnsNullAndFreesMemory) {
  TestMesh mesh;
  AddDisplacedGrid(mesh, 120, 13);
  const vlt::BVHObjectList objects = {MakeObject(mesh)};
  SchedulerScope scope(7);
  for (const bool spatial : {false, true}) {
    // Read after the scheduler has started and the mesh is filled, so that the difference reflects
    // the build alone.
    const size_t before = vlt::guarded_mem_used();
    {
      vlt::Progress progress;
      // Atomic because the callback may be called from several workers at once.
      std::atomic<int> calls{0};
      // Cancels once the collection is over and tasks are running.
      progress.set_cancel_callback([&]() {
        // Testing for equality makes the cancel fire on one call even if others arrive at the same
        // time; later calls still raise the count, hence the >= check below.
        if (++calls == (spatial ? 40 : 3)) {
          progress.set_cancel("stop");
        }
      });
      auto out = Build(objects, MeshParams(spatial), &progress);
      EXPECT_EQ(out->root, nullptr);
      EXPECT_GE(calls.load(), spatial ? 40 : 3);
    }
    // The inner block has ended, so the output arrays and the progress object are gone and
    // whatever remains was left behind by the build.
    EXPECT_EQ(vlt::guarded_mem_used(), before);
  }
}

}  // namespace
