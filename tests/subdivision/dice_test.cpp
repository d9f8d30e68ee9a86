// Splitting and dicing against hand-worked counts, vertex totals and the
// surfaces the patches describe.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "subdivision/subd_patch.h"
#include "subdivision/subd_patch_table.h"
#include "subdivision/subd_split.h"
#include "util/math.h"

namespace vlt {
namespace {

// Keeps in memory whatever the splitter and dicer emit. Since diced counts set_vertex calls while
// P.size() follows resize_vertices, comparing both with the expected total shows vertices written
// twice or left out. The at() calls throw on an index beyond the last resize.
struct RecordingSink : DiceSink {
  struct Tri {
    int v[3];
    int shader, patch;
  };
  std::vector<float3> P, N;
  std::vector<float2> uv;
  std::vector<Tri> tris;
  std::vector<float> ptex_face;
  size_t diced = 0;
  bool prepared = false;

  void prepare(bool) override { prepared = true; }
  size_t num_vertices() const override { return P.size(); }
  size_t num_triangles() const override { return tris.size(); }
  void resize_vertices(size_t n) override {
    P.resize(n);
    N.resize(n);
    uv.resize(n);
  }
  void set_vertex(size_t v, float3 p, float3 n, float2 t) override {
    P.at(v) = p;
    N.at(v) = n;
    uv.at(v) = t;
    diced++;
  }
  float3 vertex_position(size_t v) const override { return P.at(v); }
  void add_triangle(int a, int b, int c, int shader, int patch) override {
    tris.push_back({{a, b, c}, shader, patch});
  }
  void set_ptex_uv(size_t, float2) override {}
  void set_ptex_face_id(size_t tri, float id) override {
    // Ids have to arrive in rising triangle order, because resizing to tri + 1 drops whatever is
    // stored past that triangle.
    ptex_face.resize(tri + 1);
    ptex_face[tri] = id;
  }
};

// Corners go row by row, not around the outline: corner 3 lies opposite corner 0. The normals are
// +z whatever the shape, and the patch and shader ids differ so that a mix-up of the two shows in
// the recorded triangles.
LinearQuadPatch make_quad(float3 c00, float3 c10, float3 c01, float3 c11) {
  LinearQuadPatch p;
  p.corners[0] = c00;
  p.corners[1] = c10;
  p.corners[2] = c01;
  p.corners[3] = c11;
  for (float3 &n : p.corner_normals) {
    n = make_float3(0.0f, 0.0f, 1.0f);
  }
  p.patch_id = 7;
  p.shader_id = 3;
  return p;
}

LinearQuadPatch unit_square(float size = 1.0f) {
  return make_quad(make_float3(0, 0, 0), make_float3(size, 0, 0), make_float3(0, size, 0),
                   make_float3(size, size, 0));
}

// The params hold a plain pointer to the sink, which therefore has to outlive any splitter or
// dicer built from them. The default level limit of 12 allows 2^12 = 4096 segments per edge, so in
// most cases the segment length decides.
DicingParams params_for(RecordingSink &sink, float segment_length, int level_limit = 12) {
  DicingParams p;
  p.mesh = &sink;
  p.segment_length = segment_length;
  p.level_limit = level_limit;
  p.edge_samples = 4;
  p.nonuniform_threshold = 2;
  return p;
}

const float2 uv00 = {0.0f, 0.0f}, uv10 = {1.0f, 0.0f}, uv01 = {0.0f, 1.0f}, uv11 = {1.0f, 1.0f};

TEST(DiagSplitter, EdgeCountsFollowLengthAndLimits) {
  RecordingSink sink;
  LinearQuadPatch quad = unit_square(2.0f);
  struct Case {
    float segment_length;
    int level_limit;
    int expected_count;  // of a whole patch edge, after the clamp
  } cases[] = {
      {0.3f, 12, 7},   // ceil(2 / 0.3)
      {0.5f, 12, 4},   // exact multiple
      {0.3f, 0, 1},    // level 0: one segment per edge
      {0.01f, 3, 8},   // level k: at most 2^k
      {0.3f, 31, 7},   // shift kept in range: the length decides
      {0.3f, 32, 7},
      {0.3f, -4, 1},
  };
  for (const Case &c : cases) {
    // Through the whole patch, so the level limit goes through the
    // splitter's own clamp: an unsplit square with n segments per edge has
    // 4 n border vertices and (M - 1)^2 inside, M = max(n, 2).
    RecordingSink diced;
    DiagSplitter split(params_for(diced, c.segment_length, c.level_limit));
    split.subdivide_patch(&quad);
    // The inner grid has at least two segments each way, hence the max. For n = 7 that gives 28
    // border and 36 inner vertices, 64 in all; for n = 1 it gives 4 + 1 = 5.
    const size_t n = size_t(c.expected_count), m = std::max<size_t>(n, 2);
    const size_t verts = 4 * n + (m - 1) * (m - 1);
    EXPECT_EQ(diced.diced, verts) << c.segment_length << " " << c.level_limit;
    EXPECT_EQ(diced.tris.size(), 2 * verts - 4 * n - 2) << c.segment_length << " " << c.level_limit;
  }
  // A count that the limit does not bind is left alone; one it binds is cut.
  DiagSplitter split(params_for(sink, 0.3f));
  for (const int limit : {16, 2}) {
    EdgeCounts counts{7, 7, 7, 7};
    split.clamp_edge_counts({&quad, uv00, uv10, uv01, uv11}, counts, limit);
    EXPECT_EQ(counts.bottom, std::min(7, limit)) << limit;
  }
}

TEST(DiagSplitter, UnusableLengthsSaturateInsteadOfOverflowing) {
  RecordingSink sink;
  LinearQuadPatch quad = unit_square();
  // Dividing a length of 1 by 1e-30 gives a count far beyond int, and zero or negative lengths
  // give no usable count at all. All three have to end at INT_MAX, while NaN below ends at one
  // segment.
  for (float length : {0.0f, -1.0f, 1e-30f}) {
    DiagSplitter split(params_for(sink, length));
    EXPECT_EQ(split.edge_factor(&quad, uv00, uv10), INT_MAX) << length;
  }
  DiagSplitter nan_split(params_for(sink, std::nanf("")));
  EXPECT_EQ(nan_split.edge_factor(&quad, uv00, uv10), 1);
  // A camera that gives a point no raster size makes every step infinite.
  struct NoSize : RasterSizeMeasure {
    float world_to_raster_size(float3) const override { return 0.0f; }
  } no_size;
  DicingParams measured = params_for(sink, 1.0f);
  measured.camera = &no_size;
  DiagSplitter measured_split(measured);
  EXPECT_EQ(measured_split.edge_factor(&quad, uv00, uv10), INT_MAX);
  // Whatever the count, a dice of a whole patch stays within the level limit.
  DiagSplitter split(params_for(sink, 0.0f, 2));
  // Measuring edges above wrote nothing to the sink, so its total belongs to this patch alone.
  // Level 2 cuts the saturated count to 2^2 = 4 per edge: 16 border vertices and 9 inside.
  split.subdivide_patch(&quad);
  EXPECT_EQ(sink.diced, size_t(4 * 4 + 3 * 3)) << "four segments per patch edge";
}

// Returns 0.01 at y = 0 and 0.51 at y = 1, so equal steps along a receding edge measure very
// differently, while the value is constant along the edge at y = 0.
struct FakeCamera : RasterSizeMeasure {
  // Pixels shrink with distance along +y: a receding floor.
  float world_to_raster_size(float3 P) const override { return 0.01f * (1.0f + P.y * P.y * 50.0f); }
};

TEST(DiagSplitter, ForeshorteningForcesASplit) {
  RecordingSink sink;
  LinearQuadPatch quad = unit_square();
  FakeCamera camera;
  DicingParams p = params_for(sink, 1.0f);
  p.camera = &camera;
  p.edge_samples = 8;
  DiagSplitter split(p);
  // A count of -1 marks an edge that cannot be diced evenly and has to be split first; it is not a
  // number of segments.
  EXPECT_EQ(split.edge_factor(&quad, uv00, uv01), -1) << "the receding edge is not uniform";
  EXPECT_GT(split.edge_factor(&quad, uv00, uv10), 0) << "the near edge is";
  split.subdivide_patch(&quad);
  EXPECT_TRUE(split.regions.empty());
  EXPECT_GT(sink.tris.size(), 2u);
}

TEST(DiagSplitter, SplitDecisionsAndDivision) {
  RecordingSink sink;
  // Opposite edges force a split when the larger count exceeds 1.5 times the smaller, here 1.5 * 9
  // = 13.5. The last row passes that ratio easily, 20 against 12, but stays whole because its
  // bottom count is too low.
  struct Case {
    EdgeCounts counts;
    size_t regions;
  } cases[] = {
      {{9, 14, 4, 4}, 2},  // 14 > 13.5: split in v
      {{9, 13, 4, 4}, 1},
      {{8, 20, 4, 4}, 1},  // 8 is not above 8
  };
  for (const Case &c : cases) {
    // A trapezoid whose edges measure the counts, so the halves stop.
    const float b = float(c.counts.bottom), t = float(c.counts.top);
    // With segment length 1, widths of 9 and 14 measure as exactly those counts: the top edge runs
    // from x = -2.5 to 11.5. A cut at half height is 11.5 wide, within 1.5 times of both ends, so
    // neither half splits again.
    LinearQuadPatch quad = make_quad(make_float3(0, 0, 0), make_float3(b, 0, 0),
                                     make_float3((b - t) * 0.5f, 4, 0), make_float3((b + t) * 0.5f, 4, 0));
    DiagSplitter split(params_for(sink, 1.0f));
    // Called directly, split_region leaves its results in regions and region_counts, where they
    // can be inspected; subdivide_patch would dice them and leave the list empty.
    split.split_region({&quad, uv00, uv10, uv01, uv11}, c.counts, 0);
    ASSERT_EQ(split.regions.size(), c.regions) << c.counts.bottom << "/" << c.counts.top;
    if (c.regions == 2) {
      EXPECT_EQ(split.regions[0].p10.y, 0.0f);
      EXPECT_EQ(split.regions[0].p01.y, split.regions[1].p00.y) << "split across v";
      EXPECT_EQ(split.region_counts[0].bottom, 9);
      EXPECT_EQ(split.region_counts[1].top, 14);
    }
  }
  LinearQuadPatch quad = unit_square();
  DiagSplitter split(params_for(sink, 1.0f));
  int first, second;
  // An odd count cannot be halved, so the cut goes to the end of the third of seven segments, not
  // to 0.5. A neighbour that dices the whole edge with 7 segments then has a vertex at the same
  // point.
  const float2 at = split.divide_edge(&quad, uv00, uv10, 7, first, second);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 4);
  EXPECT_FLOAT_EQ(at.x, 3.0f / 7.0f);
}

TEST(DiagSplitter, DepthLimitDicesWithSingleSegments) {
  RecordingSink sink;
  LinearQuadPatch quad = unit_square();
  DiagSplitter split(params_for(sink, 1.0f));
  // The bottom edge asks for a split, but depth 33 is past the limit, so recursion stops here. The
  // four counts adding up to 4 means one segment per edge.
  split.split_region({&quad, uv00, uv10, uv01, uv11}, {-1, 4, 4, 4}, 33);
  ASSERT_EQ(split.regions.size(), 1u);
  const EdgeCounts &c = split.region_counts[0];
  EXPECT_EQ(c.bottom + c.top + c.left + c.right, 4);
}

TEST(QuadDicer, VertexAndTriangleTotals) {
  struct Case {
    EdgeCounts counts;
    // Segments of the inner grid in u and v: the larger count of the two opposite edges, but at
    // least 2. Counts {3, 5, 2, 6} give 5 by 6, so 16 border and 4 * 5 = 20 inner vertices.
    int Mu, Mv;
  } cases[] = {
      {{1, 1, 1, 1}, 2, 2},
      {{4, 2, 1, 1}, 4, 2},
      {{3, 5, 2, 6}, 5, 6},
      {{7, 7, 7, 7}, 7, 7},
  };
  for (const Case &c : cases) {
    RecordingSink sink;
    LinearQuadPatch quad = unit_square();
    QuadDicer dicer(params_for(sink, 1.0f));
    dicer.dice({&quad, uv00, uv10, uv01, uv11}, c.counts);
    const EdgeCounts &e = c.counts;
    const size_t verts = size_t(e.bottom + e.top + e.left + e.right + (c.Mu - 1) * (c.Mv - 1));
    EXPECT_EQ(sink.P.size(), verts);
    EXPECT_EQ(sink.diced, verts);
    // A triangulated disc: V - E + F = 1 with every boundary segment on one edge.
    const size_t boundary = size_t(e.bottom + e.top + e.left + e.right);
    // Each triangle has three edges and inner edges are shared by two, so 3F = 2E - B. Put into V
    // - E + F = 1, this gives F = 2V - B - 2: for 36 vertices with 16 on the border, 54 triangles.
    EXPECT_EQ(sink.tris.size(), 2 * verts - boundary - 2) << e.bottom << e.top << e.left << e.right;
    for (const auto &t : sink.tris) {
      EXPECT_EQ(t.shader, 3);
      EXPECT_EQ(t.patch, 7);
      // Counter-clockwise seen from +z, as the patch is.
      const float3 n = cross(sink.P[t.v[1]] - sink.P[t.v[0]], sink.P[t.v[2]] - sink.P[t.v[0]]);
      // The strict comparison also rejects triangles of zero area, not just flipped ones.
      EXPECT_GT(n.z, 0.0f);
    }
  }
  RecordingSink sink;
  LinearQuadPatch quad = unit_square();
  QuadDicer dicer(params_for(sink, 1.0f));
  dicer.dice({&quad, uv00, uv10, uv01, uv11}, {1, 1, 1, 1});
  EXPECT_EQ(sink.P.size(), 5u);
  EXPECT_EQ(sink.tris.size(), 4u);
  EXPECT_EQ(sink.P[4], make_float3(0.5f, 0.5f, 0.0f)) << "the one grid vertex is the centre";
}

TEST(QuadDicer, SaddleVerticesLieOnTheSurface) {
  RecordingSink sink;
  // Bilinear blending of corner heights 0, 0, 0 and 1 gives z = u * v, with x = u and y = v. Any
  // vertex can thus be checked against the surface from its own position.
  LinearQuadPatch saddle =
      make_quad(make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), make_float3(1, 1, 1));
  DiagSplitter split(params_for(sink, 0.13f));
  split.subdivide_patch(&saddle);
  ASSERT_GT(sink.P.size(), 50u);
  for (size_t i = 0; i < sink.P.size(); i++) {
    const float3 P = sink.P[i];
    EXPECT_NEAR(P.z, P.x * P.y, 1e-6f);
    EXPECT_EQ(P.x, sink.uv[i].x);
    EXPECT_EQ(P.y, sink.uv[i].y);
  }
}

