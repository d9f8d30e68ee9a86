// Packed scene buffers: records from the application's meshes, vertex
// de-duplication, quantisation, the writer of the nine packed files and
// the reader of the packed lightmap UVs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_paths.h"

namespace lumo {

namespace {

// 64-bit FNV-1a: each byte is XORed in before the multiply, and the unsigned product wraps modulo
// 2^64 by definition.
uint64_t Fnv1a(const uint8_t *bytes, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Multiplication carries only upward, so the low bits of an FNV hash see little of the input.
// Folding the high half down mixes it into them.
uint64_t Fold(uint64_t h) { return h ^ (h >> 32); }

uint64_t HashFloat(float x) {
  if (x == 0.0f) x = 0.0f;  // -0 hashes like 0, since they compare equal
  uint8_t bytes[4];
  std::memcpy(bytes, &x, 4);
  return Fold(Fnv1a(bytes, 4));
}

uint64_t HashBytes(const void *p, size_t n) {
  return Fold(Fnv1a(static_cast<const uint8_t *>(p), n));
}

// Open-addressing set of the new vertices of one record, holding vertex
// numbers only: keys are compared against the vertices already appended to
// the new arrays, so the table costs 8 bytes a slot whatever the key size.
class VertexTable {
 public:
  // The capacity must be a power of two, because slots are picked with `size - 1` as a mask. It
  // starts at twice the expected count or more, so 100 expected vertices give 256 slots and that
  // many insertions never trigger Grow.
  explicit VertexTable(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, Slot());
  }

  // The number of the vertex equal to the key (per `equals`), or `fresh`
  // after entering it.
  template <typename Equals>
  uint32_t FindOrInsert(uint64_t hash, uint32_t fresh, const Equals &equals, bool *inserted) {
    // Linear probing from the tag's low bits. Nothing is ever removed, so the first empty slot
    // proves that the key is absent. At least half the slots stay empty between calls, so the loop
    // always ends.
    const uint32_t tag = Tag(hash);
    size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.vertex_plus_one == 0) {
        slot.vertex_plus_one = fresh + 1;
        slot.tag = tag;
        *inserted = true;
        // Growing moves the slots and leaves `slot` dangling, so it comes last and `fresh` is
        // returned instead of anything read from the slot.
        if (++count_ * 2 > slots_.size()) Grow();
        return fresh;
      }
      // The tag filters out most mismatches before `equals` reads the vertex arrays. A number
      // entered as `fresh` can be passed to `equals` on the next call, so the caller has to append
      // that vertex before looking up another key.
      if (slot.tag == tag && equals(slot.vertex_plus_one - 1)) {
        *inserted = false;
        return slot.vertex_plus_one - 1;
      }
    }
  }

 private:
  struct Slot {
    uint32_t vertex_plus_one = 0;  // 0 marks an empty slot
    uint32_t tag = 0;
  };

  // Multiplicative mixing: the top 32 bits of the product depend on the whole hash, so they are
  // the half that is kept. The tag also fixes the slot, which lets Grow place entries again
  // without their keys.
  static uint32_t Tag(uint64_t hash) {
    return static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
  }

