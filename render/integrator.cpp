/*
 * Turns the integrator's settings into the constants and the Sobol direction table that the kernel
 * reads. Node registration gives the settings their socket names and defaults, and has to run
 * before an Integrator is built because the constructor hands node_type to the base class. After
 * that tag_update raises need_update, and device_update rewrites constants and table while the
 * flag is up, then lowers it. The table's size follows from the bounce limits and sample counts;
 * some constants also depend on the scene's shaders, the film's passes and the background
 * constants already in dscene.
 */
#include "render/integrator.h"

#include <algorithm>
#include <cfloat>

#include "device/device.h"
#include "render/background.h"
#include "render/film.h"
#include "render/light.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/sobol.h"
#include "util/logging.h"

namespace vlt {

// Sobol directions.

void sobol_generate_direction_vectors(uint32_t *vectors, int dimensions) {
  // Dimension 0 has no record: its k-th vector is the single bit 31 - k. The loop runs whatever
  // `dimensions` says, so the caller's array must hold at least SOBOL_BITS entries.
  for (int k = 0; k < SOBOL_BITS; k++) {
    vectors[k] = 1u << (31 - k);
  }
  dimensions = std::min(dimensions, SOBOL_MAX_DIMENSIONS);
  for (int dim = 1; dim < dimensions; dim++) {
    const SobolDirectionRecord &record = sobol_direction_records[dim - 1];
    const uint32_t s = record.s;
    const uint32_t a = record.a;
    uint32_t *v = vectors + dim * SOBOL_BITS;
    // With s this large the record supplies the whole row and no recurrence is needed. Without the
    // branch, the copy loop below would run past the row for an s above SOBOL_BITS.
    if (s >= uint32_t(SOBOL_BITS)) {
      for (int k = 0; k < SOBOL_BITS; k++) {
        v[k] = record.m[k] << (31 - k);
      }
      continue;
    }
    for (uint32_t k = 0; k < s; k++) {
      v[k] = record.m[k] << (31 - k);
    }
    for (uint32_t k = s; k < uint32_t(SOBOL_BITS); k++) {
      // Each further vector comes from the s before it, and the bits of a choose which of them
      // join in. With s = 3 and a = 1, j = 1 tests bit 1 (clear) and j = 2 tests bit 0 (set), so
      // v[k] = v[k-3] ^ (v[k-3] >> 3) ^ v[k-2].
      v[k] = v[k - s] ^ (v[k - s] >> s);
      for (uint32_t j = 1; j < s; j++) {
        if ((a >> (s - 1 - j)) & 1) {
          v[k] ^= v[k - j];
        }
      }
    }
  }
}

uint32_t hash_int_pair(uint32_t kx, uint32_t ky) {
// k must stay within 1 to 31, since 0 would shift a 32-bit value right by 32, which is undefined.
// The counts used below run from 4 to 25.
#define rot(x, k) (((x) << (k)) | ((x) >> (32 - (k))))
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + (2 << 2) + 13;
  a += kx;
  b += ky;
  c ^= b;
  c -= rot(b, 14);
  a ^= c;
  a -= rot(c, 11);
  b ^= a;
  b -= rot(a, 25);
  c ^= b;
  c -= rot(b, 16);
  a ^= c;
  a -= rot(c, 4);
  b ^= a;
  b -= rot(a, 14);
  c ^= b;
  c -= rot(b, 24);
  return c;
#undef rot
}

// Integrator.

const NodeType *Integrator::node_type = nullptr;

void Integrator::define_node_type() {
  // Static, so the addresses passed to register_input remain valid after this function returns.
  static const int kTwo = 2, kSeven = 7, kZero = 0, kOne = 1, kSteps = 1024;
  static const float kStep = 0.1f, kZeroF = 0.0f;
  static const bool kTrue = true, kFalse = false;
  static const int kPath = PATH, kSobol = SAMPLING_PATTERN_SOBOL;
  static NodeEnum method_enum;
  method_enum.insert("branched_path", BRANCHED_PATH);
  method_enum.insert("path", PATH);
  static NodeEnum sampling_pattern_enum;
  sampling_pattern_enum.insert("sobol", SAMPLING_PATTERN_SOBOL);
  sampling_pattern_enum.insert("cmj", SAMPLING_PATTERN_CMJ);

  NodeType *type = NodeType::add("integrator", node_type_create<Integrator>);
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeEnum *enum_values = nullptr) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                         enum_values);
  };
