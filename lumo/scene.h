#ifndef LUMO_SCENE_H
#define LUMO_SCENE_H

// The application's own scene: meshes with their triangles, vertex
// attributes and lightmap UVs, materials, textures, lights, and the camera
// and background given on the command line. Independent of the renderer.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/transform.h"
#include "util/types.h"

namespace lumo {

class Mesh;

// Image texture of a material. Owned by the scene, shared by every material
// that names its id.
class Texture {
 public:
  Texture(const std::string &id, bool alpha, const std::string &raw_path,
          const std::string &std_path);
  Texture(const Texture &) = delete;
  Texture &operator=(const Texture &) = delete;

  const std::string &id() const { return id_; }

  std::string id_;
  bool alpha_ = false;
  std::string raw_path_;  // full path of the source file
  std::string std_path_;  // full path of the file the renderer loads
  // Filled by the texture atlas builder; atlas_id_ is empty when the texture
  // is in no atlas.
  std::string atlas_id_;
  vlt::float2 atlas_offset_ = {0.0f, 0.0f};
  vlt::float2 atlas_scale_ = {0.0f, 0.0f};
};

// One entry of "materials" in "scene.json".
class Material {
 public:
  Material() = default;
  Material(const Material &) = delete;
  Material &operator=(const Material &) = delete;

  std::string name_;
  int32_t index_ = 0;  // position in the scene's material list
  bool emissive_ = false;
  float emission_strength_ = 1.0f;
  float opacity_ = 1.0f;
  Texture *base_color_texture_ = nullptr;
  bool has_base_color_correction_ = false;
  float base_color_contrast_ = 0.0f;
  vlt::float3 base_color_hsl_offset_ = vlt::make_float3(0.0f, 0.0f, 0.0f);
  Texture *roughness_texture_ = nullptr;
  Texture *metallic_texture_ = nullptr;
  Texture *bump_texture_ = nullptr;
  vlt::float3 base_color_ = vlt::make_float3(1.0f, 1.0f, 1.0f);
};

enum LightType : int32_t {
  kPoint = 0,
  kSun = 1,
  kSpot = 2,
};

// One light definition, placed once per instance.
class Light {
 public:
  struct Instance {
    vlt::float3 position;
    vlt::float3 rotation;  // radians
  };

  Light();
  Light(const Light &) = delete;
  Light &operator=(const Light &) = delete;

  LightType type_ = kSpot;
  float strength_ = 10.0f;
  vlt::float3 color_ = vlt::make_float3(1.0f, 1.0f, 1.0f);
  float size_ = 0.1f;
  float angle_;  // radians; 140 degrees unless "scene.json" says otherwise
  std::vector<Instance> instances_;
};

// Render mode only. Angles in radians.
struct Camera {
  vlt::float3 position_ = vlt::make_float3(0.0f, 0.0f, 0.0f);
  float yaw_ = 0.0f;
  float pitch_ = 0.0f;
  float roll_ = 0.0f;
  float fov_ = 0.0f;
};

// Either an environment map (use_map_) or a plain colour.
struct Background {
  float strength_ = 6.0f;
  bool use_map_ = false;
  std::string map_path_;
  float map_gamma_ = 1.0f;
  float map_yaw_ = 0.0f;  // radians
  int32_t mis_resolution_ = 2048;
  vlt::float3 color_ = vlt::make_float3(1.0f, 1.0f, 1.0f);
  float ao_factor_ = 0.0f;
  float ao_distance_ = 1.0f;
};

// A triangle of a mesh: a value stored in its mesh's triangles_. Its
// lightmap UVs are uvs1_[3 * index_ + k] of that mesh.
class Triangle {
 public:
  Triangle() = default;
  Triangle(Mesh *mesh, int32_t index, int32_t i0, int32_t i1, int32_t i2)
      : mesh_(mesh), index_(index), v_{i0, i1, i2} {}

  // Judged by the geometry of the mesh the triangle's mesh repeats, if any.
  bool IsDegenerate() const;
  // From the world positions (vertices_) of the owning mesh.
  float Area() const;
  // World position of corner k (0 to 2) in the owning mesh.
  vlt::float3 Position(int k) const;

  Mesh *mesh_ = nullptr;
  int32_t index_ = 0;
  int32_t v_[3] = {0, 0, 0};  // vertex indices into the mesh's vertex lists
};

class Mesh {
 public:
  Mesh(int32_t id, Material *material);
  Mesh(const Mesh &) = delete;
  Mesh &operator=(const Mesh &) = delete;

  int32_t id() const { return id_; }
  Material *material() const { return material_; }

