#include "lumo/texture_atlases.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/lying_images.h"
#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/file_io.h"
#include "lumo/options.h"
#include "lumo/scene_json.h"

namespace lumo {
namespace {

using buffer_files::FileExists;
using buffer_files::MakeTempDir;
using buffer_files::RawScene;
using buffer_files::ReadBytes;
using buffer_files::WriteBytes;

TEST(AtlasEntrySize, ScaledClampedAndNeverUpscaled) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float resolution, scale;
    int image, expected;
  } cases[] = {
      {700, 0.5f, 1024, 350},   // a 352 x 352 box
      {700, 4, 1024, 1024},     // never larger than the image
      {700, 10, 4096, 2046},    // a 2048 x 2048 box at most
      {700, 2.923f, 4096, 2046},
      {700, 2.92f, 4096, 2044},
      {700, 0, 64, 1},          // below one texel
      {700, 1e-4f, 64, 1},
      {700, -3, 64, 1},
      {700, nan, 64, 1},
      {700, 1e30f, 4096, 2046},  // beyond the int range
      {std::numeric_limits<float>::infinity(), 1, 4096, 2046},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(AtlasEntrySize(c.resolution, c.scale, c.image), c.expected)
        << c.resolution << " x " << c.scale << " for " << c.image;
  }
  EXPECT_EQ(NextPowerOfTwo(0), 1);
  EXPECT_EQ(NextPowerOfTwo(1), 1);
  EXPECT_EQ(NextPowerOfTwo(258), 512);
  EXPECT_EQ(NextPowerOfTwo(512), 512);
}

// Boxes of the given sizes packed into 4096 atlases, then shrunk; the
// result as (width, height, boxes) per layout.
struct Packed {
  std::vector<Box *> boxes;
  AtlasLayoutList layouts;
};

Packed PackAndShrink(const std::vector<std::pair<int, int>> &sizes) {
  Packed p;
  for (const auto &s : sizes) p.boxes.push_back(new Box(s.first, s.second));
  EXPECT_TRUE(PackBoxes(p.boxes, 4096, &p.layouts));
  ShrinkAtlases(&p.layouts);
  return p;
}

TEST(ShrinkAtlases, SplitsIntoAtMostThreeHalfSizeAtlases) {
  {
    // One row of 774 x 258 at first; three atlases of side 512, because a
    // 258 box cannot go into 256.
    Packed p = PackAndShrink({{258, 258}, {258, 258}, {258, 258}});
    ASSERT_EQ(p.layouts.size(), 3u);
    std::set<Box *> seen;
    for (const auto &layout : p.layouts) {
      EXPECT_EQ(layout->width, 258);
      EXPECT_EQ(layout->height, 258);
      EXPECT_EQ(NextPowerOfTwo(std::max(layout->width, layout->height)), 512);
      ASSERT_EQ(layout->boxes.size(), 1u);
      EXPECT_EQ(layout->boxes[0]->x_, 0);
      EXPECT_EQ(layout->boxes[0]->y_, 0);
      seen.insert(layout->boxes[0]);
    }
    // The very boxes that went in, each once.
    EXPECT_EQ(seen, std::set<Box *>(p.boxes.begin(), p.boxes.end()));
  }
  {
    // Three times a quarter of the area cannot hold it: kept whole.
    Packed p = PackAndShrink({{2048, 2048}});
    ASSERT_EQ(p.layouts.size(), 1u);
    EXPECT_EQ(p.layouts[0]->width, 2048);
    EXPECT_EQ(p.layouts[0]->boxes, p.boxes);
  }
  {
    // A row of four 64 squares (256 x 64) folds into one 128 square and
    // stops there (three 64 atlases cannot hold four boxes' area).
    Packed p = PackAndShrink({{64, 64}, {64, 64}, {64, 64}, {64, 64}});
    ASSERT_EQ(p.layouts.size(), 1u);
    EXPECT_EQ(p.layouts[0]->width, 128);
    EXPECT_EQ(p.layouts[0]->height, 128);
    EXPECT_EQ(std::set<Box *>(p.layouts[0]->boxes.begin(), p.layouts[0]->boxes.end()),
              std::set<Box *>(p.boxes.begin(), p.boxes.end()));
  }
}

