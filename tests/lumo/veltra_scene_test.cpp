// The application scene as a renderer scene: graph shapes of materials,
// lights and backgrounds, lightmap groups, and the camera.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "common/meshes.h"
#include "lumo/attribute_names.h"
#include "lumo/scene.h"
#include "lumo/veltra_scene.h"
#include "render/attribute.h"
#include "render/background.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_texture.h"

namespace {

using lumo_test::P;

// Holds the application scene and the renderer scene it is converted into. The node types are
// registered before the vlt::Scene is built, and once per fixture, so the call is repeated within
// a process. vscene is declared after scene and is therefore destroyed first.
struct Fixture {
  Fixture() {
    vlt::register_node_types();
    vscene.reset(new vlt::Scene(vlt::SceneParams(), vlt::DeviceInfo()));
  }
  // Sets just the name. Tests change further fields through the returned pointer, which has to
  // happen before the conversion reads them.
  lumo::Material *AddMaterial(const char *name) {
    auto *m = new lumo::Material();
    m->name_ = name;
    scene.AddMaterial(m);
    return m;
  }
  // A quad with one lightmap UV per corner.
  lumo::Mesh *AddMesh(lumo::Material *material, float resolution, int lightmap) {
    auto *mesh = new lumo::Mesh(int(scene.meshes().size()), material);
    lumo_test::AddQuad(mesh, P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(0, 0, 1));
    // Six entries because lightmap UVs are stored per triangle corner, two triangles of three,
    // while the quad has four vertices.
    mesh->uvs1_.assign(6, vlt::float2{0.5f, 0.25f});
    mesh->lightmap_resolution_ = resolution;
    mesh->lightmap_index_ = lightmap;
    // These copies have to follow AddQuad, which fills the source arrays. With the identity
    // transform, local and world positions agree.
    mesh->local_vertices_ = mesh->vertices_;
    mesh->local_normals_ = mesh->normals_;
    mesh->transform_ = vlt::transform_identity();
    scene.AddMesh(mesh);
    return mesh;
  }
  lumo::Scene scene;
  std::unique_ptr<vlt::Scene> vscene;
};

// "<node type>.<output>" feeding an input, or "" when unlinked.
std::string Source(vlt::ShaderNode *node, const char *input) {
  // The input must exist on the node, since the result of input() is dereferenced at once.
  vlt::ShaderOutput *link = node->input(input)->link;
  if (link == nullptr) {
    return "";
  }
  return std::string(link->parent->type->name.c_str()) + "." + link->name().c_str();
}

// Steps one link backwards through the graph and gives null for an unlinked input. The tests chain
// these calls from the output towards the textures.
vlt::ShaderNode *Feeding(vlt::ShaderNode *node, const char *input) {
  vlt::ShaderOutput *link = node->input(input)->link;
  return link ? link->parent : nullptr;
}

vlt::ShaderNode *SurfaceOf(vlt::Shader *shader) {
  return Feeding(shader->graph->output(), "Surface");
}

TEST(VeltraMaterial, GraphShapesByMaterialAndForm) {
  Fixture f;
  lumo::Material *plain = f.AddMaterial("plain");
  plain->base_color_ = P(0.2f, 0.4f, 0.6f);
  // The second argument chooses the form: false for rendering, true for baking.
  vlt::Shader *render = lumo::CreateMaterialShader(plain, false, f.vscene.get());
  EXPECT_EQ(render->name, vlt::ustring("plain"));
  // static_cast checks nothing at run time; the type name compared next is what confirms the kind
  // of node.
  auto *diffuse = static_cast<vlt::DiffuseBsdfNode *>(SurfaceOf(render));
  EXPECT_EQ(std::string(diffuse->type->name.c_str()), "diffuse_bsdf");
  EXPECT_EQ(diffuse->color.y, 0.4f);

  vlt::Shader *bake = lumo::CreateMaterialShader(plain, true, f.vscene.get());
  // The bake form wraps the ordinary surface in a mix. For a camera ray the factor is 1 and
  // selects Closure2, plain white; other rays get Closure1, the material's own diffuse colour.
  vlt::ShaderNode *mix = SurfaceOf(bake);
  EXPECT_EQ(Source(mix, "Fac"), "light_path.Is Camera Ray");
  EXPECT_EQ(Source(mix, "Closure1"), "diffuse_bsdf.BSDF");
  auto *white = static_cast<vlt::DiffuseBsdfNode *>(Feeding(mix, "Closure2"));
  EXPECT_EQ(white->color.x, 1.0f);

  lumo::Material *lamp = f.AddMaterial("lamp");
  lamp->emissive_ = true;
  lamp->emission_strength_ = 3.0f;
  lamp->opacity_ = 0.5f;
  // Opacity below 1 puts a mix on the outside, with transparency as Closure1 and the real surface
  // as Closure2, so the factor is the opacity itself. Emission is added to the diffuse part inside
  // that mix and does not replace it.
  vlt::ShaderNode *sheet = SurfaceOf(lumo::CreateMaterialShader(lamp, false, f.vscene.get()));
  EXPECT_EQ(std::string(sheet->type->name.c_str()), "mix_closure");
  EXPECT_EQ(static_cast<vlt::MixClosureNode *>(sheet)->fac, 0.5f);
  EXPECT_EQ(Source(sheet, "Closure1"), "transparent_bsdf.BSDF");
  vlt::ShaderNode *add = Feeding(sheet, "Closure2");
  EXPECT_EQ(Source(add, "Closure1"), "diffuse_bsdf.BSDF");
  auto *emission = static_cast<vlt::EmissionNode *>(Feeding(add, "Closure2"));
  EXPECT_EQ(emission->strength, 3.0f);
  EXPECT_EQ(emission->color.x, 1.0f);
}

TEST(VeltraMaterial, TexturesAlphaAndCorrection) {
  Fixture f;
  // The texture carries two paths. The image node is expected to load the second one, /x/std.png.
  auto *texture = new lumo::Texture("t", true, "/x/raw.png", "/x/std.png");
  f.scene.AddTexture(texture);
  lumo::Material *m = f.AddMaterial("textured");
  m->base_color_texture_ = texture;
  m->opacity_ = 0.5f;
  m->has_base_color_correction_ = true;
  m->base_color_contrast_ = -1.0f;
  vlt::ShaderNode *mix = SurfaceOf(lumo::CreateMaterialShader(m, false, f.vscene.get()));
  // With a textured base colour the mix factor is no longer a constant but opacity times texture
  // alpha, here 0.5 x Alpha.
  vlt::ShaderNode *times = Feeding(mix, "Fac");
  EXPECT_EQ(std::string(times->type->name.c_str()), "math");
  EXPECT_EQ(static_cast<vlt::MathNode *>(times)->value1, 0.5f);
  EXPECT_EQ(Source(times, "Value2"), "image_texture.Alpha");
  vlt::ShaderNode *diffuse = Feeding(mix, "Closure2");
  // The correction is two nodes, met here in reverse: scale multiplies the texel by the factor,
  // then shift adds the offset and clamps the sum.
  auto *shift = static_cast<vlt::MixNode *>(Feeding(diffuse, "Color"));
  EXPECT_TRUE(shift->use_clamp);
  // Contrast -1: factor 0, offset 0.5, so every texel becomes grey 0.5.
  EXPECT_EQ(shift->color1.x, 0.5f);
  auto *scale = static_cast<vlt::MixNode *>(Feeding(shift, "Color2"));
  EXPECT_EQ(scale->color1.x, 0.0f);
  auto *image = static_cast<vlt::ImageTextureNode *>(Feeding(scale, "Color2"));
  EXPECT_EQ(image->filename, vlt::ustring("/x/std.png"));
  EXPECT_TRUE(image->use_alpha);

  // With zeros for the last two arguments the correction is the identity, texel x 1 + 0.
  const lumo::TextureCorrection none = lumo::ComputeTextureCorrection(P(0.5f, 0.5f, 0.5f), 0.0f,
                                                                      P(0, 0, 0));
  EXPECT_EQ(none.factor, 1.0f);
  EXPECT_NEAR(none.offset.x, 0.0f, 1e-6f);
}

TEST(VeltraScene, BakeGroupsFollowLightmapsAndPadMissingUvs) {
  Fixture f;
  lumo::Material *m = f.AddMaterial("m");
  f.AddMesh(m, 10.0f, 1);
  // It has a resolution but no lightmap index. Such a mesh is expected in group 0, not in the
  // group without lightmaps.
  lumo::Mesh *unplaced = f.AddMesh(m, 10.0f, -1);
  unplaced->uvs1_.clear();  // no lightmap UVs at all
  // Resolution 0 is what sends a mesh to the last group, the one without lightmaps.
  f.AddMesh(m, 0.0f, -1);
  f.AddMesh(m, 10.0f, 0);
  lumo::ConvertSceneForBake(&f.scene, 3, f.vscene.get());
  // Lightmaps 0, 1, 2 (empty) and the group without lightmaps.
  ASSERT_EQ(f.vscene->meshes.size(), 4u);
  ASSERT_EQ(f.vscene->objects.size(), 4u);
  // Group 0 holds the unplaced quad and the quad of lightmap 0, 2 + 2 triangles; group 1 the first
  // mesh; group 2 nothing; group 3 the quad of resolution 0.
  const int triangles[] = {4, 2, 0, 2};
  for (int i = 0; i < 4; i++) {
    vlt::Mesh *mesh = f.vscene->meshes[size_t(i)];
    EXPECT_EQ(f.vscene->objects[size_t(i)]->mesh, mesh);
    EXPECT_EQ(int(mesh->num_triangles()), triangles[i]) << "group " << i;
    const vlt::Attribute *uv = mesh->attributes.find(lumo::Lightmap());
    ASSERT_NE(uv, nullptr);
    // One float3 per corner, also where a mesh brought no UVs. The empty group still has the
    // attribute, with a buffer of size 0.
    EXPECT_EQ(uv->buffer.size(), size_t(triangles[i]) * 3 * sizeof(vlt::float3));
    EXPECT_EQ(mesh->attributes.find(lumo::Diffuse()), nullptr);
  }
  // Group 0: the unplaced mesh's zeros first, then the mesh of lightmap 0.
  const vlt::float3 *uv =
      reinterpret_cast<const vlt::float3 *>(f.vscene->meshes[0]->attributes.find(lumo::Lightmap())->data());
  // Corner 5 is the last one of the unplaced quad, padded with zero; corner 6 is the first of the
  // next quad and has the 0.5 set by AddMesh.
  EXPECT_EQ(uv[5].x, 0.0f);
  EXPECT_EQ(uv[6].x, 0.5f);
  EXPECT_EQ(f.vscene->meshes[0]->triangles[6], 4);  // vertex indices offset by 4
  // One shader per material and group.
  EXPECT_NE(f.vscene->meshes[0]->used_shaders[0], f.vscene->meshes[1]->used_shaders[0]);
  // A group without meshes creates no shader of its own.
  EXPECT_EQ(f.vscene->meshes[2]->used_shaders.size(), 0u);
}

TEST(VeltraScene, RenderFormCameraLightsAndBackground) {
  Fixture f;
  lumo::Material *m = f.AddMaterial("m");
  f.AddMesh(m, 10.0f, 0);
  f.AddMesh(m, 10.0f, 0);
  auto *camera = new lumo::Camera();
  camera->position_ = P(1, 2, 3);
  camera->fov_ = 0.7f;
  f.scene.SetCamera(camera);
  auto *light = new lumo::Light();
  light->type_ = lumo::kSun;
  // An instance is a position and a rotation in radians. The three differ in rotation alone, so
  // each expected direction below shows the effect of one turn.
  light->instances_.push_back({P(0, 0, 5), P(0, 0, 0)});
  light->instances_.push_back({P(0, 0, 5), P(float(M_PI_2), 0, 0)});
  light->instances_.push_back({P(0, 0, 5), P(0, float(M_PI_2), 0)});
  f.scene.AddLight(light);
  auto *dark = new lumo::Light();
  // A light of strength 0 must add neither a light nor a shader, although it has an instance.
  dark->strength_ = 0.0f;
  dark->instances_.push_back({P(0, 0, 0), P(0, 0, 0)});
  f.scene.AddLight(dark);
  auto *background = new lumo::Background();
  background->color_ = P(0.1f, 0.2f, 0.3f);
  background->ao_distance_ = 4.0f;
  f.scene.SetBackground(background);
  // Counted beforehand so that shaders the renderer scene already holds do not matter. The
  // background goes into default_background and so adds none to the count.
  const size_t shaders_before = f.vscene->shaders.size();

  lumo::ConvertSceneForRender(&f.scene, f.vscene.get());
  // Unlike baking, rendering keeps one renderer mesh per application mesh, and both share the
  // material's shader.
  ASSERT_EQ(f.vscene->meshes.size(), 2u);
  EXPECT_EQ(f.vscene->meshes[0]->used_shaders[0], f.vscene->meshes[1]->used_shaders[0]);
  // One material shader and one light shader.
  EXPECT_EQ(f.vscene->shaders.size(), shaders_before + 2);

  const vlt::Transform &t = f.vscene->camera->matrix;
  // The last column is the camera position. The rotation columns send local x to world x, local y
  // to world z and local z to world y.
  const float rows[3][4] = {{1, 0, 0, 1}, {0, 0, 1, 2}, {0, 1, 0, 3}};
  const vlt::float4 *r[3] = {&t.x, &t.y, &t.z};
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(r[i]->x, rows[i][0], 1e-6f);
    EXPECT_NEAR(r[i]->y, rows[i][1], 1e-6f);
    EXPECT_NEAR(r[i]->z, rows[i][2], 1e-6f);
    EXPECT_NEAR(r[i]->w, rows[i][3], 1e-6f);
  }
  EXPECT_EQ(f.vscene->camera->fov, 0.7f);

