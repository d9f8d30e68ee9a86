#include "lumo/uv_projection.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lumo/console.h"
#include "lumo/maths.h"
#include "util/math.h"

namespace lumo {

LightmapUvSettings MakeLightmapUvSettings(int max_lightmap_size, float resolution, float angle,
                                          int margin) {
  LightmapUvSettings s;
  s.max_lightmap_size = max_lightmap_size;
  s.resolution = resolution;
  s.angle = angle;
  s.margin = margin;
  s.cos_angle = std::cos(DegreesToRadians(angle));
  s.cos_half_angle = std::cos(DegreesToRadians(angle * 0.5f));
  s.search = false;
  return s;
}

namespace {

vlt::float2 *Uvs(const Triangle *t) {
  return &t->mesh_->uvs1_[3 * static_cast<size_t>(t->index_)];
}

}  // namespace

void Chart::AddTriangle(Triangle *triangle) {
  const vlt::float2 *uv = Uvs(triangle);
  for (int k = 0; k < 3; ++k) {
    min.x = std::min(min.x, uv[k].x);
    min.y = std::min(min.y, uv[k].y);
    max.x = std::max(max.x, uv[k].x);
    max.y = std::max(max.y, uv[k].y);
  }
  triangles.push_back(triangle);
}

void Chart::FitToTexels(int margin) {
  const float m2 = static_cast<float>(2 * margin);
  const float ex = max.x - min.x, ey = max.y - min.y;
  const float sx = std::ceil(ex) + m2, sy = std::ceil(ey) + m2;
  const float ox = min.x - (sx - ex) / 2.0f, oy = min.y - (sy - ey) / 2.0f;
  for (Triangle *t : triangles) {
    vlt::float2 *uv = Uvs(t);
    for (int k = 0; k < 3; ++k) {
      uv[k].x = uv[k].x - ox;
      uv[k].y = uv[k].y - oy;
    }
  }
  min = {std::min(0.0f, sx), std::min(0.0f, sy)};
  max = {std::max(0.0f, sx), std::max(0.0f, sy)};
}

void Chart::ToAtlasUnits(int x, int y, int width, int height) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float iw = 1.0f / static_cast<float>(width), ih = 1.0f / static_cast<float>(height);
  for (Triangle *t : triangles) {
    vlt::float2 *uv = Uvs(t);
    for (int k = 0; k < 3; ++k) uv[k] = {(uv[k].x + fx) * iw, (uv[k].y + fy) * ih};
  }
}

void Chart::ToTexelUnits(int x, int y, int width, int height) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  for (Triangle *t : triangles) {
    vlt::float2 *uv = Uvs(t);
    for (int k = 0; k < 3; ++k) uv[k] = {uv[k].x * fw - fx, uv[k].y * fh - fy};
  }
}

vlt::float3 FaceNormal(const Triangle &triangle) {
  const vlt::float3 p0 = triangle.Position(0), p1 = triangle.Position(1),
                    p2 = triangle.Position(2);
  const vlt::float3 n = vlt::cross(p1 - p0, p2 - p1);
  const float l = vlt::len(n);
  if (l == 0.0f) return vlt::make_float3(0.0f, 0.0f, 0.0f);
  return n / l;
}

namespace {

bool TrianglesShareVertex(const vlt::float3 *a, const vlt::float3 *b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (a[i] == b[j]) return true;
  return false;
}

// Pairs of triangles of one list whose UV triangles overlap and that share
// no corner position, as adjacency lists over list positions.
//
// Candidate pairs are those whose UV bounds meet (inclusively). They are
// found with a uniform grid over the bounds; a pair is examined only in the
// cell holding the lower corner of the two bounds' intersection, so each
// qualifying pair is examined exactly once. The relation is symmetric, so
// no order of examination changes a result. A pair that one edge line
// clearly separates is rejected before the full overlap test.
class OverlapGraph {
 public:
  void Build(const TriangleList &list);
  bool HasNeighbourIn(int32_t i, const std::vector<uint32_t> &mark, uint32_t stamp) const {
    for (int32_t k = offsets_[i]; k < offsets_[i + 1]; ++k)
      if (mark[neighbours_[k]] == stamp) return true;
    return false;
  }

