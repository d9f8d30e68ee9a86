/*
 * Holds the shader settings and node graphs of a scene and turns them into the data the kernel
 * reads. Shader::tag_update notes what an edit touches and flags the managers that must refresh,
 * while ShaderManager gives shaders their ids, packs their flags into a device table and collects
 * the kernel features they need. mark_used_shaders must run before ids are read, since an id is
 * the shader's position in the scene list and also its row in the flag table. The last part
 * computes a table for sampling Beckmann slopes, built once and shared by the managers.
 */
#include "render/shader.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "device/device.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "render/shader/svm.h"
#include "render/svm_shader_manager.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

// Shader.

const NodeType *Shader::node_type = nullptr;

// Registers the shader's settings under their socket names. It must run before a Shader is
// constructed, because the constructor passes node_type on to Node.
void Shader::define_node_type() {
  // Defaults and enums are static because register_input receives their addresses, which must stay
  // valid after this function returns.
  static const bool kTrue = true;
  static const int kZeroInt = 0;
  static NodeEnum volume_sampling;
  volume_sampling.insert("distance", VOLUME_SAMPLING_DISTANCE);
  volume_sampling.insert("equiangular", VOLUME_SAMPLING_EQUIANGULAR);
  volume_sampling.insert("multiple_importance", VOLUME_SAMPLING_MULTIPLE_IMPORTANCE);
  static NodeEnum volume_interpolation;
  volume_interpolation.insert("linear", VOLUME_INTERPOLATION_LINEAR);
  volume_interpolation.insert("cubic", VOLUME_INTERPOLATION_CUBIC);
  static NodeEnum displacement;
  displacement.insert("bump", DISPLACE_BUMP);
  displacement.insert("true", DISPLACE_TRUE);
  displacement.insert("both", DISPLACE_BOTH);

  NodeType *type = NodeType::add("shader", node_type_create<Shader>);
  auto setting = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                     const void *default_value, const NodeEnum *enum_values = nullptr) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                         enum_values);
  };
  setting("use_mis", "Use MIS", SocketType::BOOLEAN, VLT_SOCKET_OFFSET(Shader, use_mis), &kTrue);
  setting("use_transparent_shadow", "Use Transparent Shadow", SocketType::BOOLEAN,
          VLT_SOCKET_OFFSET(Shader, use_transparent_shadow), &kTrue);
  setting("heterogeneous_volume", "Heterogeneous Volume", SocketType::BOOLEAN,
          VLT_SOCKET_OFFSET(Shader, heterogeneous_volume), &kTrue);
  setting("volume_sampling_method", "Volume Sampling Method", SocketType::ENUM,
          VLT_SOCKET_OFFSET(Shader, volume_sampling_method), &kZeroInt, &volume_sampling);
  setting("volume_interpolation_method", "Volume Interpolation Method", SocketType::ENUM,
          VLT_SOCKET_OFFSET(Shader, volume_interpolation_method), &kZeroInt,
          &volume_interpolation);
  setting("displacement_method", "Displacement Method", SocketType::ENUM,
          VLT_SOCKET_OFFSET(Shader, displacement_method), &kZeroInt, &displacement);
  node_type = type;
}

Shader::Shader(NodeCreation c) : Node(c, node_type) {}

Shader::~Shader() {
  delete graph;
  delete graph_bump;
}

// Takes ownership of the graph and frees the old one, so the current graph must not be passed in
// again. Nothing is tagged here; the caller follows up with tag_update, which needs a graph that
// is not null.
void Shader::set_graph(ShaderGraph *graph_) {
  if (graph_ != nullptr) {
    graph_->remove_pass_through_nodes();
  }
  delete graph;
  delete graph_bump;
  graph = graph_;
  // The bump graph belonged to the old graph, so it goes with it.
  graph_bump = nullptr;
}

