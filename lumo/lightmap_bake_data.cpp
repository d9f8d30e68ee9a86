/*
 * Chooses the mesh point each lightmap texel bakes, then moves points hidden by geometry.
 * CreateLightmapBakeData rasterises the lightmap UVs into a TexelRaster and copies its samples
 * into the scene's bake data. MoveTexelsToOpenSide works on that data afterwards: it builds the
 * same raster again, probes the centres, gathers candidates around the faulty ones, probes those
 * and rewrites only the entries that gain an open point. Both need the same lightmap index, width,
 * height and margin, since a texel is known only by its row-major index. Throughout, u weighs
 * corner 0, v corner 1 and 1 - u - v corner 2.
 */
#include "lumo/lightmap_bake_data.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "lumo/attribute_names.h"
#include "render/attribute.h"
#include "render/bake.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"

namespace lumo {
namespace {

using vlt::float2;

float2 Make(float x, float y) {
  float2 r;
  r.x = x;
  r.y = y;
  return r;
}
float2 Sub(const float2 &a, const float2 &b) { return Make(a.x - b.x, a.y - b.y); }
float2 Add(const float2 &a, const float2 &b) { return Make(a.x + b.x, a.y + b.y); }
float2 Scale(const float2 &a, float s) { return Make(a.x * s, a.y * s); }
float Dot(const float2 &a, const float2 &b) { return a.x * b.x + a.y * b.y; }
float LengthSquared(const float2 &a) { return Dot(a, a); }
float DistanceSquared(const float2 &a, const float2 &b) { return LengthSquared(Sub(a, b)); }
// Parameter of the point of line ab nearest to c, measured from a.
float LineParameter(const float2 &a, const float2 &b, const float2 &c) {
  // Not clamped: 0 at a, 1 at b, outside that range beyond the ends. With a = (0, 0), b = (4, 0)
  // and c = (1, 3) it is 4 / 16 = 0.25.
  return Dot(Sub(b, a), Sub(c, a)) / LengthSquared(Sub(b, a));
}

// Keeps the nearest point offered so far. The strict comparison lets the earlier offer win a tie
// and refuses a NaN distance, so best stays infinite when no offer is usable.
struct Candidate {
  float best = INFINITY;
  float2 uv = Make(0.0f, 0.0f);
  void Offer(float d, float u, float v) {
    if (d < best) {
      best = d;
      uv = Make(u, v);
    }
  }
};

}  // namespace

// Negative sizes are clamped before the cast, which would otherwise turn them into huge element
// counts.
TexelRaster::TexelRaster(int width, int height, int margin)
    : width(width), height(height), margin(margin),
      samples(size_t(std::max(width, 0)) * size_t(std::max(height, 0))) {}

float2 ClosestPointOnTriangle(const float2 &p0, const float2 &p1, const float2 &p2, const float2 &c,
                              float *distance) {
  Candidate k;
  // A zero-length edge gives a NaN parameter, which fails the range test.
  float t = LineParameter(p1, p0, c);
  if (t > 0.0f && t < 1.0f) {
    // The parameter runs from p1 to p0, so t is the weight of p0. The distance is taken to the
    // true edge point q, while the stored weights are pulled inside: t = 0.25 gives u = 0.24975
    // and v = 0.74925, leaving 0.001 for p2.
    const float2 q = Add(Scale(p0, t), Scale(p1, 1.0f - t));
    k.Offer(DistanceSquared(c, q), 0.999f * t, 0.999f * (1.0f - t));
  }
  t = LineParameter(p2, p1, c);
  if (t > 0.0f && t < 1.0f) {
    const float2 q = Add(Scale(p1, t), Scale(p2, 1.0f - t));
    // Here t weighs p1; p0 gets the fixed 0.001 and p2 the remaining 0.999 * (1 - t).
    k.Offer(DistanceSquared(c, q), 0.001f, 0.999f * t);
  }
  t = LineParameter(p2, p0, c);
  if (t > 0.0f && t < 1.0f) {
    const float2 q = Add(Scale(p0, t), Scale(p2, 1.0f - t));
    k.Offer(DistanceSquared(c, q), 0.999f * t, 0.001f);
  }
  // Corners are offered whatever the edge tests said, which covers points beyond the edge ends and
  // triangles collapsed to a point. The corner keeps 0.999 and the other two share the rest.
  k.Offer(DistanceSquared(c, p0), 0.999f, 0.0005f);
  k.Offer(DistanceSquared(c, p1), 0.0005f, 0.999f);
  k.Offer(DistanceSquared(c, p2), 0.0005f, 0.0005f);
  *distance = k.best;
  return k.uv;
}

void RasterizeTriangle(TexelRaster *raster, int32_t triangle, const float2 &p0, const float2 &p1,
                       const float2 &p2) {
  const float lo_x = std::min(std::min(p0.x, p1.x), p2.x);
  const float lo_y = std::min(std::min(p0.y, p1.y), p2.y);
  const float hi_x = std::max(std::max(p0.x, p1.x), p2.x);
  const float hi_y = std::max(std::max(p0.y, p1.y), p2.y);
  // Clamp in float first: a NaN or huge UV must not overflow the int range.
  auto to_index = [](float f) {
    // Negated so that NaN takes this branch too. The limit of 1e9 leaves room in an int for adding
    // or subtracting the margin.
    if (!(f > -1e9f)) {
      return -1000000000;
    }
    return f < 1e9f ? int(f) : 1000000000;
  };
  // The margin widens the bounding box and is no limit on distance, so a texel at a corner of the
  // box may lie farther away. The end is exclusive: x from 3.2 to 5.7 with margin 2 gives x0 = 1
  // and x1 = 8, columns 1 to 7.
  const int x0 = std::max(to_index(std::floor(lo_x)) - raster->margin, 0);
  const int x1 = std::min(to_index(std::ceil(hi_x)) + raster->margin, raster->width);
  const int y0 = std::max(to_index(std::floor(lo_y)) - raster->margin, 0);
  const int y1 = std::min(to_index(std::ceil(hi_y)) + raster->margin, raster->height);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  const float det = (p1.y - p2.y) * (p0.x - p2.x) - (p0.y - p2.y) * (p1.x - p2.x);
  // A determinant of 0 makes u and v infinite or NaN, which fails the interior test below; such a
  // triangle can still be chosen as the nearest one.
  const float inv = 1.0f / det;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      TexelSample &s = raster->samples[size_t(y) * size_t(raster->width) + size_t(x)];
      // Settled texels keep their triangle, so where UVs overlap the first one rasterised wins. A
      // centre exactly on an edge can settle here as well, through a nearest distance of 0.
      if (s.distance == 0.0f) {
        continue;
      }
      const float2 c = Make(float(x) + 0.5f, float(y) + 0.5f);
      const float u = ((p1.y - p2.y) * (c.x - p2.x) - (p1.x - p2.x) * (c.y - p2.y)) * inv;
      const float v = ((p0.x - p2.x) * (c.y - p2.y) - (p0.y - p2.y) * (c.x - p2.x)) * inv;
      if (u > 0.0f && v > 0.0f && u + v < 1.0f) {
        s.distance = 0.0f;
        s.u = u;
        s.v = v;
        s.primitive = triangle;
        continue;
      }
      float d;
      const float2 uv = ClosestPointOnTriangle(p0, p1, p2, c, &d);
      // Strict, so of two equally near triangles the earlier stays. A later triangle that holds
      // the centre still replaces a nearest point with a nonzero distance.
      if (d < s.distance) {
        s.distance = d;
        s.u = uv.x;
        s.v = uv.y;
        s.primitive = triangle;
      }
    }
  }
}