 private:
  struct Bounds {
    float min_u, min_v, max_u, max_v;
  };

  static bool Meet(const Bounds &a, const Bounds &b) {
    return b.min_u <= a.max_u && b.min_v <= a.max_v && b.max_u >= a.min_u && b.max_v >= a.min_v;
  }
  // Edge lines of a triangle's UV triangle: unit outward normal (nx, ny) and
  // offset c, so that n . p - c is the distance of p beyond the edge.
  struct Edges {
    double nx[3], ny[3], c[3];
    bool valid[3];
  };
  static constexpr double kSeparation = 1e-2;  // texels
  // Some edge line of a has every corner of b more than kSeparation beyond
  // it.
  bool Separated(int32_t a, int32_t b) const {
    const Edges &e = edges_[a];
    const vlt::float2 *p = &uvs_[3 * static_cast<size_t>(b)];
    for (int k = 0; k < 3; ++k) {
      if (!e.valid[k]) continue;
      bool all = true;
      for (int j = 0; j < 3 && all; ++j)
        all = e.nx[k] * p[j].x + e.ny[k] * p[j].y - e.c[k] > kSeparation;
      if (all) return true;
    }
    return false;
  }
  // A pair whose bounds meet.
  void Examine(int32_t i, int32_t j) {
    // Triangles clearly apart (long slivers have bounds that meet many
    // others far away) skip the full test: a gap of a hundredth of a texel
    // is no overlap that a lightmap could show.
    if (Separated(i, j) || Separated(j, i)) return;
    if (TrianglesShareVertex(&positions_[3 * static_cast<size_t>(i)],
                             &positions_[3 * static_cast<size_t>(j)]))
      return;
    const vlt::float2 *ui = &uvs_[3 * static_cast<size_t>(i)];
    const vlt::float2 *uj = &uvs_[3 * static_cast<size_t>(j)];
    if (TrianglesOverlap(ui[0], ui[1], ui[2], uj[0], uj[1], uj[2])) pairs_.emplace_back(i, j);
  }
  void FindPairs(double g_min_u, double g_min_v, double g_max_u, double g_max_v,
                 std::vector<float> *extents);

