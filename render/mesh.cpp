#include "render/mesh.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>

#include "bvh/bvh.h"
#include "render/light.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "subdivision/subd_dice.h"
#include "subdivision/subd_patch_table.h"
#include "util/guarded_allocator.h"
#include "util/node_type.h"
#include "util/progress.h"
#include "util/string.h"

namespace vlt {

// Element operations.

void Mesh::Triangle::grow_bounds(const float3 *verts, BoundBox &bounds) const {
  bounds.grow(verts[v[0]]);
  bounds.grow(verts[v[1]]);
  bounds.grow(verts[v[2]]);
}

float3 Mesh::Triangle::compute_normal(const float3 *verts) const {
  const float3 &v0 = verts[v[0]];
  const float3 norm = cross(verts[v[1]] - v0, verts[v[2]] - v0);
  const float normlen = len(norm);
  if (normlen == 0.0f || std::isnan(normlen)) {
    return make_float3(1.0f, 0.0f, 0.0f);
  }
  return norm / normlen;
}

namespace {

void cubic_axis_range(float p0, float p1, float p2, float p3, float &lower, float &upper) {
  const float a = 0.71f * (p2 - p0);
  const float e = 1.42f * p0 - 2.29f * p1 + 1.58f * p2 - 0.71f * p3;
  const float d = -0.71f * p0 + 1.29f * p1 - 1.29f * p2 + 0.71f * p3;
  const float b = p1;
  lower = std::fmin(p1, p2);
  upper = std::fmax(p1, p2);
  const float disc = e * e - 3.0f * d * a;
  if (disc >= 0.0f) {
    const float root = std::sqrt(disc);
    const float ts[2] = {(-e - root) / (3.0f * d), (root - e) / (3.0f * d)};
    for (float t : ts) {
      // Also drops infinite and NaN roots of a vanishing d.
      if (t >= 0.0f && t <= 1.0f) {
        const float v = ((d * t + e) * t + a) * t + b;
        lower = std::fmin(lower, v);
        upper = std::fmax(upper, v);
      }
    }
  }
}

void curve_segment_bounds(const Mesh::Curve &curve, int k, const float3 P[4], const float *radius,
                          BoundBox &bounds) {
  float3 lower, upper;
  cardinal_curve_bounds(P, lower, upper);
  const int f = curve.first_key;
  const float r = std::fmax(radius[f + k], radius[f + k + 1]);
  bounds.grow(lower - make_float3(r));
  bounds.grow(upper + make_float3(r));
}

void curve_control_keys(const Mesh::Curve &curve, int k, const float3 *keys, float3 P[4]) {
  const int f = curve.first_key;
  const int m = curve.num_keys;
  P[0] = keys[max(f, f + k - 1)];
  P[1] = keys[f + k];
  P[2] = keys[f + k + 1];
  P[3] = keys[min(f + k + 2, f + m - 1)];
}

}  // namespace

void cardinal_curve_bounds(const float3 P[4], float3 &lower, float3 &upper) {
  lower = make_float3(0.0f);
  upper = make_float3(0.0f);
  for (int axis = 0; axis < 3; axis++) {
    cubic_axis_range(P[0][axis], P[1][axis], P[2][axis], P[3][axis], lower[axis], upper[axis]);
  }
}

void Mesh::Curve::grow_bounds(int k, const float3 *keys, const float *radius,
                              BoundBox &bounds) const {
  float3 P[4];
  curve_control_keys(*this, k, keys, P);
  curve_segment_bounds(*this, k, P, radius, bounds);
}

void Mesh::Curve::grow_bounds_transformed(int k, const float3 *keys, const float *radius,
                                          const Transform &space, BoundBox &bounds) const {
  float3 P[4];
  curve_control_keys(*this, k, keys, P);
  for (float3 &p : P) {
    p = transform_point(space, p);
  }
  curve_segment_bounds(*this, k, P, radius, bounds);
}

float3 Mesh::SubdFace::normal(const Mesh *mesh) const {
  const float3 v0 = mesh->verts[mesh->subd_face_corners[start_corner]];
  const float3 v1 = mesh->verts[mesh->subd_face_corners[start_corner + 1]];
  const float3 v2 = mesh->verts[mesh->subd_face_corners[start_corner + 2]];
  const float3 c = cross(v1 - v0, v2 - v0);
  const float l = len(c);
  return l != 0.0f ? c / l : c;
}

// Node type.

const NodeType *Mesh::node_type = nullptr;

Node *Mesh::create(const NodeType * /*type*/) {
  try {
    return create_node<Mesh>();
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void Mesh::define_node_type() {
  static const uint kMotionSteps = 3;
  static const bool kFalse = false;
  NodeType *type = NodeType::add("mesh", create);
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value);
  };
  input("motion_steps", "Motion Steps", SocketType::UINT, VLT_SOCKET_OFFSET(Mesh, motion_steps),
        &kMotionSteps);
  input("use_motion_blur", "Use Motion Blur", SocketType::BOOLEAN,
        VLT_SOCKET_OFFSET(Mesh, use_motion_blur), &kFalse);
  input("triangles", "Triangles", SocketType::ARRAY_INT, VLT_SOCKET_OFFSET(Mesh, triangles),
        nullptr);
  input("verts", "Vertices", SocketType::ARRAY_POINT, VLT_SOCKET_OFFSET(Mesh, verts), nullptr);
  input("shader", "Shader", SocketType::ARRAY_INT, VLT_SOCKET_OFFSET(Mesh, shader), nullptr);
  input("smooth", "Smooth", SocketType::ARRAY_BOOLEAN, VLT_SOCKET_OFFSET(Mesh, smooth), nullptr);
  input("curve_keys", "Curve Keys", SocketType::ARRAY_POINT, VLT_SOCKET_OFFSET(Mesh, curve_keys),
        nullptr);
  input("curve_radius", "Curve Radius", SocketType::ARRAY_FLOAT,
        VLT_SOCKET_OFFSET(Mesh, curve_radius), nullptr);
  input("curve_first_key", "Curve First Key", SocketType::ARRAY_INT,
        VLT_SOCKET_OFFSET(Mesh, curve_first_key), nullptr);
  input("curve_shader", "Curve Shader", SocketType::ARRAY_INT,
        VLT_SOCKET_OFFSET(Mesh, curve_shader), nullptr);
  node_type = type;
}

Mesh::Mesh(NodeCreation c) : Node(c, node_type), transform_normal(transform_identity()) {
  name = ustring();
  attributes.triangle_mesh = this;
  curve_attributes.curve_mesh = this;
  subd_attributes.subd_mesh = this;
}

Mesh::~Mesh() {
  delete bvh;
  delete subd_params;
  delete patch_table;
}

// Building.

void Mesh::resize_mesh(int numverts, int numtris) {
  verts.resize(numverts);
  triangles.resize(numtris * 3);
  shader.resize(numtris);
  smooth.resize(numtris);
  if (!subd_faces.empty()) {
    triangle_patch.resize(numtris);
    vert_patch_uv.resize(numverts);
  }
  attributes.resize();
}

void Mesh::reserve_mesh(int numverts, int numtris) {
  verts.reserve(numverts);
  triangles.reserve(numtris * 3);
  shader.reserve(numtris);
  smooth.reserve(numtris);
  if (!subd_faces.empty()) {
    triangle_patch.reserve(numtris);
    vert_patch_uv.reserve(numverts);
  }
  attributes.resize(true);
}

void Mesh::resize_curves(int numcurves, int numkeys) {
  curve_keys.resize(numkeys);
  curve_radius.resize(numkeys);
  curve_first_key.resize(numcurves);
  curve_shader.resize(numcurves);
  curve_attributes.resize();
}

void Mesh::reserve_curves(int numcurves, int numkeys) {
  curve_keys.reserve(numkeys);
  curve_radius.reserve(numkeys);
  curve_first_key.reserve(numcurves);
  curve_shader.reserve(numcurves);
  curve_attributes.resize(true);
}

void Mesh::resize_subd_faces(int numfaces, int num_ngons_, int numcorners) {
  subd_faces.resize(numfaces);
  subd_face_corners.resize(numcorners);
  num_ngons = num_ngons_;
  subd_attributes.resize();
}

void Mesh::reserve_subd_faces(int numfaces, int num_ngons_, int numcorners) {
  subd_faces.reserve(numfaces);
  subd_face_corners.reserve(numcorners);
  num_ngons = num_ngons_;
  subd_attributes.resize(true);
}

void Mesh::clear() {
  verts.clear();
  triangles.clear();
  shader.clear();
  smooth.clear();
  triangle_patch.clear();
  vert_patch_uv.clear();
  curve_keys.clear();
  curve_radius.clear();
  curve_first_key.clear();
  curve_shader.clear();
  subd_faces.clear();
  subd_face_corners.clear();
  num_subd_verts = 0;
  attributes.clear();
  curve_attributes.clear();
  subd_attributes.clear();
  used_shaders.clear();
  transform_applied = false;
  transform_negative_scaled = false;
  transform_normal = transform_identity();
  delete patch_table;
  patch_table = nullptr;
}

void Mesh::add_vertex(float3 P) {
  verts.push_back(P);
  if (!subd_faces.empty()) {
    vert_patch_uv.push_back(make_float2(0.0f, 0.0f));
  }
}

void Mesh::add_vertex_slow(float3 P) { add_vertex(P); }

void Mesh::add_triangle(int v0, int v1, int v2, int shader_, bool smooth_) {
  triangles.push_back(v0);
  triangles.push_back(v1);
  triangles.push_back(v2);
  shader.push_back(shader_);
  smooth.push_back(smooth_);
  if (!subd_faces.empty()) {
    triangle_patch.push_back(-1);
  }
}

void Mesh::add_curve_key(float3 co, float radius) {
  curve_keys.push_back(co);
  curve_radius.push_back(radius);
}

void Mesh::add_curve(int first_key, int shader_) {
  curve_first_key.push_back(first_key);
  curve_shader.push_back(shader_);
}

void Mesh::add_subd_face(const int *corners, int num_corners, int shader_, bool smooth_) {
  const int start_corner = int(subd_face_corners.size());
  for (int i = 0; i < num_corners; i++) {
    subd_face_corners.push_back(corners[i]);
  }
  int ptex_offset = 0;
  if (!subd_faces.empty()) {
    const SubdFace &last = subd_faces[subd_faces.size() - 1];
    ptex_offset = last.ptex_offset + last.num_ptex_faces();
  }
  subd_faces.push_back({start_corner, num_corners, shader_, smooth_, ptex_offset});
}

int Mesh::duplicate_vertex(int index) {
  add_vertex_slow(verts[index]);
  for (AttributeSet *set : {&attributes, &subd_attributes}) {
    for (Attribute &attr : set->attributes) {
      if (attr.element == ELEMENT_VERTEX) {
        const size_t size = attr.element_size();
        GuardedAllocator<char> alloc;
        char *tmp = alloc.allocate(size);
        std::memcpy(tmp, attr.data() + size * index, size);
        attr.add(tmp);
        alloc.deallocate(tmp, size);
      }
    }
  }
  return int(verts.size()) - 1;
}

// Queries.

bool Mesh::has_motion_blur() const {
  return use_motion_blur && (attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION) ||
                             curve_attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION));
}

