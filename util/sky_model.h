#ifndef UTIL_SKY_MODEL_H
#define UTIL_SKY_MODEL_H

// Analytic daylight sky (Hosek & Wilkie, "An Analytic Model for Full
// Spectral Sky-Dome Radiance", SIGGRAPH 2012). The state holds, per colour
// channel, nine distribution coefficients and a mean radiance; the sky
// texture node copies them into the node program. The channels are CIE X, Y
// and Z, which the kernel converts to RGB.

namespace vlt {

struct SkyModelState {
  double configs[11][9];  // channels 0, 1, 2 filled
  double radiances[11];   // channels 0, 1, 2 filled
  double turbidity;
  double solar_radius;  // radians
  double reserved_sky[11];  // neither filled nor read
  double reserved_sun[11];  // neither filled nor read
  double albedo;
  double elevation;  // solar elevation, radians
};

static_assert(sizeof(SkyModelState) == 136 * sizeof(double), "SkyModelState layout");

// Valid inputs: turbidity in [1, 10], albedo in [0, 1], elevation in
// [0, pi/2]. The table lookup clamps turbidity and elevation to those ranges
// (the sky node admits turbidities down to 0); the state records the values
// as given. Free with sky_model_state_free.
SkyModelState *sky_model_state_alloc(double turbidity, double albedo, double elevation);
void sky_model_state_free(SkyModelState *state);

}  // namespace vlt

#endif  // UTIL_SKY_MODEL_H