  std::vector<int32_t> offsets_;
  std::vector<int32_t> neighbours_;
  // Scratch kept between builds.
  std::vector<Bounds> bounds_;
  std::vector<vlt::float2> uvs_;  // three per triangle, counter-clockwise
  std::vector<vlt::float3> positions_;  // three per triangle
  std::vector<Edges> edges_;
  std::vector<int32_t> valid_;
  std::vector<int32_t> cell_offsets_;
  std::vector<int32_t> cell_entries_;
  std::vector<Bounds> cell_bounds_;  // bounds of each entry, read in sequence
  std::vector<std::pair<int32_t, int32_t>> pairs_;
};

void OverlapGraph::Build(const TriangleList &list) {
  const int32_t n = static_cast<int32_t>(list.size());
  offsets_.assign(static_cast<size_t>(n) + 1, 0);
  neighbours_.clear();
  pairs_.clear();
  if (n < 2) return;

  bounds_.resize(n);
  uvs_.resize(3 * static_cast<size_t>(n));
  positions_.resize(3 * static_cast<size_t>(n));
  edges_.resize(n);
  valid_.clear();
  double g_min_u = 0, g_min_v = 0, g_max_u = 0, g_max_v = 0;
  std::vector<float> extents;
  extents.reserve(n);
  for (int32_t i = 0; i < n; ++i) {
    const vlt::float2 *uv = Uvs(list[i]);
    vlt::float2 *out = &uvs_[3 * static_cast<size_t>(i)];
    for (int k = 0; k < 3; ++k) positions_[3 * static_cast<size_t>(i) + k] = list[i]->Position(k);
    out[0] = uv[0];
    out[1] = uv[1];
    out[2] = uv[2];
    // The overlap test only sees the inside of counter-clockwise triangles.
    if (vlt::cross(uv[1] - uv[0], uv[2] - uv[0]) < 0.0f) std::swap(out[1], out[2]);
    Edges &edges = edges_[i];
    for (int k = 0; k < 3; ++k) {
      const vlt::float2 a = out[k], b = out[(k + 1) % 3];
      // Right of a counter-clockwise edge is outside.
      const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
      const double l = std::sqrt(dx * dx + dy * dy);
      edges.valid[k] = l > 0.0 && std::isfinite(l);
      edges.nx[k] = edges.valid[k] ? dy / l : 0.0;
      edges.ny[k] = edges.valid[k] ? -dx / l : 0.0;
      edges.c[k] = edges.nx[k] * a.x + edges.ny[k] * a.y;
    }
    Bounds b;
    b.min_u = std::min(std::min(uv[0].x, uv[1].x), uv[2].x);
    b.min_v = std::min(std::min(uv[0].y, uv[1].y), uv[2].y);
    b.max_u = std::max(std::max(uv[0].x, uv[1].x), uv[2].x);
    b.max_v = std::max(std::max(uv[0].y, uv[1].y), uv[2].y);
    bounds_[i] = b;
    if (!(std::isfinite(b.min_u) && std::isfinite(b.min_v) && std::isfinite(b.max_u) &&
          std::isfinite(b.max_v)))
      continue;
    if (valid_.empty()) {
      g_min_u = b.min_u;
      g_min_v = b.min_v;
      g_max_u = b.max_u;
      g_max_v = b.max_v;
    } else {
      g_min_u = std::min<double>(g_min_u, b.min_u);
      g_min_v = std::min<double>(g_min_v, b.min_v);
      g_max_u = std::max<double>(g_max_u, b.max_u);
      g_max_v = std::max<double>(g_max_v, b.max_v);
    }
    valid_.push_back(i);
    extents.push_back(std::max(b.max_u - b.min_u, b.max_v - b.min_v));
  }
  if (valid_.size() < 2) return;
  FindPairs(g_min_u, g_min_v, g_max_u, g_max_v, &extents);

  for (const auto &p : pairs_) {
    ++offsets_[p.first + 1];
    ++offsets_[p.second + 1];
  }
  for (int32_t i = 0; i < n; ++i) offsets_[i + 1] += offsets_[i];
  neighbours_.resize(offsets_[n]);
  std::vector<int32_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (const auto &p : pairs_) {
    neighbours_[fill[p.first]++] = p.second;
    neighbours_[fill[p.second]++] = p.first;
  }
}

void OverlapGraph::FindPairs(double g_min_u, double g_min_v, double g_max_u, double g_max_v,
                             std::vector<float> *extents_in) {
  const size_t count = valid_.size();
  if (count <= 32) {
    for (size_t a = 0; a < count; ++a)
      for (size_t b = a + 1; b < count; ++b)
        if (Meet(bounds_[valid_[a]], bounds_[valid_[b]])) Examine(valid_[a], valid_[b]);
    return;
  }
  std::vector<float> &extents = *extents_in;
  // Cells about the size of a typical triangle, at most a few per triangle.
  std::nth_element(extents.begin(), extents.begin() + count / 2, extents.end());
  double cell = extents[count / 2];
  const double span_u = g_max_u - g_min_u, span_v = g_max_v - g_min_v;
  if (!(cell > 0.0)) cell = std::sqrt(span_u * span_v / static_cast<double>(count));
  if (!(cell > 0.0)) cell = std::max(std::max(span_u, span_v), 1.0);
  int64_t nx, ny;
  const double max_cells = 4.0 * static_cast<double>(count) + 16.0;
  while (true) {
    const double fx = std::floor(span_u / cell) + 1.0, fy = std::floor(span_v / cell) + 1.0;
    if (fx * fy <= max_cells) {
      nx = static_cast<int64_t>(fx);
      ny = static_cast<int64_t>(fy);
      break;
    }
    cell *= 2.0;
  }
  const double inv_cell = 1.0 / cell;
  // Monotone in the coordinate, which is all the pair rule needs; the
  // offsets are never negative, so truncation is the floor.
  auto cell_x = [&](float u) {
    return std::min<int64_t>(nx - 1, static_cast<int64_t>((u - g_min_u) * inv_cell));
  };
  auto cell_y = [&](float v) {
    return std::min<int64_t>(ny - 1, static_cast<int64_t>((v - g_min_v) * inv_cell));
  };

  const int64_t cells = nx * ny;
  cell_offsets_.assign(static_cast<size_t>(cells) + 1, 0);
  for (int32_t i : valid_) {
    const Bounds &b = bounds_[i];
    const int64_t x0 = cell_x(b.min_u), x1 = cell_x(b.max_u);
    const int64_t y0 = cell_y(b.min_v), y1 = cell_y(b.max_v);
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) ++cell_offsets_[y * nx + x + 1];
  }
  for (int64_t c = 0; c < cells; ++c) cell_offsets_[c + 1] += cell_offsets_[c];
  cell_entries_.resize(cell_offsets_[cells]);
  cell_bounds_.resize(cell_offsets_[cells]);
  {
    std::vector<int32_t> fill(cell_offsets_.begin(), cell_offsets_.end() - 1);
    for (int32_t i : valid_) {
      const Bounds &b = bounds_[i];
      const int64_t x0 = cell_x(b.min_u), x1 = cell_x(b.max_u);
      const int64_t y0 = cell_y(b.min_v), y1 = cell_y(b.max_v);
      for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x) {
          const int32_t slot = fill[y * nx + x]++;
          cell_entries_[slot] = i;
          cell_bounds_[slot] = b;
        }
    }
  }

  for (int64_t c = 0; c < cells; ++c) {
    const int32_t begin = cell_offsets_[c], end = cell_offsets_[c + 1];
    for (int32_t a = begin; a < end; ++a) {
      const int32_t i = cell_entries_[a];
      const Bounds &bi = cell_bounds_[a];
      for (int32_t e = a + 1; e < end; ++e) {
        const Bounds &bj = cell_bounds_[e];
        if (!Meet(bi, bj)) continue;
        const int32_t j = cell_entries_[e];
        if (cell_y(std::max(bi.min_v, bj.min_v)) * nx + cell_x(std::max(bi.min_u, bj.min_u)) != c)
          continue;
        Examine(i, j);
      }
    }
  }
}