TEST(QuadDicer, SharedBordersCoincide) {
  // Two regions of one patch meeting at u = 0.5, diced with their own
  // counts: every vertex on the shared edge appears in both, at equal bits.
  RecordingSink sink;
  LinearQuadPatch saddle =
      make_quad(make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(0, 1, 0), make_float3(1, 1, 1));
  DiagSplitter split(params_for(sink, 0.07f));
  // The seam is the p10 to p11 side of the left region and the p00 to p01 side of the right one.
  // Both run from v = 0 to v = 1, so the two sides must arrive at the same division independently.
  const PatchRegion left{&saddle, uv00, {0.5f, 0.0f}, uv01, {0.5f, 1.0f}};
  const PatchRegion right{&saddle, {0.5f, 0.0f}, uv10, {0.5f, 1.0f}, uv11};
  split.subdivide_patch(&saddle, &left);
  // The second call appends to the same sink, so this size separates the two regions' vertices by
  // index.
  const size_t left_verts = sink.P.size();
  split.subdivide_patch(&saddle, &right);
  std::multiset<std::pair<float, float>> on_seam_left, on_seam_right;
  for (size_t i = 0; i < sink.P.size(); i++) {
    if (sink.uv[i].x == 0.5f) {
      (i < left_verts ? on_seam_left : on_seam_right).insert({sink.P[i].y, sink.P[i].z});
    }
  }
  // Guards against two empty sets comparing equal, which would happen if no vertex had u at
  // exactly 0.5.
  EXPECT_GT(on_seam_left.size(), 3u);
  EXPECT_EQ(on_seam_left, on_seam_right);
  // Every edge of the union is used by one or two triangles, two inside.
  std::map<std::pair<float, float>, int> index;  // welded by parameter point
  std::map<std::pair<int, int>, int> edges;
  auto weld = [&](int v) {
    // A point already known keeps its first number, since emplace does not replace an entry.
    // Without this welding the two regions' copies of a seam vertex would count as different, and
    // the seam would look like two open borders.
    return index.emplace(std::make_pair(sink.uv[v].x, sink.uv[v].y), int(index.size())).first->second;
  };
  for (const auto &t : sink.tris) {
    for (int k = 0; k < 3; k++) {
      const int a = weld(t.v[k]), b = weld(t.v[(k + 1) % 3]);
      // Sorting the ends makes one key for both directions, as neighbouring triangles walk their
      // common edge in opposite ways.
      edges[{min(a, b), max(a, b)}]++;
    }
  }
  for (const auto &e : edges) {
    EXPECT_LE(e.second, 2);
  }
}

