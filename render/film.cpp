/*
 * Lays out the render-buffer pixel and fills the film section of the constant block. Pass::add
 * keeps the pass list sorted and pulls in divisor passes; Film::device_update walks that list to
 * assign the pass offsets, then builds the pixel filter's importance table and hands it to the
 * scene's lookup tables. The stored table offset links one update to the next free. Changed
 * settings reach the block only once need_update is set.
 */
#include "render/film.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "render/mesh.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/tables.h"
#include "util/logging.h"
#include "util/transform.h"

namespace vlt {

namespace {

const int FILTER_TABLE_SIZE = 1024;

struct PassInfo {
  uint type;
  int components;
  bool filter;
  bool exposure;
  uint divide_type;
  // Where the kernel finds the pass inside a pixel; null for none.
  int FilmConstants::*offset;
  // Its presence makes the kernel keep light components apart.
  bool light_pass;
};

// Looked up by type, so the row order is free except for the first, which pass_info returns for an
// unknown type. Rows with 0 components take no room in the pixel, and a divide type other than
// PASS_NONE names a pass that Pass::add brings in too.
const PassInfo kPassInfo[] = {
    {PASS_NONE, 0, true, false, PASS_NONE, nullptr, false},
    {PASS_COMBINED, 4, true, true, PASS_NONE, &FilmConstants::pass_combined, false},
    {PASS_DEPTH, 1, false, false, PASS_NONE, &FilmConstants::pass_depth, false},
    {PASS_NORMAL, 4, true, false, PASS_NONE, &FilmConstants::pass_normal, false},
    {PASS_UV, 4, true, false, PASS_NONE, &FilmConstants::pass_uv, false},
    {PASS_OBJECT_ID, 1, false, false, PASS_NONE, &FilmConstants::pass_object_id, false},
    {PASS_MATERIAL_ID, 1, false, false, PASS_NONE, &FilmConstants::pass_material_id, false},
    {PASS_DIFFUSE_COLOR, 4, true, false, PASS_NONE, &FilmConstants::pass_diffuse_color, true},
    {PASS_GLOSSY_COLOR, 4, true, false, PASS_NONE, &FilmConstants::pass_glossy_color, true},
    {PASS_TRANSMISSION_COLOR, 4, true, false, PASS_NONE, &FilmConstants::pass_transmission_color,
     true},
    {PASS_DIFFUSE_INDIRECT, 4, true, true, PASS_DIFFUSE_COLOR,
     &FilmConstants::pass_diffuse_indirect, true},
    {PASS_GLOSSY_INDIRECT, 4, true, true, PASS_GLOSSY_COLOR, &FilmConstants::pass_glossy_indirect,
     true},
    {PASS_TRANSMISSION_INDIRECT, 4, true, true, PASS_TRANSMISSION_COLOR,
     &FilmConstants::pass_transmission_indirect, true},
    {PASS_DIFFUSE_DIRECT, 4, true, true, PASS_DIFFUSE_COLOR, &FilmConstants::pass_diffuse_direct,
     true},
    {PASS_GLOSSY_DIRECT, 4, true, true, PASS_GLOSSY_COLOR, &FilmConstants::pass_glossy_direct,
     true},
    {PASS_TRANSMISSION_DIRECT, 4, true, true, PASS_TRANSMISSION_COLOR,
     &FilmConstants::pass_transmission_direct, true},
    {PASS_EMISSION, 4, true, true, PASS_NONE, &FilmConstants::pass_emission, true},
    {PASS_BACKGROUND, 4, true, true, PASS_NONE, &FilmConstants::pass_background, true},
    {PASS_AO, 4, true, false, PASS_NONE, &FilmConstants::pass_ao, true},
    {PASS_SHADOW, 4, true, false, PASS_NONE, &FilmConstants::pass_shadow, true},
    {PASS_MOTION, 4, true, false, PASS_MOTION_WEIGHT, &FilmConstants::pass_motion, false},
    {PASS_MOTION_WEIGHT, 1, true, false, PASS_NONE, &FilmConstants::pass_motion_weight, false},
    {PASS_MIST, 1, true, false, PASS_NONE, &FilmConstants::pass_mist, true},
    {PASS_SUBSURFACE_DIRECT, 4, true, true, PASS_SUBSURFACE_COLOR,
     &FilmConstants::pass_subsurface_direct, true},
    {PASS_SUBSURFACE_INDIRECT, 4, true, true, PASS_SUBSURFACE_COLOR,
     &FilmConstants::pass_subsurface_indirect, true},
    {PASS_SUBSURFACE_COLOR, 4, true, false, PASS_NONE, &FilmConstants::pass_subsurface_color,
     true},
    {PASS_LIGHT, 0, true, false, PASS_NONE, nullptr, true},
};

const PassInfo &pass_info(uint type) {
  for (const PassInfo &info : kPassInfo) {
    if (info.type == type) {
      return info;
    }
  }
  CHECK(false) << "unknown pass type " << type;
  return kPassInfo[0];
}

}  // namespace

// Pass.

void Pass::add(PassType type, array<Pass> &passes) {
  // Iterative: the divide chain is at most one step long.
  uint next = type;
  // PASS_DIFFUSE_DIRECT, for example, is added first, then the loop runs again for
  // PASS_DIFFUSE_COLOR, which has no divisor and ends it. A pass already in the list also ends it,
  // since adding that pass brought in its divisor.
  while (true) {
    if (contains(passes, PassType(next))) {
      return;
    }
    const PassInfo &info = pass_info(next);
    Pass pass;
    pass.type = info.type;
    pass.components = info.components;
    pass.filter = info.filter;
    pass.exposure = info.exposure;
    pass.divide_type = info.divide_type;
    passes.push_back(pass);
    // Four-component passes come first, so their offsets are multiples of four; a one-component
    // pass ahead of them would shift them. The type breaks ties, which makes the layout
    // independent of the order of the add calls.
    std::stable_sort(passes.begin(), passes.end(), [](const Pass &a, const Pass &b) {
      if (a.components != b.components) {
        return a.components > b.components;
      }
      return a.type < b.type;
    });
    if (pass.divide_type == PASS_NONE) {
      return;
    }
    next = pass.divide_type;
  }
}

bool Pass::contains(const array<Pass> &passes, PassType type) {
  for (const Pass &pass : passes) {
    if (pass.type == uint(type)) {
      return true;
    }
  }
  return false;
}

// Types alone are enough because add copies the other fields from the table by type, and its
// sorting gives equal sets the same order.
bool Pass::equals(const array<Pass> &A, const array<Pass> &B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t i = 0; i < A.size(); i++) {
    if (A[i].type != B[i].type) {
      return false;
    }
  }
  return true;
}