// Called after an edit. It marks this shader for an update and widens that to lights, meshes and
// objects where the edit can affect them.
void Shader::tag_update(Scene *scene) {
  need_update = true;
  scene->shader_manager->need_update = true;

  // Emission with MIS concerns the light manager too, so its data has to be rebuilt.
  if (use_mis && has_surface_emission) {
    scene->light_manager->need_update = true;
  }
  if (this == scene->default_background && scene->light_manager->has_background_light(scene)) {
    scene->light_manager->need_update = true;
  }

  // Set here, never cleared: the compiler recomputes them.
  OutputNode *output = graph->output();
  const bool prev_has_volume = has_volume;
  // Linking a volume raises has_volume at once, while unlinking it leaves the flag true until the
  // next compile.
  has_surface = has_surface || output->input("Surface")->link != nullptr;
  has_volume = has_volume || output->input("Volume")->link != nullptr;
  has_displacement = has_displacement || output->input("Displacement")->link != nullptr;

  // The old set is kept for comparison, so meshes are updated just when the requested attributes
  // really changed.
  AttributeRequestSet prev_attributes = attributes;
  attributes.clear();
  for (ShaderNode *node : graph->nodes) {
    node->request_attributes(this, &attributes);
  }
  if (has_displacement && displacement_method == DISPLACE_BOTH) {
    // With both methods in use the mesh is moved and bump is still evaluated, which needs the
    // position from before the move.
    attributes.add_standard(ATTR_STD_POSITION_UNDISPLACED);
  }
  if (attributes.modified(prev_attributes)) {
    need_update_attributes = true;
    scene->mesh_manager->need_update = true;
  }
  // The flags are only raised above, so this fires when a volume first appears and not when one is
  // unlinked.
  if (has_volume != prev_has_volume) {
    scene->mesh_manager->need_flags_update = true;
    scene->object_manager->need_flags_update = true;
  }
}

// For a shader about to be put to use that was unused so far. The used flag itself is left to
// mark_used_shaders.
void Shader::tag_used(Scene *scene) {
  if (!used) {
    need_update = true;
    scene->shader_manager->need_update = true;
  }
}

// Manager.

ShaderManager *ShaderManager::create(Scene *scene) {
  ShaderManager *manager = new SVMShaderManager();
  // Appends the default shaders to the scene's list, so a second manager for the same scene would
  // add them again.
  add_default_shaders(scene);
  return manager;
}

ShaderManager::~ShaderManager() {}

// Returns the id of a named attribute, the same one for the same name. New ids follow the standard
// range: with three names known, the next gets ATTR_STD_NUM + 3.
int ShaderManager::attribute_id(ustring name) {
  const auto it = unique_attribute_id.find(name);
  if (it != unique_attribute_id.end()) {
    return it->second;
  }
  // Computed before the insertion below, because indexing the map with a new name would already
  // raise its size.
  const int id = ATTR_STD_NUM + int(unique_attribute_id.size());
  unique_attribute_id[name] = id;
  return id;
}

// Combines the list position with flag bits. The result goes stale when mark_used_shaders
// renumbers the list, so it should not be kept across such a change.
int ShaderManager::shader_id(Shader *shader, bool smooth) {
  uint id = uint(shader->id) | SHADER_ID_BASE;
  if (smooth) {
    id |= SHADER_SMOOTH_NORMAL;
  }
  return int(id);
}

// Creates the fallback shaders and stores them in the scene's default pointers. Their graphs are
// assigned directly, without set_graph, as there is no old graph to free.
void ShaderManager::add_default_shaders(Scene *scene) {
  auto add_shader = [&](const char *name, ShaderGraph *graph) {
    Shader *shader = create_node<Shader>();
    shader->name = ustring(name);
    shader->graph = graph;
    scene->shaders.push_back(shader);
    return shader;
  };

  {
    ShaderGraph *graph = new ShaderGraph();
    DiffuseBsdfNode *diffuse = graph->create_node<DiffuseBsdfNode>();
    diffuse->color = make_float3(0.8f, 0.8f, 0.8f);
    graph->connect(diffuse->output("BSDF"), graph->output()->input("Surface"));
    scene->default_surface = add_shader("default_surface", graph);
  }
  {
    ShaderGraph *graph = new ShaderGraph();
    EmissionNode *emission = graph->create_node<EmissionNode>();
    emission->color = make_float3(0.8f, 0.8f, 0.8f);
    // The emission node is linked but has zero strength, so this default gives off no light.
    emission->strength = 0.0f;
    graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
    scene->default_light = add_shader("default_light", graph);
  }
  // This graph and the next have nothing linked to their outputs.
  scene->default_background = add_shader("default_background", new ShaderGraph());
  scene->default_empty = add_shader("default_empty", new ShaderGraph());
}

