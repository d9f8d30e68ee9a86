#include "lumo/pack.h"

#include <vector>

#include <rapidjson/document.h>

#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"

namespace lumo {

namespace {

template <typename T>
void Release(std::vector<T> *v) {
  std::vector<T>().swap(*v);
}

void ReleaseGeometry(Mesh *mesh) {
  Release(&mesh->vertices_);
  Release(&mesh->local_vertices_);
  Release(&mesh->normals_);
  Release(&mesh->local_normals_);
  Release(&mesh->uvs0_);
  Release(&mesh->uvs1_);
  Release(&mesh->triangles_);
}

// Exact sizes up front: growing the arrays while the meshes are released
// would hold both the doubled arrays and the freed meshes' pages.
void ReserveArrays(const Scene &scene, SceneBuffers *buffers) {
  size_t i16 = 0, i32 = 0, vertices = 0, uvs = 0, lightmap = 0;
  for (const Mesh *mesh : scene.meshes()) {
    if (mesh->source_ != nullptr) continue;
    const size_t corners = 3 * mesh->triangles_.size();
    (mesh->vertices_.size() <= 65536 ? i16 : i32) += corners;
    vertices += mesh->vertices_.size();
    uvs += mesh->uvs0_.size();
    lightmap += mesh->uvs1_.size();
  }
  buffers->indices16_.reserve(i16);
  buffers->indices32_.reserve(i32);
  buffers->positions_.reserve(3 * vertices);
  buffers->normal_codes_.reserve(2 * vertices);
  buffers->texture_uvs_.reserve(2 * uvs);
  buffers->lightmap_uv_codes_.reserve(2 * lightmap);
  buffers->records_.reserve(scene.meshes().size());
}

}  // namespace

void PackScene(const std::string &scene_dir, bool obsolete_uv_format) {
  const ScenePaths paths(scene_dir);
  rapidjson::Document document;
  ReadSceneJson(paths, &document);
  LightmapResolutions resolutions;
  ReadNodes(document, &resolutions);

  Scene scene;
  {
    // The raw records keep their lightmap UVs and indices here.
    SceneBuffers buffers;
    if (obsolete_uv_format) {
      buffers.ReadLightmapUvs(scene_dir);
    } else {
      buffers.ReadPerVertexLightmapUvs(scene_dir);
    }
    ReadMaterials(paths, document, &scene);
    ReadLights(document, &scene);
    buffers.CreateMeshes(&scene);
  }
  ApplyLightmapResolutions(resolutions, scene.meshes());

  scene.ComputeLocalFrames();
  scene.ShiftUvIslands();
  // Repeats would share their source's lightmap UVs, which only holds
  // before any lightmap exists.
  bool any_lightmap = false;
  for (const Mesh *mesh : scene.meshes()) any_lightmap = any_lightmap || mesh->has_lightmap_index();
  if (!any_lightmap) scene.FindRepeatedMeshes();

  WriteAndReleaseSceneBuffers(scene_dir, &scene);
}

void WriteAndReleaseSceneBuffers(const std::string &scene_dir, Scene *scene) {
  // A repeat needs only its source's record, so every mesh can let go of
  // its geometry as soon as its own record holds it.
  SceneBuffers buffers;
  ReserveArrays(*scene, &buffers);
  for (Mesh *mesh : scene->meshes()) {
    buffers.AddMesh(*mesh);
    ReleaseGeometry(mesh);
  }
  buffers.lightmap_uvs_per_vertex_ = false;
  buffers.Repack();
  buffers.Write(scene_dir);
}

void WriteSceneBuffers(const std::string &scene_dir, const Scene &scene, StagedFiles *files) {
  SceneBuffers buffers;
  buffers.AddMeshes(scene);
  buffers.Repack();
  buffers.Write(scene_dir, files);
}

}  // namespace lumo
