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

#include "cases/surface_cases.h"
#include "opencl_context.h"
#include "render/image.h"

namespace {

using vlt::float4;

// Samples small images through the CPU lookups and checks each result against a colour worked out
// from the same raw texel tables. Images stores those texels in all six kinds and binds them to a
// zeroed KernelContext; Lookup2d and Lookup3d read them through OnEveryBuild, while Weighted
// blends Decoded texels by the weights of a kLookupCases row. Black and single-texel results are
// compared by bits, blends within a tolerance. The last test packs the rows OpenCL can express
// into shared arrays and runs them in one launch. Kind indexes the name, id and data arrays, so
// their orders must agree.
enum Kind { FLOAT4, BYTE4, HALF4, FLOAT, BYTE, HALF, KIND_COUNT };
const char *const kKindNames[KIND_COUNT] = {"float4", "byte4", "half4", "float", "byte", "half"};
// Each kind has its own block of 1024 ids in the order of Kind: 4096 + 2 is BYTE, enumerator 4.
// The offsets inside the blocks all differ, so a lookup that went to another kind's block would
// find no bound image there.
const int kKindIds[KIND_COUNT] = {7, 1024 + 5, 2048 + 3, 3072 + 1, 4096 + 2, 5120 + 9};

// Raw texels (rotated per channel for the four-channel kinds) and what they
// decode to: bytes times the single-precision 1/255, halves by the bit rule.
const uint8_t kBytes[4] = {255, 128, 0, 64};
const uint16_t kHalves[4] = {0x3C00, 0x7BFF, 0x0000, 0x7C00};
// The bit rule has no special exponents: 0x0000 has exponent field 0 and gives 2^(0 - 15) =
// 0.000030517578 instead of zero, and 0x7C00 has field 31 and gives 2^(31 - 15) = 65536 instead of
// infinity. Every expected value is therefore finite.
const float kHalfValues[4] = {1.0f, 65504.0f, 0.000030517578f, 65536.0f};
const float kFloats[4] = {0.5f, 1.5f, -2.5f, 3.5f};

// Multiplies by the rounded reciprocal, not divides by 255, because some results are compared bit
// for bit and a division may round differently.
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
      // The factor c + 1 makes the channels differ by more than rotation: texel 1 decodes to (1.5,
      // -5, 10.5, 2).
      case FLOAT4: v[c] = kFloats[r] * float(c + 1); break;
      case BYTE4: v[c] = ByteValue(r); break;
      case HALF4: v[c] = kHalfValues[r]; break;
      // Single-channel kinds spread their value over x, y and z and set w to 1, so a texel that
      // was read can be told from black, whose w is 0.
      case FLOAT: v[c] = c < 3 ? kFloats[i] : 1.0f; break;
      case BYTE: v[c] = c < 3 ? ByteValue(i) : 1.0f; break;
      default: v[c] = c < 3 ? kHalfValues[i] : 1.0f; break;
    }
  }
  return float4{v[0], v[1], v[2], v[3]};
}

// One image per kind, bound by name as the device binds them.
struct Images {
  // Holding the context by unique_ptr also stops Images from being copied, which matters because
  // the pointers handed to the binds are those of its own vectors.
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::vector<float4> float4s;
  std::vector<uint8_t> byte4s, bytes;
  std::vector<uint16_t> half4s, halves;
  std::vector<float> floats;

  Images(int width, int height, int interpolation, int extension) {
    // Must come before the binds: slots that are not bound below keep null data, which the tests
    // use to tell bound slots from empty ones.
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
    // Taken after the loop has filled the vectors, since push_back may move their storage. The
    // entries follow the order of Kind, because k also picks the name and id below.
    void *data[KIND_COUNT] = {float4s.data(), byte4s.data(), half4s.data(),
                              floats.data(),  bytes.data(),  halves.data()};
    for (int k = 0; k < KIND_COUNT; k++) {
      char name[64];
      // The id is part of the name, for example "__tex_image_byte4_1029", and has to be the id
      // that the lookups pass later.
      std::snprintf(name, sizeof(name), "__tex_image_%s_%d", kKindNames[k], kKindIds[k]);
      vlt::bind_kernel_array(*kg, name, data[k], width, height, 1, interpolation, extension);
    }
  }
};

