#ifndef LUMO_SCENE_BUFFERS_H
#define LUMO_SCENE_BUFFERS_H

// The scene's geometry buffer files: the raw input under "raw" written by
// the parent program, and the packed form at the top of the scene
// directory (de-duplicated vertices, quantised positions and texture UVs,
// 16-bit lightmap UVs, one 22-word record per mesh).
//
// Every buffer file is a bare little-endian array; this code assumes a
// little-endian host (x86-64) and reads and writes the arrays as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/transform.h"
#include "util/types.h"

namespace lumo {

class Mesh;
class ScenePaths;
class StagedFiles;
class Scene;

// Two-byte normals: byte 0 the polar angle, byte 1 the azimuth, each a
// signed byte over [-1, 1].
float DecodeNormalComponent(int8_t code);
vlt::float3 DecodeNormal(int8_t theta_code, int8_t phi_code);
// Clamps to [-1, 1] (NaN becomes -1), scales by 127, rounds half away from zero.
int8_t EncodeNormalComponent(float x);
void EncodeNormal(const vlt::float3 &normal, int8_t *theta_code, int8_t *phi_code);

// One mesh of a buffer set. Offsets are element indices into the buffer
// set's arrays (see each field), not the byte offsets of the files.
struct MeshRecord {
  int32_t material_index_ = 0;
  bool indices16_ = false;     // indices in indices16_ rather than indices32_
  int32_t first_index_ = 0;    // element index of the first corner index
  int32_t triangle_count_ = 0;
  int32_t first_vertex_ = 0;   // index of the first position float
  int32_t vertex_count_ = 0;
  int32_t normal_offset_ = 0;  // byte index into normal_codes_
  int32_t uv0_offset_ = -1;    // float index into texture_uvs_, -1 for none
  vlt::Transform transform_ = vlt::transform_identity();
  // Filled by the packed writer.
  int32_t position_byte_offset_ = 0;
  float position_scale_ = 0.0f;
  int32_t position_steps_ = 0;
  int32_t uv0_byte_offset_ = 0;
  float uv0_scale_ = 0.0f;
  int32_t uv0_steps_ = 0;
  // False when the record repeats another record's geometry with a
  // transform of its own.
  bool owner_ = true;
  std::vector<int32_t> repeats_;  // ids of the records repeating this one
  int32_t lightmap_uv_offset_ = -1;  // element index into lightmap_uv_codes_
  int32_t lightmap_index_ = -1;
  vlt::float2 lightmap_uv_scale_ = {0.0f, 0.0f};
  vlt::float2 lightmap_uv_rect_offset_ = {0.0f, 0.0f};

  bool has_uvs0() const { return uv0_offset_ != -1; }
};

// Records by mesh id. Iterates in order of first insertion, so the order
// of meshes and of packed runs never depends on hashing; replacing a
// record keeps its place.
class MeshRecordMap {
 public:
  using Entry = std::pair<int32_t, MeshRecord>;

  MeshRecord *Find(int32_t id);
  const MeshRecord *Find(int32_t id) const;
  // The record of the id, created with defaults when absent.
  MeshRecord &operator[](int32_t id);
  void Put(int32_t id, const MeshRecord &record);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) {
    entries_.reserve(n);
    positions_.reserve(n);
  }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<int32_t, size_t> positions_;
};

// The vertex de-duplication key. Floats compare as numbers (0 equals -0,
// NaN equals nothing); absent parts are zero.
struct PackedVertex {
  float position[3] = {0.0f, 0.0f, 0.0f};
  int8_t normal[2] = {0, 0};
  float uv[2] = {0.0f, 0.0f};
  uint16_t lightmap_uv[2] = {0, 0};

  bool operator==(const PackedVertex &o) const;
};

// Spreads keys over buckets only; no output depends on it.
struct PackedVertexHash {
  uint64_t operator()(const PackedVertex &v) const;
};

