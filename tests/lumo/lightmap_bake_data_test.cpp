// Texel rasters of lightmap UVs: which triangle and point every texel
// samples, on small hand-placed triangles.

#include <gtest/gtest.h>

#include "lumo/attribute_names.h"
#include "lumo/lightmap_bake_data.h"
#include "render/attribute.h"
#include "render/bake.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader/nodes.h"

namespace {

using lumo::TexelRaster;
using vlt::float2;

float2 F2(float x, float y) { return float2{x, y}; }

const lumo::TexelSample &At(const TexelRaster &r, int x, int y) {
  return r.samples[size_t(y) * size_t(r.width) + size_t(x)];
}

TEST(TexelRaster, CentresInsideTakeTheFirstTriangleAndTheRestStayEmpty) {
  TexelRaster r(8, 8, 1);
  // Two overlapping triangles over the lower-left corner.
  lumo::RasterizeTriangle(&r, 0, F2(0, 0), F2(4, 0), F2(0, 4));
  lumo::RasterizeTriangle(&r, 1, F2(0, 0), F2(6, 0), F2(0, 6));
  EXPECT_EQ(At(r, 0, 0).primitive, 0);
  EXPECT_EQ(At(r, 0, 0).distance, 0.0f);
  EXPECT_EQ(At(r, 4, 0).primitive, 1);  // inside the second only
  // Centre (0.5, 0.5) in triangle 0: u weights corner 0.
  EXPECT_FLOAT_EQ(At(r, 0, 0).u, 0.75f);
  EXPECT_FLOAT_EQ(At(r, 0, 0).v, 0.125f);
  // Outside every grown box.
  EXPECT_EQ(At(r, 7, 7).primitive, -1);
  EXPECT_EQ(At(r, 7, 7).distance, INFINITY);
}

TEST(TexelRaster, MarginBoundsTheVisitedColumns) {
  TexelRaster r(8, 8, 1);
  lumo::RasterizeTriangle(&r, 0, F2(2, 2), F2(5, 2), F2(2, 5));
  for (int x = 0; x < 8; x++) {
    const bool visited = At(r, x, 2).primitive == 0;
    EXPECT_EQ(visited, x >= 1 && x <= 5) << "column " << x;
  }
}

TEST(TexelRaster, SharedEdgeAndNearestPointRules) {
  // The diagonal of a square split in two runs through the centres of
  // texels (0, 0), (1, 1), ...: neither triangle holds them strictly.
  TexelRaster r(4, 4, 1);
  lumo::RasterizeTriangle(&r, 0, F2(0, 0), F2(4, 0), F2(4, 4));
  lumo::RasterizeTriangle(&r, 1, F2(0, 0), F2(4, 4), F2(0, 4));
  const lumo::TexelSample &s = At(r, 1, 1);
  EXPECT_EQ(s.primitive, 0);  // the edge point lies at distance 0: final
  EXPECT_EQ(s.distance, 0.0f);
  // A later triangle holding a centre takes over a nearest-point claim.
  TexelRaster q(4, 4, 2);
  lumo::RasterizeTriangle(&q, 0, F2(0, 0), F2(1, 0), F2(0, 1));
  EXPECT_EQ(At(q, 2, 0).primitive, 0);
  EXPECT_GT(At(q, 2, 0).distance, 0.0f);
  lumo::RasterizeTriangle(&q, 1, F2(2, 0), F2(3, 0), F2(2, 1));
  EXPECT_EQ(At(q, 2, 0).primitive, 1);
  EXPECT_EQ(At(q, 2, 0).distance, 0.0f);
  // A triangle of zero area claims through the nearest-point rule only.
  TexelRaster z(4, 4, 1);
  lumo::RasterizeTriangle(&z, 3, F2(1, 1), F2(1, 1), F2(1, 1));
  EXPECT_EQ(At(z, 1, 1).primitive, 3);
  EXPECT_FLOAT_EQ(At(z, 1, 1).distance, 0.5f);
}

TEST(TexelRaster, ClosestPointsStayInsideTheTriangle) {
  struct Case {
    float2 c;
    float u, v, d;
  };
  const float2 p0 = F2(0, 0), p1 = F2(2, 0), p2 = F2(0, 2);
  const Case cases[] = {
      // Below edge p0-p1 at t = 0.75 from p1: (0.999 t, 0.999 (1 - t)).
      {F2(0.5f, -1.0f), 0.999f * 0.75f, 0.999f * 0.25f, 1.0f},
      // Left of edge p0-p2, t = 0.5: (0.999 t, 0.001).
      {F2(-1.0f, 1.0f), 0.999f * 0.5f, 0.001f, 1.0f},
      // Beyond corner p1: (0.0005, 0.999).
      {F2(3.0f, -1.0f), 0.0005f, 0.999f, 2.0f},
  };
  for (const Case &k : cases) {
    float d;
    const float2 uv = lumo::ClosestPointOnTriangle(p0, p1, p2, k.c, &d);
    EXPECT_FLOAT_EQ(uv.x, k.u);
    EXPECT_FLOAT_EQ(uv.y, k.v);
    EXPECT_FLOAT_EQ(d, k.d);
  }
}

TEST(TexelRaster, BakeDataCarriesTheTriangleOffsetAndShortUvsAreSafe) {
  vlt::register_node_types();
  vlt::Scene scene{vlt::SceneParams(), vlt::DeviceInfo()};
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  for (int i = 0; i < 3; i++) {
    mesh->add_vertex(vlt::make_float3(float(i), 0.0f, 0.0f));
  }
  mesh->add_triangle(0, 1, 2, 0, true);
  mesh->add_triangle(0, 1, 2, 0, true);
  vlt::Attribute *uvs =
      mesh->attributes.add(lumo::Lightmap(), vlt::TypeDesc::TypePoint, vlt::ELEMENT_CORNER);
  // Three corners for the first triangle only.
  uvs->add_float3(vlt::make_float3(0, 0, 0));
  uvs->add_float3(vlt::make_float3(0.25f, 0, 0));
  uvs->add_float3(vlt::make_float3(0, 0.25f, 0));
  mesh->tri_offset = 10;
  scene.meshes.push_back(mesh);
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  scene.objects.push_back(object);

  vlt::BakeData *data = lumo::CreateLightmapBakeData(&scene, 0, 4, 4, 1);
  ASSERT_EQ(data->size(), 16u);
  EXPECT_TRUE(data->is_valid(0));
  EXPECT_EQ(int(data->data(0).y), 10);  // offset + triangle 0
  EXPECT_EQ(int(data->data(0).x), 0);   // the lightmap's object
  EXPECT_FALSE(data->is_valid(15));     // outside the grown box
  vlt::uint4 d = data->differentials(0);
  EXPECT_EQ(d.x | d.y | d.z | d.w, 0u);
}

}  // namespace
