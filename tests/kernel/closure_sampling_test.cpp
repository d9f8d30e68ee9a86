// Closure samplers against their own evaluations: every sample's value and
// pdf are what the evaluation gives there, the sampled directions follow
// that pdf (chi-square over (cos theta, phi) cells), and no closure returns
// more energy than it receives.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/chi_square.h"
#include "common/sanitizer.h"
#include "kernel/cpu/kernel_cpu.h"
#include "common/beckmann_table.h"

namespace vlt {
namespace closure_sampling_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_sampling_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_sampling_test;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
// The histograms need 60,000 samples a row. Under a sanitizer every sample
// is still checked against the evaluation, at a tenth of the count, and the
// histograms (most of the time, in their integrals) are left to the release
// build.
constexpr int kSamples = lumo_test::SanitizerReduced(60000, 6000);
constexpr bool kHistograms = !lumo_test::kUnderSanitizer;
// Normals per side of the grid a refraction lobe is integrated on.
constexpr int kNormalGrid = 512;

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

struct Lobe {
  int kind;
  float param;  // sigma, roughness, alpha_x or hair's roughness1
  float3 N;
  float weight;
  float alpha_y = -1.0f;  // below 0: alpha_x; hair: roughness2
  float ior = 0.0f;       // hair: offset
  float3 T = vlt::make_float3(1, 0, 0);
  float smooth = 0.0f;  // toon
};

struct Config {
  std::string name;
  std::vector<Lobe> lobes;
  // Value / pdf of every sample is exactly 1.
  bool exact_furnace;
  // Lobes in the plane of incidence, binned about the axis across it so
  // that narrow lobes stay off the cells' poles, and integrated finer.
  bool in_plane = false;
  // Relative agreement of a sample with the evaluation, and an absolute
  // floor for values too small to matter.
  float tolerance = 1e-5f;
  float floor = 1e-30f;
  // Midpoint points per cell side for the pdf's integral; a pdf with a
  // sharp edge needs many.
  int sub = 0;  // 0: 24 for in_plane, else 8
  // GGX refraction: the pdf integrated over the microfacet normals.
  bool over_normals = false;
  // Refraction: the absolute rounding of the cosines between the facet and
  // I or omega_in, which both sides multiply into value and pdf and which
  // turn into differences of nearly equal terms as the facet turns edge-on
  // to either; the relative tolerance grows by it over the smaller cosine.
  float cosine_rounding = 0.0f;
};

bool IsMicrofacet(int kind) {
  return kind == k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY ||
         kind == k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY ||
         kind == k::CLOSURE_REFLECTION_GGX || kind == k::CLOSURE_ANISOTROPIC_GGX ||
         kind == k::CLOSURE_REFRACTION_GGX || kind == k::CLOSURE_REFLECTION_BECKMANN ||
         kind == k::CLOSURE_ANISOTROPIC_BECKMANN || kind == k::CLOSURE_REFRACTION_BECKMANN;
}

bool IsHair(int kind) {
  return kind == k::CLOSURE_HAIR_REFLECTION || kind == k::CLOSURE_HAIR_TRANSMISSION;
}

bool IsBeckmann(int kind) {
  return kind == k::CLOSURE_REFLECTION_BECKMANN || kind == k::CLOSURE_ANISOTROPIC_BECKMANN ||
         kind == k::CLOSURE_REFRACTION_BECKMANN;
}

const float3 kUp = F3(0, 0, 1);

std::vector<Config> Configs() {
  const float3 tilted = k::normalized(F3(0.3f, 0.2f, 1.0f));
  const float3 away = k::normalized(F3(-0.8f, 0.0f, 0.6f));
  return {
      {"diffuse", {{k::CLOSURE_DIFFUSE, 0, kUp, 1}}, true},
      {"translucent", {{k::CLOSURE_TRANSLUCENT, 0, kUp, 1}}, true},
      {"oren-nayar 0.3", {{k::CLOSURE_OREN_NAYAR, 0.3f, kUp, 1}}, false},
      {"oren-nayar 1", {{k::CLOSURE_OREN_NAYAR, 1.0f, kUp, 1}}, false},
      {"velvet 0.05", {{k::CLOSURE_VELVET, 0.05f, kUp, 1}}, false},
      {"velvet 0.3", {{k::CLOSURE_VELVET, 0.3f, kUp, 1}}, false},
      {"velvet 1", {{k::CLOSURE_VELVET, 1.0f, kUp, 1}}, false},
      // A shading normal turned from I at grazing incidence: the velvet
      // sample must then give nothing, as its evaluation does.
      {"velvet turned away", {{k::CLOSURE_VELVET, 0.3f, away, 1}}, false},
      {"diffuse and velvet",
       {{k::CLOSURE_DIFFUSE, 0, tilted, 0.5f}, {k::CLOSURE_VELVET, 0.3f, kUp, 0.5f}}, false},
      {"diffuse, oren-nayar and translucent",
       {{k::CLOSURE_DIFFUSE, 0, kUp, 0.2f},
        {k::CLOSURE_OREN_NAYAR, 0.5f, tilted, 0.3f},
        {k::CLOSURE_TRANSLUCENT, 0, kUp, 0.5f}},
       false},
  };
}

// Every microfacet lobe over the roughness range, refraction into and out
// of a denser medium.
std::vector<Config> MicrofacetConfigs() {
  std::vector<Config> configs;
  const float3 tangent = k::normalized(F3(1, 1, 0));
  for (bool beckmann : {false, true}) {
    const std::string family = beckmann ? "beckmann" : "ggx";
    for (float alpha : {0.1f, 0.3f, 0.7f, 1.0f}) {
      const std::string a = std::to_string(alpha).substr(0, 3);
      Lobe reflect{beckmann ? k::CLOSURE_REFLECTION_BECKMANN : k::CLOSURE_REFLECTION_GGX, alpha,
                   kUp, 1};
      configs.push_back({family + " " + a, {reflect}, false, true, 1e-4f, 1e-30f,
                         alpha < 0.2f ? 96 : 0});
      for (float ior : {1.5f, 1.0f / 1.5f}) {
        Lobe refract{beckmann ? k::CLOSURE_REFRACTION_BECKMANN : k::CLOSURE_REFRACTION_GGX, alpha,
                     kUp, 1};
        refract.ior = ior;
        // The lobe's edges, where no facet bends I into a direction, need
        // a fine integral.
        Config c{family + " refraction " + a + " ior " + std::to_string(ior), {refract}, false,
                 true, 1e-4f, 1e-30f, beckmann ? 64 : 0, !beckmann};
        c.cosine_rounding = 2.5e-7f;
        configs.push_back(c);
      }
    }
    Lobe aniso{beckmann ? k::CLOSURE_ANISOTROPIC_BECKMANN : k::CLOSURE_ANISOTROPIC_GGX, 0.15f, kUp,
               1};
    aniso.alpha_y = 0.6f;
    aniso.T = tangent;
    configs.push_back({family + " anisotropic", {aniso}, false, true, 1e-4f});
  }
  return configs;
}

// Ashikhmin-Shirley over the roughness range, and toon cones with and
// without a soft edge.
std::vector<Config> GlossyConfigs() {
  std::vector<Config> configs;
  for (float alpha : {0.1f, 0.3f, 0.7f, 1.0f}) {
    // The narrowest lobe, squeezed against the horizon at 89 degrees,
    // needs a finer integral.
    configs.push_back({"ashikhmin-shirley " + std::to_string(alpha).substr(0, 3),
                       {{k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, alpha, kUp, 1}}, false, true,
                       1e-4f, 1e-30f, alpha < 0.2f ? 96 : 0});
  }
  Lobe aniso{k::CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, 0.15f, kUp, 1};
  aniso.alpha_y = 0.6f;
  aniso.T = k::normalized(F3(1, 1, 0));
  configs.push_back({"ashikhmin-shirley anisotropic", {aniso}, false, true, 1e-4f});
  struct Toon {
    int kind;
    float size, smooth;
  } toons[] = {{k::CLOSURE_TOON_DIFFUSE, 0.5f, 0.2f},
               {k::CLOSURE_TOON_DIFFUSE, 1.0f, 1.0f},
               {k::CLOSURE_TOON_GLOSSY, 0.3f, 0.2f},
               {k::CLOSURE_TOON_GLOSSY, 0.2f, 0.0f}};
  for (const Toon &t : toons) {
    Lobe toon{t.kind, t.size, kUp, 1};
    toon.smooth = t.smooth;
    // The intensity at the soft edge is tiny and steep in the angle.
    configs.push_back({std::string(t.kind == k::CLOSURE_TOON_DIFFUSE ? "toon " : "glossy toon ") +
                           std::to_string(t.size).substr(0, 3) + " " +
                           std::to_string(t.smooth).substr(0, 3),
                       {toon}, false, true, 1e-4f, 1e-5f, 256});
  }
  return configs;
}

// Hair across the roughness range on a fibre whose axis lies in the plane
// of incidence, so that Ng (which faces I) splits the azimuth at the
// fibre's silhouette as on a curve; and on a triangle's tangent, whose Ng
// cuts the lobes elsewhere.
std::vector<Config> HairConfigs() {
  std::vector<Config> configs;
  const float3 across_incidence = F3(1, 0, 0);
  for (int kind : {k::CLOSURE_HAIR_REFLECTION, k::CLOSURE_HAIR_TRANSMISSION}) {
    const std::string name =
        kind == k::CLOSURE_HAIR_REFLECTION ? "hair reflection " : "hair transmission ";
    for (float r : {0.1f, 0.3f, 0.7f, 1.0f}) {
      Lobe hair{kind, r, kUp, 1};
      hair.alpha_y = r;
      hair.T = across_incidence;
      configs.push_back({name + std::to_string(r).substr(0, 3), {hair}, false});
    }
    Lobe tilted{kind, 0.3f, kUp, 1};
    tilted.alpha_y = 0.6f;
    tilted.ior = 0.1f;
    tilted.T = k::normalized(F3(0.6f, 0.8f, 0));
    configs.push_back({name + "on a triangle", {tilted}, false});
  }
  return configs;
}

std::vector<Config> AllConfigs() {
  std::vector<Config> all = Configs();
  for (const Config &c : HairConfigs()) {
    all.push_back(c);
  }
  for (const Config &c : MicrofacetConfigs()) {
    all.push_back(c);
  }
  for (const Config &c : GlossyConfigs()) {
    all.push_back(c);
  }
  return all;
}

// The Beckmann sample carries the exact Smith term of I where the
// evaluation has the rational fit; this is the ratio of the two.
double BeckmannSampleOverEval(const vlt::ClosureRecord *sc, float3 I) {
  float ax = k::closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float ay = k::closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float3 N = k::closure_param_float3(sc, MICROFACET_N_AT);
  float3 X, Y;
  k::bsdf_microfacet_frame(sc, N, ax, ay, &X, &Y);
  double x = k::dot_float3(I, X), y = k::dot_float3(I, Y), c = k::dot_float3(I, N);
  double alpha2 = x * x + y * y > 0 ? (ax * ax * x * x + ay * ay * y * y) / (x * x + y * y) : 1;
  double tan_theta = std::sqrt(std::fmax(1 - c * c, 0.0)) / c;
  double fit = k::microfacet_g1(true, ax, ay, X, Y, N, I);
  if (!(tan_theta > 1e-6)) {
    return 1.0 / fit;
  }
  double a = 1.0 / (std::sqrt(alpha2) * tan_theta);
  double exact = 2.0 / (1.0 + std::erf(a) + std::exp(-a * a) / (a * std::sqrt(kPi)));
  return exact / fit;
}

struct Point {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  Point(const Config &config, float incidence_degrees) {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    float a = incidence_degrees * float(kPi) / 180.0f;
    sd->Ng = sd->N = kUp;
    sd->I = F3(std::sin(a), 0, std::cos(a));
    lumo_test::BindBeckmannTable(kg.get());
    for (const Lobe &l : config.lobes) {
      int slot = k::bsdf_alloc(sd.get(), 0, F3(l.weight, l.weight, l.weight));
      vlt::ClosureRecord *sc = &sd->closures[slot];
      if (IsMicrofacet(l.kind)) {
        k::closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, l.param);
        k::closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, l.alpha_y < 0 ? l.param : l.alpha_y);
        k::closure_set_param_float(sc, MICROFACET_IOR_AT, l.ior);
        k::closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
        k::closure_set_param_float3(sc, MICROFACET_T_AT, l.T);
        k::closure_set_param_float3(sc, MICROFACET_N_AT, l.N);
        sc->type = l.kind;
        continue;
      }
      if (IsHair(l.kind)) {
        k::closure_set_param_float3(sc, HAIR_T_AT, l.T);
        k::closure_set_param_float(sc, HAIR_ROUGHNESS1_AT, l.param);
        k::closure_set_param_float(sc, HAIR_ROUGHNESS2_AT, l.alpha_y);
        k::closure_set_param_float(sc, HAIR_OFFSET_AT, l.ior);
        if (l.kind == k::CLOSURE_HAIR_REFLECTION) {
          k::bsdf_hair_reflection_setup(sc);
        }
        else {
          k::bsdf_hair_transmission_setup(sc);
        }
        continue;
      }
      if (l.kind == k::CLOSURE_TOON_DIFFUSE || l.kind == k::CLOSURE_TOON_GLOSSY) {
        k::closure_set_param_float3(sc, TOON_N_AT, l.N);
        k::closure_set_param_float(sc, TOON_SIZE_AT, l.param);
        k::closure_set_param_float(sc, TOON_SMOOTH_AT, l.smooth);
        sc->type = l.kind;
        continue;
      }
      k::closure_set_param_float3(sc, CLOSURE_N_AT, l.N);
      if (l.kind == k::CLOSURE_DIFFUSE) {
        k::bsdf_diffuse_setup(sc);
      }
      else if (l.kind == k::CLOSURE_TRANSLUCENT) {
        k::bsdf_translucent_setup(sc);
      }
      else if (l.kind == k::CLOSURE_OREN_NAYAR) {
        k::closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, l.param);
        k::bsdf_oren_nayar_setup(sc);
      }
      else {
        k::closure_set_param_float(sc, VELVET_SIGMA_AT, l.param);
        k::bsdf_velvet_setup(sc);
      }
    }
  }
  bool single() const { return sd->closure_count == 1; }

  // The response and pdf that the evaluation gives toward omega_in.
  float Evaluate(float3 omega_in, float *pdf) {
    if (single()) {
      *pdf = 0.0f;
      float3 v = k::bsdf_eval_dispatch(kg.get(), sd.get(), 0, omega_in, pdf);
      return v.x * sd->closures[0].weight.x;
    }
    k::ClosureEvalSums sums;
    k::bsdf_eval_all(kg.get(), sd.get(), omega_in, &sums, 0.0f, false, false);
    k::ClosureEvalSums unused;
    k::bsdf_eval_start(&unused, 0, F3(0, 0, 0), 0);
    k::bsdf_eval_others(kg.get(), sd.get(), omega_in, pdf, -1, &unused, 0.0f, 0.0f);
    return sums.value[k::EVAL_DIFFUSE].x;
  }
};

