#include "lumo/coverage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "lumo/console.h"

namespace lumo {
namespace {

float Sign(float t) { return t >= 0.0f ? 1.0f : -1.0f; }

struct Edge {
  bool active;
  vlt::float2 a;  // shifted start
  vlt::float2 b;  // shifted end
};

// The edge moved half a texel outward in each axis (outward for a
// counter-clockwise triangle). A point edge constrains nothing.
Edge MakeEdge(const vlt::float2 &pa, const vlt::float2 &pb) {
  if (pa.x == pb.x && pa.y == pb.y) return {false, pa, pb};
  const vlt::float2 o = {0.5f * Sign(pb.y - pa.y), 0.5f * Sign(pa.x - pb.x)};
  return {true, {pa.x + o.x, pa.y + o.y}, {pb.x + o.x, pb.y + o.y}};
}

bool LeftOf(const Edge &e, float px, float py) {
  return (py - e.a.y) * (e.b.x - e.a.x) - (px - e.a.x) * (e.b.y - e.a.y) >= 0.0f;
}

// First and last index whose texel centre lies in [low, high].
int FirstTexel(float low) {
  const float f = std::floor(low);
  return static_cast<int>(f) + (low - f > 0.5f ? 1 : 0);
}
int LastTexel(float high) {
  const float f = std::floor(high);
  return static_cast<int>(f) - (high - f < 0.5f ? 1 : 0);
}

void MarkRect(int x0, int y0, int x1, int y1, bool value, Image<bool> *image) {
  for (int y = y0; y <= y1; ++y) {
    bool *row = image->row(y);
    std::fill(row + x0, row + x1 + 1, value);
  }
}

}  // namespace

void RasterizeTriangleCoverage(const vlt::float2 &uv0, const vlt::float2 &uv1,
                               const vlt::float2 &uv2, int dilation, Image<bool> *image) {
  const int w = image->width(), h = image->height();
  if (w <= 0 || h <= 0) return;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  vlt::float2 p[3] = {{fw * uv0.x, fh * uv0.y}, {fw * uv1.x, fh * uv1.y}, {fw * uv2.x, fh * uv2.y}};
  for (const vlt::float2 &q : p) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return;
  }
  // The edge test keeps the texels left of every edge: a clockwise triangle
  // is turned round, or its interior would be left out of the coverage.
  const float orientation = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
  if (orientation < 0.0f) std::swap(p[1], p[2]);
  const Edge edges[3] = {MakeEdge(p[0], p[1]), MakeEdge(p[1], p[2]), MakeEdge(p[2], p[0])};

  const float min_x = std::min(std::min(p[0].x, p[1].x), p[2].x);
  const float max_x = std::max(std::max(p[0].x, p[1].x), p[2].x);
  const float min_y = std::min(std::min(p[0].y, p[1].y), p[2].y);
  const float max_y = std::max(std::max(p[0].y, p[1].y), p[2].y);
  // Clamped on both sides so that far-away corners stay in int range.
  const float low_x = std::min(std::max(0.0f, min_x - 0.5f), fw);
  const float high_x = std::max(std::min(fw, max_x + 0.5f), 0.0f);
  const float low_y = std::min(std::max(0.0f, min_y - 0.5f), fh);
  const float high_y = std::max(std::min(fh, max_y + 0.5f), 0.0f);
  const int i0 = FirstTexel(low_x), i1 = std::min(LastTexel(high_x), w - 1);
  const int j0 = FirstTexel(low_y), j1 = std::min(LastTexel(high_y), h - 1);
  const int d = std::max(dilation, 0);

  for (int j = j0; j <= j1; ++j) {
    const float py = static_cast<float>(j) + 0.5f;
    // Each edge test is monotone along a row, rounding included, so the
    // texels that pass it are a prefix or a suffix of the row: find its end
    // by bisection with the very same test, and intersect the three.
    int first = i0, last = i1;
    for (const Edge &e : edges) {
      if (!e.active || first > last) continue;
      auto inside = [&](int i) { return LeftOf(e, static_cast<float>(i) + 0.5f, py); };
      const float k = e.b.y - e.a.y;
      if (k == 0.0f) {
        if (!inside(first)) first = last + 1;
      } else if (k > 0.0f) {
        // Passing texels are a prefix: the last one that passes.
        if (!inside(first)) {
          first = last + 1;
        } else if (!inside(last)) {
          int lo = first, hi = last;  // inside(lo), !inside(hi)
          while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            (inside(mid) ? lo : hi) = mid;
          }
          last = lo;
        }
      } else {
        // A suffix: the first one that passes.
        if (!inside(last)) {
          first = last + 1;
        } else if (!inside(first)) {
          int lo = first, hi = last;  // !inside(lo), inside(hi)
          while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            (inside(mid) ? hi : lo) = mid;
          }
          first = hi;
        }
      }
    }
    if (first > last) continue;
    MarkRect(std::max(0, first - d), std::max(0, j - d), std::min(last + d, w - 1),
             std::min(j + d, h - 1), true, image);
  }
}