  // Doubles the table. After the swap `old` holds the entries and `slots_` the empty, larger
  // table. The entries are known to be distinct, so each one takes the first free slot with no key
  // comparison.
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot &s : old) {
      if (s.vertex_plus_one == 0) continue;
      size_t i = s.tag & mask;
      while (slots_[i].vertex_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

template <typename T>
void AppendRaw(std::vector<uint8_t> *bytes, const T &value) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
  bytes->insert(bytes->end(), p, p + sizeof(T));
}

// Lets a float travel unchanged in a table of int32 words: 1.0f becomes 0x3F800000. Going through
// memcpy avoids the undefined behaviour of reading a float through an int pointer.
int32_t FloatBits(float x) {
  int32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits;
}

// floor(|x| / scale × steps + 0.5) with the sign of x. A zero or infinite
// scale and non-finite values give 0 rather than NaN; the result stays
// within ±steps.
int64_t QuantizeValue(float x, float scale, int64_t steps) {
  // Written as a negated comparison so that a NaN scale is caught along with zero and negative
  // ones.
  if (!(scale > 0.0f) || !std::isfinite(x)) return 0;
  // Computed in double, since step counts near 2^31 do not fit a float exactly. Rounding works on
  // the magnitude, so x and -x get opposite codes: -0.3 with scale 0.5 and 1000 steps gives -600,
  // and -600 × 0.5 / 1000 is -0.3 again.
  double q = std::floor(std::fabs(static_cast<double>(x)) / scale * static_cast<double>(steps) + 0.5);
  if (!(q <= static_cast<double>(steps))) q = q > 0.0 ? static_cast<double>(steps) : 0.0;
  int64_t v = static_cast<int64_t>(q);
  return x < 0.0f ? -v : v;
}

// Record numbers of the owners, in record order. The loops below touch the
// map by position because updating repeats may add records.
std::vector<size_t> OwnerPositions(const MeshRecordMap &records) {
  std::vector<size_t> owners;
  size_t i = 0;
  for (const auto &entry : records) {
    if (entry.second.owner_) owners.push_back(i);
    ++i;
  }
  return owners;
}

// Checks just the float members; the normal and lightmap members hold integer codes, which cannot
// be NaN.
bool HasNaN(const PackedVertex &v) {
  return std::isnan(v.position[0]) || std::isnan(v.position[1]) || std::isnan(v.position[2]) ||
         std::isnan(v.uv[0]) || std::isnan(v.uv[1]);
}

MeshRecord &RecordAt(MeshRecordMap *records, size_t i) { return (records->begin() + i)->second; }

// By buffer type.
const char *const kWriteFailures[kBufferTypeCount] = {
    "Failed to write faces buffer",    "Failed to write faces16 buffer",
    "Failed to write vertices buffer", "Failed to write normals buffer",
    "Failed to write uvs0 buffer",     "Failed to write uvs1 buffer",
    "Failed to write meshes buffer",   "Failed to write transforms buffer",
    "Failed to write bounds buffer"};

// A byte offset of "meshes.buf"; files past 2 GiB cannot be described.
int32_t OffsetWord(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) FatalError("%s", kWriteFailures[kMeshes]);
  return static_cast<int32_t>(value);
}

}  // namespace

// Exact comparison without a tolerance, so only identical vertices merge. 0 and -0 count as equal,
// and a vertex with a NaN differs even from itself. PackedVertexHash has to give equal vertices
// equal hashes, so a change here needs a matching one there.
bool PackedVertex::operator==(const PackedVertex &o) const {
  return position[0] == o.position[0] && position[1] == o.position[1] &&
         position[2] == o.position[2] && normal[0] == o.normal[0] && normal[1] == o.normal[1] &&
         uv[0] == o.uv[0] && uv[1] == o.uv[1] && lightmap_uv[0] == o.lightmap_uv[0] &&
         lightmap_uv[1] == o.lightmap_uv[1];
}

// Each component has its own multiplier because a plain XOR ignores order: (1, 2, 3) and (2, 1, 3)
// would collide. The outer multipliers do the same for the four groups.
uint64_t PackedVertexHash::operator()(const PackedVertex &v) const {
  uint64_t position = HashFloat(v.position[0]) * 25000009ull ^
                      HashFloat(v.position[1]) * 35000011ull ^
                      HashFloat(v.position[2]) * 45000017ull;
  uint64_t uv = HashFloat(v.uv[0]) * 25000009ull ^ HashFloat(v.uv[1]) * 35000011ull;
  uint64_t normal = HashBytes(&v.normal[0], 1) * 25000009ull ^ HashBytes(&v.normal[1], 1) * 35000011ull;
  uint64_t lightmap = HashBytes(&v.lightmap_uv[0], 2) * 25000009ull ^
                      HashBytes(&v.lightmap_uv[1], 2) * 35000011ull;
  return uv * 40000003ull ^ position * 19999999ull ^ lightmap * 59999999ull ^ normal * 29999999ull;
}

// Maps 0..1 to 0..65535, rounding halves away from zero: 0.5 gives 32767.5 and so 32768. Values
// outside are clamped, so -0.2 gives 0 and 1.5 gives 65535. The clamping comes before the cast,
// which would be undefined for a value out of range.
uint16_t LightmapUvCode(float x) {
  float code = std::round(x * 65535.0f);
  if (!(code > 0.0f)) return 0;  // NaN too
  if (code > 65535.0f) return 65535;
  return static_cast<uint16_t>(code);
}

// Adds zero bytes up to the next multiple: 5 bytes padded to 4 become 8. n must not be 0.
void PadToMultiple(std::vector<uint8_t> *bytes, size_t n) {
  while (bytes->size() % n != 0) bytes->push_back(0);
}

// Writes the low `width` bytes of the two's complement form, lowest first, whatever the host's
// byte order: -2 at width 2 becomes FE FF. Higher bytes are dropped, so the caller must pick a
// width that holds the value.
void AppendLittleEndian(std::vector<uint8_t> *bytes, int64_t value, int width) {
  uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < width; ++i) bytes->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Appends 16 floats, 64 bytes, for every record. Write computes the transform offsets from that
