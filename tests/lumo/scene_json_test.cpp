/*
 * Checks how scene.json becomes materials, lights and per-mesh lightmap resolutions, how a whole
 * scene is loaded from a directory, and how atlas entries are written back into the same JSON. The
 * reader tests hand parsed documents straight to ReadMaterials, ReadLights and ReadNodes, while
 * the load tests put real files on disk, mostly through SceneDir, and run LoadScene on them.
 * LoadScene takes its directory, mode, camera and background from the global options, so those
 * must be set before the call and can carry over into a later test. Fatal errors are provoked in a
 * child process, where the exit code and the message are compared.
 */
#include "lumo/scene_json.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/file_io.h"
#include "lumo/maths.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/scene_paths.h"

namespace lumo {
namespace {

// One directory for every file of this test program, removed at its end.
const std::string &TestRoot() {
  // Built on the first call and destroyed when the process exits, so directories handed out below
  // it stay usable for as long as tests run.
  static const lumo_test::TempDir root;
  return root.path();
}

// The statement runs in a child process that must exit with code 1 and print a message matching
// the regex. Whatever it does to a scene or to options is lost with the child, so the parent goes
// on with its own state unchanged. EndWithoutFinalizers has to come first, because a statement
// that fails as expected does not return.
#define EXPECT_FATAL(statement, regex)     \
  EXPECT_EXIT(                             \
      {                                    \
        lumo_test::EndWithoutFinalizers(); \
        statement;                         \
      },                                   \
      testing::ExitedWithCode(1), regex)

std::string MakeTempDir() { return lumo_test::MakeTempDir(TestRoot()); }

// Returns void because the ASSERT macros need it; a failed one leaves this helper but not the
// calling test. Opening with "wb" truncates, which lets a test overwrite the same scene.json case
// after case.
void WriteBytes(const std::string &path, const void *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // An empty input still creates the file, with zero bytes, and its data pointer, which may be
  // null for an empty vector, is not used.
  if (size > 0) {
    ASSERT_EQ(std::fwrite(data, 1, size, f), size);
  }
  std::fclose(f);
}

void WriteText(const std::string &path, const std::string &text) {
  WriteBytes(path, text.data(), text.size());
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain an ASSERT.
// After a failed read the caller goes on with whatever text holds.
std::string ReadText(const std::string &path) {
  std::string text;
  EXPECT_TRUE(ReadFileToString(path, &text)) << path;
  return text;
}

// The order of the names is whatever readdir yields, so a caller that compares the list must sort
// it first. A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// A scene directory with raw buffers holding one textured triangle per
// mesh id given, all of material 0, and the given "scene.json".
class SceneDir {
 public:
  explicit SceneDir(const std::string &json, std::vector<int32_t> mesh_ids = {5})
      : dir_(MakeTempDir()), paths_(dir_) {
    // The buffers are written below this directory, and fopen does not create missing directories,
    // so it must exist before the first WriteBytes.
    mkdir(PathJoin(dir_, "raw").c_str(), 0777);
    std::vector<uint16_t> faces;
    std::vector<float> vertices, uvs;
    std::vector<int8_t> normals;
    // The second header word, 11, equals the number of words in each record appended by the loop.
    // Adding a word to the record means changing it too.
    std::vector<int32_t> words = {1, 11};
    for (size_t m = 0; m < mesh_ids.size(); ++m) {
      // The offsets are in bytes and are taken from the sizes before this mesh's own data is
      // appended, so this insert must stay ahead of the four below. For the second mesh they are 3
      // * 2 = 6 for faces, 9 * 4 = 36 for vertices, 6 for the one-byte normals and 6 * 4 = 24 for
      // the UVs.
      words.insert(words.end(),
                   {mesh_ids[m], 0, 1, static_cast<int32_t>(faces.size() * 2), 1,
                    static_cast<int32_t>(vertices.size() * 4), 3,
                    static_cast<int32_t>(normals.size()), static_cast<int32_t>(uvs.size() * 4),
                    -1, -1});
      // Indices start at 0 again for each mesh: they count from that mesh's own first vertex, not
      // from the start of the shared buffer.
      faces.insert(faces.end(), {0, 1, 2});
      // Shifts each triangle along x without changing its shape: mesh 0 spans x from 0 to 1, mesh
      // 1 from 3 to 4. The geometry sharing test relies on the triangles being equal apart from
      // this move.
      const float x = static_cast<float>(m) * 3.0f;
      vertices.insert(vertices.end(), {x, 0, 0, x + 1, 0, 0, x, 1, 0});
      // Two bytes per vertex, with the same pair repeated for the three corners.
      normals.insert(normals.end(), {-127, 0, -127, 0, -127, 0});
      uvs.insert(uvs.end(), {0, 0, 1, 0, 0, 1});
    }
    WriteBytes(paths_.RawBuffer(kFaces16), faces.data(), faces.size() * 2);
    WriteBytes(paths_.RawBuffer(kVertices), vertices.data(), vertices.size() * 4);
    WriteBytes(paths_.RawBuffer(kNormals), normals.data(), normals.size());
    WriteBytes(paths_.RawBuffer(kUvs0), uvs.data(), uvs.size() * 4);
    WriteBytes(paths_.RawBuffer(kMeshes), words.data(), words.size() * 4);
    WriteText(paths_.SceneJson(), json);
  }

  const std::string &dir() const { return dir_; }
  const ScenePaths &paths() const { return paths_; }

  // LoadScene of this directory in a mode without camera.
  void Load(Scene *scene) const {
    // These assignments change the global options and are not undone, so a test that needs another
    // directory or mode has to set it itself. The other options keep the values they had.
    options.scene_dir = dir_;
    options.mode = kBake;
    LoadScene(scene);
  }

 private:
  // Must stay declared before paths_, since members are initialised in declaration order and
  // paths_ is built from dir_.
  std::string dir_;
  ScenePaths paths_;
};

// The smallest file that loads with the buffers of SceneDir: they refer to material 0, and a
// material must have a name.
const char *kOneMaterial = R"({"materials":[{"name":"m"}]})";

// The parser copies strings into the document, so the text may be a temporary. It runs with
// default flags and therefore does not check the encoding of strings as ReadJsonFile does. A parse
// error is recorded as a test failure, but the document is still returned.
rapidjson::Document Parse(const char *json) {
  rapidjson::Document document;
  document.Parse(json);
  EXPECT_FALSE(document.HasParseError()) << json;
  return document;
}

// The standard path falls back to the raw file when there is no stdExt, when the extension is bmp,
// or when webFormats is empty. Otherwise "small/std" is preferred wherever it stands in the list,
// then "large/std", and an unknown format such as "other" is passed over.
TEST(ReadMaterials, TextureVariants) {
  struct Case {
    const char *texture;
    const char *std_path;  // relative to the scene directory
  } cases[] = {
      {R"({"id":"t","rawExt":"tga"})", "raw/textures/t.tga"},
      {R"({"id":"t","rawExt":"tga","stdExt":"jpg","webFormats":["large/std","small/std"]})",
       "img/small/std/t.jpg"},
      {R"({"id":"t","rawExt":"tga","stdExt":"jpg","webFormats":["small/std","large/std"]})",
       "img/small/std/t.jpg"},
      {R"({"id":"t","rawExt":"tga","stdExt":"jpg","webFormats":["large/std"]})",
       "img/large/std/t.jpg"},
      {R"({"id":"t","rawExt":"tga","stdExt":"jpg","webFormats":["other","large/std"]})",
       "img/large/std/t.jpg"},
      {R"({"id":"t","rawExt":"tga","stdExt":"jpg","webFormats":[]})", "raw/textures/t.tga"},
      {R"({"id":"t","rawExt":"tga","stdExt":"bmp","webFormats":["small/std"]})",
       "raw/textures/t.tga"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.texture);
    const std::string json =
        std::string(R"({"materials":[{"name":"m","baseColorTexture":)") + c.texture + "}]}";
    Scene scene;
    // The directory "s" does not have to exist: the paths are put together as text, without
    // looking for the files.
    ReadMaterials(ScenePaths("s"), Parse(json.c_str()), &scene);
    const Texture *t = scene.materials()[0]->base_color_texture_;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->raw_path_, "s/raw/textures/t.tga");
    EXPECT_EQ(t->std_path_, std::string("s/") + c.std_path);
    EXPECT_FALSE(t->alpha_);
  }
}

// The first material shows the defaults and that an unknown key is ignored, the second sets the
// fields, and the third has a correction with no texture to apply it to.
TEST(ReadMaterials, FieldsDefaultsAndSharedTextures) {
  Scene scene;
  ReadMaterials(ScenePaths("s"), Parse(R"({"materials":[
      {"name":"plain","unknownKey":[1,2]},
      {"name":"full","emissive":true,"emissionStrength":4,"opacity":0.5,
       "baseColor":[0.1,0.2,0.3],
       "baseColorTexture":{"id":"wood","rawExt":"png","alpha":true},
       "baseColorTextureCorrection":{"contrast":0.25,"hslOffset":[0.1,0,-0.2]},
       "roughnessTexture":{"id":"rough","rawExt":"png"},
       "metallicTexture":{"id":"wood","rawExt":"jpg","stdExt":"x"},
       "bumpTexture":{"id":"bump","rawExt":"png"}},
      {"name":"correction without texture","emissive":false,
       "baseColorTextureCorrection":{"contrast":1}}]})"),
                &scene);
  ASSERT_EQ(scene.materials().size(), 3u);
  const Material &plain = *scene.materials()[0];
  EXPECT_EQ(plain.name_, "plain");
  EXPECT_EQ(plain.index_, 0);
  EXPECT_FALSE(plain.emissive_);
  EXPECT_EQ(plain.emission_strength_, 1.0f);
  EXPECT_EQ(plain.opacity_, 1.0f);
  EXPECT_EQ(plain.base_color_texture_, nullptr);
  EXPECT_EQ(plain.base_color_.x, 1.0f);