void RasterizeMeshLightmapUvs(const vlt::Mesh *mesh, TexelRaster *raster) {
  // Without the attribute the raster keeps its unset samples, and CreateLightmapBakeData marks
  // those texels null.
  const vlt::Attribute *attr = mesh->attributes.find(Lightmap());
  if (attr == nullptr) {
    return;
  }
  const auto *uvs = reinterpret_cast<const vlt::float3 *>(attr->data());
  const size_t num_uvs = attr->buffer.size() / sizeof(vlt::float3);
  // Only triangles with all three corner UVs: a short attribute must not be
  // read past its end.
  const size_t n = std::min(mesh->triangles.size() / 3, num_uvs / 3);
  const float w = float(raster->width), h = float(raster->height);
  for (size_t k = 0; k < n; k++) {
    float2 p[3];
    for (int i = 0; i < 3; i++) {
      const vlt::float3 &uv = uvs[3 * k + i];
      // UVs are stored per triangle corner, not per vertex, and scaled so that one unit is one
      // texel and centres lie at half units.
      p[i] = Make(uv.x * w, uv.y * h);
    }
    RasterizeTriangle(raster, int32_t(k), p[0], p[1], p[2]);
  }
}

vlt::BakeData *CreateLightmapBakeData(vlt::Scene *scene, int lightmap_index, int width, int height,
                                      int margin) {
  const vlt::Mesh *mesh = scene->objects[size_t(lightmap_index)]->mesh;
  TexelRaster raster(width, height, margin);
  RasterizeMeshLightmapUvs(mesh, &raster);
  vlt::BakeData *data = scene->bake_manager->init(lightmap_index, mesh->tri_offset,
                                                  raster.samples.size());
  for (size_t i = 0; i < raster.samples.size(); i++) {
    const TexelSample &s = raster.samples[i];
    if (s.primitive == -1) {
      data->set_null(i);
    } else {
      data->set(i, s.primitive, Make(s.u, s.v), 0.0f, 0.0f, 0.0f, 0.0f);
    }
  }
  return data;
}