TEST(LinearQuadPatch, EvalAndBound) {
  LinearQuadPatch p = make_quad(make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(0, 1, 0),
                                make_float3(2, 1, 1));
  // One tilted normal makes the blend at the centre (0.25, 0, 0.75), about 0.79 long, so the unit
  // length checked below requires normalising.
  p.corner_normals[3] = make_float3(1, 0, 0);
  float3 P, dPdu = make_float3(9.0f), dPdv = make_float3(9.0f), N;
  p.eval(&P, &dPdu, nullptr, &N, 0.5f, 0.5f);
  EXPECT_EQ(dPdu, make_float3(9.0f)) << "one derivative alone is not written";
  EXPECT_EQ(P, make_float3(1.0f, 0.5f, 0.25f));
  EXPECT_NEAR(len(N), 1.0f, 1e-6f);
  // At u = 0, v = 1 the u derivative is the top edge, corner 3 minus corner 2, and the v
  // derivative is the left edge.
  p.eval(&P, &dPdu, &dPdv, nullptr, 0.0f, 1.0f);
  EXPECT_EQ(dPdu, make_float3(2, 0, 1));
  EXPECT_EQ(dPdv, make_float3(0, 1, 0));
  const BoundBox b = p.bound();
  EXPECT_EQ(b.min, make_float3(0, 0, 0));
  EXPECT_EQ(b.max, make_float3(2, 1, 1));
}

TEST(PatchTableBuffer, OffsetMovesOnlyPositions) {
  PatchTableBuffer t;
  t.array_count = 1;
  t.index_count = 2;
  t.patch_count = 1;
  t.node_count = 2;
  t.table = {10, 11, 12, 13, 20, 21, 30, 31, 40, 41, 42, 50, 51};
  ASSERT_EQ(t.packed_size(), t.table.size());
  std::vector<int32_t> out(t.packed_size());
  t.copy_with_offset(out.data(), 0);
  EXPECT_EQ(out, t.table);
  // Entries that are positions within the table move with the place it is copied to, so 12 becomes
  // 112; counts and other plain data such as 42 must stay unchanged.
  t.copy_with_offset(out.data(), 100);
  EXPECT_EQ(out, (std::vector<int32_t>{10, 11, 112, 113, 20, 21, 30, 31, 140, 141, 42, 150, 151}));
}

}  // namespace
}  // namespace vlt
