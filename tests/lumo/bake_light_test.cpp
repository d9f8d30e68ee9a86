// The light the bake finds at lightmap texels on generated scenes with
// closed-form answers, read from the float dumps. A texel holds the
// irradiance over pi. Each texel's world position comes from rasterising
// the same lightmap UVs the bake rasterises; every comparison is against
// the bake's own variance of each texel's mean.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_json.h"
#include "util/math.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using vlt::float3;
using vlt::float4;

float3 V(float x, float y, float z) { return vlt::make_float3(x, y, z); }

const double kPi = 3.14159265358979323846;

// One flat quad (a, b, c, d counter-clockwise seen from its normal side).
struct Quad {
  float3 a, b, c, d, n;
  int material;
  bool lit;  // gets a lightmap
};

// Horizontal square of side s centred on (x, y) at height z, facing up or down.
Quad Square(float x, float y, float z, float s, bool up, int material, bool lit) {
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

std::string WriteScene(const LightScene &s, const std::string &dir) {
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
};

// Bakes the scene and returns every texel a triangle reaches (texel (0, 0)
// aside, which the bake overwrites).
std::vector<Texel> BakeTexels(const LightScene &s, const std::vector<std::string> &flags,
                              int samples = 64) {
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
  std::vector<Texel> texels;
  for (size_t l = 0; l < layouts.size(); l++) {
    const int w = layouts[l]->width, h = layouts[l]->height;
    auto light = ReadImage<float4>(RawLightmapPath(dir.Path("out"), int(l)));
    auto variance = ReadImage<float4>(RawLightmapVariancePath(dir.Path("out"), int(l)));
    EXPECT_TRUE(light && variance);
    if (!light || !variance) return texels;
    light->FlipVertically();
    variance->FlipVertically();
    // The lightmap's members in scene order, their triangles one after
    // the other, as in the bake's mesh of this lightmap.
    TexelRaster raster(w, h, 1);
    std::vector<std::pair<const Mesh *, int>> triangles;
    for (const Mesh *mesh : scene.meshes()) {
      if (mesh->lightmap_resolution_ == 0.0f || std::max(mesh->lightmap_index_, 0) != int(l))
        continue;
      for (size_t t = 0; t < mesh->triangles_.size(); t++) {
        vlt::float2 c[3];
        for (int k = 0; k < 3; k++) {
          const vlt::float2 uv = mesh->uvs1_[3 * t + size_t(k)];
          c[k] = vlt::float2{uv.x * float(w), uv.y * float(h)};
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
        texels.push_back({p, light->at(x, y).x, variance->at(x, y).x});
      }
    }
  }
  return texels;
}

// The texels agree with k x shape(p) (texels where shape is NaN skipped):
// the mean of the deviations is within 3 sigma of the bake's own variance,
// allowing for the half-float rounding of the dumps.
void ExpectAgree(const std::vector<Texel> &texels, double k,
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

double Mean(const std::vector<Texel> &texels) {
  double sum = 0.0;
  for (const Texel &t : texels) sum += t.value;
  return texels.empty() ? 0.0 : sum / double(texels.size());
}

double One(const float3 &) { return 1.0; }

// Form factor from a point facing up to the horizontal rectangle
// [x0, x1] x [y0, y1] at height z above it, facing down.
double RectangleFormFactor(const float3 &p, double x0, double x1, double y0, double y1, double z) {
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

const char kWhite[] = R"([{"name": "white"}])";
// A receiver that reflects nothing back into the scene (the bake's own
// first hit is white whatever the material).
const char kBlackAndEmitter[] =
    R"([{"name": "black", "baseColor": [0, 0, 0]},
        {"name": "lamp", "baseColor": [0.5, 0.5, 0.5], "emissive": true, "emissionStrength": 2}])";

TEST(BakeLight, UniformSky) {
  LightScene s;
  s.materials = kWhite;
  s.quads = {Square(0, 0, 0, 0.5f, true, 0, true)};
  ExpectAgree(BakeTexels(s, {"--bg-strength", "0.7"}), 0.7, One, "sky colour");
  // The same sky from a constant map.
  const lumo_test::TempDir dir;
  Image<float4> map(8, 4);
  for (size_t i = 0; i < map.size(); i++) map[i] = vlt::make_float4(0.5f, 0.5f, 0.5f, 1.0f);
  ASSERT_TRUE(WriteImage(map, false, false, false, dir.Path("sky.exr")));
  ExpectAgree(BakeTexels(s, {"--bg-strength", "1.4", "--bg-map", dir.Path("sky.exr")}), 0.7, One,
              "sky map");
}

// Walls of emission 1 and albedo 1/2 all round: each diffuse bounce adds
// half the one before.
TEST(BakeLight, ClosedEmissiveBox) {
  LightScene s;
  s.materials = R"([{"name": "wall", "baseColor": [0.5, 0.5, 0.5], "emissive": true,
                     "emissionStrength": 2}])";
  s.resolution = 16.0f;
  const float3 o = V(0, 0, 0);
  auto at = [&](float x, float y, float z) { return V(o.x + x, o.y + y, o.z + z); };
  s.quads = {
      {at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(1, 0, 0), V(0, 0, 1), 0, true},
      {at(0, 0, 1), at(1, 0, 1), at(1, 1, 1), at(0, 1, 1), V(0, 0, -1), 0, true},
      {at(0, 0, 0), at(1, 0, 0), at(1, 0, 1), at(0, 0, 1), V(0, 1, 0), 0, true},
      {at(0, 1, 0), at(0, 1, 1), at(1, 1, 1), at(1, 1, 0), V(0, -1, 0), 0, true},
      {at(0, 0, 0), at(0, 0, 1), at(0, 1, 1), at(0, 1, 0), V(1, 0, 0), 0, true},
      {at(1, 0, 0), at(1, 1, 0), at(1, 1, 1), at(1, 0, 1), V(-1, 0, 0), 0, true},
  };
  for (int d : {0, 4}) {
    double expected = 0.0;
    for (int k = 0; k <= d; k++) expected += std::ldexp(1.0, -k);
    ExpectAgree(BakeTexels(s, {"--max-diffuse-bounces", std::to_string(d)}), expected, One,
                "bounces " + std::to_string(d));
  }
}