namespace {

// A point of the mesh to probe, with the world length of one texel there.
struct ProbePoint {
  // -1 marks a slot without a point; it becomes a null probe entry, so indices still line up.
  int32_t primitive = -1;
  float u = 0.0f;
  float v = 0.0f;
  double size = 0.0;
};

// Borrows the mesh and its UV data, which must outlive it. The methods taking k require k <
// triangles, since the UVs may cover fewer triangles than the mesh has.
struct MeshView {
  const vlt::Mesh *mesh;
  const vlt::float3 *uvs;
  size_t triangles;  // those with three lightmap UVs
  float width, height;

  vlt::float3 Corner(size_t k, int i) const {
    return mesh->verts[size_t(mesh->triangles[3 * k + size_t(i)])];
  }
  float2 TexelCorner(size_t k, int i) const {
    return Make(uvs[3 * k + size_t(i)].x * width, uvs[3 * k + size_t(i)].y * height);
  }
  // The square root of the triangle's world area over its area in texels.
  double TexelSize(size_t k) const {
    const vlt::float3 a = Corner(k, 0), b = Corner(k, 1), c = Corner(k, 2);
    const double world = 0.5 * double(vlt::len(vlt::cross(b - a, c - a)));
    const float2 e1 = Sub(TexelCorner(k, 1), TexelCorner(k, 0));
    const float2 e2 = Sub(TexelCorner(k, 2), TexelCorner(k, 0));
    const double texels = 0.5 * std::fabs(double(e1.x) * e2.y - double(e1.y) * e2.x);
    // World area 2 over 50 texels gives sqrt(0.04) = 0.2 per texel. A triangle with no area in the
    // lightmap gives 0 and so a probe reach of 0.
    return texels > 0.0 ? std::sqrt(world / texels) : 0.0;
  }
  vlt::float3 Point(size_t k, float u, float v) const {
    const vlt::float3 a = Corner(k, 0), b = Corner(k, 1), c = Corner(k, 2);
    const float t = 1.0f - u - v;
    return vlt::make_float3(u * a.x + v * b.x + t * c.x, u * a.y + v * b.y + t * c.y,
                            u * a.z + v * b.z + t * c.z);
  }
  vlt::float3 Normal(size_t k) const {
    const vlt::float3 a = Corner(k, 0);
    const vlt::float3 n = vlt::cross(Corner(k, 1) - a, Corner(k, 2) - a);
    const float l = vlt::len(n);
    // A zero-area triangle returns the zero vector, whose dot product with another normal fails
    // the 0.9 test in MoveTexelsToOpenSide.
    return l > 0.0f ? n / l : n;
  }
};

// The points in probe order with the far reach and then, when near is
// set, again with the near one; the shares come back in the same order.
vlt::BakeData *BackFaceProbe(int object, size_t tri_offset, const std::vector<ProbePoint> &points,
                             bool near) {
  const size_t n = points.size();
  // The caller owns the result. With near set, point i fills entries i and n + i: of 4 points,
  // point 1 fills entries 1 and 5.
  auto *probe = new vlt::BakeData(object, tri_offset, near ? 2 * n : n);
  for (size_t i = 0; i < n; i++) {
    const ProbePoint &p = points[i];
    if (p.primitive == -1) {
      probe->set_null(i);
      if (near) probe->set_null(n + i);
      continue;
    }
    probe->set(i, p.primitive, Make(p.u, p.v), float(kBackFaceReach * p.size), 0.0f, 0.0f, 0.0f);
    if (near) {
      probe->set(n + i, p.primitive, Make(p.u, p.v), float(kBackFaceNear * p.size), 0.0f, 0.0f,
                 0.0f);
    }
  }
  return probe;
}

// A centre that sees a back face close by, or in most directions within
// the far reach, lies inside or behind geometry.
bool IsFaulty(float far_share, float near_share) {
  return far_share > kBackFaceShare || near_share > 0.0f;
}

// Lightmap offsets of the open-side candidates: half and whole texels in
// both axes, nearest first, then in row order.
std::vector<float2> CandidateOffsets() {
  std::vector<float2> offsets;
  for (int j = -2; j <= 2; j++) {
    for (int i = -2; i <= 2; i++) {
      // Leaves 24 offsets, the centre itself being skipped. The stable sort below keeps row order
      // among equal lengths, so (0, -0.5) comes first and the four (±1, ±1) last.
      if (i != 0 || j != 0) offsets.push_back(Make(0.5f * float(i), 0.5f * float(j)));
    }
  }
  std::stable_sort(offsets.begin(), offsets.end(), [](const float2 &a, const float2 &b) {
    return LengthSquared(a) < LengthSquared(b);
  });
  return offsets;
}

}  // namespace

