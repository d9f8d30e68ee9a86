// Vector, table, colour, layering, bump and wireframe nodes of the node
// evaluator, each read back as an emission weight. Programs run in every
// instruction-set build (which must agree bit for bit); expected values are
// the nodes' defining formulas and properties.

#include <cmath>
#include <limits>
#include <vector>

#include "shading_harness.h"

namespace {

using namespace shading_test;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

void ExpectNear3(const float3 &v, float x, float y, float z, float tol) {
  EXPECT_NEAR(v.x, x, tol);
  EXPECT_NEAR(v.y, y, tol);
  EXPECT_NEAR(v.z, z, tol);
}

// The weight of the one readout closure; a run that stopped early has none.
float3 Read(const Program &p, Input in = Input()) {
  const Result r = RunSurface(p, in);
  EXPECT_EQ(r.asserts, 0);
  EXPECT_EQ(r.closure_count, 1);
  return r.closures[0].weight;
}

Program &Row(Program &p, float x, float y, float z, float w) {
  return p.Add(Bits(x), Bits(y), Bits(z), Bits(w));
}

TEST(ShadingVectorNodes, MappingMinMaxNormalAndVectorMath) {
  // Mapping by rows 0-2; row 3 holds code 13, which would end the run if
  // the walk read it as a node.
  const struct {
    float rows[3][4];
    float3 in, out;
  } mappings[] = {
      {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, make_float3(1, -2, 3), make_float3(1, -2, 3)},
      {{{1, 0, 0, 1}, {0, 2, 0, 0}, {0, 0, 1, -1}}, make_float3(1, 2, 3), make_float3(2, 4, 2)},
      {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}, make_float3(1, 2, 3), make_float3(-2, 1, 3)},
  };
  for (const auto &m : mappings) {
    Program p;
    p.Start(0).Vector(m.in, 1).Add(vlt::SVM_NODE_MAPPING, 1, 4, 0);
    for (const auto &row : m.rows) {
      Row(p, row[0], row[1], row[2], row[3]);
    }
    p.Add(13).ReadFloat3(4).End();
    const float3 v = Read(p);
    EXPECT_EQ(v.x, m.out.x);
    EXPECT_EQ(v.y, m.out.y);
    EXPECT_EQ(v.z, m.out.z);
  }

  {
    Program p;
    p.Start(0).Vector(make_float3(-1, 0.5f, 2), 1).Add(vlt::SVM_NODE_MIN_MAX, 1, 1, 0);
    Row(p, 0, 0, 0, 1);
    Row(p, 1, 1, 1, 1);
    p.ReadFloat3(1).End();
    const float3 v = Read(p);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.5f);
    EXPECT_EQ(v.z, 1.0f);
  }

  // Vector math: "Vector" read out, then "Value".
  const struct {
    int type;
    float3 a, b;
    float3 vector;
    float value;
  } ops[] = {
      {vlt::VECTOR_MATH_ADD, make_float3(1, -2, 0), make_float3(0, 0, 3), make_float3(1, -2, 3), 2},
      {vlt::VECTOR_MATH_AVERAGE, make_float3(2, 0, 0), make_float3(2, 0, 0), make_float3(1, 0, 0), 4},
      {vlt::VECTOR_MATH_AVERAGE, make_float3(1, 0, 0), make_float3(-1, 0, 0), make_float3(0, 0, 0), 0},
      {vlt::VECTOR_MATH_DOT_PRODUCT, make_float3(1, 2, 3), make_float3(4, 5, 6), make_float3(0, 0, 0), 32},
      {vlt::VECTOR_MATH_CROSS_PRODUCT, make_float3(2, 0, 0), make_float3(0, 3, 0), make_float3(0, 0, 1), 6},
      {vlt::VECTOR_MATH_NORMALIZE, make_float3(0, 0, 0), make_float3(9, 9, 9), make_float3(0, 0, 0), 0},
      {vlt::VECTOR_MATH_NORMALIZE, make_float3(0, 3, 4), make_float3(0, 0, 0), make_float3(0, 0.6f, 0.8f), 5},
      {9, make_float3(1, 2, 3), make_float3(1, 2, 3), make_float3(0, 0, 0), 0},
  };
  for (const auto &o : ops) {
    SCOPED_TRACE(o.type);
    Program p;
    p.Start(0).Vector(o.a, 1).Vector(o.b, 4).Add(vlt::SVM_NODE_VECTOR_MATH, o.type, 1, 4);
    p.Add(vlt::SVM_NODE_VECTOR_MATH, 7, 8).ReadFloat3(8).ReadFloat(7).End();
    const Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, 2);
    ExpectNear3(r.closures[0].weight, o.vector.x, o.vector.y, o.vector.z, 1e-6f);
    EXPECT_FLOAT_EQ(r.closures[1].weight.x, o.value);
  }

  // The normal node: a unit direction and the cosine with the input; a
  // zero input has cosine 0, not NaN.
  const struct {
    float3 in;
    float dot;
  } normals[] = {{make_float3(0, 0, 3), 1}, {make_float3(0, 2, 0), 0}, {make_float3(0, 0, 0), 0}};
  for (const auto &n : normals) {
    Program p;
    p.Start(0).Vector(n.in, 1).Add(vlt::SVM_NODE_NORMAL, 1, 4, 7);
    Row(p, 0, 0, 2, 0);
    p.ReadFloat3(4).ReadFloat(7).End();
    const Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, 2);
    ExpectNear3(r.closures[0].weight, 0, 0, 1, 0);
    EXPECT_EQ(r.closures[1].weight.x, n.dot);
  }
}

