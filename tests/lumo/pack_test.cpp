#include "lumo/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/scene_buffers.h"

namespace lumo {
namespace {

using buffer_files::Bytes;
using buffer_files::DecodePacked;
using buffer_files::FileExists;
using buffer_files::MakeTempDir;
using buffer_files::PackedRecord;
using buffer_files::PackedScene;
using buffer_files::RawScene;
using buffer_files::ReadBytes;
using buffer_files::WriteBytes;

const char kSceneJson[] = R"({
  "materials": [{"name": "a"}, {"name": "b"}],
  "nodeConfigs": [{"name": "c", "lightmapResolution": 4}],
  "nodes": [{"config": "c", "id": 1, "children": [{"config": "c", "id": 2}]},
            {"config": "c", "id": 3}]
})";

// A 2 x 2 grid of quads in the plane z = 0, three raw vertices per
// triangle (as exporters write them), with texture UVs.
void Grid(std::vector<float> *positions, std::vector<float> *uvs, std::vector<uint32_t> *corners) {
  auto corner = [&](int i, int j) {
    positions->insert(positions->end(), {0.5f * i, 0.5f * j, 0.0f});
    uvs->insert(uvs->end(), {0.5f * i, 0.5f * j});
    corners->push_back(static_cast<uint32_t>(corners->size()));
  };
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      corner(i, j), corner(i + 1, j), corner(i + 1, j + 1);
      corner(i, j), corner(i + 1, j + 1), corner(i, j + 1);
    }
  }
}

// Mesh 1: the grid moved to (2, 3, 1); mesh 2: the same grid turned a
// quarter about z and moved elsewhere; mesh 3: a degenerate sliver before a
// tiny right triangle in the plane x = 5.
RawScene Room() {
  std::vector<float> grid, uvs;
  std::vector<uint32_t> corners;
  Grid(&grid, &uvs, &corners);
  std::vector<float> moved = grid, turned = grid;
  for (size_t v = 0; v < grid.size(); v += 3) {
    moved[v] += 2, moved[v + 1] += 3, moved[v + 2] += 1;
    turned[v] = -grid[v + 1] - 4, turned[v + 1] = grid[v] + 1, turned[v + 2] = 7;
  }
  RawScene raw;
  raw.AddMesh(1, 1, moved, uvs, corners, true);
  raw.AddMesh(2, 0, turned, uvs, corners, false);
  // Normals along +z, which the quarter turn leaves alone.
  for (size_t i = 0; i < raw.normals.size(); i += 2) raw.normals[i] = -127;
  raw.AddMesh(3, 0, {0, 0, 0, 1, 0, 0, 2, 1e-6f, 0, 5, 0, 0, 5, 1e-3f, 0, 5, 0, 1e-3f}, {},
              {0, 1, 2, 3, 4, 5}, true);
  return raw;
}

std::string WriteRoom(const RawScene &raw) {
  std::string dir = MakeTempDir();
  WriteBytes(dir + "/scene.json", kSceneJson);
  raw.Write(dir);
  return dir;
}

// Half a quantisation step of the record, through a rigid transform.
float Tolerance(const PackedRecord &r) {
  return r.word_float(17) / r.words[18] * 0.87f + 1e-5f;
}

// Every raw triangle of the mesh appears, corner by corner in order, in the
// packed record, within the quantisation step.
void ExpectTriangles(const RawScene &raw, int record, const PackedRecord &packed) {
  const int32_t *w = &raw.meshes[2 + 11 * record];
  const int triangles = w[4];
  ASSERT_EQ(packed.words[4], triangles);
  for (int c = 0; c < 3 * triangles; ++c) {
    uint32_t g = w[2] == 1 ? raw.faces16[w[3] / 2 + c] : raw.faces[w[3] / 4 + c];
    const float *p = &raw.vertices[w[5] / 4 + 3 * g];
    uint32_t k = packed.corners.at(c);
    ASSERT_LT(k, uint32_t(packed.vertex_count()));
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(packed.world[3 * k + a], p[a], Tolerance(packed)) << "mesh " << w[0] << " corner " << c;
    }
  }
}

