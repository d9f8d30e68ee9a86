// Attribute map lookup and attribute values on hand-made arrays.

#include <gtest/gtest.h>

#include "geom_kernel.h"

namespace {

using namespace geom_test_util;

uint4 Entry(vlt::uint id, vlt::uint element, vlt::uint offset, vlt::uint type = 1, vlt::uint flags = 0) {
  return vlt::make_uint4(id, element, offset, type | (flags << 8));
}

// One object, one triangle; map rows written per column, terminators
// implied by the zeroed map.
struct AttributeScene {
  explicit AttributeScene(int stride = 12) {
    a.map_stride = stride;
    a.attributes_map.assign(size_t(2 * stride), vlt::make_uint4(0, 0, 0, 0));
    a.AddTriangle(k::make_float3(0, 0, 0), k::make_float3(1, 0, 0), k::make_float3(0, 1, 0));
    sd = ZeroPoint();
    sd->object = 0;
    sd->primitive = 0;
    sd->primitive_type = 1;
  }
  // Entry j of column c of object o.
  void Set(int o, int c, int j, uint4 e) { a.attributes_map.at(size_t(o * a.map_stride + c + 3 * j)) = e; }
  k::AttributeLookup Find(vlt::uint id) { return k::lookup_attribute(a.Bind(), sd.get(), id); }

