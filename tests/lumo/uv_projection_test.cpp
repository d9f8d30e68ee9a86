/*
 * Tests how a mesh is cut into flat charts of lightmap UVs, and how triangles that overlap in UV
 * space are found. Fixture builds the shapes and runs the chart computation, which writes UVs into
 * the mesh and returns charts that refer to its triangles, so the fixture has to outlive them.
 * ExpectSoundCharts then checks the result with a plain pairwise overlap test. The last two tests
 * call the overlap marking directly, first on small hand-made cases and then on a random scatter.
 */
#include "lumo/uv_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "common/meshes.h"
#include "lumo/maths.h"
#include "util/math.h"

namespace lumo {
namespace {

using lumo_test::P;

// Holds one mesh and its material. The mesh is built with the material's address, so material is
// declared first and is destroyed last.
struct Fixture {
  Material material;
  std::unique_ptr<Mesh> mesh = std::make_unique<Mesh>(0, &material);

  // Counter-clockwise seen from the side the normal points to.
  void UnitCube() { lumo_test::AddCube(mesh.get(), P(0, 0, 0), P(1, 1, 1)); }
  // One vertex per corner with one normal: a single component whose six
  // faces still need six projection directions.
  void SmoothCube() {
    const int base = static_cast<int>(mesh->vertices_.size());
    // The bits of i are the corner's coordinates, x lowest: corner 5 is (1, 0, 1). The face table
    // below relies on this numbering, so its first row, 4 5 7 6, is the z = 1 face.
    for (int i = 0; i < 8; ++i)
      mesh->AddVertex(P(i & 1, (i >> 1) & 1, (i >> 2) & 1), P(0, 0, 1));
    const int faces[6][4] = {{4, 5, 7, 6}, {0, 2, 3, 1}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto &q : faces) {
      mesh->AddTriangle(base + q[0], base + q[1], base + q[2]);
      mesh->AddTriangle(base + q[0], base + q[2], base + q[3]);
    }
  }
  // n x n grid of quads over the unit square, shared vertices.
  void Plane(int n) { lumo_test::AddGrid(mesh.get(), n, 1.0f, 0.0f, P(0, 0, 0)); }
  // A ramp winding round the z axis, almost flat, so that it overlaps
  // itself in projection after one turn.
  void Helix(float turns, int segments_per_turn) {
    const int segments = static_cast<int>(turns * segments_per_turn);
    // One more pair of vertices than there are segments, because each quad needs the pair at its
    // far end. The ring is not closed: a full turn later the ramp is 0.05 higher and has its own
    // vertices, so layers that cover each other share no corner.
    for (int s = 0; s <= segments; ++s) {
      const float a = 6.2831853f * s / segments_per_turn, z = 0.05f * s / segments_per_turn;
      mesh->AddVertex(P(std::cos(a), std::sin(a), z), P(0, 0, 1));
      mesh->AddVertex(P(2 * std::cos(a), 2 * std::sin(a), z), P(0, 0, 1));
    }
    for (int s = 0; s < segments; ++s) {
      const int i = 2 * s;
      mesh->AddTriangle(i, i + 1, i + 3);
      mesh->AddTriangle(i, i + 3, i + 2);
    }
  }