  const Material &full = *scene.materials()[1];
  EXPECT_EQ(full.index_, 1);
  EXPECT_TRUE(full.emissive_);
  EXPECT_EQ(full.emission_strength_, 4.0f);
  EXPECT_EQ(full.opacity_, 0.5f);
  // 0.3 and -0.2 have no exact binary form, so they are compared with a small tolerance. Values
  // such as 0.5, 0.25 and 4 are exact and can be compared directly.
  EXPECT_FLOAT_EQ(full.base_color_.z, 0.3f);
  EXPECT_TRUE(full.has_base_color_correction_);
  EXPECT_EQ(full.base_color_contrast_, 0.25f);
  EXPECT_FLOAT_EQ(full.base_color_hsl_offset_.z, -0.2f);
  // "wood" is created once, from the first object naming it.
  EXPECT_EQ(full.metallic_texture_, full.base_color_texture_);
  // The second "wood" object says jpg and has no alpha, yet the shared texture keeps the alpha
  // flag and the png path of the first one.
  EXPECT_TRUE(full.base_color_texture_->alpha_);
  EXPECT_EQ(full.base_color_texture_->raw_path_, "s/raw/textures/wood.png");
  // Four texture objects name three different ids, and the list follows the order in which they
  // are first read, which puts "rough" second, ahead of "bump".
  ASSERT_EQ(scene.textures().size(), 3u);
  EXPECT_EQ(scene.textures()[1]->id(), "rough");