TEST(ShadingTableNodes, RampAndCurves) {
  // Two points, black and white; the alpha column runs 0.5 to 1.
  const struct {
    float fac;
    int interpolate;
    float color, alpha;
  } ramps[] = {
      {0.25f, 1, 0.25f, 0.625f}, {0.25f, 0, 0, 0.5f}, {0.999f, 0, 0, 0.5f},
      {1, 0, 1, 1},              {-1, 1, 0, 0.5f},    {2, 1, 1, 1},
      {kNaN, 1, 0, 0.5f},
  };
  for (const auto &c : ramps) {
    SCOPED_TRACE(testing::Message() << c.fac << " " << c.interpolate);
    Program p;
    p.Start(0).Float(c.fac, 1).Add(vlt::SVM_NODE_RGB_RAMP, Pack(1, 4, 7), c.interpolate, 0);
    p.Add(2);
    Row(p, 0, 0, 0, 0.5f);
    Row(p, 1, 1, 1, 1);
    p.ReadFloat3(4).ReadFloat(7).End();
    const Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, 2);
    EXPECT_EQ(r.closures[0].weight.x, c.color);
    EXPECT_EQ(r.closures[0].weight.z, c.color);
    EXPECT_EQ(r.closures[1].weight.x, c.alpha);
  }

  // Curves over an identity table: inputs outside [0, 1] continue the end
  // slopes; Fac 0 passes the input; an empty range is a step at min_x.
  const struct {
    uint32_t code;
    float min_x, max_x, fac;
    float3 in, out;
  } curves[] = {
      {vlt::SVM_NODE_RGB_CURVES, 0, 1, 1, make_float3(1.5f, -0.5f, 0.25f), make_float3(1.5f, -0.5f, 0.25f)},
      {vlt::SVM_NODE_VECTOR_CURVES, 0, 1, 1, make_float3(-3, 7, 1), make_float3(-3, 7, 1)},
      {vlt::SVM_NODE_RGB_CURVES, 0, 1, 0, make_float3(5, -5, 0.5f), make_float3(5, -5, 0.5f)},
      {vlt::SVM_NODE_RGB_CURVES, 0.5f, 0.5f, 1, make_float3(0.2f, 0.5f, 0.9f), make_float3(0, 1, 1)},
  };
  for (const auto &c : curves) {
    SCOPED_TRACE(testing::Message() << c.min_x << " " << c.max_x << " " << c.fac);
    Program p;
    p.Start(0).Float(c.fac, 1).Vector(c.in, 4);
    p.Add(c.code, Pack(1, 4, 7), Bits(c.min_x), Bits(c.max_x)).Add(3);
    Row(p, 0, 0, 0, 1);
    Row(p, 0.5f, 0.5f, 0.5f, 1);
    Row(p, 1, 1, 1, 1);
    p.ReadFloat3(7).End();
    ExpectNear3(Read(p), c.out.x, c.out.y, c.out.z, 1e-6f);
  }
}