  // Every triangle owns three entries of uvs1_, starting at 3 * index_. They are preset to -7, so
  // an entry the computation fails to write cannot pass for a real result such as the zeros
  // expected of degenerate triangles.
  std::vector<Chart> Charts(float resolution, float angle = 66.0f) {
    mesh->uvs1_.assign(3 * mesh->triangles_.size(), {-7.0f, -7.0f});
    std::vector<Chart> charts;
    ComputeMeshCharts(MakeLightmapUvSettings(4096, resolution, angle, 1), mesh.get(), &charts);
    return charts;
  }
  // Points into uvs1_, which Charts() refills, so it is meant to be called after Charts().
  const vlt::float2 *Uv(const Triangle *t) const { return &mesh->uvs1_[3 * t->index_]; }
};

// Either winding.
bool Overlap(const vlt::float2 *ua, const vlt::float2 *ub) {
  // Works on copies, so that swapping corners leaves the mesh's UVs alone. A negative cross
  // product means clockwise, and exchanging two corners turns the triangle round: (0,0), (0,8),
  // (8,0) gives -64 and is swapped.
  vlt::float2 a[3] = {ua[0], ua[1], ua[2]}, b[3] = {ub[0], ub[1], ub[2]};
  if (vlt::cross(a[1] - a[0], a[2] - a[0]) < 0) std::swap(a[1], a[2]);
  if (vlt::cross(b[1] - b[0], b[2] - b[0]) < 0) std::swap(b[1], b[2]);
  return TrianglesOverlap(a[0], a[1], a[2], b[0], b[1], b[2]);
}

// Compares positions and not vertex indices, so triangles that meet at separate vertices in the
// same place count as neighbours too.
bool ShareCorner(const Triangle *a, const Triangle *b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (a->Position(i) == b->Position(j)) return true;
  return false;
}

// Each non-degenerate triangle is in exactly one chart, the chart bounds
// hold its UVs, and no two triangles of a chart overlap unless they share a
// corner.
void ExpectSoundCharts(const Fixture &f, const std::vector<Chart> &charts) {
  std::set<const Triangle *> seen;
  for (const Chart &chart : charts) {
    ASSERT_FALSE(chart.triangles.empty());
    for (size_t i = 0; i < chart.triangles.size(); ++i) {
      const Triangle *a = chart.triangles[i];
      // The insertion fails if the triangle was already seen, in this chart or in an earlier one.
      EXPECT_TRUE(seen.insert(a).second);
      const vlt::float2 *ua = f.Uv(a);
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(ua[k].x >= chart.min.x && ua[k].x <= chart.max.x);
        EXPECT_TRUE(ua[k].y >= chart.min.y && ua[k].y <= chart.max.y);
      }
      for (size_t j = 0; j < i; ++j) {
        const Triangle *b = chart.triangles[j];
        if (ShareCorner(a, b)) continue;
        EXPECT_FALSE(Overlap(f.Uv(a), f.Uv(b))) << a->index_ << " " << b->index_;
      }
    }
  }
  size_t live = 0;
  // Since seen holds no repeats, a triangle that the charts dropped makes its size fall short of
  // this count.
  for (const Triangle &t : f.mesh->triangles_) live += t.IsDegenerate() ? 0 : 1;
  EXPECT_EQ(seen.size(), live);
}

TEST(ComputeMeshChartsTest, UnitCubeGivesOneChartPerFace) {
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "shared smooth vertices" : "flat shaded");
    Fixture f;
    if (smooth)
      f.SmoothCube();
    else
      f.UnitCube();
    // At 100 texels per unit each face of side 1 measures 100 x 100. Six charts are required in
    // both rounds, even though all the normals of SmoothCube point along +z.
    const std::vector<Chart> charts = f.Charts(100.0f);
    ASSERT_EQ(charts.size(), 6u);
    for (const Chart &c : charts) {
      EXPECT_EQ(c.triangles.size(), 2u);
      EXPECT_FLOAT_EQ(c.max.x - c.min.x, 100.0f);
      EXPECT_FLOAT_EQ(c.max.y - c.min.y, 100.0f);
    }
    ExpectSoundCharts(f, charts);
    // Projected counter-clockwise, so coverage and overlap tests see insides.
    for (const Triangle &t : f.mesh->triangles_) {
      const vlt::float2 *uv = f.Uv(&t);
      EXPECT_GT(vlt::cross(uv[1] - uv[0], uv[2] - uv[0]), 0.0f);
    }
  }
}

