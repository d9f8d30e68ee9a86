/*
 * Decides which lamps take part in rendering and builds the tables the kernel samples them from:
 * light records, a distribution over emissive triangles and lamps, and an importance map for the
 * background. LightManager::device_update runs these steps in a fixed order, since the first sets
 * is_enabled on the lights and the later ones select by it. Records and distribution are joined by
 * index: enabled lamps are numbered in scene order in both, and portals follow the lamps in the
 * records alone. A cancel between steps leaves need_update set, so the next call rebuilds from the
 * start. Hidden-from bits found on the way are gathered in light_exclusion_in_use, which finally
 * goes to the film.
 */
#include "render/light.h"

#include <cmath>
#include <new>

#include "device/device.h"
#include "render/background.h"
#include "render/background_map.h"
#include "render/film.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "util/logging.h"
#include "util/math.h"
#include "util/progress.h"
#include "util/time.h"

namespace vlt {
#include "kernel/kernel_light_records.h"
}

namespace vlt {

namespace {

// Ray kinds of a visibility mask, as the kernel tests them.
enum {
  PATH_RAY_TRANSMIT = RKF_TRANSMIT,
  PATH_RAY_DIFFUSE = RKF_DIFFUSE,
  PATH_RAY_GLOSSY = RKF_GLOSSY,
  PATH_RAY_VOLUME_SCATTER = RKF_VOLUME_SCATTER,
};

// Sets a hidden-from bit and notes that exclusion is in use.
void exclude(uint &word, uint bit, bool &light_exclusion_in_use) {
  // Raises the flag but doesn't lower it; LightManager::device_update resets it before a rebuild.
  word |= bit;
  light_exclusion_in_use = true;
}

}  // namespace

// Light.

const NodeType *Light::node_type = nullptr;

// Turns a failed allocation into a null result, so callers have to check the pointer instead of
// catching bad_alloc.
Node *Light::create(const NodeType * /*type*/) {
  try {
    return create_node<Light>();
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void Light::define_node_type() {
  static NodeEnum type_enum;
  type_enum.insert("point", LIGHT_POINT);
  type_enum.insert("background", LIGHT_BACKGROUND);
  type_enum.insert("area", LIGHT_AREA);
  type_enum.insert("spot", LIGHT_SPOT);

  static const int kPoint = LIGHT_POINT, kMapResolution = 512, kOneInt = 1, kBounces = 1024;
  static const float kZero = 0.0f, kOne = 1.0f, kQuarterPi = kPi / 4;
  static const float3 kZero3 = make_float3(0.0f);
  static const bool kTrue = true, kFalse = false;

  NodeType *t = NodeType::add("light", create);
  // Without a type there is nothing to attach sockets to, and node_type keeps its earlier value.
  if (t == nullptr) {
    return;
  }
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeEnum *enum_values = nullptr,
                   const NodeType **node_type_ = nullptr) {
    t->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                      enum_values, node_type_);
  };
#define LIGHT_OFFSET(member) VLT_SOCKET_OFFSET(Light, member)
  input("type", "Type", SocketType::ENUM, LIGHT_OFFSET(type), &kPoint, &type_enum);
  input("co", "Co", SocketType::POINT, LIGHT_OFFSET(co), &kZero3);
  input("dir", "Dir", SocketType::VECTOR, LIGHT_OFFSET(dir), &kZero3);
  input("size", "Size", SocketType::FLOAT, LIGHT_OFFSET(size), &kZero);
  input("axisu", "Axis U", SocketType::VECTOR, LIGHT_OFFSET(axisu), &kZero3);
  input("sizeu", "Size U", SocketType::FLOAT, LIGHT_OFFSET(sizeu), &kOne);
  input("axisv", "Axis V", SocketType::VECTOR, LIGHT_OFFSET(axisv), &kZero3);
  input("sizev", "Size V", SocketType::FLOAT, LIGHT_OFFSET(sizev), &kOne);
  input("map_resolution", "Map Resolution", SocketType::INT, LIGHT_OFFSET(map_resolution),
        &kMapResolution);
  input("spot_angle", "Spot Angle", SocketType::FLOAT, LIGHT_OFFSET(spot_angle), &kQuarterPi);
  input("spot_smooth", "Spot Smooth", SocketType::FLOAT, LIGHT_OFFSET(spot_smooth), &kZero);
  input("cast_shadow", "Cast Shadow", SocketType::BOOLEAN, LIGHT_OFFSET(cast_shadow), &kTrue);
  input("use_mis", "Use Mis", SocketType::BOOLEAN, LIGHT_OFFSET(use_mis), &kFalse);
  input("use_diffuse", "Use Diffuse", SocketType::BOOLEAN, LIGHT_OFFSET(use_diffuse), &kTrue);
  input("use_glossy", "Use Glossy", SocketType::BOOLEAN, LIGHT_OFFSET(use_glossy), &kTrue);
  input("use_transmission", "Use Transmission", SocketType::BOOLEAN,
        LIGHT_OFFSET(use_transmission), &kTrue);
  input("use_scatter", "Use Scatter", SocketType::BOOLEAN, LIGHT_OFFSET(use_scatter), &kTrue);
  input("samples", "Samples", SocketType::INT, LIGHT_OFFSET(samples), &kOneInt);
  input("max_bounces", "Max Bounces", SocketType::INT, LIGHT_OFFSET(max_bounces), &kBounces);
  input("is_portal", "Is Portal", SocketType::BOOLEAN, LIGHT_OFFSET(is_portal), &kFalse);
  input("is_enabled", "Is Enabled", SocketType::BOOLEAN, LIGHT_OFFSET(is_enabled), &kTrue);
  // The default is null, and a light left that way uses the scene's default_light shader, both in
  // contributes() and when its record is written.
  input("shader", "Shader", SocketType::NODE, LIGHT_OFFSET(shader), nullptr, nullptr,
        &Shader::node_type);
#undef LIGHT_OFFSET
  node_type = t;
}

Light::Light(NodeCreation c) : Node(c, node_type) {}

Light::~Light() {}

// Lights carry no update flag of their own: one change marks the manager, which then rebuilds the
// tables for the whole scene.
void Light::tag_update(Scene *scene) { scene->light_manager->need_update = true; }

// Tells whether the light should get a lamp record and a distribution entry. Portals answer false
// here and are handled separately by their is_portal flag.
bool Light::contributes(Scene *scene) {
  if (is_portal) {
    return false;
  }
  // Accepted without looking at a shader, because what the background emits comes from the scene's
  // background. disable_lights_without_effect may still turn it off afterwards.
  if (type == LIGHT_BACKGROUND) {
    return true;
  }
  // Only the five kinds have a record; another would take a record index
  // without one and shift every lamp after it.
  if (type < LIGHT_POINT || type > LIGHT_SPOT) {
    return false;
  }
  const Shader *emitter = shader != nullptr ? shader : scene->default_light;
  return emitter != nullptr && emitter->has_surface_emission;
}

namespace {

// Counting and filling the distribution both use this test. They must agree triangle by triangle,
// because the count fixes the size of the array that the fill writes.
bool is_sampled_emitter(const Shader *shader) {
  return shader != nullptr && shader->use_mis && shader->has_surface_emission;
}

// Hidden-from bits of an emissive object's triangles.
uint object_light_flags(const Object *object, bool &light_exclusion_in_use) {
  // The sense is inverted: a ray kind missing from the object's visibility sets the matching
  // exclude bit. An object visible to everything but glossy rays yields just
  // SHADER_EXCLUDE_GLOSSY.
  uint flags = 0;
  if (!(object->visibility & PATH_RAY_DIFFUSE)) {
    exclude(flags, SHADER_EXCLUDE_DIFFUSE, light_exclusion_in_use);
  }
  if (!(object->visibility & PATH_RAY_GLOSSY)) {
    exclude(flags, SHADER_EXCLUDE_GLOSSY, light_exclusion_in_use);
  }
  if (!(object->visibility & PATH_RAY_TRANSMIT)) {
    exclude(flags, SHADER_EXCLUDE_TRANSMIT, light_exclusion_in_use);
  }
  if (!(object->visibility & PATH_RAY_VOLUME_SCATTER)) {
    exclude(flags, SHADER_EXCLUDE_SCATTER, light_exclusion_in_use);
  }
  return flags;
}

// The shader of triangle i; an index past the mesh's shaders gives the
// scene's default surface.
Shader *triangle_shader(const Mesh *mesh, size_t i, Scene *scene) {
  const int index = mesh->shader[i];
  // Negative indices take the default too. They are tested before the cast to size_t, which would
  // turn them into huge values.
  return index >= 0 && size_t(index) < mesh->used_shaders.size() ? mesh->used_shaders[size_t(index)]
                                                                  : scene->default_surface;
}

}  // namespace

// A cheap test per object that spares the walk over its triangles; the triangles' own shaders are
// checked later.
bool object_emits_sampled_light(Object *object) {
  // Volume scatter isn't in this mask, so an object visible to that ray kind alone gets no
  // entries.
  if (!(object->visibility & (PATH_RAY_DIFFUSE | PATH_RAY_GLOSSY | PATH_RAY_TRANSMIT))) {
    return false;
  }
  const Mesh *mesh = object->mesh;
  // A mesh with motion blur is left out of light sampling: an entry's weight comes from a single
  // set of vertex positions.
  if (mesh == nullptr || mesh->has_motion_blur()) {
    return false;
  }
  for (const Shader *shader : mesh->used_shaders) {
    if (is_sampled_emitter(shader)) {
      return true;
    }
  }
  return false;
}

// Manager.

LightManager::LightManager() : light_exclusion_in_use(false), need_update(true) {}

LightManager::~LightManager() {}

// Looks at the kind alone, so a background light that has been disabled still counts.
bool LightManager::has_background_light(Scene *scene) {
  for (Light *light : scene->lights) {
    if (light->type == LIGHT_BACKGROUND) {
      return true;
    }
  }
  return false;
}

// Rebuilds the light tables when something was tagged. It must own the whole sequence: the steps
// rely on freed tables, a reset exclusion flag and freshly computed is_enabled values.
void LightManager::device_update(Device *device, DeviceScene *dscene, Scene *scene,
                                 Progress &progress) {
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << scene->lights.size() << " lights.";

  device_free(device, dscene);
  // Must come before the steps below, which only ever raise the flag; otherwise an exclusion since
  // removed from the scene would linger.
  light_exclusion_in_use = false;

  disable_lights_without_effect(device, scene);
  device_update_light_records(device, dscene, scene);
  // Returning here skips the line that clears need_update, so a cancelled build is repeated in
  // full next time.
  if (progress.get_cancel()) {
    return;
  }
  device_update_light_distribution(device, dscene, scene, progress);
  if (progress.get_cancel()) {
    return;
  }
  device_update_background_map(device, dscene, scene, progress);
  if (progress.get_cancel()) {
    return;
  }

  // Compared after the records and the distribution are done, since both can raise the flag. The
  // film is tagged on a change alone.
  if (scene->film->use_light_exclusion != light_exclusion_in_use) {
    scene->film->use_light_exclusion = light_exclusion_in_use;
    scene->film->tag_update(scene);
  }
  need_update = false;
}

// Drops the device copies first and then the host arrays behind them. The constants describing the
// tables aren't reset here; the update steps rewrite them.
void LightManager::device_free(Device *device, DeviceScene *dscene) {
  device->tex_free(dscene->light_distribution);
  device->tex_free(dscene->light_data);
  device->tex_free(dscene->light_background_marginal_cdf);
  device->tex_free(dscene->light_background_conditional_cdf);
  dscene->light_distribution.clear();
  dscene->light_data.clear();
  dscene->light_background_marginal_cdf.clear();
  dscene->light_background_conditional_cdf.clear();
}

// Recomputes is_enabled for the scene's lights, then turns background lights off where sampling
// them would gain nothing. It has to run before any table is built, because record numbers count
// enabled lamps.
void LightManager::disable_lights_without_effect(Device *device, Scene *scene) {
  bool have_portal = false;
  bool have_background = false;
  for (Light *light : scene->lights) {
    // is_enabled is a result here, overwritten whatever it held before.
    light->is_enabled = light->contributes(scene);
    have_portal = have_portal || light->is_portal;
    have_background = have_background || light->type == LIGHT_BACKGROUND;
  }
  if (!have_background) {
    return;
  }

  const Shader *shader =
      scene->background->shader != nullptr ? scene->background->shader : scene->default_background;
  // Background sampling is kept for a shader that varies over the sky or for a scene with a
  // portal, and then only if the device has advanced shading. A uniform background without portals
  // loses its lamp; adding one portal keeps it.
  const bool varying = shader != nullptr && shader->has_surface_spatial_varying;
  if ((have_portal || varying) && device->info.advanced_shading) {
    return;
  }
  VLOG(1) << "Background MIS has been disabled.\n";
  for (Light *light : scene->lights) {
    if (light->type == LIGHT_BACKGROUND) {
      light->is_enabled = false;
    }
  }
}

// Writes one record of LIGHT_DATA_ROWS rows per light, enabled lamps first and portals after them.
// With three enabled lamps and two portals, lamps take records 0 to 2 and portals 3 and 4, which
// is where portal_first_record = lamp count points.
void LightManager::device_update_light_records(Device *device, DeviceScene *dscene,
                                               Scene *scene) {
  size_t num_records = 0;
  for (Light *light : scene->lights) {
    // A portal is not enabled, since contributes() rejects it, so no light is counted for both
    // passes.
    num_records += (light->is_enabled || light->is_portal) ? 1 : 0;
  }
  float4 *rows = dscene->light_data.resize(num_records * LIGHT_DATA_ROWS);
  // Nothing is uploaded in this case; device_free has already removed the previous table.
  if (num_records == 0) {
    VLOG(1) << "No effective light, ignoring points update.";
    return;
  }

  const uint background_visibility = scene->background->visibility;
  size_t k = 0;

  for (Light *light : scene->lights) {
    if (!light->is_enabled) {
      continue;
    }
    Shader *shader = light->shader != nullptr ? light->shader : scene->default_light;
    // The word holds the shader's id together with flag bits, which the lines below clear or add
    // for this particular lamp.
    uint word = uint(scene->shader_manager->shader_id(shader, false));
    if (!light->cast_shadow) {
      word &= ~SHADER_CAST_SHADOW;
    }
    if (!light->use_diffuse) exclude(word, SHADER_EXCLUDE_DIFFUSE, light_exclusion_in_use);
    if (!light->use_glossy) exclude(word, SHADER_EXCLUDE_GLOSSY, light_exclusion_in_use);
    if (!light->use_transmission) exclude(word, SHADER_EXCLUDE_TRANSMIT, light_exclusion_in_use);
    if (!light->use_scatter) exclude(word, SHADER_EXCLUDE_SCATTER, light_exclusion_in_use);
    // Clears the area flag for the other kinds, so that it marks area lamps alone.
    if (light->type != LIGHT_AREA) {
      word &= ~SHADER_AREA_LIGHT;
    }

    float4 *r = rows + k * LIGHT_DATA_ROWS;
    const float radius = light->size;
    const float3 co = light->co;
    // The direction socket defaults to a zero vector, which a plain division by its length would
    // turn into NaN.
    const float3 dir = safe_normalize(light->dir);

    switch (light->type) {
      case LIGHT_POINT:
      case LIGHT_SPOT: {
        // One over the area of a disk: a radius of 0.5 gives 1 / 0.785 = 1.273. A zero radius has
        // no area, so 1 stands in for the infinite value.
        const float invarea = radius > 0.0f ? 1.0f / (radius * kPi * radius) : 1.0f;
        // A lamp without size can't be hit by a ray, so there is no second sampling strategy to
        // weigh against and the MIS bit stays off.
        if (light->use_mis && radius > 0.0f) {
          word |= SHADER_USE_MIS;
        }
        if (light->type == LIGHT_POINT) {
          light_record_point(r, co, word, radius, invarea, light->samples, light->max_bounces);
        }
        else {
          // The setting is the full cone angle and the record holds the cosine of half of it. An
          // angle of 90 degrees with a smoothness of 0.5 gives cos 45 = 0.707 and a blend width of
          // (1 - 0.707) * 0.5 = 0.146.
          const float spot_angle = std::cos(light->spot_angle * 0.5f);
          const float spot_smooth = (1.0f - spot_angle) * light->spot_smooth;
          light_record_spot(r, co, word, radius, invarea, spot_angle, spot_smooth, dir,
                            light->samples, light->max_bounces);
        }
        break;
      }
      case LIGHT_DISTANT: {
        // The lamp is treated as a disk of this radius at distance 1, so atan(radius) is the half
        // angle it covers. A radius of 1 gives an area of pi and a cosine of 0.707.
        const float area = radius * kPi * radius;
        const float invarea = area > 0.0f ? 1.0f / area : 1.0f;
        if (light->use_mis && area > 0.0f) {
          word |= SHADER_USE_MIS;
        }
        light_record_distant(r, dir, word, radius, std::cos(std::atan(radius)), invarea,
                             light->samples, light->max_bounces);
        break;
      }
      case LIGHT_BACKGROUND: {
        // Set whatever the light's use_mis says; that setting acts on the portal probability
        // instead.
        word |= SHADER_USE_MIS;
        // The scene background's own visibility adds to the light's use_ settings: a ray kind is
        // excluded if either of them rules it out.
        if (!(background_visibility & PATH_RAY_DIFFUSE)) {
          exclude(word, SHADER_EXCLUDE_DIFFUSE, light_exclusion_in_use);
        }
        if (!(background_visibility & PATH_RAY_GLOSSY)) {
          exclude(word, SHADER_EXCLUDE_GLOSSY, light_exclusion_in_use);
        }
        if (!(background_visibility & PATH_RAY_TRANSMIT)) {
          exclude(word, SHADER_EXCLUDE_TRANSMIT, light_exclusion_in_use);
        }
        if (!(background_visibility & PATH_RAY_VOLUME_SCATTER)) {
          exclude(word, SHADER_EXCLUDE_SCATTER, light_exclusion_in_use);
        }
        light_record_background(r, word, light->samples, light->max_bounces);
        break;
      }
      case LIGHT_AREA: {
        // size scales both axes, so doubling it quadruples the area. With unit axes, sizes 2 and 3
        // and size 1, the area is 6 and invarea 1/6. The product of the lengths assumes
        // perpendicular axes.
        const float3 axisu = light->axisu * (light->sizeu * light->size);
        const float3 axisv = light->axisv * (light->sizev * light->size);
        const float area = len(axisu) * len(axisv);
        const float invarea = area > 0.0f ? 1.0f / area : 1.0f;
        if (light->use_mis && area > 0.0f) {
          word |= SHADER_USE_MIS;
        }
        light_record_area(r, co, word, axisu, axisv, invarea, dir, light->samples,
                          light->max_bounces);
        break;
      }
      default:
        // contributes() keeps other kinds out of the enabled lights.
        CHECK(false) << "light type " << light->type << " has no record";
        break;
    }
    // Advances for enabled lamps only, keeping k equal to the lamp number stored in the
    // distribution.
    k++;
  }

  // A second pass, continuing with the same k, puts the portals behind the last lamp however the
  // two are mixed in the scene.
  for (Light *light : scene->lights) {
    if (!light->is_portal) {
      continue;
    }
    float4 *r = rows + k * LIGHT_DATA_ROWS;
    const float3 axisu = light->axisu * (light->sizeu * light->size);
    const float3 axisv = light->axisv * (light->sizev * light->size);
    const float area = len(axisu) * len(axisv);
    const float invarea = area > 0.0f ? 1.0f / area : 1.0f;
    // Portals guide background sampling and emit nothing themselves, so they get their shape and
    // area but no shader word, sample count or bounce limit.
    light_record_portal(r, light->type, light->co, area, axisu, axisv, invarea,
                        safe_normalize(light->dir));
    k++;
  }

  VLOG(1) << "Number of lights sent to the device: " << k;
  VLOG(1) << "Number of lights without contribution: " << scene->lights.size() - k;

  device->tex_alloc("__light_data", dscene->light_data, -1, 0);
}

namespace {

// What the light distribution holds: one entry per sampled emissive
// triangle and per enabled lamp. Portals take no entry.
struct DistributionCounts {
  size_t lamps = 0;
  size_t portals = 0;
  size_t triangles = 0;
};

// What filling the distribution learnt about its entries.
struct DistributionSums {
  // Surface area of the sampled triangles alone; total_area adds the weight given to the lamps.
  // Both are written at the end of a completed fill, so they mean nothing after a cancel.
  float triangle_area = 0.0f;
  float total_area = 0.0f;
  bool use_lamp_mis = false;
  // Counted apart so that the shadow pass scale can leave background lamps out.
  size_t background_lamps = 0;
  bool background_mis = false;
};

// False when cancelled.
bool count_distribution(Scene *scene, Progress &progress, DistributionCounts *counts) {
  for (Light *light : scene->lights) {
    counts->lamps += light->is_enabled ? 1 : 0;
    counts->portals += light->is_portal ? 1 : 0;
  }
  for (Object *object : scene->objects) {
    if (progress.get_cancel()) {
      return false;
    }
    // The same two tests, per object and then per triangle, as in fill_distribution; a change to
    // one has to be made in the other.
    if (!object_emits_sampled_light(object)) {
      continue;
    }
    const Mesh *mesh = object->mesh;
    for (size_t i = 0; i < mesh->num_triangles(); i++) {
      counts->triangles += is_sampled_emitter(triangle_shader(mesh, i, scene)) ? 1 : 0;
    }
  }
  return true;
}

// Triangles first, by object and triangle order, each with the area before
// it; then the lamps, which together weigh as much as the triangles. False
// when cancelled.
bool fill_distribution(Scene *scene, Progress &progress, size_t num_lamps,
                       bool &light_exclusion_in_use, float4 *distribution,
                       DistributionSums *sums) {
  float totarea = 0.0f;
  size_t offset = 0;
  int object_index = 0;
  for (Object *object : scene->objects) {
    if (progress.get_cancel()) {
      return false;
    }
    if (object_emits_sampled_light(object)) {
      const uint flags = object_light_flags(object, light_exclusion_in_use);
      const Mesh *mesh = object->mesh;
      const bool transform_applied = mesh->transform_applied;
      const Transform &tfm = object->tfm;
      for (size_t i = 0; i < mesh->num_triangles(); i++) {
        if (!is_sampled_emitter(triangle_shader(mesh, i, scene))) {
          continue;
        }
        // Stored before this triangle's area is added, so the entry marks where its share of the
        // running total begins. tri_offset turns the mesh's own triangle number into a scene-wide
        // one.
        distribution[offset++] =
            light_distribution_triangle(totarea, int(mesh->tri_offset + i), flags, object_index);
        float3 p[3];
        for (int v = 0; v < 3; v++) {
          p[v] = mesh->verts[size_t(mesh->triangles[3 * i + size_t(v)])];
          // Vertices are in object space unless the transform was already baked into the mesh.
          // Areas must be compared in world space, or a scaled object would get the wrong share of
          // samples.
          if (!transform_applied) {
            p[v] = transform_point(tfm, p[v]);
          }
        }
        // Half the length of the cross product of two edges: a right triangle with legs 2 and 3
        // gives 6 * 0.5 = 3.
        totarea += len(cross(p[0] - p[1], p[2] - p[1])) * 0.5f;
      }
    }
    // Advances for skipped objects as well, so the stored index is the object's position in
    // scene->objects.
    object_index++;
  }

  const float trianglearea = totarea;
  // Splits a weight equal to the triangles' total among the lamps: area 6 and two lamps give 3
  // each and a total of 12. Without triangle area each lamp weighs 1. With no lamps the quotient
  // goes unused.
  const float lightarea = trianglearea > 0.0f ? trianglearea / float(num_lamps) : 1.0f;
  int k = 0;
  for (Light *light : scene->lights) {
    if (!light->is_enabled) {
      continue;
    }
    distribution[offset++] = light_distribution_lamp(totarea, k, light->size);
    totarea += lightarea;
    // A lamp of zero size doesn't turn lamp MIS on, matching the size test used for the point and
    // spot records.
    if (light->size > 0.0f && light->use_mis) {
      sums->use_lamp_mis = true;
    }
    if (light->type == LIGHT_BACKGROUND) {
      sums->background_lamps++;
      // With several background lamps the last enabled one decides.
      sums->background_mis = light->use_mis;
    }
    k++;
  }
  sums->triangle_area = trianglearea;
  sums->total_area = totarea;
  return true;
}

// The entries' cdf lanes divided by the total, and the terminator after
// the last entry (1, or the zero total when nothing emits).
void normalise_distribution(float4 *distribution, size_t num_distribution, float totarea) {
  // Writes one entry past the last emitter, so the array must hold num_distribution + 1 entries.
  // One triangle of area 6 and two lamps go from 0, 6, 9 and the terminator 12 to 0, 0.5, 0.75 and
  // 1.
  distribution[num_distribution] = make_float4(totarea, 0.0f, 0.0f, 0.0f);
  if (totarea > 0.0f) {
    for (size_t i = 0; i < num_distribution; i++) {
      distribution[i].x /= totarea;
    }
    // The loop stops short of the terminator, which is set to exactly 1 so that the cdf closes
    // without rounding.
    distribution[num_distribution].x = 1.0f;
  }
}

}  // namespace

// Counts first, then allocates, fills and normalises, and last writes the constants that describe
// the table. A cancel returns before the constants are touched.
void LightManager::device_update_light_distribution(Device *device, DeviceScene *dscene,
                                                    Scene *scene, Progress &progress) {
  progress.set_status("Updating Lights", "Computing distribution");

  DistributionCounts counts;
  if (!count_distribution(scene, progress, &counts)) {
    return;
  }
  const size_t num_lamps = counts.lamps;
  const size_t num_portals = counts.portals;
  const size_t num_distribution = counts.triangles + num_lamps;
  VLOG(1) << "Total " << num_distribution << " of light distribution primitives.";
  float4 *distribution = dscene->light_distribution.resize(num_distribution + 1);

  DistributionSums sums;
  if (!fill_distribution(scene, progress, num_lamps, light_exclusion_in_use, distribution,
                         &sums)) {
    return;
  }
  const float totarea = sums.total_area;
  const float trianglearea = sums.triangle_area;
  const bool use_lamp_mis = sums.use_lamp_mis;
  const size_t num_background_lamps = sums.background_lamps;
  const bool background_mis = sums.background_mis;
  normalise_distribution(distribution, num_distribution, totarea);

  if (progress.get_cancel()) {
    return;
  }

  IntegratorConstants &kintegrator = dscene->data.integrator;
  FilmConstants &kfilm = dscene->data.film;
  // A zero total means there is neither a lamp nor a triangle with area, and direct light sampling
  // is switched off below.
  if (totarea > 0.0f) {
    kintegrator.direct_light_enabled = 1;
    kintegrator.distribution_size = int(num_distribution);
    kintegrator.lamp_count = int(num_lamps);
    kintegrator.pdf_triangles = 0.0f;
    kintegrator.pdf_lights = 0.0f;
    kintegrator.pdf_lights_inverse = 0.0f;
    // Lamps together weigh as much as the triangles together.
    if (trianglearea > 0.0f) {
      // Density per unit of triangle area, halved when lamps take the other half of the samples.
      // Area 6 with two lamps gives 1/12 here, and 1/4 per lamp with an inverse of 4 below;
      // without triangles each lamp would have 1/2.
      kintegrator.pdf_triangles = 1.0f / trianglearea;
      if (num_lamps > 0) {
        kintegrator.pdf_triangles *= 0.5f;
      }
    }
    if (num_lamps > 0) {
      kintegrator.pdf_lights = 1.0f / float(num_lamps);
      if (trianglearea > 0.0f) {
        kintegrator.pdf_lights *= 0.5f;
      }
      kintegrator.pdf_lights_inverse = 1.0f / kintegrator.pdf_lights;
    }
    kintegrator.lamp_mis_enabled = use_lamp_mis;

    kfilm.shadow_pass_scale = 1.0f;
    if (kintegrator.pdf_triangles != 0.0f) {
      kfilm.shadow_pass_scale = 0.5f;
    }
    // Scales by the share of lamps that aren't background: with triangles and one background lamp
    // among four, 0.5 * 0.75 = 0.375. If all lamps are background the factor is skipped, which
    // would otherwise make the scale zero.
    if (num_background_lamps < num_lamps) {
      kfilm.shadow_pass_scale *= float(num_lamps - num_background_lamps) / float(num_lamps);
    }

    device->tex_alloc("__light_distribution", dscene->light_distribution, -1, 0);

    if (num_portals > 0) {
      // Portal records start right after the lamps, as device_update_light_records laid them out.
      kintegrator.portal_first_record = int(num_lamps);
      kintegrator.portal_count = int(num_portals);
      // With MIS on the background light, portals get half of the probability; without it they get
      // all of it.
      kintegrator.portal_probability = background_mis ? 0.5f : 1.0f;
    }
    else {
      kintegrator.portal_count = 0;
      kintegrator.portal_first_record = 0;
      kintegrator.portal_probability = 0.0f;
    }
  }
  else {
    // Drops the lone terminator entry and zeroes the constants, so values from an earlier, lit
    // scene don't stay behind.
    dscene->light_distribution.clear();
    kintegrator.direct_light_enabled = 0;
    kintegrator.distribution_size = 0;
    kintegrator.lamp_count = 0;
    kintegrator.pdf_triangles = 0.0f;
    kintegrator.pdf_lights = 0.0f;
    kintegrator.pdf_lights_inverse = 0.0f;
    kintegrator.portal_probability = 0.0f;
    kintegrator.portal_count = 0;
    kintegrator.portal_first_record = 0;
    kintegrator.lamp_mis_enabled = 0;
    kfilm.shadow_pass_scale = 1.0f;
  }
}

// Evaluates the background on a grid and turns it into a conditional and a marginal cdf, so
// directions can be drawn in proportion to brightness.
void LightManager::device_update_background_map(Device *device, DeviceScene *dscene,
                                                Scene *scene, Progress &progress) {
  Light *background_light = nullptr;
  for (Light *light : scene->lights) {
    if (light->type == LIGHT_BACKGROUND) {
      background_light = light;
      // The first background light in scene order supplies the map resolution and decides whether
      // there is a map; further ones aren't looked at.
      break;
    }
  }
  IntegratorConstants &kintegrator = dscene->data.integrator;
  if (background_light == nullptr || !background_light->is_enabled) {
    // A resolution of 0 stands for no map, so it has to be written even though nothing is built.
    kintegrator.background_map_resolution = 0;
    return;
  }

  progress.set_status("Updating Lights", "Importance map");

  // A map needs at least one cell: the samplers pick a bin in every row.
  const int res = std::max(background_light->map_resolution, 1);
  kintegrator.background_map_resolution = res;

  vector<float3> pixels;
  evaluate_background_map(device, dscene, res, pixels, progress);
  if (progress.get_cancel()) {
    return;
  }

  // One more than the resolution leaves room for a closing entry after the cells. A resolution of
  // 2 gives w = 3: 3 marginal and 9 conditional entries, of which the last 3 are the spare row
  // zeroed below.
  const size_t w = size_t(res) + 1;
  float2 *marg_cdf = dscene->light_background_marginal_cdf.resize(w);
  float2 *cond_cdf = dscene->light_background_conditional_cdf.resize(w * w);
  // The last w entries belong to no row; zeroed so no stale bytes reach
  // the device.
  for (size_t i = w * w - w; i < w * w; i++) {
    cond_cdf[i] = make_float2(0.0f, 0.0f);
  }

  const double start_time = time_seconds();
  // The conditional cdf must be finished first, because the marginal one is built from it.
  build_background_cdf(res, pixels, cond_cdf);
  build_background_marginal_cdf(res, int(w), cond_cdf, marg_cdf);
  VLOG(2) << "Background MIS build time " << time_seconds() - start_time << "\n";

  // Uploaded after both tables are complete; a cancel during evaluation returns before either is
  // resized.
  device->tex_alloc("__light_background_marginal_cdf", dscene->light_background_marginal_cdf, -1,
                    0);
  device->tex_alloc("__light_background_conditional_cdf",
                    dscene->light_background_conditional_cdf, -1, 0);
}

}  // namespace vlt