TEST(ShadingColorNodes, BlackbodyWavelengthAndHsv) {
  const struct {
    float kelvin;
    float3 rgb;
  } temperatures[] = {
      {800, make_float3(4.703669f, 0, 0)},
      {kNaN, make_float3(4.703669f, 0, 0)},
      {12000, make_float3(0.8262701f, 0.9944785f, 1.5662602f)},
      {1e30f, make_float3(0.8262701f, 0.9944785f, 1.5662602f)},
  };
  for (const auto &t : temperatures) {
    Program p;
    p.Start(0).Float(t.kelvin, 1).Add(vlt::SVM_NODE_BLACKBODY, 1, 4).ReadFloat3(4).End();
    ExpectNear3(Read(p), t.rgb.x, t.rgb.y, t.rgb.z, 1e-6f);
  }
  {
    // 1500 K has no blue.
    Program p;
    p.Start(0).Float(1500, 1).Add(vlt::SVM_NODE_BLACKBODY, 1, 4).ReadFloat3(4).End();
    EXPECT_EQ(Read(p).z, 0.0f);
  }

  // Wavelengths by their CIE XYZ through the Rec. 709 matrix, scaled and
  // clamped at 0.
  auto rgb_of = [](float X, float Y, float Z) {
    const float r = ((3.240479f * X - 1.53715f * Y) - 0.498535f * Z) * 0.3968254f;
    const float g = ((1.875991f * Y - 0.969256f * X) + 0.041556f * Z) * 0.3968254f;
    const float b = ((0.055648f * X - 0.204043f * Y) + 1.057311f * Z) * 0.3968254f;
    return make_float3(r > 0 ? r : 0, g > 0 ? g : 0, b > 0 ? b : 0);
  };
  const struct {
    float nm;
    float3 rgb;
  } waves[] = {
      {555, rgb_of(0.5121f, 1.0f, 0.0057f)},
      {380, rgb_of(0.0014f, 0.0f, 0.0065f)},
      // Rows 79 (0.0001, 0, 0) and 80 (0, 0, 0) halfway.
      {777.5f, rgb_of(0.00005f, 0, 0)},
      // Extrapolated from the first interval, t = -0.5.
      {377.5f, rgb_of(0.0014f - 0.0004f, 0.0f - 0.00005f, 0.0065f - 0.002f)},
      {780, make_float3(0, 0, 0)},
      {300, make_float3(0, 0, 0)},
      {kNaN, make_float3(0, 0, 0)},
      {1e30f, make_float3(0, 0, 0)},
      {-kInf, make_float3(0, 0, 0)},
  };
  for (const auto &w : waves) {
    SCOPED_TRACE(w.nm);
    Program p;
    p.Start(0).Float(w.nm, 1).Add(vlt::SVM_NODE_WAVELENGTH, 1, 4).ReadFloat3(4).End();
    ExpectNear3(Read(p), w.rgb.x, w.rgb.y, w.rgb.z, 2e-6f);
  }

  // HSV: hue 0.5 keeps the colour, a shift of -0.75 equals one of +0.25
  // (the hue wraps into [0, 1)), fac 0 gives the input clamped at 0.
  auto hsv = [](float3 c, float hue, float sat, float val, float fac) {
    Program p;
    p.Start(0).Vector(c, 1).Float(fac, 4).Float(hue, 5).Float(sat, 6).Float(val, 7);
    p.Add(vlt::SVM_NODE_HSV, Pack(1, 4, 8), Pack(5, 6, 7)).ReadFloat3(8).End();
    return Read(p);
  };
  const float3 c = make_float3(0.2f, 0.4f, 0.8f);
  const float3 same = hsv(c, 0.5f, 1, 1, 1);
  ExpectNear3(same, c.x, c.y, c.z, 1e-6f);
  const float3 plus = hsv(c, 0.25f + 0.5f, 1, 1, 1);
  const float3 minus = hsv(c, -0.75f + 0.5f, 1, 1, 1);
  ExpectNear3(minus, plus.x, plus.y, plus.z, 1e-6f);
  const float3 wrapped = hsv(c, -1.25f, 1, 1, 1);
  ExpectNear3(wrapped, plus.x, plus.y, plus.z, 1e-6f);
  const float3 input = hsv(make_float3(-1, 0.5f, 2), 0, 1, 1, 0);
  ExpectNear3(input, 0, 0.5f, 2, 0);
}