  // A correction is dropped when the material has no baseColorTexture, even though the JSON
  // supplies one.
  EXPECT_FALSE(scene.materials()[2]->has_base_color_correction_);
}

// The empty first object shows that every light key may be absent, and that the result is then a
// spot light with no instances. Angles are written in degrees in the JSON but stored in radians,
// for the cone as well as for each rotation component.
TEST(ReadLights, TypesDefaultsAndInstances) {
  Scene scene;
  ReadLights(Parse(R"({"lights":[
      {},
      {"type":"point","strength":2,"color":[1,0.5,0],"size":0.3,
       "instances":[{"position":[1,2,3],"rotation":[90,0,-45]},
                    {"position":[0,0,0],"rotation":[0,0,0]}]},
      {"type":"sun","angle":30}]})"),
             &scene);
  ASSERT_EQ(scene.lights().size(), 3u);
  const Light &spot = *scene.lights()[0];
  EXPECT_EQ(spot.type_, kSpot);
  EXPECT_EQ(spot.angle_, DegreesToRadians(140.0f));
  EXPECT_EQ(spot.strength_, 10.0f);
  EXPECT_EQ(spot.size_, 0.1f);
  EXPECT_TRUE(spot.instances_.empty());

  const Light &point = *scene.lights()[1];
  EXPECT_EQ(point.type_, kPoint);
  EXPECT_EQ(point.strength_, 2.0f);
  EXPECT_EQ(point.color_.y, 0.5f);
  ASSERT_EQ(point.instances_.size(), 2u);
  EXPECT_EQ(point.instances_[0].position.z, 3.0f);
  EXPECT_EQ(point.instances_[0].rotation.x, DegreesToRadians(90.0f));
  EXPECT_EQ(point.instances_[0].rotation.z, DegreesToRadians(-45.0f));

  EXPECT_EQ(scene.lights()[2]->type_, kSun);
  EXPECT_EQ(scene.lights()[2]->angle_, DegreesToRadians(30.0f));

  // A file without a "lights" key is valid and yields no lights rather than an error.
  Scene none;
  ReadLights(Parse("{}"), &none);
  EXPECT_TRUE(none.lights().empty());
}

// A node uses the resolution of its own config, or else that of the nearest ancestor that has one.
// Node 5 gets 32 from node 3 by way of node 4, and node 7 gets 8 from node 6. Node 8 comes after
// node 6 but is back at 32, so a value must not leak from one sibling into the next.
TEST(ReadNodes, ResolutionInheritance) {
  LightmapResolutions resolutions;
  ReadNodes(Parse(R"({
      "nodeConfigs":[{"name":"big","lightmapResolution":64},{"name":"plain"},
                     {"name":"small","lightmapResolution":8},
                     {"name":"big","lightmapResolution":32}],
      "nodes":[
        {"config":"plain","id":1,"children":[{"config":"small","id":2}]},
        {"config":"big","id":3,"children":[
          {"config":"plain","id":4,"children":[{"config":"plain","id":5}]},
          {"config":"small","id":6,"children":[{"config":"plain","id":7}]},
          {"config":"plain","id":8}]},
        {"config":"small","id":9,"children":[{"config":"plain","id":10}]},
        {"config":"plain","id":10}]})"),
            &resolutions);
  const LightmapResolutions expected = {
      {1, -1.0f},  // root without a resolution
      {2, 8.0f},  {3, 32.0f},  // the later "big" replaced the earlier
      {4, 32.0f}, {5, 32.0f}, {6, 8.0f}, {7, 8.0f}, {8, 32.0f}, {9, 8.0f},
      {10, -1.0f},  // named twice: the later node in depth-first order wins
  };
  EXPECT_EQ(resolutions, expected);

  // With no "nodes" key the map stays empty: a mesh that no node names has no entry at all, unlike
  // node 1, which is entered with -1.
  LightmapResolutions empty;
  ReadNodes(Parse("{}"), &empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ReadNodes, DeepTreeDoesNotRecurse) {
  // 2000 nested nodes: walked with an explicit stack.
  std::string json = R"({"nodeConfigs":[{"name":"c","lightmapResolution":4}],"nodes":[)";
  const int depth = 2000;
  // Node i opens the children array that holds node i + 1, so the ids equal the depth and the
  // innermost node is 1999.
  for (int i = 0; i < depth; ++i) {
    json += R"({"config":"c","id":)" + std::to_string(i) + R"(,"children":[)";
  }
  // Each "]}" closes one children array and its node; the last one, added below, closes the
  // "nodes" array and the top-level object.
  for (int i = 0; i < depth; ++i) json += "]}";
  json += "]}";
  rapidjson::Document document;
  // The default parser recurses into nested values. The iterative flag keeps the parsing itself
  // off the call stack, so that the depth is a trial of ReadNodes alone.
  document.Parse<rapidjson::kParseIterativeFlag>(json.c_str());
  ASSERT_FALSE(document.HasParseError());
  LightmapResolutions resolutions;
  ReadNodes(document, &resolutions);
  EXPECT_EQ(resolutions.size(), static_cast<size_t>(depth));
  EXPECT_EQ(resolutions[depth - 1], 4.0f);
}

