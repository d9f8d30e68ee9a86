#include "lumo/seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "util/math.h"

namespace lumo {
namespace {

using vlt::float2;
using vlt::float3;
using vlt::float4;

constexpr int kW = 16;
constexpr int kH = 8;

// Lightmap UV of a point given in texel units (texel x spans [x, x + 1)).
float2 At(float x, float y) { return {x / kW, y / kH}; }

// A unit quad in the plane z = 0 as two triangles sharing the diagonal
// P0-P2: T1 = (P0, P1, P2), T2 = (P0, P2, P3).
struct Quad {
  std::unique_ptr<Mesh> mesh = std::make_unique<Mesh>(0, nullptr);

  // uv1 for T1's corners, uv2 for T2's; hard: T2 gets its own copies of P0
  // and P2 with another normal.
  Quad(const std::vector<float2> &uv1, const std::vector<float2> &uv2, bool hard = false) {
    const float3 up = vlt::make_float3(0.0f, 0.0f, 1.0f);
    const float3 tilted = vlt::make_float3(0.0f, 0.6f, 0.8f);
    const int p0 = mesh->AddVertex(vlt::make_float3(0, 0, 0), up);
    const int p1 = mesh->AddVertex(vlt::make_float3(1, 0, 0), up);
    const int p2 = mesh->AddVertex(vlt::make_float3(1, 1, 0), up);
    const int p3 = mesh->AddVertex(vlt::make_float3(0, 1, 0), hard ? tilted : up);
    int q0 = p0, q2 = p2;
    if (hard) {
      q0 = mesh->AddVertex(vlt::make_float3(0, 0, 0), tilted);
      q2 = mesh->AddVertex(vlt::make_float3(1, 1, 0), tilted);
    }
    mesh->AddTriangle(p0, uv1[0], p1, uv1[1], p2, uv1[2]);
    mesh->AddTriangle(q0, uv2[0], q2, uv2[1], p3, uv2[2]);
  }
};

// Two charts: T1 on the left half of the lightmap, T2 on the right half,
// so that the diagonal is a seam from (1, 1)-(7, 7) to (9, 1)-(15, 7).
Quad TwoCharts() {
  return Quad({At(1, 1), At(7, 1), At(7, 7)}, {At(9, 1), At(15, 7), At(9, 7)});
}

Image<float4> Halves(float left, float right) {
  Image<float4> image(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float v = x < kW / 2 ? left : right;
      image.at(x, y) = {v, 0.5f * v, 0.25f * v, 0.75f};
    }
  return image;
}

// Bilinear lookup (the footprint weights are twice the bilinear ones).
float4 Lookup(const Image<float4> &image, float2 p) {
  const SeamFootprint f = ComputeSeamFootprint(p, image.width(), image.height());
  float4 sum = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) sum += 0.5f * f.weight[k] * image.at(f.x[k], f.y[k]);
  return sum;
}

// Mean red difference between the two sides along the diagonal, away
// from its ends.
float SeamMismatch(const Image<float4> &image) {
  float sum = 0.0f;
  for (int i = 1; i < 20; ++i) {
    const float t = 6.0f * static_cast<float>(i) / 20.0f;
    const float a = Lookup(image, {1.0f + t - 0.5f, 1.0f + t - 0.5f}).x;
    const float b = Lookup(image, {9.0f + t - 0.5f, 1.0f + t - 0.5f}).x;
    sum += std::fabs(a - b);
  }
  return sum / 19.0f;
}

size_t CountSeams(const Mesh &mesh) {
  std::vector<Seam> seams;
  FindSeams(mesh, &seams);
  return seams.size();
}

TEST(SeamsTest, Detection) {
  EXPECT_EQ(CountSeams(*TwoCharts().mesh), 1u);
  // One chart: the diagonal has the same UVs on both sides.
  EXPECT_EQ(CountSeams(*Quad({At(1, 1), At(7, 1), At(7, 7)}, {At(1, 1), At(7, 7), At(1, 7)}).mesh),
            0u);
  // A hard edge is never stitched, whatever its UVs.
  EXPECT_EQ(CountSeams(*Quad({At(1, 1), At(7, 1), At(7, 7)}, {At(9, 1), At(15, 7), At(9, 7)},
                             true)
                        .mesh),
            0u);

  // The seam pairs T1's half-edge P2->P0 with T2's P0->P2.
  Quad quad = TwoCharts();
  std::vector<Seam> seams;
  FindSeams(*quad.mesh, &seams);
  ASSERT_EQ(seams.size(), 1u);
  EXPECT_EQ(seams[0].first.triangle, &quad.mesh->triangles_[0]);
  EXPECT_EQ(seams[0].first.from, 2);
  EXPECT_EQ(seams[0].first.to, 0);
  EXPECT_EQ(seams[0].second.triangle, &quad.mesh->triangles_[1]);
  EXPECT_EQ(seams[0].second.from, 0);
  EXPECT_EQ(seams[0].second.to, 1);
}

TEST(SeamsTest, MatchedPairsLeaveTheSet) {
  // T1 and T2 share P0-P2 with equal UVs: no seam, and T1's half-edge is
  // gone, so T3 (running the edge as T2 does, other UVs) finds no partner.
  Quad quad({At(1, 1), At(7, 1), At(7, 7)}, {At(1, 1), At(7, 7), At(1, 7)});
  Mesh &mesh = *quad.mesh;
  mesh.AddTriangle(0, At(9, 1), 2, At(15, 7), 3, At(9, 7));
  EXPECT_EQ(CountSeams(mesh), 0u);
  // Degenerate triangles take no part.
  Quad flat = TwoCharts();
  flat.mesh->vertices_[3] = flat.mesh->vertices_[0];  // T2 collapses onto the diagonal
  EXPECT_EQ(CountSeams(*flat.mesh), 0u);
}

Scene *SceneWith(std::unique_ptr<Mesh> mesh, int lightmap_index, float resolution);

TEST(SeamsTest, SampleCountFromTheLongerSide) {
  // Sides of 1.2 and 2.5 texels.
  Quad quad({At(0, 0), At(5, 0), At(1.2f, 0)}, {At(3, 2), At(0.5f, 2), At(3, 5)});
  std::vector<Seam> seams;
  FindSeams(*quad.mesh, &seams);
  ASSERT_EQ(seams.size(), 1u);
  EXPECT_EQ(SeamSampleCount(seams[0], kW, kH), 9);

  // UVs that are not numbers, or far outside the lightmap, give no samples
  // instead of undefined conversions or millions of them.
  for (float bad : {std::nanf(""), 1e30f}) {
    Quad broken({At(0, 0), At(5, 0), At(bad, 0)}, {At(3, 2), At(0.5f, 2), At(3, 5)});
    std::vector<Seam> found;
    FindSeams(*broken.mesh, &found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(SeamSampleCount(found[0], kW, kH), 0) << bad;
    std::unique_ptr<Scene> scene(SceneWith(std::move(broken.mesh), 0, -1.0f));
    Image<float4> image = Halves(1.0f, 0.0f);
    FixSeams(*scene, 0, &image);  // must not crash; nothing to stitch
  }
}

TEST(SeamsTest, Footprints) {
  struct Case {
    float2 p;
    int x[4], y[4];
    float weight[4];
  };
  const Case cases[] = {
      // A point at a texel centre weighs only on that texel.
      {{3.0f, 2.0f}, {3, 4, 4, 3}, {2, 2, 3, 3}, {2.0f, 0.0f, 0.0f, 0.0f}},
      {{3.5f, 2.25f}, {3, 4, 4, 3}, {2, 2, 3, 3}, {0.75f, 0.75f, 0.25f, 0.25f}},
      // Past the last column the corners coincide and the weights no
      // longer sum to 2.
      {{kW - 0.5f, 1.0f}, {kW - 1, kW - 1, kW - 1, kW - 1}, {1, 1, 2, 2}, {1.0f, 1.0f, 0.0f, 0.0f}},
      {{-0.5f, -0.5f}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
  };
  for (const Case &c : cases) {
    const SeamFootprint f = ComputeSeamFootprint(c.p, kW, kH);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(f.x[k], c.x[k]) << c.p.x << "," << c.p.y << " corner " << k;
      EXPECT_EQ(f.y[k], c.y[k]) << c.p.x << "," << c.p.y << " corner " << k;
      EXPECT_FLOAT_EQ(f.weight[k], c.weight[k]) << c.p.x << "," << c.p.y << " corner " << k;
    }
  }
}

Scene *SceneWith(std::unique_ptr<Mesh> mesh, int lightmap_index, float resolution) {
  auto *scene = new Scene;
  mesh->set_lightmap_index(lightmap_index);
  mesh->lightmap_resolution_ = resolution;
  scene->AddMesh(mesh.release());
  return scene;
}

TEST(SeamsTest, StitchingMakesTheSeamContinuous) {
  std::unique_ptr<Scene> scene(SceneWith(std::move(TwoCharts().mesh), 0, -1.0f));
  Image<float4> image = Halves(1.0f, 0.0f);
  ASSERT_GT(SeamMismatch(image), 0.9f);
  FixSeams(*scene, 0, &image);
  // The least-squares balance of seam and data terms: most of the jump
  // is gone, split evenly between the sides.
  EXPECT_LT(SeamMismatch(image), 0.2f);
  EXPECT_NEAR(Lookup(image, {3.5f, 3.5f}).x + Lookup(image, {11.5f, 3.5f}).x, 1.0f, 0.02f);
  for (size_t i = 0; i < image.size(); ++i) {
    EXPECT_EQ(image[i].w, 0.75f);  // alpha is never touched
    EXPECT_GE(image[i].x, 0.0f);
    EXPECT_GE(image[i].z, 0.0f);
  }
  // Texels away from every footprint keep their values.
  EXPECT_EQ(image.at(5, 1).x, 1.0f);
  EXPECT_EQ(image.at(14, 2).x, 0.0f);
}

TEST(SeamsTest, MeshesThatAreNotStitched) {
  struct Case {
    const char *name;
    int lightmap_index;
    float resolution;
  };
  const Case cases[] = {
      {"other lightmap", 1, -1.0f},
      {"no lightmap resolution", 0, 0.0f},
      {"NaN resolution", 0, std::nanf("")},
  };
  for (const Case &c : cases) {
    std::unique_ptr<Scene> scene(SceneWith(std::move(TwoCharts().mesh), c.lightmap_index,
                                           c.resolution));
    Image<float4> image = Halves(1.0f, 0.0f);
    FixSeams(*scene, 0, &image);
    EXPECT_EQ(SeamMismatch(image), SeamMismatch(Halves(1.0f, 0.0f))) << c.name;
  }
}

TEST(SeamsTest, AgreeingSidesStayAsTheyAre) {
  // Both halves hold the same light: every seam equation already holds.
  std::unique_ptr<Scene> scene(SceneWith(std::move(TwoCharts().mesh), 0, -1.0f));
  Image<float4> image = Halves(0.3f, 0.3f);
  const Image<float4> before = image;
  FixSeams(*scene, 0, &image);
  for (size_t i = 0; i < image.size(); ++i) {
    EXPECT_NEAR(image[i].x, before[i].x, 1e-6f);
    EXPECT_NEAR(image[i].y, before[i].y, 1e-6f);
    EXPECT_NEAR(image[i].z, before[i].z, 1e-6f);
  }
}

TEST(SeamsTest, NoNegativeLight) {
  // Bright covered texels next to black uncovered ones across a seam from
  // a black chart: the weakly held black texels would be pushed below 0.
  std::unique_ptr<Scene> scene(SceneWith(std::move(TwoCharts().mesh), 0, -1.0f));
  Image<float4> image = Halves(0.0f, 0.0f);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW / 2; ++x)
      if (x >= 1 && y <= 7 && x >= y) image.at(x, y) = {20.0f, 20.0f, 20.0f, 1.0f};
  FixSeams(*scene, 0, &image);
  for (size_t i = 0; i < image.size(); ++i) {
    ASSERT_GE(image[i].x, 0.0f) << i;
    ASSERT_GE(image[i].y, 0.0f) << i;
    ASSERT_GE(image[i].z, 0.0f) << i;
  }
}

}  // namespace
}  // namespace lumo
