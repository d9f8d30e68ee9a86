#ifndef VLT_RENDER_MESH_H
#define VLT_RENDER_MESH_H

// Renderer meshes and the manager of their device data. The geometry, its
// hierarchies and attributes come with the mesh work; here the manager
// takes its place in the scene's update order.

#include "util/vector.h"

namespace vlt {

class Device;
class DeviceScene;
class Progress;
class Scene;
class Shader;

class Mesh {
 public:
  vector<Shader *> used_shaders;
};

class MeshManager {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_flags(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  bool need_update = true;
  bool need_flags_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_MESH_H