// Cell probabilities of a GGX refraction lobe at N = z, binned as the
// in-plane rows are and integrated over the microfacet normals m rather
// than the outgoing directions: at grazing incidence the refracted lobe
// ends sharply near its peak (facets turning edge-on), where a grid of
// directions converges slowly, while over the normals the density is
// smooth but for the edges of total internal reflection and of the
// horizon. What is integrated is still the evaluation's pdf at the
// direction o that m refracts I into, times the Jacobian of refraction
// dw_o / dw_m = (I.m + eta o.m)^2 / (eta^2 |o.m|), so a sampler that leaves
// the evaluation fails; each refracting direction has one such m, facing N
// and I. The normals are spread by GGX's own law, tan^2 = alpha^2 u /
// (1 - u) (so that D(m) cos dw_m = du dphi / 2 pi), with u = 1 - (1 - w)^2,
// which keeps the density bounded at the equator, on an n x 2n midpoint
// grid in (w, phi); grid cells beside an edge take 8 x 8 points.
// closed_form_gap: the largest difference per cell from the visible-normal
// density G1(I) (I.m) D(m) / (I.N) of the facets that refract below.
std::vector<double> RefractionCellsOverNormals(Point &point, const lumo_test::DirectionBins &bins,
                                               int n, double *closed_form_gap) {
  const vlt::ClosureRecord *sc = &point.sd->closures[0];
  const double alpha = k::closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  const double eta = k::closure_param_float(sc, MICROFACET_IOR_AT);
  const double I[3] = {point.sd->I.x, point.sd->I.y, point.sd->I.z};
  const double a2 = alpha * alpha;
  const double g1o = 2.0 / (1.0 + std::sqrt(1.0 + a2 * (1.0 - I[2] * I[2]) / (I[2] * I[2])));
  const int columns = 2 * n;
  const double dw = 1.0 / n, dphi = 2.0 * kPi / columns;
  std::vector<double> p(bins.Cells(), 0.0), closed(bins.Cells(), 0.0);
  // A normal by its row w and its column's (cos, sin) phi, and the
  // direction o it refracts I into.
  struct Facet {
    double s, c, m[3], o[3];
  };
  auto refract = [&](double w, double cos_phi, double sin_phi, Facet *f) {
    f->s = 1.0 - w;
    const double tan2 = a2 * (1.0 - f->s * f->s) / (f->s * f->s);
    f->c = 1.0 / std::sqrt(1.0 + tan2);
    const double sin_m = std::sqrt(tan2) * f->c;
    f->m[0] = sin_m * cos_phi;
    f->m[1] = sin_m * sin_phi;
    f->m[2] = f->c;
    const double im = I[0] * f->m[0] + I[1] * f->m[1] + I[2] * f->m[2];
    const double r = 1.0 / eta;
    const double radicand = 1.0 - r * r * (1.0 - im * im);
    if (!(im > 0.0) || radicand < 0.0) {
      return false;
    }
    const double q = r * im - std::sqrt(radicand);
    for (int a = 0; a < 3; a++) {
      f->o[a] = q * f->m[a] - r * I[a];
    }
    // Only directions below the surface have a value.
    return f->o[2] < 0.0;
  };
  // The share of a grid cell of sides cell_dw, cell_dphi about a normal.
  auto add = [&](const Facet &f, double cell_dw, double cell_dphi) {
    const double t = a2 + a2 * (1.0 - f.s * f.s) / (f.s * f.s);
    const double du_dphi = 2.0 * f.s * cell_dw * cell_dphi / (2.0 * kPi);
    const double d_cos = a2 / (kPi * f.c * f.c * f.c * t * t);
    const double im = I[0] * f.m[0] + I[1] * f.m[1] + I[2] * f.m[2];
    const double om = f.o[0] * f.m[0] + f.o[1] * f.m[1] + f.o[2] * f.m[2];
    const int cell = bins.Cell(f.o[2], f.o[0], f.o[1]);
    closed[cell] += g1o * im / (I[2] * f.c) * du_dphi;
    float pdf = 0.0f;
    point.Evaluate(F3(float(f.o[0]), float(f.o[1]), float(f.o[2])), &pdf);
    const double jacobian = (im + eta * om) * (im + eta * om) / (eta * eta * std::fabs(om));
    p[cell] += pdf * jacobian * du_dphi / d_cos;
  };
  std::vector<double> cos_phi(columns), sin_phi(columns);
  for (int j = 0; j < columns; j++) {
    cos_phi[j] = std::cos((j + 0.5) * dphi);
    sin_phi[j] = std::sin((j + 0.5) * dphi);
  }
  std::vector<char> below(n * columns);
  for (int j = 0; j < columns; j++) {
    for (int i = 0; i < n; i++) {
      Facet f;
      below[j * n + i] = refract((i + 0.5) * dw, cos_phi[j], sin_phi[j], &f);
    }
  }
  const int fine = 8;
  for (int j = 0; j < columns; j++) {
    for (int i = 0; i < n; i++) {
      const char b = below[j * n + i];
      const bool edge = (i > 0 && below[j * n + i - 1] != b) ||
                        (i + 1 < n && below[j * n + i + 1] != b) ||
                        below[((j + 1) % columns) * n + i] != b ||
                        below[((j + columns - 1) % columns) * n + i] != b;
      Facet f;
      if (!edge) {
        if (b && refract((i + 0.5) * dw, cos_phi[j], sin_phi[j], &f)) {
          add(f, dw, dphi);
        }
        continue;
      }
      for (int e = 0; e < fine; e++) {
        const double phi = (j + (e + 0.5) / fine) * dphi;
        const double c = std::cos(phi), s = std::sin(phi);
        for (int a = 0; a < fine; a++) {
          if (refract((i + (a + 0.5) / fine) * dw, c, s, &f)) {
            add(f, dw / fine, dphi / fine);
          }
        }
      }
    }
  }
  double total = 0.0, closed_total = 0.0, gap = 0.0;
  for (int cell = 0; cell < bins.NoSampleCell(); cell++) {
    total += p[cell];
    closed_total += closed[cell];
    gap = std::fmax(gap, std::fabs(closed[cell] - p[cell]));
  }
  p[bins.NoSampleCell()] = std::fmax(0.0, 1.0 - total);
  *closed_form_gap = std::fmax(gap, std::fabs(closed_total - total));
  return p;
}