// size, so the two must change together.
void AppendTransformEntry(const MeshRecord &record, std::vector<float> *out) {
  const vlt::float4 *rows[4] = {&record.transform_.x, &record.transform_.y, &record.transform_.z,
                                &record.transform_.w};
  for (const vlt::float4 *row : rows) {
    out->insert(out->end(), {row->x, row->y, row->z, row->w});
  }
}

// Appends 7 floats, 28 bytes: the upper corner, the lower corner and the radius of a sphere around
// the box centre, all in world space. A repeat shares its source's positions but has its own
// transform, so it needs its own entry. The positions are the unquantised ones.
void AppendBoundsEntry(const MeshRecord &record, const std::vector<float> &positions,
                       std::vector<float> *out) {
  const float inf = std::numeric_limits<float>::infinity();
  const vlt::Transform &t = record.transform_;
  auto world = [&](size_t i) {
    const float *p = &positions[static_cast<size_t>(record.first_vertex_) + 3 * i];
    return vlt::make_float3(t.x.x * p[0] + t.x.y * p[1] + t.x.z * p[2] + t.x.w,
                            t.y.x * p[0] + t.y.y * p[1] + t.y.z * p[2] + t.y.w,
                            t.z.x * p[0] + t.z.y * p[1] + t.z.z * p[2] + t.z.w);
  };
  const size_t n = static_cast<size_t>(record.vertex_count_);
  // An inverted box, so that the first vertex sets both corners. fmin and fmax return the other
  // operand when one is NaN, so a NaN coordinate does not spread into the box.
  vlt::float3 lo = vlt::make_float3(inf, inf, inf);
  vlt::float3 hi = vlt::make_float3(-inf, -inf, -inf);
  for (size_t i = 0; i < n; ++i) {
    vlt::float3 p = world(i);
    lo = vlt::make_float3(std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z));
    hi = vlt::make_float3(std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z));
  }
  vlt::float3 c = vlt::make_float3((lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f);
  float radius2 = 0.0f;
  // A second pass is needed because the centre is known only once the box is complete. Distances
  // stay squared until the end, which leaves a single square root.
  for (size_t i = 0; i < n; ++i) {
    vlt::float3 p = world(i);
    float dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
    radius2 = std::fmax(radius2, dx * dx + dy * dy + dz * dz);
  }
  out->insert(out->end(), {hi.x, hi.y, hi.z, lo.x, lo.y, lo.z, std::sqrt(radius2)});
}

// Each owner gets one scale, its largest absolute coordinate, and a step count proportional to it,
// so the step size is about 1/2000 of a length unit whatever the mesh's size. Codes take the
// fewest bytes that hold the step count.
void QuantizePositions(const std::vector<float> &positions, MeshRecordMap *records,
                       std::vector<uint8_t> *out) {
  const float inf = std::numeric_limits<float>::infinity();
  for (size_t at : OwnerPositions(*records)) {
    MeshRecord &r = RecordAt(records, at);
    const float *p = positions.data() + r.first_vertex_;
    const size_t n = 3 * static_cast<size_t>(r.vertex_count_);
    float lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (size_t i = 0; i < n; ++i) {
      lo[i % 3] = std::fmin(lo[i % 3], p[i]);
      hi[i % 3] = std::fmax(hi[i % 3], p[i]);
    }
    float scale = 0.0f;
    for (int k = 0; k < 3; ++k) scale = std::fmax(scale, std::fmax(std::fabs(lo[k]), std::fabs(hi[k])));
    // The comparison comes before the cast because converting a float beyond the int32 range is
    // undefined. It also catches an infinite scale, which a record without vertices gets from the
    // starting values of lo and hi.
    const float product = scale * 1999.99988f;
    const int32_t steps = product >= 2147483648.0f ? 2147483647
                                                   : static_cast<int32_t>(std::ceil(product));
    // Codes lie within ±steps, so the step count decides the width. A scale of 0.05 gives 100
    // steps and 1 byte, 10 gives 20000 steps and 2 bytes, 20 gives 40000 steps and 4 bytes.
    const int width = steps <= 127 ? 1 : steps <= 32767 ? 2 : 4;
    // Aligns the run to its element size. The offset is taken after the padding, otherwise it
    // would point at the filler bytes.
    PadToMultiple(out, static_cast<size_t>(width));
    r.position_byte_offset_ = OffsetWord(static_cast<int64_t>(out->size()));
    r.position_scale_ = scale;
    r.position_steps_ = steps;
    // No reserve per run: growing by exactly one run copies the whole
    // output each time, quadratic in the number of records.
    for (size_t i = 0; i < n; ++i) AppendLittleEndian(out, QuantizeValue(p[i], scale, steps), width);

    // Repeats have no run of their own and point at their source's, so they need the same offset,
    // scale and steps to decode it.
    const MeshRecord source = r;
    for (int32_t id : source.repeats_) {
      if (MeshRecord *repeat = records->Find(id)) {
        repeat->position_byte_offset_ = source.position_byte_offset_;
        repeat->position_scale_ = source.position_scale_;
        repeat->position_steps_ = source.position_steps_;
      }
    }
  }
  PadToMultiple(out, 4);
}

