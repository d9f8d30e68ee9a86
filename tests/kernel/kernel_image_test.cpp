// Image lookups over the CPU slot table: the filtering, extension and
// decoding rules on 4-texel images of every pixel kind, run on every
// instruction-set build.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernel/cases/surface_cases.h"

namespace {

using vlt::float4;

enum Kind { FLOAT4, BYTE4, HALF4, FLOAT, BYTE, HALF, KIND_COUNT };
const char *const kKindNames[KIND_COUNT] = {"float4", "byte4", "half4", "float", "byte", "half"};
const int kKindIds[KIND_COUNT] = {7, 1024 + 5, 2048 + 3, 3072 + 1, 4096 + 2, 5120 + 9};

// Raw texels (rotated per channel for the four-channel kinds) and what they
// decode to: bytes times the single-precision 1/255, halves by the bit rule.
const uint8_t kBytes[4] = {255, 128, 0, 64};
const uint16_t kHalves[4] = {0x3C00, 0x7BFF, 0x0000, 0x7C00};
const float kHalfValues[4] = {1.0f, 65504.0f, 0.000030517578f, 65536.0f};
const float kFloats[4] = {0.5f, 1.5f, -2.5f, 3.5f};

float ByteValue(int i) {
  return float(kBytes[i]) * 0.003921569f;
}

// Decoded texel i of a kind; four-channel kinds take channel c from raw
// entry (i + c) mod 4, so every channel differs.
float4 Decoded(Kind kind, int i) {
  float v[4];
  for (int c = 0; c < 4; c++) {
    int r = (i + c) % 4;
    switch (kind) {
      case FLOAT4: v[c] = kFloats[r] * float(c + 1); break;
      case BYTE4: v[c] = ByteValue(r); break;
      case HALF4: v[c] = kHalfValues[r]; break;
      case FLOAT: v[c] = c < 3 ? kFloats[i] : 1.0f; break;
      case BYTE: v[c] = c < 3 ? ByteValue(i) : 1.0f; break;
      default: v[c] = c < 3 ? kHalfValues[i] : 1.0f; break;
    }
  }
  return float4{v[0], v[1], v[2], v[3]};
}

// One image per kind, bound by name as the device binds them.
struct Images {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::vector<float4> float4s;
  std::vector<uint8_t> byte4s, bytes;
  std::vector<uint16_t> half4s, halves;
  std::vector<float> floats;

