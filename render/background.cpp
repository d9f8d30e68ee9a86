/*
 * Turns the world background's settings into the constants the kernel reads: which shader paints
 * it, which ray kinds see it and how ambient occlusion applies. The node type registered here ties
 * each setting to a socket and its default. tag_update marks the node stale; the next
 * device_update rewrites dscene->data.background and then clears the mark. Only host memory
 * changes here, so the constants still have to be copied to the device afterwards.
 */
#include "render/background.h"

#include <cfloat>
#include <new>

#include "render/integrator.h"
#include "render/scene.h"
#include "render/shader.h"

namespace vlt {

namespace {

// Ray kinds of the visibility mask, as the kernel tests them.
enum {
  PATH_RAY_CAMERA = RKF_CAMERA,
  PATH_RAY_TRANSMIT = RKF_TRANSMIT,
  PATH_RAY_DIFFUSE = RKF_DIFFUSE,
  PATH_RAY_GLOSSY = RKF_GLOSSY,
  PATH_RAY_VOLUME_SCATTER = RKF_VOLUME_SCATTER,
};

}  // namespace

// Null until define_node_type runs. The constructor hands it to Node, so registration must come
// first.
const NodeType *Background::node_type = nullptr;

Node *Background::create(const NodeType * /*type*/) {
  try {
    return create_node<Background>();
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void Background::define_node_type() {
  // Static storage keeps the addresses passed as defaults valid after this function returns.
  static const float kZero = 0.0f;
  static const float kFltMax = FLT_MAX;
  static const bool kTrue = true, kFalse = false;
  static const uint kVisibility = 0xFFF;

  NodeType *type = NodeType::add("background", create);
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeType **node_type_ = nullptr) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                         nullptr, node_type_);
  };
  input("ao_factor", "AO Factor", SocketType::FLOAT, VLT_SOCKET_OFFSET(Background, ao_factor),
        &kZero);
  input("ao_distance", "AO Distance", SocketType::FLOAT,
        VLT_SOCKET_OFFSET(Background, ao_distance), &kFltMax);
  input("use_shader", "Use Shader", SocketType::BOOLEAN, VLT_SOCKET_OFFSET(Background, use_shader),
        &kTrue);
  input("use_ao", "Use AO", SocketType::BOOLEAN, VLT_SOCKET_OFFSET(Background, use_ao), &kFalse);
  input("visibility", "Visibility", SocketType::UINT, VLT_SOCKET_OFFSET(Background, visibility),
        &kVisibility);
  input("transparent", "Transparent", SocketType::BOOLEAN,
        VLT_SOCKET_OFFSET(Background, transparent), &kFalse);
  input("shader", "Shader", SocketType::NODE, VLT_SOCKET_OFFSET(Background, shader), nullptr,
        &Shader::node_type);
  node_type = type;
}

Background::Background(NodeCreation c) : Node(c, node_type), need_update(true) {}

Background::~Background() {}

void Background::device_update(Device * /*device*/, DeviceScene *dscene, Scene *scene) {
  if (!need_update) {
    return;
  }

  Shader *bg_shader;
  // With use_shader off, an assigned shader is ignored but stays assigned.
  if (use_shader) {
    bg_shader = shader != nullptr ? shader : scene->default_background;
  }
  else {
    bg_shader = scene->default_empty;
  }
  // The defaults are null while the scene's node objects are freed.
  if (bg_shader == nullptr) {
    // need_update stays set, so a later call tries again; until then the constants keep their
    // previous values.
    return;
  }

  BackgroundConstants &kbackground = dscene->data.background;
  // Switched-off occlusion is written as factor 0 and distance FLT_MAX, whatever the two settings
  // hold.
  kbackground.ao_factor = use_ao ? ao_factor : 0.0f;
  kbackground.ao_distance = use_ao ? ao_distance : FLT_MAX;
  kbackground.transparent = transparent;

  const int id = scene->shader_manager->shader_id(bg_shader);
  // The plain id goes in first because the exclusion bits below are or-ed onto it. volume_shader
  // gets no such bits, and -1 stands for no volume.
  kbackground.surface_shader = id;
  kbackground.volume_shader = bg_shader->has_volume ? id : -1;

  // A graph of the output node alone paints nothing: no ray sees it.
  if (bg_shader->graph->nodes.size() <= 1) {
    kbackground.surface_shader |= SHADER_EXCLUDE_ANY;
  }
  else {
    // Each cleared visibility bit adds the matching exclusion bit. With only PATH_RAY_CAMERA set,
    // the id gains the diffuse, glossy, transmit and scatter exclusions, and camera rays still see
    // the background.
    if (!(visibility & PATH_RAY_DIFFUSE)) kbackground.surface_shader |= SHADER_EXCLUDE_DIFFUSE;
    if (!(visibility & PATH_RAY_GLOSSY)) kbackground.surface_shader |= SHADER_EXCLUDE_GLOSSY;
    if (!(visibility & PATH_RAY_TRANSMIT)) kbackground.surface_shader |= SHADER_EXCLUDE_TRANSMIT;
    if (!(visibility & PATH_RAY_VOLUME_SCATTER)) {
      kbackground.surface_shader |= SHADER_EXCLUDE_SCATTER;
    }
    if (!(visibility & PATH_RAY_CAMERA)) kbackground.surface_shader |= SHADER_EXCLUDE_CAMERA;
  }

  need_update = false;
}

// device_update allocates no device memory, so there is nothing to release.
void Background::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

bool Background::modified(const Background &background) { return !Node::equals(background); }

void Background::tag_update(Scene *scene) {
  scene->integrator->tag_update(scene);
  need_update = true;
}

}  // namespace vlt