// A small receiver under an emissive square of radiance 1: its form
// factor. A black square in its place occludes the same share of the
// ambient occlusion, unless the occlusion distance stops short of it.
TEST(BakeLight, EmissiveSquareAndOcclusion) {
  LightScene s;
  s.materials = kBlackAndEmitter;
  s.resolution = 400.0f;
  s.quads = {Square(0, 0, 0, 0.05f, true, 0, true), Square(0.1f, 0, 0.5f, 1.0f, false, 1, false)};
  auto form_factor = [](const float3 &p) {
    return RectangleFormFactor(p, -0.4, 0.6, -0.5, 0.5, 0.5);
  };
  ExpectAgree(BakeTexels(s, {}), 1.0, form_factor, "form factor");

  s.quads[1].material = 0;
  const std::vector<std::string> ao = {"--bg-strength", "1", "--bg-color-r", "0", "--bg-color-g",
                                       "0", "--bg-color-b", "0", "--bg-ao-factor", "1"};
  std::vector<std::string> far = ao, near = ao;
  far.insert(far.end(), {"--bg-ao-distance", "10"});
  near.insert(near.end(), {"--bg-ao-distance", "0.3"});
  ExpectAgree(BakeTexels(s, far), 1.0, [&](const float3 &p) { return 1.0 - form_factor(p); },
              "occlusion");
  ExpectAgree(BakeTexels(s, near), 1.0, One, "occlusion beyond its distance");
}