// Per-mesh working state, shared by all components and projection sets.
class MeshCharter {
 public:
  MeshCharter(const LightmapUvSettings &settings, Mesh *mesh)
      : settings_(settings), mesh_(mesh), ids_(*mesh), finder_(&ids_) {}

  void Run(std::vector<Chart> *charts);

 private:
  void ComputeComponentCharts(const TriangleList &component, float r, std::vector<Chart> *charts);
  void ComputeProjectionVectors(const TriangleList &component, std::vector<vlt::float3> *vectors);
  void ProjectSetIntoCharts(const vlt::float3 &direction, const TriangleList &set, float r,
                            std::vector<Chart> *charts);
  void BuildCharts(TriangleList *list, std::vector<Chart> *charts);

  const vlt::float3 &normal(const Triangle *t) const { return normals_[t->index_]; }
  float area(const Triangle *t) const { return areas_[t->index_]; }

  const LightmapUvSettings &settings_;
  Mesh *mesh_;
  VertexIdMap ids_;
  ComponentFinder finder_;
  std::vector<vlt::float3> normals_;
  std::vector<float> areas_;
  // Position of each triangle in the projection set being charted.
  std::vector<int32_t> set_index_;
  std::vector<uint32_t> mark_;
  uint32_t stamp_ = 0;
  OverlapGraph graph_;
  std::vector<TriangleList> scratch_components_;
};