TEST(ExtendBoxBorder, RepeatsEdgeAndCornerTexels) {
  Image<vlt::float4> image(2, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) image.at(x, y) = {float(x), float(y), 1.0f, 0.5f};
  }
  for (int n : {1, 2}) {
    Image<vlt::float4> atlas(8, 9);
    Box inner(2, 3);
    inner.x_ = 3, inner.y_ = 2;
    CopyBoxImage(image, inner, &atlas);
    ExtendBoxBorder(inner, n, &atlas);
    for (int y = 0; y < atlas.height(); ++y) {
      for (int x = 0; x < atlas.width(); ++x) {
        const bool in_ring = x >= 3 - n && x < 5 + n && y >= 2 - n && y < 5 + n;
        const vlt::float4 got = atlas.at(x, y);
        const vlt::float4 want =
            in_ring ? image.at(std::min(std::max(x - 3, 0), 1), std::min(std::max(y - 2, 0), 2))
                    : vlt::float4{0, 0, 0, 0};
        EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w)
            << "n " << n << " at " << x << ", " << y;
      }
    }
  }
  // A box at the atlas edge: the border outside the atlas is dropped.
  Image<RgbPixel> rgb(2, 2), small(3, 3);
  rgb.at(1, 1) = {1, 2, 3};
  Box corner(2, 2);
  corner.x_ = 0, corner.y_ = 0;
  CopyBoxImage(rgb, corner, &small);
  ExtendBoxBorder(corner, 2, &small);
  EXPECT_EQ(small.at(2, 2).b, 3.0f);
  EXPECT_EQ(small.at(2, 0).b, 0.0f);
}

TEST(TextureScales, LargestScalePerTextureAndExclusions) {
  Scene scene;
  Texture *shared = new Texture("shared", false, "s.png", "s.png");
  Texture *tiled = new Texture("tiled", false, "t.png", "t.png");
  Texture *rough = new Texture("rough", false, "r.png", "r.png");
  for (Texture *t : {shared, tiled, rough}) scene.AddTexture(t);
  Material *m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = new Material;
    m[i]->index_ = i;
    scene.AddMaterial(m[i]);
  }
  m[0]->base_color_texture_ = shared;
  m[1]->base_color_texture_ = shared;
  m[2]->base_color_texture_ = tiled;
  m[3]->base_color_texture_ = rough;
  m[3]->bump_texture_ = rough;
  UvScaleMap uv_scales = {{m[0], {1, 3}}, {m[1], {2, 1}}, {m[2], {1, 1}}, {m[3], {1, 1}}};

  TextureScaleMap scales;
  GatherTextureScales(uv_scales, &scales);
  Mesh *inside = new Mesh(0, m[2]);
  inside->uvs0_ = {{0, 0}, {1, 1}};
  Mesh *outside = new Mesh(1, m[2]);
  outside->uvs0_ = {{0, 0}, {1.5f, 1}};
  Mesh *bumpy = new Mesh(2, m[3]);
  for (Mesh *mesh : {inside, bumpy}) scene.AddMesh(mesh);
  MarkExcludedTextures({inside, bumpy}, &scales);
  EXPECT_FALSE(scales.at(tiled).excluded);
  MarkExcludedTextures({outside}, &scales);
  delete outside;

  EXPECT_EQ(scales.at(shared).scale.x, 2.0f);
  EXPECT_EQ(scales.at(shared).scale.y, 3.0f);
  EXPECT_FALSE(scales.at(shared).excluded);
  EXPECT_TRUE(scales.at(tiled).excluded);
  EXPECT_TRUE(scales.at(rough).excluded);
}

// The atlas mode end to end.

lumo_test::ProgramRun MakeAtlases(const std::string &dir) {
  return lumo_test::RunLumobake({"--make-atlases", dir});
}

// Distinct 8-bit values in no symmetric pattern, so that a flip, a shift or
// a transposition shows.
float Texel(int x, int y, int c) { return float((x * 37 + y * 91 + c * 53 + x * y * 7) % 256) / 255; }

