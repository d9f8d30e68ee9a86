// The application's textured material end to end: an attribute "Diffuse"
// feeding an image texture feeding a diffuse surface, compiled by the shader
// compiler, on a quad built by the scene managers, shaded at every texel
// centre of a 4 x 4 closest-filtered 8-bit texture.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cases/surface_cases.h"
#include "common/kernel_scene.h"
#include "common/program.h"
#include "render/attribute.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_texture.h"
// After the renderer's headers: the view compiles kernel headers that the
// renderer includes in its own namespace.
#include "cases/shading_point_view.h"

namespace {

using vlt::float3;

bool WritePng(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::UINT8);
  if (!out->open(path, spec)) return false;
  const bool written = out->write_image(OIIO::TypeDesc::UINT8, rgb.data());
  return out->close() && written;
}

// sRGB to linear by the standard curve.
float Linear(uint8_t b) {
  const float c = float(b) / 255.0f;
  return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

struct Box {
  ShadingPoint sd;
};

TEST(KernelTexturedMaterial, DiffuseWeightIsTheTexelColourAtEveryTexelCentre) {
  lumo_test::TempDir dir;
  // File rows run top to bottom; texel (x, y) has its own colour.
  std::vector<uint8_t> rgb(4 * 4 * 3);
  for (int i = 0; i < 16; i++) {
    rgb[3 * i] = uint8_t(16 * i + 5);
    rgb[3 * i + 1] = uint8_t(255 - 15 * i);
    rgb[3 * i + 2] = uint8_t(i % 2 ? 200 : 30);
  }
  const std::string png = dir.Path("texture.png");
  ASSERT_TRUE(WritePng(png, 4, 4, rgb));

  using namespace vlt;
  lumo_test::KernelScene ks;
  ShaderGraph *graph = new ShaderGraph();
  DiffuseBsdfNode *diffuse = graph->create_node<DiffuseBsdfNode>();
  ImageTextureNode *image = graph->create_node<ImageTextureNode>();
  image->filename = ustring(png);
  image->use_alpha = false;
  image->interpolation = 1;
  AttributeNode *uv = graph->create_node<AttributeNode>();
  uv->attribute = ustring("Diffuse");
  graph->connect(uv->output("Vector"), image->input("Vector"));
  graph->connect(image->output("Color"), diffuse->input("Color"));
  graph->connect(diffuse->output("BSDF"), graph->output()->input("Surface"));
  Shader *shader = ks.AddShader(graph, "textured");
  // Collects the shader's attribute requests ("Diffuse") for the meshes.
  shader->tag_update(&ks.scene());

  // The unit square, its "Diffuse" UVs equal to its corners' x and y.
  const int object = ks.AddSquare(0.5f, 0.5f, 0.0f, 0.5f, shader);
  Mesh *mesh = ks.scene().objects[object]->mesh;
  Attribute *attr = mesh->attributes.add(ustring("Diffuse"), TypeDesc::TypePoint, ELEMENT_CORNER);
  const int corners[6] = {0, 1, 2, 0, 2, 3};
  for (int c = 0; c < 6; c++) {
    const float3 p = mesh->verts[corners[c]];
    attr->data_float3()[c] = make_float3(p.x, p.y, 0.0f);
  }
  ASSERT_EQ(ks.Update(), "");
  KernelContext &kg = ks.context();

  // Hit addresses of the two triangles.
  int address[2] = {-1, -1};
  for (int a = 0; a < kg.__prim_index.width; a++) {
    const int t = int(kg.__prim_index.data[a]);
    if (t == 0 || t == 1) {
      address[t] = a;
    }
  }
  ASSERT_GE(address[0], 0);
  ASSERT_GE(address[1], 0);

  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) {
      const float px = (float(x) + 0.5f) / 4.0f, py = (float(y) + 0.5f) / 4.0f;
      // Triangle 0 is (0, 0), (1, 0), (1, 1); triangle 1 (0, 0), (1, 1), (0, 1).
      const int t = px >= py ? 0 : 1;
      const float u = t == 0 ? 1.0f - px : 1.0f - py;
      const float v = t == 0 ? px - py : px;
      KernelRay ray;
      std::memset(&ray, 0, sizeof(ray));
      ray.P = make_float3(px, py, 2.0f);
      ray.D = make_float3(0, 0, -1);
      ray.t = 2.0f;
      const HitRecord hit = {2.0f, u, v, address[t], -1, 1};
      const ShadingPoint sd = OnEveryBuild([&](const SurfaceCaseEntries &e) {
                                std::unique_ptr<Box> box(new Box);
                                std::memset(&box->sd, 0, sizeof(ShadingPoint));
                                e.setup_from_hit(&kg, &box->sd, &hit, &ray);
                                e.run_surface_program(&kg, &box->sd, 0);
                                return *box;
                              }).sd;
      // Image rows are stored bottom-up: texel row y is file row 3 - y.
      const uint8_t *texel = &rgb[3 * ((3 - y) * 4 + x)];
      const float3 want = make_float3(Linear(texel[0]), Linear(texel[1]), Linear(texel[2]));
      const std::string where = std::to_string(x) + ", " + std::to_string(y);
      EXPECT_NEAR(sd.closure_weight.x, want.x, 2e-4f) << where;
      EXPECT_NEAR(sd.closure_weight.y, want.y, 2e-4f) << where;
      EXPECT_NEAR(sd.closure_weight.z, want.z, 2e-4f) << where;
      // The diffuse closure carries the weight.
      ASSERT_EQ(sd.closure_count, 1) << where;
      EXPECT_EQ(sd.closures[0].type, int(CLOSURE_DIFFUSE)) << where;
      EXPECT_NEAR(sd.closures[0].weight.x, want.x, 2e-4f) << where;
      EXPECT_NEAR(sd.closures[0].weight.y, want.y, 2e-4f) << where;
      EXPECT_NEAR(sd.closures[0].weight.z, want.z, 2e-4f) << where;
    }
  }
}

}  // namespace
