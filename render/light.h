#ifndef VLT_RENDER_LIGHT_H
#define VLT_RENDER_LIGHT_H

// Lights and the manager that turns them into the light records, the light
// distribution and the background importance map.

#include "util/node.h"
#include "util/types.h"

// The values are the kernel's own (kernel/kernel_types.h).
namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class Device;
class DeviceScene;
class Object;
class Progress;
class Scene;
class Shader;

enum LightType {
  LIGHT_POINT = LIGHT_KIND_POINT,
  LIGHT_DISTANT = LIGHT_KIND_DISTANT,
  LIGHT_BACKGROUND = LIGHT_KIND_BACKGROUND,
  LIGHT_AREA = LIGHT_KIND_AREA,
  LIGHT_SPOT = LIGHT_KIND_SPOT,
  LIGHT_TRIANGLE = LIGHT_KIND_TRIANGLE,
};

class Light : public Node {
 public:
  explicit Light(NodeCreation c);
  ~Light();

  static const NodeType *node_type;
  static void define_node_type();
  // Null when the allocation fails.
  static Node *create(const NodeType *type = nullptr);

  void tag_update(Scene *scene);
  // Whether the light can add anything: never a portal, always the
  // background, otherwise when its shader emits. A type the records do not
  // know contributes nothing.
  bool contributes(Scene *scene);

  int type;
  float3 co;
  float3 dir;
  // Radius of point, spot and distant lights; scale of both area axes.
  float size;

  float3 axisu;
  float sizeu;
  float3 axisv;
  float sizev;

  // Side of the background importance map.
  int map_resolution;

  // Full cone angle, radians.
  float spot_angle;
  // Share of the cone used for the soft edge.
  float spot_smooth;

  bool cast_shadow;
  bool use_mis;
  bool use_diffuse;
  bool use_glossy;
  bool use_transmission;
  bool use_scatter;

  bool is_portal;
  // Written by the manager at each update.
  bool is_enabled;

  // Null: the scene's default light shader.
  Shader *shader;
  // Samples per shading point with the branched integrator.
  int samples;
  int max_bounces;
};

// The object's mesh triangles may enter the light distribution.
bool object_emits_sampled_light(Object *object);

class LightManager {
 public:
  LightManager();
  ~LightManager();

  // Any light of background type, enabled or not.
  bool has_background_light(Scene *scene);

  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  void disable_lights_without_effect(Device *device, Scene *scene);
  void device_update_light_records(Device *device, DeviceScene *dscene, Scene *scene);
  void device_update_light_distribution(Device *device, DeviceScene *dscene, Scene *scene,
                                        Progress &progress);
  void device_update_background_map(Device *device, DeviceScene *dscene, Scene *scene,
                                    Progress &progress);

  // Some light or the background hides itself from a class of rays.
  bool light_exclusion_in_use;
  bool need_update;
};

}  // namespace vlt

#endif  // VLT_RENDER_LIGHT_H
