#include "lumo/uv_scales.h"

#include <rapidjson/document.h>

#include <cmath>

#include "lumo/console.h"
#include "lumo/options.h"
#include "lumo/scene_json.h"
#include "util/math.h"

namespace lumo {

namespace {

struct UvScaleSums {
  float area_u = 0.0f;  // sum of area x scale u
  float area_v = 0.0f;
  float area = 0.0f;
};

}  // namespace

float TriangleUvScale(const Triangle &triangle, int k) {
  const Mesh &mesh = *triangle.mesh_;
  const int other = 1 - k;
  vlt::float2 uv[3];
  vlt::float3 p[3];
  for (int j = 0; j < 3; ++j) {
    uv[j] = mesh.uvs0_[triangle.v_[j]];
    p[j] = mesh.vertices_[triangle.v_[j]];
  }
  auto c = [&](int j) { return k == 0 ? uv[j % 3].x : uv[j % 3].y; };
  auto w = [&](int j) { return other == 0 ? uv[j % 3].x : uv[j % 3].y; };

  // The corner facing the edge with the widest spread in the other
  // coordinate; a NaN spread is never chosen.
  int corner = -1;
  float widest = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = std::fabs(w(i + 1) - w(i + 2));
    if (d > widest) {
      widest = d;
      corner = i;
    }
  }
  if (corner < 0) return 0.0f;

  const int i = corner, a = (i + 2) % 3, b = (i + 1) % 3;
  const float t = (w(i) - w(a)) / (w(i + 1) - w(i + 2));
  // Q on the opposite edge has the corner's other coordinate, so the
  // segment from the corner to Q runs along coordinate k only.
  const float q_c = (1.0f - t) * c(a) + t * c(b);
  const vlt::float3 q_p = (1.0f - t) * p[a] + t * p[b];
  const float m = std::fabs(c(i) - q_c);
  if (!(m > 0.0f)) return 0.0f;
  const float scale = vlt::len(p[i] - q_p) / m;
  return std::isfinite(scale) ? scale : 0.0f;
}

void ComputeUvScales(const Scene &scene, UvScaleMap *scales) {
  std::map<const Material *, UvScaleSums, MaterialOrder> sums;
  for (const Mesh *mesh : scene.meshes()) {
    if (mesh->uvs0_.empty() || mesh->material_ == nullptr) continue;
    UvScaleSums &s = sums[mesh->material_];
    for (const Triangle &triangle : mesh->triangles_) {
      const float su = TriangleUvScale(triangle, 0);
      if (su == 0.0f) continue;
      const float sv = TriangleUvScale(triangle, 1);
      if (sv == 0.0f) continue;
      const float area = triangle.Area();
      // Non-finite or overflowing geometry cannot be measured either.
      if (!std::isfinite(area) || !std::isfinite(area * su) || !std::isfinite(area * sv)) continue;
      s.area_u += area * su;
      s.area_v += area * sv;
      s.area += area;
    }
  }
  for (const auto &entry : sums) {
    const UvScaleSums &s = entry.second;
    vlt::float2 scale = {1.0f, 1.0f};
    if (s.area != 0.0f) {
      const float inv_area = 1.0f / s.area;
      scale = {s.area_u * inv_area, s.area_v * inv_area};
    }
    (*scales)[entry.first] = scale;
  }
}

bool UvScalesToJson(const UvScaleMap &scales, const std::string &path) {
  rapidjson::Document document(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType &allocator = document.GetAllocator();
  for (const auto &entry : scales) {
    rapidjson::Value scale(rapidjson::kArrayType);
    scale.PushBack(static_cast<double>(entry.second.x), allocator);
    scale.PushBack(static_cast<double>(entry.second.y), allocator);
    // Two materials of one name give two members of that name.
    // Copied with its length: a name may hold "\u0000".
    const std::string &name = entry.first->name_;
    document.AddMember(
        rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
        scale, allocator);
  }
  return WriteJsonFile(path, document);
}

void WriteUvScales(const Scene &scene) {
  UvScaleMap scales;
  ComputeUvScales(scene, &scales);
  // JSON cannot hold them; sums of finite triangles can still overflow.
  for (const auto &entry : scales) {
    if (!std::isfinite(entry.second.x) || !std::isfinite(entry.second.y)) {
      FatalError("The UV0 scale of material '%s' is out of range", entry.first->name_.c_str());
    }
  }
  if (!UvScalesToJson(scales, options.uv_scales_path)) {
    FatalError("Error writing UV0 scales to %s", options.uv_scales_path.c_str());
  }
}

}  // namespace lumo
