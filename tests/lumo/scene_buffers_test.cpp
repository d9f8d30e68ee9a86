/*
 * Checks how a scene's raw buffer files become meshes, from single normal codes and record words
 * up to whole directories. The fixtures fill a RawScene, write it to a temporary directory, read
 * it back through SceneBuffers and then build meshes in a Scene that already holds its materials.
 * The parsing tests work on word lists in memory. The death tests damage one part of a good
 * fixture at a time and expect the process to exit with status 1 and a given message, so a bad
 * file must stop the program before it yields a mesh.
 */
#include "lumo/scene_buffers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lumo/buffer_files.h"
#include "lumo/scene.h"
#include "util/math.h"

namespace lumo {
namespace {

using buffer_files::Bytes;
using buffer_files::MakeTempDir;
using buffer_files::RawScene;
using buffer_files::WriteBytes;

// Must run before CreateMeshes, which resolves each record's material index against the scene:
// index 1 gives materials()[1], and an index equal to the count is fatal. The materials are added
// in index order, so index_ matches the position.
void AddMaterials(Scene *scene, int count) {
  for (int i = 0; i < count; ++i) {
    Material *m = new Material();
    m->name_ = "m" + std::to_string(i);
    m->index_ = i;
    scene->AddMaterial(m);
  }
}

// A 16-bit quad with texture UVs (id 7, material 1) and a 32-bit triangle
// without (id 9, material 0).
RawScene TwoMeshes() {
  // The two meshes share the vertex and normal buffers but take their corners from different index
  // files, so offsets into each are exercised. Mesh 7 owns vertices 0 to 3 and mesh 9 vertices 4
  // to 6, while the corners count from the mesh's own first vertex.
  RawScene raw;
  raw.AddMesh(7, 1, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 1, 0, 1}, {0, 1, 2, 0, 2, 3},
              true);
  raw.AddMesh(9, 0, {5, 5, 5, 6, 5, 5, 5, 6, 5}, {}, {2, 1, 0}, false);
  // A normal takes two codes, theta then phi, and the quad's four vertices come first, so element
  // 2 * 4 = 8 is the theta of mesh 9's first vertex.
  raw.normals[2 * 4] = -127;  // first vertex of mesh 9 points along +z
  return raw;
}

// Theta runs from +z at -127 through the equator at 0 to -z at 127, so one code is pi / 254. Phi
// covers a full turn, with pi / 127 per code, and both of its ends give -x. The codes (0, 0)
// therefore mean +x, not a zero vector.
TEST(TwoByteNormals, DecodeTable) {
  struct Case {
    int8_t theta, phi;
    vlt::float3 expected;
  } cases[] = {
      {0, 0, vlt::make_float3(1, 0, 0)},
      {-127, 0, vlt::make_float3(0, 0, 1)},
      {-128, 0, vlt::make_float3(0, 0, 1)},  // -128 decodes like -127
      {127, 0, vlt::make_float3(0, 0, -1)},
      {0, 64, vlt::make_float3(std::cos(64 / 127.0f * 3.1415927f), std::sin(64 / 127.0f * 3.1415927f), 0)},
      {0, 127, vlt::make_float3(-1, 0, 0)},
      {0, -128, vlt::make_float3(-1, 0, 0)},
  };
  for (const Case &c : cases) {
    vlt::float3 n = DecodeNormal(c.theta, c.phi);
    EXPECT_NEAR(n.x, c.expected.x, 1e-6f) << int(c.theta) << "," << int(c.phi);
    EXPECT_NEAR(n.y, c.expected.y, 1e-6f) << int(c.theta) << "," << int(c.phi);
    EXPECT_NEAR(n.z, c.expected.z, 1e-6f) << int(c.theta) << "," << int(c.phi);
  }
}

// Scaling is by 127: 0.5 gives 63.5 and rounds to 64, -0.5 gives -64, and 0.3 gives 38.1 and
// rounds to 38. NaN must land on -127, which as a theta code decodes to +z.
TEST(TwoByteNormals, EncodeComponentClampsAndRoundsHalfAway) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    int expected;
  } cases[] = {{0.0f, 0},    {1.0f, 127},   {-1.0f, -127}, {2.0f, 127},   {-5.0f, -127},
               {nan, -127},  {0.5f, 64},    {-0.5f, -64},  {0.3f, 38}};
  for (const Case &c : cases) EXPECT_EQ(EncodeNormalComponent(c.x), c.expected) << c.x;
}

