// The image texture sampler and the projections of the image, box and
// environment nodes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "cases/node_program.h"
#include "cases/shading_point_view.h"
#include "cases/surface_cases.h"

namespace {

using vlt::float2;
using vlt::float3;
using vlt::float4;

// A kernel context with two image slots of one texel each, a float one (id 3) and a byte one (id
// 1030). The slots are bound by the addresses of f4 and b4, so keep the object in place while its
// context is in use.
struct OneTexel {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  float4 f4;
  unsigned char b4[4];
  OneTexel(float4 colour, const unsigned char bytes[4]) : f4(colour) {
    // Clear first: done after the binds, this would wipe them out.
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memcpy(b4, bytes, 4);
    vlt::bind_kernel_array(*kg, "__tex_image_float4_003", &f4, 1, 1, 1, 1, 1);
    vlt::bind_kernel_array(*kg, "__tex_image_byte4_1030", b4, 1, 1, 1, 1, 1);
  }
  // (0.5, 0.5) is the centre of the only texel, so the texel's own value is expected back.
  float4 Sample(int id, int srgb, int use_alpha) {
    return OnEveryBuild([&](const SurfaceCaseEntries &e) {
      return e.texture_sample(kg.get(), id, 0.5f, 0.5f, srgb, use_alpha);
    });
  }
};

TEST(KernelTextureSample, UnpremultipliesOnlyWhenAlphaIsLinked) {
  const unsigned char none[4] = {0, 0, 0, 0};
  OneTexel grey(float4{0.25f, 0.25f, 0.25f, 0.5f}, none);
  float4 linked = grey.Sample(3, 0, 1);
  // 0.25 / 0.5 = 0.5 for the colour, while alpha itself stays 0.5.
  EXPECT_EQ(linked.x, 0.5f);
  EXPECT_EQ(linked.z, 0.5f);
  EXPECT_EQ(linked.w, 0.5f);
  float4 unlinked = grey.Sample(3, 0, 0);
  EXPECT_EQ(unlinked.x, 0.25f);
  EXPECT_EQ(unlinked.w, 0.5f);

  // Byte slots limit the un-premultiplied colour to one, float slots not.
  const unsigned char bytes[4] = {204, 51, 51, 128};
  OneTexel red(float4{0.8f, 0.2f, 0.2f, 0.5f}, bytes);
  // 204 / 128 is about 1.59 and is cut to 1. Green is 51 / 128, as the 255 of both bytes cancels
  // out.
  float4 b = red.Sample(1030, 0, 1);
  EXPECT_EQ(b.x, 1.0f);
  EXPECT_NEAR(b.y, 51.0f / 128.0f, 1e-6f);
  float4 f = red.Sample(3, 0, 1);
  EXPECT_NEAR(f.x, 1.6f, 1e-6f);
  EXPECT_NEAR(f.y, 0.4f, 1e-6f);
  EXPECT_NEAR(f.z, 0.4f, 1e-6f);

  // Alpha 0 and 1 divide nothing; sRGB leaves alpha alone.
  OneTexel clear(float4{0.04f, 1.0f, 0.5f, 0.0f}, none);
  // 0.04 lies below the sRGB threshold of 0.04045, so the linear segment applies: a plain product
  // with 1 / 12.92.
  float4 s = clear.Sample(3, 1, 1);
  EXPECT_EQ(s.x, 0.04f * 0.07739938f);
  EXPECT_NEAR(s.y, 1.0f, 1e-5f);
  EXPECT_NEAR(s.z, 0.2140411f, 1e-4f);
  EXPECT_EQ(s.w, 0.0f);
}

TEST(KernelTextureSample, ProjectionsOfImageAndEnvironment) {
  // Image projection 0 takes x and y and ignores z. For projections 2 and 3 the point (0.5, 0.5,
  // 0.5) is the centre, which has no direction, and gives (0, 0). The environment case with z = 3
  // shows that directions need not have unit length.
  struct UvCase {
    bool environment;
    unsigned projection;
    float3 p;
    float2 uv;
  } cases[] = {
      {false, 0, {0.3f, 0.7f, 9.0f}, {0.3f, 0.7f}},
      {false, 2, {0.5f, 0.5f, 1.0f}, {0.0f, 1.0f}},
      {false, 2, {0.5f, 0.5f, 0.5f}, {0.0f, 0.0f}},
      {false, 3, {0.5f, 0.5f, 0.5f}, {0.0f, 0.0f}},
      {true, 0, {1.0f, 0.0f, 0.0f}, {0.5f, 0.5f}},
      {true, 0, {0.0f, 0.0f, 3.0f}, {0.5f, 1.0f}},
      {true, 1, {0.0f, 1.0f, 0.0f}, {0.5f, 0.5f}},
  };
  for (const UvCase &c : cases) {
    float2 uv = OnEveryBuild([&](const SurfaceCaseEntries &e) {
      return c.environment ? e.environment_uv(c.p, c.projection)
                           : e.image_projection_uv(c.p, c.projection);
    });
    EXPECT_NEAR(uv.x, c.uv.x, 1e-6f) << c.environment << " " << c.projection;
    EXPECT_NEAR(uv.y, c.uv.y, 1e-6f) << c.environment << " " << c.projection;
  }
}

TEST(KernelTextureSample, BoxWeightsByTheFirstRuleThatHolds) {
  struct BoxCase {
    // Neither sign nor length matters: (0, -2, 0) puts the whole weight on Y.
    float3 N;
    float blend;
    float3 w;
  } cases[] = {
      {{0, 0, 1}, 0.0f, {0, 0, 1}},
      // Equal faces without blending fall to the X face.
      {{1, 1, 1}, 0.0f, {1, 0, 0}},
      // Full blending of equal faces: a third each.
      {{1, 1, 1}, 1.0f, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      // X and Y blend half and half.
      {{1, 1, 0}, 0.5f, {0.5f, 0.5f, 0}},
      {{0, -2, 0}, 0.3f, {0, 1, 0}},
  };
  for (const BoxCase &c : cases) {
    float3 w = OnEveryBuild([&](const SurfaceCaseEntries &e) { return e.box_weights(c.N, c.blend); });
    EXPECT_NEAR(w.x, c.w.x, 1e-6f) << c.N.x << c.N.y << c.N.z << " blend " << c.blend;
    EXPECT_NEAR(w.y, c.w.y, 1e-6f);
    EXPECT_NEAR(w.z, c.w.z, 1e-6f);
  }
}

// The image node inside a program: the alpha output offset switches the
// un-premultiplication on.
TEST(KernelTextureSample, ImageNodeWritesColourAndAlpha) {
  const unsigned char none[4] = {0, 0, 0, 0};
  OneTexel grey(float4{0.25f, 0.25f, 0.25f, 0.5f}, none);
  for (unsigned alpha_offset : {255u, 3u}) {
    NodeProgram program;
    // Registers 0 to 2 start at -1, so a colour the node fails to write shows up in the weight.
    // Register 10 holds the texture coordinate; offset 255 means no alpha output, and 3 puts alpha
    // just after the colour.
    program.Value(0, -1, -1, -1)
        .Value(10, 0.5f, 0.5f, 0)
        .Add(9, 3, NodeProgram::Pack(10, 0, alpha_offset, 0), 0)
        .Weight(0);
    program.Bind(*grey.kg);
    struct Box {
      ShadingPoint sd;
    };
    float3 w = OnEveryBuild([&](const SurfaceCaseEntries &e) {
      std::unique_ptr<Box> box(new Box);
      // Each build starts from its own zeroed point, so no result carries over from the build
      // before.
      std::memset(&box->sd, 0, sizeof(ShadingPoint));
      e.run_surface_program(grey.kg.get(), &box->sd, 0);
      return box->sd.closure_weight;
    });
    // Without the alpha output the stored 0.25 comes through; with it, 0.25 / 0.5 = 0.5.
    EXPECT_EQ(w.x, alpha_offset == 255 ? 0.25f : 0.5f) << alpha_offset;
    EXPECT_EQ(w.z, w.x);
  }
}

}  // namespace