// The member's name doubles as the socket's name, so renaming a member renames its socket too. The
// default travels as an untyped pointer, so its type must match the socket's: an int for INT, a
// bool for BOOLEAN.
#define INT_SOCKET(name, ui_name, def) \
  input(#name, ui_name, SocketType::INT, VLT_SOCKET_OFFSET(Integrator, name), &def)
#define BOOL_SOCKET(name, ui_name, def) \
  input(#name, ui_name, SocketType::BOOLEAN, VLT_SOCKET_OFFSET(Integrator, name), &def)
#define FLOAT_SOCKET(name, ui_name, def) \
  input(#name, ui_name, SocketType::FLOAT, VLT_SOCKET_OFFSET(Integrator, name), &def)
  INT_SOCKET(min_bounce, "Min Bounce", kTwo);
  INT_SOCKET(max_bounce, "Max Bounce", kSeven);
  INT_SOCKET(max_diffuse_bounce, "Max Diffuse Bounce", kSeven);
  INT_SOCKET(max_glossy_bounce, "Max Glossy Bounce", kSeven);
  INT_SOCKET(max_transmission_bounce, "Max Transmission Bounce", kSeven);
  INT_SOCKET(max_volume_bounce, "Max Volume Bounce", kSeven);
  INT_SOCKET(transparent_min_bounce, "Transparent Min Bounce", kTwo);
  INT_SOCKET(transparent_max_bounce, "Transparent Max Bounce", kSeven);
  BOOL_SOCKET(transparent_shadows, "Transparent Shadows", kFalse);
  INT_SOCKET(volume_max_steps, "Volume Max Steps", kSteps);
  FLOAT_SOCKET(volume_step_size, "Volume Step Size", kStep);
  BOOL_SOCKET(caustics_reflective, "Reflective Caustics", kTrue);
  BOOL_SOCKET(caustics_refractive, "Refractive Caustics", kTrue);
  FLOAT_SOCKET(filter_glossy, "Filter Glossy", kZeroF);
  INT_SOCKET(seed, "Seed", kZero);
  FLOAT_SOCKET(sample_clamp_direct, "Sample Clamp Direct", kZeroF);
  FLOAT_SOCKET(sample_clamp_indirect, "Sample Clamp Indirect", kZeroF);
  BOOL_SOCKET(motion_blur, "Motion Blur", kFalse);
  INT_SOCKET(aa_samples, "AA Samples", kZero);
  INT_SOCKET(diffuse_samples, "Diffuse Samples", kOne);
  INT_SOCKET(glossy_samples, "Glossy Samples", kOne);
  INT_SOCKET(transmission_samples, "Transmission Samples", kOne);
  INT_SOCKET(ao_samples, "AO Samples", kOne);
  INT_SOCKET(mesh_light_samples, "Mesh Light Samples", kOne);
  INT_SOCKET(subsurface_samples, "Subsurface Samples", kOne);
  INT_SOCKET(volume_samples, "Volume Samples", kOne);
  BOOL_SOCKET(sample_all_lights_direct, "Sample All Lights Direct", kTrue);
  BOOL_SOCKET(sample_all_lights_indirect, "Sample All Lights Indirect", kTrue);
#undef INT_SOCKET
#undef BOOL_SOCKET
#undef FLOAT_SOCKET
  input("method", "Method", SocketType::ENUM, VLT_SOCKET_OFFSET(Integrator, method), &kPath,
        &method_enum);
  input("sampling_pattern", "Sampling Pattern", SocketType::ENUM,
        VLT_SOCKET_OFFSET(Integrator, sampling_pattern), &kSobol, &sampling_pattern_enum);
  node_type = type;
}

// Starts out of date, so the first device_update does its work without a tag.
Integrator::Integrator(NodeCreation c) : Node(c, node_type), need_update(true) {}

Integrator::~Integrator() {}

// The count is 8 + 12 * samples * (both bounce limits + 7), then clamped. With the default limits
// of 7 and 7 the path method needs 8 + 12 * 1 * 21 = 260; the branched method with a largest
// sample count of 4 needs 1016.
int Integrator::sobol_dimensions(Scene *scene) const {
  int64_t max_samples = 1;
  // The path method ignores the per-light and per-closure counts, so its factor stays 1. The
  // branched method takes the largest single count, not their sum.
  if (method == BRANCHED_PATH) {
    for (Light *light : scene->lights) {
      max_samples = std::max<int64_t>(max_samples, light->samples);
    }
    const int counts[] = {diffuse_samples,    glossy_samples,     transmission_samples,
                          ao_samples,         mesh_light_samples, subsurface_samples,
                          volume_samples};
    for (int count : counts) {
      max_samples = std::max<int64_t>(max_samples, count);
    }
  }
  // 64-bit: large sample counts overflow int32 well before the cap.
  const int64_t dimensions =
      8 + 12 * max_samples * (int64_t(max_bounce) + int64_t(transparent_max_bounce) + 7);
  return int(std::min<int64_t>(std::max<int64_t>(dimensions, 1), SOBOL_MAX_DIMENSIONS));
}

// Reads the background's ao_factor from dscene, so the background constants must be written first
// for the ambient occlusion flag to be current.
void Integrator::device_update(Device *device, DeviceScene *dscene, Scene *scene) {
  if (!need_update) {
    return;
  }
  device_free(device, dscene);

  IntegratorConstants &kintegrator = dscene->data.integrator;

  // Limits are stored one higher than set: a setting of 0 becomes 1, the default 7 becomes 8.
  kintegrator.min_bounce = min_bounce + 1;
  kintegrator.max_bounce = max_bounce + 1;
  kintegrator.max_diffuse_bounce = max_diffuse_bounce + 1;
  kintegrator.max_glossy_bounce = max_glossy_bounce + 1;
  kintegrator.max_transmission_bounce = max_transmission_bounce + 1;
  kintegrator.max_volume_bounce = max_volume_bounce + 1;
  kintegrator.transparent_min_bounce = transparent_min_bounce + 1;
  kintegrator.transparent_max_bounce = transparent_max_bounce + 1;

  kintegrator.transparent_shadows = 0;
  // The setting alone isn't enough: the flag also needs one shader with a volume, or with a
  // transparent surface that permits transparent shadows.
  if (transparent_shadows) {
    for (Shader *shader : scene->shaders) {
      if ((shader->has_surface_transparent && shader->use_transparent_shadow) ||
          shader->has_volume) {
        kintegrator.transparent_shadows = 1;
        break;
      }
    }
  }

  kintegrator.volume_max_steps = volume_max_steps;
  kintegrator.volume_step_size = volume_step_size;
  kintegrator.caustics_reflective = caustics_reflective;
  kintegrator.caustics_refractive = caustics_refractive;
  // The kernel gets the reciprocal, so 0.5 becomes 2. Zero means no filter and maps to FLT_MAX,
  // which also avoids dividing by zero.
  kintegrator.filter_glossy = filter_glossy == 0.0f ? FLT_MAX : 1.0f / filter_glossy;

  kintegrator.seed = int(hash_int_pair(uint32_t(seed), 0));

  kintegrator.use_ambient_occlusion =
      Pass::contains(scene->film->passes, PASS_AO) || dscene->data.background.ao_factor != 0.0f;

  // Zero means no clamp and becomes FLT_MAX; other values are tripled, so 10 is stored as 30.
  kintegrator.sample_clamp_direct =
      sample_clamp_direct == 0.0f ? FLT_MAX : sample_clamp_direct * 3.0f;
  kintegrator.sample_clamp_indirect =
      sample_clamp_indirect == 0.0f ? FLT_MAX : sample_clamp_indirect * 3.0f;

  // The CPU kernel always has the branched method; a kernel built without
  // it runs the path method, which weighs lights by the mixed pdf.
  const bool branched = method == BRANCHED_PATH;
  kintegrator.branched = branched;
  kintegrator.diffuse_samples = diffuse_samples;
  kintegrator.glossy_samples = glossy_samples;
  kintegrator.transmission_samples = transmission_samples;
  kintegrator.ao_samples = ao_samples;
  kintegrator.mesh_light_samples = mesh_light_samples;
  kintegrator.subsurface_samples = subsurface_samples;
  kintegrator.volume_samples = volume_samples;
  // Both flags default to true, so they are masked here to stay off under the path method.
  kintegrator.sample_all_lights_direct = branched && sample_all_lights_direct;
  kintegrator.sample_all_lights_indirect = branched && sample_all_lights_indirect;
  kintegrator.sampling_pattern = sampling_pattern;
  kintegrator.aa_samples = aa_samples;

  // One count serves the constant, the array size and the generator, which keeps the kernel's idea
  // of the table in step with its real length. The table is built for either sampling pattern.
  const int dimensions = sobol_dimensions(scene);
  kintegrator.sobol_dimensions = dimensions;
  uint *directions = dscene->sobol_directions.resize(size_t(SOBOL_BITS) * size_t(dimensions));
  sobol_generate_direction_vectors(directions, dimensions);
  device->tex_alloc("__sobol_directions", dscene->sobol_directions, -1, 0);

  // The film is tagged when clamping as a whole goes on or off; changing one non-zero clamp to
  // another leaves it alone.
  const bool use_sample_clamp = sample_clamp_direct != 0.0f || sample_clamp_indirect != 0.0f;
  if (use_sample_clamp != scene->film->use_sample_clamp) {
    scene->film->use_sample_clamp = use_sample_clamp;
    scene->film->tag_update(scene);
  }

  need_update = false;
}

void Integrator::device_free(Device *device, DeviceScene *dscene) {
  // Releases the device's copy while the host array still exists, then empties the array. The
  // constants in dscene->data keep their values.
  device->tex_free(dscene->sobol_directions);
  dscene->sobol_directions.clear();
}

bool Integrator::modified(const Integrator &integrator) { return !Node::equals(integrator); }

void Integrator::tag_update(Scene *scene) {
  for (Shader *shader : scene->shaders) {
    if (shader->has_integrator_dependency) {
      scene->shader_manager->need_update = true;
      break;
    }
  }
  need_update = true;
}

// Returns the setting as entered, not the reciprocal that device_update stores for the kernel.
float scene_filter_glossy(const Scene *scene) { return scene->integrator->filter_glossy; }

}  // namespace vlt
