/*
 * Checks how much world length one UV unit covers, from a single triangle up to the finished JSON
 * file. The first tests build a Scene in memory with AddMaterial and AddMesh and call
 * TriangleUvScale, ComputeUvScales and UvScalesToJson directly. The later ones write a scene
 * directory, run the program on it through Lumobake, and judge the exit code, the error output and
 * what is left on disk. A material has to be added before its meshes, because a mesh is
 * constructed with a pointer to it.
 */
#include "lumo/uv_scales.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/scene_json.h"

namespace lumo {
namespace {

using buffer_files::MakeTempDir;
using buffer_files::RawScene;
using buffer_files::ReadBytes;
using buffer_files::WriteBytes;

const vlt::float3 kNormal = vlt::make_float3(0.0f, 0.0f, 1.0f);

Material *AddMaterial(Scene *scene, const std::string &name) {
  Material *material = new Material;
  material->name_ = name;
  // The size is read before the add, so index_ equals the material's position in the scene's list.
  material->index_ = static_cast<int32_t>(scene->materials().size());
  scene->AddMaterial(material);
  return material;
}

// One triangle per three corners; with uvs empty the mesh has no texture UVs.
Mesh *AddMesh(Scene *scene, Material *material, const std::vector<vlt::float3> &positions,
              const std::vector<vlt::float2> &uvs) {
  Mesh *mesh = new Mesh(static_cast<int32_t>(scene->meshes().size()), material);
  for (size_t i = 0; i < positions.size(); ++i) {
    // A non-empty uvs needs at least one entry per position, since both are read with the same i.
    if (uvs.empty()) {
      mesh->AddVertex(positions[i], kNormal);
    } else {
      mesh->AddVertex(positions[i], kNormal, uvs[i]);
    }
  }
  // Corners are not shared between triangles: six positions give (0, 1, 2) and (3, 4, 5). The i +
  // 2 bound drops one or two left-over corners.
  for (int32_t i = 0; i + 2 < static_cast<int32_t>(positions.size()); i += 3) {
    mesh->AddTriangle(i, i + 1, i + 2);
  }
  scene->AddMesh(mesh);
  return mesh;
}

// Two triangles over an axis-aligned w x h rectangle in z = 0 whose UVs
// span [0, su] x [0, sv].
void Rectangle(float w, float h, float su, float sv, std::vector<vlt::float3> *positions,
               std::vector<vlt::float2> *uvs) {
  // Both halves run counterclockwise seen from +z, which agrees with kNormal. The expected scales
  // are w / su and h / sv. The results are appended, so callers clear the vectors before they
  // start a new mesh.
  const float corners[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
  for (const auto &c : corners) {
    positions->push_back(vlt::make_float3(c[0] * w, c[1] * h, 0.0f));
    uvs->push_back({c[0] * su, c[1] * sv});
  }
}

TEST(TriangleUvScale, MeasuresWorldLengthPerUvUnit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // World = (2u + v, 3v): one u unit spans (2, 0), one v unit (1, 3).
  auto sheared = [](float u, float v) { return vlt::make_float3(2 * u + v, 3 * v, 0.0f); };
  // u and v hold the expected world length of one UV unit along each axis. Two UV units across one
  // world unit give 0.5; the sheared mapping gives |(2, 0)| = 2 and |(1, 3)| = sqrt(10). A
  // triangle that cannot be measured is expected to yield 0 on both axes, not NaN or infinity.
  struct Case {
    const char *name;
    std::vector<vlt::float3> positions;
    std::vector<vlt::float2> uvs;
    float u, v;
  } cases[] = {
      {"unit square, texture twice",
       {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(1, 1, 0)},
       {{0, 0}, {2, 0}, {2, 2}},
       0.5f, 0.5f},
      {"2 x 1 rectangle",
       {vlt::make_float3(0, 0, 0), vlt::make_float3(2, 1, 0), vlt::make_float3(0, 1, 0)},
       {{0, 0}, {1, 1}, {0, 1}},
       2.0f, 1.0f},
      {"sheared mapping",
       {sheared(0, 0), sheared(1, 0.5f), sheared(0.25f, 1)},
       {{0, 0}, {1, 0.5f}, {0.25f, 1}},
       2.0f, std::sqrt(10.0f)},
      // Every corner on one v: no iso-v segment of any length exists.
      {"degenerate UV strip",
       {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)},
       {{0, 0.5f}, {1, 0.5f}, {0.3f, 0.5f}},
       0.0f, 0.0f},
      {"all UVs equal",
       {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)},
       {{0.2f, 0.2f}, {0.2f, 0.2f}, {0.2f, 0.2f}},
       0.0f, 0.0f},
      {"NaN UVs",
       {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)},
       {{nan, 0}, {1, nan}, {0, 1}},
       0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    Scene scene;
    Mesh *mesh = AddMesh(&scene, AddMaterial(&scene, "m"), c.positions, c.uvs);
    // The second argument picks the axis: 0 for u, 1 for v.
    EXPECT_NEAR(TriangleUvScale(mesh->triangles_[0], 0), c.u, 1e-5f) << c.name;
    EXPECT_NEAR(TriangleUvScale(mesh->triangles_[0], 1), c.v, 1e-5f) << c.name;
  }
}

TEST(ComputeUvScales, AreaWeightedPerMaterial) {
  Scene scene;
  Material *weighted = AddMaterial(&scene, "weighted");
  Material *degenerate = AddMaterial(&scene, "degenerate");
  Material *without_uvs = AddMaterial(&scene, "without uvs");

  // Scale 1 over area 1 and scale 3 over area 9, plus a UV strip that must
  // add no area: (1 + 27) / 10.
  std::vector<vlt::float3> p;
  std::vector<vlt::float2> uv;
  Rectangle(1, 1, 1, 1, &p, &uv);
  // This triangle has a world area of 0.5, but its v never changes. Were that area counted, the
  // average would be 28 / 10.5, about 2.67, instead of 2.8.
  p.insert(p.end(), {vlt::make_float3(5, 0, 0), vlt::make_float3(6, 0, 0), vlt::make_float3(5, 1, 0)});
  uv.insert(uv.end(), {{0, 0}, {1, 0}, {0.5f, 0}});
  AddMesh(&scene, weighted, p, uv);
  p.clear(), uv.clear();
  Rectangle(3, 3, 1, 1, &p, &uv);
  // A second mesh with the same material, so the sums have to run across meshes and not restart at
  // each one.
  AddMesh(&scene, weighted, p, uv);

  // Only unmeasurable triangles: the neutral scale.
  AddMesh(&scene, degenerate,
          {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)},
          {{0, 0}, {0, 0}, {0, 0}});
  p.clear(), uv.clear();
  Rectangle(1, 1, 1, 1, &p, &uv);
  AddMesh(&scene, without_uvs, p, {});