bool MoveTexelsToOpenSide(vlt::Scene *scene, int lightmap_index, int width, int height,
                          int margin, const BackFaceProbeRun &run_probe, vlt::BakeData *data,
                          OpenSideCounts *counts) {
  *counts = OpenSideCounts();
  const vlt::Mesh *mesh = scene->objects[size_t(lightmap_index)]->mesh;
  const vlt::Attribute *attr = mesh->attributes.find(Lightmap());
  if (attr == nullptr) return true;
  TexelRaster raster(width, height, margin);
  RasterizeMeshLightmapUvs(mesh, &raster);
  const MeshView view{mesh, reinterpret_cast<const vlt::float3 *>(attr->data()),
                      std::min(mesh->triangles.size() / 3,
                               attr->buffer.size() / sizeof(vlt::float3) / 3),
                      float(width), float(height)};

  const size_t n = raster.samples.size();
  std::vector<ProbePoint> centres(n);
  for (size_t i = 0; i < n; i++) {
    const TexelSample &s = raster.samples[i];
    // Skipped texels keep primitive -1, so they are neither probed nor moved.
    if (s.primitive == -1 || !data->is_valid(i)) continue;
    centres[i] = {s.primitive, s.u, s.v, view.TexelSize(size_t(s.primitive))};
  }
  std::vector<vlt::float4> share(2 * n);
  {
    std::unique_ptr<vlt::BakeData> probe(
        BackFaceProbe(lightmap_index, mesh->tri_offset, centres, true));
    // Entries of data are written only after both probes have succeeded, so a stopped bake here or
    // below leaves them as they were.
    if (!run_probe(probe.get(), share.data())) return false;
  }
  std::vector<size_t> faulty;
  // Maps a texel to its place in faulty, or -1, so that candidates are stored for faulty texels
  // only: place 3 with offset 5 is entry 3 * 24 + 5 = 77.
  std::vector<int32_t> slot(n, -1);
  for (size_t i = 0; i < n; i++) {
    if (centres[i].primitive != -1 && IsFaulty(share[i].x, share[n + i].x)) {
      slot[i] = int32_t(faulty.size());
      faulty.push_back(i);
    }
  }
  counts->faulty = int(faulty.size());
  if (faulty.empty()) return true;

  // The candidates of the faulty texels: the first triangle whose interior
  // holds the offset point, as the raster chooses for centres, when it
  // continues the texel's own surface.
  const std::vector<float2> offsets = CandidateOffsets();
  const size_t m = offsets.size();
  std::vector<ProbePoint> candidates(faulty.size() * m);
  for (size_t k = 0; k < view.triangles; k++) {
    const float2 p0 = view.TexelCorner(k, 0), p1 = view.TexelCorner(k, 1),
                 p2 = view.TexelCorner(k, 2);
    const float lo_x = std::min(std::min(p0.x, p1.x), p2.x);
    const float lo_y = std::min(std::min(p0.y, p1.y), p2.y);
    const float hi_x = std::max(std::max(p0.x, p1.x), p2.x);
    const float hi_y = std::max(std::max(p0.y, p1.y), p2.y);
    // Skips bounds that are NaN or too large for the int conversions below.
    if (!(lo_x > -1e9f && lo_y > -1e9f && hi_x < 1e9f && hi_y < 1e9f)) continue;
    // Offsets reach one texel from a centre, so two texels around the bounds take in every texel
    // whose candidates could fall inside this triangle. The raster's margin plays no part here.
    const int x0 = std::max(int(std::floor(lo_x)) - 2, 0);
    const int x1 = std::min(int(std::ceil(hi_x)) + 2, width);
    const int y0 = std::max(int(std::floor(lo_y)) - 2, 0);
    const int y1 = std::min(int(std::ceil(hi_y)) + 2, height);
    const float det = (p1.y - p2.y) * (p0.x - p2.x) - (p0.y - p2.y) * (p1.x - p2.x);
    const float inv = 1.0f / det;
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) {
        const size_t texel = size_t(y) * size_t(width) + size_t(x);
        if (slot[texel] < 0) continue;
        for (size_t c = 0; c < m; c++) {
          ProbePoint &q = candidates[size_t(slot[texel]) * m + c];
          if (q.primitive != -1) continue;
          const float2 p = Make(float(x) + 0.5f + offsets[c].x, float(y) + 0.5f + offsets[c].y);
          const float u = ((p1.y - p2.y) * (p.x - p2.x) - (p1.x - p2.x) * (p.y - p2.y)) * inv;
          const float v = ((p0.x - p2.x) * (p.y - p2.y) - (p0.y - p2.y) * (p.x - p2.x)) * inv;
          if (!(u > 0.0f && v > 0.0f && u + v < 1.0f)) continue;
          // Another chart's surface or a face at an angle shows other light.
          const ProbePoint &centre = centres[texel];
          const size_t own = size_t(centre.primitive);
          const vlt::float3 d = view.Point(k, u, v) - view.Point(own, centre.u, centre.v);
          // The normals may differ by about 25 degrees. At a texel length of 0.2 the distance
          // limit is 0.6, while the farthest offset spans about 0.28 on an evenly mapped surface.
          // A rejected triangle leaves q open, so a later one covering the same point may still
          // take it.
          if (vlt::dot(view.Normal(k), view.Normal(own)) < 0.9f ||
              double(vlt::len(d)) > 3.0 * centre.size) {
            continue;
          }
          q = {int32_t(k), u, v, view.TexelSize(k)};
        }
      }
    }
  }
  std::vector<vlt::float4> candidate_share(2 * candidates.size());
  {
    std::unique_ptr<vlt::BakeData> probe(
        BackFaceProbe(lightmap_index, mesh->tri_offset, candidates, true));
    if (!run_probe(probe.get(), candidate_share.data())) return false;
  }
  // Of the candidates with no back face close by, the one that sees the
  // fewest within the far reach, the nearest on equal shares: inside a
  // mesh larger than that reach a point sees back faces in a few
  // directions only, as a point under a single-sided roof does.
  const size_t total = candidates.size();
  for (size_t f = 0; f < faulty.size(); f++) {
    // m stands for no open candidate yet. Offsets are sorted by length, so the strict comparison
    // below keeps the nearest on equal shares.
    size_t best = m;
    for (size_t c = 0; c < m; c++) {
      const size_t e = f * m + c;
      if (candidates[e].primitive == -1 || IsFaulty(candidate_share[e].x, candidate_share[total + e].x))
        continue;
      if (best == m || candidate_share[e].x < candidate_share[f * m + best].x) best = c;
    }
    if (best == m) continue;
    const ProbePoint &q = candidates[f * m + best];
    data->set(faulty[f], q.primitive, Make(q.u, q.v), 0.0f, 0.0f, 0.0f, 0.0f);
    ++counts->moved;
  }
  return true;
}

}  // namespace lumo