void MeshCharter::Run(std::vector<Chart> *charts) {
  const size_t n = mesh_->triangles_.size();
  normals_.resize(n);
  areas_.resize(n);
  set_index_.assign(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const Triangle &t = mesh_->triangles_[i];
    normals_[i] = FaceNormal(t);
    // A NaN area would break the ordering of the area sort.
    const float a = t.Area();
    areas_[i] = std::isnan(a) ? -std::numeric_limits<float>::infinity() : a;
  }
  TriangleList all;
  all.reserve(n);
  for (Triangle &t : mesh_->triangles_) all.push_back(&t);
  std::vector<TriangleList> components;
  finder_.Compute(all, &components);
  all = TriangleList();

  const float r = mesh_->has_default_lightmap_resolution() ? settings_.resolution
                                                           : mesh_->lightmap_resolution_;
  for (TriangleList &component : components) {
    size_t kept = 0;
    for (Triangle *t : component) {
      if (t->IsDegenerate()) {
        vlt::float2 *uv = Uvs(t);
        uv[0] = uv[1] = uv[2] = {0.0f, 0.0f};
      } else {
        component[kept++] = t;
      }
    }
    component.resize(kept);
    if (component.empty()) continue;
    ComputeComponentCharts(component, r, charts);
    component = TriangleList();
  }
}

void MeshCharter::ComputeProjectionVectors(const TriangleList &component,
                                           std::vector<vlt::float3> *vectors) {
  // Largest area first, equal areas in component order (a stable sort,
  // spelled as a sort on a full key).
  std::vector<std::pair<float, int32_t>> order(component.size());
  for (size_t i = 0; i < component.size(); ++i)
    order[i] = {area(component[i]), static_cast<int32_t>(i)};
  std::sort(order.begin(), order.end(),
            [](const std::pair<float, int32_t> &a, const std::pair<float, int32_t> &b) {
              if (a.first != b.first) return a.first > b.first;
              return a.second < b.second;
            });
  TriangleList copy(component.size());
  for (size_t i = 0; i < order.size(); ++i) copy[i] = component[order[i].second];
  order = std::vector<std::pair<float, int32_t>>();
  // best[i]: largest n . v of copy[i] over the vectors found so far. A max
  // is exact, so updating it per new vector equals recomputing it.
  std::vector<float> best(copy.size(), -std::numeric_limits<float>::infinity());
  size_t seed = 0;
  while (true) {
    const vlt::float3 d = normal(copy[seed]);
    vlt::float3 sum = vlt::make_float3(0.0f, 0.0f, 0.0f);
    size_t kept = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
      const vlt::float3 n = normal(copy[i]);
      // The seed always joins: n . n can round below cos(angle / 2), and a
      // seed left behind would be picked again for ever.
      if (i == seed || vlt::dot(n, d) >= settings_.cos_half_angle) {
        sum += n;
      } else {
        copy[kept] = copy[i];
        best[kept] = best[i];
        ++kept;
      }
    }
    copy.resize(kept);
    best.resize(kept);
    const float l = vlt::len(sum);
    // Opposite normals (an angle of 180 degrees or more) can cancel out.
    const vlt::float3 v = l > 0.0f && std::isfinite(l) ? sum / l : d;
    vectors->push_back(v);
    if (copy.empty()) break;

    float worst = 1.0f;
    size_t worst_index = copy.size();
    for (size_t i = 0; i < copy.size(); ++i) {
      best[i] = std::max(best[i], vlt::dot(normal(copy[i]), v));
      if (best[i] < worst) {
        worst = best[i];
        worst_index = i;
      }
    }
    if (worst_index == copy.size() || !(worst < settings_.cos_angle)) break;
    seed = worst_index;
  }
}

void MeshCharter::ComputeComponentCharts(const TriangleList &component, float r,
                                         std::vector<Chart> *charts) {
  std::vector<vlt::float3> vectors;
  ComputeProjectionVectors(component, &vectors);
  LUMO_ASSERT(!vectors.empty());
  std::vector<TriangleList> sets(vectors.size());
  for (Triangle *t : component) {
    const vlt::float3 n = normal(t);
    size_t chosen = 0;
    float best = vlt::dot(n, vectors[0]);
    for (size_t k = 1; k < vectors.size(); ++k) {
      const float dk = vlt::dot(n, vectors[k]);
      if (dk > best) {
        best = dk;
        chosen = k;
      }
    }
    sets[chosen].push_back(t);
  }
  for (size_t k = 0; k < sets.size(); ++k) {
    if (!sets[k].empty()) ProjectSetIntoCharts(vectors[k], sets[k], r, charts);
  }
}

