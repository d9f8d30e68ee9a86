// True displacement end to end on the kernel's shader entry: graphs through
// the compiler, the scene update's shader task, and rays against the
// hierarchy built from the moved vertices.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cases/traversal_cases.h"
#include "common/kernel_scene.h"
#include "common/program.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_texture.h"
#include "subdivision/subd_dice.h"

namespace {

using vlt::float3;
using vlt::make_float3;

bool WritePng(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::UINT8);
  if (!out->open(path, spec)) return false;
  const bool written = out->write_image(OIIO::TypeDesc::UINT8, rgb.data());
  return out->close() && written;
}

// An n x n grid of vertices at z = 0, (x0, y0) + step (i, j), facing +z.
void Grid(int n, float x0, float y0, float step, std::vector<float3> &verts,
          std::vector<int> &triangles) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      verts.push_back(make_float3(x0 + step * float(i), y0 + step * float(j), 0.0f));
    }
  }
  for (int j = 0; j + 1 < n; j++) {
    for (int i = 0; i + 1 < n; i++) {
      const int v = j * n + i;
      triangles.insert(triangles.end(), {v, v + 1, v + n + 1, v, v + n + 1, v + n});
    }
  }
}

vlt::Shader *Displacing(lumo_test::KernelScene &s, vlt::ShaderGraph *g, vlt::ShaderOutput *height) {
  vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
  g->connect(height, g->output()->input("Displacement"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  vlt::Shader *shader = s.AddShader(g, "displaced");
  shader->displacement_method = vlt::DISPLACE_TRUE;
  return shader;
}

vlt::MathNode *Math(vlt::ShaderGraph *g, int type, float value2) {
  vlt::MathNode *m = g->create_node<vlt::MathNode>();
  m->type = type;
  m->value2 = value2;
  return m;
}

TEST(Displacement, ImageHeightMapMovesVerticesByItsTexels) {
  lumo_test::TempDir dir;
  // Rows run top to bottom in the file; red is the height, green and blue
  // differ from it so that a wrong channel shows.
  const int side = 4;
  std::vector<uint8_t> rgb(side * side * 3);
  for (int i = 0; i < side * side; i++) {
    rgb[3 * i] = uint8_t((53 * i + 17) % 256);
    rgb[3 * i + 1] = uint8_t(255 - 9 * i);
    rgb[3 * i + 2] = uint8_t(i % 2 ? 240 : 3);
  }
  const std::string png = dir.Path("height.png");
  ASSERT_TRUE(WritePng(png, side, side, rgb));

  lumo_test::KernelScene s;
  s.RunShaderTasks();
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
  vlt::ImageTextureNode *image = g->create_node<vlt::ImageTextureNode>();
  image->filename = vlt::ustring(png);
  image->color_space = 0;
  image->use_alpha = false;
  image->interpolation = 1;
  vlt::SeparateRGBNode *separate = g->create_node<vlt::SeparateRGBNode>();
  vlt::MathNode *scale = Math(g, vlt::MATH_MULTIPLY, 10.0f);
  g->connect(geometry->output("Position"), image->input("Vector"));
  g->connect(image->output("Color"), separate->input("Image"));
  g->connect(separate->output("R"), scale->input("Value1"));
  // One vertex at every texel centre of the unit square.
  std::vector<float3> verts;
  std::vector<int> triangles;
  Grid(side, 0.5f / side, 0.5f / side, 1.0f / side, verts, triangles);
  const int object = s.AddMesh(verts, triangles, Displacing(s, g, scale->output("Value")));
  ASSERT_EQ(s.Update(), "");

  const vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
  ASSERT_EQ(mesh->verts.size(), verts.size());
  for (int y = 0; y < side; y++) {
    for (int x = 0; x < side; x++) {
      const float3 P = mesh->verts[size_t(y * side + x)];
      const float height = float(rgb[3 * ((side - 1 - y) * side + x)]) / 255.0f;
      EXPECT_NEAR(P.z, height, 1e-6f) << x << ", " << y;
      EXPECT_EQ(P.x, verts[size_t(y * side + x)].x);
      EXPECT_EQ(P.y, verts[size_t(y * side + x)].y);
    }
  }
}

// The plane z = 0 over [0, 2]^2 displaced to z = 1/4 + x/2 - y/4: flat, so
// the diced triangles lie on it everywhere. Rays down from above hit at the
// plane's height; level rays pass above the undisplaced plane and find the
// surface only if the hierarchy bounds the moved vertices.
TEST(Displacement, RaysHitTheDisplacedPlane) {
  lumo_test::KernelScene s;
  s.RunShaderTasks();
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
  vlt::SeparateXYZNode *separate = g->create_node<vlt::SeparateXYZNode>();
  vlt::MathNode *fx = Math(g, vlt::MATH_MULTIPLY, 5.0f);
  vlt::MathNode *fy = Math(g, vlt::MATH_MULTIPLY, -2.5f);
  vlt::MathNode *sum = Math(g, vlt::MATH_ADD, 0.0f);
  vlt::MathNode *height = Math(g, vlt::MATH_ADD, 2.5f);
  g->connect(geometry->output("Position"), separate->input("Vector"));
  g->connect(separate->output("X"), fx->input("Value1"));
  g->connect(separate->output("Y"), fy->input("Value1"));
  g->connect(fx->output("Value"), sum->input("Value1"));
  g->connect(fy->output("Value"), sum->input("Value2"));
  g->connect(sum->output("Value"), height->input("Value1"));
  std::vector<float3> verts;
  std::vector<int> triangles;
  Grid(5, 0.0f, 0.0f, 0.5f, verts, triangles);
  s.AddMesh(verts, triangles, Displacing(s, g, height->output("Value")));
  ASSERT_EQ(s.Update(), "");
  const vlt::KernelContext *kg = &s.context();
  auto plane = [](float x, float y) { return 0.25f + 0.5f * x - 0.25f * y; };

  struct Case {
    float3 P, D;
    float t;
  };
  std::vector<Case> cases;
  for (const float x : {0.13f, 0.61f, 1.07f, 1.52f, 1.96f}) {
    for (const float y : {0.04f, 0.77f, 1.31f, 1.88f}) {
      cases.push_back({make_float3(x, y, 5.0f), make_float3(0, 0, -1), 5.0f - plane(x, y)});
    }
  }
  for (const float y : {0.2f, 0.9f, 1.7f}) {
    for (const float z : {0.4f, 0.7f, 0.95f}) {
      // Along +x from x = -1: the plane reaches height z at x = (z - 1/4 + y/4) * 2.
      const float x = (z - 0.25f + 0.25f * y) * 2.0f;
      if (x > 0.05f && x < 1.95f) {
        cases.push_back({make_float3(-1.0f, y, z), make_float3(1, 0, 0), x + 1.0f});
      }
    }
  }
  ASSERT_GE(cases.size(), 25u);
  for (const auto &build : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    SCOPED_TRACE(build.name);
    for (const Case &c : cases) {
      vlt::KernelRay ray;
      std::memset(&ray, 0, sizeof(ray));
      ray.P = c.P;
      ray.D = c.D;
      ray.t = 10.0f;
      vlt::HitRecord hit;
      ASSERT_TRUE(build.entry->closest_hit(kg, &ray, ~0u, &hit))
          << c.P.x << " " << c.P.y << " " << c.P.z;
      EXPECT_NEAR(hit.t, c.t, 2e-5f) << c.P.x << " " << c.P.y << " " << c.P.z;
    }
  }
}

// On an object that scales by 2, a height of 5 moves each vertex by half a
// unit along its normal in the mesh's own space, a whole unit in the world:
// the shader task reports the move in object space. Rays from above meet
// the moved plane at its world height on every build.
TEST(Displacement, ScaledObjectMovesInItsOwnSpace) {
  lumo_test::KernelScene s;
  s.RunShaderTasks();
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::ValueNode *height = g->create_node<vlt::ValueNode>();
  height->value = 5.0f;
  std::vector<float3> verts;
  std::vector<int> triangles;
  Grid(3, 0.0f, 0.0f, 0.5f, verts, triangles);
  const int object = s.AddMesh(
      verts, triangles, Displacing(s, g, height->output("Value")),
      vlt::transform_translate(1.0f, 2.0f, 3.0f) * vlt::transform_scale(2.0f, 2.0f, 2.0f));
  ASSERT_EQ(s.Update(), "");

  const vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
  ASSERT_EQ(mesh->verts.size(), verts.size());
  for (size_t v = 0; v < verts.size(); v++) {
    EXPECT_NEAR(mesh->verts[v].z, 0.5f, 1e-6f) << v;
    EXPECT_EQ(mesh->verts[v].x, verts[v].x) << v;
    EXPECT_EQ(mesh->verts[v].y, verts[v].y) << v;
  }
  const vlt::KernelContext *kg = &s.context();
  for (const auto &build : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    SCOPED_TRACE(build.name);
    for (const float x : {1.1f, 1.9f, 2.7f}) {
      vlt::KernelRay ray;
      std::memset(&ray, 0, sizeof(ray));
      ray.P = make_float3(x, 3.3f, 10.0f);
      ray.D = make_float3(0, 0, -1);
      ray.t = 20.0f;
      vlt::HitRecord hit;
      ASSERT_TRUE(build.entry->closest_hit(kg, &ray, ~0u, &hit)) << x;
      EXPECT_NEAR(hit.t, 10.0f - 4.0f, 2e-5f) << x;
    }
  }
}

// A subdivision quad over [0, 2]^2 is diced by the update, and the diced
// vertices, not the four corners, move: to z = x with height 10 x. Rays
// from above meet the tilted surface inside the face, where the undiced
// corners alone would have left nothing to hit.
TEST(Displacement, DicedSubdivisionFaceMovesAndIsHit) {
  lumo_test::KernelScene s;
  s.RunShaderTasks();
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
  vlt::SeparateXYZNode *separate = g->create_node<vlt::SeparateXYZNode>();
  vlt::MathNode *height = Math(g, vlt::MATH_MULTIPLY, 10.0f);
  g->connect(geometry->output("Position"), separate->input("Vector"));
  g->connect(separate->output("X"), height->input("Value1"));
  const int object = s.AddMesh(
      {make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(2, 2, 0), make_float3(0, 2, 0)}, {},
      Displacing(s, g, height->output("Value")));
  vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
  const int quad[4] = {0, 1, 2, 3};
  mesh->add_subd_face(quad, 4, 0, true);
  mesh->subdivision_type = 2;
  vlt::DicingParams *dicing = new vlt::DicingParams();
  dicing->segment_length = 0.25f;
  dicing->edge_samples = 2;
  mesh->subd_params = dicing;
  ASSERT_EQ(s.Update(), "");

  ASSERT_GT(mesh->num_subd_verts, 50u);
  ASSERT_GT(mesh->num_triangles(), 50u);
  for (size_t v = mesh->verts.size() - mesh->num_subd_verts; v < mesh->verts.size(); v++) {
    EXPECT_NEAR(mesh->verts[v].z, mesh->verts[v].x, 1e-5f) << v;
  }
  const vlt::KernelContext *kg = &s.context();
  for (const auto &build : KERNEL_CASE_BUILDS(traversal, traversal_queries)) {
    SCOPED_TRACE(build.name);
    for (const float x : {0.11f, 0.73f, 1.38f, 1.91f}) {
      for (const float y : {0.2f, 1.05f, 1.8f}) {
        vlt::KernelRay ray;
        std::memset(&ray, 0, sizeof(ray));
        ray.P = make_float3(x, y, 5.0f);
        ray.D = make_float3(0, 0, -1);
        ray.t = 10.0f;
        vlt::HitRecord hit;
        ASSERT_TRUE(build.entry->closest_hit(kg, &ray, ~0u, &hit)) << x << " " << y;
        EXPECT_NEAR(hit.t, 5.0f - x, 2e-5f) << x << " " << y;
      }
    }
  }
}

// A height of sin 7x cos 5y over a diced subdivision face: every build's
// shader entry moves the vertices to the same bits.
TEST(Displacement, SameVerticesOnEveryBuild) {
  std::vector<float3> first;
  for (int isa = 0; isa < vlt::KERNEL_ISA_COUNT; isa++) {
    if (!vlt::kernel_isa_runs_here(vlt::KernelIsa(isa))) {
      continue;
    }
    SCOPED_TRACE(isa);
    lumo_test::KernelScene s;
    s.RunShaderTasks(vlt::KernelIsa(isa));
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
    vlt::SeparateXYZNode *separate = g->create_node<vlt::SeparateXYZNode>();
    vlt::MathNode *fx = Math(g, vlt::MATH_MULTIPLY, 7.0f);
    vlt::MathNode *fy = Math(g, vlt::MATH_MULTIPLY, 5.0f);
    vlt::MathNode *sx = Math(g, vlt::MATH_SINE, 0.0f);
    vlt::MathNode *cy = Math(g, vlt::MATH_COSINE, 0.0f);
    vlt::MathNode *height = Math(g, vlt::MATH_MULTIPLY, 0.0f);
    g->connect(geometry->output("Position"), separate->input("Vector"));
    g->connect(separate->output("X"), fx->input("Value1"));
    g->connect(separate->output("Y"), fy->input("Value1"));
    g->connect(fx->output("Value"), sx->input("Value1"));
    g->connect(fy->output("Value"), cy->input("Value1"));
    g->connect(sx->output("Value"), height->input("Value1"));
    g->connect(cy->output("Value"), height->input("Value2"));
    const int object = s.AddMesh(
        {make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(2, 2, 0), make_float3(0, 2, 0)}, {},
        Displacing(s, g, height->output("Value")));
    vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
    const int quad[4] = {0, 1, 2, 3};
    mesh->add_subd_face(quad, 4, 0, true);
    mesh->subdivision_type = 2;
    vlt::DicingParams *dicing = new vlt::DicingParams();
    dicing->segment_length = 0.2f;
    mesh->subd_params = dicing;
    ASSERT_EQ(s.Update(), "");
    ASSERT_GT(mesh->num_subd_verts, 100u);
    std::vector<float3> P(mesh->verts.begin(), mesh->verts.end());
    float moved = 0.0f;
    for (const float3 &p : P) {
      moved = std::max(moved, std::fabs(p.z));
    }
    EXPECT_GT(moved, 0.05f);
    if (first.empty()) {
      first = P;
      continue;
    }
    ASSERT_EQ(P.size(), first.size());
    for (size_t v = 0; v < P.size(); v++) {
      EXPECT_TRUE(P[v].x == first[v].x && P[v].y == first[v].y && P[v].z == first[v].z) << v;
    }
  }
  EXPECT_FALSE(first.empty());
}

}  // namespace