bool Mesh::has_true_displacement() const {
  for (const Shader *s : used_shaders) {
    if (s->has_displacement && s->displacement_method != 0) {
      return true;
    }
  }
  return false;
}

bool Mesh::need_attribute(Scene *scene, AttributeStandard std) {
  if (std == ATTR_STD_NONE) {
    return false;
  }
  if (scene->need_global_attribute(std)) {
    return true;
  }
  for (const Shader *s : used_shaders) {
    if (s->attributes.has_standard(std)) {
      return true;
    }
  }
  return false;
}

bool Mesh::need_attribute(Scene * /*scene*/, ustring name) {
  if (name.empty()) {
    return false;
  }
  for (const Shader *s : used_shaders) {
    if (s->attributes.has_name(name)) {
      return true;
    }
  }
  return false;
}

void Mesh::tag_update(Scene *scene, bool rebuild) {
  need_update = true;
  if (rebuild) {
    need_update_rebuild = true;
    scene->light_manager->need_update = true;
  }
  else {
    for (const Shader *s : used_shaders) {
      if (s->has_surface_emission) {
        scene->light_manager->need_update = true;
      }
    }
  }
  scene->mesh_manager->need_update = true;
  scene->object_manager->need_update = true;
}

// Preparation.

namespace {

bool finite3(float3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

void Mesh::compute_bounds() {
  BoundBox bnds;
  const size_t verts_size = verts.size();
  const size_t curve_keys_size = curve_keys.size();
  if (verts_size + curve_keys_size > 0) {
    const size_t steps = motion_steps > 0 ? motion_steps - 1 : 0;
    Attribute *attr = use_motion_blur ?
                          attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION) :
                          nullptr;
    Attribute *curve_attr = use_motion_blur ?
                                curve_attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION) :
                                nullptr;
    // The second pass skips what is not finite, so that one stray point
    // does not spoil the box of all others.
    for (int pass = 0; pass < 2 && !bnds.valid(); pass++) {
      const bool skip = pass == 1;
      bnds = BoundBox();
      for (size_t i = 0; i < verts_size; i++) {
        if (!skip || finite3(verts[i])) {
          bnds.grow(verts[i]);
        }
      }
      for (size_t i = 0; i < curve_keys_size; i++) {
        if (!skip || (finite3(curve_keys[i]) && std::isfinite(curve_radius[i]))) {
          bnds.grow(curve_keys[i], curve_radius[i]);
        }
      }
      if (attr != nullptr) {
        const float3 *P = attr->data_float3();
        for (size_t i = 0; P != nullptr && i < steps * verts_size; i++) {
          if (!skip || finite3(P[i])) {
            bnds.grow(P[i]);
          }
        }
      }
      if (curve_attr != nullptr) {
        const float3 *P = curve_attr->data_float3();
        // Key steps carry their own radius in w.
        for (size_t i = 0; P != nullptr && i < steps * curve_keys_size; i++) {
          if (!skip || (finite3(P[i]) && std::isfinite(P[i].w))) {
            bnds.grow(P[i], std::fmax(P[i].w, 0.0f));
          }
        }
      }
    }
  }
  if (!bnds.valid()) {
    bnds.grow(make_float3(0.0f));
  }
  bounds = bnds;
}