void MeshCharter::ProjectSetIntoCharts(const vlt::float3 &n, const TriangleList &set, float r,
                                       std::vector<Chart> *charts) {
  const vlt::float3 a = std::fabs(n.x) >= std::fabs(n.y) ? vlt::make_float3(0.0f, 1.0f, 0.0f)
                                                         : vlt::make_float3(1.0f, 0.0f, 0.0f);
  const vlt::float3 ta = a - n * vlt::dot(a, n);
  const vlt::float3 t = ta / vlt::len(ta);
  const vlt::float3 b = vlt::cross(n, t);
  for (const Triangle *tri : set) {
    vlt::float2 *uv = Uvs(tri);
    for (int k = 0; k < 3; ++k) {
      const vlt::float3 p = tri->Position(k);
      uv[k] = {r * vlt::dot(p, t), r * vlt::dot(p, b)};
    }
  }

  // UVs stay fixed while the set is cut into charts, so the overlapping
  // pairs are found once; each pass then only checks which partners are
  // still in its list.
  for (size_t i = 0; i < set.size(); ++i) set_index_[set[i]->index_] = static_cast<int32_t>(i);
  graph_.Build(set);
  mark_.assign(set.size(), 0);
  stamp_ = 0;

  std::vector<TriangleList> work;
  finder_.Compute(set, &work);
  while (!work.empty()) {
    TriangleList q = std::move(work.back());
    work.pop_back();
    BuildCharts(&q, charts);
    if (q.empty()) continue;
    finder_.Compute(q, &scratch_components_);
    for (TriangleList &c : scratch_components_) work.push_back(std::move(c));
  }
}

void MeshCharter::BuildCharts(TriangleList *list, std::vector<Chart> *charts) {
  const uint32_t stamp = ++stamp_;
  for (const Triangle *t : *list) mark_[set_index_[t->index_]] = stamp;

  TriangleList flagged, free_list;
  size_t largest = 0;
  float largest_area = -std::numeric_limits<float>::infinity();
  for (Triangle *t : *list) {
    if (graph_.HasNeighbourIn(set_index_[t->index_], mark_, stamp)) {
      if (area(t) > largest_area) {
        largest_area = area(t);
        largest = flagged.size();
      }
      flagged.push_back(t);
    } else {
      free_list.push_back(t);
    }
  }
  if (free_list.empty()) {
    // Everything overlaps something: peel off the largest triangle alone.
    charts->emplace_back();
    charts->back().AddTriangle((*list)[largest]);
    (*list)[largest] = list->back();
    list->pop_back();
    return;
  }
  std::vector<TriangleList> components;
  finder_.Compute(free_list, &components);
  for (const TriangleList &component : components) {
    charts->emplace_back();
    Chart &chart = charts->back();
    chart.triangles.reserve(component.size());
    for (Triangle *t : component) chart.AddTriangle(t);
  }
  *list = std::move(flagged);
}

}  // namespace

void ComputeMeshCharts(const LightmapUvSettings &settings, Mesh *mesh, std::vector<Chart> *charts) {
  if (mesh->triangles_.empty()) return;
  MeshCharter charter(settings, mesh);
  charter.Run(charts);
}

void MarkOverlappingTriangles(const TriangleList &triangles, std::vector<bool> *is_overlapping) {
  LUMO_ASSERT(is_overlapping->size() == triangles.size());
  OverlapGraph graph;
  graph.Build(triangles);
  // Every triangle is "in the list": stamp 1 everywhere.
  const std::vector<uint32_t> mark(triangles.size(), 1);
  for (size_t i = 0; i < triangles.size(); ++i)
    (*is_overlapping)[i] = graph.HasNeighbourIn(static_cast<int32_t>(i), mark, 1);
}

}  // namespace lumo