TEST(ComputeMeshChartsTest, FlatConnectedMeshIsOneChart) {
  Fixture f;
  f.Plane(8);
  std::vector<Chart> charts = f.Charts(100.0f);
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_EQ(charts[0].triangles.size(), 128u);
  EXPECT_FLOAT_EQ(charts[0].max.x - charts[0].min.x, 100.0f);

  // Fitting moves the UVs stored in the mesh as well as the chart's bounds. The bounds run from 0
  // to 102, and the UVs keep one texel clear on either side, from 1 to 101.
  charts[0].FitToTexels(1);
  EXPECT_EQ(charts[0].min, vlt::make_float2(0, 0));
  EXPECT_EQ(charts[0].max, vlt::make_float2(102, 102));  // ceil(100) + 2 margin
  float lo = 1e9f, hi = -1e9f;
  for (const vlt::float2 &uv : f.mesh->uvs1_) {
    lo = std::min(lo, uv.x);
    hi = std::max(hi, uv.x);
  }
  EXPECT_FLOAT_EQ(lo, 1.0f);
  EXPECT_FLOAT_EQ(hi, 101.0f);
}

TEST(ComputeMeshChartsTest, DegenerateTrianglesGetZeroUvsAndNoChart) {
  Fixture f;
  f.Plane(1);
  const int v = f.mesh->AddVertex(P(3, 3, 3), P(0, 0, 1));
  f.mesh->AddTriangle(v, v, v);
  // Two kinds of degenerate triangle: the one above is a single point, and this one repeats a
  // vertex and collapses to an edge. They become triangles 2 and 3, after the two of the plane.
  f.mesh->AddTriangle(0, 1, 1);
  const std::vector<Chart> charts = f.Charts(10.0f);
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_EQ(charts[0].triangles.size(), 2u);
  for (int t : {2, 3})
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.mesh->uvs1_[3 * t + k], vlt::make_float2(0, 0));
}

TEST(ComputeMeshChartsTest, SelfOverlappingRampIsSplitIntoSoundCharts) {
  for (float turns : {1.5f, 2.0f}) {
    SCOPED_TRACE(turns);
    Fixture f;
    // With 16 segments per turn, 2 turns make 32 quads that cover the ring twice, so one chart
    // could not hold them without overlap.
    f.Helix(turns, 16);
    const std::vector<Chart> charts = f.Charts(10.0f);
    EXPECT_GT(charts.size(), 1u);
    ExpectSoundCharts(f, charts);
  }
}

TEST(ComputeMeshChartsTest, AngleLimitsOfZeroAndBeyondNinetyDegrees) {
  // At 0 degrees n . n can round below cos(0) = 1: the seed must still join
  // its own cluster or the search never ends. Beyond 90 degrees faces are
  // projected back to front (clockwise); their charts must stay sound.
  struct Case {
    float angle;
    size_t min_charts;
  };
  for (const Case &c : {Case{0.0f, 13}, Case{90.0f, 2}, Case{180.0f, 2}, Case{360.0f, 2}}) {
    SCOPED_TRACE(c.angle);
    Fixture f;
    f.SmoothCube();
    f.Helix(1.0f, 7);
    const std::vector<Chart> charts = f.Charts(50.0f, c.angle);
    EXPECT_GE(charts.size(), c.min_charts);
    ExpectSoundCharts(f, charts);
    for (const vlt::float2 &uv : f.mesh->uvs1_) EXPECT_TRUE(std::isfinite(uv.x) && std::isfinite(uv.y));
  }
}

TEST(ComputeMeshChartsTest, OwnResolutionOverridesTheSettings) {
  Fixture f;
  f.Plane(2);
  // A resolution set on the mesh wins over the 100 passed below, so the unit square comes out 7
  // texels wide.
  f.mesh->lightmap_resolution_ = 7.0f;
  const std::vector<Chart> charts = f.Charts(100.0f);
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_FLOAT_EQ(charts[0].max.x - charts[0].min.x, 7.0f);
}