// Pixel filter.

vector<float> filter_table(FilterType type, float width) {
  std::function<float(float)> filter_func;
  switch (type) {
    case FILTER_GAUSSIAN:
      // The width is scaled before the lambda copies it. At the edge, v = width / 2, x is 3 and
      // the weight is exp(-18), about 1.5e-8, so little is lost by cutting there.
      width *= 3.0f;
      filter_func = [width](float v) {
        const float x = v * 6.0f / width;
        return std::exp(-2.0f * x * x);
      };
      break;
    case FILTER_BLACKMAN_HARRIS:
      // Over the doubled width the cosine sum falls from 1 at v = 0, where x is pi, to about
      // 0.00006 at the edge, where x is 2 pi.
      width *= 2.0f;
      filter_func = [width](float v) {
        const float x = float(M_PI) * 2.0f * (v / width + 0.5f);
        return 0.35875f - 0.48829f * std::cos(x) + 0.14128f * std::cos(2.0f * x) -
               0.01168f * std::cos(3.0f * x);
      };
      break;
    // An unknown type behaves as a box, whose width is not scaled.
    case FILTER_BOX:
    default:
      filter_func = [](float) { return 1.0f; };
      break;
  }

  // Importance sampling of the half filter, mirrored. cdf_invert repeats
  // entry 1022 into 1023, which the kernel's interpolation reaches.
  vector<float> cdf;
  cdf_evaluate(FILTER_TABLE_SIZE - 1, 0.0f, width * 0.5f, filter_func, cdf);
  vector<float> table;
  cdf_invert(FILTER_TABLE_SIZE, 0.0f, width * 0.5f, cdf, true, table);
  return table;
}

// Film.

const NodeType *Film::node_type = nullptr;