// Each message is a regular expression, so the brackets and dots of a key path are escaped to be
// taken literally. Errors in materials and lights give the path with its index, while those for a
// node's own keys give just 'config' or 'id'. The id 4294967296 is 2^32, one more than 32 bits can
// hold.
TEST(LoadSceneDeathTest, MalformedSceneFilesAreFatal) {
  struct Case {
    const char *json;
    const char *message;
  } cases[] = {
      {"", "Failed to parse .*scene.json"},
      {R"({"materials":[)", "Failed to parse .*scene.json"},
      {"[1,2]", "the top level is not a JSON object"},
      // Invalid UTF-8 would be copied into every file written from it.
      {"{\"materials\":[{\"name\":\"\xff\xfe\"}]}", "Failed to parse .*scene.json"},
      // So would the surrogate that a lone "\udc00" escape decodes to.
      {R"({"materials":[{"name":"\udc00"}]})", "Failed to parse .*scene.json"},
      {R"({"materials":[{"opacity":1}]})", "Required JSON value 'materials\\[0\\]\\.name' is missing\\."},
      {R"({"materials":[{"name":"m","emissive":true}]})",
       "Required JSON value 'materials\\[0\\]\\.emissionStrength' is missing\\."},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"t","rawExt":"png"},
           "baseColorTextureCorrection":{"hslOffset":[0,0,0,0]}}]})",
       "Invalid size of a JSON array of doubles \\(4, instead of 3\\) at "
       "'materials\\[0\\]\\.hslOffset'"},
      {R"({"materials":[{"name":"m","baseColor":[1,1]}]})",
       "Invalid size of a JSON array of doubles \\(2, instead of 3\\) at 'materials\\[0\\]\\.baseColor'"},
      {R"({"materials":[{"name":"m"}],"lights":[{"type":"Spot"}]})", "Invalid light type Spot"},
      {R"({"materials":[{"name":"m"}],"lights":[{"instances":[{"position":[0,0,0]}]}]})",
       "Required JSON value 'lights\\[0\\]\\.instances\\[0\\]\\.rotation' is missing\\."},
      {R"({"materials":[{"name":"m",
           "baseColorTexture":{"id":"t","rawExt":"png","stdExt":"jpg"}}]})",
       "Required JSON value 'materials\\[0\\]\\.baseColorTexture\\.webFormats' is missing\\."},
      {R"({"nodes":[{"config":"nope","id":5}]})",
       "scene\\.json: node 5 names the config 'nope', which no entry of 'nodeConfigs' has"},
      {R"({"nodeConfigs":[{"name":"c"}],"nodes":[{"id":5}]})",
       "Required JSON value 'config' is missing\\."},
      {R"({"nodeConfigs":[{"name":"c"}],"nodes":[{"config":"c"}]})",
       "Required JSON value 'id' is missing\\."},
      {R"({"nodeConfigs":[{"lightmapResolution":3}]})",
       "Required JSON value 'nodeConfigs\\[0\\]\\.name' is missing\\."},
      // Values of the wrong kind name their key.
      {R"({"materials":[{"name":"m","opacity":"high"}]})",
       "scene\\.json: JSON value 'materials\\[0\\]\\.opacity' is not a number"},
      {R"({"materials":[{"name":7}]})", "JSON value 'materials\\[0\\]\\.name' is not a string"},
      {R"({"materials":[{"name":"m","emissive":1}]})",
       "JSON value 'materials\\[0\\]\\.emissive' is not a boolean"},
      {R"({"materials":{"name":"m"}})", "JSON value 'materials' is not an array"},
      {R"({"materials":["m"]})", "JSON value 'materials' is not an array of objects"},
      {R"({"materials":[{"name":"m","baseColor":[1,"1",1]}]})",
       "JSON value 'materials\\[0\\]\\.baseColor' is not a number"},
      {R"({"materials":[{"name":"m","baseColorTexture":"t.png"}]})",
       "JSON value 'materials\\[0\\]\\.baseColorTexture' is not an object"},
      {R"({"materials":[{"name":"m","baseColorTexture":{"rawExt":"png"}}]})",
       "Required JSON value 'materials\\[0\\]\\.baseColorTexture\\.id' is missing\\."},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"t"}}]})",
       "Required JSON value 'materials\\[0\\]\\.baseColorTexture\\.rawExt' is missing\\."},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":3,"rawExt":"png"}}]})",
       "JSON value 'materials\\[0\\]\\.baseColorTexture\\.id' is not a string"},
      {R"({"materials":[{"name":"m","baseColorTexture":
           {"id":"t","rawExt":"png","stdExt":"jpg","webFormats":["small/std",2]}}]})",
       "JSON value 'materials\\[0\\]\\.baseColorTexture\\.webFormats' is not an array of strings"},
      {R"({"materials":[{"name":"m","baseColorTexture":
           {"id":"t","rawExt":"png","stdExt":"jpg","webFormats":"small/std"}}]})",
       "JSON value 'materials\\[0\\]\\.baseColorTexture\\.webFormats' is not an array of strings"},
      {R"({"nodeConfigs":[{"name":"c"}],"nodes":[{"config":"c","id":1.5}]})",
       "JSON value 'id' is not a 32-bit integer"},
      {R"({"nodeConfigs":[{"name":"c"}],"nodes":[{"config":"c","id":4294967296}]})",
       "JSON value 'id' is not a 32-bit integer"},
      {R"({"nodeConfigs":[{"name":"c","lightmapResolution":"4"}]})",
       "JSON value 'nodeConfigs\\[0\\]\\.lightmapResolution' is not a number"},
      {R"({"materials":[{"name":"m"}],"lights":[{"angle":null}]})",
       "JSON value 'lights\\[0\\]\\.angle' is not a number"},
      // Texture names that would reach outside the scene directory.
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"../../x","rawExt":"png"}}]})",
       "Invalid texture file name '../../x'"},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"/etc/passwd","rawExt":"png"}}]})",
       "Invalid texture file name '/etc/passwd'"},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"a/../../b","rawExt":"png"}}]})",
       "Invalid texture file name 'a/../../b'"},
      {R"({"materials":[{"name":"m","baseColorTexture":{"id":"t","rawExt":"/../../x"}}]})",
       "Invalid texture file name 't\\./\\.\\./\\.\\./x'"},
      {R"({"materials":[{"name":"m","baseColorTexture":
           {"id":"t","rawExt":"png","stdExt":"x\\..\\..\\y","webFormats":[]}}]})",
       "Invalid texture file name"},
  };
  // One set of buffers serves all cases, and the loop replaces just the JSON. Several cases define
  // no material, which the buffers need, so their errors must be raised before the mesh buffer is
  // checked against the materials. Loading the buffers before the node tree would change the
  // message of the node cases.
  SceneDir dir("{}");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    WriteText(dir.paths().SceneJson(), c.json);
    Scene scene;
    EXPECT_FATAL(dir.Load(&scene), c.message);
  }
}

