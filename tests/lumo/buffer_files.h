/*
 * Tests fill a RawScene, either with AddMesh or by setting its arrays directly, and Write stores
 * those arrays under "raw" in a directory. DecodePacked goes the other way: it reads packed files
 * from a directory, follows the byte offsets in each mesh record and expands the record into plain
 * vectors that a test can compare. Both directions go through the byte helpers, which copy values
 * in the host's own byte order. Failed writes and reads past the end of a file are reported as
 * test failures at the point where they happen.
 */
#ifndef TESTS_LUMO_BUFFER_FILES_H
#define TESTS_LUMO_BUFFER_FILES_H

// Test helpers for the geometry buffer files: a writer of small raw scene
// directories and an independent decoder of the nine packed files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/program.h"

namespace buffer_files {

// A new directory inside one that the test program removes at its end.
inline std::string MakeTempDir() {
  static const lumo_test::TempDir root;
  return lumo_test::MakeTempDir(root.path());
}

// A file that can't be opened gives an empty string, the same as an empty file; use FileExists to
// tell them apart.
inline std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ASSERT_TRUE returns only from this function, so after a failed write the caller runs on with the
// test marked as failed.
inline void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

template <typename T>
std::string Bytes(const std::vector<T> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
}

// Bytes left over after the last whole element are dropped: 10 bytes read as int32_t give 2
// elements.
template <typename T>
std::vector<T> Elements(const std::string &bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The raw input of a scene directory. Records are 11 words unless a test
// writes "meshes" itself.
struct RawScene {
  // Clearing a flag leaves that file out altogether, whereas an empty vector still writes a file
  // of zero bytes.
  bool write_faces = true, write_faces16 = true;
  std::vector<uint32_t> faces;
  std::vector<uint16_t> faces16;
  std::vector<float> vertices;
  std::vector<int8_t> normals;
  std::vector<float> uvs0;
  std::vector<int32_t> meshes = {1, 11};

  // A mesh of world positions (3 floats each), optional texture UVs (2 per
  // vertex), corners; all normals (0, 0), i.e. +x.
  void AddMesh(int32_t id, int32_t material, const std::vector<float> &positions,
               const std::vector<float> &uvs, const std::vector<uint32_t> &corners, bool use16,
               int32_t lightmap_offset = -1, int32_t lightmap_index = -1) {
    // Each offset is a byte position taken before the mesh's own data is appended. After a first
    // mesh of 4 vertices with UVs and 6 16-bit corners, the second gets vertex offset 48, normal
    // offset 8, UV offset 32 and, if 16-bit too, index offset 12.
    int32_t vertex_count = static_cast<int32_t>(positions.size() / 3);
    int32_t index_offset = use16 ? int32_t(2 * faces16.size()) : int32_t(4 * faces.size());
    for (uint32_t c : corners) {
      if (use16) {
        // Corners must be below 65536 here, since the cast keeps only the low 16 bits.
        faces16.push_back(static_cast<uint16_t>(c));
      } else {
        faces.push_back(c);
      }
    }
    int32_t vertex_offset = int32_t(4 * vertices.size());
    vertices.insert(vertices.end(), positions.begin(), positions.end());
    int32_t normal_offset = int32_t(normals.size());
    normals.insert(normals.end(), 2 * size_t(vertex_count), 0);
    // Offset 0 is a valid position, so a mesh without UVs is marked with -1.
    int32_t uv_offset = uvs.empty() ? -1 : int32_t(4 * uvs0.size());
    uvs0.insert(uvs0.end(), uvs.begin(), uvs.end());
    meshes.insert(meshes.end(),
                  {id, material, use16 ? 1 : 0, index_offset, int32_t(corners.size() / 3),
                   vertex_offset, vertex_count, normal_offset, uv_offset, lightmap_offset,
                   lightmap_index});
  }

  // The directory itself must exist already; a "raw" directory left from an earlier call is reused
  // and its files are overwritten.
  void Write(const std::string &dir) const {
    std::string raw = dir + "/raw";
    mkdir(raw.c_str(), 0755);
    if (write_faces) WriteBytes(raw + "/faces.buf", Bytes(faces));
    if (write_faces16) WriteBytes(raw + "/faces16.buf", Bytes(faces16));
    WriteBytes(raw + "/vertices.buf", Bytes(vertices));
    WriteBytes(raw + "/normals.buf", Bytes(normals));
    WriteBytes(raw + "/uvs0.buf", Bytes(uvs0));
    WriteBytes(raw + "/meshes.buf", Bytes(meshes));
  }
};

// One record of the packed files, decoded without the program's code.
struct PackedRecord {
  // As DecodePacked reads them: 2 is 1 for 16-bit corners, 3 the corner offset, 4 the triangle
  // count, 5 the vertex offset, 7 the normal offset, 8 and 9 the UV and lightmap UV offsets or -1,
  // 15 and 16 the transform and bounds offsets, 17 and 18 the position scale and steps, 19 and 20
  // the UV scale and format. Offsets are in bytes; 17 and 19 hold float bits.
  int32_t words[22];
  std::vector<float> local;  // 3 per vertex, value × scale / steps
  std::vector<float> world;  // local through the record's transform
  std::vector<uint32_t> corners;
  std::vector<int8_t> normals;
  std::vector<float> uvs;
  std::vector<uint16_t> lightmap_uvs;
  float transform[16];
  float bounds[7];

  int32_t id() const { return words[0]; }
  int32_t vertex_count() const { return words[6]; }
  float word_float(int i) const {
    float f;
    std::memcpy(&f, &words[i], 4);
    return f;
  }
};

struct PackedScene {
  std::vector<int32_t> header;
  std::vector<PackedRecord> records;
  std::string files[9];

  // Returns the first record with this id, or null. The pointer goes into records, so it must not
  // outlive the scene or a change to that vector.
  const PackedRecord *Find(int32_t id) const {
    for (const PackedRecord &r : records) {
      if (r.id() == id) return &r;
    }
    return nullptr;
  }
};

// The order is fixed: DecodePacked loads name i into files[i] and then picks the files by index.
inline const char *const kPackedNames[9] = {"faces.buf",  "faces16.buf", "vertices.buf",
                                            "normals.buf", "uvs0.buf",    "uvs1.buf",
                                            "meshes.buf", "transforms.buf", "bounds.buf"};

// Copying with memcpy allows any alignment. A read past the end records a failure and yields zero,
// so decoding carries on.
template <typename T>
T Load(const std::string &bytes, size_t offset) {
  T v;
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) > bytes.size()) return T();
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

inline PackedScene DecodePacked(const std::string &dir) {
  PackedScene scene;
  for (int i = 0; i < 9; ++i) scene.files[i] = ReadBytes(dir + "/" + kPackedNames[i]);
  const std::string &faces = scene.files[0], &faces16 = scene.files[1], &vertices = scene.files[2],
                    &normals = scene.files[3], &uvs0 = scene.files[4], &uvs1 = scene.files[5];
  std::vector<int32_t> words = Elements<int32_t>(scene.files[6]);
  std::vector<float> transforms = Elements<float>(scene.files[7]);
  std::vector<float> bounds = Elements<float>(scene.files[8]);
  // Without a full header the scene comes back with no records, but the bytes in files are kept.
  if (words.size() < 2) return scene;
  scene.header = {words[0], words[1]};
  for (size_t s = 2; s + 22 <= words.size(); s += 22) {
    PackedRecord r;
    std::memcpy(r.words, &words[s], sizeof(r.words));
    const int32_t *w = r.words;
    const size_t n = static_cast<size_t>(w[6]);
    // Byte offsets become float indices, so 64 starts at float 16. A bad offset makes at() throw
    // std::out_of_range.
    for (int i = 0; i < 16; ++i) r.transform[i] = transforms.at(w[15] / 4 + i);
    for (int i = 0; i < 7; ++i) r.bounds[i] = bounds.at(w[16] / 4 + i);
    const float scale = r.word_float(17);
    const int32_t steps = w[18];
    // The step count decides the stored width: 127 still fits one byte, 128 takes two and 32768
    // takes four.
    const int width = steps <= 127 ? 1 : steps <= 32767 ? 2 : 4;
    for (size_t i = 0; i < 3 * n; ++i) {
      size_t at = size_t(w[5]) + i * width;
      int64_t q = width == 1 ? Load<int8_t>(vertices, at)
                  : width == 2 ? Load<int16_t>(vertices, at)
                               : Load<int32_t>(vertices, at);
      // Zero steps would divide by zero, so such coordinates decode as 0. Otherwise q = -127 with
      // scale 2.5 and 127 steps gives -2.5; the product is formed in double because a float can't
      // hold every 32-bit q.
      r.local.push_back(steps == 0 ? 0.0f : float(double(q) * scale / steps));
    }
    const float *t = r.transform;
    for (size_t i = 0; i < n; ++i) {
      const float *p = &r.local[3 * i];
      for (int row = 0; row < 3; ++row) {
        // The matrix is stored by rows with the translation in elements 3, 7 and 11; its last row
        // is not used.
        r.world.push_back(t[4 * row] * p[0] + t[4 * row + 1] * p[1] + t[4 * row + 2] * p[2] +
                          t[4 * row + 3]);
      }
    }
    for (size_t c = 0; c < 3 * size_t(w[4]); ++c) {
      r.corners.push_back(w[2] == 1 ? Load<uint16_t>(faces16, size_t(w[3]) + 2 * c)
                                    : Load<uint32_t>(faces, size_t(w[3]) + 4 * c));
    }
    for (size_t i = 0; i < 2 * n; ++i) r.normals.push_back(Load<int8_t>(normals, size_t(w[7]) + i));
    if (w[8] != -1) {
      const float uv_scale = r.word_float(19);
      for (size_t i = 0; i < 2 * n; ++i) {
        // With 4096 in word 20 the UVs are 16-bit fixed point: 2048 at scale 2 gives 1.0.
        // Otherwise they are floats, taken without scaling.
        r.uvs.push_back(w[20] == 4096 ? Load<int16_t>(uvs0, size_t(w[8]) + 2 * i) * uv_scale / 4096
                                      : Load<float>(uvs0, size_t(w[8]) + 4 * i));
      }
    }
    if (w[9] != -1) {
      for (size_t i = 0; i < 2 * n; ++i) r.lightmap_uvs.push_back(Load<uint16_t>(uvs1, size_t(w[9]) + 2 * i));
    }
    scene.records.push_back(r);
  }
  return scene;
}

}  // namespace buffer_files

#endif  // TESTS_LUMO_BUFFER_FILES_H