// Texture UVs are stored per owner in one of two forms, told apart by the step count: 0 means
// plain floats, 4096 means 16-bit codes relative to the largest absolute value. Records without
// UVs are skipped.
void QuantizeUvs(const std::vector<float> &uvs, MeshRecordMap *records, std::vector<uint8_t> *out) {
  for (size_t at : OwnerPositions(*records)) {
    MeshRecord &r = RecordAt(records, at);
    if (r.uv0_offset_ == -1) continue;
    const float *u = uvs.data() + r.uv0_offset_;
    const size_t n = 2 * static_cast<size_t>(r.vertex_count_);
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(u[i]));
    r.uv0_scale_ = m;
    // With 4096 steps the error grows with the range: at 32 one step is already 32 / 4096 =
    // 0.0078. Larger ranges therefore keep their floats, which need 4-byte alignment.
    if (m > 32.0f) {
      PadToMultiple(out, 4);
      r.uv0_byte_offset_ = OffsetWord(static_cast<int64_t>(out->size()));
      r.uv0_steps_ = 0;
      for (size_t i = 0; i < n; ++i) AppendRaw(out, u[i]);
    } else {
      // No padding is needed here: what precedes is made of 2-byte codes, 4-byte floats and
      // padding to 4, so the size is even. With a largest value of 2, a coordinate of 0.5 becomes
      // 0.5 / 2 × 4096 = 1024.
      r.uv0_byte_offset_ = OffsetWord(static_cast<int64_t>(out->size()));
      r.uv0_steps_ = 4096;
      for (size_t i = 0; i < n; ++i) AppendLittleEndian(out, QuantizeValue(u[i], m, 4096), 2);
    }
    const MeshRecord source = r;
    for (int32_t id : source.repeats_) {
      if (MeshRecord *repeat = records->Find(id)) {
        repeat->uv0_byte_offset_ = source.uv0_byte_offset_;
        repeat->uv0_scale_ = source.uv0_scale_;
        repeat->uv0_steps_ = source.uv0_steps_;
      }
    }
  }
}

template <typename T>
bool WriteBufferFile(const std::string &path, const std::vector<T> &array) {
  FILE *file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) return false;
  bool ok = array.empty() || std::fwrite(array.data(), sizeof(T), array.size(), file) == array.size();
  // Buffered data meets a full disk only when flushed: the close counts too.
  ok = std::fflush(file) == 0 && ok;
  // The call stands left of `&&` so that the file is closed even after a failed write; the other
  // way round the handle would leak.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

// The template body lives in this source file, so other files can link only against the element
// types instantiated here. A new type needs its own line.
template bool WriteBufferFile(const std::string &, const std::vector<uint8_t> &);
template bool WriteBufferFile(const std::string &, const std::vector<int8_t> &);
template bool WriteBufferFile(const std::string &, const std::vector<uint16_t> &);
template bool WriteBufferFile(const std::string &, const std::vector<uint32_t> &);
template bool WriteBufferFile(const std::string &, const std::vector<int32_t> &);
template bool WriteBufferFile(const std::string &, const std::vector<float> &);

// A scene mesh has one lightmap UV per triangle corner, hence the flag. Whoever calls AddMesh
// directly has to clear it before Repack.
void SceneBuffers::AddMeshes(const Scene &scene) {
  for (const Mesh *mesh : scene.meshes()) AddMesh(*mesh);
  lightmap_uvs_per_vertex_ = false;
}