// Renumbers the shaders by position and works out from scratch which are in use. Marks come from
// the defaults, the background, the meshes and the lights; a new kind of shader user must be added
// here.
void ShaderManager::mark_used_shaders(Scene *scene) {
  for (size_t i = 0; i < scene->shaders.size(); i++) {
    scene->shaders[i]->id = int(i);
    scene->shaders[i]->used = false;
  }
  // The defaults are null while the scene's node objects are freed.
  Shader *defaults[] = {scene->default_surface, scene->default_light, scene->default_background,
                        scene->default_empty};
  for (Shader *shader : defaults) {
    if (shader != nullptr) {
      shader->used = true;
    }
  }
  if (scene->background->shader != nullptr) {
    scene->background->shader->used = true;
  }
  for (Mesh *mesh : scene->meshes) {
    for (Shader *shader : mesh->used_shaders) {
      shader->used = true;
    }
  }
  for (Light *light : scene->lights) {
    if (light->shader != nullptr) {
      light->shader->used = true;
    }
  }
}

// Rebuilds the flag table from the current shader list and sets the scene-wide volume and shadow
// switches. The has_ fields must be up to date, since they decide most of the bits.
void ShaderManager::update_shader_flags(Device *device, DeviceScene *dscene, Scene *scene,
                                        Progress & /*progress*/) {
  device->tex_free(dscene->shader_flag);
  dscene->shader_flag.clear();
  if (scene->shaders.empty()) {
    return;
  }
  register_beckmann_table(dscene, scene);

  // Two entries per shader, flags and then pass id: shader 3 uses entries 6 and 7.
  uint *shader_flag = dscene->shader_flag.resize(scene->shaders.size() * 2);
  bool has_volumes = false;
  bool has_transparent_shadow = false;
  for (size_t i = 0; i < scene->shaders.size(); i++) {
    const Shader *shader = scene->shaders[i];
    uint flag = 0;
    if (shader->use_mis) {
      flag |= SHADER_FLAG_USE_MIS;
    }
    // Needs both the user's setting and a surface that can be transparent.
    if (shader->has_surface_transparent && shader->use_transparent_shadow) {
      flag |= SHADER_FLAG_TRANSPARENT_SHADOW;
    }
    if (shader->has_volume) {
      // Shadow rays must pass into volumes.
      flag |= SHADER_FLAG_HAS_VOLUME | SHADER_FLAG_TRANSPARENT_SHADOW;
      has_volumes = true;
      if (!shader->has_surface) {
        // Tells the kernel that there is no surface to shade, just a boundary around a volume.
        flag |= SHADER_FLAG_VOLUME_ONLY;
      }
    }
    // The setting allows heterogeneous treatment, but a volume that does not vary goes without the
    // flag.
    if (shader->heterogeneous_volume && shader->has_heterogeneous_volume) {
      flag |= SHADER_FLAG_HETEROGENEOUS_VOLUME;
    }
    if (shader->has_bssrdf_bump ||
        (shader->displacement_method != DISPLACE_TRUE && shader->graph_bump != nullptr)) {
      flag |= SHADER_FLAG_BSSRDF_BUMP;
    }
    if (shader->volume_sampling_method == VOLUME_SAMPLING_EQUIANGULAR) {
      flag |= SHADER_FLAG_VOLUME_EQUIANGULAR;
    }
    if (shader->volume_sampling_method == VOLUME_SAMPLING_MULTIPLE_IMPORTANCE) {
      flag |= SHADER_FLAG_VOLUME_MIS;
    }
    if (shader->volume_interpolation_method == VOLUME_INTERPOLATION_CUBIC) {
      flag |= SHADER_FLAG_VOLUME_CUBIC;
    }
    if (shader->graph_bump != nullptr) {
      flag |= SHADER_FLAG_HAS_BUMP;
    }
    if (shader->displacement_method != DISPLACE_BUMP) {
      flag |= SHADER_FLAG_HAS_DISPLACEMENT;
    }
    shader_flag[i * 2] = flag;
    shader_flag[i * 2 + 1] = uint(shader->pass_id);
    has_transparent_shadow = has_transparent_shadow || (flag & SHADER_FLAG_TRANSPARENT_SHADOW);
  }
  device->tex_alloc("__shader_flag", dscene->shader_flag, -1, 0);

  dscene->data.integrator.scene_has_volumes = has_volumes ? 1 : 0;
  // Written just when the integrator allows transparent shadows, so a shader cannot switch them on
  // against that setting.
  if (scene->integrator->transparent_shadows) {
    dscene->data.integrator.transparent_shadows = has_transparent_shadow ? 1 : 0;
  }
}