void Mesh::add_face_normals() {
  if (attributes.find_standard(ATTR_STD_FACE_NORMAL) != nullptr) {
    return;
  }
  Attribute *attr = attributes.add_standard(ATTR_STD_FACE_NORMAL);
  float3 *fN = attr->data_float3();
  const size_t n = num_triangles();
  for (size_t i = 0; i < n; i++) {
    fN[i] = get_triangle(i).compute_normal(verts.data());
  }
  if (transform_applied && n > 0) {
    const Transform ntfm = transform_inverse(transform_normal);
    for (size_t i = 0; i < n; i++) {
      fN[i] = normalize(transform_direction(ntfm, fN[i]));
    }
  }
}

void Mesh::add_vertex_normals() {
  const bool flip = transform_negative_scaled;
  const size_t verts_size = verts.size();
  const size_t triangles_size = num_triangles();

  if (attributes.find_standard(ATTR_STD_VERTEX_NORMAL) == nullptr && triangles_size > 0) {
    const float3 *fN = attributes.find_standard(ATTR_STD_FACE_NORMAL)->data_float3();
    float3 *vN = attributes.add_standard(ATTR_STD_VERTEX_NORMAL)->data_float3();
    std::memset(static_cast<void *>(vN), 0, verts_size * sizeof(float3));
    for (size_t i = 0; i < triangles_size; i++) {
      for (int j = 0; j < 3; j++) {
        vN[triangles[3 * i + j]] += fN[i];
      }
    }
    for (size_t i = 0; i < verts_size; i++) {
      vN[i] = normalize(vN[i]);
      if (flip) {
        vN[i] = -vN[i];
      }
    }
  }

  Attribute *attr_mP = attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION);
  if (has_motion_blur() && attr_mP != nullptr &&
      attributes.find_standard(ATTR_STD_MOTION_VERTEX_NORMAL) == nullptr && triangles_size > 0) {
    Attribute *attr_mN = attributes.add_standard(ATTR_STD_MOTION_VERTEX_NORMAL);
    // The add may have moved nothing: list entries keep their addresses.
    const float3 *mP = attr_mP->data_float3();
    float3 *mN = attr_mN->data_float3();
    for (int step = 0; motion_steps > 1 && step < int(motion_steps) - 1; step++) {
      const float3 *P = mP + step * verts_size;
      float3 *N = mN + step * verts_size;
      std::memset(static_cast<void *>(N), 0, verts_size * sizeof(float3));
      for (size_t i = 0; i < triangles_size; i++) {
        const Triangle t = get_triangle(i);
        const float3 fN = t.compute_normal(P);
        for (int j = 0; j < 3; j++) {
          N[t.v[j]] += fN;
        }
      }
      for (size_t i = 0; i < verts_size; i++) {
        N[i] = normalize(N[i]);
        if (flip) {
          N[i] = -N[i];
        }
      }
    }
  }

  if (subd_attributes.find_standard(ATTR_STD_VERTEX_NORMAL) == nullptr && !subd_faces.empty()) {
    float3 *vN = subd_attributes.add_standard(ATTR_STD_VERTEX_NORMAL)->data_float3();
    std::memset(static_cast<void *>(vN), 0, verts_size * sizeof(float3));
    for (size_t i = 0; i < subd_faces.size(); i++) {
      const SubdFace &face = subd_faces[i];
      const float3 fN = face.normal(this);
      for (int j = 0; j < face.num_corners; j++) {
        vN[subd_face_corners[face.start_corner + j]] += fN;
      }
    }
    for (size_t i = 0; i < verts_size; i++) {
      vN[i] = normalize(vN[i]);
      if (flip) {
        vN[i] = -vN[i];
      }
    }
  }
}

