/*
 * Rasterizes triangles into small boolean images and searches boxes for free rectangles, then
 * compares the results with drawn pictures, with a slow reference rule, or with properties that
 * must hold. Picture and Paint convert between images and rows of text, so a failing case prints
 * as two drawings. The triangle tests pass corners in 0 to 1 units, and the mesh test goes through
 * the loop over a mesh's triangles. The search tests paint a Box's coverage first, because the
 * search takes its input from the box and leaves its result there.
 */
#include "lumo/coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumo {
namespace {

// Row 0 first; '#' is covered.
std::vector<std::string> Picture(const Image<bool> &image) {
  std::vector<std::string> rows;
  for (int y = 0; y < image.height(); ++y) {
    std::string row;
    for (int x = 0; x < image.width(); ++x) row += image.at(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// The image's size drives the loops, so rows must hold at least that many strings and characters.
// Each texel is assigned, free ones included, so no earlier content survives.
void Paint(const std::vector<std::string> &rows, Image<bool> *image) {
  for (int y = 0; y < image->height(); ++y)
    for (int x = 0; x < image->width(); ++x) image->at(x, y) = rows[y][x] == '#';
}

TEST(RasterizeTriangleCoverageTest, ConservativeDilatedAndClipped) {
  struct Case {
    const char *name;
    vlt::float2 a, b, c;  // in texels of an 5 x 4 image
    int dilation;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"inside one texel",
       {2.2f, 1.2f}, {2.8f, 1.2f}, {2.5f, 1.8f}, 0,
       {".....", "..#..", ".....", "....."}},
      {"inside one texel, dilated",
       {2.2f, 1.2f}, {2.8f, 1.2f}, {2.5f, 1.8f}, 1,
       {".###.", ".###.", ".###.", "....."}},
      {"clockwise, same texels",
       {2.2f, 1.2f}, {2.5f, 1.8f}, {2.8f, 1.2f}, 1,
       {".###.", ".###.", ".###.", "....."}},
      {"a point marks the texel around it",
       {0.5f, 3.5f}, {0.5f, 3.5f}, {0.5f, 3.5f}, 0,
       {".....", ".....", ".....", "#...."}},
      {"partly outside: clipped",
       {3.5f, 2.5f}, {9.0f, 2.5f}, {3.5f, 9.0f}, 1,
       {".....", "..###", "..###", "..###"}},
      {"far outside",
       {-9.0f, -9.0f}, {-8.0f, -9.0f}, {-8.5f, -8.0f}, 1,
       {".....", ".....", ".....", "....."}},
      {"large triangle touches every texel it crosses",
       {0.0f, 0.0f}, {5.0f, 0.0f}, {0.0f, 4.0f}, 0,
       {"#####", "####.", "###..", "##..."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image<bool> image(5, 4);
    // Corners are scaled to 0 to 1 by the image's size: {2.2, 1.2} becomes {0.44, 0.3}, inside
    // texel (2, 1). One texel of dilation then reaches columns 1 to 3 and rows 0 to 2.
    auto uv = [](vlt::float2 p) { return vlt::make_float2(p.x / 5.0f, p.y / 4.0f); };
    RasterizeTriangleCoverage(uv(c.a), uv(c.b), uv(c.c), c.dilation, &image);
    EXPECT_EQ(Picture(image), c.expected);
  }
}

TEST(RasterizeTriangleCoverageTest, WindingDoesNotMatter) {
  // A triangle wound clockwise by a projection beyond 90 degrees must still
  // reserve its texels, or other charts get packed over it.
  const vlt::float2 a{0.1f, 0.1f}, b{0.9f, 0.2f}, c{0.3f, 0.8f};
  Image<bool> ccw(16, 16), cw(16, 16);
  RasterizeTriangleCoverage(a, b, c, 1, &ccw);
  RasterizeTriangleCoverage(a, c, b, 1, &cw);
  EXPECT_EQ(Picture(ccw), Picture(cw));
  // Two empty pictures would be equal too, so a texel well inside the triangle is checked as well.
  EXPECT_TRUE(cw.at(6, 6));
}

// The rule texel by texel: centres left of (or on) every edge moved half a
// texel outward, within the corners' box grown by half a texel.
Image<bool> ReferenceRaster(vlt::float2 p0, vlt::float2 p1, vlt::float2 p2, int w, int h) {
  Image<bool> image(w, h);
  vlt::float2 p[3] = {{w * p0.x, h * p0.y}, {w * p1.x, h * p1.y}, {w * p2.x, h * p2.y}};
  // A negative cross product means clockwise corners; swapping two of them puts the interior left
  // of each edge, which the sign test in the loop needs.
  if ((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x) < 0)
    std::swap(p[1], p[2]);
  // At a sharp corner the moved edges meet far beyond the triangle; the box cuts that tip off.
  const float lx = std::min({p[0].x, p[1].x, p[2].x}) - 0.5f, hx = std::max({p[0].x, p[1].x, p[2].x}) + 0.5f;
  const float ly = std::min({p[0].y, p[1].y, p[2].y}) - 0.5f, hy = std::max({p[0].y, p[1].y, p[2].y}) + 0.5f;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const float cx = i + 0.5f, cy = j + 0.5f;
      if (cx < lx || cx > hx || cy < ly || cy > hy) continue;
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const vlt::float2 a = p[k], b = p[(k + 1) % 3];
        if (a.x == b.x && a.y == b.y) continue;
        // The outward side of the edge from a to b is (b.y - a.y, a.x - b.x). Moving half a texel
        // along both signs lets a centre pass when its texel's square only touches the edge. An
        // edge along +x moves by -0.5 in y, and its shift in x changes nothing.
        const float ox = 0.5f * (b.y - a.y >= 0 ? 1 : -1), oy = 0.5f * (a.x - b.x >= 0 ? 1 : -1);
        const float ax = a.x + ox, ay = a.y + oy, bx = b.x + ox, by = b.y + oy;
        if (!((cy - ay) * (bx - ax) - (cx - ax) * (by - ay) >= 0)) inside = false;
      }
      image.at(i, j) = inside;
    }
  return image;
}

TEST(RasterizeTriangleCoverageTest, MatchesTheTexelByTexelRule) {
  unsigned state = 31;
  auto rnd = [&state]() {
    // The state wraps at 32 bits and its upper 24 bits fit a float exactly, giving values from
    // about -0.1 to 1.1, so some corners fall outside the image.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 1.2f - 0.1f;
  };
  for (int n = 0; n < 400; ++n) {
    vlt::float2 a{rnd(), rnd()}, b{rnd(), rnd()}, c{rnd(), rnd()};
    if (n % 3 == 0) c = {a.x + 0.001f * rnd(), b.y};  // slivers
    // Comes last so that it wins when both apply, as at n = 0 or 21.
    if (n % 7 == 0) c = b;                             // a segment
    Image<bool> image(37, 23);
    RasterizeTriangleCoverage(a, b, c, 0, &image);
    ASSERT_EQ(Picture(image), Picture(ReferenceRaster(a, b, c, 37, 23))) << n;
  }
}

TEST(RasterizeMeshCoverageTest, SkipsDegenerateTriangles) {
  Material material;
  Mesh mesh(0, &material);
  const vlt::float3 n = vlt::make_float3(0, 0, 1);
  mesh.AddVertex(vlt::make_float3(0, 0, 0), n);
  mesh.AddVertex(vlt::make_float3(1, 0, 0), n);
  mesh.AddVertex(vlt::make_float3(0, 1, 0), n);
  mesh.AddTriangle(0, {0.1f, 0.1f}, 0, {0.1f, 0.1f}, 0, {0.1f, 0.1f});  // degenerate
  mesh.AddTriangle(0, {0.6f, 0.6f}, 1, {0.9f, 0.6f}, 2, {0.6f, 0.9f});
  Image<bool> image(10, 10);
  RasterizeMeshCoverage(mesh, 0, &image);
  // The first triangle is the single point (0.1, 0.1), at a corner of this texel. The triangle
  // rasterizer marks points, so the mesh loop has to skip it.
  EXPECT_FALSE(image.at(1, 1));
  EXPECT_TRUE(image.at(7, 7));
}

TEST(ExtractEmptySpacesTest, Cases) {
  struct Case {
    const char *name;
    std::vector<std::string> coverage;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      {"all free", {"....", "....", "...."}, {{0, 0, 4, 3}}},
      {"all covered", {"###", "###", "###"}, {}},
      {"3 x 3 hole",
       {"#####", "#...#", "#...#", "#...#", "#####"},
       {{1, 1, 3, 3}}},
      {"2 x 5 hole is too narrow",
       {"####", "#..#", "#..#", "#..#", "#..#", "#..#", "####"},
       {}},
      {"two 4 x 4 holes",
       {"##########", "#....#...#", "#....#...#", "#....#...#", "#....#...#", "##########"},
       {{1, 1, 4, 4}, {6, 1, 3, 4}}},
      {"L shape: the larger part first, the rest in a later pass",
       {"......", "......", "......", "...###", "...###", "...###"},
       {{0, 0, 6, 3}, {0, 3, 3, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Box box(static_cast<int>(c.coverage[0].size()), static_cast<int>(c.coverage.size()));
    Paint(c.coverage, box.AllocateCoverage());
    ExtractEmptySpaces(3, &box);
    // The order counts too. In the L shape the upright 3 x 6 part holds 18 texels like the wide 6
    // x 3 one, so the case also fixes which goes first.
    EXPECT_EQ(box.empty_spaces(), c.expected);
    EXPECT_EQ(Picture(*box.coverage()), c.coverage);
  }
}

TEST(ExtractEmptySpacesTest, SpacesAreDisjointFreeAndLargeEnough) {
  // A ragged coverage: every space must lie on free texels, be at least
  // 3 x 3 and overlap no other.
  Box box(40, 30);
  Image<bool> *image = box.AllocateCoverage();
  unsigned state = 12345;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      state = state * 1103515245u + 12345u;
      image->at(x, y) = ((state >> 16) % 23) == 0;
    }
  const Image<bool> before = *image;
  ExtractEmptySpaces(3, &box);
  const std::vector<Rect> &spaces = box.empty_spaces();
  // Without a single space the loop would check nothing and pass.
  ASSERT_FALSE(spaces.empty());
  for (size_t i = 0; i < spaces.size(); ++i) {
    const Rect &r = spaces[i];
    EXPECT_GE(r.width, 3);
    EXPECT_GE(r.height, 3);
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) ASSERT_FALSE(image->at(x, y));
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(r.Overlaps(spaces[j]));
  }
  EXPECT_EQ(Picture(*image), Picture(before));
}

}  // namespace
}  // namespace lumo