  Images(int width, int height, int interpolation, int extension) {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    const int n = width * height;
    for (int t = 0; t < n; t++) {
      int i = t % 4;
      for (int c = 0; c < 4; c++) {
        int r = (i + c) % 4;
        byte4s.push_back(kBytes[r]);
        half4s.push_back(kHalves[r]);
      }
      float4s.push_back(Decoded(FLOAT4, i));
      bytes.push_back(kBytes[i]);
      halves.push_back(kHalves[i]);
      floats.push_back(kFloats[i]);
    }
    void *data[KIND_COUNT] = {float4s.data(), byte4s.data(), half4s.data(),
                              floats.data(),  bytes.data(),  halves.data()};
    for (int k = 0; k < KIND_COUNT; k++) {
      char name[64];
      std::snprintf(name, sizeof(name), "__tex_image_%s_%d", kKindNames[k], kKindIds[k]);
      vlt::bind_kernel_array(*kg, name, data[k], width, height, 1, interpolation, extension);
    }
  }
};

bool SameBits(const float4 &a, const float4 &b) {
  return std::memcmp(&a, &b, sizeof(float4)) == 0;
}

std::string Show(const float4 &v) {
  char text[128];
  std::snprintf(text, sizeof(text), "(%.9g, %.9g, %.9g, %.9g)", v.x, v.y, v.z, v.w);
  return text;
}

// Runs one 2D lookup on every build; checks the others against SSE2 bit for
// bit and returns the SSE2 result.
float4 Lookup2d(const vlt::KernelContext *kg, int id, float x, float y) {
  float4 first{};
  bool have = false;
  for (const auto &build : SurfaceCaseBuilds()) {
    float4 r = build.second->lookup_2d(kg, id, x, y);
    if (!have) {
      first = r;
      have = true;
    }
    EXPECT_TRUE(SameBits(r, first)) << build.first << " " << Show(r) << " vs " << Show(first);
  }
  return first;
}

float4 Lookup3d(const vlt::KernelContext *kg, int id, float x, float y, float z, int interpolation) {
  float4 first{};
  bool have = false;
  for (const auto &build : SurfaceCaseBuilds()) {
    float4 r = interpolation < -100 ? build.second->lookup_3d(kg, id, x, y, z)
                                    : build.second->lookup_3d_interp(kg, id, x, y, z, interpolation);
    if (!have) {
      first = r;
      have = true;
    }
    EXPECT_TRUE(SameBits(r, first)) << build.first;
  }
  return first;
}

const int kSlotInterpolation = -1000;

float4 Weighted(Kind kind, const float w[4]) {
  float4 sum{0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    float4 d = Decoded(kind, i);
    sum.x += w[i] * d.x;
    sum.y += w[i] * d.y;
    sum.z += w[i] * d.z;
    sum.w += w[i] * d.w;
  }
  return sum;
}

void ExpectNear(const float4 &got, const float4 &want, const std::string &what) {
  const float *g = &got.x, *w = &want.x;
  for (int c = 0; c < 4; c++) {
    EXPECT_NEAR(g[c], w[c], 2e-6f * (1.0f + std::fabs(w[c]))) << what << " channel " << c;
  }
}

struct LookupCase {
  int interpolation;
  int extension;
  float x;
  // Weights of texels 0..3; all zero means a black result.
  float w[4];
};

const float kSixth = 1.0f / 6.0f, kTwoThirds = 2.0f / 3.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const LookupCase kLookupCases[] = {
    // Extension values other than 0, 1, 2 are black even inside.
    {1, 3, 0.375f, {0, 0, 0, 0}},
    {0, -1, 0.375f, {0, 0, 0, 0}},
    // Clip: the closed unit interval is inside, -0.0 too.
    {1, 2, 0.0f, {1, 0, 0, 0}},
    {1, 2, 1.0f, {0, 0, 0, 1}},
    {1, 2, -0.0f, {1, 0, 0, 0}},
    {1, 2, 1.0000001f, {0, 0, 0, 0}},
    {1, 2, -0.0001f, {0, 0, 0, 0}},
    {1, 2, kNaN, {0, 0, 0, 0}},
    // Closest repeat: truncation one lower below zero picks texel 2 at s = -1.
    {1, 0, -0.2499f, {0, 0, 0, 1}},
    {1, 0, -0.25f, {0, 0, 1, 0}},
    {1, 0, -0.5f, {0, 1, 0, 0}},
    {1, 0, 0.25f, {0, 1, 0, 0}},
    {1, 0, 1.0f, {1, 0, 0, 0}},
    // Closest extend.
    {1, 1, 1.0f, {0, 0, 0, 1}},
    {1, 1, 2.0f, {0, 0, 0, 1}},
    {1, 1, -1.0f, {1, 0, 0, 0}},
    // Linear: repeat at 0 blends the last and the first texel, extend does not.
    {0, 0, 0.0f, {0.5f, 0, 0, 0.5f}},
    {0, 1, 0.0f, {1, 0, 0, 0}},
    {0, 1, 0.375f, {0, 1, 0, 0}},
    // Cubic at a centre: the B-spline's 1/6, 2/3, 1/6; 3, 7 and -1 are cubic.
    {2, 1, 0.375f, {kSixth, kTwoThirds, kSixth, 0}},
    {3, 1, 0.375f, {kSixth, kTwoThirds, kSixth, 0}},
    {7, 1, 0.375f, {kSixth, kTwoThirds, kSixth, 0}},
    {-1, 1, 0.375f, {kSixth, kTwoThirds, kSixth, 0}},
    {2, 0, 0.125f, {kTwoThirds, kSixth, 0, kSixth}},
};

TEST(KernelImageLookup, TableOnEveryKind) {
  for (const LookupCase &c : kLookupCases) {
    Images images(4, 1, c.interpolation, c.extension);
    bool one_tap = false, black = true;
    for (float w : c.w) {
      one_tap = one_tap || w == 1.0f;
      black = black && w == 0.0f;
    }
    for (int k = 0; k < KIND_COUNT; k++) {
      std::string what = std::string(kKindNames[k]) + " interpolation " +
                         std::to_string(c.interpolation) + " extension " +
                         std::to_string(c.extension) + " x " + std::to_string(c.x);
      float4 got = Lookup2d(images.kg.get(), kKindIds[k], c.x, 0.5f);
      float4 want = Weighted(Kind(k), c.w);
      if (black) {
        EXPECT_TRUE(SameBits(got, float4{0, 0, 0, 0})) << what << ": " << Show(got);
      }
      else if (one_tap && c.interpolation == 1) {
        EXPECT_TRUE(SameBits(got, want)) << what << ": " << Show(got) << " want " << Show(want);
      }
      else {
        ExpectNear(got, want, what);
      }
    }
  }
}

TEST(KernelImageLookup, EmptySlotIsBlackInEveryMode) {
  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  for (int k = 0; k < KIND_COUNT; k++) {
    // Settings without data must not matter.
    vlt::KernelImageSlot &slot = kg->images[k == FLOAT4 ? kKindIds[k] + 1024
                                            : k == BYTE4 ? kKindIds[k] - 1024
                                                         : kKindIds[k]];
    for (int interpolation : {0, 1, 2}) {
      for (int extension : {0, 1, 2}) {
        slot.width = slot.height = slot.depth = 4;
        slot.interpolation = interpolation;
        slot.extension = extension;
        for (float x : {0.0f, 0.5f, 1.0f, -3.0f}) {
          float4 r = Lookup2d(kg.get(), kKindIds[k], x, 0.5f);
          EXPECT_TRUE(SameBits(r, float4{0, 0, 0, 0})) << kKindNames[k];
          r = Lookup3d(kg.get(), kKindIds[k], x, 0.5f, 0.5f, kSlotInterpolation);
          EXPECT_TRUE(SameBits(r, float4{0, 0, 0, 0})) << kKindNames[k];
        }
      }
    }
  }
}

TEST(KernelImageLookup, DecodesBytesAndHalvesByTheirRules) {
  Images images(4, 1, 1, 1);
  const float bytes[4] = {1.0f, 0.50196081f, 0.0f, 0.25098041f};
  for (int i = 0; i < 4; i++) {
    float x = (float(i) + 0.5f) / 4.0f;
    float4 b = Lookup2d(images.kg.get(), kKindIds[BYTE], x, 0.5f);
    EXPECT_EQ(b.x, bytes[i]) << i;
    EXPECT_EQ(b.w, 1.0f);
    float4 h = Lookup2d(images.kg.get(), kKindIds[HALF], x, 0.5f);
    EXPECT_EQ(h.x, kHalfValues[i]) << i;
    EXPECT_EQ(h.w, 1.0f);
    float4 h4 = Lookup2d(images.kg.get(), kKindIds[HALF4], x, 0.5f);
    EXPECT_EQ(h4.y, kHalfValues[(i + 1) % 4]) << i;
  }
}

TEST(KernelImageLookup, VolumesFollowThePlaneRulesOnThreeAxes) {
  Images plane(4, 1, 0, 0);
  // Depth 1 gives the 2D result for any z: exactly with closest.
  for (int interpolation : {1, 0, 2}) {
    for (int extension : {0, 1}) {
      for (vlt::KernelImageSlot &slot : plane.kg->images) {
        if (slot.data) {
          slot.interpolation = interpolation;
          slot.extension = extension;
        }
      }
      for (int k = 0; k < KIND_COUNT; k++) {
        for (float z : {0.0f, 0.3f, 7.0f, -2.0f}) {
          float4 flat = Lookup2d(plane.kg.get(), kKindIds[k], 0.3f, 0.5f);
          float4 deep = Lookup3d(plane.kg.get(), kKindIds[k], 0.3f, 0.5f, z, kSlotInterpolation);
          if (interpolation == 1) {
            EXPECT_TRUE(SameBits(flat, deep)) << kKindNames[k];
          }
          else {
            ExpectNear(deep, flat, kKindNames[k]);
          }
        }
      }
    }
  }

  // 4 x 3 x 5 floats numbered by their element index.
  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  std::vector<float> volume(4 * 3 * 5);
  for (size_t i = 0; i < volume.size(); i++) {
    volume[i] = float(i);
  }
  const int id = 3072 + 4;
  vlt::bind_kernel_array(*kg, "__tex_image_float_3076", volume.data(), 4, 3, 5, 2, 0);
  const float x = 1.5f / 4, y = 2.5f / 3, z = 3.5f / 5;
  EXPECT_EQ(Lookup3d(kg.get(), id, x, y, z, 1).x, 45.0f);
  // The argument overrides the slot's cubic setting; 3 and -1 are cubic.
  float4 linear = Lookup3d(kg.get(), id, x, y, z, 0);
  EXPECT_NEAR(linear.x, 45.0f, 1e-4f);
  float4 cubic = Lookup3d(kg.get(), id, x, y, z, kSlotInterpolation);
  for (int interpolation : {2, 3, -1}) {
    EXPECT_TRUE(SameBits(Lookup3d(kg.get(), id, x, y, z, interpolation), cubic));
  }
  // Linear at texel centres in x and y; repeat at z = 0 blends the last
  // slice with the first.
  float4 seam = Lookup3d(kg.get(), id, x, y, 0.0f, 0);
  EXPECT_NEAR(seam.x, 0.5f * (9.0f + 4 * 12 + 9.0f), 1e-4f);

  // Clip: z just past 1 is outside.
  kg->images[3076].extension = 2;
  EXPECT_TRUE(SameBits(Lookup3d(kg.get(), id, x, y, 1.0000001f, 1), float4{0, 0, 0, 0}));
  EXPECT_EQ(Lookup3d(kg.get(), id, x, y, 1.0f, 1).x, 4 * (3 * 4 + 2) + 1.0f);
}

TEST(KernelImageLookup, RepeatOnAVolumeFourDeepBlendsTheOuterSlices) {
  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  // One texel per slice: slice values 1, 2, 4, 8.
  float slices[4] = {1, 2, 4, 8};
  vlt::bind_kernel_array(*kg, "__tex_image_float_3080", slices, 1, 1, 4, 0, 0);
  EXPECT_EQ(Lookup3d(kg.get(), 3080, 0.5f, 0.5f, 0.0f, kSlotInterpolation).x, 4.5f);
}

// Hostile coordinates never leave the texel arrays (the sanitizer build
// checks the reads) and, with repeat and extend, give finite values.
TEST(KernelImageLookup, NanAndHugeCoordinatesStayInside) {
  const float hostile[] = {kNaN, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 3e9f};
  for (int interpolation : {0, 1, 2}) {
    for (int extension : {0, 1, 2}) {
      Images images(4, 1, interpolation, extension);
      for (int k = 0; k < KIND_COUNT; k++) {
        for (float a : hostile) {
          for (float b : {0.5f, a}) {
            float4 r = Lookup2d(images.kg.get(), kKindIds[k], a, b);
            float4 v = Lookup3d(images.kg.get(), kKindIds[k], b, a, a, kSlotInterpolation);
            if (extension != 2) {
              EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.w)) << kKindNames[k] << " " << a;
              EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.w)) << kKindNames[k] << " " << a;
            }
          }
        }
      }
    }
  }
}

}  // namespace