float Uniform(std::mt19937 &rng) {
  return float(rng() >> 8) * (1.0f / 16777216.0f);
}

bool Close(float a, float b, float tolerance = 1e-5f, float floor = 1e-30f) {
  return std::fabs(a - b) <= tolerance * std::fmax(std::fabs(a), std::fabs(b)) + floor;
}

// The facet that refracts I into omega_in, along -(ior omega_in + I): the
// smaller of its cosines to either, in double.
double SmallerFacetCosine(double ior, float3 I, float3 omega_in) {
  const double h[3] = {-(ior * omega_in.x + I.x), -(ior * omega_in.y + I.y),
                       -(ior * omega_in.z + I.z)};
  const double length = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  const double i = std::fabs(h[0] * I.x + h[1] * I.y + h[2] * I.z);
  const double o = std::fabs(h[0] * omega_in.x + h[1] * omega_in.y + h[2] * omega_in.z);
  return std::fmin(i, o) / length;
}

// Every sample's value and pdf against the evaluation; with histograms,
// the directions against the pdf too.
void CheckSamples(const std::vector<Config> &configs, uint32_t seed, bool histograms) {
  const lumo_test::DirectionBins bins{10, 12};
  const float incidences[] = {0, 45, 80, 89};
  for (const Config &config : configs) {
    for (float incidence : incidences) {
      Point point(config, incidence);
      std::mt19937 rng(seed++);
      std::string where = config.name + " at " + std::to_string(int(incidence));
      const double beckmann = IsBeckmann(config.lobes[0].kind) ?
                                  BeckmannSampleOverEval(&point.sd->closures[0], point.sd->I) :
                                  1.0;
      // The density of the samples: the evaluation's pdf, for Beckmann with
      // the sample's exact Smith term of I.
      auto pdf_at = [&](double x, double y, double z) {
        float pdf = 0.0f;
        if (config.in_plane) {
          point.Evaluate(F3(float(y), float(z), float(x)), &pdf);
        }
        else {
          point.Evaluate(F3(float(x), float(y), float(z)), &pdf);
        }
        return double(pdf) * beckmann;
      };
      std::string mismatch;
      int drawn = 0;
      const std::vector<double> observed = lumo_test::DirectionCounts(bins, kSamples, [&] {
        point.sd->closure_pick = Uniform(rng);
        float randu = Uniform(rng), randv = Uniform(rng);
        k::ClosureEvalSums sums;
        float3 omega_in;
        vlt::Differential3 domega;
        float pdf = -1.0f;
        k::bsdf_sample_shading_point(point.kg.get(), point.sd.get(), randu, randv, &sums,
                                     &omega_in, &domega, &pdf);
        if (pdf == 0.0f) {
          return bins.NoSampleCell();
        }
        drawn++;
        float value = sums.value[k::EVAL_DIFFUSE].x;
        float eval_pdf;
        float eval_value = point.Evaluate(omega_in, &eval_pdf);
        eval_value = float(eval_value * beckmann);
        eval_pdf = float(eval_pdf * beckmann);
        float tolerance = config.tolerance;
        if (config.cosine_rounding > 0.0f) {
          tolerance += float(config.cosine_rounding /
                             SmallerFacetCosine(config.lobes[0].ior, point.sd->I, omega_in));
        }
        if (!(value >= 0.0f) || !Close(value, eval_value, tolerance, config.floor) ||
            !Close(pdf, eval_pdf, tolerance, config.floor)) {
          mismatch = "value " + std::to_string(value) + " vs " + std::to_string(eval_value) +
                     ", pdf " + std::to_string(pdf) + " vs " + std::to_string(eval_pdf);
          return -1;
        }
        if (config.in_plane) {
          return bins.Cell(omega_in.z, omega_in.x, omega_in.y);
        }
        return bins.Cell(omega_in.x, omega_in.y, omega_in.z);
      });
      EXPECT_TRUE(mismatch.empty()) << where << ": " << mismatch;
      if (!histograms || !kHistograms) {
        continue;
      }
      std::vector<double> probability;
      if (config.over_normals) {
        double gap = 0.0;
        probability = RefractionCellsOverNormals(point, bins, kNormalGrid, &gap);
        // The evaluation's pdf carried to the normals is the closed-form
        // visible-normal density.
        EXPECT_LT(gap, 1e-5) << where;
      }
      else {
        const int sub = config.sub ? config.sub : (config.in_plane ? 24 : 8);
        probability = bins.Probabilities(pdf_at, sub);
      }
      const double p = lumo_test::ChiSquarePValue(observed, probability, kSamples);
      // A lobe facing away from I has nothing to sample (nor to test).
      bool faces_away = k::dot_float3(config.lobes[0].N, point.sd->I) <= 0.0f;
      // Out of the denser medium, I beyond the critical angle is mostly
      // reflected inside: few samples refract, too few for a histogram, and
      // their number is what the pdf leaves to the sphere.
      const Lobe &lobe = config.lobes[0];
      bool leaves_denser = lobe.ior > 0.0f && lobe.ior < 1.0f;
      if (faces_away) {
        EXPECT_EQ(drawn, 0) << where;
      }
      else if (leaves_denser && drawn < 100) {
        const double expected = kSamples * (1.0 - probability[bins.NoSampleCell()]);
        EXPECT_NEAR(drawn, expected, 5.0 * std::sqrt(expected) + 5.0) << where;
      }
      else {
        EXPECT_GT(p, 0.01) << where;
        EXPECT_GT(drawn, leaves_denser ? 0 : kSamples / 4) << where;
      }
    }
  }
}

