#include "lumo/rgbm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lumo {
namespace {

vlt::float4 Encoded(float r, float g, float b) {
  vlt::float4 t{r, g, b, 0.5f};
  EncodeRgbmTexel(&t);
  return t;
}

// The 8-bit value the PNG writer stores.
float Quantize(float v) { return std::round(std::min(std::max(v, 0.0f), 1.0f) * 255.0f) / 255.0f; }

TEST(RgbmTest, KnownTexels) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float r, g, b;
    int alpha_byte;   // round(a * 255)
    float expect[3];  // stored colour channels
  };
  const float white = 0.35355338f / (91.0f / 255.0f);  // 0.99073
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, 254, {0.0f, 0.0f, 0.0f}},
      {1.0f, 1.0f, 1.0f, 164, {white, white, white}},
      {8.0f, 8.0f, 8.0f, 1, {255.0f / 254.0f, 255.0f / 254.0f, 255.0f / 254.0f}},
      // Brighter than the coding reaches: the multiplier saturates and the
      // colour goes past 1, for the 8-bit file to clip.
      {100.0f, 0.0f, 0.0f, 1, {std::sqrt(100.0f / 8.0f) * 255.0f / 254.0f, 0.0f, 0.0f}},
      // The multiplier comes from the brightest channel.
      {0.0f, 1.0f, 0.0f, 164, {0.0f, white, 0.0f}},
      {0.0f, 0.0f, 1.0f, 164, {0.0f, 0.0f, white}},
      // Negative and NaN channels count as black instead of poisoning the PNG.
      {-1.0f, 1.0f, 1.0f, 164, {0.0f, white, white}},
      {kNaN, kNaN, kNaN, 254, {0.0f, 0.0f, 0.0f}},
      {1.0f, kNaN, -0.0f, 164, {white, 0.0f, 0.0f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "colour " << c.r << " " << c.g << " " << c.b);
    const vlt::float4 t = Encoded(c.r, c.g, c.b);
    EXPECT_NEAR(t.w, c.alpha_byte / 255.0f, 1e-7f);
    EXPECT_EQ(std::round(t.w * 255.0f), c.alpha_byte);
    for (int k = 0; k < 3; ++k) {
      ASSERT_FALSE(std::isnan(t[k]));
      EXPECT_NEAR(t[k], c.expect[k], 2e-6f) << "channel " << k;
    }
  }
  const vlt::float4 white_decoded = DecodeRgbmTexel(Encoded(1.0f, 1.0f, 1.0f));
  EXPECT_NEAR(white_decoded.x, 1.0f, 1e-6f);
  EXPECT_NEAR(white, 0.99073f, 1e-5f);
}

// Every coded texel must survive the 8-bit file: the multiplier is an exact
// byte in [1, 254] and the colour comes back within one 8-bit step of its
// square root, up to the brightest colour the coding holds.
TEST(RgbmTest, RoundTripThroughEightBits) {
  std::vector<float> levels = {0.0f, 1e-7f, 1e-4f, 0.001f, 0.01f, 0.05f, 0.2f, 0.5f,
                               0.99f, 1.0f, 1.5f, 3.0f, 7.9f, 8.0f, 8.5f, 20.0f};
  for (int i = 0; i <= 200; ++i) levels.push_back(8.5f * i / 200.0f);
  const float max_v = 254.0f / 255.0f;
  for (float r : levels) {
    for (float g : {0.0f, 0.3f, 2.0f, 9.0f}) {
      const float b = r * 0.5f;
      SCOPED_TRACE(testing::Message() << "colour " << r << " " << g << " " << b);
      const vlt::float4 t = Encoded(r, g, b);
      const float alpha_bytes = t.w * 255.0f;
      EXPECT_NEAR(alpha_bytes, std::round(alpha_bytes), 1e-4f);
      EXPECT_GE(std::round(alpha_bytes), 1.0f);
      EXPECT_LE(std::round(alpha_bytes), 254.0f);

      const vlt::float4 q{Quantize(t.x), Quantize(t.y), Quantize(t.z), Quantize(t.w)};
      const vlt::float4 d = DecodeRgbmTexel(q);
      const float c[3] = {r, g, b};
      for (int k = 0; k < 3; ++k) {
        const float v = std::min(std::sqrt(c[k] / 8.0f), max_v);
        EXPECT_NEAR(std::sqrt(d[k] / 8.0f), v, 0.5f / 255.0f + 1e-6f) << "channel " << k;
      }
      // Without the 8-bit step the coding is exact.
      const vlt::float4 exact = DecodeRgbmTexel(t);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(exact[k], c[k], 1e-5f * std::max(1.0f, c[k])) << "channel " << k;
      }
    }
  }
}

TEST(RgbmTest, WholeImageAndOldForm) {
  Image<vlt::float4> image(2, 1);
  image[0] = vlt::float4{0.5f, 0.25f, 1.0f, 0.5f};
  image[1] = vlt::float4{1.0f, 0.0f, 0.2f, 0.0f};
  DecodeOldRgbm(4.0f, &image);
  // colour = scale * a * rgb, alpha cleared
  EXPECT_FLOAT_EQ(image[0].x, 1.0f);
  EXPECT_FLOAT_EQ(image[0].y, 0.5f);
  EXPECT_FLOAT_EQ(image[0].z, 2.0f);
  EXPECT_EQ(image[0].w, 0.0f);
  EXPECT_EQ(image[1].x, 0.0f);
  EXPECT_EQ(image[1].z, 0.0f);
  EXPECT_EQ(image[1].w, 0.0f);

  EncodeRgbm(&image);
  // By hand: v = sqrt((1, 0.5, 2) / 8) = (0.35355, 0.25, 0.5); m = 0.5 rounds
  // up to 128/255, so the texel is v * 255/128 with alpha 127/255.
  EXPECT_NEAR(image[0].x, 0.35355339f * 255.0f / 128.0f, 1e-6f);
  EXPECT_NEAR(image[0].y, 0.25f * 255.0f / 128.0f, 1e-6f);
  EXPECT_NEAR(image[0].z, 0.5f * 255.0f / 128.0f, 1e-6f);
  EXPECT_NEAR(image[0].w, 127.0f / 255.0f, 1e-7f);
  // Black keeps the smallest multiplier, 1/255: bytes (0, 0, 0, 254).
  EXPECT_EQ(image[1].x, 0.0f);
  EXPECT_EQ(image[1].y, 0.0f);
  EXPECT_EQ(image[1].z, 0.0f);
  EXPECT_NEAR(image[1].w, 254.0f / 255.0f, 1e-7f);
  const vlt::float4 expect0 = Encoded(1.0f, 0.5f, 2.0f);
  const vlt::float4 expect1 = Encoded(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(image[0][k], expect0[k]);
    EXPECT_EQ(image[1][k], expect1[k]);
  }
}

}  // namespace
}  // namespace lumo
