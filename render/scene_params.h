#ifndef VLT_RENDER_SCENE_PARAMS_H
#define VLT_RENDER_SCENE_PARAMS_H

namespace vlt {

enum ShadingSystem {
  SHADINGSYSTEM_OSL = 0,
  SHADINGSYSTEM_SVM = 1,
};

enum BVHType {
  BVH_DYNAMIC = 0,
  // The object manager bakes object transforms into the mesh data.
  BVH_STATIC = 1,
};

// Renderer scene settings, copied into the scene by value.
struct SceneParams {
  int shading_system = SHADINGSYSTEM_SVM;
  int bvh_type = BVH_DYNAMIC;
  bool use_bvh_spatial_split = false;
  // Curves may use oriented hierarchy nodes.
  bool use_bvh_unaligned_nodes = true;
  // 4-wide kernel hierarchy instead of the binary tree.
  bool use_qbvh = false;
  // A non-final release of device data keeps file images.
  bool persistent_data = false;
};

}  // namespace vlt

#endif  // VLT_RENDER_SCENE_PARAMS_H