TEST(PackScene, WritesDeduplicatedRepeatedGeometry) {
  const RawScene raw = Room();
  const std::string dir = WriteRoom(raw);
  PackScene(dir, false);
  const PackedScene packed = DecodePacked(dir);
  EXPECT_EQ(packed.header, (std::vector<int32_t>{1, 22}));
  ASSERT_EQ(packed.records.size(), 3u);

  const PackedRecord &a = packed.records[0], &b = packed.records[1], &c = packed.records[2];
  ASSERT_EQ(a.id(), 1);
  ASSERT_EQ(b.id(), 2);
  ASSERT_EQ(c.id(), 3);
  EXPECT_EQ(a.vertex_count(), 9);  // 24 raw vertices
  for (int i = 0; i < 3; ++i) ExpectTriangles(raw, i, packed.records[i]);

  // The turned copy repeats mesh 1 with a transform of its own.
  for (int w : {2, 3, 4, 5, 6, 7, 8, 9, 17, 18, 19, 20}) EXPECT_EQ(b.words[w], a.words[w]) << w;
  EXPECT_EQ(b.words[1], 0);
  EXPECT_NE(b.words[15], a.words[15]);
  EXPECT_EQ(packed.files[0].size() + packed.files[1].size(), 2u * (24 + 6));

  // Texture UVs and normals survive in the local frame.
  for (size_t i = 0; i < a.uvs.size(); ++i) EXPECT_NEAR(a.uvs[i], std::round(a.uvs[i] * 2) / 2, 1e-3f);
  for (size_t i = 0; i < a.normals.size(); i += 2) {
    vlt::float3 local = DecodeNormal(a.normals[i], a.normals[i + 1]);
    const float *t = a.transform;  // the linear part maps the local normal to world +z
    float z = t[8] * local.x + t[9] * local.y + t[10] * local.z;
    EXPECT_NEAR(z, 1.0f, 0.02f);
  }
  EXPECT_EQ(a.transform[12], 0.0f);  // the local frame's fourth row is zero
  EXPECT_EQ(a.transform[15], 0.0f);

  // The sliver is degenerate, so the right triangle defines mesh 3's
  // frame: its normal (+x) is the frame's second axis.
  EXPECT_NEAR(c.transform[1], 1.0f, 1e-6f);
  EXPECT_NEAR(c.transform[5], 0.0f, 1e-6f);
  EXPECT_NEAR(c.transform[9], 0.0f, 1e-6f);
}

TEST(PackScene, DegenerateMeshKeepsWorldGeometry) {
  RawScene raw;
  raw.AddMesh(3, 0, {0, 0, 0, 1, 1, 1, 2, 2, 2, 4, 4, 4}, {}, {0, 1, 2, 1, 2, 3, 3, 3, 3}, true);
  const std::string dir = WriteRoom(raw);
  PackScene(dir, false);
  const PackedScene packed = DecodePacked(dir);
  ASSERT_EQ(packed.records.size(), 1u);
  const PackedRecord &r = packed.records[0];
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.transform[i], identity[i]) << i;
  ExpectTriangles(raw, 0, r);
  EXPECT_EQ(r.bounds[0], 4.0f);
  EXPECT_EQ(r.bounds[3], 0.0f);
}

// Lightmap words and the packed "uvs1.buf" of an earlier bake: one code
// pair per raw vertex, or per corner in the obsolete layout.
TEST(PackScene, KeepsBakedLightmapUvsAndLinksNothing) {
  for (bool obsolete : {false, true}) {
    RawScene raw = Room();
    // Corners of mesh 3 turned round, so that corner and vertex numbers differ.
    uint16_t *f = &raw.faces16[raw.meshes[2 + 22 + 3] / 2];
    for (int t = 0; t < 2; ++t) std::rotate(f + 3 * t, f + 3 * t + 1, f + 3 * t + 3);
    const int32_t vertex_counts[3] = {24, 24, 6};
    std::vector<uint16_t> codes;
    for (int m = 0; m < 3; ++m) {
      int32_t *w = &raw.meshes[2 + 11 * m];
      w[9] = 2 * int32_t(codes.size());
      w[10] = m == 0 ? 0 : -1;
      const int32_t pairs = obsolete ? 3 * w[4] : vertex_counts[m];
      for (int32_t i = 0; i < pairs; ++i) {
        codes.push_back(uint16_t(1000 * m + 37 * i));
        codes.push_back(uint16_t(65535 - i));
      }
    }
    const std::string dir = WriteRoom(raw);
    WriteBytes(dir + "/uvs1.buf", Bytes(codes));
    PackScene(dir, obsolete);
    const PackedScene packed = DecodePacked(dir);
    ASSERT_EQ(packed.records.size(), 3u);
    for (int m = 0; m < 3; ++m) {
      const PackedRecord &r = packed.records[m];
      const int32_t *w = &raw.meshes[2 + 11 * m];
      EXPECT_EQ(r.words[10], w[10]);
      EXPECT_EQ(r.word_float(11), 1.0f);
      EXPECT_EQ(r.word_float(12), 1.0f);
      EXPECT_EQ(r.words[13], 0);
      EXPECT_EQ(r.words[14], 0);
      ASSERT_EQ(r.lightmap_uvs.size(), 2u * r.vertex_count());
      for (int c = 0; c < 3 * w[4]; ++c) {
        uint32_t g = w[2] == 1 ? raw.faces16[w[3] / 2 + c] : raw.faces[w[3] / 4 + c];
        size_t at = w[9] / 2 + 2 * (obsolete ? uint32_t(c) : g);
        uint32_t k = r.corners[c];
        EXPECT_EQ(r.lightmap_uvs[2 * k], codes[at]) << m << " " << c;
        EXPECT_EQ(r.lightmap_uvs[2 * k + 1], codes[at + 1]) << m << " " << c;
      }
    }
    // Mesh 1 has a lightmap, so mesh 2 keeps its own geometry.
    EXPECT_NE(packed.records[1].words[5], packed.records[0].words[5]);
  }
  // Every code survives the trip through a float coordinate.
  for (uint32_t code = 0; code <= 65535; ++code) {
    ASSERT_EQ(LightmapUvCode(float(code) * 1.5259022e-05f), code);
  }
}