TEST(ClosureSampling, SamplesMatchTheEvaluationAndFollowThePdf) {
  CheckSamples(Configs(), 1, true);
}

TEST(ClosureSampling, AshikhminShirleyAndToonSamplesMatchTheEvaluationAndFollowThePdf) {
  CheckSamples(GlossyConfigs(), 2000, true);
}

TEST(ClosureSampling, MicrofacetSamplesMatchTheEvaluation) {
  CheckSamples(MicrofacetConfigs(), 1000, false);
}

enum class Family { kGgxReflection, kGgxRefraction, kBeckmann };

std::vector<Config> MicrofacetConfigsOf(Family family) {
  std::vector<Config> configs;
  for (const Config &c : MicrofacetConfigs()) {
    int kind = c.lobes[0].kind;
    Family f = IsBeckmann(kind)                    ? Family::kBeckmann :
               kind == k::CLOSURE_REFRACTION_GGX ? Family::kGgxRefraction :
                                                   Family::kGgxReflection;
    if (f == family) {
      configs.push_back(c);
    }
  }
  return configs;
}

TEST(ClosureSampling, GgxReflectionSamplesFollowThePdf) {
  CheckSamples(MicrofacetConfigsOf(Family::kGgxReflection), 1000, true);
}

// Beckmann reflection and refraction: the slope sampler solves the table's
// inverse to float accuracy, and the density is the evaluation's pdf with
// the sample's exact Smith term.
TEST(ClosureSampling, BeckmannSamplesFollowThePdf) {
  CheckSamples(MicrofacetConfigsOf(Family::kBeckmann), 1000, true);
}

