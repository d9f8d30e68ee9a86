/*
 * Checks how triangles are grouped into connected components by the position and normal of their
 * corners. The table test builds a small mesh for each case and compares the groups, as triangle
 * indices, with an expected list, so the order of groups and of their members counts too. The
 * second test keeps one VertexIdMap and one ComponentFinder over a whole mesh and expects the same
 * groups for a subset as a fresh ComputeConnectedComponents call gives.
 */
#include "lumo/connected_components.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo {
namespace {

struct Corner {
  vlt::float3 p, n;
};
struct Tri {
  Corner c[3];
};

// Every corner gets a vertex of its own, so joins come from the keys alone.
std::vector<std::vector<int>> Components(const std::vector<Tri> &tris) {
  Material material;
  Mesh mesh(0, &material);
  for (const Tri &t : tris) {
    int v[3];
    for (int k = 0; k < 3; ++k) v[k] = mesh.AddVertex(t.c[k].p, t.c[k].n);
    mesh.AddTriangle(v[0], v[1], v[2]);
  }
  std::vector<TriangleList> components;
  ComputeConnectedComponents(mesh.triangles_, &components);
  // The components point into the local mesh, so they are turned into indices before it is
  // destroyed.
  std::vector<std::vector<int>> out;
  for (const TriangleList &c : components) {
    out.emplace_back();
    for (const Triangle *t : c) out.back().push_back(t->index_);
  }
  return out;
}

vlt::float3 P(float x, float y, float z) { return vlt::make_float3(x, y, z); }

Tri Flat(vlt::float3 a, vlt::float3 b, vlt::float3 c, vlt::float3 n) {
  return {{{a, n}, {b, n}, {c, n}}};
}

TEST(ConnectedComponentsTest, Cases) {
  const vlt::float3 up = P(0, 0, 1), side = P(1, 0, 0);
  const vlt::float3 tilted = P(0.0f, 0.0031f, 0.99999f);  // rounds to (0, 0, 1)
  struct Case {
    const char *name;
    std::vector<Tri> tris;
    std::vector<std::vector<int>> expected;
  };
  // In the ordering case triangle 3 meets triangle 0 at (6, 0, 0) and triangle 4 meets triangle 1
  // at (1, 0, 0), while triangle 2 stays alone. In the exact-match case 1.0000001f is a float just
  // above 1, so the corners differ.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"single", {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up)}, {{0}}},
      {"touch at one corner",
       {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up), Flat(P(1, 0, 0), P(2, 0, 0), P(2, 1, 0), up)},
       {{0, 1}}},
      {"hard edge: same positions, other normals",
       {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up), Flat(P(0, 0, 0), P(0, 1, 0), P(0, 0, 1), side)},
       {{0}, {1}}},
      {"normals equal after rounding to two decimals",
       {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up),
        Flat(P(1, 0, 0), P(2, 0, 0), P(2, 1, 0), tilted)},
       {{0, 1}}},
      {"positions must match exactly",
       {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up),
        Flat(P(1.0000001f, 0, 0), P(2, 0, 0), P(2, 1, 0), up)},
       {{0}, {1}}},
      {"order of first triangle, then input order",
       {Flat(P(5, 0, 0), P(6, 0, 0), P(5, 1, 0), up), Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up),
        Flat(P(9, 0, 0), P(9, 1, 0), P(8, 1, 0), up), Flat(P(6, 0, 0), P(7, 0, 0), P(7, 1, 0), up),
        Flat(P(1, 0, 0), P(2, 0, 0), P(2, 1, 0), up)},
       {{0, 3}, {1, 4}, {2}}},
      {"a later triangle bridges two earlier pieces",
       {Flat(P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), up), Flat(P(5, 0, 0), P(6, 0, 0), P(5, 1, 0), up),
        Flat(P(1, 0, 0), P(5, 0, 0), P(3, 3, 0), up)},
       {{0, 1, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Components(c.tris), c.expected);
  }
}

TEST(ConnectedComponentsTest, FinderOnSubsetsMatchesFreshCalls) {
  // A strip of 6 triangles; dropping the middle one splits it.
  Material material;
  Mesh mesh(0, &material);
  const vlt::float3 n = P(0, 0, 1);
  // Vertices zigzag between y = 0 and y = 1: vertex 4 is (2, 0) and vertex 5 is (2, 1).
  for (int i = 0; i < 8; ++i) mesh.AddVertex(P(static_cast<float>(i / 2), static_cast<float>(i % 2), 0), n);
  for (int i = 0; i < 6; ++i) mesh.AddTriangle(i, i + 1, i + 2);
  VertexIdMap ids(mesh);
  EXPECT_EQ(ids.count(), 8);
  ComponentFinder finder(&ids);
  TriangleList subset;
  // Triangle i uses vertices i to i + 2, so 0 and 1 cover vertices 0 to 3, and 4 and 5 cover 4 to
  // 7. Both 2 and 3 must be left out, as either one alone would still link the halves.
  for (int i : {0, 1, 4, 5}) subset.push_back(&mesh.triangles_[i]);
  // The second round uses the same finder again, so state left over from the first Compute would
  // show up as a difference.
  for (int round = 0; round < 2; ++round) {
    std::vector<TriangleList> a, b;
    finder.Compute(subset, &a);
    ComputeConnectedComponents(subset, &b);
    // Stops the test here on a wrong count, because a[1] is read below.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[1], (TriangleList{&mesh.triangles_[4], &mesh.triangles_[5]}));
  }
}

}  // namespace
}  // namespace lumo