// Stricter than ==: 0.0 and -0.0 count as different, so a black result must be positive zero in
// all four channels.
bool SameBits(const float4 &a, const float4 &b) {
  return std::memcmp(&a, &b, sizeof(float4)) == 0;
}

std::string Show(const float4 &v) {
  char text[128];
  // Nine significant digits are enough to tell any two floats apart, so a mismatch in the last bit
  // shows in the message.
  std::snprintf(text, sizeof(text), "(%.9g, %.9g, %.9g, %.9g)", v.x, v.y, v.z, v.w);
  return text;
}

float4 Lookup2d(const vlt::KernelContext *kg, int id, float x, float y) {
  return OnEveryBuild([&](const SurfaceCaseEntries &e) { return e.lookup_2d(kg, id, x, y); });
}

// kSlotInterpolation takes the slot's interpolation.
float4 Lookup3d(const vlt::KernelContext *kg, int id, float x, float y, float z, int interpolation);

// Has to stay outside the interpolation values that tests pass on purpose; -1, for one, is passed
// as a cubic mode.
const int kSlotInterpolation = -1000;

float4 Lookup3d(const vlt::KernelContext *kg, int id, float x, float y, float z, int interpolation) {
  return OnEveryBuild([&](const SurfaceCaseEntries &e) {
    return interpolation == kSlotInterpolation ? e.lookup_3d(kg, id, x, y, z)
                                               : e.lookup_3d_interp(kg, id, x, y, z, interpolation);
  });
}

// Stays exact where the tests compare bits: all decoded values are finite, so a zero weight adds a
// zero, and with a single weight of 1 the sum is that texel unchanged. All-zero weights give
// positive zeros, w included.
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
    // The tolerance is absolute near zero and relative for large values: 2e-6 for a wanted 0, but
    // about 0.13 for the half value 65536.
    EXPECT_NEAR(g[c], w[c], 2e-6f * (1.0f + std::fabs(w[c]))) << what << " channel " << c;
  }
}

// One row of the table for an image four texels wide and one high; y is fixed at 0.5 by the tests.
// Interpolation 0 is linear, 1 closest and other values cubic; extension 0 repeats, 1 extends and
// 2 clips.
struct LookupCase {
  int interpolation;
  int extension;
  float x;
  // Weights of texels 0..3; all zero means a black result.
  float w[4];
};

const float kSixth = 1.0f / 6.0f, kTwoThirds = 2.0f / 3.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Texel i has its centre at (i + 0.5) / 4, so 0.375 is the centre of texel 1. Closest repeat at x
// = -0.25 gives s = -1, one lower is -2, which wraps to texel 2. Linear at x = 0 lies at -0.5,
// halfway between texels -1 and 0, and repeat turns -1 into 3.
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
    // one_tap means that some weight is exactly 1, black that all are zero.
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
        // Plausible sizes and modes are set while data stays null from the memset, so black can
        // come only from the missing data.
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
  // Written as literals, not taken from ByteValue, so the decoding is checked against independent
  // numbers: 128 / 255 = 0.50196081.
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
    // Channel y of texel i comes from raw entry i + 1, so texel 3 wraps round to entry 0.
    EXPECT_EQ(h4.y, kHalfValues[(i + 1) % 4]) << i;
  }
}

