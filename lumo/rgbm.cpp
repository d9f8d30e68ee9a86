#include "lumo/rgbm.h"

#include <cmath>

namespace lumo {

namespace {

// Float constants as the lightmap readers expect them: 1/sqrt(8), 1/255 and
// 254/255 rounded to single precision.
constexpr float kInvSqrt8 = 0.35355338f;
constexpr float kMinMultiplier = 0.003921569f;
constexpr float kMaxMultiplier = 0.99607843f;

// sqrt of a negative or NaN channel would poison the texel; light is never
// negative, so both count as black.
inline float NonNegative(float c) { return c > 0.0f ? c : 0.0f; }

}  // namespace

void EncodeRgbmTexel(vlt::float4 *texel) {
  const float vr = std::sqrt(NonNegative(texel->x)) * kInvSqrt8;
  const float vg = std::sqrt(NonNegative(texel->y)) * kInvSqrt8;
  const float vb = std::sqrt(NonNegative(texel->z)) * kInvSqrt8;
  float m = vr > vg ? vr : vg;
  if (!(m > vb)) m = vb;
  if (!(m > kMinMultiplier)) {
    m = kMinMultiplier;
  } else if (m >= kMaxMultiplier) {
    m = kMaxMultiplier;
  }
  // A multiple of 1/255 that is at least m, so rgb stays within [0, 1].
  const float t = std::ceil(m * 255.0f);
  m = t * kMinMultiplier;
  const float k = 1.0f / m;
  texel->x = k * vr;
  texel->y = k * vg;
  texel->z = k * vb;
  texel->w = 1.0f - m;
}

void EncodeRgbm(Image<vlt::float4> *image) {
  const size_t n = image->size();
  vlt::float4 *pixels = image->pixels();
  for (size_t i = 0; i < n; ++i) EncodeRgbmTexel(&pixels[i]);
}

vlt::float4 DecodeRgbmTexel(const vlt::float4 &texel) {
  const float m = 1.0f - texel.w;
  const float r = texel.x * m;
  const float g = texel.y * m;
  const float b = texel.z * m;
  return vlt::float4{8.0f * r * r, 8.0f * g * g, 8.0f * b * b, 1.0f};
}

void DecodeOldRgbm(float input_scale, Image<vlt::float4> *image) {
  const size_t n = image->size();
  vlt::float4 *pixels = image->pixels();
  for (size_t i = 0; i < n; ++i) {
    vlt::float4 &p = pixels[i];
    const float k = input_scale * p.w;
    p.x = k * p.x;
    p.y = k * p.y;
    p.z = k * p.z;
    p.w = 0.0f;
  }
}

}  // namespace lumo
