// Generated bake scenes for the light tests: flat quads written as a
// scene directory, baked by the program with the raw dumps on, and read
// back texel by texel with the point each texel samples.

#ifndef LUMO_TESTS_BAKE_SCENES_H
#define LUMO_TESTS_BAKE_SCENES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/orientation.h"
#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/image.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/lightmap_files.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/rgbm.h"
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_json.h"
#include "util/math.h"

namespace lumo {
namespace bake_scenes {

namespace fs = std::filesystem;
using vlt::float3;
using vlt::float4;

inline float3 V(float x, float y, float z) { return vlt::make_float3(x, y, z); }

constexpr double kPi = 3.14159265358979323846;

// One flat quad (a, b, c, d counter-clockwise seen from its normal side).
struct Quad {
  float3 a, b, c, d, n;
  int material;
  bool lit;  // gets a lightmap
};

// Horizontal square of side s centred on (x, y) at height z, facing up or down.
inline Quad Square(float x, float y, float z, float s, bool up, int material, bool lit) {
  const float h = 0.5f * s;
  if (up) return {V(x - h, y - h, z), V(x + h, y - h, z), V(x + h, y + h, z), V(x - h, y + h, z),
                  V(0, 0, 1), material, lit};
  return {V(x - h, y - h, z), V(x - h, y + h, z), V(x + h, y + h, z), V(x + h, y - h, z),
          V(0, 0, -1), material, lit};
}

struct LightScene {
  std::string materials = "[]";
  std::string lights = "[]";
  std::vector<Quad> quads;
  float resolution = 64.0f;
};

inline std::string WriteScene(const LightScene &s, const std::string &dir) {
  buffer_files::RawScene raw;
  std::ostringstream nodes;
  for (size_t i = 0; i < s.quads.size(); i++) {
    const Quad &q = s.quads[i];
    // Corners wound counter-clockwise about the normal, so that the
    // triangles face the side the normal says.
    const float3 e1 = q.b - q.a, e2 = q.c - q.a;
    const bool flip = vlt::dot(vlt::cross(e1, e2), q.n) < 0.0f;
    const float3 p[4] = {q.a, flip ? q.d : q.b, q.c, flip ? q.b : q.d};
    std::vector<float> positions;
    for (const float3 &v : p) positions.insert(positions.end(), {v.x, v.y, v.z});
    raw.AddMesh(int32_t(i + 1), q.material, positions, {}, {0, 1, 2, 0, 2, 3}, false);
    int8_t theta, phi;
    EncodeNormal(q.n, &theta, &phi);
    for (size_t k = raw.normals.size() - 8; k < raw.normals.size(); k += 2) {
      raw.normals[k] = theta;
      raw.normals[k + 1] = phi;
    }
    nodes << (i ? ", " : "") << "{\"config\": \"" << (q.lit ? "lit" : "off")
          << "\", \"id\": " << i + 1 << "}";
  }
  raw.Write(dir);
  std::ofstream(dir + "/scene.json")
      << "{\"materials\": " << s.materials << ", \"lights\": " << s.lights
      << ", \"nodeConfigs\": [{\"name\": \"lit\", \"lightmapResolution\": " << s.resolution
      << "}, {\"name\": \"off\", \"lightmapResolution\": 0}], \"nodes\": [" << nodes.str()
      << "]}";
  return dir;
}

// One baked texel with the point it samples.
struct Texel {
  float3 p;
  double value, variance;
  double final;  // after post-processing, from the RGBM lightmap
  double alpha;  // share of the texel's samples taken (0: not baked)
  double halves;  // variance of the mean from the even and odd half means
};

// A bake read back: every texel a triangle reaches (texel (0, 0) aside,
// which the bake overwrites), and the shipped lightmaps as a viewer reads
// them.
struct BakedScene {
  std::vector<Texel> texels;
  // The shipped lightmap of quad q looked up bilinearly at its point p,
  // as the lightmap is shown on its geometry; NaN where p lies on neither
  // of the quad's triangles.
  std::function<double(int q, const float3 &p)> shipped;
};

inline BakedScene BakeScene(const LightScene &s, const std::vector<std::string> &flags,
                            int samples = 64) {
  BakedScene baked;
  const lumo_test::TempDir dir;
  WriteScene(s, dir.path());
  fs::create_directories(dir.Path("out"));
  std::vector<std::string> args = {"--bake", "--samples", std::to_string(samples),
                                   "--dump-raw-lightmap", "--lightmap-dir", dir.Path("out")};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(dir.path());
  const lumo_test::ProgramRun run = lumo_test::RunLumobake(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;

  // The layout as the bake made it.
  options = Options();
  options.mode = kBake;
  options.scene_dir = dir.path();
  Scene scene;
  LoadScene(&scene);
  for (const Mesh *mesh : scene.meshes()) {
    const lumo_test::OrientationFaults faults = lumo_test::MisorientedCorners(*mesh);
    EXPECT_EQ(faults.corners, 0) << "mesh " << mesh->id() << ": " << faults.first;
  }
  AtlasLayoutList layouts;
  EXPECT_TRUE(ComputeLightmapUvs(options, scene.meshes(), &layouts).ok);
  std::vector<Texel> &texels = baked.texels;
  // Per lightmap: its size and shipped texels, decoded.
  struct Shipped {
    int w, h;
    std::vector<double> light;
  };
  auto maps = std::make_shared<std::vector<Shipped>>();
  // Per quad: its lightmap and its triangles' corners and lightmap UVs.
  struct Corners {
    int lightmap = -1;
    std::vector<float3> p;
    std::vector<vlt::float2> uv;
  };
  auto quads = std::make_shared<std::vector<Corners>>(s.quads.size());
  for (size_t l = 0; l < layouts.size(); l++) {
    const int w = layouts[l]->width, h = layouts[l]->height;
    auto light = ReadImage<float4>(RawLightmapPath(dir.Path("out"), int(l)));
    auto variance = ReadImage<float4>(RawLightmapVariancePath(dir.Path("out"), int(l)));
    auto shipped = ReadImage<float4>(RgbmLightmapPath(dir.Path("out"), int(l)));
    EXPECT_TRUE(light && variance && shipped);
    if (!light || !variance || !shipped) return baked;
    light->FlipVertically();
    variance->FlipVertically();
    shipped->FlipVertically();
    maps->push_back({w, h, std::vector<double>(size_t(w) * size_t(h))});
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        maps->back().light[size_t(y) * size_t(w) + size_t(x)] =
            DecodeRgbmTexel(shipped->at(x, y)).x;
      }
    }
    // The lightmap's members in scene order, their triangles one after
    // the other, as in the bake's mesh of this lightmap.
    TexelRaster raster(w, h, 1);
    std::vector<std::pair<const Mesh *, int>> triangles;
    for (const Mesh *mesh : scene.meshes()) {
      if (mesh->lightmap_resolution_ == 0.0f || std::max(mesh->lightmap_index_, 0) != int(l))
        continue;
      Corners *corners = nullptr;
      if (mesh->id() >= 1 && size_t(mesh->id()) <= quads->size()) {
        corners = &(*quads)[size_t(mesh->id() - 1)];
        corners->lightmap = int(l);
      }
      for (size_t t = 0; t < mesh->triangles_.size(); t++) {
        vlt::float2 c[3];
        for (int k = 0; k < 3; k++) {
          const vlt::float2 uv = mesh->uvs1_[3 * t + size_t(k)];
          c[k] = vlt::float2{uv.x * float(w), uv.y * float(h)};
          if (corners) {
            corners->p.push_back(mesh->vertices_[size_t(mesh->triangles_[t].v_[k])]);
            corners->uv.push_back(uv);
          }
        }
        RasterizeTriangle(&raster, int32_t(triangles.size()), c[0], c[1], c[2]);
        triangles.push_back({mesh, int(t)});
      }
    }
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const TexelSample &s = raster.samples[size_t(y) * size_t(w) + size_t(x)];
        if (s.primitive < 0 || (x == 0 && y == 0)) continue;
        const Mesh *mesh = triangles[size_t(s.primitive)].first;
        const Triangle &tri = mesh->triangles_[size_t(triangles[size_t(s.primitive)].second)];
        const float3 p0 = mesh->vertices_[size_t(tri.v_[0])];
        const float3 p1 = mesh->vertices_[size_t(tri.v_[1])];
        const float3 p2 = mesh->vertices_[size_t(tri.v_[2])];
        const float t = 1.0f - s.u - s.v;
        const float3 p = V(s.u * p0.x + s.v * p1.x + t * p2.x, s.u * p0.y + s.v * p1.y + t * p2.y,
                           s.u * p0.z + s.v * p1.z + t * p2.z);
        texels.push_back({p, light->at(x, y).x, variance->at(x, y).x,
                          DecodeRgbmTexel(shipped->at(x, y)).x, light->at(x, y).w,
                          variance->at(x, y).w});
      }
    }
  }
  baked.shipped = [maps, quads](int q, const float3 &p) {
    const Corners &c = (*quads)[size_t(q)];
    if (c.lightmap < 0) return double(NAN);
    for (size_t t = 0; t + 2 < c.p.size(); t += 3) {
      // Barycentric weights of p in the triangle's plane.
      const float3 a = c.p[t], e1 = c.p[t + 1] - a, e2 = c.p[t + 2] - a, d = p - a;
      const double d11 = vlt::dot(e1, e1), d12 = vlt::dot(e1, e2), d22 = vlt::dot(e2, e2);
      const double d1 = vlt::dot(d, e1), d2 = vlt::dot(d, e2);
      const double den = d11 * d22 - d12 * d12;
      const double b1 = (d22 * d1 - d12 * d2) / den, b2 = (d11 * d2 - d12 * d1) / den;
      if (b1 < -1e-6 || b2 < -1e-6 || b1 + b2 > 1 + 1e-6) continue;
      const Shipped &m = (*maps)[size_t(c.lightmap)];
      const double s = (1 - b1 - b2) * c.uv[t].x + b1 * c.uv[t + 1].x + b2 * c.uv[t + 2].x;
      const double u = (1 - b1 - b2) * c.uv[t].y + b1 * c.uv[t + 1].y + b2 * c.uv[t + 2].y;
      // Texel centres at half-integers; clamped at the map's border.
      const double x = s * m.w - 0.5, y = u * m.h - 0.5;
      const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
      const double fx = x - x0, fy = y - y0;
      auto at = [&m](int i, int j) {
        i = std::min(std::max(i, 0), m.w - 1);
        j = std::min(std::max(j, 0), m.h - 1);
        return m.light[size_t(j) * size_t(m.w) + size_t(i)];
      };
      return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
             fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
    }
    return double(NAN);
  };
  return baked;
}

