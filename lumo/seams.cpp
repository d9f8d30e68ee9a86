/*
 * Makes a lightmap agree across the UV cuts of its meshes, with one least-squares system per mesh.
 * FindSeams pairs half-edges that coincide in space but not in UV; StitchMesh samples both sides,
 * numbers the texels under the samples as unknowns, gathers the normal equations in a
 * SeamEntryTable, solves them per colour channel and writes the texels back. Coverage, texel
 * numbering and table live on from mesh to mesh, so the numbering must be back at -1 when a mesh
 * is done. A later mesh starts from texels that an earlier one may have changed.
 */
#include "lumo/seams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "lumo/console.h"
#include "lumo/coverage.h"
#include "lumo/sparse_matrix.h"

namespace lumo {

namespace {

// Hashes the bit pattern, so values that compare equal must first be given the same bits.
uint64_t HashFloat(float value) {
  if (value == 0.0f) value = 0.0f;  // -0 and +0 compare equal
  unsigned char bytes[4];
  std::memcpy(bytes, &value, 4);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  // Folds the high half into the low one, so that the low bits depend on the whole product.
  return h ^ (h >> 32);
}

// Each axis has its own multiplier, so points with swapped coordinates, such as (1, 2, 0) and (2,
// 1, 0), do not collide by construction.
uint64_t HashPoint(const vlt::float3 &p) {
  return HashFloat(p.x) * 25000009ull ^ HashFloat(p.y) * 35000011ull ^
         HashFloat(p.z) * 45000017ull;
}

bool SamePoint(const vlt::float3 &a, const vlt::float3 &b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

const vlt::float3 &Position(const HalfEdge &e, int corner) {
  return e.triangle->mesh_->vertices_[e.triangle->v_[corner]];
}
const vlt::float3 &Normal(const HalfEdge &e, int corner) {
  return e.triangle->mesh_->normals_[e.triangle->v_[corner]];
}
// Lightmap UVs are stored per triangle corner, not per vertex: corner 2 of triangle 5 is entry 17.
// That is what lets two triangles share a vertex and still differ in UV.
const vlt::float2 &Uv(const HalfEdge &e, int corner) {
  return e.triangle->mesh_->uvs1_[3 * static_cast<size_t>(e.triangle->index_) + corner];
}

// Must cover no field that HalfEdgeEqual ignores. The from and to ends have different multipliers,
// so an edge and its reverse hash differently.
struct HalfEdgeHash {
  size_t operator()(const HalfEdge &e) const {
    return static_cast<size_t>(HashPoint(Position(e, e.from)) * 19999999ull ^
                               HashPoint(Normal(e, e.from)) * 29999999ull ^
                               HashPoint(Normal(e, e.to)) * 59999999ull ^
                               HashPoint(Position(e, e.to)) * 40000003ull);
  }
};

// UVs are left out on purpose: a seam is a pair that is equal here and differs in UV.
struct HalfEdgeEqual {
  bool operator()(const HalfEdge &a, const HalfEdge &b) const {
    return SamePoint(Position(a, a.from), Position(b, b.from)) &&
           SamePoint(Normal(a, a.from), Normal(b, b.from)) &&
           SamePoint(Position(a, a.to), Position(b, b.to)) &&
           SamePoint(Normal(a, a.to), Normal(b, b.to));
  }
};

bool SameUv(const vlt::float2 &a, const vlt::float2 &b) { return a.x == b.x && a.y == b.y; }

// The half texel puts centres on whole numbers: at width 4, u = 0.125 gives 4 * 0.125 - 0.5 = 0,
// the centre of texel 0.
vlt::float2 TexelSpace(const vlt::float2 &uv, int width, int height) {
  return {static_cast<float>(width) * uv.x - 0.5f, static_cast<float>(height) * uv.y - 0.5f};
}

float TexelLength(const vlt::float2 &a, const vlt::float2 &b, int width, int height) {
  const float dx = static_cast<float>(width) * (b.x - a.x);
  const float dy = static_cast<float>(height) * (b.y - a.y);
  return std::sqrt(dx * dx + dy * dy);
}

// A side of a seam: N samples from start towards end, end itself excluded.
void SampleSide(vlt::float2 start, vlt::float2 end, int count, int width, int height,
                std::vector<SeamFootprint> *out) {
  out->clear();
  const vlt::float2 s = TexelSpace(start, width, height);
  const vlt::float2 e = TexelSpace(end, width, height);
  const float n = static_cast<float>(count);
  // With a count of 0 this divides by zero, but the loop below then never uses the step.
  const vlt::float2 step = {(e.x - s.x) / n, (e.y - s.y) / n};
  for (int i = 0; i < count; ++i) {
    const float t = static_cast<float>(i);
    // Each position is computed from i rather than by repeated adding, so rounding errors do not
    // build up along the side.
    out->push_back(ComputeSeamFootprint({s.x + t * step.x, s.y + t * step.y}, width, height));
  }
}


}  // namespace

// The normal equations of one mesh, gathered in an open-addressing table
// keyed by (row, column): a table of hash-map rows would pay for every
// entry with a node allocation. The table is kept from mesh to mesh and only
// its used slots are cleared. Entries come out in the order of their first
// addition, whatever the table's size.
class SeamEntryTable {
 public:
  SeamEntryTable() { Resize(4096); }