void Film::define_node_type() {
  // Defaults are registered by address; static storage keeps those addresses valid after the
  // function returns.
  static const float kExposure = 0.8f;
  static const float kAlphaThreshold = 0.5f;
  static const int kBox = FILTER_BOX;
  static const float kOne = 1.0f;
  static const float kZero = 0.0f;
  static const float kMistDepth = 100.0f;
  static const bool kFalse = false;
  static NodeEnum filter_enum;
  filter_enum.insert("box", FILTER_BOX);
  filter_enum.insert("gaussian", FILTER_GAUSSIAN);
  filter_enum.insert("blackman_harris", FILTER_BLACKMAN_HARRIS);

  NodeType *type = NodeType::add("film", node_type_create<Film>);
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeEnum *enum_values = nullptr) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                         enum_values);
  };
  input("exposure", "Exposure", SocketType::FLOAT, VLT_SOCKET_OFFSET(Film, exposure), &kExposure);
  input("pass_alpha_threshold", "Pass Alpha Threshold", SocketType::FLOAT,
        VLT_SOCKET_OFFSET(Film, pass_alpha_threshold), &kAlphaThreshold);
  input("filter_type", "Filter Type", SocketType::ENUM, VLT_SOCKET_OFFSET(Film, filter_type), &kBox,
        &filter_enum);
  input("filter_width", "Filter Width", SocketType::FLOAT, VLT_SOCKET_OFFSET(Film, filter_width),
        &kOne);
  input("mist_start", "Mist Start", SocketType::FLOAT, VLT_SOCKET_OFFSET(Film, mist_start), &kZero);
  input("mist_depth", "Mist Depth", SocketType::FLOAT, VLT_SOCKET_OFFSET(Film, mist_depth),
        &kMistDepth);
  input("mist_falloff", "Mist Falloff", SocketType::FLOAT, VLT_SOCKET_OFFSET(Film, mist_falloff),
        &kOne);
  input("use_sample_clamp", "Use Sample Clamp", SocketType::BOOLEAN,
        VLT_SOCKET_OFFSET(Film, use_sample_clamp), &kFalse);
  node_type = type;
}

// define_node_type has to run first, because the base class receives node_type here. The fields
// registered as sockets are not set in this constructor.
Film::Film(NodeCreation c)
    : Node(c, node_type),
      filter_table_offset(TABLE_OFFSET_INVALID),
      use_light_exclusion(false),
      need_update(true) {
  Pass::add(PASS_COMBINED, passes);
}

Film::~Film() {}

void Film::device_update(Device *device, DeviceScene *dscene, Scene *scene) {
  if (!need_update) {
    return;
  }
  // The previous table goes first, because add_table below overwrites the member that holds its
  // offset.
  device_free(device, dscene, scene);

  FilmConstants &kfilm = dscene->data.film;
  kfilm.exposure = exposure;
  // Both are accumulated below and the block is never cleared, so they must restart from zero.
  // Offsets of passes no longer listed keep their old values.
  kfilm.pass_flag = 0;
  kfilm.pass_stride = 0;
  kfilm.use_light_pass = use_light_exclusion || use_sample_clamp;

  for (const Pass &pass : passes) {
    const PassInfo &info = pass_info(pass.type);
    kfilm.pass_flag |= int(pass.type);
    if (info.offset != nullptr) {
      kfilm.*info.offset = kfilm.pass_stride;
    }
    if (info.light_pass) {
      kfilm.use_light_pass = 1;
    }
    kfilm.pass_stride += pass.components;
  }
  // Rounds the stride up to a multiple of four: combined plus depth puts depth at offset 4, sums
  // to 5 and gives 8.
  kfilm.pass_stride = (kfilm.pass_stride + 3) / 4 * 4;
  kfilm.pass_alpha_threshold = pass_alpha_threshold;

  const vector<float> table = filter_table(FilterType(filter_type), filter_width);
  filter_table_offset = scene->lookup_tables->add_table(dscene, table);
  kfilm.filter_table_offset = int(filter_table_offset);

  kfilm.mist_start = mist_start;
  // The default depth of 100 gives 0.01; a zero or negative depth gives 0, which avoids dividing
  // by zero.
  kfilm.mist_inv_depth = mist_depth > 0.0f ? 1.0f / mist_depth : 0.0f;
  kfilm.mist_falloff = mist_falloff;

  need_update = false;
}

void Film::device_free(Device * /*device*/, DeviceScene * /*dscene*/, Scene *scene) {
  scene->lookup_tables->remove_table(&filter_table_offset);
}

// The pass list is not a registered socket, so it needs its own comparison.
bool Film::modified(const Film &film) { return !Node::equals(film) || !Pass::equals(passes, film.passes); }

// Compares the old list with the new one, so the assignment must stay last. A change in UV tags
// the meshes and every shader's attributes; a change in motion alone tags just the meshes.
// need_update is not touched, so tag_update must follow before device_update will apply the new
// layout.
void Film::tag_passes_update(Scene *scene, const array<Pass> &passes_) {
  if (Pass::contains(passes, PASS_UV) != Pass::contains(passes_, PASS_UV)) {
    scene->mesh_manager->tag_update(scene);
    for (Shader *shader : scene->shaders) {
      shader->need_update_attributes = true;
    }
  }
  else if (Pass::contains(passes, PASS_MOTION) != Pass::contains(passes_, PASS_MOTION)) {
    scene->mesh_manager->tag_update(scene);
  }
  passes = passes_;
}

void Film::tag_update(Scene * /*scene*/) { need_update = true; }

}  // namespace vlt