// The pack mode of the program on one scene directory.
lumo_test::ProgramRun Pack(const std::string &dir) { return lumo_test::RunLumobake({"--pack", dir}); }

TEST(PackMode, PacksTheExampleRoom) {
  const std::string source = std::string(LUMO_SOURCE_DIR) + "/examples/room";
  ASSERT_FALSE(lumo_test::ExampleRoom().empty());
  const std::string dir = MakeTempDir();
  lumo_test::CopyDirectory(source, dir);
  const lumo_test::ProgramRun run = Pack(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char *name : buffer_files::kPackedNames) EXPECT_TRUE(FileExists(dir + "/" + name)) << name;

  const PackedScene packed = DecodePacked(dir);
  EXPECT_EQ(packed.header, (std::vector<int32_t>{1, 22}));
  RawScene raw;
  raw.faces = buffer_files::Elements<uint32_t>(ReadBytes(dir + "/raw/faces.buf"));
  raw.faces16 = buffer_files::Elements<uint16_t>(ReadBytes(dir + "/raw/faces16.buf"));
  raw.vertices = buffer_files::Elements<float>(ReadBytes(dir + "/raw/vertices.buf"));
  std::vector<int32_t> words = buffer_files::Elements<int32_t>(ReadBytes(dir + "/raw/meshes.buf"));
  ASSERT_GE(words.size(), 2u);
  raw.meshes = {words[0], 11};
  for (size_t s = 2; s + words[1] <= words.size(); s += words[1]) {
    raw.meshes.insert(raw.meshes.end(), words.begin() + s, words.begin() + s + 11);
  }
  const size_t meshes = (raw.meshes.size() - 2) / 11;
  ASSERT_EQ(packed.records.size(), meshes);
  for (size_t m = 0; m < meshes; ++m) {
    const PackedRecord *r = packed.Find(raw.meshes[2 + 11 * m]);
    ASSERT_NE(r, nullptr);
    ExpectTriangles(raw, int(m), *r);
  }
}

// Links planted in the scene directory (archives carry them) never make the
// program write outside it: one at a name a temporary file once had, and
// one at an output, which is replaced itself.
TEST(PackMode, PlantedLinksRedirectNoWrite) {
  const std::string dir = WriteRoom(Room());
  const lumo_test::TempDir outside;
  const std::string victim = outside.Path("victim.txt");
  WriteBytes(victim, "victim");
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/normals.buf.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/.normals.buf.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/faces16.buf").c_str()), 0);
  const lumo_test::ProgramRun run = Pack(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadBytes(victim), "victim");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/faces16.buf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(DecodePacked(dir).records.empty());
  // Nothing else was left behind.
  std::vector<std::string> expected(buffer_files::kPackedNames, buffer_files::kPackedNames + 9);
  for (const char *name : {".normals.buf.tmp", "normals.buf.tmp", "raw", "scene.json"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lumo_test::ListDir(dir), expected);
}

TEST(PackMode, MalformedScenesEndWithOneErrorLine) {
  struct Case {
    const char *name;
    void (*damage)(RawScene *raw, const std::string &dir);
    const char *message;
  } cases[] = {
      {"no scene.json", [](RawScene *, const std::string &dir) { std::remove((dir + "/scene.json").c_str()); },
       "Failed to parse "},
      {"zero words per record", [](RawScene *raw, const std::string &) { raw->meshes[1] = 0; },
       "Invalid meshes buffer format"},
      {"corner past the vertices", [](RawScene *raw, const std::string &) { raw->faces16[0] = 200; },
       "Invalid meshes buffer format"},
      {"material past the list", [](RawScene *raw, const std::string &) { raw->meshes[2 + 1] = 2; },
       "Invalid meshes buffer format"},
      {"odd uvs1", [](RawScene *, const std::string &dir) { WriteBytes(dir + "/uvs1.buf", "abc"); },
       "Invalid lightmap uvs buffer format"},
      {"normals mismatch", [](RawScene *raw, const std::string &) { raw->normals.resize(8); },
       "Numbers of vertices and normals mismatch."},
      // Found before any file of the set is replaced.
      {"directory in place of a late file",
       [](RawScene *, const std::string &dir) { mkdir((dir + "/transforms.buf").c_str(), 0755); },
       "Failed to write transforms buffer"},
  };
  for (const Case &c : cases) {
    RawScene raw = Room();
    const std::string dir = WriteRoom(raw);
    c.damage(&raw, dir);
    raw.Write(dir);
    const lumo_test::ProgramRun run = Pack(dir);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_NE(run.err.find(std::string("[Error] ") + c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(FileExists(dir + "/meshes.buf")) << c.name;
  }
}

}  // namespace
}  // namespace lumo
