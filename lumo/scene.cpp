/*
 * Builds the in-memory scene: meshes are filled vertex by vertex and triangle by triangle, then
 * handed to a scene that owns them along with the materials, lights and textures. Each owning list
 * has a parallel list of raw pointers for the accessors, and the two must grow together. Triangles
 * point back to their mesh and index its arrays. A mesh that repeats another links to it, and the
 * degeneracy test follows that link so that both copies are judged alike.
 */
#include "lumo/scene.h"

#include <cmath>

#include "lumo/console.h"
#include "lumo/maths.h"
#include "util/math.h"

namespace lumo {

Texture::Texture(const std::string &id, bool alpha, const std::string &raw_path,
                 const std::string &std_path)
    : id_(id), alpha_(alpha), raw_path_(raw_path), std_path_(std_path) {}

Light::Light() : angle_(DegreesToRadians(140.0f)) {}

Mesh::Mesh(int32_t id, Material *material)
    : id_(id), material_(material), transform_(vlt::transform_identity()) {}

int32_t Mesh::AddVertex(const vlt::float3 &position, const vlt::float3 &normal,
                        const vlt::float2 &uv) {
  // Texture UVs are all or none: after a vertex added through the other overload the sizes differ
  // and this check fails.
  LUMO_ASSERT(uvs0_.size() == vertices_.size());
  int32_t index = static_cast<int32_t>(vertices_.size());
  vertices_.push_back(position);
  normals_.push_back(normal);
  uvs0_.push_back(uv);
  return index;
}

int32_t Mesh::AddVertex(const vlt::float3 &position, const vlt::float3 &normal) {
  int32_t index = static_cast<int32_t>(vertices_.size());
  vertices_.push_back(position);
  normals_.push_back(normal);
  return index;
}

const Triangle &Mesh::AddTriangle(int32_t i0, const vlt::float2 &uv0, int32_t i1,
                                  const vlt::float2 &uv1, int32_t i2, const vlt::float2 &uv2) {
  // UVs are found at 3 * index + corner, so a triangle added without its three would shift those
  // of later ones.
  LUMO_ASSERT(uvs1_.size() == 3 * triangles_.size());
  triangles_.emplace_back(this, static_cast<int32_t>(triangles_.size()), i0, i1, i2);
  uvs1_.push_back(uv0);
  uvs1_.push_back(uv1);
  uvs1_.push_back(uv2);
  // The reference holds only until triangles_ next grows.
  return triangles_.back();
}

const Triangle &Mesh::AddTriangle(int32_t i0, int32_t i1, int32_t i2) {
  triangles_.emplace_back(this, static_cast<int32_t>(triangles_.size()), i0, i1, i2);
  return triangles_.back();
}

void Mesh::SetSource(Mesh *source) {
  source_ = source;
  source->repeats_.push_back(this);
}

vlt::float3 Triangle::Position(int k) const { return mesh_->vertices_[v_[k]]; }

bool Triangle::IsDegenerate() const {
  // Climbs to the first mesh of the chain with the same triangle index, so a repeat must list its
  // triangles in its source's order.
  const Triangle *t = this;
  while (t->mesh_->source_ != nullptr) t = &t->mesh_->source_->triangles_[t->index_];
  const std::vector<vlt::float3> &p = t->mesh_->vertices_;
  const vlt::float3 a = p[t->v_[0]], b = p[t->v_[1]], c = p[t->v_[2]];

  const vlt::float3 n = vlt::cross(b - a, c - b);
  // The cross product is twice the area long, so the limit is an area of 1e-6. Smaller triangles
  // are judged by shape: legs of 0.001 at a right angle give 1e-12 here, but sines of 1, 0.71 and
  // 0.71 below, and are not degenerate.
  if (vlt::len_squared(n) >= 4e-12f) return false;

  const float ab = vlt::len(b - a);
  const float bc = vlt::len(c - b);
  // Written as "not greater than zero" so that NaN lengths count as zero.
  if (!(ab > 0.0f) || !(bc > 0.0f)) return true;

  const float ca = vlt::len(a - c);
  if (ca != 0.0f) {
    // Sines of the three corner angles.
    const float s = vlt::len(n);
    const float inv_ab = 1.0f / ab, inv_bc = 1.0f / bc, inv_ca = 1.0f / ca;
    if (s * inv_ab * inv_bc >= 0.001f && s * inv_bc * inv_ca >= 0.001f &&
        s * inv_ca * inv_ab >= 0.001f)
      return false;
  }
  return true;
}

Scene::Scene() = default;
Scene::~Scene() = default;

void Scene::AddMaterial(Material *material) {
  materials_.emplace_back(material);
  materials_view_.push_back(material);
}

void Scene::AddMesh(Mesh *mesh) {
  meshes_.emplace_back(mesh);
  meshes_view_.push_back(mesh);
}

void Scene::AddLight(Light *light) {
  lights_.emplace_back(light);
  lights_view_.push_back(light);
}

void Scene::AddTexture(Texture *texture) {
  // Ids must be unique among these textures; atlas textures never enter the map, so FindTexture
  // does not see them.
  LUMO_ASSERT(textures_map_.find(texture->id()) == textures_map_.end());
  textures_.emplace_back(texture);
  textures_view_.push_back(texture);
  textures_map_[texture->id()] = texture;
}

void Scene::AddAtlasTexture(Texture *texture) {
  atlas_textures_.emplace_back(texture);
  atlas_textures_view_.push_back(texture);
}

Texture *Scene::FindTexture(const std::string &id) const {
  auto it = textures_map_.find(id);
  return it == textures_map_.end() ? nullptr : it->second;
}

void Scene::SetBackground(Background *background) { background_.reset(background); }

void Scene::SetCamera(Camera *camera) { camera_.reset(camera); }

bool UvsOutsideUnitSquare(const std::vector<vlt::float2> &uvs) {
  for (const vlt::float2 &uv : uvs) {
    // Negated tests so that NaN counts as outside.
    if (!(uv.x >= 0.0f && uv.x <= 1.0f) || !(uv.y >= 0.0f && uv.y <= 1.0f)) return true;
  }
  return false;
}

}  // namespace lumo