TEST(ShadingLayerNodes, FresnelAndLayerWeight) {
  const float3 head_on = make_float3(0, 0, 1);
  const float3 slanted = make_float3(0.6f, 0, 0.8f);
  const struct {
    uint32_t code;
    float value;
    int kind;
    float3 I;
    int flags;
    float fac;
    float tol;
  } cases[] = {
      // ((1.5 - 1) / (1.5 + 1))^2 head-on.
      {vlt::SVM_NODE_FRESNEL, 1.5f, 0, head_on, 0, 0.04f, 1e-6f},
      {vlt::SVM_NODE_FRESNEL, 1.0f, 0, head_on, 0, 0.0f, 0},
      // Inside the glass at a grazing angle: total internal reflection.
      {vlt::SVM_NODE_FRESNEL, 1.5f, 0, make_float3(0.9f, 0, 0.1f), 1, 1.0f, 0},
      // Blend 0.5 is eta 2 on the front: ((2 - 1) / (2 + 1))^2 head-on.
      {vlt::SVM_NODE_LAYER_WEIGHT, 0.5f, 0, head_on, 0, 1.0f / 9.0f, 1e-6f},
      // Facing: linear at 0.5, 1 - d^0 at 0, d^5e4 at 1.
      {vlt::SVM_NODE_LAYER_WEIGHT, 0.5f, 1, slanted, 0, 0.2f, 1e-6f},
      {vlt::SVM_NODE_LAYER_WEIGHT, 0.0f, 1, slanted, 0, 0.0f, 0},
      {vlt::SVM_NODE_LAYER_WEIGHT, 1.0f, 1, slanted, 0, 1.0f, 0},
      {vlt::SVM_NODE_LAYER_WEIGHT, 1.0f, 1, head_on, 0, 0.0f, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.value << " " << c.kind);
    Program p;
    if (c.code == vlt::SVM_NODE_FRESNEL) {
      p.Start(0).Add(c.code, 255, Bits(c.value), Pack(255, 7));
    }
    else {
      p.Start(0).Add(c.code, 255, Bits(c.value), Pack(c.kind, 255, 7));
    }
    p.ReadFloat(7).End();
    Input in;
    in.I = c.I;
    in.flags = c.flags;
    EXPECT_NEAR(Read(p, in).x, c.fac, c.tol);
  }
}

vlt::KernelTransform Identity() {
  return vlt::KernelTransform{vlt::make_float4(1, 0, 0, 0), vlt::make_float4(0, 1, 0, 0),
                              vlt::make_float4(0, 0, 1, 0), vlt::make_float4(0, 0, 0, 1)};
}

TEST(ShadingBumpNodes, BumpDisplacementAndWireframe) {
  // Height samples at the centre, x and y; the normal is read out.
  const struct {
    float center, sx, sy, strength;
    float3 normal, dx, dy;
    float3 out;
  } bumps[] = {
      // Equal samples keep the normal.
      {0.3f, 0.3f, 0.3f, 1, make_float3(0, 0, 1), make_float3(1, 0, 0), make_float3(0, 1, 0),
       make_float3(0, 0, 1)},
      // A rise of 1 along x over a unit step tilts the normal to -x.
      {0, 1, 0, 1, make_float3(0, 0, 1), make_float3(1, 0, 0), make_float3(0, 1, 0),
       make_float3(-0.70710677f, 0, 0.70710677f)},
      // Strength 0 gives the normalised input.
      {0, 1, 0, 0, make_float3(0, 0, 2), make_float3(1, 0, 0), make_float3(0, 1, 0),
       make_float3(0, 0, 1)},
      // Zero differentials (background, displacement, texels without UV
      // differentials): the normalised input, never NaN.
      {0, 0, 0, 1, make_float3(0, 0, 2), make_float3(0, 0, 0), make_float3(0, 0, 0),
       make_float3(0, 0, 1)},
      {0, 1, 1, 1, make_float3(0, 3, 0), make_float3(0, 0, 0), make_float3(0, 0, 0),
       make_float3(0, 1, 0)},
  };
  for (const auto &b : bumps) {
    SCOPED_TRACE(testing::Message() << b.sx << " " << b.strength << " " << b.dx.x);
    Program p;
    p.Start(0).Vector(b.normal, 1).Float(1, 4).Float(b.center, 5).Float(b.sx, 6).Float(b.sy, 7);
    p.Float(b.strength, 8).Add(vlt::SVM_NODE_SET_BUMP, Pack(1, 4, 0, 0), Pack(5, 6, 7, 8), 10);
    p.ReadFloat3(10).End();
    Input in;
    in.dP.dx = b.dx;
    in.dP.dy = b.dy;
    ExpectNear3(Read(p, in), b.out.x, b.out.y, b.out.z, 1e-6f);
  }

  {
    // Height 10 moves P by one unit along the normal.
    Program p;
    p.Start(0, vlt::PROGRAM_DISPLACEMENT).Float(10, 1).Add(vlt::SVM_NODE_SET_DISPLACEMENT, 1).End();
    Input in;
    in.entry = shading_cases::RUN_DISPLACEMENT;
    in.P = make_float3(1, 2, 3);
    in.N = make_float3(0, 1, 0);
    in.object_to_world = Identity();
    const Result r = RunSurface(p, in);
    ExpectNear3(r.P, 1, 3, 3, 0);
  }

  // Wireframe over the triangle (0, 0, 0), (10, 0, 0), (0, 10, 0), stored
  // in world space.
  std::vector<vlt::uint4> tri_vindex = {{0, 1, 2, 0}};
  std::vector<vlt::float4> verts = {vlt::make_float4(0, 0, 0, 0), vlt::make_float4(10, 0, 0, 0),
                                    vlt::make_float4(0, 10, 0, 0)};
  const struct {
    float size;
    int primitive_type;
    uint32_t bump;
    float3 P, dx;
    float fac;
  } wires[] = {
      {0.1f, 1, 0, make_float3(5, 0, 0), make_float3(0, 0, 0), 1},
      {0.1f, 1, 0, make_float3(5, 5, 0), make_float3(0, 0, 0), 1},
      {0.1f, 1, 0, make_float3(10.0f / 3, 10.0f / 3, 0), make_float3(0, 0, 0), 0},
      {0.0f, 1, 0, make_float3(5, 0, 0), make_float3(0, 0, 0), 0},
      {0.1f, 4, 0, make_float3(5, 0, 0), make_float3(0, 0, 0), 0},
      // Just inside the wire, the shifted point outside: 1 + 1 / |dx|.
      {0.1f, 1, 1, make_float3(5, 0.04f, 0), make_float3(0, -0.5f, 0), 3},
      // A zero differential has no difference term.
      {0.1f, 1, 1, make_float3(5, 0, 0), make_float3(0, 0, 0), 1},
  };
  for (const auto &w : wires) {
    SCOPED_TRACE(testing::Message() << w.size << " " << w.P.x << "," << w.P.y << " bump " << w.bump);
    Program p;
    p.Start(0).Float(w.size, 1).Add(vlt::SVM_NODE_WIREFRAME, 1, 4, Pack(0, w.bump, 0, 0));
    p.ReadFloat(4).End();
    Scene scene;
    scene.Bind(p);
    scene.kg()->__tri_vindex.data = tri_vindex.data();
    scene.kg()->__tri_vindex.width = 1;
    scene.kg()->__prim_tri_verts.data = verts.data();
    scene.kg()->__prim_tri_verts.width = 3;
    Input in;
    in.P = w.P;
    in.dP.dx = w.dx;
    in.primitive = 0;
    in.primitive_type = w.primitive_type;
    in.flags = 0x2000000;
    const Result r = scene.Run(in);
    EXPECT_EQ(r.asserts, 0);
    ASSERT_EQ(r.closure_count, 1);
    EXPECT_FLOAT_EQ(r.closures[0].weight.x, w.fac);
  }
}