TEST(TwoByteNormals, EncodeThenDecodeStaysClose) {
  const vlt::float3 directions[] = {
      vlt::make_float3(0, 0, 1),          vlt::make_float3(0, 0, -1),
      vlt::make_float3(1, 0, 0),          vlt::make_float3(0, -1, 0),
      vlt::make_float3(0.6f, 0.0f, 0.8f), vlt::make_float3(-0.48f, 0.6f, -0.64f),
      vlt::make_float3(0, 0, 1.0000001f),  // acos is NaN just above 1
  };
  for (const vlt::float3 &d : directions) {
    int8_t theta, phi;
    EncodeNormal(d, &theta, &phi);
    vlt::float3 n = DecodeNormal(theta, phi);
    // Half a code step of either angle is at most pi / 254 of arc.
    float cosine = n.x * d.x + n.y * d.y + n.z * d.z;
    // Rounding costs at most pi / 254 in phi and half that in theta, together 1.5 * pi / 254. The
    // bound of 2 * pi / 254 leaves room for float error without letting a whole wrong phi code
    // through at the equator.
    EXPECT_GT(cosine, std::cos(2 * 3.1415927f / 254)) << d.x << " " << d.y << " " << d.z;
  }
}

// After two header words, the second being the words per record, a record holds id, material,
// index width, index byte offset, triangle count, vertex byte offset, vertex count, normal offset,
// uv0 byte offset, lightmap UV byte offset and lightmap index. Byte offsets become element
// offsets, while -1 stays -1 and means absent.
TEST(ParseMeshRecords, FieldsAndConversions) {
  std::vector<int32_t> words = {0, 12,
                                // 16-bit, uv0 byte offset 0 stays 0, one trailing word
                                3, 2, 1, 10, 4, 24, 5, 6, 0, 8, 2, 99,
                                // word + 2 of 2 is 32-bit; byte offsets divide by 4
                                4, 0, 2, 12, 1, 36, 3, 10, -1, -1, -1, 99,
                                // same id again: replaces record 3 whole
                                3, 5, 0, 0, 0, 0, 0, 0, 16, -1, -1, 99};
  MeshRecordMap records;
  ASSERT_TRUE(ParseMeshRecords(words, &records));
  // The 38 words hold three records of 12, although the first header word is 0: the number of
  // records follows from the length, not from that word. Two entries remain because id 3 occurs
  // twice.
  ASSERT_EQ(records.size(), 2u);
  const MeshRecord *a = records.Find(3), *b = records.Find(4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->material_index_, 5);
  EXPECT_FALSE(a->indices16_);
  EXPECT_EQ(a->uv0_offset_, 4);
  EXPECT_EQ(a->lightmap_uv_offset_, -1);

  EXPECT_EQ(b->material_index_, 0);
  EXPECT_FALSE(b->indices16_);
  EXPECT_EQ(b->first_index_, 3);
  // Counted in floats, not vertices: byte 36 is float 9, which is the start of vertex 3.
  EXPECT_EQ(b->first_vertex_, 9);
  EXPECT_EQ(b->normal_offset_, 10);
  EXPECT_EQ(b->uv0_offset_, -1);
  EXPECT_TRUE(b->owner_);

  // The first record again, now with the smallest allowed stride of 11 and no trailing word.
  // Offsets divide by the element size: 10 / 2 = 5 for 16-bit indices, 24 / 4 = 6 for floats and 8
  // / 2 = 4 for 16-bit lightmap UVs.
  words = {0, 11, 3, 2, 1, 10, 4, 24, 5, 6, 0, 8, 2};
  ASSERT_TRUE(ParseMeshRecords(words, &records));
  // Looked up again because parsing into the same map may have replaced what the old pointer
  // referred to.
  a = records.Find(3);
  EXPECT_TRUE(a->indices16_);
  EXPECT_EQ(a->first_index_, 5);  // byte 10 of 16-bit indices
  EXPECT_EQ(a->first_vertex_, 6);
  EXPECT_EQ(a->vertex_count_, 5);
  EXPECT_EQ(a->normal_offset_, 6);
  EXPECT_EQ(a->uv0_offset_, 0);
  EXPECT_EQ(a->lightmap_uv_offset_, 4);
  EXPECT_EQ(a->lightmap_index_, 2);
}