// Appends one mesh's arrays and its record. Offsets in the record count array elements, not bytes;
// Write converts them. Geometry is taken in local space, with the transform kept beside it.
void SceneBuffers::AddMesh(const Mesh &mesh) {
  // The scene's own geometry is trusted, but a mesh whose lists disagree
  // would make the buffer set point past its arrays.
  const size_t vertex_count = mesh.vertices_.size();
  const size_t triangle_count = mesh.triangles_.size();
  LUMO_ASSERT(mesh.material_ != nullptr);
  LUMO_ASSERT(mesh.local_vertices_.size() == vertex_count);
  LUMO_ASSERT(mesh.local_normals_.size() == vertex_count);
  LUMO_ASSERT(mesh.uvs0_.empty() || mesh.uvs0_.size() == vertex_count);
  LUMO_ASSERT(mesh.uvs1_.empty() || mesh.uvs1_.size() == 3 * triangle_count);

  MeshRecord r;
  r.material_index_ = mesh.material_->index_;
  r.transform_ = mesh.transform_;
  r.lightmap_uv_scale_ = mesh.lightmap_uv_scale_;
  r.lightmap_uv_rect_offset_ = mesh.lightmap_uv_offset_;
  r.lightmap_index_ = mesh.lightmap_index_;

  // A repeat copies its source's ranges and adds no arrays, so the source must have been added
  // first. Material, transform and lightmap placement remain its own. The source's list is updated
  // before Put, which may change the map that `source` refers into.
  if (mesh.source_ != nullptr) {
    MeshRecord &source = records_[mesh.source_->id_];
    r.indices16_ = source.indices16_;
    r.first_index_ = source.first_index_;
    r.triangle_count_ = source.triangle_count_;
    r.first_vertex_ = source.first_vertex_;
    r.vertex_count_ = source.vertex_count_;
    r.normal_offset_ = source.normal_offset_;
    r.uv0_offset_ = source.uv0_offset_;
    r.lightmap_uv_offset_ = source.lightmap_uv_offset_;
    r.owner_ = false;
    source.repeats_.push_back(mesh.id_);
    records_.Put(mesh.id_, r);
    return;
  }

  for (const Triangle &t : mesh.triangles_) {
    for (int k = 0; k < 3; ++k) {
      LUMO_ASSERT(t.v_[k] >= 0 && static_cast<size_t>(t.v_[k]) < vertex_count);
    }
  }
  // 65536 vertices still fit, since the highest index is then 65535.
  r.indices16_ = vertex_count <= 65536;
  r.first_index_ = static_cast<int32_t>(r.indices16_ ? indices16_.size() : indices32_.size());
  r.triangle_count_ = static_cast<int32_t>(triangle_count);
  r.first_vertex_ = static_cast<int32_t>(positions_.size());
  r.vertex_count_ = static_cast<int32_t>(vertex_count);
  r.normal_offset_ = static_cast<int32_t>(normal_codes_.size());
  r.uv0_offset_ = mesh.uvs0_.empty() ? -1 : static_cast<int32_t>(texture_uvs_.size());
  r.lightmap_uv_offset_ = mesh.uvs1_.empty() ? -1 : static_cast<int32_t>(lightmap_uv_codes_.size());

  for (const vlt::float3 &p : mesh.local_vertices_) positions_.insert(positions_.end(), {p.x, p.y, p.z});
  for (const vlt::float3 &n : mesh.local_normals_) {
    int8_t theta, phi;
    EncodeNormal(n, &theta, &phi);
    normal_codes_.insert(normal_codes_.end(), {theta, phi});
  }
  for (const vlt::float2 &uv : mesh.uvs0_) texture_uvs_.insert(texture_uvs_.end(), {uv.x, uv.y});
  for (const Triangle &t : mesh.triangles_) {
    for (int k = 0; k < 3; ++k) {
      if (r.indices16_) {
        indices16_.push_back(static_cast<uint16_t>(t.v_[k]));
      } else {
        indices32_.push_back(static_cast<uint32_t>(t.v_[k]));
      }
    }
  }
  // Undoes the placement in the lightmap, so the codes are relative to the mesh's own rectangle
  // and use the full 16 bits. With scale 0.25 and offset 0.5, a coordinate of 0.625 becomes 0.5
  // and is stored as 32768. Repeats can then share the codes and differ in scale and offset.
  const vlt::float2 scale = mesh.lightmap_uv_scale_, offset = mesh.lightmap_uv_offset_;
  for (const vlt::float2 &uv : mesh.uvs1_) {
    lightmap_uv_codes_.push_back(LightmapUvCode((uv.x - offset.x) / scale.x));
    lightmap_uv_codes_.push_back(LightmapUvCode((uv.y - offset.y) / scale.y));
  }
  records_.Put(mesh.id_, r);
}

