#include "render/scene.h"

#include <cstring>

#include "device/device.h"
#include "render/shader.h"
#include "util/progress.h"

namespace vlt {

DeviceScene::DeviceScene() { std::memset(&data, 0, sizeof(data)); }

void Integrator::tag_update(Scene *scene) {
  for (Shader *shader : scene->shaders) {
    if (shader->has_integrator_dependency) {
      scene->shader_manager->need_update = true;
      break;
    }
  }
  need_update = true;
}

bool LightManager::has_background_light(Scene *scene) {
  for (Light *light : scene->lights) {
    if (light->type == LIGHT_BACKGROUND) {
      return true;
    }
  }
  return false;
}

Scene::Scene(const SceneParams &params_)
    : params(params_),
      background(new Background()),
      integrator(new Integrator()),
      light_manager(new LightManager()),
      mesh_manager(new MeshManager()),
      object_manager(new ObjectManager()),
      shader_manager(nullptr) {
  shader_manager = ShaderManager::create(this);
}

Scene::~Scene() {
  device_free();
  for (Shader *shader : shaders) {
    delete shader;
  }
  for (Mesh *mesh : meshes) {
    delete mesh;
  }
  for (Light *light : lights) {
    delete light;
  }
  delete shader_manager;
  delete object_manager;
  delete mesh_manager;
  delete light_manager;
  delete integrator;
  delete background;
}

void Scene::reset() {
  shader_manager->reset(this);
  ShaderManager::add_default_shaders(this);
  integrator->tag_update(this);
  object_manager->need_flags_update = true;
  mesh_manager->need_update = true;
  light_manager->need_update = true;
}

void Scene::device_update(Device *device_, Progress &progress) {
  if (device == nullptr) {
    device = device_;
  }
  progress.set_status("Updating Shaders");
  shader_manager->device_update(device, &dscene, this, progress);
}

void Scene::device_free() {
  if (device != nullptr) {
    shader_manager->device_free(device, &dscene, this);
  }
}

}  // namespace vlt
