#include "lumo/scene_prep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <limits>

#include "lumo/console.h"
#include "util/math.h"

namespace lumo {

namespace {

Double3 ToDouble(const vlt::float3 &v) { return {v.x, v.y, v.z}; }
Double3 Sub(const Double3 &a, const Double3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Double3 Cross(const Double3 &a, const Double3 &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(const Double3 &a, const Double3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Double3 Normalized(const Double3 &a) {
  const double l = std::sqrt(Dot(a, a));
  return {a.x / l, a.y / l, a.z / l};
}

// Disjoint-set forest with path compression and union by rank.
class DisjointSets {
 public:
  explicit DisjointSets(size_t n) : parent_(n), rank_(n, 0) {
    for (size_t i = 0; i < n; ++i) parent_[i] = static_cast<int32_t>(i);
  }

  int32_t Find(int32_t v) {
    int32_t root = v;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[v] != root) {
      const int32_t next = parent_[v];
      parent_[v] = root;
      v = next;
    }
    return root;
  }

  void Union(int32_t a, int32_t b) {
    const int32_t r = Find(a), s = Find(b);
    if (r == s) return;
    if (rank_[s] < rank_[r]) {
      parent_[s] = r;
    } else {
      parent_[r] = s;
      if (rank_[r] == rank_[s]) ++rank_[s];
    }
  }

 private:
  std::vector<int32_t> parent_;
  std::vector<int32_t> rank_;
};

float RoundToUvGrid(float u) { return std::round(u * 4096.0f) / 4096.0f; }

}  // namespace

TriangleFrame::TriangleFrame(const vlt::float3 &p0, const vlt::float3 &p1, const vlt::float3 &p2) {
  const Double3 a = ToDouble(p0);
  const Double3 e1 = Sub(ToDouble(p1), a);
  const Double3 e2 = Sub(ToDouble(p2), a);
  const Double3 n = Cross(e1, e2);
  const Double3 b = Cross(n, e1);
  x = Normalized(b);
  y = Normalized(n);
  z = Normalized(e1);
}

const Triangle *LargestTriangle(const std::vector<Triangle> &triangles) {
  const Triangle *best = nullptr;
  float best_area = -1.0f;
  for (const Triangle &t : triangles) {
    if (t.IsDegenerate()) continue;
    const float area = t.Area();
    if (best == nullptr || area > best_area + 0.0001f) {
      best = &t;
      best_area = area;
    }
  }
  return best;
}

vlt::float3 BoxCenter(const std::vector<vlt::float3> &points) {
  const float inf = std::numeric_limits<float>::infinity();
  vlt::float3 lo = vlt::make_float3(inf, inf, inf);
  vlt::float3 hi = vlt::make_float3(-inf, -inf, -inf);
  for (const vlt::float3 &p : points) {
    lo = vlt::min(lo, p);
    hi = vlt::max(hi, p);
  }
  return (lo + hi) * 0.5f;
}

void Mesh::ComputeLocalFrame() {
  const Triangle *largest = LargestTriangle(triangles_);
  if (largest == nullptr) {
    local_vertices_ = vertices_;
    local_normals_ = normals_;
    return;
  }

  const Double3 p0 = ToDouble(largest->Position(0));
  const TriangleFrame f(largest->Position(0), largest->Position(1), largest->Position(2));

  local_vertices_.resize(vertices_.size());
  for (size_t i = 0; i < vertices_.size(); ++i) {
    const Double3 d = Sub(ToDouble(vertices_[i]), p0);
    local_vertices_[i] = vlt::make_float3(static_cast<float>(Dot(d, f.x)),
                                          static_cast<float>(Dot(d, f.y)),
                                          static_cast<float>(Dot(d, f.z)));
  }
  local_normals_.resize(normals_.size());
  for (size_t i = 0; i < normals_.size(); ++i) {
    const Double3 m = ToDouble(normals_[i]);
    local_normals_[i] = vlt::make_float3(static_cast<float>(Dot(m, f.x)),
                                         static_cast<float>(Dot(m, f.y)),
                                         static_cast<float>(Dot(m, f.z)));
  }

  const vlt::float3 c = BoxCenter(local_vertices_);
  for (vlt::float3 &p : local_vertices_) p -= c;

  const double cx = c.x, cy = c.y, cz = c.z;
  const Double3 t = {cx * f.x.x + cy * f.y.x + cz * f.z.x + p0.x,
                     cx * f.x.y + cy * f.y.y + cz * f.z.y + p0.y,
                     cx * f.x.z + cy * f.y.z + cz * f.z.z + p0.z};
  // Row 3 stays zero: the packed transforms carry it as written.
  transform_ = vlt::make_transform(
      static_cast<float>(f.x.x), static_cast<float>(f.y.x), static_cast<float>(f.z.x),
      static_cast<float>(t.x), static_cast<float>(f.x.y), static_cast<float>(f.y.y),
      static_cast<float>(f.z.y), static_cast<float>(t.y), static_cast<float>(f.x.z),
      static_cast<float>(f.y.z), static_cast<float>(f.z.z), static_cast<float>(t.z), 0.0f, 0.0f,
      0.0f, 0.0f);
}

void Mesh::ShiftUvIslands() {
  if (uvs0_.empty()) return;
  LUMO_ASSERT(uvs0_.size() == vertices_.size());

  DisjointSets islands(vertices_.size());
  for (const Triangle &t : triangles_) {
    islands.Union(t.v_[0], t.v_[1]);
    islands.Union(t.v_[1], t.v_[2]);
  }

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<vlt::float2> lowest(vertices_.size(), vlt::make_float2(inf, inf));
  for (size_t j = 0; j < uvs0_.size(); ++j) {
    vlt::float2 &uv = uvs0_[j];
    uv.x = RoundToUvGrid(uv.x);
    uv.y = RoundToUvGrid(uv.y);
    vlt::float2 &m = lowest[islands.Find(static_cast<int32_t>(j))];
    const float fu = std::floor(uv.x), fv = std::floor(uv.y);
    if (fu < m.x) m.x = fu;
    if (fv < m.y) m.y = fv;
  }
  for (size_t j = 0; j < uvs0_.size(); ++j) {
    uvs0_[j] -= lowest[islands.Find(static_cast<int32_t>(j))];
  }
}

bool Mesh::HasSameGeometry(const Mesh &other) const {
  if (lightmap_resolution_ != other.lightmap_resolution_) return false;
  if (has_uvs0() != other.has_uvs0()) return false;
  if (triangles_.size() != other.triangles_.size()) return false;
  LUMO_ASSERT(local_vertices_.size() == vertices_.size());
  LUMO_ASSERT(other.local_vertices_.size() == other.vertices_.size());

  const bool uvs = has_uvs0();
  for (size_t i = 0; i < triangles_.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const int32_t a = triangles_[i].v_[k];
      const int32_t g = other.triangles_[i].v_[k];
      const vlt::float3 d = vlt::fabs(local_vertices_[a] - other.local_vertices_[g]);
      if (!(d.x <= 0.001f && d.y <= 0.001f && d.z <= 0.001f)) return false;
      if (!(vlt::dot(local_normals_[a], other.local_normals_[g]) >= 0.966f)) return false;
      if (uvs) {
        const vlt::float2 du = uvs0_[a] - other.uvs0_[g];
        if (!(std::fabs(du.x) <= 0.01f && std::fabs(du.y) <= 0.01f)) return false;
      }
    }
  }
  return true;
}

void Scene::ComputeLocalFrames() {
  for (Mesh *mesh : meshes_view_) mesh->ComputeLocalFrame();
}

void Scene::ShiftUvIslands() {
  for (Mesh *mesh : meshes_view_) {
    if (mesh->has_uvs0()) mesh->ShiftUvIslands();
  }
}

namespace {

// Meshes can match only when they agree exactly in triangle count,
// lightmap resolution and having texture UVs, and when the first corners
// of their first triangles lie within 0.001 of each other in position and
// within 0.01 in texture UV. Those five coordinates sort the meshes into
// cells four times the tolerance wide, so that a match lies in the same
// cell or, near a border, the neighbouring one; a corner is mostly far
// from every border and only few cells need a look. Cells are whole-number
// doubles: exact far beyond any coordinate that a float tolerance can
// separate.
constexpr double kRepeatCell[5] = {0.004, 0.004, 0.004, 0.04, 0.04};
// The tolerance in cells, with room for the rounding of both comparisons.
constexpr double kRepeatReach = 0.25 + 1e-6;

struct RepeatCell {
  size_t triangles = 0;
  uint32_t resolution_bits = 0;
  bool uvs = false;
  double c[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  bool operator==(const RepeatCell &o) const {
    return triangles == o.triangles && resolution_bits == o.resolution_bits && uvs == o.uvs &&
           c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2] && c[3] == o.c[3] &&
           c[4] == o.c[4];
  }
};

// Cells are whole-number doubles, whose low mantissa bits are all zero:
// every bit is mixed into every other before a bucket is chosen, or the
// cells of a large scene crowd into long bucket chains.
uint64_t MixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct RepeatCellHash {
  size_t operator()(const RepeatCell &cell) const {
    uint64_t h = MixBits(cell.triangles ^ (uint64_t(cell.resolution_bits) << 32) ^
                         (uint64_t(cell.uvs) << 63));
    for (double v : cell.c) {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      h = MixBits(h ^ bits);
    }
    return static_cast<size_t>(h);
  }
};

// The cell of a mesh, and per coordinate the cells within the tolerance of
// its first corner: low to high, mostly one and at most two. False when
// the mesh cannot match any other (a NaN or infinite value).
struct CellRange {
  double low[5];
  double high[5];
};

bool FirstCornerCell(const Mesh &mesh, RepeatCell *cell, CellRange *range) {
  *cell = RepeatCell();
  for (int k = 0; k < 5; ++k) range->low[k] = range->high[k] = 0.0;
  cell->triangles = mesh.triangles_.size();
  if (mesh.triangles_.empty()) return true;
  // Compared with != : NaN matches nothing, and -0 is 0.
  const float resolution = mesh.lightmap_resolution_;
  if (std::isnan(resolution)) return false;
  const float positive = resolution + 0.0f;
  std::memcpy(&cell->resolution_bits, &positive, sizeof(positive));
  cell->uvs = mesh.has_uvs0();

  const int32_t corner = mesh.triangles_[0].v_[0];
  const vlt::float3 &p = mesh.local_vertices_[corner];
  const vlt::float2 uv = cell->uvs ? mesh.uvs0_[corner] : vlt::make_float2(0.0f, 0.0f);
  const float values[5] = {p.x, p.y, p.z, uv.x, uv.y};
  // Without texture UVs the last two coordinates are 0 for every mesh.
  const int coordinates = cell->uvs ? 5 : 3;
  for (int k = 0; k < coordinates; ++k) {
    if (!std::isfinite(values[k])) return false;
    const double t = values[k] / kRepeatCell[k];
    // + 0.0 makes -0 the same key as 0.
    cell->c[k] = std::floor(t) + 0.0;
    range->low[k] = std::floor(t - kRepeatReach) + 0.0;
    range->high[k] = std::floor(t + kRepeatReach) + 0.0;
  }
  return true;
}

// Cell to the distinct meshes whose first corner lies in it, oldest first
// along a chain of mesh numbers. Open addressing keeps the keys in one
// array, so that a lookup mostly ends at its first slot.
class RepeatCellTable {
 public:
  // The oldest mesh of the cell, or -1.
  int64_t First(const RepeatCell &cell) const {
    if (slots_.empty()) return -1;
    for (size_t i = RepeatCellHash()(cell) & mask_;; i = (i + 1) & mask_) {
      const Slot &slot = slots_[i];
      if (slot.first < 0) return -1;
      if (slot.cell == cell) return slot.first;
    }
  }
  // The next mesh of the same cell, or -1.
  int64_t Next(int64_t mesh) const { return next_[static_cast<size_t>(mesh)]; }