// The arrays as they were before Repack, set aside so that RepackRecord can read them while it
// appends to the emptied members.
struct SceneBuffers::Arrays {
  std::vector<uint32_t> indices32;
  std::vector<uint16_t> indices16;
  std::vector<float> positions;
  std::vector<int8_t> normal_codes;
  std::vector<float> texture_uvs;
  std::vector<uint16_t> lightmap_uv_codes;
  bool lightmap_uvs_per_vertex = true;
  std::vector<uint32_t> corners;  // scratch: one record's new corner indices
};

// Rebuilds all arrays so that each owner's vertices are unique and its lightmap UVs are per
// vertex, then points the repeats at the new ranges. Afterwards the old offsets are meaningless,
// so no record may be left out.
void SceneBuffers::Repack() {
  Arrays old;
  old.indices32.swap(indices32_);
  old.indices16.swap(indices16_);
  old.positions.swap(positions_);
  old.normal_codes.swap(normal_codes_);
  old.texture_uvs.swap(texture_uvs_);
  old.lightmap_uv_codes.swap(lightmap_uv_codes_);
  old.lightmap_uvs_per_vertex = lightmap_uvs_per_vertex_;
  // Merging only shrinks the arrays unless lightmap seams split vertices;
  // reserving the old sizes avoids the growth copies of a doubling vector.
  indices16_.reserve(old.indices16.size());
  indices32_.reserve(old.indices32.size());
  positions_.reserve(old.positions.size());
  normal_codes_.reserve(old.normal_codes.size());
  texture_uvs_.reserve(old.texture_uvs.size());
  // Old codes may be per corner, six to a triangle, while new ones are two per vertex. The smaller
  // of the two sizes avoids reserving for corners that will merge.
  lightmap_uv_codes_.reserve(std::min(old.lightmap_uv_codes.size(), old.positions.size() / 3 * 2));

  const std::vector<size_t> owners = OwnerPositions(records_);
  for (size_t at : owners) RepackRecord(&RecordAt(&records_, at), old);
  for (size_t at : owners) {
    // A copy, because `records_[id]` below may add a record and a reference into the map might not
    // survive that.
    const MeshRecord source = RecordAt(&records_, at);
    for (int32_t id : source.repeats_) {
      MeshRecord *repeat = records_.Find(id);
      if (repeat == nullptr) {
        repeat = &records_[id];
        repeat->owner_ = false;  // has no arrays of its own
      }
      repeat->indices16_ = source.indices16_;
      repeat->first_index_ = source.first_index_;
      repeat->triangle_count_ = source.triangle_count_;
      repeat->first_vertex_ = source.first_vertex_;
      repeat->vertex_count_ = source.vertex_count_;
      repeat->normal_offset_ = source.normal_offset_;
      repeat->uv0_offset_ = source.uv0_offset_;
      repeat->lightmap_uv_offset_ = source.lightmap_uv_offset_;
    }
  }
  lightmap_uvs_per_vertex_ = true;
}