// GGX refraction into and out of the denser medium, whose cells are
// integrated over the normals (the lobe ends sharply at grazing incidence).
TEST(ClosureSampling, GgxRefractionSamplesFollowThePdf) {
  CheckSamples(MicrofacetConfigsOf(Family::kGgxRefraction), 5000, true);
}

TEST(ClosureSampling, WhiteFurnace) {
  const float incidences[] = {0, 45, 80, 89};
  uint32_t seed = 100;
  for (const Config &config : AllConfigs()) {
    for (float incidence : incidences) {
      Point point(config, incidence);
      std::mt19937 rng(seed++);
      double sum = 0.0, sum2 = 0.0;
      for (int i = 0; i < kSamples; i++) {
        point.sd->closure_pick = Uniform(rng);
        float randu = Uniform(rng), randv = Uniform(rng);
        k::ClosureEvalSums sums;
        float3 omega_in;
        vlt::Differential3 domega;
        float pdf = 0.0f;
        k::bsdf_sample_shading_point(point.kg.get(), point.sd.get(), randu, randv, &sums,
                                     &omega_in, &domega, &pdf);
        double f = pdf > 0.0f ? double(sums.value[k::EVAL_DIFFUSE].x) / pdf : 0.0;
        sum += f;
        sum2 += f * f;
      }
      double mean = sum / kSamples;
      double sigma = std::sqrt(std::fmax(0.0, sum2 / kSamples - mean * mean) / kSamples);
      std::string where = config.name + " at " + std::to_string(int(incidence));
      EXPECT_FALSE(std::isnan(mean)) << where;
      EXPECT_LE(mean, 1.0 + 3.0 * sigma + 1e-6) << where;
      if (config.exact_furnace) {
        EXPECT_NEAR(mean, 1.0, 3.0 * sigma + 1e-6) << where;
      }
    }
  }
}