  UvScaleMap scales;
  ComputeUvScales(scene, &scales);
  // A material with UVs that cannot be measured still gets an entry, while one whose mesh has no
  // UVs gets none.
  ASSERT_EQ(scales.size(), 2u);
  EXPECT_NEAR(scales.at(weighted).x, 2.8f, 1e-5f);
  EXPECT_NEAR(scales.at(weighted).y, 2.8f, 1e-5f);
  EXPECT_EQ(scales.at(degenerate).x, 1.0f);
  EXPECT_EQ(scales.at(degenerate).y, 1.0f);
  EXPECT_EQ(scales.count(without_uvs), 0u);
}

TEST(ComputeUvScales, TrianglesOfNonFiniteAreaAddNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scene scene;
  Material *material = AddMaterial(&scene, "m");
  std::vector<vlt::float3> p;
  std::vector<vlt::float2> uv;
  // The one measurable surface: 2 x 1 world units over one UV unit, hence the expected scales 2
  // and 1.
  Rectangle(2, 1, 1, 1, &p, &uv);
  // Measurable along u and v, but the cross product overflows; and one with
  // a NaN corner.
  p.insert(p.end(), {vlt::make_float3(0, 0, 0), vlt::make_float3(3e38f, 0, 0),
                     vlt::make_float3(0, 3e38f, 0), vlt::make_float3(0, 0, 0),
                     vlt::make_float3(1, 0, 0), vlt::make_float3(nan, 1, 0)});
  // Both extra triangles get well-formed UVs, so it is their positions that must exclude them.
  // 3e38 still fits in a float but its square does not, and an infinite or NaN area in the sums
  // would spoil the whole material's average.
  uv.insert(uv.end(), {{0, 0}, {1, 0}, {0, 1}, {0, 0}, {1, 0}, {0, 1}});
  AddMesh(&scene, material, p, uv);

  UvScaleMap scales;
  ComputeUvScales(scene, &scales);
  EXPECT_NEAR(scales.at(material).x, 2.0f, 1e-5f);
  EXPECT_NEAR(scales.at(material).y, 1.0f, 1e-5f);
}