void Mesh::add_undisplaced() {
  AttributeSet &set = subdivision_type == 0 ? attributes : subd_attributes;
  if (set.find_standard(ATTR_STD_POSITION_UNDISPLACED) != nullptr) {
    return;
  }
  Attribute *attr = set.add_standard(ATTR_STD_POSITION_UNDISPLACED);
  attr->flags |= ATTR_SUBDIVIDED;
  const AttributePrimitive prim = subdivision_type == 0 ? ATTR_PRIM_TRIANGLE : ATTR_PRIM_SUBD;
  // The n-gon centre vertices are not in verts yet.
  const size_t size = attr->buffer_size(this, prim) - size_t(num_ngons) * attr->element_size();
  if (size != 0) {
    std::memcpy(attr->data(), verts.data(), size);
  }
}

namespace {

void report_out_of_memory(Progress *progress) {
  std::fprintf(stderr, "Error: run out of memory!\n");
  std::fflush(stderr);
  progress->set_error("Out of memory");
}

}  // namespace

void Mesh::compute_bvh(DeviceScene *dscene, SceneParams *params, Progress *progress, int n,
                       int total) {
  if (progress->get_cancel()) {
    return;
  }
  compute_bounds();
  if (needs_own_bvh()) {
    std::string msg = "Updating Mesh BVH ";
    if (name.empty()) {
      msg += string_printf("%u/%u", uint(n + 1), uint(total));
    }
    else {
      msg += string_printf("%s %u/%u", name.c_str(), uint(n + 1), uint(total));
    }

    std::unique_ptr<Object> object(create_node<Object>());
    object->mesh = this;
    vector<Object *> objects;
    objects.push_back(object.get());

    // A hierarchy that ran out of memory is dropped and the flags stay
    // set: a half-built one must never be refitted or merged.
    try {
      if (bvh == nullptr || need_update_rebuild) {
        progress->set_status(msg, "Building BVH");
        BVHBuildParams bparams;
        bparams.spatial_splits = params->use_bvh_spatial_split;
        bparams.spatial_overlap_alpha = 1e-5f;
        bparams.unaligned_ratio = 0.7f;
        bparams.node_cost = 1.0f;
        bparams.primitive_cost = 1.0f;
        bparams.min_leaf_primitives = 1;
        bparams.max_leaf_triangles = 8;
        bparams.max_leaf_curves = 2;
        bparams.scene_level = false;
        bparams.four_wide = params->use_qbvh;
        bparams.primitive_kinds = PRIMITIVE_ALL_TRIANGLE | PRIMITIVE_ALL_CURVE;
        bparams.unaligned_nodes = dscene->data.bvh.have_curves != 0 &&
                                  params->use_bvh_unaligned_nodes;
        delete bvh;
        bvh = nullptr;
        bvh = BVH::create(bparams, objects);
        if (bvh != nullptr) {
          bvh->build(*progress);
        }
      }
      else {
        progress->set_status(msg, "Refitting BVH");
        bvh->objects = objects;
        bvh->refit(*progress);
      }
    }
    catch (const std::bad_alloc &) {
      delete bvh;
      bvh = nullptr;
      report_out_of_memory(progress);
      return;
    }
  }
  need_update = false;
  need_update_rebuild = false;
}