TEST(ClosureSampling, HairSamplesMatchTheEvaluation) {
  CheckSamples(HairConfigs(), 3000, false);
}

// Hair lobes live on the cone about T: cells are taken about T, so that a
// lobe near the fibre's poles sits in the cells' polar rows, and integrated
// in (theta, phi), where pdf cos theta stays bounded at the poles, over
// the lobes' support, which ends 0.001 short of either pole.
struct HairCells {
  static constexpr int kRows = 10, kColumns = 12;
  float3 T, u, v;

  int Cells() const { return kRows * kColumns + 1; }
  int NoSampleCell() const { return kRows * kColumns; }

  int Cell(float3 w) const {
    const double z = k::dot_float3(w, T);
    const double phi = std::atan2(-double(k::dot_float3(w, v)), double(k::dot_float3(w, u)));
    int r = int((z + 1.0) * 0.5 * kRows);
    int c = int((phi + kPi) / (2.0 * kPi) * kColumns);
    r = r < 0 ? 0 : (r >= kRows ? kRows - 1 : r);
    c = c < 0 ? 0 : (c >= kColumns ? kColumns - 1 : c);
    return r * kColumns + c;
  }

  std::vector<double> Probabilities(Point &point, int sub = 48) const {
    std::vector<double> p(Cells(), 0.0);
    double total = 0.0;
    for (int r = 0; r < kRows; r++) {
      const double edge = kPi / 2 - 0.001;
      const double t0 = std::fmax(-edge, std::asin(-1.0 + 2.0 * r / kRows));
      const double t1 = std::fmin(edge, std::asin(std::fmin(1.0, -1.0 + 2.0 * (r + 1) / kRows)));
      const double dt = (t1 - t0) / sub, dp = 2.0 * kPi / (kColumns * sub);
      for (int i = 0; i < sub; i++) {
        const double theta = t0 + (i + 0.5) * dt;
        for (int j = 0; j < kColumns * sub; j++) {
          const double phi = -kPi + (j + 0.5) * dp;
          const double c = std::cos(theta);
          float3 w = k::add_float3(
              k::sub_float3(k::scale_float3(u, float(c * std::cos(phi))),
                            k::scale_float3(v, float(c * std::sin(phi)))),
              k::scale_float3(T, float(std::sin(theta))));
          float pdf = 0.0f;
          point.Evaluate(w, &pdf);
          const double mass = pdf * c * dt * dp;
          p[r * kColumns + j / sub] += mass;
          total += mass;
        }
      }
    }
    p[NoSampleCell()] = std::fmax(0.0, 1.0 - total);
    return p;
  }
};

