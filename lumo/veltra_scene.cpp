/*
 * Fills a renderer scene from the application's scene, either with one renderer mesh per
 * application mesh for rendering or with meshes merged by lightmap for baking. Both entry points
 * create an empty renderer mesh with its attributes, then append vertices, triangles and attribute
 * values through a shader table that turns a material into an index on that mesh. The table asks a
 * cache for the shader, and the cache builds a node graph the first time a material comes up.
 * Lights, background and camera are converted last and do not depend on the meshes.
 */
#include "lumo/veltra_scene.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lumo/attribute_names.h"
#include "lumo/console.h"
#include "lumo/maths.h"
#include "lumo/scene.h"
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

namespace lumo {
namespace {

using vlt::float3;
using vlt::make_float3;
using vlt::ShaderGraph;

// Sockets are found by name, so a misspelt string still compiles; the names have to match the
// renderer's node definitions.
void Link(ShaderGraph *graph, vlt::ShaderNode *from, const char *out, vlt::ShaderNode *to,
          const char *in) {
  graph->connect(from->output(out), to->input(in));
}

// Callers hand over a fully linked graph: it is attached to the shader before tag_update runs.
vlt::Shader *AddShader(ShaderGraph *graph, vlt::Scene *vscene) {
  vlt::Shader *shader = vlt::create_node<vlt::Shader>();
  shader->set_graph(graph);
  vscene->shaders.push_back(shader);
  shader->tag_update(vscene);
  return shader;
}

// The answer decides whether a renderer mesh gets the Diffuse() attribute, which the image node of
// a textured material reads.
bool HasTexture(const Mesh *mesh) {
  return mesh->material() != nullptr && mesh->material()->base_color_texture_ != nullptr;
}

void CreateVeltraLight(const Light *light, const Light::Instance &placement, vlt::Shader *shader,
                       vlt::Scene *vscene) {
  vlt::Light *vlight = vlt::create_node<vlt::Light>();
  vlight->shader = shader;
  vlight->co = placement.position;
  // Column 1 is where the rotation takes the y axis, so an unrotated light points along (0, 1, 0).
  vlight->dir = vlt::transform_get_column(RotationTransform(placement.rotation), 1);
  vlight->size = light->size_;
  switch (light->type_) {
    case kPoint:
      vlight->type = vlt::LIGHT_POINT;
      break;
    case kSun:
      vlight->type = vlt::LIGHT_DISTANT;
      break;
    case kSpot:
      vlight->type = vlt::LIGHT_SPOT;
      vlight->spot_angle = light->angle_;
      break;
    default:
      LUMO_ASSERT(false);
  }
  vscene->lights.push_back(vlight);
  vscene->light_manager->tag_update(vscene);
}

// A mesh belongs to group -1 when it has no lightmap, else to its lightmap
// (lightmap 0 when the layout left it unplaced).
bool InGroup(const Mesh *mesh, int group) {
  // Exactly zero marks a mesh without a lightmap. ConvertSceneForBake makes the same test to
  // decide whether group -1 exists, so the two have to change together.
  if (mesh->lightmap_resolution_ == 0.0f) {
    return group == -1;
  }
  return group == std::max(mesh->lightmap_index_, 0);
}

}  // namespace

// The key is the material pointer alone. That is enough because bake_ is fixed for the cache's
// life, so one cache never mixes the two forms of a material.
vlt::Shader *MaterialShaderCache::GetShader(const Material *material) {
  auto it = shaders_.find(material);
  if (it != shaders_.end()) {
    return it->second;
  }
  vlt::Shader *shader = CreateMaterialShader(material, bake_, scene_);
  shaders_[material] = shader;
  return shader;
}

// Indices are local to one renderer mesh and follow the order of first use: materials A, B, A give
// 0, 1, 0.
int MeshShaderTable::GetShaderIndex(const Material *material) {
  auto it = indices_.find(material);
  if (it != indices_.end()) {
    return it->second;
  }
  const int index = int(mesh_->used_shaders.size());
  mesh_->used_shaders.push_back(cache_->GetShader(material));
  indices_[material] = index;
  return index;
}

vlt::Mesh *CreateVeltraMesh(int num_vertices, int num_triangles, bool texture_uvs,
                            vlt::Scene *vscene) {
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  // Attributes are added while the mesh is still empty, so they start without values and
  // AddMeshToVeltraMesh can append from element 0. On a mesh that already had vertices, they would
  // be zero-filled to its size first and the appended values would land behind the zeros.
  mesh->attributes.add_standard(vlt::ATTR_STD_VERTEX_NORMAL);
  if (texture_uvs) {
    mesh->attributes.add(Diffuse(), vlt::TypeDesc::TypePoint, vlt::ELEMENT_VERTEX);
  }
  // Lightmap UVs are stored per corner, so triangles that share a vertex can hold different values
  // there; texture UVs are one per vertex.
  mesh->attributes.add(Lightmap(), vlt::TypeDesc::TypePoint, vlt::ELEMENT_CORNER);
  mesh->reserve_mesh(num_vertices, num_triangles);
  vscene->meshes.push_back(mesh);
  mesh->tag_update(vscene, true);
  // The object is given no transform, because AddMeshToVeltraMesh already moves the vertices by
  // the mesh's own transform.
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  vscene->objects.push_back(object);
  object->tag_update(vscene);
  return mesh;
}

// May be called repeatedly on one renderer mesh to merge several meshes. Each call has to append
// exactly one value per vertex or corner to each attribute, or the values of later members no
// longer line up.
void AddMeshToVeltraMesh(const Mesh *mesh, MeshShaderTable *table, vlt::Mesh *vmesh) {
  const int shader = table->GetShaderIndex(mesh->material());
  // Read before the vertices are appended: with 100 vertices already present, the triangle (0, 1,
  // 2) becomes (100, 101, 102).
  const int base = int(vmesh->verts.size());
  const vlt::Transform &t = mesh->transform_;
  for (const float3 &p : mesh->local_vertices_) {
    vmesh->add_vertex(make_float3(t.x.x * p.x + t.x.y * p.y + t.x.z * p.z + t.x.w,
                                  t.y.x * p.x + t.y.y * p.y + t.y.z * p.z + t.y.w,
                                  t.z.x * p.x + t.z.y * p.y + t.z.z * p.z + t.z.w));
  }
  for (const Triangle &tri : mesh->triangles_) {
    vmesh->add_triangle(tri.v_[0] + base, tri.v_[1] + base, tri.v_[2] + base, shader, true);
  }
  vlt::Attribute *normals = vmesh->attributes.find_standard(vlt::ATTR_STD_VERTEX_NORMAL);
  for (const float3 &n : mesh->local_normals_) {
    normals->add_float3(make_float3(t.x.x * n.x + t.x.y * n.y + t.x.z * n.z,
                                    t.y.x * n.x + t.y.y * n.y + t.y.z * n.z,
                                    t.z.x * n.x + t.z.y * n.y + t.z.z * n.z));
  }
  vlt::Attribute *diffuse = vmesh->attributes.find(Diffuse());
  // The attribute is there as soon as one member of the mesh is textured, so a member without
  // texture UVs can still meet it.
  if (diffuse != nullptr) {
    if (!mesh->uvs0_.empty()) {
      for (const vlt::float2 &uv : mesh->uvs0_) {
        diffuse->add_float3(make_float3(uv.x, uv.y, 0.0f));
      }
    } else {
      // One zero per vertex keeps the place of this member, so that the UVs of the next one start
      // at its own first vertex.
      for (size_t i = 0; i < mesh->vertices_.size(); i++) {
        diffuse->add_float3(make_float3(0.0f, 0.0f, 0.0f));
      }
    }
  }
  // Exactly three corners per triangle, so that a member without lightmap
  // UVs cannot shift the values of the members after it.
  vlt::Attribute *lightmap = vmesh->attributes.find(Lightmap());
  const size_t corners = 3 * mesh->triangles_.size();
  for (size_t i = 0; i < corners; i++) {
    const vlt::float2 uv = i < mesh->uvs1_.size() ? mesh->uvs1_[i] : vlt::float2{0.0f, 0.0f};
    lightmap->add_float3(make_float3(uv.x, uv.y, 0.0f));
  }
}

void ConvertSceneForRender(const Scene *scene, vlt::Scene *vscene) {
  // One cache serves all meshes, so meshes with the same material share a shader, while the table
  // inside the loop is new for each mesh because its indices are.
  MaterialShaderCache cache(false, vscene);
  for (const Mesh *mesh : scene->meshes()) {
    vlt::Mesh *vmesh = CreateVeltraMesh(int(mesh->vertices_.size()),
                                        int(mesh->triangles_.size()), HasTexture(mesh), vscene);
    MeshShaderTable table(&cache, vmesh);
    AddMeshToVeltraMesh(mesh, &table, vmesh);
  }
  ConvertLights(scene, vscene);
  ConvertBackground(scene, vscene);
  ConvertCamera(scene, vscene);
}

// Objects are created in group order, lightmaps first and group -1 last, which is what ties object
// i to lightmap i.
void ConvertSceneForBake(const Scene *scene, int num_lightmaps, vlt::Scene *vscene) {
  std::vector<int> groups;
  for (int i = 0; i < num_lightmaps; i++) {
    groups.push_back(i);
  }
  for (const Mesh *mesh : scene->meshes()) {
    if (mesh->lightmap_resolution_ == 0.0f) {
      groups.push_back(-1);
      break;
    }
  }
  for (int group : groups) {
    // The first pass over the members only counts, since the mesh is reserved at its full size and
    // its attributes are chosen before anything is appended.
    int num_vertices = 0, num_triangles = 0;
    bool textured = false;
    for (const Mesh *mesh : scene->meshes()) {
      if (InGroup(mesh, group)) {
        num_vertices += int(mesh->vertices_.size());
        num_triangles += int(mesh->triangles_.size());
        textured = textured || HasTexture(mesh);
      }
    }
    // A lightmap with no members still gets its empty mesh and object; skipping it would shift the
    // object index of the lightmaps after it.
    vlt::Mesh *vmesh = CreateVeltraMesh(num_vertices, num_triangles, textured, vscene);
    // The cache lives for one group, so a material used in two groups gets a separate shader in
    // each.
    MaterialShaderCache cache(true, vscene);
    MeshShaderTable table(&cache, vmesh);
    for (const Mesh *mesh : scene->meshes()) {
      if (InGroup(mesh, group)) {
        AddMeshToVeltraMesh(mesh, &table, vmesh);
      }
    }
  }
  ConvertLights(scene, vscene);
  ConvertBackground(scene, vscene);
  ConvertCamera(scene, vscene);
}

void ConvertCamera(const Scene *scene, vlt::Scene *vscene) {
  vlt::Camera *camera = vscene->camera;
  // Set ahead of the null check, so the full size matches the camera's width and height even when
  // the scene has no camera settings.
  camera->full_width = camera->width;
  camera->full_height = camera->height;
  const Camera *settings = scene->camera();
  if (settings == nullptr) {
    return;
  }
  const float half_pi = float(M_PI_2);
  // Read from right to left. With a right-handed rotation, the renderer camera's z axis (0, 0, 1)
  // is flipped to (0, 0, -1) and then turned to (0, 1, 0), while its y axis ends up at (0, 0, 1).
  // An unrotated camera thus looks along y with z up, the same forward axis that the lights use.
  camera->matrix = vlt::transform_translate(settings->position_) *
                   RotationTransform(make_float3(settings->yaw_, settings->pitch_,
                                                 settings->roll_)) *
                   vlt::transform_rotate(half_pi, make_float3(1.0f, 0.0f, 0.0f)) *
                   vlt::transform_scale(1.0f, 1.0f, -1.0f);
  camera->fov = settings->fov_;
  camera->tag_update();
}

// The rightmost factor acts first: roll, then pitch, then yaw. Swapping factors changes the result
// as soon as two angles are non-zero.
vlt::Transform RotationTransform(const float3 &rotation) {
  return vlt::transform_rotate(rotation.x, make_float3(0.0f, 0.0f, 1.0f)) *
         vlt::transform_rotate(rotation.y, make_float3(1.0f, 0.0f, 0.0f)) *
         vlt::transform_rotate(rotation.z, make_float3(0.0f, 1.0f, 0.0f));
}

// Folds a colour shift and a contrast change into one multiply and one add per texel. The shift is
// the difference the HSL offset makes to the base color, and contrast scales around 0.5. With a
// shift of 0.1 and a contrast of 0.5, the factor is 1.5 and the offset (0.1 - 0.5) * 1.5 + 0.5 =
// -0.1, so a texel of 0.6 becomes 0.8.
TextureCorrection ComputeTextureCorrection(const float3 &base_color, float contrast,
                                           const float3 &hsl_offset) {
  const float3 hsl = RgbToHsl(base_color);
  const float3 a = HslToRgb(make_float3(hsl.x + hsl_offset.x, hsl.y + hsl_offset.y,
                                        hsl.z + hsl_offset.z));
  // A contrast of -1 or below gives a factor of 0, which leaves the offset 0.5 in each channel:
  // flat grey.
  const float f = 1.0f + contrast > 0.0f ? 1.0f + contrast : 0.0f;
  TextureCorrection c;
  c.factor = f;
  c.offset = make_float3(((a.x - base_color.x) - 0.5f) * f + 0.5f,
                         ((a.y - base_color.y) - 0.5f) * f + 0.5f,
                         ((a.z - base_color.z) - 0.5f) * f + 0.5f);
  return c;
}

// Builds the closure from the inside out. The pair surface and surface_out names the outermost
// output so far, and each optional stage wraps it and replaces both: emission first, then
// transparency, then the bake switch. The order matters, since a stage only affects what it wraps;
// opacity, for instance, also fades the emission.
vlt::Shader *CreateMaterialShader(const Material *material, bool bake, vlt::Scene *vscene) {
  ShaderGraph *graph = new ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = graph->create_node<vlt::DiffuseBsdfNode>();
  vlt::ShaderNode *surface = diffuse;
  const char *surface_out = "BSDF";
  vlt::EmissionNode *emission = nullptr;
  if (material->emissive_) {
    emission = graph->create_node<vlt::EmissionNode>();
    emission->strength = material->emission_strength_;
    vlt::AddClosureNode *add = graph->create_node<vlt::AddClosureNode>();
    Link(graph, diffuse, "BSDF", add, "Closure1");
    Link(graph, emission, "Emission", add, "Closure2");
    surface = add;
    surface_out = "Closure";
  }
  const Texture *texture = material->base_color_texture_;
  vlt::ImageTextureNode *image = nullptr;
  if (texture != nullptr) {
    image = graph->create_node<vlt::ImageTextureNode>();
    image->filename = vlt::ustring(texture->std_path_);
    image->use_alpha = texture->alpha_;
    vlt::AttributeNode *uv = graph->create_node<vlt::AttributeNode>();
    // Has to be the same name that CreateVeltraMesh adds and AddMeshToVeltraMesh fills.
    uv->attribute = Diffuse();
    Link(graph, uv, "Vector", image, "Vector");
    vlt::ShaderNode *color = image;
    if (material->has_base_color_correction_) {
      const TextureCorrection c = ComputeTextureCorrection(
          material->base_color_, material->base_color_contrast_, material->base_color_hsl_offset_);
      vlt::MixNode *scale = graph->create_node<vlt::MixNode>();
      scale->type = vlt::MIX_MULTIPLY;
      scale->fac = 1.0f;
      scale->color1 = make_float3(c.factor, c.factor, c.factor);
      Link(graph, image, "Color", scale, "Color2");
      // The order is fixed by ComputeTextureCorrection: multiply first, then add. The sum is
      // clamped because a strong contrast or shift can take it outside 0 to 1.
      vlt::MixNode *shift = graph->create_node<vlt::MixNode>();
      shift->type = vlt::MIX_ADD;
      shift->use_clamp = true;
      shift->fac = 1.0f;
      shift->color1 = c.offset;
      Link(graph, scale, "Color", shift, "Color2");
      color = shift;
    }
    Link(graph, color, "Color", diffuse, "Color");
    if (emission != nullptr) {
      Link(graph, color, "Color", emission, "Color");
    }
  } else {
    diffuse->color = material->base_color_;
    if (emission != nullptr) {
      emission->color = material->base_color_;
    }
  }
  // When this is true, image is non-null as well, so the branches below can link its Alpha output.
  const bool alpha = texture != nullptr && texture->alpha_;
  if (material->opacity_ < 1.0f || alpha) {
    vlt::TransparentBsdfNode *transparent = graph->create_node<vlt::TransparentBsdfNode>();
    transparent->color = make_float3(1.0f, 1.0f, 1.0f);
    vlt::MixClosureNode *mix = graph->create_node<vlt::MixClosureNode>();
    // Fac is the share of the surface, with the transparent closure taking the rest. An opacity of
    // 0.5 on a texel with alpha 0.5 gives 0.25.
    if (material->opacity_ < 1.0f && alpha) {
      vlt::MathNode *times = graph->create_node<vlt::MathNode>();
      times->type = vlt::MATH_MULTIPLY;
      times->value1 = material->opacity_;
      Link(graph, image, "Alpha", times, "Value2");
      Link(graph, times, "Value", mix, "Fac");
    } else if (alpha) {
      Link(graph, image, "Alpha", mix, "Fac");
    } else {
      mix->fac = material->opacity_;
    }
    Link(graph, transparent, "BSDF", mix, "Closure1");
    Link(graph, surface, surface_out, mix, "Closure2");
    surface = mix;
    surface_out = "Closure";
  }
  if (bake) {
    // Camera rays of a bake start at the texel: they see a white surface.
    vlt::DiffuseBsdfNode *white = graph->create_node<vlt::DiffuseBsdfNode>();
    white->color = make_float3(1.0f, 1.0f, 1.0f);
    vlt::LightPathNode *path = graph->create_node<vlt::LightPathNode>();
    vlt::MixClosureNode *mix = graph->create_node<vlt::MixClosureNode>();
    // Fac is 1 for camera rays, which selects the white closure, and 0 for other rays, which see
    // the real material. Light bounced off other surfaces therefore keeps their colours, while the
    // baked texel's own colour stays out of the result.
    Link(graph, path, "Is Camera Ray", mix, "Fac");
    Link(graph, surface, surface_out, mix, "Closure1");
    Link(graph, white, "BSDF", mix, "Closure2");
    surface = mix;
    surface_out = "Closure";
  }
  Link(graph, surface, surface_out, graph->output(), "Surface");
  vlt::Shader *shader = vlt::create_node<vlt::Shader>();
  shader->name = vlt::ustring(material->name_);
  shader->set_graph(graph);
  vscene->shaders.push_back(shader);
  shader->tag_update(vscene);
  return shader;
}

vlt::Shader *CreateLightShader(float strength, const float3 &color, vlt::Scene *vscene) {
  ShaderGraph *graph = new ShaderGraph();
  vlt::EmissionNode *emission = graph->create_node<vlt::EmissionNode>();
  emission->strength = strength;
  emission->color = color;
  Link(graph, emission, "Emission", graph->output(), "Surface");
  return AddShader(graph, vscene);
}

void ConvertLights(const Scene *scene, vlt::Scene *vscene) {
  for (const Light *light : scene->lights()) {
    // Written as a negated comparison so that a NaN strength is skipped along with zero and
    // negative ones.
    if (!(light->strength_ > 0.0f)) {
      continue;
    }
    // All placements of a light share this one shader.
    vlt::Shader *shader = CreateLightShader(light->strength_, light->color_, vscene);
    for (const Light::Instance &placement : light->instances_) {
      CreateVeltraLight(light, placement, shader, vscene);
    }
  }
}

// Replaces the graph of a shader that already exists and adds none to the scene, unlike the
// material and light builders.
void BuildBackgroundShader(const Background &background, vlt::Shader *shader,
                           vlt::Scene *vscene) {
  ShaderGraph *graph = new ShaderGraph();
  vlt::BackgroundNode *node = graph->create_node<vlt::BackgroundNode>();
  node->strength = background.strength_;
  if (background.use_map_) {
    vlt::EnvironmentTextureNode *map = graph->create_node<vlt::EnvironmentTextureNode>();
    map->filename = vlt::ustring(background.map_path_);
    map->use_alpha = false;
    map->tex_mapping.type = vlt::TextureMapping::TEXTURE;
    map->tex_mapping.rotation = make_float3(0.0f, 0.0f, background.map_yaw_);
    vlt::ShaderNode *source = map;
    // A gamma of 1 leaves colours unchanged, so the node is left out.
    if (background.map_gamma_ != 1.0f) {
      vlt::GammaNode *gamma = graph->create_node<vlt::GammaNode>();
      gamma->gamma = background.map_gamma_;
      Link(graph, map, "Color", gamma, "Color");
      source = gamma;
    }
    Link(graph, source, "Color", node, "Color");
  } else {
    node->color = background.color_;
  }
  Link(graph, node, "Background", graph->output(), "Surface");
  shader->set_graph(graph);
  shader->tag_update(vscene);
}

void ConvertBackground(const Scene *scene, vlt::Scene *vscene) {
  const Background *settings = scene->background();
  vlt::Background *background = vscene->background;
  if (settings == nullptr) {
    background->use_shader = false;
    return;
  }
  BuildBackgroundShader(*settings, vscene->default_background, vscene);
  if (settings->ao_factor_ != 0.0f) {
    background->use_ao = true;
    background->ao_factor = settings->ao_factor_;
    background->ao_distance = settings->ao_distance_;
  }
  background->tag_update(vscene);
  // An environment map also gets a light of its own, so that the renderer can sample its bright
  // parts directly. It uses the background's shader, so the sampled light and the visible
  // background come from the same graph.
  if (settings->use_map_) {
    vlt::Light *light = vlt::create_node<vlt::Light>();
    light->type = vlt::LIGHT_BACKGROUND;
    light->use_mis = true;
    light->map_resolution = settings->mis_resolution_;
    light->shader = vscene->default_background;
    vscene->lights.push_back(light);
    vscene->light_manager->tag_update(vscene);
  }
}

}  // namespace lumo