inline std::vector<Texel> BakeTexels(const LightScene &s, const std::vector<std::string> &flags,
                                     int samples = 64) {
  return BakeScene(s, flags, samples).texels;
}

// The texels agree with k x shape(p) (texels where shape is NaN skipped):
// the mean of the deviations is within 3 sigma of the bake's own variance,
// allowing for the half-float rounding of the dumps.
inline void ExpectAgree(const std::vector<Texel> &texels, double k,
                 const std::function<double(const float3 &)> &shape, const std::string &what) {
  double deviation = 0.0, variance = 0.0, rounding = 0.0;
  int n = 0;
  for (const Texel &t : texels) {
    const double e = k * shape(t.p);
    if (std::isnan(e)) continue;
    deviation += t.value - e;
    variance += t.variance;
    rounding += 1e-3 * std::fabs(e) + 1e-5;
    ++n;
  }
  ASSERT_GT(n, 10) << what;
  EXPECT_LE(std::fabs(deviation), 3.0 * std::sqrt(variance) + rounding)
      << what << ": mean deviation " << deviation / n << " over " << n << " texels";
}

inline double Mean(const std::vector<Texel> &texels) {
  double sum = 0.0;
  for (const Texel &t : texels) sum += t.value;
  return texels.empty() ? 0.0 : sum / double(texels.size());
}

inline double One(const float3 &) { return 1.0; }

// Form factor from a point facing up to the horizontal rectangle
// [x0, x1] x [y0, y1] at height z above it, facing down.
inline double RectangleFormFactor(const float3 &p, double x0, double x1, double y0, double y1, double z) {
  const double c = z - p.z;
  auto corner = [c](double a, double b) {
    const double A = std::fabs(a) / c, B = std::fabs(b) / c;
    const double f = (A / std::sqrt(1 + A * A) * std::atan(B / std::sqrt(1 + A * A)) +
                      B / std::sqrt(1 + B * B) * std::atan(A / std::sqrt(1 + B * B))) /
                     (2 * kPi);
    return (a < 0 ? -f : f) * (b < 0 ? -1 : 1);
  };
  return corner(x1 - p.x, y1 - p.y) - corner(x0 - p.x, y1 - p.y) - corner(x1 - p.x, y0 - p.y) +
         corner(x0 - p.x, y0 - p.y);
}

}  // namespace bake_scenes
}  // namespace lumo

#endif  // LUMO_TESTS_BAKE_SCENES_H
