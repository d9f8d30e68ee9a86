#include "lumo/lightmap_bake_data.h"

#include <algorithm>
#include <cmath>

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
  return Dot(Sub(b, a), Sub(c, a)) / LengthSquared(Sub(b, a));
}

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

TexelRaster::TexelRaster(int width, int height, int margin)
    : width(width), height(height), margin(margin),
      samples(size_t(std::max(width, 0)) * size_t(std::max(height, 0))) {}

float2 ClosestPointOnTriangle(const float2 &p0, const float2 &p1, const float2 &p2, const float2 &c,
                              float *distance) {
  Candidate k;
  // A zero-length edge gives a NaN parameter, which fails the range test.
  float t = LineParameter(p1, p0, c);
  if (t > 0.0f && t < 1.0f) {
    const float2 q = Add(Scale(p0, t), Scale(p1, 1.0f - t));
    k.Offer(DistanceSquared(c, q), 0.999f * t, 0.999f * (1.0f - t));
  }
  t = LineParameter(p2, p1, c);
  if (t > 0.0f && t < 1.0f) {
    const float2 q = Add(Scale(p1, t), Scale(p2, 1.0f - t));
    k.Offer(DistanceSquared(c, q), 0.001f, 0.999f * t);
  }
  t = LineParameter(p2, p0, c);
  if (t > 0.0f && t < 1.0f) {
    const float2 q = Add(Scale(p0, t), Scale(p2, 1.0f - t));
    k.Offer(DistanceSquared(c, q), 0.999f * t, 0.001f);
  }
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
    if (!(f > -1e9f)) {
      return -1000000000;
    }
    return f < 1e9f ? int(f) : 1000000000;
  };
  const int x0 = std::max(to_index(std::floor(lo_x)) - raster->margin, 0);
  const int x1 = std::min(to_index(std::ceil(hi_x)) + raster->margin, raster->width);
  const int y0 = std::max(to_index(std::floor(lo_y)) - raster->margin, 0);
  const int y1 = std::min(to_index(std::ceil(hi_y)) + raster->margin, raster->height);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  const float det = (p1.y - p2.y) * (p0.x - p2.x) - (p0.y - p2.y) * (p1.x - p2.x);
  const float inv = 1.0f / det;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      TexelSample &s = raster->samples[size_t(y) * size_t(raster->width) + size_t(x)];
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

vlt::BakeData *CreateBackFaceProbe(vlt::Scene *scene, int lightmap_index, int width, int height,
                                   int margin) {
  const vlt::Mesh *mesh = scene->objects[size_t(lightmap_index)]->mesh;
  TexelRaster raster(width, height, margin);
  RasterizeMeshLightmapUvs(mesh, &raster);
  const vlt::Attribute *attr = mesh->attributes.find(Lightmap());
  const auto *uvs = attr ? reinterpret_cast<const vlt::float3 *>(attr->data()) : nullptr;
  auto *probe = new vlt::BakeData(lightmap_index, mesh->tri_offset, raster.samples.size());
  for (size_t i = 0; i < raster.samples.size(); i++) {
    const TexelSample &s = raster.samples[i];
    if (s.primitive == -1 || uvs == nullptr) {
      probe->set_null(i);
      continue;
    }
    // World length of one texel on the chosen triangle: the square root
    // of its world area over its area in texels.
    const size_t k = size_t(s.primitive);
    const vlt::float3 &a = mesh->verts[size_t(mesh->triangles[3 * k])];
    const vlt::float3 &b = mesh->verts[size_t(mesh->triangles[3 * k + 1])];
    const vlt::float3 &c = mesh->verts[size_t(mesh->triangles[3 * k + 2])];
    const double world = 0.5 * double(vlt::len(vlt::cross(b - a, c - a)));
    const float2 ta = Make(uvs[3 * k].x * float(width), uvs[3 * k].y * float(height));
    const float2 tb = Make(uvs[3 * k + 1].x * float(width), uvs[3 * k + 1].y * float(height));
    const float2 tc = Make(uvs[3 * k + 2].x * float(width), uvs[3 * k + 2].y * float(height));
    const float2 e1 = Sub(tb, ta), e2 = Sub(tc, ta);
    const double texels = 0.5 * std::fabs(double(e1.x) * e2.y - double(e1.y) * e2.x);
    const double size = texels > 0.0 ? std::sqrt(world / texels) : 0.0;
    probe->set(i, s.primitive, Make(s.u, s.v), float(kBackFaceReach * size), 0.0f, 0.0f, 0.0f);
  }
  return probe;
}

int DropTexelsInsideGeometry(const vlt::float4 *share, vlt::BakeData *data) {
  int dropped = 0;
  for (size_t i = 0; i < data->size(); i++) {
    if (data->is_valid(i) && share[i].x > kBackFaceShare) {
      data->set_null(i);
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace lumo