void WriteRgb(const std::string &path, int w, int h) {
  Image<RgbPixel> image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image.at(x, y) = {Texel(x, y, 0), Texel(x, y, 1), Texel(x, y, 2)};
  }
  ASSERT_TRUE(WriteImage(image, false, true, false, path));
}

void WriteRgba(const std::string &path, int w, int h) {
  Image<vlt::float4> image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.at(x, y) = {Texel(x, y, 0), Texel(x, y, 1), Texel(x, y, 2), 0.25f + 0.75f * Texel(x, y, 3)};
    }
  }
  ASSERT_TRUE(WriteImage(image, false, true, false, path));
}

// Unknown keys at every level must survive the rewrite.
const char kAtlasSceneJson[] = R"({
  "generator": "atlas test",
  "materials": [
    {"name": "A", "extra": {"k": [1, 2]}, "baseColorTexture": {"id": "a", "rawExt": "png", "custom": "x"}},
    {"name": "B", "baseColorTexture": {"id": "b", "rawExt": "png"}},
    {"name": "C", "baseColorTexture": {"id": "c", "rawExt": "png", "alpha": true}},
    {"name": "D", "baseColorTexture": {"id": "d", "rawExt": "png"}},
    {"name": "E", "baseColorTexture": {"id": "e", "rawExt": "png"}},
    {"name": "F", "roughnessTexture": {"id": "e", "rawExt": "png"}},
    {"name": "G", "baseColorTexture": {"id": "missing", "rawExt": "png"}},
    {"name": "H", "baseColorTexture": {"id": "b", "rawExt": "png"}}
  ]
})";

// Mesh k uses material k: a square of the given side in the plane z = k
// whose UVs span [0, uv]^2.
// In dir, or in a new directory when dir is empty.
std::string WriteAtlasScene(std::string dir = "") {
  if (dir.empty()) dir = MakeTempDir();
  WriteBytes(dir + "/scene.json", kAtlasSceneJson);
  const float squares[][2] = {{0.0505f, 1}, {1, 1}, {0.0205f, 1}, {1.1f, 1.5f},
                              {1.2f, 1},  {1.3f, 1}, {1.4f, 1}, {1.5f, 1}};
  RawScene raw;
  for (int k = 0; k < 8; ++k) {
    const float s = squares[k][0], uv = squares[k][1], z = float(k);
    raw.AddMesh(k + 1, k, {0, 0, z, s, 0, z, s, s, z, 0, s, z}, {0, 0, uv, 0, uv, uv, 0, uv},
                {0, 1, 2, 0, 2, 3}, true);
  }
  raw.Write(dir);
  const std::string textures = dir + "/raw/textures";
  mkdir(textures.c_str(), 0755);
  WriteRgb(textures + "/a.png", 64, 64);   // 0.0505 m at 700 per m: 35
  WriteRgb(textures + "/b.png", 16, 8);    // stays 16 x 8
  WriteRgba(textures + "/c.png", 32, 32);  // 0.0205 m: 14
  WriteRgb(textures + "/d.png", 8, 8);     // UVs reach 1.5
  WriteRgb(textures + "/e.png", 8, 8);     // also a roughness texture
  return dir;
}

rapidjson::Document ParseJson(const std::string &path) {
  rapidjson::Document doc;
  doc.Parse(ReadBytes(path).c_str());
  EXPECT_FALSE(doc.HasParseError()) << path;
  return doc;
}

struct Placement {
  std::string atlas;
  int x, y, w, h;
};

// Reads a texture object's placement in texels of an atlas of the given side.
bool ReadPlacement(const rapidjson::Value &texture, int side, Placement *p) {
  if (!texture.HasMember("atlasId")) return false;
  p->atlas = texture["atlasId"].GetString();
  const rapidjson::Value &offset = texture["atlasOffset"], &scale = texture["atlasScale"];
  p->x = int(std::lround(offset[0].GetDouble() * side));
  p->y = int(std::lround(offset[1].GetDouble() * side));
  p->w = int(std::lround(scale[0].GetDouble() * side));
  p->h = int(std::lround(scale[1].GetDouble() * side));
  return true;
}