// The share of the longitudinal lobe within 0.001 of either pole, which no
// direction receives: closed form of the lobe's Cauchy distribution.
double HairPoleShare(const Lobe &l, float3 I) {
  const double s = k::dot_float3(l.T, I);
  const double across = k::length_float3(k::sub_float3(I, k::scale_float3(l.T, float(s))));
  const double theta_r = std::atan2(s, across);
  auto F = [&](double theta_i) {
    return std::atan(((theta_i + theta_r) * 0.5 - l.ior) / l.param);
  };
  const double h = kPi / 2;
  return (F(h) - F(h - 0.001) + F(-h + 0.001) - F(-h)) / (F(h) - F(-h));
}

// Directions follow the pdf; where Ng splits the fibre at its silhouette
// each lobe keeps all but its poles' share, in the pdf's integral and in
// the samples' mean weight (the colour is the pdf).
TEST(ClosureSampling, HairSamplesFollowThePdfAndKeepTheirEnergy) {
  const float incidences[] = {0, 45, 80, 89};
  uint32_t seed = 4000;
  for (const Config &config : HairConfigs()) {
    const Lobe &lobe = config.lobes[0];
    // The fibre across the plane of incidence.
    const bool silhouette_split = lobe.T.x == 1.0f;
    for (float incidence : incidences) {
      Point point(config, incidence);
      std::mt19937 rng(seed++);
      const std::string where = config.name + " at " + std::to_string(int(incidence));
      HairCells cells;
      cells.T = lobe.T;
      k::bsdf_hair_frame(lobe.T, point.sd->I, &cells.u, &cells.v);
      std::vector<double> observed(cells.Cells(), 0.0);
      double weight = 0.0;
      for (int i = 0; i < kSamples; i++) {
        float randu = Uniform(rng), randv = Uniform(rng);
        k::ClosureEvalSums sums;
        float3 omega_in;
        vlt::Differential3 domega;
        float pdf = 0.0f;
        k::bsdf_sample_closure(point.kg.get(), point.sd.get(), 0, randu, randv, &sums, &omega_in,
                               &domega, &pdf);
        if (!(pdf > 0.0f)) {
          observed[cells.NoSampleCell()] += 1.0;
          continue;
        }
        ASSERT_NEAR(k::length_float3(omega_in), 1.0f, 1e-5f) << where;
        weight += sums.value[k::EVAL_DIFFUSE].x / pdf;
        observed[cells.Cell(omega_in)] += 1.0;
      }
      const double mean = weight / kSamples;
      if (!kHistograms) {
        EXPECT_LE(mean, 1.0 + 1e-6) << where;
        continue;
      }
      const std::vector<double> probability = cells.Probabilities(point);
      EXPECT_GT(lumo_test::ChiSquarePValue(observed, probability, kSamples), 0.01) << where;
      if (!silhouette_split) {
        EXPECT_LE(mean, 1.0 + 1e-6) << where;
        continue;
      }
      const double lost = HairPoleShare(lobe, point.sd->I);
      const double sigma = std::sqrt(lost * (1.0 - lost) / kSamples);
      EXPECT_NEAR(probability[cells.NoSampleCell()], lost, 2e-4) << where;
      EXPECT_NEAR(mean, 1.0 - lost, 3.0 * sigma + 1e-6) << where;
    }
  }
}

}  // namespace