void RasterizeTriangleCoverage(const Triangle &triangle, int dilation, Image<bool> *image) {
  const vlt::float2 *uv = &triangle.mesh_->uvs1_[3 * static_cast<size_t>(triangle.index_)];
  RasterizeTriangleCoverage(uv[0], uv[1], uv[2], dilation, image);
}

void RasterizeTrianglesCoverage(const std::vector<Triangle *> &triangles, int dilation,
                                Image<bool> *image) {
  for (const Triangle *t : triangles) {
    if (!t->IsDegenerate()) RasterizeTriangleCoverage(*t, dilation, image);
  }
}

void RasterizeMeshCoverage(const Mesh &mesh, int dilation, Image<bool> *image) {
  for (const Triangle &t : mesh.triangles_) {
    if (!t.IsDegenerate()) RasterizeTriangleCoverage(t, dilation, image);
  }
}

namespace {

struct Candidate {
  Rect rect;
  bool seen;
  bool remove;
};

// Keeps the candidate list free of overlaps: an offered rectangle replaces
// the smaller candidates it overlaps, or is dropped when a candidate at
// least as large overlaps it.
void Offer(const Rect &r, int min_side, std::vector<Candidate> *candidates) {
  bool rejected = false;
  bool any_removed = false;
  const int64_t area = r.Area();
  for (Candidate &c : *candidates) {
    c.remove = false;
    if (!c.rect.Overlaps(r)) continue;
    c.seen = true;
    if (c.rect.Area() < area) {
      c.remove = true;
      any_removed = true;
    } else {
      rejected = true;
    }
  }
  if (rejected || r.width < min_side || r.height < min_side) return;
  if (any_removed) {
    candidates->erase(std::remove_if(candidates->begin(), candidates->end(),
                                     [](const Candidate &c) { return c.remove; }),
                      candidates->end());
  }
  candidates->push_back({r, true, false});
}

static_assert(sizeof(bool) == 1, "coverage rows are scanned as bytes");

// One sweep over the rows; returns whether a rectangle became final.
bool ExtractPass(int min_side, Box *box, Image<bool> *image) {
  const int w = box->width_, h = box->height_;
  std::vector<int> heights(static_cast<size_t>(w) + 1, 0);
  std::vector<Candidate> candidates;
  std::vector<std::pair<int, int>> stack;  // (start, height)
  bool any_final = false;
  bool any_height = false;
  for (int j = 0; j < h; ++j) {
    const bool *row = image->row(j);
    for (Candidate &c : candidates) c.seen = false;
    // A covered row under covered columns offers nothing: most rows of a
    // chart's box.
    const bool skip = !any_height && std::memchr(row, 0, static_cast<size_t>(w)) == nullptr;
    any_height = false;
    for (int i = 0; i < w && !skip; ++i) {
      heights[i] = row[i] ? 0 : heights[i] + 1;
      any_height |= heights[i] != 0;
    }
    stack.clear();
    for (int i = 0; i <= w && !skip; ++i) {
      const int t = heights[i];
      int start = i;
      while (!stack.empty() && stack.back().second > t) {
        const std::pair<int, int> top = stack.back();
        stack.pop_back();
        start = top.first;
        Offer({top.first, j - top.second + 1, i - top.first, top.second}, min_side, &candidates);
      }
      if ((stack.empty() && t > 0) || (!stack.empty() && stack.back().second < t))
        stack.emplace_back(start, t);
    }
    const bool last_row = j == h - 1;
    size_t kept = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
      const Candidate &c = candidates[k];
      if (c.seen && !last_row) {
        candidates[kept++] = c;
        continue;
      }
      const Rect &r = c.rect;
      MarkRect(r.x, r.y, r.x + r.width - 1, r.y + r.height - 1, true, image);
      box->AddEmptySpace(r);
      any_final = true;
    }
    candidates.resize(kept);
  }
  return any_final;
}

}  // namespace

void ExtractEmptySpaces(int min_side, Box *box) {
  Image<bool> *image = box->coverage();
  LUMO_ASSERT(image && image->width() == box->width_ && image->height() == box->height_);
  while (ExtractPass(min_side, box, image)) {
  }
  // The image goes back to holding the charts' coverage only.
  for (const Rect &r : box->empty_spaces())
    MarkRect(r.x, r.y, r.x + r.width - 1, r.y + r.height - 1, false, image);
}

}  // namespace lumo