// The entry must equal the source flipped and resized, up to the 8-bit
// rounding of the atlas file, and its one-texel ring must repeat its edge.
template <typename T>
void ExpectEntry(const Image<T> &atlas, const std::string &source, const Placement &p,
                 const char *name) {
  std::unique_ptr<Image<T>> expected = ReadImage<T>(source);
  ASSERT_TRUE(expected) << name;
  expected->FlipVertically();
  if (expected->width() != p.w || expected->height() != p.h) expected = expected->Resize(p.w, p.h);
  ASSERT_TRUE(expected) << name;
  const int channels = sizeof(T) / sizeof(float);
  float worst = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const float *want = reinterpret_cast<const float *>(&expected->at(x, y));
      const float *got = reinterpret_cast<const float *>(&atlas.at(p.x + x, p.y + y));
      for (int c = 0; c < channels; ++c) {
        const float clamped = std::min(std::max(want[c], 0.0f), 1.0f);
        worst = std::max(worst, std::fabs(got[c] - clamped));
      }
    }
  }
  EXPECT_LE(worst, 1.01f / 255) << name;
  for (int y = -1; y <= p.h; ++y) {
    for (int x = -1; x <= p.w; ++x) {
      if (x >= 0 && x < p.w && y >= 0 && y < p.h) continue;
      const int ex = std::min(std::max(x, 0), p.w - 1), ey = std::min(std::max(y, 0), p.h - 1);
      EXPECT_EQ(0, std::memcmp(&atlas.at(p.x + x, p.y + y), &atlas.at(p.x + ex, p.y + ey), sizeof(T)))
          << name << " border at " << x << ", " << y;
    }
  }
}