void ShaderManager::free_shader_flags(Device *device, DeviceScene *dscene, Scene *scene) {
  device->tex_free(dscene->shader_flag);
  dscene->shader_flag.clear();
  scene->lookup_tables->remove_table(&beckmann_table_offset);
}

void ShaderManager::register_beckmann_table(DeviceScene *dscene, Scene *scene) {
  // The previous entry is removed first; otherwise each flag update would leave another copy of
  // the table behind.
  scene->lookup_tables->remove_table(&beckmann_table_offset);
  beckmann_table_offset = scene->lookup_tables->add_table(dscene, beckmann_table());
  dscene->data.tables.beckmann_offset = int(beckmann_table_offset);
}

// The kernel sets up subsurface closures but does not yet move light below
// the surface, so their share of the light is missing from the result.
void ShaderManager::warn_subsurface_stand_in(Shader *shader) {
  // Warns once per shader, so the counter gives the number of shaders warned about and not the
  // number of calls.
  if (!shader->has_surface_bssrdf || shader->warned_subsurface_stand_in) {
    return;
  }
  shader->warned_subsurface_stand_in = true;
  subsurface_stand_in_warnings++;
  LOG(WARNING) << "Shader " << shader->name << ": the kernel does not scatter light below "
               << "surfaces yet; its subsurface closures reflect nothing.";
}

// Merges the needs of the shaders' nodes into the request: the highest group level and the union
// of feature bits. Both graphs of a shader are searched, since bump nodes may sit in either.
void ShaderManager::collect_requested_features(Scene *scene,
                                               DeviceRequestedFeatures *requested_features) {
  // These two fields start from zero, while the subsurface and volume switches are only turned on,
  // so the caller passes a fresh request.
  requested_features->max_nodes_group = 0;
  requested_features->nodes_features = 0;
  for (Shader *shader : scene->shaders) {
    ShaderGraph *graphs[2] = {shader->graph, shader->graph_bump};
    for (ShaderGraph *graph : graphs) {
      if (graph == nullptr) {
        continue;
      }
      for (ShaderNode *node : graph->nodes) {
        requested_features->max_nodes_group =
            std::max(requested_features->max_nodes_group, node->feature_group_level());
        requested_features->nodes_features |= node->feature_flags();
        if (node->is_subsurface_closure()) {
          requested_features->use_subsurface = true;
        }
      }
    }
    if (shader->graph->output()->input("Displacement")->link != nullptr) {
      requested_features->nodes_features |= NODE_FEATURE_BUMP;
      // Reads experimental, so the caller has to set it first, as
      // Session::get_requested_device_features does.
      if (shader->displacement_method == DISPLACE_BOTH && requested_features->experimental) {
        requested_features->nodes_features |= NODE_FEATURE_BUMP_STATE;
      }
    }
    if (shader->has_volume) {
      requested_features->use_volume = true;
    }
  }
}

// Beckmann table.

