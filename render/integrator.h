#ifndef VLT_RENDER_INTEGRATOR_H
#define VLT_RENDER_INTEGRATOR_H

// The path tracer's settings: bounce limits, per-closure sample counts,
// clamps, seed, sampling pattern and method. Its device update writes the
// integrator constants and the Sobol directions.

#include <cstdint>

#include "util/node.h"

namespace vlt {

class Device;
class DeviceScene;
class Scene;

class Integrator : public Node {
 public:
  enum Method {
    BRANCHED_PATH = 0,
    PATH = 1,
  };
  enum SamplingPattern {
    SAMPLING_PATTERN_SOBOL = 0,
    SAMPLING_PATTERN_CMJ = 1,
  };

  explicit Integrator(NodeCreation c);
  ~Integrator();

  static const NodeType *node_type;
  static void define_node_type();

  void device_update(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene);

  bool modified(const Integrator &integrator);
  // Marks the shader manager when a shader follows the integrator's
  // settings, then the integrator itself.
  void tag_update(Scene *scene);

  // Sobol dimensions the deepest path can consume, within [1, 21201].
  int sobol_dimensions(Scene *scene) const;

  int min_bounce;
  int max_bounce;
  int max_diffuse_bounce;
  int max_glossy_bounce;
  int max_transmission_bounce;
  int max_volume_bounce;
  int transparent_min_bounce;
  int transparent_max_bounce;
  bool transparent_shadows;
  int volume_max_steps;
  float volume_step_size;
  bool caustics_reflective;
  bool caustics_refractive;
  // Any non-zero value turns the glossy filter on.
  float filter_glossy;
  int seed;
  float sample_clamp_direct;
  float sample_clamp_indirect;
  bool motion_blur;
  int aa_samples;
  int diffuse_samples;
  int glossy_samples;
  int transmission_samples;
  int ao_samples;
  int mesh_light_samples;
  int subsurface_samples;
  int volume_samples;
  bool sample_all_lights_direct;
  bool sample_all_lights_indirect;
  int method;
  int sampling_pattern;

  bool need_update;
};

// The final mix of the lookup3 hash over the pair (a, b).
uint32_t hash_int_pair(uint32_t a, uint32_t b);

}  // namespace vlt

#endif  // VLT_RENDER_INTEGRATOR_H