// Walks the triangle corners in order, gathers each corner's attributes into a key and looks it up
// among the vertices already written. Vertices that no triangle uses disappear, and one that lies
// on a lightmap seam splits into one vertex per distinct lightmap UV.
void SceneBuffers::RepackRecord(MeshRecord *record, Arrays &old) {
  // The old ranges are needed throughout the loop, while the record's own fields are overwritten
  // right away.
  const MeshRecord was = *record;
  const bool has_uv = was.uv0_offset_ != -1;
  const bool has_lightmap = was.lightmap_uv_offset_ != -1 && !old.lightmap_uv_codes.empty();
  const size_t corners = 3 * static_cast<size_t>(was.triangle_count_);

  const size_t first_vertex = positions_.size();
  const size_t normal_offset = normal_codes_.size();
  const size_t uv0_offset = texture_uvs_.size();
  const size_t lightmap_offset = lightmap_uv_codes_.size();
  record->first_vertex_ = static_cast<int32_t>(first_vertex);
  record->normal_offset_ = static_cast<int32_t>(normal_offset);
  record->uv0_offset_ = has_uv ? static_cast<int32_t>(uv0_offset) : -1;
  record->lightmap_uv_offset_ = has_lightmap ? static_cast<int32_t>(lightmap_offset) : -1;

  // Stored vertex j of this record, as a key.
  auto stored = [&](uint32_t j) {
    // Must fill exactly the members that the key in the loop below fills, or equal vertices would
    // stop matching.
    PackedVertex v;
    const float *p = &positions_[first_vertex + 3 * size_t(j)];
    v.position[0] = p[0], v.position[1] = p[1], v.position[2] = p[2];
    v.normal[0] = normal_codes_[normal_offset + 2 * size_t(j)];
    v.normal[1] = normal_codes_[normal_offset + 2 * size_t(j) + 1];
    if (has_uv) {
      v.uv[0] = texture_uvs_[uv0_offset + 2 * size_t(j)];
      v.uv[1] = texture_uvs_[uv0_offset + 2 * size_t(j) + 1];
    }
    if (has_lightmap) {
      v.lightmap_uv[0] = lightmap_uv_codes_[lightmap_offset + 2 * size_t(j)];
      v.lightmap_uv[1] = lightmap_uv_codes_[lightmap_offset + 2 * size_t(j) + 1];
    }
    return v;
  };

  std::vector<uint32_t> &new_corners = old.corners;
  new_corners.resize(corners);
  // Only a starting size: seams can produce more vertices than the record had, and the table then
  // grows.
  VertexTable table(std::min<size_t>(static_cast<size_t>(was.vertex_count_), corners));
  const PackedVertexHash hash;
  uint32_t vertex_count = 0;
  for (size_t c = 0; c < corners; ++c) {
    const size_t at = static_cast<size_t>(was.first_index_) + c;
    const size_t g = was.indices16_ ? old.indices16[at] : old.indices32[at];
    PackedVertex key;
    const float *p = &old.positions[static_cast<size_t>(was.first_vertex_) + 3 * g];
    key.position[0] = p[0], key.position[1] = p[1], key.position[2] = p[2];
    const int8_t *n = &old.normal_codes[static_cast<size_t>(was.normal_offset_) + 2 * g];
    key.normal[0] = n[0], key.normal[1] = n[1];
    if (has_uv) {
      const float *uv = &old.texture_uvs[static_cast<size_t>(was.uv0_offset_) + 2 * g];
      key.uv[0] = uv[0], key.uv[1] = uv[1];
    }
    if (has_lightmap) {
      // Per-vertex codes are found by the old vertex index, per-corner codes by the corner's place
      // in the record: the second corner of the third triangle is c = 2 × 3 + 1 = 7.
      const size_t k = old.lightmap_uvs_per_vertex ? g : c;
      const uint16_t *lm = &old.lightmap_uv_codes[static_cast<size_t>(was.lightmap_uv_offset_) + 2 * k];
      key.lightmap_uv[0] = lm[0], key.lightmap_uv[1] = lm[1];
    }
    // A key with a NaN equals no key, itself included, so it is always a
    // new vertex; kept out of the table, where all such keys would share
    // one hash and make every lookup walk the whole run of them.
    bool inserted = true;
    const uint32_t index =
        HasNaN(key) ? vertex_count
                    : table.FindOrInsert(
                          hash(key), vertex_count, [&](uint32_t j) { return stored(j) == key; },
                          &inserted);
    // The new vertex goes to the end of every array in use, so its number equals its position
    // there. All of them must grow together, or `stored` would read attributes of different
    // vertices.
    if (inserted) {
      ++vertex_count;
      positions_.insert(positions_.end(), {key.position[0], key.position[1], key.position[2]});
      normal_codes_.insert(normal_codes_.end(), {key.normal[0], key.normal[1]});
      if (has_uv) texture_uvs_.insert(texture_uvs_.end(), {key.uv[0], key.uv[1]});
      if (has_lightmap) {
        lightmap_uv_codes_.insert(lightmap_uv_codes_.end(), {key.lightmap_uv[0], key.lightmap_uv[1]});
      }
    }
    new_corners[c] = index;
  }

  record->vertex_count_ = static_cast<int32_t>(vertex_count);
  // Decided afresh from the new count, since merging or splitting can move a record across the
  // limit: 60000 vertices split into 70000 need 32-bit indices.
  record->indices16_ = vertex_count <= 65536;
  if (record->indices16_) {
    record->first_index_ = static_cast<int32_t>(indices16_.size());
    for (uint32_t i : new_corners) indices16_.push_back(static_cast<uint16_t>(i));
  } else {
    record->first_index_ = static_cast<int32_t>(indices32_.size());
    indices32_.insert(indices32_.end(), new_corners.begin(), new_corners.end());
  }
}

void SceneBuffers::ReadLightmapUvs(const std::string &scene_dir) { ReadLightmapUvFile(scene_dir, false); }

void SceneBuffers::ReadPerVertexLightmapUvs(const std::string &scene_dir) {
  ReadLightmapUvFile(scene_dir, true);
}