  HandArrays a;
  std::unique_ptr<k::ShadingPoint> sd;
};

TEST(GeomAttributeLookup, ObjectPrimitiveAndColumn) {
  // Twelve attributes and the terminator per column.
  AttributeScene s(39);
  // Column 0: elements 1 .. 11 under ids 31 .. 41, at offsets 100 + element.
  for (vlt::uint e = 1; e <= 11; e++) {
    s.Set(0, 0, int(e) - 1, Entry(30 + e, e, 100 + e, 1, 2));
  }
  k::AttributeLookup found = s.Find(34);
  EXPECT_EQ(found.element, 4);
  EXPECT_EQ(found.type, 1);
  EXPECT_EQ(found.flags, 2);
  EXPECT_EQ(found.offset, 104);
  EXPECT_EQ(s.Find(99).offset, -1);
  // Id 0 meets the end entry first.
  found = s.Find(0);
  EXPECT_EQ(found.element, 0);
  EXPECT_EQ(found.offset, -1);

  // Without a primitive only object, mesh and voxel values are seen.
  s.sd->primitive = -1;
  for (vlt::uint e = 1; e <= 11; e++) {
    const bool seen = e == 1 || e == 2 || e == 11;
    EXPECT_EQ(s.Find(30 + e).offset, seen ? int(100 + e) : -1) << "element " << e;
  }

  // No object: nothing, whatever the map holds.
  s.sd->primitive = 0;
  s.sd->object = -1;
  EXPECT_EQ(s.Find(31).offset, -1);
  s.sd->object = 0;

  // The same id in each column; the primitive picks the column.
  for (int c = 0; c < 3; c++) {
    s.Set(0, c, c == 0 ? 11 : 0, Entry(7, 3, vlt::uint(200 + c)));
  }
  EXPECT_EQ(s.Find(7).offset, 200);
  s.sd->primitive_type = 4;
  EXPECT_EQ(s.Find(7).offset, 201);
  EXPECT_EQ(s.Find(34).offset, -1) << "triangle attribute on a curve";
  s.sd->primitive_type = 1;
  s.a.tri_patch[0] = 0;
  EXPECT_EQ(s.Find(7).offset, 202);

  // The second object's rows start one stride on.
  s.a.tri_patch[0] = 0xffffffffu;
  s.Set(1, 0, 0, Entry(7, 3, 300));
  s.sd->object = 1;
  EXPECT_EQ(s.Find(7).offset, 300);
}

TEST(GeomAttributeLookup, MotionSearchEndsAtTheColumnEnd) {
  AttributeScene s(9);
  s.Set(0, 0, 0, Entry(3, 6, 40));
  s.Set(0, 0, 1, Entry(11, 0, 55));
  s.Set(1, 0, 0, Entry(10, 5, 60));
  // Past the first object's terminator lie the second object's rows: the
  // search must not reach them.
  vlt::KernelContext *kg = s.a.Bind();
  int element = -7;
  EXPECT_EQ(k::motion_attribute_offset_triangles(kg, 0, 10, &element), -1);
  EXPECT_EQ(element, 0);
  element = -7;
  EXPECT_EQ(k::motion_attribute_offset_triangles(kg, 0, 11, &element), -1) << "entry without values";
  EXPECT_EQ(element, 0);
  EXPECT_EQ(k::motion_attribute_offset_triangles(kg, 1, 10, &element), 60);
  EXPECT_EQ(element, 5);
  EXPECT_EQ(k::motion_attribute_offset_curves(kg, 1, 10, &element), -1);
}

TEST(GeomAttributeValues, ElementsOnATriangle) {
  AttributeScene s;
  // Values: per face at 0, per vertex from 10 (the corners' vertices are 0,
  // 1, 2), per corner from 20; one entry per element kind.
  s.a.attributes_float = std::vector<float>(30, 0.0f);
  s.a.attributes_float3 = std::vector<float4>(30, vlt::make_float4(0, 0, 0, 0));
  s.a.attributes_float[0] = 5.0f;
  s.a.attributes_float3[0] = vlt::make_float4(5, 6, 7, 9);
  const float corners[3] = {1.0f, 2.0f, 4.0f};
  for (int i = 0; i < 3; i++) {
    s.a.attributes_float[size_t(10 + i)] = corners[i];
    s.a.attributes_float[size_t(20 + i)] = 2.0f * corners[i];
    s.a.attributes_float3[size_t(10 + i)] = vlt::make_float4(corners[i], 0, 1, 9);
    s.a.attributes_float3[size_t(20 + i)] = vlt::make_float4(0, 2.0f * corners[i], 0, 9);
  }
  s.a.attributes_uchar4 = {vlt::uchar4{255, 0, 128, 77}, vlt::uchar4{255, 0, 128, 77},
                           vlt::uchar4{255, 0, 128, 77}};
  s.sd->u = 0.5f;
  s.sd->v = 0.25f;
  s.sd->du = {0.5f, 0.25f};
  s.sd->dv = {0.125f, -0.5f};
  vlt::KernelContext *kg = s.a.Bind();

  struct Case {
    int element, offset;
    float value, dx, dy;
  } cases[] = {
      // u f0 + v f1 + (1 - u - v) f2 = 0.5 + 0.5 + 1; dx = 0.5 + 0.25 - 0.625 * 4.
      {3, 0, 5.0f, 0.0f, 0.0f},
      {4, 10, 2.0f, -1.75f, 0.25f},
      {5, 10, 2.0f, -1.75f, 0.25f},
      {6, 20, 4.0f, -3.5f, 0.5f},
      {7, 0, 0.0f, 0.0f, 0.0f},
      {1, 0, 0.0f, 0.0f, 0.0f},
      {8, 0, 0.0f, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "element " << c.element);
    k::AttributeLookup lookup = {c.element, 0, 0, c.offset};
    float dx = -9, dy = -9;
    EXPECT_EQ(k::attribute_float_at_point(kg, s.sd.get(), &lookup, &dx, &dy), c.value);
    EXPECT_EQ(dx, c.dx);
    EXPECT_EQ(dy, c.dy);
    // The float3 form of the same layout, in one lane (face values in x).
    float3 dx3 = k::make_float3(-9, -9, -9), dy3 = dx3;
    const float3 v = k::attribute_float3_at_point(kg, s.sd.get(), &lookup, &dx3, &dy3);
    if (c.element != 7) {
      const float lane = c.element == 6 ? v.y : v.x;
      EXPECT_EQ(lane, c.value);
      EXPECT_EQ(c.element == 6 ? dx3.y : dx3.x, c.dx);
      EXPECT_EQ(v.w, 0.0f);
    }
    // No derivative outputs is fine too.
    k::attribute_float3_at_point(kg, s.sd.get(), &lookup, nullptr, nullptr);
  }

  // Byte colours read as bytes / 255 with no decoding, in float3 reads only.
  k::AttributeLookup bytes = {7, 0, 0, 0};
  s.sd->u = 0.0f;
  s.sd->v = 0.0f;
  float3 dx3, dy3;
  const float3 colour = k::attribute_float3_at_point(kg, s.sd.get(), &bytes, &dx3, &dy3);
  EXPECT_EQ(colour.x, 1.0f);
  EXPECT_EQ(colour.y, 0.0f);
  EXPECT_EQ(colour.z, 128.0f / 255.0f);
  EXPECT_EQ(dx3.x, 0.0f);
  EXPECT_EQ(dy3.z, 0.0f);

  // Curve kinds without a curve record, and no primitive kind: zero with
  // zero derivatives.
  k::AttributeLookup vertex = {4, 0, 0, 10};
  for (const int kind : {4, 8, 0}) {
    s.sd->primitive_type = kind;
    float dx = -9, dy = -9;
    EXPECT_EQ(k::attribute_float_at_point(kg, s.sd.get(), &vertex, &dx, &dy), 0.0f) << kind;
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(dy, 0.0f);
  }
}

TEST(GeomAttributeValues, DefaultUvTangentAndVolumePosition) {
  AttributeScene s;
  s.a.attributes_float3 = {vlt::make_float4(0.25f, 0.5f, 7, 7), vlt::make_float4(0.25f, 0.5f, 7, 7),
                           vlt::make_float4(0.25f, 0.5f, 7, 7)};
  s.sd->u = 0.3f;
  s.sd->v = 0.3f;
  s.sd->N = k::make_float3(0, 0, 1);
  s.sd->dPdu = k::make_float3(0, 3, 0);

  vlt::float3 uv = k::primitive_uv_coordinates(s.a.Bind(), s.sd.get());
  EXPECT_EQ(uv.x, 0.0f);
  EXPECT_EQ(uv.y, 0.0f);
  EXPECT_EQ(uv.z, 0.0f);
  // Without generated coordinates the tangent is dPdu's direction.
  float3 t = k::tangent_from_generated(s.a.Bind(), s.sd.get());
  EXPECT_EQ(t.y, 1.0f);

  s.Set(0, 0, 0, Entry(3, 6, 0));
  uv = k::primitive_uv_coordinates(s.a.Bind(), s.sd.get());
  EXPECT_FLOAT_EQ(uv.x, 0.25f);
  EXPECT_FLOAT_EQ(uv.y, 0.5f);
  EXPECT_EQ(uv.z, 1.0f);

  // Generated (0.5, 1) turns to the tangent (-1, 0, 0) about z.
  s.a.attributes_float3.push_back(vlt::make_float4(0.5f, 1.0f, 0.0f, 0.0f));
  s.Set(0, 0, 1, Entry(6, 3, 3));
  t = k::tangent_from_generated(s.a.Bind(), s.sd.get());
  EXPECT_NEAR(t.x, -1.0f, 1e-6f);
  EXPECT_NEAR(t.y, 0.0f, 1e-6f);
  EXPECT_NEAR(t.z, 0.0f, 1e-6f);

  // The volume position: object space, then the generated map.
  s.sd->world_to_object = Affine(k::make_float3(2, 0, 0), k::make_float3(0, 2, 0),
                                 k::make_float3(0, 0, 2), k::make_float3(1, 0, 0));
  float3 p = k::volume_texture_position(s.a.Bind(), s.sd.get(), k::make_float3(1, 2, 3));
  EXPECT_EQ(p.x, 3.0f);
  EXPECT_EQ(p.z, 6.0f);
  const size_t m = s.a.attributes_float3.size();
  s.a.attributes_float3.push_back(vlt::make_float4(1, 0, 0, -3));
  s.a.attributes_float3.push_back(vlt::make_float4(0, 0, 1, 0));
  s.a.attributes_float3.push_back(vlt::make_float4(0, 1, 0, 0));
  s.a.attributes_float3.push_back(vlt::make_float4(0, 0, 0, 1));
  s.Set(0, 0, 2, Entry(7, 1, vlt::uint(m), 2));
  p = k::volume_texture_position(s.a.Bind(), s.sd.get(), k::make_float3(1, 2, 3));
  EXPECT_EQ(p.x, 0.0f);
  EXPECT_EQ(p.y, 6.0f);
  EXPECT_EQ(p.z, 4.0f);
}

}  // namespace