// Falloff over a plane at height H: point (H^2 / (H^2 + x^2))^(3/2);
// a spot cos^4 inside its cone and 0 outside (texels near the edge
// skipped). The scale is the one at the centre of each plane.
TEST(BakeLight, PointAndSpotFalloff) {
  LightScene s;
  s.materials = R"([{"name": "black", "baseColor": [0, 0, 0]}])";
  s.resolution = 16.0f;
  s.quads = {Square(0, 0, 0, 3.0f, true, 0, true)};
  const double height = 1.0;
  auto cos_theta = [&](const float3 &p) {
    return height / std::sqrt(height * height + double(p.x) * p.x + double(p.y) * p.y);
  };
  auto scale_of = [&](const std::vector<Texel> &texels, int power) {
    // Least squares over the texels against the shape.
    double vs = 0.0, ss = 0.0;
    for (const Texel &t : texels) {
      const double f = std::pow(cos_theta(t.p), power);
      if (cos_theta(t.p) < 0.9) continue;
      vs += t.value * f;
      ss += f * f;
    }
    EXPECT_GT(vs, 0.0) << "no light under the lamp";
    return vs / ss;
  };
  s.lights = R"([{"type": "point", "strength": 50, "size": 0,
                  "instances": [{"position": [0, 0, 1], "rotation": [0, 0, 0]}]}])";
  std::vector<Texel> point = BakeTexels(s, {});
  ExpectAgree(point, scale_of(point, 3), [&](const float3 &p) { return std::pow(cos_theta(p), 3); },
              "point");
  s.lights = R"([{"type": "spot", "strength": 50, "size": 0, "angle": 60,
                  "instances": [{"position": [0, 0, 1], "rotation": [0, -90, 0]}]}])";
  std::vector<Texel> spot = BakeTexels(s, {});
  const double edge = std::cos(30.0 * kPi / 180.0);
  ExpectAgree(spot, scale_of(spot, 4),
              [&](const float3 &p) {
                const double c = cos_theta(p);
                if (std::fabs(c - edge) < 0.03) return std::nan("");
                return c > edge ? std::pow(c, 4) : 0.0;
              },
              "spot");
}

// Sunlight through N black sheets of opacity 0.5: 0.5^N while the
// transparent bounces last (8), none at 9. A direct clamp below the
// sun's value gives the clamp exactly.
TEST(BakeLight, SunThroughSheetsAndClamp) {
  LightScene s;
  s.materials = R"([{"name": "white"}, {"name": "sheet", "baseColor": [0, 0, 0],
                     "opacity": 0.5}])";
  s.lights = R"([{"type": "sun", "strength": 2, "size": 0,
                  "instances": [{"position": [0, 0, 10], "rotation": [0, -90, 0]}]}])";
  s.resolution = 64.0f;
  s.quads = {Square(0, 0, 0, 0.25f, true, 0, true)};
  const double open = Mean(BakeTexels(s, {}));
  ASSERT_GT(open, 0.0);
  for (int n = 1; n <= 9; n++) {
    s.quads.push_back(Square(0, 0, 0.1f * float(n), 4.0f, true, 1, false));
    if (n != 1 && n != 4 && n != 8 && n != 9) continue;
    ExpectAgree(BakeTexels(s, {}), n <= 8 ? open * std::ldexp(1.0, -n) : 0.0, One,
                std::to_string(n) + " sheets");
  }
  s.quads.resize(1);
  const double clamp = 0.5 * open;
  const std::vector<Texel> clamped =
      BakeTexels(s, {"--clamp-direct-samples", std::to_string(clamp)});
  for (const Texel &t : clamped) ASSERT_NEAR(t.value, clamp, 2e-3 * clamp);
}

// Twice the samples, half the variance of each texel's mean.
TEST(BakeLight, VarianceFallsWithTheSamples) {
  LightScene s;
  s.materials = kBlackAndEmitter;
  s.resolution = 400.0f;
  s.quads = {Square(0, 0, 0, 0.05f, true, 0, true), Square(0, 0, 0.5f, 1.0f, false, 1, false)};
  double sums[2] = {0.0, 0.0};
  for (int k = 0; k < 2; k++) {
    for (const Texel &t : BakeTexels(s, {}, 32 << k)) sums[k] += t.variance;
  }
  ASSERT_GT(sums[0], 0.0);
  EXPECT_NEAR(sums[1] / sums[0], 0.5, 0.1);
}

}  // namespace
}  // namespace lumo