void SceneBuffers::ReadLightmapUvFile(const std::string &scene_dir, bool per_vertex) {
  Read(scene_dir);
  const std::string path = ScenePaths(scene_dir).Buffer(kUvs1);
  // A lightmap UV file that cannot be read is not an error: the codes stay empty, and Repack then
  // treats every record as having no lightmap UVs. Codes come in pairs, so an odd count means a
  // malformed file.
  if (ReadBufferFile(path, &lightmap_uv_codes_)) {
    if (lightmap_uv_codes_.size() % 2 != 0) FatalError("Invalid lightmap uvs buffer format");
  } else {
    lightmap_uv_codes_.clear();
  }
  lightmap_uvs_per_vertex_ = per_vertex;
  CheckLightmapUvRanges();
}

void SceneBuffers::Write(const std::string &scene_dir, StagedFiles *files) const {
  // The quantisers store byte offsets, scales and steps in the records. Working on a copy keeps
  // this method const and the set unchanged. Both must run before the word table is built, which
  // reads those fields.
  MeshRecordMap records = records_;
  std::vector<uint8_t> positions, uvs;
  QuantizePositions(positions_, &records, &positions);
  QuantizeUvs(texture_uvs_, &records, &uvs);

  // The second header word is the number of words per record, so it has to match the size of
  // `record_words` and the reserve below.
  std::vector<int32_t> words = {1, 22};
  std::vector<float> transforms, bounds;
  words.reserve(2 + 22 * records.size());
  transforms.reserve(16 * records.size());
  bounds.reserve(7 * records.size());
  int64_t n = 0;
  for (const auto &entry : records) {
    const MeshRecord &r = entry.second;
    // Index and lightmap offsets turn from elements into bytes here; normal codes are single
    // bytes, so theirs already fits. Transform and bounds offsets follow from the record's place:
    // the third record, n = 2, gets 128 and 56. This holds because each pass appends exactly one
    // entry to both arrays.
    const int32_t record_words[22] = {
        entry.first,
        r.material_index_,
        r.indices16_ ? 1 : 0,
        OffsetWord(int64_t(r.first_index_) * (r.indices16_ ? 2 : 4)),
        r.triangle_count_,
        r.position_byte_offset_,
        r.vertex_count_,
        r.normal_offset_,
        r.has_uvs0() ? r.uv0_byte_offset_ : -1,
        r.lightmap_uv_offset_ == -1 ? -1 : OffsetWord(int64_t(r.lightmap_uv_offset_) * 2),
        r.lightmap_index_,
        FloatBits(r.lightmap_uv_scale_.x),
        FloatBits(r.lightmap_uv_scale_.y),
        LightmapUvCode(r.lightmap_uv_rect_offset_.x),
        LightmapUvCode(r.lightmap_uv_rect_offset_.y),
        OffsetWord(64 * n),
        OffsetWord(28 * n),
        FloatBits(r.position_scale_),
        r.position_steps_,
        r.has_uvs0() ? FloatBits(r.uv0_scale_) : 0,
        r.has_uvs0() ? r.uv0_steps_ : 0,
        0,
    };
    words.insert(words.end(), record_words, record_words + 22);
    AppendTransformEntry(r, &transforms);
    AppendBoundsEntry(r, positions_, &bounds);
    ++n;
  }

  const ScenePaths paths(scene_dir);
  // With a caller's set the files are only staged and the caller commits, so they can be replaced
  // along with its other files. Without one the local set is committed at the end.
  StagedFiles own;
  StagedFiles *set = files != nullptr ? files : &own;
  auto stage = [&](BufferType type, const auto &data) {
    if (!set->Stage(paths.Buffer(type), data.data(), data.size() * sizeof(data[0]))) {
      FatalError("%s", kWriteFailures[type]);
    }
  };
  stage(kFaces, indices32_);
  stage(kFaces16, indices16_);
  stage(kVertices, positions);
  stage(kNormals, normal_codes_);
  stage(kUvs0, uvs);
  stage(kUvs1, lightmap_uv_codes_);
  stage(kMeshes, words);
  stage(kTransforms, transforms);
  stage(kBounds, bounds);
  if (files == nullptr && !own.Commit()) {
    FatalError("%s", BufferWriteFailure(paths, own.failed_path()));
  }
}

// Finds the message for a path by comparing it with the nine buffer paths. Null means the path is
// none of them, as can happen with a set that also holds other files, so such a caller has to
// check.
const char *BufferWriteFailure(const ScenePaths &paths, const std::string &path) {
  for (int i = 0; i < kBufferTypeCount; ++i) {
    if (paths.Buffer(static_cast<BufferType>(i)) == path) return kWriteFailures[i];
  }
  return nullptr;
}

}  // namespace lumo
