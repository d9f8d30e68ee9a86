#include "util/sky_model.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace vlt {

// util/sky_model_data.cpp, generated from the published tables.
extern const double sky_dataset_xyz_config[3][1080];
extern const double sky_dataset_xyz_radiance[3][120];

namespace {

// Quintic Bernstein weights over x = (elevation * 2/pi)^(1/3).
struct ElevationWeights {
  double b[6];
};

ElevationWeights elevation_weights(double elevation) {
  const double x = std::pow(elevation * 0.6366197723675814, 0.3333333333333333);
  const double u = 1.0 - x;
  ElevationWeights w;
  w.b[0] = std::pow(u, 5.0);
  w.b[1] = 5.0 * std::pow(u, 4.0) * x;
  w.b[2] = 10.0 * std::pow(u, 3.0) * std::pow(x, 2.0);
  w.b[3] = 10.0 * std::pow(u, 2.0) * std::pow(x, 3.0);
  w.b[4] = 5.0 * u * std::pow(x, 4.0);
  w.b[5] = std::pow(x, 5.0);
  return w;
}

// Bezier value of one coefficient over the six control points of a block;
// `stride` is the distance between control points.
double bezier(const double *block, int stride, const ElevationWeights &w) {
  return w.b[0] * block[0] + w.b[1] * block[stride] + w.b[2] * block[2 * stride] +
         w.b[3] * block[3 * stride] + w.b[4] * block[4 * stride] + w.b[5] * block[5 * stride];
}

// Blends albedo blocks 0 and 1 and turbidity rows t - 1 and t. A table is
// two albedo blocks of ten turbidity rows of `row_size` values; `stride`
// separates control points within a row, `coefficient` selects the value.
double interpolate(const double *table, int row_size, int stride, int coefficient, int t, double f,
                   double albedo, const ElevationWeights &w) {
  const double *albedo0 = table;
  const double *albedo1 = table + 10 * row_size;
  const double *lo0 = albedo0 + (t - 1) * row_size + coefficient;
  const double *lo1 = albedo1 + (t - 1) * row_size + coefficient;
  double result = (1.0 - albedo) * (1.0 - f) * bezier(lo0, stride, w) +
                  albedo * (1.0 - f) * bezier(lo1, stride, w);
  // Turbidity 10 is the last row: nothing above it to blend.
  if (t != 10) {
    const double *hi0 = albedo0 + t * row_size + coefficient;
    const double *hi1 = albedo1 + t * row_size + coefficient;
    result += (1.0 - albedo) * f * bezier(hi0, stride, w) + albedo * f * bezier(hi1, stride, w);
  }
  return result;
}

}  // namespace

SkyModelState *sky_model_state_alloc(double turbidity, double albedo, double elevation) {
  // Zeroed so the channels and fields nobody fills hold no garbage.
  SkyModelState *state = static_cast<SkyModelState *>(std::calloc(1, sizeof(SkyModelState)));
  if (state == nullptr) {
    throw std::bad_alloc();
  }
  state->solar_radius = 0.00445058959258554;  // 0.51 degrees / 2
  state->turbidity = turbidity;
  state->albedo = albedo;
  state->elevation = elevation;

  // The tables cover turbidity 1..10 and elevations 0..pi/2; outside them
  // row t - 1 would not exist and the cube root of a negative is NaN. fmax
  // and fmin also map NaN to the lower bound.
  const double table_turbidity = std::fmin(std::fmax(turbidity, 1.0), 10.0);
  const double table_elevation = std::fmin(std::fmax(elevation, 0.0), 1.5707963267948966);
  const int t = int(table_turbidity);
  const double f = table_turbidity - t;
  const ElevationWeights w = elevation_weights(table_elevation);

  for (int c = 0; c < 3; c++) {
    for (int i = 0; i < 9; i++) {
      state->configs[c][i] = interpolate(sky_dataset_xyz_config[c], 54, 9, i, t, f, albedo, w);
    }
    state->radiances[c] = interpolate(sky_dataset_xyz_radiance[c], 6, 1, 0, t, f, albedo, w);
  }
  return state;
}

void sky_model_state_free(SkyModelState *state) { std::free(state); }

}  // namespace vlt
