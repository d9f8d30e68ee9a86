#ifndef VLT_RENDER_SVM_SHADER_MANAGER_H
#define VLT_RENDER_SVM_SHADER_MANAGER_H

// The shader manager that compiles every shader of a scene into the shared
// node program; it sits above the compiler, which sees no scene manager.

#include "render/shader.h"

namespace vlt {

class SVMShaderManager : public ShaderManager {
 public:
  void reset(Scene *scene) override {}
  void device_update(Device *device, DeviceScene *dscene, Scene *scene,
                     Progress &progress) override;
  void device_free(Device *device, DeviceScene *dscene, Scene *scene) override;
};

}  // namespace vlt

#endif  // VLT_RENDER_SVM_SHADER_MANAGER_H