  // Meshes are added in increasing order of their numbers.
  void Add(const RepeatCell &cell, int64_t mesh) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    if (next_.size() <= static_cast<size_t>(mesh)) next_.resize(static_cast<size_t>(mesh) + 1, -1);
    Slot &slot = SlotOf(cell);
    if (slot.first < 0) {
      slot.cell = cell;
      slot.first = slot.last = mesh;
      ++count_;
    } else {
      next_[static_cast<size_t>(slot.last)] = mesh;
      slot.last = mesh;
    }
  }

 private:
  struct Slot {
    RepeatCell cell;
    int64_t first = -1;
    int64_t last = -1;
  };

  Slot &SlotOf(const RepeatCell &cell) {
    for (size_t i = RepeatCellHash()(cell) & mask_;; i = (i + 1) & mask_) {
      Slot &slot = slots_[i];
      if (slot.first < 0 || slot.cell == cell) return slot;
    }
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot());
    mask_ = slots_.size() - 1;
    for (const Slot &slot : old) {
      if (slot.first >= 0) SlotOf(slot.cell) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::vector<int64_t> next_;
};

// The whole numbers from low to high (at most three); far from zero a
// step of 1 changes nothing and the list ends.
int AxisCells(double low, double high, double out[3]) {
  int n = 0;
  out[n++] = low;
  for (double v = low + 1.0; v <= high && n < 3 && v != out[n - 1]; v += 1.0) out[n++] = v;
  return n;
}

}  // namespace

void Scene::FindRepeatedMeshes() {
  // The earliest matching distinct mesh becomes the source, as a scan of
  // all distinct meshes with the same triangle count in order would find;
  // only the candidates of the neighbouring cells are compared.
  std::vector<Mesh *> distinct;
  RepeatCellTable cells;
  std::vector<int64_t> candidates;
  for (Mesh *mesh : meshes_view_) {
    RepeatCell cell;
    CellRange range;
    const bool matchable = FirstCornerCell(*mesh, &cell, &range);
    Mesh *source = nullptr;
    if (matchable) {
      candidates.clear();
      double axis[5][3];
      int n[5];
      for (int k = 0; k < 5; ++k) n[k] = AxisCells(range.low[k], range.high[k], axis[k]);
      RepeatCell near = cell;
      int at[5] = {0, 0, 0, 0, 0};
      // Every combination of one cell per coordinate, like a counter.
      for (;;) {
        for (int k = 0; k < 5; ++k) near.c[k] = axis[k][at[k]];
        for (int64_t i = cells.First(near); i >= 0; i = cells.Next(i)) candidates.push_back(i);
        int k = 0;
        while (k < 5 && ++at[k] == n[k]) at[k++] = 0;
        if (k == 5) break;
      }
      // Far from zero, neighbouring cells can be one double: no duplicates.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      for (int64_t i : candidates) {
        if (mesh->HasSameGeometry(*distinct[static_cast<size_t>(i)])) {
          source = distinct[static_cast<size_t>(i)];
          break;
        }
      }
    }
    if (source != nullptr) {
      mesh->SetSource(source);
    } else {
      if (matchable) cells.Add(cell, static_cast<int64_t>(distinct.size()));
      distinct.push_back(mesh);
    }
  }
}

}  // namespace lumo