  void Add(int row, int column, float value) {
    // The casts through uint32_t keep a column from spreading sign bits into the row half. Row 1,
    // column 2 becomes 0x0000000100000002.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 32) |
                         static_cast<uint32_t>(column);
    const size_t mask = keys_.size() - 1;
    size_t i = Slot(key);
    while (keys_[i] != key) {
      if (keys_[i] == kEmpty) {
        // At most half the slots are used, so probing soon meets an empty one. With 4096 slots the
        // 2049th entry triggers the doubling; slots move then, so the addition starts over.
        if (2 * (used_.size() + 1) > keys_.size()) {
          Resize(2 * keys_.size());
          Add(row, column, value);
          return;
        }
        keys_[i] = key;
        used_.push_back(i);
        break;
      }
      i = (i + 1) & mask;
    }
    // Right for new and known keys alike, because Clear and Resize leave unused slots at 0.
    values_[i] += value;
  }

  void Clear() {
    for (size_t i : used_) {
      keys_[i] = kEmpty;
      values_[i] = 0.0f;
    }
    used_.clear();
  }

  // Compressed rows; within a row, entries in order of first addition.
  void Compress(int rows, std::vector<size_t> *offsets, std::vector<int32_t> *columns,
                std::vector<float> *values) const {
    offsets->assign(static_cast<size_t>(rows) + 1, 0);
    // Counts go one place to the right, so that the running sum turns them into row starts: rows
    // of 2, 0 and 3 entries give 0, 2, 0, 3 and then 0, 2, 2, 5.
    for (size_t i : used_) ++(*offsets)[(keys_[i] >> 32) + 1];
    for (int r = 0; r < rows; ++r) (*offsets)[r + 1] += (*offsets)[r];
    columns->resize(used_.size());
    values->resize(used_.size());
    // Next free position of each row; the last offset is the total and starts no row.
    std::vector<size_t> fill(offsets->begin(), offsets->end() - 1);
    for (size_t i : used_) {
      const size_t at = fill[keys_[i] >> 32]++;
      (*columns)[at] = static_cast<int32_t>(keys_[i] & 0xffffffffu);
      (*values)[at] = values_[i];
    }
  }

 private:
  // Would be row -1, column -1, which cannot occur since variables are numbered from 0.
  static constexpr uint64_t kEmpty = ~uint64_t(0);

