#ifndef LUMO_VELTRA_SCENE_H
#define LUMO_VELTRA_SCENE_H

// The application's scene as a renderer scene: meshes with their normals
// and UV attributes, one object per renderer mesh, material, light and
// background shaders, lights and the camera. Render form: one renderer mesh
// per application mesh. Bake form: one per lightmap (object i is lightmap
// i), plus one for the meshes without a lightmap.

#include <map>

#include "util/transform.h"
#include "util/types.h"

namespace vlt {
class Mesh;
class Scene;
class Shader;
}  // namespace vlt

namespace lumo {

class Light;
class Material;
class Mesh;
class Scene;
struct Background;

// One shader per material, made on first request.
class MaterialShaderCache {
 public:
  MaterialShaderCache(bool bake, vlt::Scene *scene) : bake_(bake), scene_(scene) {}
  vlt::Shader *GetShader(const Material *material);

 private:
  bool bake_;
  vlt::Scene *scene_;
  std::map<const Material *, vlt::Shader *> shaders_;
};

// The used-shader list of one renderer mesh, by material.
class MeshShaderTable {
 public:
  MeshShaderTable(MaterialShaderCache *cache, vlt::Mesh *mesh) : cache_(cache), mesh_(mesh) {}
  int GetShaderIndex(const Material *material);

 private:
  MaterialShaderCache *cache_;
  vlt::Mesh *mesh_;
  std::map<const Material *, int> indices_;
};

struct TextureCorrection {
  float factor;
  vlt::float3 offset;
};

void ConvertSceneForRender(const Scene *scene, vlt::Scene *vscene);
void ConvertSceneForBake(const Scene *scene, int num_lightmaps, vlt::Scene *vscene);

vlt::Mesh *CreateVeltraMesh(int num_vertices, int num_triangles, bool texture_uvs,
                            vlt::Scene *vscene);
void AddMeshToVeltraMesh(const Mesh *mesh, MeshShaderTable *table, vlt::Mesh *vmesh);
void ConvertCamera(const Scene *scene, vlt::Scene *vscene);

vlt::Shader *CreateMaterialShader(const Material *material, bool bake, vlt::Scene *vscene);
TextureCorrection ComputeTextureCorrection(const vlt::float3 &base_color, float contrast,
                                           const vlt::float3 &hsl_offset);
void ConvertLights(const Scene *scene, vlt::Scene *vscene);
vlt::Shader *CreateLightShader(float strength, const vlt::float3 &color, vlt::Scene *vscene);
void ConvertBackground(const Scene *scene, vlt::Scene *vscene);
void BuildBackgroundShader(const Background &background, vlt::Shader *shader, vlt::Scene *vscene);
// Rz(r.x) Rx(r.y) Ry(r.z): yaw about z, pitch about x, roll about y.
vlt::Transform RotationTransform(const vlt::float3 &rotation);

}  // namespace lumo

#endif  // LUMO_VELTRA_SCENE_H