namespace {

const int kBeckmannTableSize = 256;

// One row: the inverse cumulative distribution of the slope along x for one
// cos(theta), by a discrete integration over slopes in [-6, 6].
void beckmann_table_rows(float *table, int row_from, int row_to) {
  const int DATA_TMP_SIZE = 512;
  double slope_x[DATA_TMP_SIZE];
  double CDF_P22_omega_i[DATA_TMP_SIZE];

  for (int index_theta = row_from; index_theta < row_to; index_theta++) {
    // Rows run from cos(theta) 0 at index 0 to 1 at index 255; the clamp below keeps rounding from
    // giving the root a negative argument.
    const float cos_theta = float(index_theta) * (1.0f / (kBeckmannTableSize - 1));
    const float sin_theta = std::sqrt(std::max(1.0f - cos_theta * cos_theta, 0.0f));

    slope_x[0] = -6.0;
    CDF_P22_omega_i[0] = 0.0;
    for (int index_slope_x = 1; index_slope_x < DATA_TMP_SIZE; index_slope_x++) {
      // Spreads the indices over the slope range in steps of 12 / 511: index 0 would give -6 and
      // index 511 gives 6.
      const float x = float(index_slope_x) * 12.0f * (1.0f / (DATA_TMP_SIZE - 1)) - 6.0f;
      slope_x[index_slope_x] = double(x);
      // Projected area of the microfacets along the view direction.
      const float h = std::max(cos_theta - x * sin_theta, 0.0f);
      float s = 0.0f;
      for (int n = 0; n < 100; n++) {
        const float y = float(n) * 12.0f * (1.0f / 99.0f) - 6.0f;
        // Sums over the slope along y, so that the distribution depends on x alone. Step widths
        // are left out, because the division by the total cancels constant factors.
        s += std::exp(-(y * y + x * x)) * h;
      }
      CDF_P22_omega_i[index_slope_x] = CDF_P22_omega_i[index_slope_x - 1] + double(s);
    }
    // Runs upward so that the divisor, the last entry, is changed last. It then becomes exactly 1.
    for (int index_slope_x = 1; index_slope_x < DATA_TMP_SIZE; index_slope_x++) {
      CDF_P22_omega_i[index_slope_x] /= CDF_P22_omega_i[DATA_TMP_SIZE - 1];
    }

    int index_slope_x = 0;
    for (int index_U = 0; index_U < kBeckmannTableSize; index_U++) {
      // U stays within 0.0000001 and 0.9999999. Being above the first entry, 0, it moves the index
      // to at least 1, so index - 1 is valid below; being under the last entry, 1, it stops the
      // search inside the array.
      const double U = 0.0000001 + index_U * (0.9999998 / double(kBeckmannTableSize - 1));
      // The index is not reset between columns, because U grows and the search can go on from
      // where it stopped.
      while (U >= CDF_P22_omega_i[index_slope_x]) {
        index_slope_x++;
      }
      // Weight of the lower slope: between entries 0.2 and 0.4, a U of 0.25 gives 0.75, so the
      // result lies a quarter of the way up. The divisor is above zero, since the search stops at
      // an entry greater than U with the one before it no greater.
      const double interp =
          (CDF_P22_omega_i[index_slope_x] - U) /
          (CDF_P22_omega_i[index_slope_x] - CDF_P22_omega_i[index_slope_x - 1]);
      table[index_U + index_theta * kBeckmannTableSize] =
          float((1.0 - interp) * slope_x[index_slope_x] + interp * slope_x[index_slope_x - 1]);
    }
  }
}

}  // namespace

// Sized before the tasks start, so the data pointer stays valid. The tasks write separate rows and
// need no lock.
void ShaderManager::beckmann_table_build(vector<float> &table) {
  table.resize(kBeckmannTableSize * kBeckmannTableSize);
  float *data = table.data();
  // Must divide the table size evenly, as tasks do not clip their last row: 256 / 8 gives 32
  // tasks.
  const int rows_per_task = 8;
  TaskPool pool;
  for (int row = 0; row < kBeckmannTableSize; row += rows_per_task) {
    pool.push([data, row](int) { beckmann_table_rows(data, row, row + rows_per_task); });
  }
  // The table may not be read before this returns.
  pool.wait_work();
}

// Built on first use and kept for the life of the process, so the reference stays valid. Threads
// that arrive during the build wait in call_once until it is complete.
const vector<float> &ShaderManager::beckmann_table() {
  static vector<float> table;
  static std::once_flag built;
  std::call_once(built, [] { beckmann_table_build(table); });
  return table;
}

}  // namespace vlt
