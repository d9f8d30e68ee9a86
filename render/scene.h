#ifndef VLT_RENDER_SCENE_H
#define VLT_RENDER_SCENE_H

// The renderer scene: its nodes, settings and managers, and the device
// data the managers build in one fixed update order.

#include <mutex>

#include "device/device.h"
#include "device/device_memory.h"
#include "render/attribute.h"
#include "render/background.h"
#include "render/bake.h"
#include "render/camera.h"
#include "render/curves.h"
#include "render/device_scene.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/particles.h"
#include "render/scene_params.h"
#include "render/tables.h"
#include "util/vector.h"

namespace vlt {

class Device;
class ImageManager;
class Progress;
class Shader;
class ShaderManager;

class Scene {
 public:
  enum MotionType { MOTION_NONE = 0, MOTION_PASS = 1, MOTION_BLUR = 2 };

  // The shader manager adds the four default shaders.
  Scene(const SceneParams &params, const DeviceInfo &device_info);
  ~Scene();
  Scene(const Scene &) = delete;
  Scene &operator=(const Scene &) = delete;

  // Runs the managers in their fixed order and copies "__data" last; stops
  // after the step in which a cancel or a device error shows. The device
  // is kept from the first call on.
  void device_update(Device *device, Progress &progress);
  // Deletes the node objects and frees all device data; settings and
  // managers stay.
  void device_free();
  void free_memory(bool final);

  // Appends a fresh set of default shaders and tags every manager.
  void reset();

  bool need_update();
  bool need_data_update();
  bool need_reset();

  bool need_global_attribute(AttributeStandard std);
  void need_global_attributes(AttributeRequestSet &attributes);
  MotionType need_motion(bool advanced_shading = true);
  float motion_shutter_time();

  Camera *camera;
  LookupTables *lookup_tables;
  Film *film;
  Background *background;
  Integrator *integrator;

  // Owned; a shader's position is its kernel index.
  vector<Object *> objects;
  vector<Mesh *> meshes;
  vector<Shader *> shaders;
  vector<Light *> lights;
  vector<ParticleSystem *> particle_systems;

  // Null until an image manager is attached; its steps are skipped then.
  ImageManager *image_manager = nullptr;
  LightManager *light_manager;
  ShaderManager *shader_manager;
  MeshManager *mesh_manager;
  ObjectManager *object_manager;
  ParticleSystemManager *particle_system_manager;
  CurveSystemManager *curve_system_manager;
  BakeManager *bake_manager;

  // Owned by shaders; null while the node objects are freed.
  Shader *default_surface = nullptr;
  Shader *default_light = nullptr;
  Shader *default_background = nullptr;
  Shader *default_empty = nullptr;

  // Not owned; null until the first device update.
  Device *device = nullptr;
  DeviceScene dscene;
  SceneParams params;
  // Held by the render session around each scene update.
  std::mutex mutex;
};

}  // namespace vlt

#endif  // VLT_RENDER_SCENE_H