TEST(LoadSceneDeathTest, MissingOrUnreadableFiles) {
  Scene scene;
  options.mode = kBake;
  // Set by hand instead of through SceneDir, which would create the directory that has to be
  // absent here.
  options.scene_dir = MakeTempDir() + "/absent";
  EXPECT_FATAL(LoadScene(&scene), "Failed to parse .*absent/scene.json");

  // Nested past the depth limit: refused, not a stack overflow.
  SceneDir deep("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  // Each of the 100000 opening brackets has its closing one, so the text is well-formed and the
  // depth is the one thing that can make parsing fail.
  EXPECT_FATAL(deep.Load(&scene), "Failed to parse");

  // The buffers name material 0, which the file does not define.
  SceneDir no_material("{}");
  EXPECT_FATAL(no_material.Load(&scene), "Invalid meshes buffer format");

  // The document itself is valid; the write fails because the directory for the file was not
  // created.
  rapidjson::Document document = Parse("{}");
  EXPECT_FATAL(WriteSceneJson(ScenePaths(MakeTempDir() + "/absent"), document),
               "Failed to write .*absent/scene.json");
}

// Mesh 5 has its own resolution of 16, and mesh 6 inherits it because config "d" gives none. Node
// 99 matches no mesh and is simply ignored.
TEST(LoadScene, ResolutionsOfTheNodeTree) {
  SceneDir dir(R"({"materials":[{"name":"m"}],
      "nodeConfigs":[{"name":"c","lightmapResolution":16},{"name":"d"}],
      "nodes":[{"config":"c","id":5,"children":[{"config":"d","id":6}]},{"config":"d","id":99}]})",
               {5, 6, 7});
  Scene scene;
  dir.Load(&scene);
  ASSERT_EQ(scene.meshes().size(), 3u);
  EXPECT_EQ(scene.meshes()[0]->id(), 5);
  EXPECT_EQ(scene.meshes()[0]->lightmap_resolution_, 16.0f);
  EXPECT_EQ(scene.meshes()[1]->lightmap_resolution_, 16.0f);
  // No node names mesh 7.
  EXPECT_EQ(scene.meshes()[2]->id(), 7);
  EXPECT_EQ(scene.meshes()[2]->lightmap_resolution_, -1.0f);
  // Prepared: local frames exist and the two equal triangles with equal
  // resolutions share geometry; the third has another resolution.
  EXPECT_EQ(scene.meshes()[0]->local_vertices_.size(), 3u);
  // source_ points to the earlier mesh whose geometry is reused and is null for a mesh that keeps
  // its own. Equal shape is not enough: mesh 7 has the same triangle, but its resolution of -1
  // differs from 16.
  EXPECT_EQ(scene.meshes()[1]->source_, scene.meshes()[0]);
  EXPECT_EQ(scene.meshes()[2]->source_, nullptr);
  EXPECT_EQ(scene.background(), nullptr);
  EXPECT_EQ(scene.camera(), nullptr);
}