// One buffer set, built and dropped within a single read or write.
class SceneBuffers {
 public:
  // The six raw files and "meshes.buf"; every format fault is fatal,
  // including records that point outside the arrays.
  void Read(const std::string &scene_dir);
  // Read, then forgets every record's lightmap UVs and lightmap index.
  void ReadWithoutLightmaps(const std::string &scene_dir);
  // Read plus the packed "uvs1.buf", one lightmap UV per triangle corner
  // (the older layout) or per vertex of each record.
  void ReadLightmapUvs(const std::string &scene_dir);
  void ReadPerVertexLightmapUvs(const std::string &scene_dir);

  // One mesh per record, appended to the scene, whose materials must be
  // loaded first.
  void CreateMeshes(Scene *scene) const;
  void FillMesh(const MeshRecord &record, Mesh *mesh) const;

  // Records and per-corner lightmap UVs from the scene's meshes; a mesh
  // with a source shares its source's arrays.
  void AddMeshes(const Scene &scene);
  void AddMesh(const Mesh &mesh);
  // Merges equal corners of every owning record into one vertex each;
  // lightmap UVs are per vertex afterwards.
  void Repack();
  // The nine packed files, staged (StagedFiles) and renamed only when every
  // one was written, so a failure (fatal) never leaves a truncated file or a
  // mixed set behind. With files, they join that set and are replaced by
  // its Commit.
  void Write(const std::string &scene_dir, StagedFiles *files = nullptr) const;

  std::vector<uint32_t> indices32_;
  std::vector<uint16_t> indices16_;
  std::vector<float> positions_;
  std::vector<int8_t> normal_codes_;
  std::vector<float> texture_uvs_;
  bool lightmap_uvs_per_vertex_ = true;
  std::vector<uint16_t> lightmap_uv_codes_;
  MeshRecordMap records_;

 private:
  struct Arrays;
  void ReadLightmapUvFile(const std::string &scene_dir, bool per_vertex);
  void CheckRecords() const;
  void CheckLightmapUvRanges() const;
  void RepackRecord(MeshRecord *record, Arrays &old);
};

// The "meshes.buf" parser: false when the words per record are fewer than
// 11 or a record runs past the last word.
bool ParseMeshRecords(const std::vector<int32_t> &words, MeshRecordMap *records);

// Whole-file reads of 1-, 2- or 4-byte elements: false when the path is not
// a readable regular file or yields fewer elements than its size promises.
// Trailing bytes that fill no element are not read.
template <typename T>
bool ReadBufferFile(const std::string &path, std::vector<T> *array);
// Creates or truncates the file and writes every element; false when any
// write or the close fails.
template <typename T>
bool WriteBufferFile(const std::string &path, const std::vector<T> &array);
// The fatal message for a packed buffer at path ("Failed to write faces
// buffer" ...), or null when path is none of the nine.
const char *BufferWriteFailure(const ScenePaths &paths, const std::string &path);

// Fill position_* / uv0_* of the records (owners and their repeats) and
// build "vertices.buf" and "uvs0.buf".
void QuantizePositions(const std::vector<float> &positions, MeshRecordMap *records,
                       std::vector<uint8_t> *out);
void QuantizeUvs(const std::vector<float> &uvs, MeshRecordMap *records, std::vector<uint8_t> *out);

// 16-bit lightmap code of a coordinate in [0, 1]: clamped, NaN gives 0.
uint16_t LightmapUvCode(float x);

void PadToMultiple(std::vector<uint8_t> *bytes, size_t n);
// The low `width` (1, 2 or 4) bytes of value, least significant first.
void AppendLittleEndian(std::vector<uint8_t> *bytes, int64_t value, int width);
void AppendTransformEntry(const MeshRecord &record, std::vector<float> *out);
// Largest x, y, z, smallest x, y, z of the record's positions in world
// space, then the radius around the box centre.
void AppendBoundsEntry(const MeshRecord &record, const std::vector<float> &positions,
                       std::vector<float> *out);

}  // namespace lumo

#endif  // LUMO_SCENE_BUFFERS_H