// Packing.

void Mesh::pack_normals(Scene *scene, uint *tri_shader, float4 *vnormal) {
  Attribute *attr_vN = attributes.find_standard(ATTR_STD_VERTEX_NORMAL);
  if (attr_vN == nullptr) {
    return;
  }
  uint last_shader = ~0u;
  bool last_smooth = false;
  uint shader_id = 0;
  for (size_t i = 0; i < num_triangles(); i++) {
    const uint index = uint(shader[i]);
    if (index != last_shader || smooth[i] != last_smooth) {
      last_shader = index;
      last_smooth = smooth[i];
      Shader *s = index < used_shaders.size() ? used_shaders[index] : scene->default_surface;
      shader_id = uint(scene->shader_manager->shader_id(s, last_smooth));
    }
    tri_shader[i] = shader_id;
  }
  const float3 *vN = attr_vN->data_float3();
  for (size_t i = 0; i < verts.size(); i++) {
    float3 n = vN[i];
    if (transform_applied) {
      // A zero normal stays zero rather than becoming NaN.
      n = safe_normalize(transform_direction(transform_normal, n));
    }
    vnormal[i] = make_float4(n.x, n.y, n.z, 0.0f);
  }
}

void Mesh::pack_verts(const vector<uint> &tri_prim_index, uint4 *tri_vindex, uint *tri_patch, float2 *tri_patch_uv,
                      size_t vert_offset, size_t tri_offset) {
  const size_t num_verts = verts.size();
  if (num_verts > 0 && subd_faces.size() > 0) {
    for (size_t i = 0; i < num_verts; i++) {
      tri_patch_uv[i] = vert_patch_uv[i];
    }
  } else {
    // Keeps the device data deterministic for meshes without patches.
    for (size_t i = 0; i < num_verts; i++) {
      tri_patch_uv[i] = make_float2(0.0f, 0.0f);
    }
  }
  for (size_t i = 0; i < num_triangles(); i++) {
    const int *v = &triangles[3 * i];
    tri_vindex[i] = make_uint4(uint(v[0] + int(vert_offset)), uint(v[1] + int(vert_offset)),
                               uint(v[2] + int(vert_offset)), tri_prim_index[i + tri_offset]);
    tri_patch[i] = subd_faces.size() == 0 ? ~0u : uint(triangle_patch[i] * 8 + int(patch_offset));
  }
}