  // Takes the top bits of the product as the slot: with 4096 slots shift_ is 52, which leaves 12
  // bits, 0 to 4095.
  size_t Slot(uint64_t key) const {
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  // The capacity must be a power of two, for both the shift and the probing mask.
  void Resize(size_t capacity) {
    std::vector<uint64_t> keys(capacity, kEmpty);
    std::vector<float> values(capacity, 0.0f);
    std::vector<size_t> used;
    used.reserve(used_.size());
    keys.swap(keys_);
    values.swap(values_);
    used.swap(used_);
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    // Reinserting in the old order of use keeps used_ in order of first addition. The keys are
    // distinct, so only an empty slot has to be looked for.
    for (size_t old : used) {
      size_t j = Slot(keys[old]);
      while (keys_[j] != kEmpty) j = (j + 1) & (keys_.size() - 1);
      keys_[j] = keys[old];
      values_[j] = values[old];
      used_.push_back(j);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<float> values_;
  // Slots in use, in order of first addition; Clear, Resize and Compress walk this list instead of
  // the whole table.
  std::vector<size_t> used_;
  int shift_ = 64;
};


// The seams point into mesh.triangles_, so they are valid only while that vector stays in place.
void FindSeams(const Mesh &mesh, std::vector<Seam> *seams) {
  // A mesh without lightmap UVs or normals for every corner has no seams
  // to speak of.
  if (mesh.uvs1_.size() < 3 * mesh.triangles_.size()) return;
  if (mesh.normals_.size() < mesh.vertices_.size()) return;
  // Half-edges still waiting for a partner.
  std::unordered_set<HalfEdge, HalfEdgeHash, HalfEdgeEqual> open;
  for (const Triangle &triangle : mesh.triangles_) {
    if (triangle.IsDegenerate()) continue;
    for (int b = 0; b < 3; ++b) {
      const HalfEdge e{&triangle, b, (b + 1) % 3};
      // Neighbours of the same winding run their common edge in opposite directions, so the
      // partner is stored under the reversed key.
      const HalfEdge reverse{&triangle, (b + 1) % 3, b};
      const auto found = open.find(reverse);
      if (found == open.end()) {
        open.insert(e);
        continue;
      }
      // Copied before the erase, which invalidates the iterator. Erasing even when the UVs agree
      // means a half-edge is paired once at most; a third triangle on the edge starts a new
      // search.
      const HalfEdge s = *found;
      open.erase(found);
      if (!SameUv(Uv(s, s.from), Uv(e, e.to)) || !SameUv(Uv(s, s.to), Uv(e, e.from))) {
        seams->push_back({s, e});
      }
    }
  }
}

SeamFootprint ComputeSeamFootprint(vlt::float2 p, int width, int height) {
  // Far-off points are pulled next to the image first, so that the corner
  // coordinates stay in int range; their corners clamp to the border anyway.
  p.x = std::min(std::max(p.x, -2.0f), static_cast<float>(width) + 1.0f);
  p.y = std::min(std::max(p.y, -2.0f), static_cast<float>(height) + 1.0f);
  const int x0 = static_cast<int>(std::floor(p.x));
  const int y0 = static_cast<int>(std::floor(p.y));
  // Corners go round the cell, so corner k and corner (k + 2) % 4 are diagonal to each other.
  const int cx[4] = {x0, x0 + 1, x0 + 1, x0};
  const int cy[4] = {y0, y0, y0 + 1, y0 + 1};
  SeamFootprint f;
  for (int k = 0; k < 4; ++k) {
    f.x[k] = std::min(std::max(cx[k], 0), width - 1);
    f.y[k] = std::min(std::max(cy[k], 0), height - 1);
  }
  // A corner's weight is the area between p and the opposite corner. For p = (1.25, 2.5), corner
  // (1, 2) gets 2 * 0.75 * 0.5 = 0.75 and the others 0.25, 0.25 and 0.75; away from the border the
  // sum is 2.
  for (int k = 0; k < 4; ++k) {
    const int o = (k + 2) % 4;
    f.weight[k] = 2.0f * std::fabs(p.x - static_cast<float>(f.x[o])) *
                  std::fabs(p.y - static_cast<float>(f.y[o]));
  }
  return f;
}

int SeamSampleCount(const Seam &seam, int width, int height) {
  const HalfEdge &a = seam.first;
  const HalfEdge &b = seam.second;
  const float la = TexelLength(Uv(a, a.from), Uv(a, a.to), width, height);
  const float lb = TexelLength(Uv(b, b.from), Uv(b, b.to), width, height);
  const float longest = std::max(la, lb);
  // A side longer than the image's perimeter (or not a number) comes from
  // UVs outside the lightmap: no samples rather than millions.
  if (!(longest <= 2.0f * static_cast<float>(width + height))) return 0;
  // Both sides get this count, so sample i is the same point in space on each. Sides of 4.2 and
  // 2.9 texels give 15 samples.
  return 3 * static_cast<int>(std::ceil(longest));
}

// Keeps the pointer without owning it; the buffers are sized here, so the lightmap must outlive
// the fixer and keep its size.
SeamFixer::SeamFixer(Image<vlt::float4> *lightmap)
    : lightmap_(lightmap),
      coverage_(lightmap->width(), lightmap->height()),
      texel_variable_(lightmap->size(), -1),
      entries_(new SeamEntryTable) {}

// Defined here because deleting the entry table needs its complete type.
SeamFixer::~SeamFixer() = default;

// The first request for a texel gives it the next number; later requests return the same one until
// StitchMesh resets it.
int SeamFixer::Variable(int x, int y) {
  int &v = texel_variable_[static_cast<size_t>(y) * lightmap_->width() + x];
  if (v == -1) {
    v = static_cast<int>(variables_.size());
    variables_.push_back(vlt::make_int2(x, y));
  }
  return v;
}

void SeamFixer::StitchMesh(const Mesh &mesh) {
  const int width = lightmap_->width();
  const int height = lightmap_->height();
  if (width <= 0 || height <= 0) return;
  std::vector<Seam> seams;
  FindSeams(mesh, &seams);
  if (seams.empty()) return;
  RasterizeMeshCoverage(mesh, 0, &coverage_);

  // Sides sampled in the same direction in space: the first half-edge from
  // its from corner, the second from its to corner.
  struct Sampled {
    std::vector<SeamFootprint> a, b;
  };
  std::vector<Sampled> sampled(seams.size());
  variables_.clear();
  for (size_t s = 0; s < seams.size(); ++s) {
    const Seam &seam = seams[s];
    const int count = SeamSampleCount(seam, width, height);
    const HalfEdge &first = seam.first;
    const HalfEdge &second = seam.second;
    SampleSide(Uv(first, first.from), Uv(first, first.to), count, width, height, &sampled[s].a);
    SampleSide(Uv(second, second.to), Uv(second, second.from), count, width, height,
               &sampled[s].b);
    for (const auto *side : {&sampled[s].a, &sampled[s].b}) {
      for (const SeamFootprint &f : *side)
        for (int k = 0; k < 4; ++k) Variable(f.x[k], f.y[k]);
    }
  }

  // Every texel has its number by now, so the calls to Variable below only look up and n stays
  // fixed.
  const int n = static_cast<int>(variables_.size());
  SeamEntryTable &entries = *entries_;
  entries.Clear();
  // Consecutive samples often share their eight texels (three samples per
  // texel of seam): their products are summed in a small block first.
  int block[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  float sums[8][8] = {};
  auto flush = [&]() {
    if (block[0] < 0) return;
    // A texel may occur twice in a block, at the border or where the sides overlap; Add sums such
    // terms into one entry.
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j) entries.Add(block[k], block[j], sums[k][j]);
  };
  for (const Sampled &s : sampled) {
    for (size_t i = 0; i < s.a.size(); ++i) {
      const SeamFootprint &fa = s.a[i];
      const SeamFootprint &fb = s.b[i];
      int vars[8];
      float g[8];
      for (int k = 0; k < 4; ++k) {
        vars[k] = Variable(fa.x[k], fa.y[k]);
        vars[4 + k] = Variable(fb.x[k], fb.y[k]);
        g[k] = fa.weight[k];
        // The sample's equation is lookup a minus lookup b = 0, hence the sign. Its right side is
        // 0, so rhs gets terms only from the texels' own values.
        g[4 + k] = -fb.weight[k];
      }
      if (!std::equal(vars, vars + 8, block)) {
        flush();
        std::copy(vars, vars + 8, block);
        for (auto &row : sums) std::fill(row, row + 8, 0.0f);
      }
      // Row k, column j: g[j] * g[k], the sample's normal-equation terms.
      for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) sums[k][j] += g[j] * g[k];
    }
  }
  // The last block has no successor to push it out.
  flush();

  std::vector<float> rhs[3], solution[3];
  for (int c = 0; c < 3; ++c) {
    rhs[c].resize(n);
    solution[c].resize(n);
  }
  for (int i = 0; i < n; ++i) {
    const vlt::int2 t = variables_[i];
    const float w = coverage_.at(t.x, t.y) ? 1.0f : 0.1f;
    // A positive weight on every diagonal entry makes the matrix positive definite, as the solver
    // needs, and pulls each texel to its old value.
    entries.Add(i, i, w);
    const vlt::float4 &texel = lightmap_->at(t.x, t.y);
    // Luma and two chroma terms, undone exactly below but for rounding: (0.8, 0.4, 0.2) gives
    // 0.45, -0.05 and 0.3, and 0.45 + 0.05 + 0.3 is 0.8 again.
    const float y = 0.25f * texel.x + 0.5f * texel.y + 0.25f * texel.z;
    const float cg = 0.5f * texel.y - 0.25f * texel.x - 0.25f * texel.z;
    const float co = 0.5f * texel.x - 0.5f * texel.z;
    rhs[0][i] = w * y;
    rhs[1][i] = w * cg;
    rhs[2][i] = w * co;
    // Starting from the present colours keeps them if the solver finds nothing better.
    solution[0][i] = y;
    solution[1][i] = cg;
    solution[2][i] = co;
  }
  std::vector<size_t> offsets;
  std::vector<int32_t> columns;
  std::vector<float> values;
  entries.Compress(n, &offsets, &columns, &values);
  const CompressedRows matrix(std::move(offsets), std::move(columns), std::move(values));
  // The bound is on a sum over n squared residuals, so it grows with n: 0.05 for 500 texels.
  const float tolerance = 1e-4f * static_cast<float>(n);
  for (int c = 0; c < 3; ++c) SolveConjugateGradient(matrix, rhs[c], tolerance, 200, &solution[c]);

  for (int i = 0; i < n; ++i) {
    const vlt::int2 t = variables_[i];
    vlt::float4 &texel = lightmap_->at(t.x, t.y);
    const float y = solution[0][i], cg = solution[1][i], co = solution[2][i];
    // The least-squares solution may undershoot near dark texels; a negative
    // channel has no meaning as light (and no RGBM code).
    texel.x = std::max(0.0f, y - cg + co);
    texel.y = std::max(0.0f, y + cg);
    texel.z = std::max(0.0f, y - cg - co);
    // Resets only the texels that were numbered, which spares refilling the whole map for each
    // mesh.
    texel_variable_[static_cast<size_t>(t.y) * width + t.x] = -1;
  }
  variables_.clear();
}

void FixSeams(const Scene &scene, int lightmap_index, Image<vlt::float4> *lightmap) {
  // One fixer for all meshes, so that coverage adds up and the table's memory is reused.
  SeamFixer fixer(lightmap);
  for (const Mesh *mesh : scene.meshes()) {
    if (!mesh->gets_lightmap() || mesh->lightmap_index_ != lightmap_index) continue;
    fixer.StitchMesh(*mesh);
  }
}

}  // namespace lumo