TEST(UvScalesToJson, MaterialOrderFloatsAsDoublesAndDuplicateNames) {
  Scene scene;
  Material *first = AddMaterial(&scene, "twin");
  Material *second = AddMaterial(&scene, "other");
  Material *third = AddMaterial(&scene, "twin");
  UvScaleMap scales;
  // Entered out of order: the file still follows the material list.
  scales[third] = {3.0f, 0.25f};
  scales[second] = {0.1f, 2.0f};
  scales[first] = {1.0f, 1.5f};

  const std::string dir = MakeTempDir();
  // UvScalesToJson is given no Scene, so the order has to come from the map and the materials it
  // points to.
  ASSERT_TRUE(UvScalesToJson(scales, dir + "/s.json"));
  // 0.1f widened to double prints as 0.10000000149011612. The two materials called "twin" stay
  // separate members; neither overwrites the other.
  EXPECT_EQ(ReadBytes(dir + "/s.json"),
            R"({"twin":[1.0,1.5],"other":[0.10000000149011612,2.0],"twin":[3.0,0.25]})");

  // A name is written whole, past a NUL character.
  Scene nul;
  UvScaleMap nul_scales;
  // The explicit length 3 is needed, as a string built from the bare literal would end at the NUL.
  nul_scales[AddMaterial(&nul, std::string("a\0b", 3))] = {1.0f, 2.0f};
  ASSERT_TRUE(UvScalesToJson(nul_scales, dir + "/nul.json"));
  EXPECT_EQ(ReadBytes(dir + "/nul.json"), R"({"a\u0000b":[1.0,2.0]})");

  ASSERT_TRUE(UvScalesToJson(UvScaleMap(), dir + "/empty.json"));
  EXPECT_EQ(ReadBytes(dir + "/empty.json"), "{}");
  // A missing parent directory is reported through the return value and is not created.
  EXPECT_FALSE(UvScalesToJson(scales, dir + "/missing/s.json"));
}

// Runs the program with cwd as its working directory, which matters when no output path is given
// and the default file name is used.
lumo_test::ProgramRun Lumobake(const std::string &cwd, const std::vector<std::string> &args) {
  lumo_test::ProgramOptions options;
  options.working_dir = cwd;
  return lumo_test::RunLumobake(args, options);
}

// Mesh order differs from material order on purpose.
std::string WriteScene() {
  const std::string dir = MakeTempDir();
  WriteBytes(dir + "/scene.json",
             R"({"materials": [{"name": "name"}, {"name": "plain"}, {"name": "rect"}],
                 "nodeConfigs": [{"name": "c", "lightmapResolution": 4}],
                 "nodes": [{"config": "c", "id": 1}, {"config": "c", "id": 2},
                           {"config": "c", "id": 3}]})");
  const std::vector<uint32_t> corners = {0, 1, 2, 0, 2, 3};
  RawScene raw;
  // The second argument is an index into the materials array. Mesh 1 uses "rect", 2 x 1 world
  // units over one UV unit, so 2 and 1; mesh 2 uses "name", two UV units over one world unit, so
  // 0.5.
  raw.AddMesh(1, 2, {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 1, 0, 1}, corners, true);
  raw.AddMesh(2, 0, {0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1}, {0, 0, 2, 0, 2, 2, 0, 2}, corners, true);
  // "plain" gets a mesh without UVs and must therefore be missing from the output.
  raw.AddMesh(3, 1, {0, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1, 2}, {}, corners, false);
  raw.Write(dir);
  return dir;
}

