#ifndef VLT_RENDER_SHADER_H
#define VLT_RENDER_SHADER_H

// Shaders (a material, world or light described by a shader graph) and the
// manager of their device data.

#include <mutex>
#include <unordered_map>

#include "render/attribute.h"
#include "render/shader/graph.h"

namespace vlt {

class Device;
class DeviceScene;
struct DeviceRequestedFeatures;
class Progress;
class Scene;

enum VolumeSampling {
  VOLUME_SAMPLING_DISTANCE = 0,
  VOLUME_SAMPLING_EQUIANGULAR = 1,
  VOLUME_SAMPLING_MULTIPLE_IMPORTANCE = 2,
};

enum VolumeInterpolation {
  VOLUME_INTERPOLATION_LINEAR = 0,
  VOLUME_INTERPOLATION_CUBIC = 1,
};

enum DisplacementMethod {
  DISPLACE_BUMP = 0,
  DISPLACE_TRUE = 1,
  DISPLACE_BOTH = 2,
};

class Shader : public Node {
 public:
  explicit Shader(NodeCreation c);
  ~Shader();

  static const NodeType *node_type;
  static void define_node_type();

  // Takes ownership; pass-through conversions are removed first. The old
  // graphs are deleted.
  void set_graph(ShaderGraph *graph);
  // Marks the shader and the manager for an update and gathers the
  // attribute requests of the graph.
  void tag_update(Scene *scene);
  void tag_used(Scene *scene);

  int pass_id = 0;
  ShaderGraph *graph = nullptr;
  // The graph of the bump program, made by the compiler.
  ShaderGraph *graph_bump = nullptr;

  bool use_mis;
  bool use_transparent_shadow;
  bool heterogeneous_volume;
  int volume_sampling_method;
  int volume_interpolation_method;

  bool need_update = true;
  bool need_update_attributes = true;

  // Derived from the graph at each compilation.
  bool has_surface = false;
  bool has_surface_emission = false;
  bool has_surface_transparent = false;
  bool has_volume = false;
  bool has_displacement = false;
  bool has_surface_bssrdf = false;
  bool has_bssrdf_bump = false;
  bool has_surface_spatial_varying = false;
  bool has_heterogeneous_volume = false;
  bool has_object_dependency = false;
  bool has_integrator_dependency = false;
  bool warned_subsurface_stand_in = false;

  int displacement_method;

  AttributeRequestSet attributes;

  // Index in the scene's shader list once the manager has numbered them.
  int id = -1;
  bool used = false;
};

class ShaderManager {
 public:
  // The node-program manager, after adding the default shaders.
  static ShaderManager *create(Scene *scene);
  virtual ~ShaderManager();

  virtual void reset(Scene *scene) = 0;
  virtual bool uses_osl() { return false; }
  virtual void device_update(Device *device, DeviceScene *dscene, Scene *scene,
                             Progress &progress) = 0;
  virtual void device_free(Device *device, DeviceScene *dscene, Scene *scene) = 0;

  // Appends "default_surface", "default_light", "default_background" and
  // "default_empty" and stores them in the scene's slots.
  static void add_default_shaders(Scene *scene);

  // Ids of named attributes start at ATTR_STD_NUM, one per name, for the
  // life of the manager.
  int attribute_id(ustring name);
  int standard_attribute_id(AttributeStandard std) { return std; }
  // The kernel's id of a shader: its index, with smooth normals on request.
  int shader_id(Shader *shader, bool smooth = false);

  void collect_requested_features(Scene *scene, DeviceRequestedFeatures *requested_features);

  void warn_subsurface_stand_in(Shader *shader);
  int subsurface_stand_in_warnings = 0;

  void mark_used_shaders(Scene *scene);
  void update_shader_flags(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void free_shader_flags(Device *device, DeviceScene *dscene, Scene *scene);
  // Places the Beckmann table in the lookup tables and its offset in the
  // constant block.
  void register_beckmann_table(DeviceScene *dscene, Scene *scene);

  // The process-wide Beckmann slope sampling table, 256 rows of cos(theta)
  // by 256 probabilities, built once on the worker pool.
  static const vector<float> &beckmann_table();
  // Builds the table into table, 32 tasks of 8 rows each.
  static void beckmann_table_build(vector<float> &table);

  bool need_update = true;
  // None: all bits set.
  size_t beckmann_table_offset = ~size_t(0);

 protected:
  ShaderManager() = default;

  std::unordered_map<ustring, int> unique_attribute_id;
};

}  // namespace vlt

#endif  // VLT_RENDER_SHADER_H