TEST(MarkOverlappingTrianglesTest, Cases) {
  Material material;
  Mesh mesh(0, &material);
  struct Case {
    const char *name;
    // Per triangle: corner positions and UVs.
    std::vector<std::array<vlt::float3, 3>> positions;
    // Overlap is judged on these alone; the positions matter only for the shared-corner exemption.
    // The first case has identical UVs but a common corner at (0, 0, 0), while in the others the
    // second triangle is lifted to z = 1 and shares none.
    std::vector<std::array<vlt::float2, 3>> uvs;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"fold sharing a corner position is not flagged",
       {{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {P(0, 0, 0), P(1, 0, 1), P(0, 1, 1)}},
       {{{{0, 0}, {1, 0}, {0, 1}}}, {{{0, 0}, {1, 0}, {0, 1}}}},
       {false, false}},
      {"overlap without a shared corner",
       {{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {P(0, 0, 1), P(1, 0, 1), P(0, 1, 1)},
        {P(5, 0, 0), P(6, 0, 0), P(5, 1, 0)}},
       {{{{0, 0}, {1, 0}, {0, 1}}}, {{{0.2f, 0.2f}, {1.2f, 0.2f}, {0.2f, 1.2f}}},
        {{{5, 0}, {6, 0}, {5, 1}}}},
       {true, true, false}},
      {"touching bounds only",
       {{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {P(0, 0, 1), P(1, 0, 1), P(0, 1, 1)}},
       {{{{0, 0}, {1, 0}, {0, 1}}}, {{{1, 1}, {2, 1}, {1, 2}}}},
       {false, false}},
      {"clockwise triangle containing another",
       {{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {P(0, 0, 1), P(1, 0, 1), P(0, 1, 1)}},
       {{{{0, 0}, {0, 8}, {8, 0}}}, {{{1, 1}, {2, 1}, {1, 2}}}},
       {true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m(0, &material);
    for (size_t t = 0; t < c.positions.size(); ++t) {
      int v[3];
      for (int k = 0; k < 3; ++k) v[k] = m.AddVertex(c.positions[t][k], P(0, 0, 1));
      m.AddTriangle(v[0], c.uvs[t][0], v[1], c.uvs[t][1], v[2], c.uvs[t][2]);
    }
    TriangleList list;
    for (Triangle &t : m.triangles_) list.push_back(&t);
    // The caller sizes the flags, one for each list entry and in the same order.
    std::vector<bool> flags(list.size());
    MarkOverlappingTriangles(list, &flags);
    EXPECT_EQ(flags, c.expected);
  }
}

TEST(MarkOverlappingTrianglesTest, MatchesAllPairsOnAScatter) {
  // The grid index must examine exactly the pairs whose bounds meet: compare
  // with the plain all-pairs test on triangles of very different sizes.
  Material material;
  Mesh m(0, &material);
  // A small generator with a fixed seed, so every run gets the same triangles. Unsigned overflow
  // simply wraps. The shift leaves 24 bits, which a float holds exactly, and dividing by 2^24
  // gives values from 0 up to but not including 1.
  unsigned state = 7;
  auto rnd = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int t = 0; t < 300; ++t) {
    // Six of the 300 triangles can reach 40 units and the rest at most 1.5, so the index meets
    // both very large and very small bounds.
    const float s = t % 50 == 0 ? 40.0f : 1.5f * rnd();
    const float x = 100 * rnd(), y = 100 * rnd();
    int v[3];
    // Braced lists are evaluated left to right, which fixes the order of the random draws;
    // function arguments would not guarantee that. The second corner goes up and the third down,
    // so these triangles wind clockwise.
    vlt::float2 uv[3] = {{x, y}, {x + s * rnd(), y + s * rnd()}, {x + s * rnd(), y - s * rnd()}};
    // Each triangle lies at its own height z = t, so no two share a corner position and the
    // exemption cannot hide a pair from the comparison.
    for (int k = 0; k < 3; ++k) v[k] = m.AddVertex(P(uv[k].x, uv[k].y, static_cast<float>(t)), P(0, 0, 1));
    m.AddTriangle(v[0], uv[0], v[1], uv[1], v[2], uv[2]);
  }
  TriangleList list;
  for (Triangle &t : m.triangles_) list.push_back(&t);
  std::vector<bool> flags(list.size());
  MarkOverlappingTriangles(list, &flags);
  std::vector<bool> expected(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      if (Overlap(&m.uvs1_[3 * i], &m.uvs1_[3 * j])) expected[i] = expected[j] = true;
    }
  EXPECT_EQ(flags, expected);
  // Makes sure the scatter really contains overlaps; two all-false vectors would also compare
  // equal.
  EXPECT_GT(std::count(flags.begin(), flags.end(), true), 10);
}

}  // namespace
}  // namespace lumo