TEST(ParseMeshRecords, RejectsMalformedHeaders) {
  MeshRecordMap records;
  EXPECT_TRUE(ParseMeshRecords({1, 22}, &records));  // no meshes
  EXPECT_EQ(records.size(), 0u);
  const std::vector<std::vector<int32_t>> bad = {
      {1},
      {1, 0, 7},                                 // would never advance
      {1, -11, 7},
      {1, 10, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // fewer than 11 words
      {1, 11, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // last record cut short
      {1, 12, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // ends before its last word
  };
  for (const auto &words : bad) EXPECT_FALSE(ParseMeshRecords(words, &records)) << words.size();
}

// Ids are sparse and may be negative, so iteration must follow insertion rather than id. Putting
// id 3 again changes its value but keeps its second place.
TEST(MeshRecordMap, KeepsFirstInsertionOrder) {
  MeshRecordMap records;
  for (int id : {50, 3, 1000, -4}) records[id].vertex_count_ = id;
  MeshRecord replacement;
  replacement.vertex_count_ = 1;
  records.Put(3, replacement);
  std::vector<int> order;
  for (const auto &entry : records) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<int>{50, 3, 1000, -4}));
  EXPECT_EQ(records.Find(3)->vertex_count_, 1);
  EXPECT_EQ(records.Find(7), nullptr);
}

TEST(SceneBuffersRead, CreatesMeshesFromRecords) {
  std::string dir = MakeTempDir();
  TwoMeshes().Write(dir);
  SceneBuffers buffers;
  buffers.Read(dir);
  Scene scene;
  AddMaterials(&scene, 2);
  buffers.CreateMeshes(&scene);
  ASSERT_EQ(scene.meshes().size(), 2u);

  // Meshes come out in record order, so the quad with id 7 is first.
  const Mesh *quad = scene.meshes()[0], *tri = scene.meshes()[1];
  EXPECT_EQ(quad->id_, 7);
  EXPECT_EQ(quad->material_, scene.materials()[1]);
  ASSERT_EQ(quad->vertices_.size(), 4u);
  EXPECT_EQ(quad->vertices_[2], vlt::make_float3(1, 1, 0));
  ASSERT_EQ(quad->uvs0_.size(), 4u);
  EXPECT_EQ(quad->uvs0_[3], vlt::make_float2(0, 1));
  ASSERT_EQ(quad->triangles_.size(), 2u);
  // The second triangle of 0, 1, 2, 0, 2, 3 is 0, 2, 3.
  EXPECT_EQ(quad->triangles_[1].v_[1], 2);
  EXPECT_EQ(quad->triangles_[1].v_[2], 3);
  EXPECT_TRUE(quad->uvs1_.empty());
  EXPECT_EQ(quad->lightmap_index_, -1);

  EXPECT_EQ(tri->id_, 9);
  EXPECT_TRUE(tri->uvs0_.empty());
  ASSERT_EQ(tri->triangles_.size(), 1u);
  EXPECT_EQ(tri->triangles_[0].v_[0], 2);
  EXPECT_EQ(tri->vertices_[1], vlt::make_float3(6, 5, 5));
  EXPECT_NEAR(tri->normals_[0].z, 1.0f, 1e-6f);
  // The fixture leaves this vertex's codes at (0, 0), which decode to +x.
  EXPECT_NEAR(tri->normals_[1].x, 1.0f, 1e-6f);
}

TEST(SceneBuffersRead, OptionalAndEmptyFiles) {
  // No index files, an empty "uvs0.buf" and a mesh without triangles.
  std::string dir = MakeTempDir();
  RawScene raw;
  raw.write_faces = raw.write_faces16 = false;
  raw.AddMesh(1, 0, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {}, {}, true, 4, 3);
  raw.Write(dir);
  SceneBuffers buffers;
  buffers.Read(dir);
  EXPECT_TRUE(buffers.indices16_.empty());
  EXPECT_TRUE(buffers.indices32_.empty());
  ASSERT_NE(buffers.records_.Find(1), nullptr);
  EXPECT_EQ(buffers.records_.Find(1)->lightmap_index_, 3);
  // Reading again into the same object must replace the earlier records: the index 3 read above
  // turns into -1 here, and the header-only file below leaves no records at all.
  buffers.ReadWithoutLightmaps(dir);
  EXPECT_EQ(buffers.records_.Find(1)->lightmap_index_, -1);
  EXPECT_EQ(buffers.records_.Find(1)->lightmap_uv_offset_, -1);

  // "meshes.buf" of exactly two words: no meshes.
  WriteBytes(dir + "/raw/meshes.buf", Bytes(std::vector<int32_t>{1, 11}));
  buffers.Read(dir);
  EXPECT_TRUE(buffers.records_.empty());
}

// The same file is read in two layouts, and both end as one UV per triangle corner, six here. Per
// corner, corner c takes the pair at element 2 + 2 * c; per vertex, it takes the pair at 2 + 2 * v
// for its vertex v.
TEST(SceneBuffersRead, LightmapUvsPerCornerOrPerVertex) {
  std::string dir = MakeTempDir();
  RawScene raw;
  raw.AddMesh(1, 0, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {}, {0, 1, 2, 2, 1, 3}, true,
              /*lightmap_offset=*/4, /*lightmap_index=*/0);
  raw.Write(dir);
  // Two elements are skipped by the byte offset of 4, then come six pairs. Each code is 1000 times
  // its position, so a wrong offset shows up in the value.
  std::vector<uint16_t> codes(2 + 12);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(1000 * i);
  WriteBytes(dir + "/uvs1.buf", Bytes(codes));
  // This is 1 / 65535, which maps the 16-bit codes to 0 to 1. The comparisons below are exact, so
  // the expected values are formed by the same multiplication.
  const float inv = 1.5259022e-05f;

  Scene per_corner;
  AddMaterials(&per_corner, 1);
  SceneBuffers a;
  a.ReadLightmapUvs(dir);
  a.CreateMeshes(&per_corner);
  const Mesh *m = per_corner.meshes()[0];
  ASSERT_EQ(m->uvs1_.size(), 6u);
  EXPECT_EQ(m->lightmap_index_, 0);
  EXPECT_EQ(m->uvs1_[0], vlt::make_float2(2000 * inv, 3000 * inv));  // byte 4: element 2
  EXPECT_EQ(m->uvs1_[5], vlt::make_float2(12000 * inv, 13000 * inv));

  Scene per_vertex;
  AddMaterials(&per_vertex, 1);
  SceneBuffers b;
  b.ReadPerVertexLightmapUvs(dir);
  b.CreateMeshes(&per_vertex);
  m = per_vertex.meshes()[0];
  ASSERT_EQ(m->uvs1_.size(), 6u);
  EXPECT_EQ(m->uvs1_[3], vlt::make_float2(6000 * inv, 7000 * inv));  // corner 3 is vertex 2
  EXPECT_EQ(m->uvs1_[5], vlt::make_float2(8000 * inv, 9000 * inv));  // vertex 3

  // Without "uvs1.buf" no mesh gets lightmap UVs.
  std::remove((dir + "/uvs1.buf").c_str());
  Scene none;
  AddMaterials(&none, 1);
  SceneBuffers c;
  c.ReadPerVertexLightmapUvs(dir);
  c.CreateMeshes(&none);
  EXPECT_TRUE(none.meshes()[0]->uvs1_.empty());
}

// Each case damages the two-mesh fixture; reading (and creating meshes
// into a scene with two materials) must end with the message, status 1.
struct FaultCase {
  const char *name;
  // Runs before the fixture is written, so it can change the buffers or occupy a file's path in
  // the directory first.
  std::function<void(RawScene *, const std::string &dir)> damage;
  // A regular expression searched for in the error output; the leading .* in the paths absorbs the
  // temporary directory's name.
  const char *message;
};

// Goes through both stages because some faults cannot show while reading: a material index can
// only be judged against the scene that CreateMeshes receives.
void ReadAndCreate(const std::string &dir, bool lightmaps) {
  SceneBuffers buffers;
  if (lightmaps) {
    buffers.ReadPerVertexLightmapUvs(dir);
  } else {
    buffers.Read(dir);
  }
  Scene scene;
  AddMaterials(&scene, 2);
  buffers.CreateMeshes(&scene);
}

// Word k of record r in "meshes.buf".
int32_t &Word(RawScene *raw, int r, int k) { return raw->meshes[2 + 11 * r + k]; }

TEST(SceneBuffersReadDeathTest, EveryFormatFaultIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Word(r, 1, 4) is meshes[2 + 11 + 4], the triangle's count. Most range cases overshoot
  // narrowly: index byte 2 makes the quad need elements 1 to 6 of a buffer ending at 5. A 16-bit
  // corner of 4 exists in the shared vertex buffer but belongs to mesh 9, so corners are checked
  // against the mesh's own vertex count.
  const FaultCase cases[] = {
      {"faces not whole triangles", [](RawScene *r, auto) { r->faces.push_back(0); },
       "Invalid faces buffer format"},
      {"faces16 not whole triangles", [](RawScene *r, auto) { r->faces16.push_back(0); },
       "Invalid faces16 buffer format"},
      {"faces unreadable",
       [](RawScene *r, const std::string &dir) {
         // Keeps Write from putting a regular file where the directory now stands.
         r->write_faces = false;
         mkdir((dir + "/raw").c_str(), 0755);
         mkdir((dir + "/raw/faces.buf").c_str(), 0755);
       },
       "Failed to read .*/raw/faces.buf"},
      {"faces a FIFO",
       [](RawScene *r, const std::string &dir) {
         r->write_faces = false;
         mkdir((dir + "/raw").c_str(), 0755);
         mkfifo((dir + "/raw/faces.buf").c_str(), 0644);
       },
       "Failed to read .*/raw/faces.buf"},
      {"vertices not whole", [](RawScene *r, auto) { r->vertices.push_back(0); },
       "Invalid vertices buffer format"},
      {"vertex infinite",
       [](RawScene *r, auto) { r->vertices[4] = std::numeric_limits<float>::infinity(); },
       "Invalid vertices buffer format: vertex 1 is not finite"},
      {"vertex NaN",
       [](RawScene *r, auto) { r->vertices.back() = std::numeric_limits<float>::quiet_NaN(); },
       "Invalid vertices buffer format: vertex [0-9]+ is not finite"},
      {"normals odd", [](RawScene *r, auto) { r->normals.push_back(0); },
       "Invalid normals buffer format"},
      {"normals mismatch", [](RawScene *r, auto) { r->normals.resize(r->normals.size() - 2); },
       "Numbers of vertices and normals mismatch."},
      {"uvs0 odd", [](RawScene *r, auto) { r->uvs0.push_back(0); }, "Invalid uvs0 buffer format"},
      {"meshes one word", [](RawScene *r, auto) { r->meshes = {1}; }, "Invalid meshes buffer format"},
      {"zero words per record", [](RawScene *r, auto) { r->meshes[1] = 0; },
       "Invalid meshes buffer format"},
      {"ten words per record", [](RawScene *r, auto) { r->meshes[1] = 10; },
       "Invalid meshes buffer format"},
      {"record past the end", [](RawScene *r, auto) { r->meshes.pop_back(); },
       "Invalid meshes buffer format"},
      {"material index too large", [](RawScene *r, auto) { Word(r, 1, 1) = 2; },
       "Invalid meshes buffer format"},
      {"material index negative", [](RawScene *r, auto) { Word(r, 0, 1) = -1; },
       "Invalid meshes buffer format"},
      {"indices past faces16", [](RawScene *r, auto) { Word(r, 0, 3) = 2; },
       "Invalid meshes buffer format"},
      {"triangles past faces", [](RawScene *r, auto) { Word(r, 1, 4) = 2; },
       "Invalid meshes buffer format"},
      {"negative triangle count", [](RawScene *r, auto) { Word(r, 1, 4) = -1; },
       "Invalid meshes buffer format"},
      {"vertices past the end", [](RawScene *r, auto) { Word(r, 1, 6) = 4; },
       "Invalid meshes buffer format"},
      {"vertex offset past the end", [](RawScene *r, auto) { Word(r, 1, 5) = 4 * 100; },
       "Invalid meshes buffer format"},
      {"vertex count overflows", [](RawScene *r, auto) { Word(r, 1, 6) = 0x7fffffff; },
       "Invalid meshes buffer format"},
      {"normal offset past the end", [](RawScene *r, auto) { Word(r, 1, 7) = 10; },
       "Invalid meshes buffer format"},
      {"uv0 offset past the end", [](RawScene *r, auto) { Word(r, 0, 8) = 4; },
       "Invalid meshes buffer format"},
      {"negative uv0 offset", [](RawScene *r, auto) { Word(r, 0, 8) = -8; },
       "Invalid meshes buffer format"},
      {"16-bit corner too large", [](RawScene *r, auto) { r->faces16[5] = 4; },
       "Invalid meshes buffer format"},
      {"32-bit corner too large", [](RawScene *r, auto) { r->faces[0] = 0xffffffffu; },
       "Invalid meshes buffer format"},
  };
  for (const FaultCase &c : cases) {
    std::string dir = MakeTempDir();
    RawScene raw = TwoMeshes();
    c.damage(&raw, dir);
    raw.Write(dir);
    // The alarm turns a read that blocks into a failure.
    EXPECT_EXIT((alarm(10), ReadAndCreate(dir, false)), testing::ExitedWithCode(1), c.message)
        << c.name;
  }

  // The index files are not listed since a scene may lack them. Here name is the file's stem, and
  // damage stays empty because this loop does not call it.
  const FaultCase missing[] = {
      {"vertices", nullptr, "Failed to read .*/raw/vertices.buf"},
      {"normals", nullptr, "Failed to read .*/raw/normals.buf"},
      {"uvs0", nullptr, "Failed to read .*/raw/uvs0.buf"},
      {"meshes", nullptr, "Failed to read .*/raw/meshes.buf"},
  };
  for (const FaultCase &c : missing) {
    std::string dir = MakeTempDir();
    TwoMeshes().Write(dir);
    std::remove((dir + "/raw/" + c.name + ".buf").c_str());
    EXPECT_EXIT(ReadAndCreate(dir, false), testing::ExitedWithCode(1), c.message) << c.name;
  }
}

TEST(SceneBuffersReadDeathTest, LightmapUvRangesAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = MakeTempDir();
  RawScene raw = TwoMeshes();
  Word(&raw, 0, 9) = 2;  // element 1: four vertices need elements 1 to 8
  raw.Write(dir);
  WriteBytes(dir + "/uvs1.buf", Bytes(std::vector<uint16_t>(8)));
  EXPECT_EXIT(ReadAndCreate(dir, true), testing::ExitedWithCode(1), "Invalid meshes buffer format");
  WriteBytes(dir + "/uvs1.buf", Bytes(std::vector<uint16_t>(10)));
  // Runs in the test process itself, so a wrong rejection would end the whole test program.
  // Elements 0 to 9 now cover the needed 1 to 8.
  ReadAndCreate(dir, true);  // fits now

  // The scene reader drops lightmap words, so bad ones there do no harm.
  Word(&raw, 0, 9) = -6;
  // -6 is negative but not the -1 that marks absent UVs, so the lightmap reader must refuse it
  // instead of skipping the mesh's UVs.
  raw.Write(dir);
  EXPECT_EXIT(ReadAndCreate(dir, true), testing::ExitedWithCode(1), "Invalid meshes buffer format");
  SceneBuffers buffers;
  buffers.ReadWithoutLightmaps(dir);
  EXPECT_EQ(buffers.records_.Find(7)->lightmap_uv_offset_, -1);
}

}  // namespace
}  // namespace lumo