TEST(LoadScene, CameraAndBackgroundFromOptions) {
  SceneDir dir(kOneMaterial);
  // Kept to be put back at the end, since other tests, such as ResolutionsOfTheNodeTree, load with
  // the same global options and expect no background.
  const Options saved = options;
  options.scene_dir = dir.dir();
  // The camera depends on the mode: this one creates it from the options below, while the bake
  // mode used later leaves it null with the same camera options still set.
  options.mode = kRender;
  options.camera_position = vlt::make_float3(1, 2, 3);
  options.camera_rotation.yaw = 90;
  options.camera_rotation.pitch = -10;
  options.camera_fov = 60;
  options.bg_strength = 2;
  // The map must be an image: a missing one is an error.
  const std::string map = dir.dir() + "/sky.png";
  std::filesystem::copy_file(std::string(LUMO_SOURCE_DIR) + "/examples/room/img/small/std/plaster.png",
                             map);
  options.bg_map = map;
  options.bg_map_yaw = 45;
  options.bg_map_gamma = 2.2f;
  options.bg_map_mis_resolution = 512;
  options.bg_ao_factor = 0.5f;
  options.bg_ao_distance = 3;
  Scene scene;
  LoadScene(&scene);
  ASSERT_NE(scene.camera(), nullptr);
  EXPECT_EQ(scene.camera()->position_.z, 3.0f);
  // Options hold yaw, pitch, field of view and map yaw in degrees, and loading converts them to
  // radians, so 90 becomes about 1.5708.
  EXPECT_EQ(scene.camera()->yaw_, DegreesToRadians(90));
  EXPECT_EQ(scene.camera()->pitch_, DegreesToRadians(-10));
  EXPECT_EQ(scene.camera()->fov_, DegreesToRadians(60));
  const Background *bg = scene.background();
  ASSERT_NE(bg, nullptr);
  EXPECT_TRUE(bg->use_map_);
  EXPECT_EQ(bg->map_path_, map);
  EXPECT_EQ(bg->map_yaw_, DegreesToRadians(45));
  EXPECT_EQ(bg->map_gamma_, 2.2f);
  EXPECT_EQ(bg->mis_resolution_, 512);
  EXPECT_EQ(bg->color_.x, 1.0f);
  EXPECT_EQ(bg->ao_distance_, 3.0f);

  options.mode = kBake;
  // Only the map is taken away; its gamma of 2.2 and resolution of 512 stay in the options. The
  // background still reports 1.0 and 2048 below, so map settings count only when there is a map,
  // whereas the occlusion factor applies in both cases.
  options.bg_map.clear();
  options.bg_color = vlt::make_float3(0.2f, 0.3f, 0.4f);
  Scene colour;
  LoadScene(&colour);
  EXPECT_EQ(colour.camera(), nullptr);
  ASSERT_NE(colour.background(), nullptr);
  EXPECT_FALSE(colour.background()->use_map_);
  // The strength is still 2 here, yet the colour stays 0.4: it is not multiplied into color_.
  EXPECT_EQ(colour.background()->color_.z, 0.4f);
  EXPECT_EQ(colour.background()->map_gamma_, 1.0f);
  EXPECT_EQ(colour.background()->mis_resolution_, 2048);
  EXPECT_EQ(colour.background()->ao_factor_, 0.5f);

  // Both values mean no background. NaN needs its own case because it compares unequal to
  // everything, zero included, so a plain test against zero would let it through.
  for (float strength : {0.0f, std::nanf("")}) {
    options.bg_strength = strength;
    Scene none;
    LoadScene(&none);
    EXPECT_EQ(none.background(), nullptr);
  }
  options = saved;
}

// Loads the example scene of the source tree, so a change to its meshes, materials, lights or node
// resolutions has to be matched by the numbers here.
TEST(LoadScene, ExampleRoom) {
  const std::string room = std::string(LUMO_SOURCE_DIR) + "/examples/room";
  Scene scene;
  options.scene_dir = room;
  options.mode = kBake;
  LoadScene(&scene);
  ASSERT_EQ(scene.meshes().size(), 5u);
  ASSERT_EQ(scene.materials().size(), 2u);
  ASSERT_EQ(scene.lights().size(), 2u);
  EXPECT_EQ(scene.lights()[0]->type_, kSun);
  EXPECT_EQ(scene.lights()[1]->type_, kPoint);
  const Texture *texture = scene.materials()[0]->base_color_texture_;
  ASSERT_NE(texture, nullptr);
  // The size itself is not examined; a successful call shows that the file behind each path
  // exists.
  uint64_t size = 0;
  EXPECT_TRUE(GetFileSize(texture->raw_path_, &size));
  EXPECT_TRUE(GetFileSize(texture->std_path_, &size));
  EXPECT_NE(texture->std_path_.find("img/small/std/plaster.png"), std::string::npos);

  // Listed in the order of scene.meshes(), not by mesh id.
  const float expected_resolutions[] = {24, 24, 12, 12, 12};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(scene.meshes()[i]->lightmap_resolution_, expected_resolutions[i]) << i;
    EXPECT_EQ(scene.meshes()[i]->normals_.size(), scene.meshes()[i]->vertices_.size());
  }
  // Texture UV islands were moved into the positive quadrant.
  for (const vlt::float2 &uv : scene.meshes()[0]->uvs0_) EXPECT_GE(uv.x, 0.0f);
  // Box 11 is box 10 turned and moved; box 12 is taller.
  EXPECT_EQ(scene.meshes()[3]->source_, scene.meshes()[2]);
  EXPECT_EQ(scene.meshes()[4]->source_, nullptr);
}

