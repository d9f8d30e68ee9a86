#ifndef VLT_RENDER_BACKGROUND_H
#define VLT_RENDER_BACKGROUND_H

// The world background: its shader, the ray kinds that see it,
// transparency and ambient occlusion.

#include "util/node.h"

namespace vlt {

class Device;
class DeviceScene;
class Scene;
class Shader;

class Background : public Node {
 public:
  explicit Background(NodeCreation c);
  ~Background();

  static const NodeType *node_type;
  static void define_node_type();
  static Node *create(const NodeType *type);

  void device_update(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene);

  bool modified(const Background &background);
  // Tags the integrator too: it reads the background's constants.
  void tag_update(Scene *scene);

  float ao_factor;
  float ao_distance;
  // When false the scene's default_empty shader paints it.
  bool use_shader;
  bool use_ao;
  // PATH_RAY_* bits of the rays that see the background.
  uint visibility;
  // Null: the scene's default background shader.
  Shader *shader;
  bool transparent;

  bool need_update;
};

}  // namespace vlt

#endif  // VLT_RENDER_BACKGROUND_H
