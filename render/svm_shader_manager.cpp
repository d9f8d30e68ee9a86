/*
 * Compiles the scene's shaders into one array of entries and uploads it for the kernel. The array
 * opens with one jump entry per shader, and the programs follow in shader order. need_update
 * guards the whole step and is cleared at the very end.
 */
#include "render/svm_shader_manager.h"

#include "device/device.h"
#include "render/scene.h"
#include "render/shader/svm.h"
#include "util/logging.h"
#include "util/progress.h"

namespace vlt {

void SVMShaderManager::device_update(Device *device, DeviceScene *dscene, Scene *scene,
                                     Progress &progress) {
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << scene->shaders.size() << " shaders.";

  device_free(device, dscene, scene);
  // Has to precede compilation, because compile_type reads shader->used.
  mark_used_shaders(scene);

  vector<int4> svm_nodes;
  for (size_t i = 0; i < scene->shaders.size(); i++) {
    // All jump entries go in first, so shader i has entry i whatever is appended later. With three
    // shaders, the first program starts at index 3.
    svm_nodes.push_back(make_int4(SVM_NODE_SHADER_JUMP, 0, 0, 0));
  }
  for (size_t i = 0; i < scene->shaders.size(); i++) {
    Shader *shader = scene->shaders[i];
    if (progress.get_cancel()) {
      // need_update is still true here, so the next call starts over from the beginning.
      return;
    }
    SVMCompiler compiler(this, scene->image_manager);
    compiler.background = shader == scene->default_background;
    SVMCompileSummary summary;
    compiler.compile(scene, shader, svm_nodes, int(i), &summary);
    warn_subsurface_stand_in(shader);
    // Whether the surface emits light is known only after compiling.
    if (shader->use_mis && shader->has_surface_emission) {
      scene->light_manager->need_update = true;
    }
    VLOG(2) << "Compilation summary:\n"
            << "Shader name: " << shader->name << "\n"
            << summary.report();
  }

  uint4 *nodes = dscene->svm_nodes.resize(svm_nodes.size());
  for (size_t i = 0; i < svm_nodes.size(); i++) {
    const int4 &e = svm_nodes[i];
    nodes[i] = make_uint4(uint(e.x), uint(e.y), uint(e.z), uint(e.w));
  }
  device->tex_alloc("__svm_nodes", dscene->svm_nodes, -1, 0);

  for (Shader *shader : scene->shaders) {
    shader->need_update = false;
  }
  update_shader_flags(device, dscene, scene, progress);
  need_update = false;
}

void SVMShaderManager::device_free(Device *device, DeviceScene *dscene, Scene *scene) {
  free_shader_flags(device, dscene, scene);
  device->tex_free(dscene->svm_nodes);
  dscene->svm_nodes.clear();
}

}  // namespace vlt