// The JSON carries keys the loader does not use at the top level, in a material and in both
// texture objects, to show that rewriting keeps them. Materials a and c share the texture "wood",
// b has none, and c starts with entries of an old atlas that must be replaced. The fixture is
// built anew for each test, so each one starts from this text.
class AtlasEntriesTest : public testing::Test {
 protected:
  AtlasEntriesTest()
      : dir_(R"({"version":3,"materials":[
            {"name":"a","custom":{"k":[1,2]},
             "baseColorTexture":{"id":"wood","rawExt":"png","extra":"kept"}},
            {"name":"b"},
            {"name":"c","baseColorTexture":{"id":"wood","rawExt":"png",
             "atlasId":"atlases/old","atlasOffset":[0.5,0.5],"atlasScale":[0.5,0.5],"z":1}}],
          "atlases":[{"id":"atlases/old","rawExt":"png","alpha":false}],
          "tail":null})") {}

  SceneDir dir_;
};

TEST_F(AtlasEntriesTest, RewriteKeepsUnknownKeysAndIsStable) {
  Scene scene;
  dir_.Load(&scene);
  Texture *wood = scene.materials()[0]->base_color_texture_;
  // Setting the shared texture once is enough for materials a and c, because both hold the same
  // Texture object.
  wood->atlas_id_ = "atlases/shared_0";
  wood->atlas_offset_ = vlt::make_float2(0.25f, 0.1f);
  wood->atlas_scale_ = vlt::make_float2(0.5f, 0.3f);
  // Of this atlas the id and the alpha flag reach the file, next to a "png" extension; the two
  // paths "x" do not.
  scene.AddAtlasTexture(new Texture("atlases/shared_0", true, "x", "x"));

  WriteTextureAtlasesInfoToJson(dir_.paths(), scene);
  const std::string first = ReadText(dir_.paths().SceneJson());
  // The second run reads what the first one wrote. Equal text shows that existing atlas members
  // are replaced in place and neither added again nor moved.
  WriteTextureAtlasesInfoToJson(dir_.paths(), scene);
  EXPECT_EQ(ReadText(dir_.paths().SceneJson()), first);
  // No temporary file stays behind.
  std::vector<std::string> names = ListDir(dir_.dir());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"raw", "scene.json"}));

  EXPECT_EQ(first.find(" "), std::string::npos);  // compact
  EXPECT_NE(first.find(R"("version":3)"), std::string::npos);
  EXPECT_NE(first.find(R"("custom":{"k":[1,2]})"), std::string::npos);
  EXPECT_NE(first.find(R"("tail":null)"), std::string::npos);
  // The closing bracket is part of the search text, so this also proves that the old atlas is gone
  // and the array was replaced instead of extended.
  EXPECT_NE(first.find(R"("atlases":[{"id":"atlases/shared_0","rawExt":"png","alpha":true}])"),
            std::string::npos);
  // The offsets are floats widened to double when written: 0.1f prints as 0.10000000149011612,
  // while 0.25 and 0.5 are exact. The three members follow the existing ones in this order.
  EXPECT_NE(first.find(R"({"id":"wood","rawExt":"png","extra":"kept",)"
                       R"("atlasId":"atlases/shared_0","atlasOffset":[0.25,0.10000000149011612],)"
                       R"("atlasScale":[0.5,0.30000001192092898]})"),
            std::string::npos);
  // Material c shares the texture, so it now carries the same entries.
  EXPECT_EQ(first.find("atlases/old"), std::string::npos);

  // The texture leaves its atlas: the three members go, the rest stays.
  wood->atlas_id_.clear();
  WriteTextureAtlasesInfoToJson(dir_.paths(), scene);
  const std::string cleared = ReadText(dir_.paths().SceneJson());
  EXPECT_EQ(cleared.find("atlasId"), std::string::npos);
  EXPECT_EQ(cleared.find("atlasOffset"), std::string::npos);
  EXPECT_EQ(cleared.find("atlasScale"), std::string::npos);
  EXPECT_NE(cleared.find(R"("extra":"kept")"), std::string::npos);
  EXPECT_NE(cleared.find(R"("z":1)"), std::string::npos);
}

using AtlasEntriesDeathTest = AtlasEntriesTest;