TEST(MakeAtlasesMode, PacksQualifyingTexturesAndRecordsPlacements) {
  const std::string dir = WriteAtlasScene();
  lumo_test::ProgramRun run = MakeAtlases(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const std::string atlases = dir + "/raw/textures/atlases";
  std::unique_ptr<Image<RgbPixel>> opaque = ReadImage<RgbPixel>(atlases + "/o0.png");
  std::unique_ptr<Image<vlt::float4>> transparent = ReadImage<vlt::float4>(atlases + "/t0.png");
  ASSERT_TRUE(opaque);
  ASSERT_TRUE(transparent);
  EXPECT_FALSE(FileExists(atlases + "/o1.png"));
  EXPECT_FALSE(FileExists(atlases + "/t1.png"));
  // 37 x 37 and 18 x 10 boxes side by side: 55 wide.
  EXPECT_EQ(opaque->width(), 64);
  EXPECT_EQ(opaque->height(), 64);
  EXPECT_EQ(transparent->width(), 16);
  EXPECT_EQ(transparent->height(), 16);

  rapidjson::Document doc = ParseJson(dir + "/scene.json");
  ASSERT_TRUE(doc.HasMember("atlases"));
  const rapidjson::Value &list = doc["atlases"];
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_STREQ(list[0]["id"].GetString(), "atlases/o0");
  EXPECT_STREQ(list[0]["rawExt"].GetString(), "png");
  EXPECT_FALSE(list[0]["alpha"].GetBool());
  EXPECT_STREQ(list[1]["id"].GetString(), "atlases/t0");
  EXPECT_TRUE(list[1]["alpha"].GetBool());

  const rapidjson::Value &materials = doc["materials"];
  const std::string textures = dir + "/raw/textures/";
  Placement p;
  ASSERT_TRUE(ReadPlacement(materials[0]["baseColorTexture"], 64, &p));
  EXPECT_EQ(p.atlas, "atlases/o0");
  EXPECT_EQ(p.w, 35);
  EXPECT_EQ(p.h, 35);
  ExpectEntry(*opaque, textures + "a.png", p, "a");
  ASSERT_TRUE(ReadPlacement(materials[1]["baseColorTexture"], 64, &p));
  EXPECT_EQ(p.atlas, "atlases/o0");
  EXPECT_EQ(p.w, 16);
  EXPECT_EQ(p.h, 8);
  ExpectEntry(*opaque, textures + "b.png", p, "b");
  // A second material naming the same texture gets the same placement.
  Placement again;
  ASSERT_TRUE(ReadPlacement(materials[7]["baseColorTexture"], 64, &again));
  EXPECT_EQ(again.x, p.x);
  EXPECT_EQ(again.y, p.y);
  ASSERT_TRUE(ReadPlacement(materials[2]["baseColorTexture"], 16, &p));
  EXPECT_EQ(p.atlas, "atlases/t0");
  EXPECT_EQ(p.w, 14);
  ExpectEntry(*transparent, textures + "c.png", p, "c");
  // Tiled, also used as roughness, and unreadable: not atlased.
  for (int i : {3, 4, 6}) {
    EXPECT_FALSE(ReadPlacement(materials[i]["baseColorTexture"], 64, &p)) << i;
  }
  EXPECT_FALSE(materials[5]["roughnessTexture"].HasMember("atlasId"));

  EXPECT_STREQ(doc["generator"].GetString(), "atlas test");
  EXPECT_EQ(materials[0]["extra"]["k"][1].GetInt(), 2);
  EXPECT_STREQ(materials[0]["baseColorTexture"]["custom"].GetString(), "x");

  // A second run over its own output gives the same files.
  const std::string files[] = {dir + "/scene.json", atlases + "/o0.png", atlases + "/t0.png"};
  std::vector<std::string> first;
  for (const std::string &f : files) first.push_back(ReadBytes(f));
  run = MakeAtlases(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(ReadBytes(files[i]), first[i]) << files[i];
}

TEST(MakeAtlasesMode, ExampleRoomAtlasesOnlyItsFittingTexture) {
  const std::string source = std::string(LUMO_SOURCE_DIR) + "/examples/room";
  ASSERT_FALSE(lumo_test::ExampleRoom().empty());
  const std::string dir = MakeTempDir();
  lumo_test::CopyDirectory(source, dir);
  lumo_test::ProgramRun run = MakeAtlases(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The plaster tiles every 2 units and stays out; the boxes' paint fits
  // the unit square and gets the one atlas.
  EXPECT_TRUE(FileExists(dir + "/raw/textures/atlases/o0.png"));
  rapidjson::Document doc = ParseJson(dir + "/scene.json");
  ASSERT_TRUE(doc.HasMember("atlases"));
  EXPECT_EQ(doc["atlases"].Size(), 1u);
  EXPECT_FALSE(doc["materials"][0]["baseColorTexture"].HasMember("atlasId"));
  EXPECT_TRUE(doc["materials"][1]["baseColorTexture"].HasMember("atlasId"));
  EXPECT_STREQ(doc["generator"].GetString(), "scripts/make_example_room.py");
}

TEST(MakeAtlasesMode, FailedAtlasWriteLeavesSceneJsonUntouched) {
  struct Case {
    const char *name;
    // Puts something in the way of the atlas files.
    void (*obstruct)(const std::string &atlases);
  } cases[] = {
      {"atlas directory is a file",
       [](const std::string &atlases) { WriteBytes(atlases, "not a directory"); }},
      {"atlas file is a directory",
       [](const std::string &atlases) {
         mkdir(atlases.c_str(), 0755);
         mkdir((atlases + "/o0.png").c_str(), 0755);
       }},
  };
  for (const Case &c : cases) {
    const std::string dir = WriteAtlasScene();
    const std::string atlases = dir + "/raw/textures/atlases";
    c.obstruct(atlases);
    const std::string before = ReadBytes(dir + "/scene.json");
    lumo_test::ProgramRun run = MakeAtlases(dir);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_NE(run.err.find("Failed to write texture atlas " + atlases + "/"), std::string::npos)
        << c.name << ": " << run.err;
    EXPECT_EQ(ReadBytes(dir + "/scene.json"), before) << c.name;
    // Nothing staged is left behind, and no atlas is half in place.
    std::string names;
    if (std::filesystem::is_directory(atlases)) {
      for (const auto &entry : std::filesystem::directory_iterator(atlases)) {
        names += entry.path().filename().string() + "\n";
      }
    }
    EXPECT_EQ(names.find(".part"), std::string::npos) << c.name << ": " << names;
    EXPECT_EQ(names.find(".tmp"), std::string::npos) << c.name << ": " << names;
    EXPECT_EQ(names.find("t0.png"), std::string::npos) << c.name << ": " << names;
  }
}

// Textures whose small files claim 16384 x 16384 pixels: an 8-bit one fits
// the read budget and, unreadable, is left out; a 16-bit one would be read
// as half floats beyond the budget and ends the run with one error line
// before anything is written. Neither run comes near the 4 GiB of a float
// copy.
TEST(MakeAtlasesMode, LyingTextureHeaders) {
  {
    const std::string dir = WriteAtlasScene();
    ASSERT_TRUE(lumo_test::WriteLyingPng(dir + "/raw/textures/a.png", 3, 16384, 16384));
    lumo_test::ProgramRun run = MakeAtlases(dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const rapidjson::Document doc = ParseJson(dir + "/scene.json");
    EXPECT_FALSE(doc["materials"][0]["baseColorTexture"].HasMember("atlasId"));
    EXPECT_TRUE(doc["materials"][1]["baseColorTexture"].HasMember("atlasId"));
  }
  {
    const std::string dir = WriteAtlasScene();
    const std::string texture = dir + "/raw/textures/c.png";
    ASSERT_TRUE(
        lumo_test::WriteLyingPng(texture, 4, 16384, 16384, OIIO::TypeDesc::UINT16));
    const std::string before = ReadBytes(dir + "/scene.json");
    lumo_test::ProgramRun run = MakeAtlases(dir);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("[Error] Texture " + texture +
                           " needs 2049 MiB to be read for its "
                           "atlas, more than the 2048 MiB allowed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadBytes(dir + "/scene.json"), before);
    EXPECT_FALSE(std::filesystem::exists(dir + "/raw/textures/atlases/o0.png"));
  }
  std::printf("peak resident memory of the runs: %ld KiB\n", lumo_test::PeakChildResidentKib());
  EXPECT_LT(lumo_test::PeakChildResidentKib(), 2 << 20);
}

// A run that fails at any of its three files (after the others were
// written) leaves the previous atlases and "scene.json" as they were.
TEST(MakeAtlasesModeDeathTest, FailedRunLeavesThePreviousSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const lumo_test::SharedTempDir shared("LUMO_ATLAS_FAILURE_TEST_DIR");
  const std::string dir = WriteAtlasScene(shared.path());
  const std::string atlases = dir + "/raw/textures/atlases";
  ASSERT_EQ(MakeAtlases(dir).exit_code, 0);
  const std::string files[] = {dir + "/scene.json", atlases + "/o0.png", atlases + "/t0.png"};
  std::vector<std::string> before;
  for (const std::string &f : files) before.push_back(ReadBytes(f));
  const std::vector<std::string> scene_names = lumo_test::ListDir(dir);
  const std::vector<std::string> atlas_names = lumo_test::ListDir(atlases);

  const struct {
    std::string failing, message;
  } cases[] = {
      {files[1], "Failed to write texture atlas " + files[1]},
      {files[2], "Failed to write texture atlas " + files[2]},
      {files[0], "Failed to write " + files[0]},
  };
  // At another density, so that every file changes.
  auto run_mode = [&] {
    options = Options();
    options.scene_dir = dir;
    options.mode = kMakeAtlases;
    Scene scene;
    LoadScene(&scene);
    MakeAndRecordTextureAtlases(350.0f, ScenePaths(dir), &scene);
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          SetStagedWriteFailureForTesting([&](const std::string &p) { return p == c.failing; });
          run_mode();
        },
        testing::ExitedWithCode(1), "\\[Error\\] " + c.message);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(ReadBytes(files[i]), before[i]) << c.failing << ": " << files[i];
    }
    EXPECT_EQ(lumo_test::ListDir(dir), scene_names) << c.failing;
    EXPECT_EQ(lumo_test::ListDir(atlases), atlas_names) << c.failing;
  }
  // The same run without the failure changes all three.
  run_mode();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_NE(ReadBytes(files[i]), before[i]) << files[i];
  EXPECT_EQ(lumo_test::ListDir(atlases), atlas_names);
}

}  // namespace
}  // namespace lumo