TEST(KernelImageLookup, VolumesFollowThePlaneRulesOnThreeAxes) {
  Images plane(4, 1, 0, 0);
  // Depth 1 gives the 2D result for any z: exactly with closest.
  for (int interpolation : {1, 0, 2}) {
    for (int extension : {0, 1}) {
      for (vlt::KernelImageSlot &slot : plane.kg->images) {
        // Changes the six bound slots in place, so the image need not be rebuilt for each mode;
        // empty slots are passed over.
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
            // With one slice, filtering along z blends that slice with itself; the weights add up
            // to 1 only within rounding, hence the tolerance.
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
    // Element (x, y, z) sits at x + 4 * (y + 3 * z), so a returned value names the texel that was
    // read.
    volume[i] = float(i);
  }
  const int id = 3072 + 4;
  vlt::bind_kernel_array(*kg, "__tex_image_float_3076", volume.data(), 4, 3, 5, 2, 0);
  const float x = 1.5f / 4, y = 2.5f / 3, z = 3.5f / 5;
  // The coordinates are the centre of texel (1, 2, 3): 1 + 4 * (2 + 3 * 3) = 45. The slot is bound
  // as cubic with repeat, so an exact 45 also shows that the argument 1 was used.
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
  // Texel (1, 2) is element 9 in the first slice and 4 * 12 + 9 = 57 in the last, so the even
  // blend is 33.
  EXPECT_NEAR(seam.x, 0.5f * (9.0f + 4 * 12 + 9.0f), 1e-4f);

  // Clip: z just past 1 is outside.
  kg->images[3076].extension = 2;
  EXPECT_TRUE(SameBits(Lookup3d(kg.get(), id, x, y, 1.0000001f, 1), float4{0, 0, 0, 0}));
  // z = 1 is still inside and clamps to the last slice, 4, giving element 57.
  EXPECT_EQ(Lookup3d(kg.get(), id, x, y, 1.0f, 1).x, 4 * (3 * 4 + 2) + 1.0f);
}

TEST(KernelImageLookup, RepeatOnAVolumeFourDeepBlendsTheOuterSlices) {
  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext);
  std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
  // One texel per slice: slice values 1, 2, 4, 8.
  float slices[4] = {1, 2, 4, 8};
  vlt::bind_kernel_array(*kg, "__tex_image_float_3080", slices, 1, 1, 4, 0, 0);
  // z = 0 lies halfway between the last and first slices: (8 + 1) / 2 = 4.5. With powers of two no
  // other pair of slices has that mean.
  EXPECT_EQ(Lookup3d(kg.get(), 3080, 0.5f, 0.5f, 0.0f, kSlotInterpolation).x, 4.5f);
}

// Hostile coordinates never leave the texel arrays (the sanitizer build
// checks the reads) and, with repeat and extend, give finite values.
TEST(KernelImageLookup, NanAndHugeCoordinatesStayInside) {
  // Besides NaN and the infinities, 3e9 is included because it is just beyond the range of a
  // 32-bit int.
  const float hostile[] = {kNaN, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 3e9f};
  for (int interpolation : {0, 1, 2}) {
    for (int extension : {0, 1, 2}) {
      Images images(4, 1, interpolation, extension);
      for (int k = 0; k < KIND_COUNT; k++) {
        for (float a : hostile) {
          // Tries the bad value first beside a normal coordinate, then on every axis.
          for (float b : {0.5f, a}) {
            float4 r = Lookup2d(images.kg.get(), kKindIds[k], a, b);
            float4 v = Lookup3d(images.kg.get(), kKindIds[k], b, a, a, kSlotInterpolation);
            // Clip results are not checked for value, but the lookups still run so that their
            // reads are exercised.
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

#ifdef LUMO_HAVE_OPENCL

// The lookups of the OpenCL form read the packed arrays and their info
// entries, as the image manager packs them for OpenCL: float4 ids from 0,
// byte4 ids from 1024. The flags keep closest or not and the extension, so
// the rows of the table that use only those run here.
const char *const kLookupKernel = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void image_lookup_cases(__constant KernelConstants *data, __global const float4 *query,
                                 __global float4 *out KERNEL_ARRAYS)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int i = (int)get_global_id(0);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  out[i] = image_lookup_2d(&kg, (int)query[i].x, query[i].y, query[i].z);
}
)";

TEST(KernelImageLookup, PackedFloat4AndByte4RowsOnOpenCL) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  std::string log;
  cl_program program = cl.Build(kLookupKernel, "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;

  // One image of each kind per row of the table, packed one after another.
  std::vector<float4> float4s;
  std::vector<uint8_t> byte4s;
  // Each entry holds width, height, first texel and flags. Entries left at zero stand for ids
  // without an image.
  std::vector<vlt::uint4> info(4096, vlt::uint4{0, 0, 0, 0});
  std::vector<float4> queries, want;
  std::vector<bool> exact;
  int row = 0;
  for (const LookupCase &c : kLookupCases) {
    if (c.extension < 0 || c.extension > 2 || (c.interpolation != 0 && c.interpolation != 1)) {
      continue;
    }
    vlt::ImageManager::ImageRecord record{};
    record.interpolation = c.interpolation;
    record.extension = c.extension;
    const uint flags = vlt::ImageManager::packed_image_flags(record);
    // The offset counts texels and is read before this row's texels are appended: the second row
    // starts at texel 4 in both arrays, though byte4s then holds 16 bytes. Rows must stay below
    // 1024, where the byte4 ids begin.
    info[row] = vlt::uint4{4, 1, uint(float4s.size()), flags};
    info[1024 + row] = vlt::uint4{4, 1, uint(byte4s.size() / 4), flags};
    for (int i = 0; i < 4; i++) {
      float4s.push_back(Decoded(FLOAT4, i));
      for (int ch = 0; ch < 4; ch++) {
        byte4s.push_back(kBytes[(i + ch) % 4]);
      }
    }
    const bool black = c.w[0] == 0 && c.w[1] == 0 && c.w[2] == 0 && c.w[3] == 0;
    // Closest and black rows must match by bits; the remaining linear rows get the tolerance.
    const bool one_tap = c.interpolation == 1 || black;
    for (int id : {row, 1024 + row}) {
      // The id travels as a float, which is exact for numbers this small, and the kernel casts it
      // back to int.
      queries.push_back(float4{float(id), c.x, 0.5f, 0});
      want.push_back(Weighted(id < 1024 ? FLOAT4 : BYTE4, c.w));
      exact.push_back(one_tap);
    }
    row++;
  }
  // An id with no image reads black.
  queries.push_back(float4{float(row), 0.5f, 0.5f, 0});
  want.push_back(float4{0, 0, 0, 0});
  exact.push_back(true);

  cl_int err;
  auto buffer = [&](size_t bytes, const void *host) {
    // OpenCL rejects buffers of size zero, so an array without data gets these 16 zero bytes
    // instead.
    static const char dummy[16] = {};
    return clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes ? bytes : 16,
                          const_cast<void *>(bytes ? host : dummy), &err);
  };
  vlt::KernelConstants constants;
  std::memset(&constants, 0, sizeof(constants));
  cl_mem data = buffer(sizeof(constants), &constants);
  cl_mem query = buffer(queries.size() * sizeof(float4), queries.data());
  cl_mem out = clCreateBuffer(cl.context, CL_MEM_WRITE_ONLY, queries.size() * sizeof(float4),
                              nullptr, &err);
  std::vector<cl_mem> arrays;
// Expands once for each entry of KERNEL_ARRAYS, so the buffers come out in the same order as the
// kernel's parameters, which are generated from the same list. Arrays other than the three named
// here get the dummy.
#define KERNEL_ARRAY(type, name) \
  arrays.push_back(std::string(#name) == "tex_image_float4_packed" \
                       ? buffer(float4s.size() * sizeof(float4), float4s.data()) \
                   : std::string(#name) == "tex_image_byte4_packed" \
                       ? buffer(byte4s.size(), byte4s.data()) \
                   : std::string(#name) == "tex_image_packed_info" \
                       ? buffer(info.size() * sizeof(vlt::uint4), info.data()) \
                       : buffer(0, nullptr));
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  cl_kernel kernel = clCreateKernel(program, "image_lookup_cases", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The argument order must follow the kernel's signature: data, query, out, then the arrays.
  int narg = 0;
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &data);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &query);
  clSetKernelArg(kernel, narg++, sizeof(cl_mem), &out);
  for (cl_mem &m : arrays) {
    ASSERT_EQ(clSetKernelArg(kernel, narg++, sizeof(cl_mem), &m), CL_SUCCESS);
  }
  size_t global = queries.size();
  ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr,
                                   nullptr),
            CL_SUCCESS);
  std::vector<float4> got(queries.size());
  ASSERT_EQ(clEnqueueReadBuffer(cl.queue, out, CL_TRUE, 0, got.size() * sizeof(float4),
                                got.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  for (size_t i = 0; i < got.size(); i++) {
    std::string what = "id " + std::to_string(int(queries[i].x)) + " x " +
                       std::to_string(queries[i].y);
    if (exact[i]) {
      EXPECT_TRUE(SameBits(got[i], want[i])) << what << ": " << Show(got[i]);
    }
    else {
      ExpectNear(got[i], want[i], what);
    }
  }
  clReleaseKernel(kernel);
  for (cl_mem m : arrays) clReleaseMemObject(m);
  clReleaseMemObject(data);
  clReleaseMemObject(query);
  clReleaseMemObject(out);
  clReleaseProgram(program);
}

#endif

}  // namespace