// The suite name ends in DeathTest, which googletest runs ahead of the other suites, so the order
// in this source is not the order of execution.
TEST_F(AtlasEntriesDeathTest, MaterialsOutOfStepAreFatal) {
  Scene scene;
  dir_.Load(&scene);
  // The writer reads the file again and pairs its materials with those of the scene. Here the
  // count still fits, but material "a" has lost the texture that the loaded scene has for it.
  WriteText(dir_.paths().SceneJson(), R"({"materials":[{"name":"a"},{"name":"b"},{"name":"c"}]})");
  // The expected message quotes an expression from the checked code, so rewording that expression
  // means changing this pattern as well.
  EXPECT_FATAL(WriteTextureAtlasesInfoToJson(dir_.paths(), scene),
               "json_material.HasMember\\(\"baseColorTexture\"\\)");
  // Three materials were loaded and the file now has none, so the count alone gives the mismatch
  // away.
  WriteText(dir_.paths().SceneJson(), R"({"materials":[]})");
  EXPECT_FATAL(WriteTextureAtlasesInfoToJson(dir_.paths(), scene),
               "number of materials changed");
}

// A file must hold exactly one JSON value: no value is an error, and so is a second one after the
// first is complete.
TEST(JsonFiles, EmptyOrTwoValuesDoNotParse) {
  const std::string dir = MakeTempDir();
  WriteText(PathJoin(dir, "empty"), "");
  rapidjson::Document document;
  EXPECT_FALSE(ReadJsonFile(PathJoin(dir, "empty"), &document));
  WriteText(PathJoin(dir, "two"), "{} {}");
  EXPECT_FALSE(ReadJsonFile(PathJoin(dir, "two"), &document));
}

// Every string and key of a JSON file must be valid UTF-8 once its escapes
// are decoded, or the files written from it would not read back.
TEST(ReadJsonFile, StringsMustBeValidUtf8) {
  struct Case {
    std::string json;
    bool accepted;
  };
  // In the raw literals the backslashes reach the file, so the JSON parser decodes the escapes.
  // The ordinary literals put the bytes themselves into the file. Both routes have to be checked,
  // as an escape made of plain ASCII can still decode to an invalid string.
  const Case cases[] = {
      {R"({"name":"\udc00"})", false},        // lone low surrogate
      {R"({"name":"\ud800"})", false},        // lone high surrogate
      {R"({"name":"\ud800\u0041"})", false},  // high surrogate with no low one
      {R"({"name":"\udc00\ud800"})", false},  // the halves in the wrong order
      {R"({"\udfff":1})", false},             // in a key
      {R"({"a":["x",{"b":"\udbff"}]})", false},
      {"{\"name\":\"\xed\xb0\x80\"}", false},  // a surrogate written as UTF-8
      {"{\"name\":\"\xf4\x90\x80\x80\"}", false},  // beyond U+10FFFF
      {"{\"name\":\"\xc0\xaf\"}", false},          // overlong
      {R"({"name":"\ud83d\ude00"})", true},   // a valid pair
      {"{\"name\":\"\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac\"}", true},
      {R"({"name":"a\u0000b"})", true},
  };
  const std::string path = PathJoin(MakeTempDir(), "t.json");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    WriteText(path, c.json);
    rapidjson::Document document;
    EXPECT_EQ(ReadJsonFile(path, &document), c.accepted);
  }

  WriteText(path, R"({"materials":[{"name":"\ud83d\ude00"},{"name":"a\u0000b"}]})");
  rapidjson::Document document;
  ASSERT_TRUE(ReadJsonFile(path, &document));
  Scene scene;
  ReadMaterials(ScenePaths(MakeTempDir()), document, &scene);
  ASSERT_EQ(scene.materials().size(), 2u);
  // The pair decodes to 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) = 0x1F600, which
  // takes these four bytes in UTF-8.
  EXPECT_EQ(scene.materials()[0]->name_, "\xf0\x9f\x98\x80");
  // The length is given because a string built from the bare literal would end at the zero byte.
  // The name must keep all three bytes on its way from the JSON value.
  EXPECT_EQ(scene.materials()[1]->name_, std::string("a\0b", 3));
}

// Setting an existing key replaces its value where it stands, even when the type changes, as for
// "a" from number to string. A missing key such as "c" is added at the end. New values use the
// document's own allocator, so they live as long as the document.
TEST(JsonMembers, SetReplacesOrAppends) {
  rapidjson::Document document = Parse(R"({"a":1,"b":2})");
  SetJsonStringMember("a", "x", &document, document.GetAllocator());
  SetJsonStringMember("c", "y", &document, document.GetAllocator());
  rapidjson::Value v(5);
  SetJsonMember("b", v, &document, document.GetAllocator());
  std::string text;
  const std::string path = PathJoin(MakeTempDir(), "m.json");
  ASSERT_TRUE(WriteJsonFile(path, document));
  EXPECT_EQ(ReadText(path), R"({"a":"x","b":5,"c":"y"})");

  // The fallback is in degrees like the JSON value, and both are converted. The integer 5 stored
  // under "b" above is accepted as an angle.
  EXPECT_EQ(GetJsonAngle(document, "missing", 180.0f), DegreesToRadians(180.0f));
  EXPECT_EQ(GetJsonAngle(document, "b", 0.0f), DegreesToRadians(5.0f));
}

}  // namespace
}  // namespace lumo