void Mesh::pack_curves(Scene *scene, float4 *curve_key_co, float4 *curve_data, size_t curvekey_offset) {
  for (size_t k = 0; k < curve_keys.size(); k++) {
    const float3 p = curve_keys[k];
    curve_key_co[k] = make_float4(p.x, p.y, p.z, curve_radius[k]);
  }
  for (size_t c = 0; c < num_curves(); c++) {
    const Curve curve = get_curve(c);
    const uint index = uint(curve_shader[c]);
    Shader *s = index < used_shaders.size() ? used_shaders[index] : scene->default_surface;
    const int id = scene->shader_manager->shader_id(s, false);
    curve_data[c] = make_float4(int_as_float(curve.first_key + int(curvekey_offset)), int_as_float(curve.num_keys),
                                int_as_float(id), int_as_float(0));
  }
}

}  // namespace vlt

namespace vlt {

namespace {

// The hierarchy reads objects and meshes through views; one view per
// distinct mesh, so that instances of one mesh share it.
void make_bvh_views(const vector<Object *> &objects, BVHObjectList &views, std::deque<BVHMeshView> &mesh_views) {
  std::map<const Mesh *, const BVHMeshView *> seen;
  for (const Object *object : objects) {
    const Mesh *mesh = object->mesh;
    auto found = seen.find(mesh);
    if (found == seen.end()) {
      mesh_views.emplace_back();
      BVHMeshView &v = mesh_views.back();
      v.verts = mesh->verts.data();
      v.num_verts = mesh->verts.size();
      v.triangles = mesh->triangles.data();
      v.num_triangles = mesh->num_triangles();
      v.curve_keys = mesh->curve_keys.data();
      v.curve_radius = mesh->curve_radius.data();
      v.num_curve_keys = mesh->curve_keys.size();
      v.curve_first_key = mesh->curve_first_key.data();
      v.num_curves = mesh->num_curves();
      if (mesh->use_motion_blur && mesh->motion_steps > 1) {
        if (Attribute *attr = mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION)) {
          v.motion_verts = attr->data_float3();
        }
        if (Attribute *attr = mesh->curve_attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION)) {
          v.motion_curve_keys = attr->data_float3();
        }
        v.motion_steps = int(mesh->motion_steps);
      }
      v.is_instanced = mesh->is_instanced();
      v.tri_offset = mesh->tri_offset;
      v.curve_offset = mesh->curve_offset;
      v.bvh = mesh->bvh;
      found = seen.emplace(mesh, &v).first;
    }
    BVHObjectView view;
    view.mesh = found->second;
    view.tfm = object->tfm;
    view.bounds = object->bounds;
    view.visibility = object->visibility;
    view.is_traceable = object->is_traceable();
    views.push_back(view);
  }
}

const bool kBVHViewsInstalled = (BVH::set_view_maker(make_bvh_views), true);

}  // namespace

}  // namespace vlt
