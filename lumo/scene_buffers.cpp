// Raw scene buffers: the reader with its format checks, the record parser,
// two-byte normals and the step that turns records into meshes.

#include "lumo/scene_buffers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "lumo/console.h"
#include "lumo/scene.h"
#include "lumo/scene_paths.h"

namespace lumo {

namespace {

// The parser reads words 0 to 10 of each record; a shorter record would make it read into the next
// one or past the end.
constexpr int kMinRecordWords = 11;

// True when `count` groups of `group` elements starting at element `first`
// lie inside an array of `size` elements; negative values never fit.
bool RangeFits(int64_t first, int64_t count, int64_t group, size_t size) {
  // The sum is taken in 64 bits, so 32-bit fields from a file cannot overflow it. With first 6,
  // count 2 and group 3 the range ends at 12: it fits 12 elements but not 11.
  if (first < 0 || count < 0) return false;
  return first + count * group <= static_cast<int64_t>(size);
}

// Names the record and the field at fault: one file holds every mesh.
[[noreturn]] void InvalidMeshes(int32_t id, const char *what) {
  FatalError("Invalid meshes buffer format: mesh %d: %s", id, what);
}

// Why the words are no list of records.
std::string MeshRecordsFault(const std::vector<int32_t> &words) {
  // Repeats the tests of ParseMeshRecords in the same order, so once the first two are ruled out
  // only a cut-off record is left.
  if (words.size() < 2) return "shorter than its two header words";
  if (words[1] < kMinRecordWords) {
    return std::to_string(words[1]) + " words per record, fewer than " +
           std::to_string(kMinRecordWords);
  }
  return "the last record is cut short";
}

// Reads a raw file that must exist.
template <typename T>
void ReadRequired(const std::string &path, std::vector<T> *array) {
  if (!ReadBufferFile(path, array)) FatalError("Failed to read %s", path.c_str());
}

// Reads a raw file that may be absent; one that exists must be readable.
template <typename T>
void ReadOptional(const std::string &path, std::vector<T> *array) {
  // An absent file leaves the array empty, and a record that then names elements in it fails the
  // range checks.
  array->clear();
  if (!GetFileSize(path, nullptr)) return;
  if (!ReadBufferFile(path, array)) FatalError("Failed to read %s", path.c_str());
}

}  // namespace

float DecodeNormalComponent(int8_t code) {
  // Codes are steps of 1/127, so -128 would give about -1.008; the clamp makes it equal to -127.
  return std::max(static_cast<float>(code) * 0.007874016f, -1.0f);
}

vlt::float3 DecodeNormal(int8_t theta_code, int8_t phi_code) {
  const float pi = 3.1415927f;
  // Theta covers 0 to pi from the z axis and phi covers -pi to pi around it. Codes (0, 0) give
  // theta pi/2 and phi 0, the normal (1, 0, 0); the sines and cosines keep the result at unit
  // length without normalising.
  float theta = (DecodeNormalComponent(theta_code) + 1.0f) * 0.5f * pi;
  float phi = DecodeNormalComponent(phi_code) * pi;
  float sin_theta = std::sin(theta);
  return vlt::make_float3(std::cos(phi) * sin_theta, std::sin(phi) * sin_theta, std::cos(theta));
}

int8_t EncodeNormalComponent(float x) {
  // The negated test also sends NaN to -1, since converting NaN to an integer is undefined.
  // Results stay within -127 to 127; 0.5 becomes 63.5 and rounds away from zero to 64.
  if (!(x > -1.0f)) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  return static_cast<int8_t>(std::round(x * 127.0f));
}

void EncodeNormal(const vlt::float3 &normal, int8_t *theta_code, int8_t *phi_code) {
  const float inv_pi = 0.31830987f;
  // Expects a unit normal, because acos has no value for z beyond 1 in size. For (0, 0, -1) theta
  // is pi and codes as 127, while phi is atan2(0, 0) = 0 and codes as 0.
  float theta = std::acos(normal.z);
  float phi = std::atan2(normal.y, normal.x);
  *theta_code = EncodeNormalComponent((theta * inv_pi - 0.5f) * 2.0f);
  *phi_code = EncodeNormalComponent(phi * inv_pi);
}

MeshRecord *MeshRecordMap::Find(int32_t id) {
  auto it = positions_.find(id);
  return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

const MeshRecord *MeshRecordMap::Find(int32_t id) const {
  auto it = positions_.find(id);
  return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

MeshRecord &MeshRecordMap::operator[](int32_t id) {
  // The position offered is the slot the new entry will take. If the id is known, emplace changes
  // nothing and returns the old slot, so ids 5, 9, 5 make two entries and 5 stays in slot 0.
  auto inserted = positions_.emplace(id, entries_.size());
  if (inserted.second) entries_.emplace_back(id, MeshRecord());
  return entries_[inserted.first->second].second;
}

void MeshRecordMap::Put(int32_t id, const MeshRecord &record) { (*this)[id] = record; }

template <typename T>
bool ReadBufferFile(const std::string &path, std::vector<T> *array) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "buffer element size");
  array->clear();
  // Opened without blocking: a FIFO would otherwise wait for a writer
  // before the type check below could refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The size comes from the open handle, so it is the size of what is read;
  // a directory or device is not a buffer file.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // Once fdopen succeeds the stream owns the descriptor and fclose closes both; until then each
  // exit must close fd itself.
  FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  // Bytes after the last whole element are ignored: 10 bytes of 4-byte elements give 2.
  size_t count = static_cast<size_t>(st.st_size) / sizeof(T);
  try {
    array->resize(count);
  } catch (const std::bad_alloc &) {
    std::fclose(file);
    return false;
  }
  // An empty file is a success with no elements; the read is skipped because data() may be null
  // then.
  size_t got = count == 0 ? 0 : std::fread(array->data(), sizeof(T), count, file);
  std::fclose(file);
  // A short read, as when the file shrinks after fstat, must not leave a partly filled array
  // behind.
  if (got != count) {
    array->clear();
    return false;
  }
  return true;
}

// The template's body is in this source file, so other files can use it only for the element types
// instantiated here.
template bool ReadBufferFile(const std::string &, std::vector<uint8_t> *);
template bool ReadBufferFile(const std::string &, std::vector<int8_t> *);
template bool ReadBufferFile(const std::string &, std::vector<uint16_t> *);
template bool ReadBufferFile(const std::string &, std::vector<uint32_t> *);
template bool ReadBufferFile(const std::string &, std::vector<int32_t> *);
template bool ReadBufferFile(const std::string &, std::vector<float> *);

bool ParseMeshRecords(const std::vector<int32_t> &words, MeshRecordMap *records) {
  if (words.size() < 2) return false;
  // Word 1 is the distance between records, which start at word 2; words beyond the eleventh of a
  // record are skipped. With 11 words per record, 24 words hold two records, at 2 and 13. On
  // failure the records already parsed stay in the map.
  const int64_t per_record = words[1];
  if (per_record < kMinRecordWords) return false;
  const int64_t count = static_cast<int64_t>(words.size());
  records->reserve(records->size() + static_cast<size_t>((count - 2) / per_record));
  for (int64_t s = 2; s < count; s += per_record) {
    if (s + per_record > count) return false;
    const int32_t *w = &words[static_cast<size_t>(s)];
    MeshRecord r;
    r.material_index_ = w[1];
    r.indices16_ = w[2] == 1;
    // Offsets in the file count bytes and are turned into element positions: 24 becomes 12 for
    // 16-bit indices and 6 for 32-bit ones.
    r.first_index_ = w[3] / (r.indices16_ ? 2 : 4);
    r.triangle_count_ = w[4];
    r.first_vertex_ = w[5] / 4;
    r.vertex_count_ = w[6];
    // Normal codes are single bytes, so this offset needs no division.
    r.normal_offset_ = w[7];
    // Only positive offsets are divided: -1 means no UVs, and -1 / 4 would truncate to 0, a valid
    // offset.
    r.uv0_offset_ = w[8] > 0 ? w[8] / 4 : w[8];
    r.lightmap_uv_offset_ = w[9] > 0 ? w[9] / 2 : w[9];
    r.lightmap_index_ = w[10];
    // A later record with the same id replaces the earlier one.
    records->Put(w[0], r);
  }
  return true;
}

void SceneBuffers::Read(const std::string &scene_dir) {
  ScenePaths paths(scene_dir);
  *this = SceneBuffers();

  // Each record picks one of the two index widths, so either file may be missing when no record
  // needs it.
  ReadOptional(paths.RawBuffer(kFaces), &indices32_);
  if (indices32_.size() % 3 != 0) FatalError("Invalid faces buffer format");
  ReadOptional(paths.RawBuffer(kFaces16), &indices16_);
  if (indices16_.size() % 3 != 0) FatalError("Invalid faces16 buffer format");

  ReadRequired(paths.RawBuffer(kVertices), &positions_);
  if (positions_.size() % 3 != 0) FatalError("Invalid vertices buffer format");
  // One infinite or NaN coordinate would spread through its mesh's local
  // frame to every vertex of the mesh.
  for (size_t i = 0; i < positions_.size(); ++i) {
    if (!std::isfinite(positions_[i])) {
      FatalError("Invalid vertices buffer format: vertex %zu is not finite", i / 3);
    }
  }
  ReadRequired(paths.RawBuffer(kNormals), &normal_codes_);
  if (normal_codes_.size() % 2 != 0) FatalError("Invalid normals buffer format");
  // Vertices take three floats and normals two codes, so 3000 floats must come with 2000 codes.
  if (positions_.size() / 3 != normal_codes_.size() / 2) {
    FatalError("Numbers of vertices and normals mismatch.");
  }
  ReadRequired(paths.RawBuffer(kUvs0), &texture_uvs_);
  if (texture_uvs_.size() % 2 != 0) FatalError("Invalid uvs0 buffer format");

  std::vector<int32_t> words;
  ReadRequired(paths.RawBuffer(kMeshes), &words);
  if (!ParseMeshRecords(words, &records_)) {
    FatalError("Invalid meshes buffer format: %s", MeshRecordsFault(words).c_str());
  }
  // Runs last because it compares the records with the sizes of the arrays loaded above.
  CheckRecords();
}

// Every range a record names must lie inside its array and every corner
// must name one of the record's vertices: nothing later reads a buffer
// beyond what these checks allow.
void SceneBuffers::CheckRecords() const {
  for (const auto &entry : records_) {
    const MeshRecord &r = entry.second;
    const int32_t id = entry.first;
    // RangeFits would refuse negative counts too, but with a message that blames the wrong field.
    if (r.vertex_count_ < 0) InvalidMeshes(id, "negative vertex count");
    if (r.triangle_count_ < 0) InvalidMeshes(id, "negative triangle count");
    size_t index_size = r.indices16_ ? indices16_.size() : indices32_.size();
    if (!RangeFits(r.first_index_, r.triangle_count_, 3, index_size)) {
      InvalidMeshes(id, r.indices16_ ? "triangles beyond faces16.buf" : "triangles beyond faces.buf");
    }
    // first_vertex_ counts floats, not vertices: 10 vertices from 30 need an array of at least 60
    // floats.
    if (!RangeFits(r.first_vertex_, r.vertex_count_, 3, positions_.size())) {
      InvalidMeshes(id, "vertices beyond vertices.buf");
    }
    if (!RangeFits(r.normal_offset_, r.vertex_count_, 2, normal_codes_.size())) {
      InvalidMeshes(id, "normals beyond normals.buf");
    }
    if (r.uv0_offset_ != -1 && !RangeFits(r.uv0_offset_, r.vertex_count_, 2, texture_uvs_.size())) {
      InvalidMeshes(id, "texture UVs beyond uvs0.buf");
    }
    // These casts cannot wrap, as the checks above have refused negative values.
    const size_t first = static_cast<size_t>(r.first_index_);
    const size_t corners = 3 * static_cast<size_t>(r.triangle_count_);
    // Corners count from the mesh's own first vertex. The unsigned comparison also catches huge
    // 32-bit indices, and with no vertices the first corner already fails.
    const uint32_t limit = static_cast<uint32_t>(r.vertex_count_);
    if (r.indices16_) {
      for (size_t c = 0; c < corners; ++c) {
        if (indices16_[first + c] >= limit) InvalidMeshes(id, "a corner names no vertex of the mesh");
      }
    } else {
      for (size_t c = 0; c < corners; ++c) {
        if (indices32_[first + c] >= limit) InvalidMeshes(id, "a corner names no vertex of the mesh");
      }
    }
  }
}

// Lightmap UV offsets only matter once "uvs1.buf" is loaded; a record with
// lightmap UVs needs one pair per vertex or per corner, as the file's
// layout says.
void SceneBuffers::CheckLightmapUvRanges() const {
  if (lightmap_uv_codes_.empty()) return;
  for (const auto &entry : records_) {
    const MeshRecord &r = entry.second;
    if (r.lightmap_uv_offset_ == -1) continue;
    // Widened before multiplying, since three times a 32-bit triangle count can overflow. Four
    // vertices and two triangles need 4 pairs per vertex or 6 per corner.
    int64_t groups = lightmap_uvs_per_vertex_ ? r.vertex_count_ : 3 * int64_t(r.triangle_count_);
    if (!RangeFits(r.lightmap_uv_offset_, groups, 2, lightmap_uv_codes_.size())) {
      InvalidMeshes(entry.first, "lightmap UVs beyond uvs1.buf");
    }
  }
}

void SceneBuffers::ReadWithoutLightmaps(const std::string &scene_dir) {
  Read(scene_dir);
  for (auto &entry : records_) {
    // Clearing both fields makes CreateMeshes build meshes without lightmap UVs and with
    // has_lightmap_index() false.
    entry.second.lightmap_uv_offset_ = -1;
    entry.second.lightmap_index_ = -1;
  }
}

void SceneBuffers::CreateMeshes(Scene *scene) const {
  // The materials must be in the scene before this call. Material indices are checked here, not in
  // CheckRecords, because only the scene knows how many there are.
  const std::vector<Material *> &materials = scene->materials();
  for (const auto &entry : records_) {
    const MeshRecord &record = entry.second;
    if (record.material_index_ < 0 ||
        static_cast<size_t>(record.material_index_) >= materials.size()) {
      InvalidMeshes(entry.first, ("material " + std::to_string(record.material_index_) +
                                  " of " + std::to_string(materials.size())).c_str());
    }
    Mesh *mesh = new Mesh(entry.first, materials[record.material_index_]);
    FillMesh(record, mesh);
    // The scene takes ownership, so the mesh must not be deleted here.
    scene->AddMesh(mesh);
  }
}

void SceneBuffers::FillMesh(const MeshRecord &record, Mesh *mesh) const {
  // Does no bounds checks of its own: it relies on CheckRecords and, for lightmap UVs, on
  // CheckLightmapUvRanges having passed.
  const size_t vertex_count = static_cast<size_t>(record.vertex_count_);
  const size_t triangle_count = static_cast<size_t>(record.triangle_count_);

  mesh->vertices_.reserve(vertex_count);
  mesh->normals_.reserve(vertex_count);
  const float *p = positions_.data() + record.first_vertex_;
  const int8_t *n = normal_codes_.data() + record.normal_offset_;
  for (size_t i = 0; i < vertex_count; ++i) {
    mesh->vertices_.push_back(vlt::make_float3(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
    mesh->normals_.push_back(DecodeNormal(n[2 * i], n[2 * i + 1]));
  }
  if (record.uv0_offset_ != -1) {
    mesh->uvs0_.reserve(vertex_count);
    const float *uv = texture_uvs_.data() + record.uv0_offset_;
    for (size_t i = 0; i < vertex_count; ++i) {
      mesh->uvs0_.push_back(vlt::make_float2(uv[2 * i], uv[2 * i + 1]));
    }
  }
  mesh->lightmap_index_ = record.lightmap_index_;

  // This is 1/65535, so the 16-bit codes 0 to 65535 span 0 to 1.
  const float inv_code = 1.5259022e-05f;
  const bool lightmap_uvs = !lightmap_uv_codes_.empty() && record.lightmap_uv_offset_ != -1;
  const uint16_t *codes = lightmap_uvs ? lightmap_uv_codes_.data() + record.lightmap_uv_offset_
                                       : nullptr;
  if (lightmap_uvs) mesh->uvs1_.reserve(3 * triangle_count);
  // Pairs stored per corner are already in the order uvs1_ needs and are copied straight through;
  // pairs stored per vertex wait for the corner indices below.
  if (lightmap_uvs && !lightmap_uvs_per_vertex_) {
    for (size_t c = 0; c < 3 * triangle_count; ++c) {
      mesh->uvs1_.push_back(vlt::make_float2(codes[2 * c] * inv_code, codes[2 * c + 1] * inv_code));
    }
  }

  mesh->triangles_.reserve(triangle_count);
  for (size_t t = 0; t < triangle_count; ++t) {
    size_t at = static_cast<size_t>(record.first_index_) + 3 * t;
    int32_t v[3];
    for (int k = 0; k < 3; ++k) {
      v[k] = static_cast<int32_t>(record.indices16_ ? indices16_[at + k] : indices32_[at + k]);
    }
    // The overload without UVs is needed: in the per-corner case uvs1_ is already full, and the
    // other overload's size check would fail.
    mesh->AddTriangle(v[0], v[1], v[2]);
    if (lightmap_uvs && lightmap_uvs_per_vertex_) {
      for (int k = 0; k < 3; ++k) {
        // Copies the vertex's pair to each corner that uses it, so uvs1_ holds three per triangle
        // in either layout; vertex 7 reads codes 14 and 15.
        const uint16_t *code = codes + 2 * v[k];
        mesh->uvs1_.push_back(vlt::make_float2(code[0] * inv_code, code[1] * inv_code));
      }
    }
  }
}

}  // namespace lumo
