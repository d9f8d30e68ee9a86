#include "lumo/lightmap_layout.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "common/program.h"
#include "lumo/coverage.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"

namespace lumo {
namespace {

using lumo_test::P;

// Meshes built in code; every run of a builder gives the same scene.
class SceneBuilder {
 public:
  SceneBuilder() {
    for (int i = 0; i < 3; ++i) {
      materials_.push_back(std::make_unique<Material>());
      materials_.back()->index_ = i;
    }
  }

  Mesh *NewMesh(int material = 0) {
    meshes_.push_back(std::make_unique<Mesh>(static_cast<int>(meshes_.size()),
                                             materials_[material].get()));
    return meshes_.back().get();
  }
  std::vector<Mesh *> meshes() const {
    std::vector<Mesh *> out;
    for (const auto &m : meshes_) out.push_back(m.get());
    return out;
  }

  // Many meshes of several kinds, repeats and own resolutions included.
  void Generate(int count) {
    unsigned state = 2024;
    auto rnd = [&state]() {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < count; ++i) {
      Mesh *mesh = NewMesh(i % 3);
      const vlt::float3 o = P(10 * rnd(), 10 * rnd(), 10 * rnd());
      switch (i % 4) {
        case 0:
          lumo_test::AddCube(mesh, o, P(0.1f + rnd(), 0.1f + rnd(), 0.1f + rnd()));
          break;
        case 1:
          lumo_test::AddGrid(mesh, 4 + i % 7, 0.5f + 2 * rnd(), 0.3f * rnd(), o);
          break;
        case 2:
          lumo_test::AddCylinder(mesh, 6 + i % 9, 0.2f + rnd(), 0.5f + rnd(), o);
          break;
        default:
          lumo_test::AddCube(mesh, o, P(0.3f, 0.3f, 0.3f));
          lumo_test::AddGrid(mesh, 3, 1.0f, 0.0f, P(o.x, o.y, o.z + 2));
          break;
      }
      if (i % 5 == 0) mesh->lightmap_resolution_ = 20.0f + i % 3;
      if (i % 11 == 7) mesh->lightmap_resolution_ = 0.0f;
      // Every seventh mesh is repeated (same geometry, other material).
      if (i % 7 == 3) {
        for (int r = 0; r < 2; ++r) {
          Mesh *repeat = NewMesh((i + r + 1) % 3);
          repeat->vertices_ = mesh->vertices_;
          repeat->normals_ = mesh->normals_;
          for (const Triangle &t : mesh->triangles_) repeat->AddTriangle(t.v_[0], t.v_[1], t.v_[2]);
          repeat->SetSource(mesh);
        }
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Material>> materials_;
  std::vector<std::unique_ptr<Mesh>> meshes_;
};

// Every bit of the result: UVs, indices, rectangles and layouts.
std::string Snapshot(const std::vector<Mesh *> &meshes, const AtlasLayoutList &layouts) {
  std::string out;
  auto put = [&out](const void *p, size_t n) { out.append(static_cast<const char *>(p), n); };
  for (const Mesh *m : meshes) {
    put(m->uvs1_.data(), m->uvs1_.size() * sizeof(vlt::float2));
    put(&m->lightmap_index_, sizeof(m->lightmap_index_));
    put(&m->lightmap_uv_scale_, sizeof(vlt::float2));
    put(&m->lightmap_uv_offset_, sizeof(vlt::float2));
  }
  for (const auto &l : layouts) {
    put(&l->width, sizeof(int));
    put(&l->height, sizeof(int));
    for (const Box *b : l->boxes) {
      const int v[4] = {b->absolute_x(), b->absolute_y(), b->width_, b->height_};
      put(v, sizeof(v));
      for (const Rect &r : b->empty_spaces()) put(&r, sizeof(r));
    }
  }
  return out;
}

// No two charts of a lightmap overlap and every chart lies in its lightmap:
// the boxes' coverage is disjoint and right of the reserved column, and
// every texel a triangle touches belongs to the box that holds the
// triangle's centre.
void ExpectSoundLayout(const std::vector<Mesh *> &meshes, const AtlasLayoutList &layouts) {
  for (size_t li = 0; li < layouts.size(); ++li) {
    SCOPED_TRACE(testing::Message() << "lightmap " << li);
    const AtlasLayout &layout = *layouts[li];
    const int w = layout.width, h = layout.height;
    ASSERT_GT(w, 1);
    ASSERT_GT(h, 0);
    std::vector<int> owner(static_cast<size_t>(w) * h, -1);
    int overlaps = 0;
    for (size_t k = 0; k < layout.boxes.size(); ++k) {
      const Box *b = layout.boxes[k];
      const int x0 = b->absolute_x(), y0 = b->absolute_y();
      ASSERT_GE(x0, 1);
      ASSERT_GE(y0, 0);
      ASSERT_LE(x0 + b->width_, w);
      ASSERT_LE(y0 + b->height_, h);
      for (int y = 0; y < b->height_; ++y)
        for (int x = 0; x < b->width_; ++x) {
          if (!b->IsCovered(x, y)) continue;
          int &o = owner[static_cast<size_t>(y0 + y) * w + x0 + x];
          if (o != -1) ++overlaps;
          o = static_cast<int>(k);
        }
    }
    EXPECT_EQ(overlaps, 0);

    Image<bool> scratch(w, h);
    int strays = 0, triangles = 0;
    for (const Mesh *m : meshes) {
      if (m->lightmap_index_ != static_cast<int>(li)) continue;
      for (const Triangle &t : m->triangles_) {
        if (t.IsDegenerate()) continue;
        ++triangles;
        const vlt::float2 *uv = &m->uvs1_[3 * t.index_];
        float lo_u = 1, lo_v = 1, hi_u = 0, hi_v = 0;
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(uv[k].x >= 0.0f && uv[k].x <= 1.0f && uv[k].y >= 0.0f && uv[k].y <= 1.0f);
          lo_u = std::min(lo_u, uv[k].x);
          hi_u = std::max(hi_u, uv[k].x);
          lo_v = std::min(lo_v, uv[k].y);
          hi_v = std::max(hi_v, uv[k].y);
        }
        const float cu = (uv[0].x + uv[1].x + uv[2].x) / 3 * w;
        const float cv = (uv[0].y + uv[1].y + uv[2].y) / 3 * h;
        const int home = owner[static_cast<size_t>(cv) * w + static_cast<int>(cu)];
        EXPECT_NE(home, -1);
        RasterizeTriangleCoverage(uv[0], uv[1], uv[2], 0, &scratch);
        const int x0 = std::max(0, static_cast<int>(lo_u * w) - 2);
        const int x1 = std::min(w - 1, static_cast<int>(hi_u * w) + 2);
        const int y0 = std::max(0, static_cast<int>(lo_v * h) - 2);
        const int y1 = std::min(h - 1, static_cast<int>(hi_v * h) + 2);
        for (int y = y0; y <= y1; ++y)
          for (int x = x0; x <= x1; ++x) {
            if (!scratch.at(x, y)) continue;
            scratch.at(x, y) = false;
            if (owner[static_cast<size_t>(y) * w + x] != home) ++strays;
          }
      }
    }
    EXPECT_GT(triangles, 0);
    EXPECT_EQ(strays, 0);
  }
}

LightmapUvResult Layout(const SceneBuilder &scene, AtlasLayoutList *layouts, int max_size = 4096,
                        float resolution = 100.0f, float angle = 66.0f) {
  return ComputeLightmapUvs(max_size, resolution, angle, 1, scene.meshes(), layouts);
}

TEST(ComputeLightmapUvsTest, CubeAndQuad) {
  SceneBuilder scene;
  lumo_test::AddCube(scene.NewMesh(), P(0, 0, 0), P(1, 1, 1));
  AtlasLayoutList layouts;
  ASSERT_TRUE(Layout(scene, &layouts).ok);
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->boxes.size(), 6u);
  for (const Box *b : layouts[0]->boxes) {
    EXPECT_EQ(b->width_, 102);
    EXPECT_EQ(b->height_, 102);
  }
  EXPECT_EQ(scene.meshes()[0]->lightmap_index_, 0);
  ExpectSoundLayout(scene.meshes(), layouts);

  SceneBuilder quad_scene;
  lumo_test::AddQuad(quad_scene.NewMesh(), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0),
                     P(0, 0, 1));
  AtlasLayoutList quad_layouts;
  ASSERT_TRUE(Layout(quad_scene, &quad_layouts).ok);
  ASSERT_EQ(quad_layouts.size(), 1u);
  ASSERT_EQ(quad_layouts[0]->boxes.size(), 1u);
  // One 102 x 102 box right of the reserved column: the lightmap is the
  // extent of its boxes, not the maximum size.
  EXPECT_EQ(quad_layouts[0]->width, 103);
  EXPECT_EQ(quad_layouts[0]->height, 102);
  ExpectSoundLayout(quad_scene.meshes(), quad_layouts);
}

TEST(ComputeLightmapUvsTest, MeshesWithoutChartsAreLeftAlone) {
  SceneBuilder scene;
  scene.NewMesh();  // no triangles
  Mesh *off = scene.NewMesh();
  lumo_test::AddCube(off, P(0, 0, 0), P(1, 1, 1));
  off->lightmap_resolution_ = 0.0f;
  Mesh *nan = scene.NewMesh();
  lumo_test::AddCube(nan, P(0, 0, 0), P(1, 1, 1));
  nan->lightmap_resolution_ = std::nanf("");
  AtlasLayoutList layouts;
  const LightmapUvResult result = Layout(scene, &layouts);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(layouts.empty());
  for (const Mesh *m : scene.meshes()) {
    EXPECT_EQ(m->lightmap_index_, -1);
    EXPECT_TRUE(m->uvs1_.empty());
  }
}

TEST(ComputeLightmapUvsTest, ResolutionFallback) {
  // A 1 x 1 quad needs ceil(r) + 2 texels a side; with lightmaps of 64 the
  // width may be at most 63 (column 0 is reserved), so r = 61 is the best.
  struct Case {
    const char *name;
    float own_resolution;  // of a second quad; -1 follows the search
    int best;
  };
  const Case cases[] = {
      {"single quad", -1.0f, 61},
      {"a small own resolution still fits", 10.0f, 61},
      {"an own resolution that never fits", 300.0f, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SceneBuilder scene;
    lumo_test::AddQuad(scene.NewMesh(), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
    Mesh *second = scene.NewMesh(1);
    lumo_test::AddQuad(second, P(5, 0, 0), P(5.25f, 0, 0), P(5.25f, 0.25f, 0), P(5, 0.25f, 0),
                       P(0, 0, 1));
    second->lightmap_resolution_ = c.own_resolution;
    AtlasLayoutList layouts;
    const LightmapUvResult result = Layout(scene, &layouts, 64, 100.0f);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.best, c.best);
    EXPECT_TRUE(layouts.empty());
  }

  // The best resolution does fit.
  SceneBuilder scene;
  lumo_test::AddQuad(scene.NewMesh(), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
  AtlasLayoutList layouts;
  ASSERT_TRUE(Layout(scene, &layouts, 64, 61.0f).ok);
  EXPECT_EQ(layouts[0]->width, 64);

  // Requested resolutions with no trial or a single trial at 0.
  for (float requested : {0.0f, -3.0f, 1.5f}) {
    SceneBuilder big;
    lumo_test::AddQuad(big.NewMesh(), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
    big.meshes()[0]->lightmap_resolution_ = 500.0f;
    AtlasLayoutList none;
    const LightmapUvResult r = Layout(big, &none, 64, requested);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.best, 0);
  }
}

TEST(ComputeLightmapUvsTest, HugeChartFailsTheAttemptBeforeAnyCoverageIsMade) {
  // A 1 km terrain at 100 texels per metre would need 10^10 coverage texels
  // per trial; the attempt must fail on the chart's size instead and the
  // search must still find the best resolution (4: 4000 + 2 <= 4095).
  SceneBuilder scene;
  lumo_test::AddGrid(scene.NewMesh(), 2, 1000.0f, 0.0f, P(0, 0, 0));
  AtlasLayoutList layouts;
  const LightmapUvResult result = Layout(scene, &layouts, 4096, 100.0f);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.best, 4);
}

TEST(ComputeLightmapUvsTest, CoverageBeyondTheImageLimitFailsTheAttempt) {
  // A 1 x 1 quad at its own resolution 20000 is a box of 20002 texels a
  // side: it passes the size check of large atlases, but its coverage would
  // exceed 16384 x 16384 texels. Every trial fails (the mesh's own
  // resolution never changes) instead of the process.
  struct Case {
    const char *name;
    int max_size;
    bool repeated;  // placed through a composite box
  };
  const Case cases[] = {
      {"chart box", std::numeric_limits<int>::max(), false},
      {"composite box", 1 << 15, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SceneBuilder scene;
    Mesh *mesh = scene.NewMesh();
    lumo_test::AddQuad(mesh, P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
    mesh->lightmap_resolution_ = 20000.0f;
    if (c.repeated) {
      Mesh *repeat = scene.NewMesh(1);
      repeat->vertices_ = mesh->vertices_;
      repeat->normals_ = mesh->normals_;
      for (const Triangle &t : mesh->triangles_) repeat->AddTriangle(t.v_[0], t.v_[1], t.v_[2]);
      repeat->SetSource(mesh);
    }
    AtlasLayoutList layouts;
    const LightmapUvResult result = Layout(scene, &layouts, c.max_size, 100.0f);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.best, 0);
    EXPECT_TRUE(layouts.empty());
  }
}

// In a process whose address space ends 32 MiB above what it holds, the
// 8002 x 8002 coverage of a 1 x 1 quad at resolution 8000 cannot be
// allocated. 0 when that attempt failed and the search found a smaller
// resolution that fits.
int LayoutUnderMemoryLimit() {
  SceneBuilder scene;
  lumo_test::AddQuad(scene.NewMesh(), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
  long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) return 3;
  std::fclose(statm);
  const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = held + (rlim_t(32) << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  AtlasLayoutList layouts;
  const LightmapUvResult result = Layout(scene, &layouts, 16384, 8000.0f);
  return !result.ok && result.best > 0 && result.best < 8000 ? 0 : 2;
}

TEST(ComputeLightmapUvsDeathTest, CoverageMemoryCannotHoldFailsTheAttempt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves the address space a limit would cut";
#else
  EXPECT_EXIT(std::_Exit(LayoutUnderMemoryLimit()), testing::ExitedWithCode(0), "");
#endif
}

TEST(ComputeLightmapUvsTest, RepeatsShareTheCompositeBoxOfTheirSource) {
  SceneBuilder scene;
  Mesh *source = scene.NewMesh(0);
  lumo_test::AddCube(source, P(0, 0, 0), P(1, 1, 1));
  Mesh *repeat = scene.NewMesh(1);
  repeat->vertices_ = source->vertices_;
  repeat->normals_ = source->normals_;
  for (const Triangle &t : source->triangles_) repeat->AddTriangle(t.v_[0], t.v_[1], t.v_[2]);
  repeat->SetSource(source);
  AtlasLayoutList layouts;
  ASSERT_TRUE(Layout(scene, &layouts, 1024, 20.0f).ok);
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->composite_boxes.size(), 2u);
  EXPECT_EQ(layouts[0]->boxes.size(), 12u);
  ASSERT_EQ(repeat->uvs1_.size(), source->uvs1_.size());
  EXPECT_EQ(repeat->lightmap_index_, 0);
  const float w = static_cast<float>(layouts[0]->width), h = static_cast<float>(layouts[0]->height);
  for (const Mesh *m : {source, repeat}) {
    EXPECT_FLOAT_EQ(m->lightmap_uv_scale_.x, 1024.0f / w);
    EXPECT_FLOAT_EQ(m->lightmap_uv_scale_.y, 1024.0f / h);
  }
  // Same UVs up to the offset of each mesh's composite box.
  const vlt::float2 shift = {repeat->lightmap_uv_offset_.x - source->lightmap_uv_offset_.x,
                             repeat->lightmap_uv_offset_.y - source->lightmap_uv_offset_.y};
  EXPECT_TRUE(shift.x != 0.0f || shift.y != 0.0f);
  for (size_t k = 0; k < source->uvs1_.size(); ++k) {
    EXPECT_NEAR(repeat->uvs1_[k].x - source->uvs1_[k].x, shift.x, 1e-5f);
    EXPECT_NEAR(repeat->uvs1_[k].y - source->uvs1_[k].y, shift.y, 1e-5f);
  }
  ExpectSoundLayout(scene.meshes(), layouts);
}

TEST(ComputeLightmapUvsTest, GeneratedSceneIsSoundAndIdenticalAcrossRuns) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    SceneBuilder scene;
    scene.Generate(60);
    AtlasLayoutList layouts;
    ASSERT_TRUE(Layout(scene, &layouts, 512, 40.0f).ok);
    ASSERT_GT(layouts.size(), 1u);  // several lightmaps
    const std::string snap = Snapshot(scene.meshes(), layouts);
    if (run == 0) {
      ExpectSoundLayout(scene.meshes(), layouts);
      first = snap;
    } else {
      EXPECT_TRUE(snap == first);
    }
  }
}

TEST(ComputeLightmapUvsTest, ProjectionBeyondNinetyDegreesKeepsChartsApart) {
  // At 180 degrees one direction serves a whole closed mesh: back faces are
  // projected clockwise and must still reserve their texels.
  SceneBuilder scene;
  Mesh *mesh = scene.NewMesh();
  lumo_test::AddCylinder(mesh, 12, 1.0f, 1.0f, P(0, 0, 0));
  lumo_test::AddCube(scene.NewMesh(), P(3, 0, 0), P(1, 1, 1));
  for (float angle : {120.0f, 180.0f}) {
    SCOPED_TRACE(angle);
    AtlasLayoutList layouts;
    ASSERT_TRUE(Layout(scene, &layouts, 1024, 30.0f, angle).ok);
    ExpectSoundLayout(scene.meshes(), layouts);
  }
}

TEST(ComputeLightmapUvsTest, ExampleRoomIsIdenticalAcrossRuns) {
  const std::string dir = lumo_test::ExampleRoom();
  ASSERT_FALSE(dir.empty());
  std::string first;
  for (int run = 0; run < 2; ++run) {
    Scene scene;
    ReadScene(ScenePaths(dir), &scene);
    AtlasLayoutList layouts;
    ASSERT_TRUE(ComputeLightmapUvs(4096, 100.0f, 66.0f, 1, scene.meshes(), &layouts).ok);
    ASSERT_FALSE(layouts.empty());
    const std::string snap = Snapshot(scene.meshes(), layouts);
    if (run == 0) {
      ExpectSoundLayout(scene.meshes(), layouts);
      first = snap;
    } else {
      EXPECT_TRUE(snap == first);
    }
  }
}

}  // namespace
}  // namespace lumo
