/*
 * Checks how mesh data is packed into the binary buffers of a scene, from single number codes up
 * to whole files on disk. The first tests call the quantizers directly on flat arrays with a map
 * of records, and the records come back with scale, step count and byte offset filled in. The
 * Repack tests then follow raw corners through merging and renumbering. The later tests write a
 * complete scene to a temporary directory, decode or compare the bytes, and provoke write and read
 * failures in child processes, because those failures end the program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/file_io.h"
#include "lumo/pack.h"
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "util/math.h"

namespace lumo {
namespace {

using buffer_files::Bytes;
using buffer_files::DecodePacked;
using buffer_files::FileExists;
using buffer_files::MakeTempDir;
using buffer_files::PackedRecord;
using buffer_files::PackedScene;
using buffer_files::ReadBytes;
using buffer_files::WriteBytes;

const float kInf = std::numeric_limits<float>::infinity();

// Record words are stored as int32, so a float kept in one is compared by its bit pattern. The
// memcpy gives those bits without breaking the aliasing rules.
int32_t Bits(float x) {
  int32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// An owning record over `vertices` positions already in `positions`.
MeshRecord Owner(int32_t first_vertex, int32_t vertex_count) {
  MeshRecord r;
  // This is an offset in floats, not in vertices: Owner(3, 1) covers positions[3] to positions[5].
  r.first_vertex_ = first_vertex;
  r.vertex_count_ = vertex_count;
  return r;
}

// Reads a little-endian two's complement number of 1, 2 or 4 bytes. The value is shifted up until
// its sign bit is bit 63, and the signed shift back down copies that bit: the byte 0xCE with width
// 1 moves by 56 and comes back as -50. A read past the end throws from at() instead of returning
// garbage.
int64_t Signed(const std::vector<uint8_t> &bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(bytes.at(at + i)) << (8 * i);
  int shift = 64 - 8 * width;
  return int64_t(v << shift) >> shift;
}

// The expected counts are 2000 steps per unit of the largest absolute coordinate, rounded up. So
// 0.0636 gives 127.2 and thus 128 steps, one more than a signed byte holds, and the record moves
// to two bytes; 16.384 gives 32768 and moves to four in the same way.
TEST(QuantizePositions, StepCountPicksTheWidth) {
  struct Case {
    float largest;
    int32_t steps;
    int width;
  } cases[] = {
      {0.05f, 100, 1},     {0.0635f, 127, 1},  {0.0636f, 128, 2},  {16.3835f, 32767, 2},
      {16.384f, 32768, 4}, {10.0f, 20000, 2},  {20.0f, 40000, 4},  {0.0f, 0, 1},
  };
  for (const Case &c : cases) {
    MeshRecordMap records;
    records.Put(1, Owner(0, 2));
    // Both extremes are present, so the codes must reach -steps and +steps. The negative zero at
    // the end must still give code 0.
    std::vector<float> positions = {-c.largest, 0.0f, c.largest * 0.5f, 0.0f, c.largest, -0.0f};
    std::vector<uint8_t> out;
    QuantizePositions(positions, &records, &out);
    const MeshRecord &r = *records.Find(1);
    EXPECT_EQ(r.position_scale_, c.largest);
    EXPECT_EQ(r.position_steps_, c.steps) << c.largest;
    EXPECT_EQ(r.position_byte_offset_, 0);
    // Six codes, rounded up to whole words: 6 bytes become 8 at width 1, while 12 and 24 bytes
    // stay as they are.
    ASSERT_EQ(out.size(), (6 * size_t(c.width) + 3) / 4 * 4) << c.largest;
    EXPECT_EQ(Signed(out, 0, c.width), -c.steps) << c.largest;
    EXPECT_EQ(Signed(out, 4 * c.width, c.width), c.steps) << c.largest;
    EXPECT_EQ(Signed(out, 5 * c.width, c.width), 0) << c.largest;
  }
}

TEST(QuantizePositions, RoundsHalfAwayPadsAndSharesWithRepeats) {
  MeshRecordMap records;
  records.Put(1, Owner(0, 1));  // largest 0.05: width 1, 3 bytes
  MeshRecord big = Owner(3, 1);  // largest 0.064: 128 steps, width 2
  // The owner lists the ids of the records that reuse its vertices. Record 3 is expected to
  // receive this record's offset, scale and steps without adding codes of its own.
  big.repeats_ = {3};
  records.Put(2, big);
  MeshRecord repeat = Owner(3, 1);
  repeat.owner_ = false;
  records.Put(3, repeat);
  const float half_step = 0.064f / 256;  // exactly half of 0.064 / 128
  std::vector<float> positions = {0.05f, -0.025f, 0.0f, 0.064f, -half_step, half_step};
  std::vector<uint8_t> out;
  QuantizePositions(positions, &records, &out);
  EXPECT_EQ(Signed(out, 0, 1), 100);
  // -0.025 is half of the scale 0.05, so it takes half of the 100 steps.
  EXPECT_EQ(Signed(out, 1, 1), -50);
  const MeshRecord &b = *records.Find(2), &c = *records.Find(3);
  EXPECT_EQ(b.position_steps_, 128);
  EXPECT_EQ(b.position_byte_offset_, 4);  // padded to its width after 3 bytes
  EXPECT_EQ(Signed(out, 4, 2), 128);
  EXPECT_EQ(Signed(out, 6, 2), -1);  // half a step rounds away from zero
  EXPECT_EQ(Signed(out, 8, 2), 1);
  // The second record's three codes end at 4 + 3 * 2 = 10, so two bytes of padding follow.
  EXPECT_EQ(out.size(), 12u);  // ends on a multiple of 4
  EXPECT_EQ(c.position_byte_offset_, 4);
  EXPECT_EQ(c.position_scale_, 0.064f);
  EXPECT_EQ(c.position_steps_, 128);
}

TEST(QuantizeUvs, SixteenBitUpTo32ThenRawFloats) {
  struct Case {
    std::vector<float> uvs;
    float scale;
    int32_t steps;
    std::vector<int32_t> codes;  // 16-bit values, or empty for raw floats
  } cases[] = {
      {{32.0f, -16.0f, 0.5f, 0.0f}, 32.0f, 4096, {4096, -2048, 64, 0}},
      {{0.0f, -0.0f}, 0.0f, 4096, {0, 0}},  // scale 0 gives zeros, not NaN
      {{1.0f, 0.75f, -0.001f, 0.0f}, 1.0f, 4096, {4096, 3072, -4, 0}},
      {{32.01f, 1.0f}, 32.01f, 0, {}},
  };
  for (const Case &c : cases) {
    MeshRecordMap records;
    // The exact size checks below would fail if this record added any bytes.
    MeshRecord none = Owner(0, 1);  // no texture UVs: skipped
    records.Put(5, none);
    MeshRecord r = Owner(0, int32_t(c.uvs.size() / 2));
    r.uv0_offset_ = 0;
    records.Put(1, r);
    std::vector<uint8_t> out;
    QuantizeUvs(c.uvs, &records, &out);
    const MeshRecord &q = *records.Find(1);
    EXPECT_EQ(q.uv0_scale_, c.scale);
    EXPECT_EQ(q.uv0_steps_, c.steps);
    EXPECT_EQ(q.uv0_byte_offset_, 0);
    if (c.codes.empty()) {
      ASSERT_EQ(out.size(), 4 * c.uvs.size());
      EXPECT_EQ(std::memcmp(out.data(), c.uvs.data(), out.size()), 0);
    } else {
      ASSERT_EQ(out.size(), 2 * c.uvs.size());
      for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(Signed(out, 2 * i, 2), c.codes[i]) << i;
    }
  }
}

// 0.5 maps to 32767.5 and rounds up to 32768. Without the clamp, 1.0001 would give 65542, which
// wraps to 6 in 16 bits and lands at the opposite edge of the lightmap. NaN needs a defined result
// too, since converting it to an integer is undefined.
TEST(LightmapUvCode, ClampsInsteadOfWrapping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    int code;
  } cases[] = {{0.0f, 0},     {1.0f, 65535}, {0.5f, 32768}, {-0.25f, 0}, {1.5f, 65535},
               {1.0001f, 65535}, {-kInf, 0}, {kInf, 65535}, {nan, 0}};
  for (const Case &c : cases) EXPECT_EQ(LightmapUvCode(c.x), c.code) << c.x;
}

// Repack of one raw record given by its vertices (position x only, normal,
// texture UV u, lightmap code u) and corners.
struct Corner {
  float x;
  int8_t normal;
  float u;
  uint16_t lightmap;
};

SceneBuffers OneRecord(const std::vector<Corner> &vertices, const std::vector<uint32_t> &corners,
                       bool per_vertex_lightmap) {
  // The remaining components are constants (y 1, z 2, second normal code 0, v 0, lightmap v 9), so
  // two vertices differ only where their Corner values do.
  SceneBuffers b;
  for (const Corner &v : vertices) {
    b.positions_.insert(b.positions_.end(), {v.x, 1.0f, 2.0f});
    b.normal_codes_.insert(b.normal_codes_.end(), {v.normal, 0});
    b.texture_uvs_.insert(b.texture_uvs_.end(), {v.u, 0.0f});
  }
  for (uint32_t c : corners) {
    b.indices32_.push_back(c);
    // Lightmap codes come in two layouts: one pair per corner, in corner order, or one pair per
    // vertex. Here the corner's vertex supplies the pair, so both layouts describe the same
    // geometry.
    if (!per_vertex_lightmap) {
      b.lightmap_uv_codes_.insert(b.lightmap_uv_codes_.end(), {vertices[c].lightmap, 9});
    }
  }
  if (per_vertex_lightmap) {
    for (const Corner &v : vertices) b.lightmap_uv_codes_.insert(b.lightmap_uv_codes_.end(), {v.lightmap, 9});
  }
  MeshRecord r = Owner(0, int32_t(vertices.size()));
  r.triangle_count_ = int32_t(corners.size() / 3);
  r.uv0_offset_ = 0;
  r.lightmap_uv_offset_ = 0;
  b.records_.Put(1, r);
  // Must agree with the layout filled in above, as it tells Repack whether to look up lightmap
  // codes by vertex or by corner.
  b.lightmap_uvs_per_vertex_ = per_vertex_lightmap;
  return b;
}

TEST(Repack, MergesEqualCornersInOrderOfFirstUse) {
  // Vertices 1 and 3 differ only in the sign of zero; 4 is unused; 2 and
  // 5 differ only in their lightmap UV (a seam of the lightmap layout).
  const std::vector<Corner> vertices = {
      {7.0f, 3, 0.5f, 10}, {0.0f, 0, 0.25f, 20}, {1.0f, 0, 0.0f, 30},
      {-0.0f, 0, 0.25f, 20}, {9.0f, 9, 9.0f, 99}, {1.0f, 0, 0.0f, 31},
  };
  const std::vector<uint32_t> corners = {2, 1, 0, 3, 2, 0, 5, 0, 1};
  for (bool per_vertex : {true, false}) {
    SceneBuffers b = OneRecord(vertices, corners, per_vertex);
    b.Repack();
    const MeshRecord &r = *b.records_.Find(1);
    // Whichever layout came in, the result is per vertex, since corners with different lightmap
    // codes have been split by then.
    EXPECT_TRUE(b.lightmap_uvs_per_vertex_);
    EXPECT_EQ(r.vertex_count_, 4);
    EXPECT_TRUE(r.indices16_);
    // Corner by corner: vertex 2 becomes 0, vertex 1 becomes 1, vertex 0 becomes 2, vertex 3
    // equals vertex 1 and reuses 1, then 2 and 0 repeat, and vertex 5 becomes 3 because of its
    // lightmap code. Vertex 4 is never referenced and drops out.
    EXPECT_EQ(b.indices16_, (std::vector<uint16_t>{0, 1, 2, 1, 0, 2, 3, 2, 1}));
    EXPECT_TRUE(b.indices32_.empty());
    EXPECT_EQ(b.positions_, (std::vector<float>{1, 1, 2, 0, 1, 2, 7, 1, 2, 1, 1, 2}));
    EXPECT_EQ(b.normal_codes_, (std::vector<int8_t>{0, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(b.texture_uvs_, (std::vector<float>{0, 0, 0.25f, 0, 0.5f, 0, 0, 0}));
    EXPECT_EQ(b.lightmap_uv_codes_, (std::vector<uint16_t>{30, 9, 20, 9, 10, 9, 31, 9}));
    EXPECT_EQ(r.first_vertex_, 0);
    EXPECT_EQ(r.uv0_offset_, 0);
    EXPECT_EQ(r.lightmap_uv_offset_, 0);
  }
}

TEST(Repack, KeysWithNaNNeverMerge) {
  // Every NaN corner is a vertex of its own, in corner order, while equal
  // finite corners still merge. Many of them: were they hashed like other
  // keys, every lookup would walk the whole run of equal hashes.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // More than 65536, so the result also needs 32-bit indices.
  const uint32_t n = 70000;
  std::vector<Corner> vertices = {{nan, 0, 0.0f, 0}, {1.0f, 0, nan, 0}, {2.0f, 0, 0.0f, 0}};
  std::vector<uint32_t> corners;
  // The outer corners are the finite vertex 2, which stays a single output vertex. The middle one
  // alternates between a NaN position and a NaN texture UV, so both parts of the key are covered.
  for (uint32_t t = 0; t < n; ++t) corners.insert(corners.end(), {2, t % 2, 2});
  SceneBuffers b = OneRecord(vertices, corners, true);
  b.Repack();
  const MeshRecord &r = *b.records_.Find(1);
  ASSERT_EQ(r.vertex_count_, int32_t(n + 1));
  EXPECT_FALSE(r.indices16_);
  for (uint32_t t = 0; t < n; ++t) {
    ASSERT_EQ(b.indices32_[3 * t], 0u);
    ASSERT_EQ(b.indices32_[3 * t + 1], t + 1);
    ASSERT_EQ(b.indices32_[3 * t + 2], 0u);
  }
  // Output vertex 1 comes from triangle 0, with the NaN position, and output vertex 2 from
  // triangle 1, with the NaN texture UV.
  EXPECT_TRUE(std::isnan(b.positions_[3 * 1]));
  EXPECT_TRUE(std::isnan(b.texture_uvs_[2 * 2]));
}

// 65536 vertices have indices up to 65535, the largest 16-bit value; one vertex more needs 32
// bits.
TEST(Repack, IndexWidthFollowsTheVertexCount) {
  for (uint32_t distinct : {65536u, 65537u}) {
    SceneBuffers b;
    for (uint32_t i = 0; i < distinct; ++i) {
      b.positions_.insert(b.positions_.end(), {float(i), 0.0f, 0.0f});
      b.normal_codes_.insert(b.normal_codes_.end(), {0, 0});
    }
    // Rounds up to whole triangles while using every vertex, as an unused one would be dropped and
    // lower the count. For 65536 vertices that makes 65538 corners, the last two wrapping round to
    // vertices 0 and 1.
    for (uint32_t c = 0; c < 3 * ((distinct + 2) / 3); ++c) b.indices32_.push_back(c % distinct);
    MeshRecord r = Owner(0, int32_t(distinct));
    r.triangle_count_ = int32_t(b.indices32_.size() / 3);
    b.records_.Put(1, r);
    b.Repack();
    EXPECT_EQ(b.records_.Find(1)->vertex_count_, int32_t(distinct));
    EXPECT_EQ(b.records_.Find(1)->indices16_, distinct == 65536) << distinct;
  }
}

// A hand-made prepared scene: local geometry, transforms and links set
// directly, so the packed form is checked apart from scene preparation.
struct Fixture {
  Scene scene;

  Fixture() {
    for (int i = 0; i < 2; ++i) {
      Material *m = new Material();
      m->name_ = "m";
      // Both materials share a name, so a mesh's material can be told apart in the packed records
      // only by this index.
      m->index_ = i;
      scene.AddMaterial(m);
    }
  }

  Mesh *AddMesh(int32_t id, int material, const std::vector<vlt::float3> &local,
                const std::vector<vlt::float2> &uvs, const std::vector<int> &corners) {
    Mesh *mesh = new Mesh(id, scene.materials()[material]);
    // vertices_ gets the untransformed coordinates as well, so the world positions and bounds
    // expected later have to come from these coordinates and transform_.
    mesh->local_vertices_ = mesh->vertices_ = local;
    for (size_t i = 0; i < local.size(); ++i) {
      vlt::float3 n = vlt::make_float3(0.0f, 0.0f, 1.0f);
      mesh->normals_.push_back(n);
      mesh->local_normals_.push_back(n);
    }
    mesh->uvs0_ = uvs;
    // The number of corners must be a multiple of 3, or this reads past the end.
    for (size_t c = 0; c < corners.size(); c += 3) mesh->AddTriangle(corners[c], corners[c + 1], corners[c + 2]);
    scene.AddMesh(mesh);
    return mesh;
  }
};

TEST(SceneBuffersWrite, RoundTripOfOwnersAndRepeats) {
  Fixture f;
  // Quad with a duplicated corner vertex, texture UVs and lightmap UVs.
  Mesh *quad = f.AddMesh(11, 1,
                         {vlt::make_float3(-1, -1, 0), vlt::make_float3(1, -1, 0), vlt::make_float3(1, 1, 0),
                          vlt::make_float3(-1, 1, 0), vlt::make_float3(-1, -1, 0)},
                         {vlt::make_float2(0, 0), vlt::make_float2(1, 0), vlt::make_float2(1, 1),
                          vlt::make_float2(0, 1), vlt::make_float2(0, 0)},
                         {0, 1, 2, 4, 2, 3});
  quad->transform_ = vlt::transform_translate(5, 6, 7);
  quad->set_lightmap_index(0);
  quad->set_lightmap_scale(vlt::make_float2(0.5f, 0.25f));
  quad->set_lightmap_offset(vlt::make_float2(0.5f, 0.75f));
  // One entry per corner, with the mesh's lightmap scale and offset already applied: (1, 1) is 0.5
  // * 1 + 0.5 and 0.25 * 1 + 0.75.
  const vlt::float2 corner_uvs[6] = {{0.5f, 0.75f}, {1, 0.75f}, {1, 1}, {0.5f, 0.75f}, {1, 1}, {0.5f, 1}};
  quad->uvs1_.assign(corner_uvs, corner_uvs + 6);
  // A repeat of a triangle without texture UVs, moved by its own transform.
  Mesh *tri = f.AddMesh(20, 0, {vlt::make_float3(0, 0, 0), vlt::make_float3(3, 0, 0), vlt::make_float3(0, 3, 0)},
                        {}, {0, 1, 2});
  Mesh *copy = f.AddMesh(21, 0, tri->local_vertices_, {}, {0, 1, 2});
  copy->SetSource(tri);
  copy->transform_ = vlt::transform_translate(0, 0, 10);
  // A mesh without vertices.
  f.AddMesh(30, 0, {}, {}, {});

  const std::string dir = MakeTempDir();
  WriteSceneBuffers(dir, f.scene);
  PackedScene packed = DecodePacked(dir);
  EXPECT_EQ(packed.header, (std::vector<int32_t>{1, 22}));
  ASSERT_EQ(packed.records.size(), 4u);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(FileExists(dir + "/" + buffer_files::kPackedNames[i] + ".tmp"));

  const PackedRecord &q = packed.records[0];
  EXPECT_EQ(q.id(), 11);
  EXPECT_EQ(q.words[1], 1);
  EXPECT_EQ(q.words[2], 1);
  EXPECT_EQ(q.words[4], 2);
  EXPECT_EQ(q.vertex_count(), 4);  // the duplicated corner merged
  // Source corner 3 uses vertex 4, which equals vertex 0 in position, normal and both UV sets, so
  // it becomes 0.
  EXPECT_EQ(q.corners, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(q.words[10], 0);
  EXPECT_EQ(q.words[11], Bits(0.5f));
  EXPECT_EQ(q.words[12], Bits(0.25f));
  EXPECT_EQ(q.words[13], 32768);
  // The lightmap offset is stored as 16-bit codes: 0.75 * 65535 = 49151.25 gives 49151.
  EXPECT_EQ(q.words[14], 49151);
  EXPECT_EQ(q.words[15], 0);
  EXPECT_EQ(q.words[16], 0);
  EXPECT_EQ(q.word_float(17), 1.0f);
  EXPECT_EQ(q.words[18], 2000);
  EXPECT_EQ(q.word_float(19), 1.0f);
  EXPECT_EQ(q.words[20], 4096);
  EXPECT_EQ(q.words[21], 0);
  const float step = 1.0f / 2000;
  for (size_t i = 0; i < 12; ++i) {
    // The packed vertices keep the source order here, because the corners first use vertices 0, 1,
    // 2 and 3 in turn. Rounding to the nearest step leaves an error of at most half a step.
    const vlt::float3 p = quad->local_vertices_[i / 3];
    EXPECT_NEAR(q.local[i], (&p.x)[i % 3], step / 2) << i;
  }
  EXPECT_EQ(q.world[0], 4.0f);
  EXPECT_EQ(q.world[2], 7.0f);
  EXPECT_EQ(q.uvs, (std::vector<float>{0, 0, 1, 0, 1, 1, 0, 1}));
  // Lightmap UVs are packed with the mesh's scale and offset taken out again, so the chart's
  // corners span the full code range: (1 - 0.5) / 0.5 = 1 gives 65535.
  EXPECT_EQ(q.lightmap_uvs, (std::vector<uint16_t>{0, 0, 65535, 0, 65535, 65535, 0, 65535}));
  EXPECT_EQ(q.normals, (std::vector<int8_t>{-127, 0, -127, 0, -127, 0, -127, 0}));
  // Maximum corner, minimum corner, then radius. The quad spans 2 by 2 around (5, 6, 7), and half
  // its diagonal is the square root of 2.
  const float quad_bounds[7] = {6, 7, 7, 4, 5, 7, std::sqrt(2.0f)};
  for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(q.bounds[i], quad_bounds[i]) << i;
  // The translation sits in the fourth column of a row-major matrix.
  EXPECT_EQ(q.transform[3], 5.0f);
  EXPECT_EQ(q.transform[15], 1.0f);

  const PackedRecord &t = packed.records[1], &c = packed.records[2];
  EXPECT_EQ(t.id(), 20);
  EXPECT_EQ(c.id(), 21);
  // These words describe the geometry, which a repeat takes over from its source. Its id,
  // transform and bounds remain its own.
  for (int w : {2, 3, 4, 5, 6, 7, 8, 9, 17, 18, 19, 20}) EXPECT_EQ(c.words[w], t.words[w]) << w;
  EXPECT_EQ(t.words[8], -1);  // no texture UVs
  EXPECT_EQ(t.words[9], -1);
  EXPECT_EQ(t.words[19], 0);
  EXPECT_EQ(t.words[20], 0);
  // Words 15 and 16 are byte offsets that grow by 64 and 28 per record, the room for sixteen
  // transform floats and seven bounds floats.
  EXPECT_EQ(t.words[15], 64);
  EXPECT_EQ(t.words[16], 28);
  EXPECT_EQ(c.words[15], 128);
  EXPECT_EQ(c.words[16], 56);
  EXPECT_EQ(c.bounds[2], 10.0f);
  EXPECT_EQ(c.bounds[5], 10.0f);
  EXPECT_EQ(t.bounds[2], 0.0f);
  EXPECT_EQ(c.world[3], 3.0f);
  EXPECT_EQ(c.world[5], 10.0f);

  const PackedRecord &e = packed.records[3];
  EXPECT_EQ(e.vertex_count(), 0);
  // With no vertices the box stays inverted, its maximum below its minimum, so joining it with
  // another box leaves that box unchanged.
  const float empty_bounds[7] = {-kInf, -kInf, -kInf, kInf, kInf, kInf, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e.bounds[i], empty_bounds[i]) << i;
  // Every file but "uvs0.buf" ends on whole words.
  for (int i : {2, 6, 7, 8}) EXPECT_EQ(packed.files[i].size() % 4, 0u) << i;
}

TEST(SceneBuffersWriteDeathTest, FailedWriteLeavesThePreviousSet) {
  // The forked child inherits the scene and the directory as they stand here. The "threadsafe"
  // style would run the test again from its start in the child, repeating the set-up.
  GTEST_FLAG_SET(death_test_style, "fast");
  Fixture f;
  f.AddMesh(1, 0, {vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)}, {},
            {0, 1, 2});
  const std::string dir = MakeTempDir();
  WriteSceneBuffers(dir, f.scene);
  std::string before[9];
  for (int i = 0; i < 9; ++i) before[i] = ReadBytes(dir + "/" + buffer_files::kPackedNames[i]);

  // Changes the output, so a file replaced too early would differ from the saved bytes. Otherwise
  // a rewritten file would look the same as an untouched one.
  f.scene.meshes()[0]->local_vertices_[1].x = 2.0f;
  const char *const messages[9] = {
      "Failed to write faces buffer",    "Failed to write faces16 buffer",
      "Failed to write vertices buffer", "Failed to write normals buffer",
      "Failed to write uvs0 buffer",     "Failed to write uvs1 buffer",
      "Failed to write meshes buffer",   "Failed to write transforms buffer",
      "Failed to write bounds buffer"};
  const std::vector<std::string> names(buffer_files::kPackedNames, buffer_files::kPackedNames + 9);
  for (int i = 0; i < 9; ++i) {
    const std::string failing = std::string("/") + buffer_files::kPackedNames[i];
    // The failure hook is installed in the child only, so the parent can still write normally at
    // the end. If the write returned instead of exiting with code 1, the expectation would fail.
    EXPECT_EXIT(
        {
          lumo_test::EndWithoutFinalizers();
          SetStagedWriteFailureForTesting([&](const std::string &path) {
            return path.size() >= failing.size() &&
                   path.compare(path.size() - failing.size(), failing.size(), failing) == 0;
          });
          WriteSceneBuffers(dir, f.scene);
        },
        testing::ExitedWithCode(1), messages[i]);
    // An exact comparison of names also catches leftover files under names the test does not
    // foresee.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lumo_test::ListDir(dir), sorted) << "after failing " << i;
    for (int j = 0; j < 9; ++j) {
      const std::string path = dir + "/" + buffer_files::kPackedNames[j];
      EXPECT_EQ(ReadBytes(path), before[j]) << "after failing " << i << ": " << path;
      EXPECT_FALSE(FileExists(path + ".tmp")) << path;
    }
  }
  WriteSceneBuffers(dir, f.scene);
  // The moved vertex doubles the largest coordinate, so its x code goes from 2000 to 4000.
  EXPECT_NE(ReadBytes(dir + "/vertices.buf"), before[2]);
}

TEST(WriteBufferFile, ReportsAFullDevice) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Small writes sit in the stream buffer: only the flush or close fails.
  EXPECT_FALSE(WriteBufferFile("/dev/full", std::vector<uint16_t>{1, 2, 3}));
  // No elements is a valid buffer and not an error.
  EXPECT_TRUE(WriteBufferFile(MakeTempDir() + "/empty.buf", std::vector<uint16_t>{}));
}

TEST(ReadLightmapUvsDeathTest, OddElementCountIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = MakeTempDir();
  buffer_files::RawScene raw;
  raw.AddMesh(1, 0, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2}, true);
  raw.Write(dir);
  WriteBytes(dir + "/uvs1.buf", std::string(7, '\0'));  // three whole elements
  SceneBuffers b;
  // Each fatal read happens in a child process, so b is still empty here for the valid read that
  // follows.
  EXPECT_EXIT(b.ReadLightmapUvs(dir), testing::ExitedWithCode(1), "Invalid lightmap uvs buffer format");
  EXPECT_EXIT(b.ReadPerVertexLightmapUvs(dir), testing::ExitedWithCode(1),
              "Invalid lightmap uvs buffer format");
  WriteBytes(dir + "/uvs1.buf", std::string(8, '\0'));
  b.ReadLightmapUvs(dir);
  // Eight bytes are four 16-bit elements, or two whole UV pairs.
  EXPECT_EQ(b.lightmap_uv_codes_.size(), 4u);
  EXPECT_FALSE(b.lightmap_uvs_per_vertex_);
}

}  // namespace
}  // namespace lumo