TEST(UvScalesMode, WritesScalesOfTexturedMaterials) {
  const std::string dir = WriteScene();
  const std::string out = MakeTempDir();
  lumo_test::ProgramRun run =
      Lumobake(out, {"--uv-scales", "--uv-scales-path", out + "/S.json", dir});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  rapidjson::Document doc;
  doc.Parse(ReadBytes(out + "/S.json").c_str());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_TRUE(doc.IsObject());
  // A vector of pairs keeps the member order of the file, so the comparison checks the order as
  // well as the values.
  std::vector<std::pair<std::string, std::vector<double>>> members;
  for (const auto &m : doc.GetObject()) {
    std::vector<double> values;
    for (const auto &v : m.value.GetArray()) values.push_back(v.GetDouble());
    members.emplace_back(m.name.GetString(), values);
  }
  const std::vector<std::pair<std::string, std::vector<double>>> expected = {
      {"name", {0.5, 0.5}}, {"rect", {2.0, 1.0}}};
  EXPECT_EQ(members, expected);

  // The default file name lands in the current directory.
  ASSERT_EQ(Lumobake(out, {"--uv-scales", dir}).exit_code, 0);
  EXPECT_EQ(ReadBytes(out + "/uv-scales.json"), ReadBytes(out + "/S.json"));
}

TEST(UvScalesMode, ScaleBeyondFloatRangeIsFatal) {
  // A long thin triangle, twice: its area x scale along u (about 2e38)
  // fits in a float, the sum of both does not.
  const std::string dir = MakeTempDir();
  WriteBytes(dir + "/scene.json", R"({"materials": [{"name": "huge"}]})");
  // The area is 1e19 x 1e-3 / 2 = 5e15 and the u scale 1e19 x 4096, about 4.1e22. One product is
  // about 2.05e38; two add up to about 4.1e38, past the float maximum of about 3.4e38.
  const float l = 1e19f, h = 1e-3f, s = 1.0f / 4096;
  RawScene raw;
  raw.AddMesh(1, 0, {0, 0, 0, l, 0, 0, 0, h, 0}, {0, 0, s, 0, 0, s}, {0, 1, 2, 0, 1, 2}, true);
  raw.Write(dir);
  const std::string out = MakeTempDir() + "/S.json";
  lumo_test::ProgramRun run = Lumobake(dir, {"--uv-scales", "--uv-scales-path", out, dir});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("[Error] The UV0 scale of material 'huge' is out of range"),
            std::string::npos)
      << run.err;
  // The failure must come before an output file is created.
  EXPECT_FALSE(buffer_files::FileExists(out));
}

TEST(UvScalesMode, FailedWriteIsFatal) {
  const std::string dir = WriteScene();
  const std::string path = MakeTempDir() + "/no/such/dir/S.json";
  lumo_test::ProgramRun run = Lumobake(dir, {"--uv-scales", "--uv-scales-path", path, dir});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error writing UV0 scales to " + path), std::string::npos) << run.err;
}

// A FIFO or a link to one at the path is refused, never replaced by a file
// (as root, "/dev/null" would be).
TEST(UvScalesMode, NonRegularTargetIsRefused) {
  const std::string dir = WriteScene();
  const std::string out = MakeTempDir();
  ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0666), 0);
  // The relative target is resolved from the link's own directory, so it names the FIFO beside it.
  ASSERT_EQ(symlink("fifo", (out + "/link").c_str()), 0);
  for (const char *name : {"fifo", "link"}) {
    const std::string path = out + "/" + name;
    lumo_test::ProgramRun run = Lumobake(dir, {"--uv-scales", "--uv-scales-path", path, dir});
    EXPECT_EQ(run.exit_code, 1) << name;
    // The whole error output is compared, so an additional message would fail the test too.
    EXPECT_EQ(run.err, "[Debug] Reading scene from " + dir + "/scene.json\n[Debug] Have 3 materials\n"
                       "[Debug] Have 0 lights\n[Error] Error writing UV0 scales to " + path + "\n")
        << name;
  }
  struct stat st;
  // lstat does not follow links, so the check below sees the link itself and not the FIFO behind
  // it.
  ASSERT_EQ(lstat((out + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat((out + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The listing also proves that no temporary file stays behind.
  EXPECT_EQ(lumo_test::ListDir(out), (std::vector<std::string>{"fifo", "link"}));
}

}  // namespace
}  // namespace lumo