TEST(ShadingProceduralEntries, SkyAndVoxelStepOverTheirEntries) {
  // Fac at slot 10, colour at 20 (both prefilled with 7); the entries the
  // node owns hold code 13, which would end the run if read as nodes. The
  // voxel node's slot 0 is empty and reads as zero.
  const uint32_t F = 10, C = 20;
  const struct {
    uint32_t code, y, z, w;
    int entries;
    bool voxel;
  } cases[] = {
      {vlt::SVM_NODE_TEX_SKY, 1, C, 0, 9, false},
      {vlt::SVM_NODE_TEX_SKY, 1, C, 1, 9, false},
      {vlt::SVM_NODE_TEX_VOXEL, 0, Pack(1, F, C, 0), 0, 1, true},
      {vlt::SVM_NODE_TEX_VOXEL, 0, Pack(1, F, C, 1), 0, 5, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.entries);
    Program p;
    p.Start(0).Vector(make_float3(0.5f, 0.5f, 0.5f), 1).Vector(make_float3(0.5f, 0.5f, 0.5f), 4);
    p.Float(7, F).Vector(make_float3(7, 7, 7), C).Add(c.code, c.y, c.z, c.w);
    for (int e = 1; e < c.entries; e++) {
      p.Add(13, 13, 13, 13);
    }
    p.ReadFloat(F).ReadFloat3(C).End();
    const Result r = RunSurface(p);
    EXPECT_EQ(r.asserts, 0);
    ASSERT_EQ(r.closure_count, 2);
    EXPECT_EQ(r.closures[0].weight.x, c.voxel ? 0.0f : 7.0f);
    if (c.voxel) {
      ExpectNear3(r.closures[1].weight, 0, 0, 0, 0);
    }
    else {
      // The filler read as sky parameters gives some colour, not the 7.
      EXPECT_NE(r.closures[1].weight.x, 7.0f);
    }
  }
}

}  // namespace