  // Appends a vertex with a texture UV; the mesh must have one UV per vertex
  // so far. Returns the new vertex's index.
  int32_t AddVertex(const vlt::float3 &position, const vlt::float3 &normal, const vlt::float2 &uv);
  int32_t AddVertex(const vlt::float3 &position, const vlt::float3 &normal);
  // Appends a triangle and its three lightmap UVs.
  const Triangle &AddTriangle(int32_t i0, const vlt::float2 &uv0, int32_t i1,
                              const vlt::float2 &uv1, int32_t i2, const vlt::float2 &uv2);
  // Appends a triangle only; lightmap UVs are added separately.
  const Triangle &AddTriangle(int32_t i0, int32_t i1, int32_t i2);

  void SetSource(Mesh *source);

  void set_lightmap_index(int32_t index) { lightmap_index_ = index; }
  bool has_lightmap_index() const { return lightmap_index_ != -1; }
  // The resolution of the options applies.
  bool has_default_lightmap_resolution() const { return lightmap_resolution_ == -1.0f; }
  // Laid out in a lightmap and stitched there: a resolution neither 0 nor
  // NaN (a repeat still takes its source's place).
  bool gets_lightmap() const {
    return lightmap_resolution_ != 0.0f && !std::isnan(lightmap_resolution_);
  }
  void set_lightmap_scale(const vlt::float2 &scale) { lightmap_uv_scale_ = scale; }
  void set_lightmap_offset(const vlt::float2 &offset) { lightmap_uv_offset_ = offset; }
  bool has_uvs0() const { return !uvs0_.empty(); }

  // Scene preparation.
  void ComputeLocalFrame();
  void ShiftUvIslands();
  bool HasSameGeometry(const Mesh &other) const;

  int32_t id_;
  Material *material_;  // not owned
  vlt::Transform transform_;  // local frame to world; row 3 is not read
  Mesh *source_ = nullptr;  // an earlier mesh whose geometry this one repeats
  std::vector<Mesh *> repeats_;  // meshes whose source_ is this mesh
  // -1: the resolution of the options; 0: no lightmap.
  float lightmap_resolution_ = -1.0f;
  std::vector<vlt::float3> vertices_;  // world space
  std::vector<vlt::float3> local_vertices_;
  std::vector<vlt::float3> normals_;  // world space, unit length
  std::vector<vlt::float3> local_normals_;
  std::vector<vlt::float2> uvs0_;  // one per vertex, or none
  std::vector<vlt::float2> uvs1_;  // three per triangle in corner order, or none
  vlt::float2 lightmap_uv_scale_ = {1.0f, 1.0f};
  vlt::float2 lightmap_uv_offset_ = {0.0f, 0.0f};
  std::vector<Triangle> triangles_;
  int32_t lightmap_index_ = -1;
};

class Scene {
 public:
  Scene();
  ~Scene();
  Scene(const Scene &) = delete;
  Scene &operator=(const Scene &) = delete;

  // Each Add takes ownership.
  void AddMaterial(Material *material);
  void AddMesh(Mesh *mesh);
  void AddLight(Light *light);
  void AddTexture(Texture *texture);
  void AddAtlasTexture(Texture *texture);
  Texture *FindTexture(const std::string &id) const;

  // Replace (and delete) any earlier record.
  void SetBackground(Background *background);
  void SetCamera(Camera *camera);

  const std::vector<Material *> &materials() const { return materials_view_; }
  const std::vector<Mesh *> &meshes() const { return meshes_view_; }
  const std::vector<Light *> &lights() const { return lights_view_; }
  const std::vector<Texture *> &textures() const { return textures_view_; }
  const std::vector<Texture *> &atlas_textures() const { return atlas_textures_view_; }
  Background *background() const { return background_.get(); }
  Camera *camera() const { return camera_.get(); }

  // Scene preparation, run in this order after the meshes exist.
  void ComputeLocalFrames();
  void ShiftUvIslands();
  void FindRepeatedMeshes();

 private:
  std::vector<std::unique_ptr<Material>> materials_;
  std::vector<Material *> materials_view_;
  std::vector<std::unique_ptr<Mesh>> meshes_;
  std::vector<Mesh *> meshes_view_;
  std::vector<std::unique_ptr<Light>> lights_;
  std::vector<Light *> lights_view_;
  std::map<std::string, Texture *> textures_map_;
  std::vector<std::unique_ptr<Texture>> textures_;
  std::vector<Texture *> textures_view_;
  std::vector<std::unique_ptr<Texture>> atlas_textures_;
  std::vector<Texture *> atlas_textures_view_;
  std::unique_ptr<Background> background_;
  std::unique_ptr<Camera> camera_;
};

// True when some coordinate is below 0, above 1 or not a number.
bool UvsOutsideUnitSquare(const std::vector<vlt::float2> &uvs);

}  // namespace lumo

#endif  // LUMO_SCENE_H
