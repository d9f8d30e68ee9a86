/*
 * Creates the scene's managers, drives them through a device update and tears everything down
 * again. device_update runs them in sequence on the shared dscene and then copies its constant
 * block; free_memory undoes this, either for reuse or for good. The remaining queries combine the
 * need_update flags of managers and nodes, or derive from integrator and film settings which
 * motion data and attributes are wanted.
 */
#include "render/scene.h"

#include <cstring>
#include <functional>

#include "device/device.h"
#include "render/image.h"
#include "render/shader.h"
#include "util/guarded_allocator.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/string.h"

namespace vlt {

namespace {

// The image manager's steps, skipped while the scene has none.
void image_manager_set_pack_images(Scene *scene, bool pack_images) {
  if (scene->image_manager != nullptr) {
    scene->image_manager->set_pack_images(pack_images);
  }
}
bool image_manager_need_update(Scene *scene) {
  return scene->image_manager != nullptr && scene->image_manager->need_update;
}
void image_manager_device_update(Scene *scene, Device *device, Progress &progress) {
  if (scene->image_manager != nullptr) {
    scene->image_manager->device_update(device, &scene->dscene, progress);
  }
}
void image_manager_device_free(Scene *scene, Device *device, bool builtin_only) {
  if (scene->image_manager == nullptr) {
    return;
  }
  if (builtin_only) {
    scene->image_manager->device_free_builtin(device, &scene->dscene);
  }
  else {
    scene->image_manager->device_free(device, &scene->dscene);
  }
}

template<typename T> void delete_all(vector<T *> &nodes) {
  for (T *node : nodes) {
    delete node;
  }
  // Clearing matters because free_memory can run twice, from device_free and later from the
  // destructor; the second pass then finds an empty list instead of deleted pointers.
  nodes.clear();
}

}  // namespace

Scene::Scene(const SceneParams &params_, const DeviceInfo &device_info) : params(params_) {
  // The whole struct is later sent to the device, so zeroing it gives a defined value to any field
  // that no step writes.
  std::memset(static_cast<void *>(&dscene.data), 0, sizeof(dscene.data));

  camera = create_node<Camera>();
  lookup_tables = new LookupTables();
  film = create_node<Film>();
  background = create_node<Background>();
  light_manager = new LightManager();
  mesh_manager = new MeshManager();
  object_manager = new ObjectManager();
  integrator = create_node<Integrator>();
  particle_system_manager = new ParticleSystemManager();
  curve_system_manager = new CurveSystemManager();
  bake_manager = new BakeManager();

  // Only the node-program manager exists, whatever the device asks for.
  shader_manager = ShaderManager::create(this);
  image_manager = new ImageManager(device_info);
}

Scene::~Scene() { free_memory(true); }

// Nodes go first, then device data, then, if final is set, the managers. The managers have to
// outlive the device block because their own device_free methods do its work.
void Scene::free_memory(bool final) {
  delete_all(shaders);
  delete_all(meshes);
  delete_all(objects);
  delete_all(lights);
  delete_all(particle_systems);
  // They stood in the shader list.
  default_surface = nullptr;
  default_light = nullptr;
  default_background = nullptr;
  default_empty = nullptr;

  // Still null if device_update never ran, so there is nothing to release through it.
  if (device != nullptr) {
    camera->device_free(device, &dscene, this);
    film->device_free(device, &dscene, this);
    background->device_free(device, &dscene);
    integrator->device_free(device, &dscene);
    object_manager->device_free(device, &dscene);
    mesh_manager->device_free(device, &dscene);
    shader_manager->device_free(device, &dscene, this);
    light_manager->device_free(device, &dscene);
    particle_system_manager->device_free(device, &dscene);
    curve_system_manager->device_free(device, &dscene);
    bake_manager->device_free(device, &dscene);
    // Only a non-final free with persistent_data set takes the builtin-only path; the destructor
    // passes final as true and so gets the full free.
    image_manager_device_free(this, device, params.persistent_data && !final);
    lookup_tables->device_free(device, &dscene);
  }

  if (final) {
    delete lookup_tables;
    delete camera;
    delete film;
    delete background;
    delete integrator;
    delete object_manager;
    delete mesh_manager;
    delete shader_manager;
    delete image_manager;
    delete light_manager;
    delete particle_system_manager;
    delete curve_system_manager;
    delete bake_manager;
  }
}

void Scene::device_update(Device *device_, Progress &progress) {
  // Later calls keep the first device even if they pass another, since the steps below use the
  // member and not the argument.
  if (device == nullptr) {
    device = device_;
  }
  // Read before the steps run, because a manager such as the particle one clears its flag when it
  // finishes; asked afterwards, this could miss the update just made.
  const bool print_stats = need_data_update();
  image_manager_set_pack_images(this, device->info.pack_images);

  auto stopped = [&] { return progress.get_cancel() || device->have_error(); };
  // The order is a contract between the managers: each may read what an
  // earlier one wrote.
  const struct {
    const char *status;
    std::function<void()> run;
  } steps[] = {
      {"Updating Shaders", [&] { shader_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Background", [&] { background->device_update(device, &dscene, this); }},
      {"Updating Camera", [&] { camera->device_update(device, &dscene, this); }},
      {"Updating Meshes Flags",
       [&] { mesh_manager->device_update_flags(device, &dscene, this, progress); }},
      {"Updating Objects", [&] { object_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Meshes", [&] { mesh_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Objects Flags",
       [&] { object_manager->device_update_flags(device, &dscene, this, progress, true); }},
      {"Updating Images", [&] { image_manager_device_update(this, device, progress); }},
      {"Updating Camera Volume", [&] { camera->device_update_volume(device, &dscene, this); }},
      {"Updating Hair Systems",
       [&] { curve_system_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Lookup Tables", [&] { lookup_tables->device_update(device, &dscene); }},
      {"Updating Lights", [&] { light_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Particle Systems",
       [&] { particle_system_manager->device_update(device, &dscene, this, progress); }},
      {"Updating Integrator", [&] { integrator->device_update(device, &dscene, this); }},
      {"Updating Film", [&] { film->device_update(device, &dscene, this); }},
      {"Updating Lookup Tables", [&] { lookup_tables->device_update(device, &dscene); }},
      {"Updating Baking", [&] { bake_manager->device_update(device, &dscene, this, progress); }},
  };
  for (const auto &step : steps) {
    progress.set_status(step.status);
    step.run();
    // A cancel raised during "Updating Meshes", the sixth of 17 steps, is seen once that step
    // returns; the other 11 and the copy of "__data" are then skipped.
    if (stopped()) {
      return;
    }
  }

  progress.set_status("Updating Device", "Writing constant memory");
  // The steps receive dscene and can change its data, so the copy waits until the last one has
  // returned.
  device->const_copy_to("__data", &dscene.data, sizeof(dscene.data));

  if (print_stats) {
    VLOG(1) << "System memory statistics after full device sync:\n"
            << "  Usage: " << string_human_readable_number(guarded_mem_used()) << " ("
            << string_human_readable_size(guarded_mem_used()) << ")\n"
            << "  Peak: " << string_human_readable_number(guarded_mem_peak()) << " ("
            << string_human_readable_size(guarded_mem_peak()) << ")";
  }
}

void Scene::device_free() { free_memory(false); }

// Default shaders are added again because free_memory deletes them with the rest of the shader
// list. The tags then keep managers from skipping the next update, as the particle manager does
// while its flag is clear.
void Scene::reset() {
  shader_manager->reset(this);
  ShaderManager::add_default_shaders(this);

  camera->tag_update();
  film->tag_update(this);
  background->tag_update(this);
  integrator->tag_update(this);
  object_manager->tag_update(this);
  mesh_manager->tag_update(this);
  light_manager->tag_update(this);
  particle_system_manager->tag_update(this);
  curve_system_manager->tag_update(this);
}

// Leaves the camera out: if only the camera changed, this is false while need_update and
// need_reset are true, and device_update logs no memory statistics.
bool Scene::need_data_update() {
  return background->need_update || image_manager_need_update(this) ||
         object_manager->need_update || mesh_manager->need_update || light_manager->need_update ||
         lookup_tables->need_update || integrator->need_update || shader_manager->need_update ||
         particle_system_manager->need_update || curve_system_manager->need_update ||
         bake_manager->need_update || film->need_update;
}

bool Scene::need_update() { return need_data_update() || camera->need_update || film->need_update; }

bool Scene::need_reset() { return need_data_update() || camera->need_update; }

// With blur off and a motion pass in the film, motion positions are requested but motion normals
// are not, as only blur asks for those.
bool Scene::need_global_attribute(AttributeStandard std) {
  switch (std) {
    case ATTR_STD_UV:
      return Pass::contains(film->passes, PASS_UV);
    case ATTR_STD_MOTION_VERTEX_POSITION:
      return integrator->motion_blur || Pass::contains(film->passes, PASS_MOTION);
    case ATTR_STD_MOTION_VERTEX_NORMAL:
      return integrator->motion_blur;
    default:
      return false;
  }
}

void Scene::need_global_attributes(AttributeRequestSet &attributes) {
  for (int std = ATTR_STD_NONE; std < ATTR_STD_NUM; std++) {
    if (need_global_attribute(AttributeStandard(std))) {
      attributes.add_standard(AttributeStandard(std));
    }
  }
}

// Blur takes precedence over the motion pass: with both set the result is MOTION_BLUR, or
// MOTION_NONE if advanced_shading is false, but not MOTION_PASS. With blur off, advanced_shading
// has no effect.
Scene::MotionType Scene::need_motion(bool advanced_shading) {
  if (integrator->motion_blur) {
    return advanced_shading ? MOTION_BLUR : MOTION_NONE;
  }
  return Pass::contains(film->passes, PASS_MOTION) ? MOTION_PASS : MOTION_NONE;
}

float Scene::motion_shutter_time() {
  // The fixed 2.0 applies only to a motion pass without blur; with blur on, or with neither, the
  // camera's own shuttertime is returned.
  return need_motion(true) == MOTION_PASS ? 2.0f : camera->shuttertime;
}

}  // namespace vlt
