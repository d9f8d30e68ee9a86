#ifndef VLT_RENDER_SCENE_H
#define VLT_RENDER_SCENE_H

// The renderer scene: its shaders, settings and managers, and the device
// data the managers build. The scene objects and managers grow with the
// parts that fill them; here they hold what the shader side reads.

#include "device/device_memory.h"
#include "render/scene_params.h"
#include "util/vector.h"

namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class Device;
class ImageManager;
class LookupTables;
class Progress;
class Shader;
class ShaderManager;

// The named device arrays and the constant block of a scene.
class DeviceScene {
 public:
  DeviceScene();

  device_vector<uint4> svm_nodes;
  device_vector<uint> shader_flag;

  KernelConstants data;
};

enum LightType {
  LIGHT_POINT = 0,
  LIGHT_DISTANT = 1,
  LIGHT_BACKGROUND = 2,
  LIGHT_AREA = 3,
  LIGHT_SPOT = 4,
  LIGHT_TRIANGLE = 5,
};

class Light {
 public:
  LightType type = LIGHT_POINT;
  // Null: the scene's default light shader.
  Shader *shader = nullptr;
};

class Mesh {
 public:
  vector<Shader *> used_shaders;
};

class Background {
 public:
  // Null: the scene's default background shader.
  Shader *shader = nullptr;
};

class Integrator {
 public:
  // Marks the shader manager when a shader follows the integrator's
  // settings, then the integrator itself.
  void tag_update(class Scene *scene);

  bool transparent_shadows = false;
  // Any non-zero value turns the glossy filter on.
  float filter_glossy = 0.0f;
  bool need_update = true;
};

class LightManager {
 public:
  bool has_background_light(class Scene *scene);

  bool need_update = true;
};

class MeshManager {
 public:
  bool need_update = true;
  bool need_flags_update = true;
};

class ObjectManager {
 public:
  bool need_flags_update = true;
};

class Scene {
 public:
  // Creates the managers; the shader manager adds the four default
  // shaders.
  explicit Scene(const SceneParams &params);
  ~Scene();
  Scene(const Scene &) = delete;
  Scene &operator=(const Scene &) = delete;

  // Appends a fresh set of default shaders (the old ones stay in the list).
  void reset();
  // Brings the shaders to the device; the device is kept from the first
  // call on.
  void device_update(Device *device, Progress &progress);
  void device_free();

  SceneParams params;

  // Owned; a shader's position is its index everywhere.
  vector<Shader *> shaders;
  vector<Mesh *> meshes;
  vector<Light *> lights;

  Shader *default_surface = nullptr;
  Shader *default_light = nullptr;
  Shader *default_background = nullptr;
  Shader *default_empty = nullptr;

  Background *background;
  Integrator *integrator;

  LightManager *light_manager;
  MeshManager *mesh_manager;
  ObjectManager *object_manager;
  ShaderManager *shader_manager;
  // Made by the parts that need them.
  ImageManager *image_manager = nullptr;
  LookupTables *lookup_tables = nullptr;

  DeviceScene dscene;
  // Not owned; null until the first device update.
  Device *device = nullptr;
};

}  // namespace vlt

#endif  // VLT_RENDER_SCENE_H