  ASSERT_EQ(f.vscene->lights.size(), 3u);
  // The unrotated sun gets direction +y; a quarter turn about x gives -x, and one about y gives
  // +z.
  const vlt::float3 dirs[3] = {P(0, 1, 0), P(-1, 0, 0), P(0, 0, 1)};
  for (int i = 0; i < 3; i++) {
    const vlt::Light *l = f.vscene->lights[size_t(i)];
    EXPECT_EQ(l->type, vlt::LIGHT_DISTANT);
    EXPECT_EQ(l->shader, f.vscene->lights[0]->shader);
    EXPECT_NEAR(l->dir.x, dirs[i].x, 1e-6f);
    EXPECT_NEAR(l->dir.y, dirs[i].y, 1e-6f);
    EXPECT_NEAR(l->dir.z, dirs[i].z, 1e-6f);
  }
  // A plain background: its colour, no light, AO left alone at factor 0.
  vlt::ShaderNode *node = SurfaceOf(f.vscene->default_background);
  EXPECT_EQ(std::string(node->type->name.c_str()), "background_shader");
  EXPECT_EQ(static_cast<vlt::BackgroundNode *>(node)->color.z, 0.3f);
  EXPECT_FALSE(f.vscene->background->use_ao);
}

TEST(VeltraScene, BackgroundMapsAndAbsence) {
  Fixture f;
  lumo::ConvertSceneForRender(&f.scene, f.vscene.get());
  // No camera, background or light was set here, so the conversion has to cope with each of them
  // missing.
  EXPECT_FALSE(f.vscene->background->use_shader);
  EXPECT_TRUE(f.vscene->lights.empty());

  Fixture g;
  auto *background = new lumo::Background();
  background->use_map_ = true;
  background->map_path_ = "/x/sky.hdr";
  background->map_gamma_ = 2.2f;
  background->ao_factor_ = 0.5f;
  background->ao_distance_ = 4.0f;
  g.scene.SetBackground(background);
  lumo::ConvertSceneForRender(&g.scene, g.vscene.get());
  vlt::ShaderNode *node = SurfaceOf(g.vscene->default_background);
  // The map passes through a gamma node on its way to the background colour: environment texture,
  // gamma, background.
  EXPECT_EQ(Source(node, "Color"), "gamma.Color");
  EXPECT_EQ(Source(Feeding(node, "Color"), "Color"), "environment_texture.Color");
  // A map brings a background light with it, which the plain colour in the test above does not.
  ASSERT_EQ(g.vscene->lights.size(), 1u);
  EXPECT_EQ(g.vscene->lights[0]->type, vlt::LIGHT_BACKGROUND);
  EXPECT_EQ(g.vscene->lights[0]->map_resolution, 2048);
  // The non-zero factor switches AO on, and the distance is then carried over.
  EXPECT_TRUE(g.vscene->background->use_ao);
  EXPECT_EQ(g.vscene->background->ao_distance, 4.0f);
}

}  // namespace
