/*
 * Places meshes in the scene and packs one fixed-size record per object for the device. An Object
 * holds the transform, motion and bounds; ObjectManager turns the objects into rows, on several
 * threads when there are enough of them. device_update packs the rows and then, for a static BVH,
 * bakes transforms into meshes that have a single user. device_update_flags must follow it, since
 * that call adds the volume bits, uploads the flag array and clears need_update. Marks on the
 * mesh, such as transform_applied, carry the baked state from one update to the next.
 */
#include "render/object.h"

#include <cmath>
#include <cstring>
#include <new>

#include "render/curves.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/particles.h"
#include "render/scene.h"
#include "render/shader.h"
#include "util/logging.h"
#include "util/node_type.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

namespace {

// Compares bytes, so a -0.0 in any element makes it false. The code below reads an all-zero pre or
// post transform as missing motion.
bool transform_all_zero(const Transform &t) {
  static const Transform zero = transform_zero();
  return std::memcmp(&t, &zero, sizeof(Transform)) == 0;
}

// The triple product of the first three columns is the signed volume factor, negative for a
// mirroring transform. Scales of 2, 3 and -1 give -6.
float transform_determinant3(const Transform &t) {
  const float3 c0 = transform_get_column(t, 0);
  const float3 c1 = transform_get_column(t, 1);
  const float3 c2 = transform_get_column(t, 2);
  return dot(cross(c0, c1), c2);
}

}  // namespace

// Motion.

void transform_compose(Transform *tfm, const DecomposedTransform *decomp) {
  // Scaling the quaternion by the square root of 2 puts the factor 2 of the rotation formula into
  // each product. A quarter turn about z has z = w = 0.7071; both become about 1, so R0 is (0, -1,
  // 0) and R1 is (1, 0, 0). The quaternion must have unit length.
  const float k = 1.4142135f;
  const float qx = decomp->x.x * k, qy = decomp->x.y * k, qz = decomp->x.z * k,
              qw = decomp->x.w * k;
  const float3 R0 = make_float3(1.0f - qy * qy - qz * qz, qx * qy - qz * qw, qx * qz + qy * qw);
  const float3 R1 = make_float3(qx * qy + qz * qw, 1.0f - qx * qx - qz * qz, qy * qz - qx * qw);
  const float3 R2 = make_float3(qx * qz - qy * qw, qy * qz + qx * qw, 1.0f - qx * qx - qy * qy);
  // The nine stretch terms are stored row by row in y.w, z and w, so these three vectors gather
  // the columns. Dotting them with the rows of R gives rotation times stretch. The rest of y is
  // the translation.
  const float3 Sx = make_float3(decomp->y.w, decomp->z.z, decomp->w.y);
  const float3 Sy = make_float3(decomp->z.x, decomp->z.w, decomp->w.z);
  const float3 Sz = make_float3(decomp->z.y, decomp->w.x, decomp->w.w);
  tfm->x = make_float4(dot(R0, Sx), dot(R0, Sy), dot(R0, Sz), decomp->y.x);
  tfm->y = make_float4(dot(R1, Sx), dot(R1, Sy), dot(R1, Sz), decomp->y.y);
  tfm->z = make_float4(dot(R2, Sx), dot(R2, Sy), dot(R2, Sz), decomp->y.z);
  tfm->w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
}

// Blends three keys: pre at t = 0, mid at 0.5 and post at 1. At t = 0.75, s is 0.5, halfway from
// mid to post. decomp starts as a copy of mid, so the stretch terms in z and w are those of mid at
// every t.
void transform_motion_interpolate(Transform *tfm, const DecomposedMotion *motion, float t) {
  DecomposedTransform decomp = motion->mid;
  float4 q0, q1, t0, t1;
  float s;
  if (t >= 0.5f) {
    s = 2.0f * (t - 0.5f);
    q0 = motion->mid.x, q1 = motion->post_x;
    t0 = motion->mid.y, t1 = motion->post_y;
  }
  else {
    s = 2.0f * t;
    q0 = motion->pre_x, q1 = motion->mid.x;
    t0 = motion->pre_y, t1 = motion->mid.y;
  }
  const float4 q = q0 * (1.0f - s) + q1 * s;
  // A linear blend of two different unit quaternions is shorter than one, and transform_compose
  // needs unit length. Opposite keys would cancel to zero at s = 0.5, so neighbouring keys must
  // not be opposite.
  decomp.x = q * (1.0f / std::sqrt(dot(q, q)));
  decomp.y = t0 * (1.0f - s) + t1 * s;
  transform_compose(tfm, &decomp);
}

// Node type.

const NodeType *Object::node_type = nullptr;

// Running out of memory comes back as null instead of an exception, so callers must test the
// result.
Node *Object::create(const NodeType * /*type*/) {
  try {
    return create_node<Object>();
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void Object::define_node_type() {
  // Registration takes the addresses of these defaults, so they are static and outlive the call.
  static const Transform kIdentity = transform_identity();
  static const uint kVisibility = 0xFFFFFFFFu;
  static const uint kZeroUint = 0;
  static const int kZeroInt = 0;
  static const bool kFalse = false;
  static const float3 kZero3 = make_float3(0.0f);
  static const float2 kZero2 = make_float2(0.0f, 0.0f);
  NodeType *type = NodeType::add("object", create);
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeType **node_type_ = nullptr) {
    type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                         nullptr, node_type_);
  };
  input("mesh", "Mesh", SocketType::NODE, VLT_SOCKET_OFFSET(Object, mesh), nullptr,
        &Mesh::node_type);
  input("tfm", "Transform", SocketType::TRANSFORM, VLT_SOCKET_OFFSET(Object, tfm), &kIdentity);
  input("visibility", "Visibility", SocketType::UINT, VLT_SOCKET_OFFSET(Object, visibility),
        &kVisibility);
  input("random_id", "Random ID", SocketType::UINT, VLT_SOCKET_OFFSET(Object, random_id),
        &kZeroUint);
  input("pass_id", "Pass ID", SocketType::INT, VLT_SOCKET_OFFSET(Object, pass_id), &kZeroInt);
  input("use_holdout", "Use Holdout", SocketType::BOOLEAN, VLT_SOCKET_OFFSET(Object, use_holdout),
        &kFalse);
  input("hide_on_missing_motion", "Hide on Missing Motion", SocketType::BOOLEAN,
        VLT_SOCKET_OFFSET(Object, hide_on_missing_motion), &kFalse);
  input("dupli_generated", "Dupli Generated", SocketType::POINT,
        VLT_SOCKET_OFFSET(Object, dupli_generated), &kZero3);
  input("dupli_uv", "Dupli UV", SocketType::POINT2, VLT_SOCKET_OFFSET(Object, dupli_uv), &kZero2);
  // The constructor hands this pointer to Node, so no Object should be made before it is set.
  node_type = type;
}

Object::Object(NodeCreation c) : Node(c, node_type) {
  // All-zero transforms mark the motion as missing until it is filled in.
  std::memset(static_cast<void *>(&motion), 0, sizeof(motion));
}

Object::~Object() {}

void Object::tag_update(Scene *scene) {
  if (mesh != nullptr) {
    // Baked vertices already hold the old transform, so a new one can only take effect once the
    // mesh is rebuilt.
    if (mesh->transform_applied) {
      mesh->need_update = true;
    }
    // An emissive surface that is sampled as a light moves with its object, so the lights have to
    // be updated too.
    for (const Shader *shader : mesh->used_shaders) {
      if (shader->use_mis && shader->has_surface_emission) {
        scene->light_manager->need_update = true;
      }
    }
  }
  scene->curve_system_manager->need_update = true;
  scene->mesh_manager->need_update = true;
  scene->object_manager->need_update = true;
}

// Derives world-space bounds from the mesh's, so mesh must be set and its bounds up to date. A
// moving object gets a box around its whole path, any other object the box of its one pose.
void Object::compute_bounds(bool motion_blur) {
  const BoundBox mbounds = mesh->bounds;
  if (motion_blur && use_motion) {
    ObjectMotion mtfm = motion;
    if (hide_on_missing_motion &&
        (transform_all_zero(mtfm.pre) || transform_all_zero(mtfm.post))) {
      // An empty box fails the valid() test in is_traceable, so the object drops out of tracing.
      bounds = BoundBox();
      return;
    }
    if (transform_all_zero(mtfm.pre)) {
      mtfm.pre = tfm;
    }
    if (transform_all_zero(mtfm.post)) {
      mtfm.post = tfm;
    }
    MotionTransform mt = {mtfm.pre, mtfm.mid, mtfm.post};
    DecomposedMotion decomp;
    transform_motion_decompose(&decomp, &mt, &tfm);
    bounds = BoundBox();
    // Points of a turning object travel on arcs, so boxes at the keys alone can miss part of the
    // path. The union of 128 poses, from t = 0 to 127/128, approximates it.
    for (int i = 0; i < 128; i++) {
      Transform ttfm;
      transform_motion_interpolate(&ttfm, &decomp, float(i) / 128.0f);
      bounds.grow(mbounds.transformed(ttfm));
    }
  }
  else {
    // Baked vertices are already in world space, and applying tfm here would transform the box
    // twice.
    bounds = mesh->transform_applied ? mbounds : mbounds.transformed(tfm);
  }
}

// Bakes tfm into the mesh's vertices and curve keys and, if asked, into their motion steps. The
// mesh must belong to this object alone, and the caller must set transform_applied afterwards,
// since nothing here stops a second call from transforming again. tfm itself keeps its value.
void Object::apply_transform(bool apply_to_motion) {
  if (mesh == nullptr || tfm == transform_identity()) {
    return;
  }
  if (!mesh->verts.empty()) {
    // Normals need the inverse transpose; under a stretch along one axis, tfm itself would tilt
    // them off the surface.
    const Transform ntfm = transform_transpose(transform_inverse(tfm));
    mesh->transform_normal = ntfm;
    for (float3 &p : mesh->verts) {
      p = transform_point(tfm, p);
      p.w = 0.0f;
    }
    if (apply_to_motion) {
      // The middle step is the plain vertex array and is not in the attribute, hence one step
      // fewer: 3 steps of 100 vertices are 200 entries.
      const size_t n = mesh->verts.size() * (mesh->motion_steps - 1);
      Attribute *attr = mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION);
      if (attr != nullptr) {
        float3 *P = attr->data_float3();
        for (size_t i = 0; P != nullptr && i < n; i++) {
          P[i] = transform_point(tfm, P[i]);
          P[i].w = 0.0f;
        }
      }
      Attribute *attr_N = mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_NORMAL);
      if (attr_N != nullptr) {
        float3 *N = attr_N->data_float3();
        for (size_t i = 0; N != nullptr && i < n; i++) {
          N[i] = normalize(transform_direction(ntfm, N[i]));
        }
      }
    }
  }
  const float det = transform_determinant3(tfm);
  if (!mesh->curve_keys.empty()) {
    // A radius has one scale for all directions, so it takes the cube root of the volume factor:
    // scales of 1, 2 and 4 give 8, thus 2.
    const float scalar = powf(std::fabs(det), 1.0f / 3.0f);
    for (size_t i = 0; i < mesh->curve_keys.size(); i++) {
      float3 &co = mesh->curve_keys[i];
      co = transform_point(tfm, co);
      co.w = 0.0f;
      mesh->curve_radius[i] *= scalar;
    }
    if (apply_to_motion) {
      Attribute *attr = mesh->curve_attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION);
      if (attr != nullptr) {
        float4 *keys = reinterpret_cast<float4 *>(attr->data());
        const size_t n = mesh->curve_keys.size() * (mesh->motion_steps - 1);
        for (size_t i = 0; keys != nullptr && i < n; i++) {
          // Motion keys carry the radius in w, so it is scaled apart from the position and then
          // put back.
          const float radius = keys[i].w * scalar;
          const float3 co = transform_point(tfm, make_float3(keys[i].x, keys[i].y, keys[i].z));
          keys[i] = make_float4(co.x, co.y, co.z, radius);
        }
      }
    }
  }
  // The negated test also takes this branch for a NaN determinant, but not for zero.
  if (!(det >= 0.0f)) {
    mesh->transform_negative_scaled = true;
  }
  // Bounds computed earlier are stale once the vertices have moved. An object that had no valid
  // bounds yet is left without them.
  if (bounds.valid()) {
    mesh->compute_bounds();
    bounds = mesh->bounds;
  }
}

// Spreads the steps evenly over -1 to 1 and leaves out the middle one, at 0, which is the mesh
// itself. Five steps give -1, -0.5, 0.5 and 1. The middle falls on 0 only for an odd step count.
vector<float> Object::motion_times() {
  vector<float> times;
  if (mesh == nullptr || mesh->motion_steps == 1) {
    return times;
  }
  const int steps = int(mesh->motion_steps);
  for (int step = 0; step < steps; step++) {
    if (step != steps / 2) {
      times.push_back(2.0f * float(step) / float(steps - 1) - 1.0f);
    }
  }
  return times;
}

// One non-zero extent is enough, so a flat plane passes; a box shrunk to a point does not.
bool Object::is_traceable() const {
  if (!bounds.valid()) {
    return false;
  }
  const float3 size = bounds.max - bounds.min;
  return size.x != 0.0f || size.y != 0.0f || size.z != 0.0f;
}

// Manager.

int ObjectManager::parallel_threshold = 64;

namespace {

// Meshes of more triangles share their summed area between tasks.
constexpr size_t kSharedAreaTriangles = 64;

}  // namespace

void ObjectManager::tag_update(Scene *scene) {
  need_update = true;
  scene->curve_system_manager->need_update = true;
  scene->mesh_manager->need_update = true;
  scene->light_manager->need_update = true;
}

// Fills one object's record and flag word. Tasks run this at the same time for different indices,
// so results go to the object's own rows, and what the tasks share is guarded by area_lock or is
// atomic.
void ObjectManager::update_object_transform(UpdateObejctTransformState *state, Object *ob,
                                            int object_index, MeshAreaCache *local_areas) {
  float4 *objects = state->objects;
  float4 *objects_vector = state->objects_vector;
  Mesh *mesh = ob->mesh;
  uint flag = 0;

  const Transform &tfm = ob->tfm;
  const Transform itfm = transform_inverse(tfm);

  const float pass_id = float(ob->pass_id);
  // The factor is about 2 to the power -32, so the 32-bit id maps to the range 0 to 1: 2147483648
  // becomes 0.5.
  const float random_number = float(ob->random_id) * 2.3283064e-10f;
  int particle_index = 0;
  if (ob->particle_system != nullptr) {
    // The particle system must be one of the scene's: [] inserts a missing key, and the tasks
    // share this map.
    particle_index = state->particle_offsets[ob->particle_system] + ob->particle_index;
  }

  // The area of a shared, uniformly scaled mesh is summed once and then
  // only scaled; the lock is never held while summing.
  // Each task first asks its own copy of the cache. On a miss, meshes of a
  // few triangles are summed again rather than looked up: every task misses
  // once per mesh, and on scenes of many small meshes those lookups queued
  // up on the shared lock.
  float surface_area = 0.0f;
  float uniform_scale;
  if (transform_uniform_scale(tfm, uniform_scale)) {
    auto local = local_areas->find(mesh);
    if (local != local_areas->end()) {
      surface_area = local->second;
    }
    else {
      const size_t num_triangles = mesh->num_triangles();
      const bool shared = num_triangles > kSharedAreaTriangles;
      bool found = false;
      if (shared) {
        state->area_lock.lock();
        auto it = state->mesh_areas.find(mesh);
        found = it != state->mesh_areas.end();
        if (found) {
          surface_area = it->second;
        }
        state->area_lock.unlock();
      }
      if (!found) {
        for (size_t j = 0; j < num_triangles; j++) {
          const Mesh::Triangle t = mesh->get_triangle(j);
          surface_area += triangle_area(mesh->verts[t.v[0]], mesh->verts[t.v[1]],
                                        mesh->verts[t.v[2]]);
        }
        // Two tasks may miss together and both sum the mesh; they store the same value, so the
        // second write changes nothing.
        if (shared) {
          state->area_lock.lock();
          state->mesh_areas[mesh] = surface_area;
          state->area_lock.unlock();
        }
      }
      (*local_areas)[mesh] = surface_area;
    }
    // The caches hold the area before scaling, so objects of different sizes can share an entry.
    surface_area *= uniform_scale;
  }
  else {
    // A non-uniform scale changes the area of differently turned triangles by different factors,
    // so no cached sum fits and each triangle is transformed first.
    const size_t num_triangles = mesh->num_triangles();
    for (size_t j = 0; j < num_triangles; j++) {
      const Mesh::Triangle t = mesh->get_triangle(j);
      surface_area += triangle_area(transform_point(tfm, mesh->verts[t.v[0]]),
                                    transform_point(tfm, mesh->verts[t.v[1]]),
                                    transform_point(tfm, mesh->verts[t.v[2]]));
    }
  }

  // Rows 0 to 2 map object space to world space and rows 4 to 6 map back. Integers in the later
  // rows go through int_as_float, which keeps their bits, so a reader must take them back as bits
  // and not convert the number.
  float4 *row = objects + OBJECT_RECORD_ROWS * size_t(object_index);
  row[0] = tfm.x;
  row[1] = tfm.y;
  row[2] = tfm.z;
  row[3] = make_float4(0.0f);
  row[4] = itfm.x;
  row[5] = itfm.y;
  row[6] = itfm.z;
  row[7] = make_float4(0.0f);
  row[8] = make_float4(surface_area, pass_id, random_number, int_as_float(particle_index));

  if (state->motion_type == Scene::MOTION_PASS) {
    Transform mpre = ob->motion.pre;
    Transform mpost = ob->motion.post;
    // Falling back to the current transform stands for an object that did not move.
    if (!ob->use_motion || transform_all_zero(mpre)) {
      mpre = tfm;
    }
    if (!ob->use_motion || transform_all_zero(mpost)) {
      mpost = tfm;
    }
    if (mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION) != nullptr) {
      flag |= ObjectFlag::HAS_VERTEX_MOTION;
    }
    else {
      // Without moving vertices, the matrix takes the current world position to the one at the
      // other step: an object at x = 1 before and x = 3 now gives a shift of -2. With vertex
      // motion the matrix stays object-to-world, to be applied to the stored positions of that
      // step.
      mpre = mpre * itfm;
      mpost = mpost * itfm;
    }
    float4 *vrow = objects_vector + OBJECT_VECTOR_ROWS * size_t(object_index);
    vrow[0] = mpre.x;
    vrow[1] = mpre.y;
    vrow[2] = mpre.z;
    vrow[3] = mpost.x;
    vrow[4] = mpost.y;
    vrow[5] = mpost.z;
  }
  else if (state->motion_type == Scene::MOTION_BLUR && ob->use_motion) {
    MotionTransform mt = {ob->motion.pre, ob->motion.mid, ob->motion.post};
    DecomposedMotion decomp;
    transform_motion_decompose(&decomp, &mt, &ob->tfm);
    // Overwrites the plain matrices from row 0 on, so it must come after them, and the struct must
    // not reach past row 7 into the row with the surface area.
    std::memcpy(static_cast<void *>(row), &decomp, sizeof(decomp));
    flag |= ObjectFlag::MOTION;
    // The value only goes from false to true here and is read after the tasks have been waited
    // for, so relaxed ordering is enough.
    state->have_motion.store(true, std::memory_order_relaxed);
  }
  if (mesh->use_motion_blur) {
    state->have_motion.store(true, std::memory_order_relaxed);
  }

  // Steps on each side of the middle one: 5 motion steps give 2.
  const int numsteps = int(mesh->motion_steps - 1) / 2;
  const int numverts = int(mesh->verts.size());
  const int numkeys = int(mesh->curve_keys.size());
  row[9] = make_float4(ob->dupli_generated.x, ob->dupli_generated.y, ob->dupli_generated.z,
                       int_as_float(numkeys));
  row[10] = make_float4(ob->dupli_uv.x, ob->dupli_uv.y, int_as_float(numsteps),
                        int_as_float(numverts));
  // The patch-map offset is filled in later, for meshes with a patch table.
  row[11] = make_float4(0.0f);

  if (ob->use_holdout) {
    flag |= ObjectFlag::HOLDOUT;
  }
  // A plain store drops the bits of an earlier update; the static and volume passes add theirs
  // afterwards.
  state->object_flags[object_index] = flag;

  if (mesh->num_curves() > 0) {
    state->have_curves.store(true, std::memory_order_relaxed);
  }
}

// Hands out the next range under the lock: 70 objects go out as 32, 32 and 6, and the next call
// returns false. kBatchSize has to match the 31 and 32 in the reserve of device_update_transforms,
// or push_back may allocate while the lock is held.
bool ObjectManager::next_object_batch(UpdateObejctTransformState *state, int *start_index,
                                      int *num_objects) {
  // Large enough to keep the lock cold, small enough to balance.
  static const int kBatchSize = 32;
  bool result = false;
  state->queue_lock.lock();
  const int n = state->num_objects;
  if (state->next_object < n) {
    *start_index = state->next_object;
    *num_objects = min(n - state->next_object, kBatchSize);
    state->next_object += *num_objects;
    last_batches.push_back({*start_index, *num_objects});
    result = true;
  }
  state->queue_lock.unlock();
  return result;
}

// Takes batches until the queue is empty, with an area cache of its own that needs no lock. It
// does not test for a cancel, so a parallel update finishes its rows first.
void ObjectManager::transform_update_task(UpdateObejctTransformState *state) {
  MeshAreaCache local_areas;
  int start_index, num_objects;
  while (next_object_batch(state, &start_index, &num_objects)) {
    for (int i = 0; i < num_objects; i++) {
      const int object_index = start_index + i;
      update_object_transform(state, state->scene->objects[object_index], object_index,
                              &local_areas);
    }
  }
}

void ObjectManager::device_update_transforms(Device *device, DeviceScene *dscene, Scene *scene,
                                             uint *object_flag, Progress &progress) {
  UpdateObejctTransformState state;
  state.motion_type = scene->need_motion(device->info.advanced_shading);
  state.have_motion = false;
  state.have_curves = false;
  state.scene = scene;
  state.next_object = 0;
  state.num_objects = int(scene->objects.size());
  state.object_flags = object_flag;

  const size_t n = scene->objects.size();
  // The rows are written in place into this host array; a null result ends the update before any
  // row is touched.
  state.objects = dscene->objects.resize(OBJECT_RECORD_ROWS * n);
  state.objects_vector = nullptr;
  if (state.objects == nullptr) {
    return;
  }
  if (state.motion_type == Scene::MOTION_PASS) {
    state.objects_vector = dscene->objects_vector.resize(OBJECT_VECTOR_ROWS * n);
    if (state.objects_vector == nullptr) {
      return;
    }
  }
  else {
    dscene->objects_vector.clear();
  }

  // Index 0 is left for objects without a particle system. Systems of 10 and 5 particles start at
  // 1 and 11.
  int particle_offset = 1;
  for (ParticleSystem *psys : scene->particle_systems) {
    state.particle_offsets[psys] = particle_offset;
    particle_offset += int(psys->particles.size());
  }

  last_batches.clear();
  // No allocation while the queue lock is held.
  last_batches.reserve((n + 31) / 32);
  // Below the threshold this thread packs the rows itself and can stop after each object.
  if (state.num_objects < parallel_threshold) {
    MeshAreaCache local_areas;
    for (int i = 0; i < state.num_objects; i++) {
      update_object_transform(&state, scene->objects[i], i, &local_areas);
      if (progress.get_cancel()) {
        return;
      }
    }
  }
  else {
    TaskPool pool;
    // Without workers the waiting thread still runs one task.
    const int num_tasks = max(TaskScheduler::num_threads(), 1);
    for (int i = 0; i < num_tasks; i++) {
      pool.push([this, &state](int /*thread_id*/) { transform_update_task(&state); });
    }
    // The tasks refer to the local state, so they must all have ended before this function
    // returns.
    pool.wait_work();
    if (progress.get_cancel()) {
      return;
    }
  }

  // A cancelled update returns before this point, so partly filled arrays are not uploaded.
  device->tex_alloc("__objects", dscene->objects, -1, 0);
  if (state.motion_type == Scene::MOTION_PASS) {
    device->tex_alloc("__objects_vector", dscene->objects_vector, -1, 0);
  }

  dscene->data.bvh.have_motion = state.have_motion.load() ? 1 : 0;
  dscene->data.bvh.have_curves = state.have_curves.load() ? 1 : 0;
  // Assumed until apply_static_transforms finds that no object has to keep its transform and sets
  // it to 0.
  dscene->data.bvh.have_instancing = 1;
}

void ObjectManager::device_update(Device *device, DeviceScene *dscene, Scene *scene,
                                  Progress &progress) {
  // need_update stays set in this function, because device_update_flags tests it later and could
  // otherwise return without uploading the flags.
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << scene->objects.size() << " objects.";
  // Only the device copies go: the host arrays keep their storage, as the
  // first write to freshly mapped pages costs about as much as the packing
  // itself and does not scale with threads.
  device->tex_free(dscene->objects);
  device->tex_free(dscene->objects_vector);
  device->tex_free(dscene->object_flag);
  if (scene->objects.empty()) {
    device_free(device, dscene);
    return;
  }
  uint *object_flag = dscene->object_flag.resize(scene->objects.size());
  if (object_flag == nullptr) {
    return;
  }
  progress.set_status("Updating Objects", "Copying Transformations to device");
  device_update_transforms(device, dscene, scene, object_flag, progress);
  if (progress.get_cancel()) {
    return;
  }
  // Baking moves vertices to world space, so it comes after the packing has summed the surface
  // areas using tfm.
  if (scene->params.bvh_type == BVH_STATIC) {
    progress.set_status("Updating Objects", "Applying Static Transformations");
    apply_static_transforms(dscene, scene, object_flag, progress);
  }
}

void ObjectManager::apply_static_transforms(DeviceScene *dscene, Scene *scene, uint *object_flag,
                                            Progress &progress) {
  std::map<Mesh *, int> mesh_users;
  // Baking one object's transform into a shared mesh would move the other users as well, so users
  // are counted first.
  for (Object *object : scene->objects) {
    mesh_users[object->mesh]++;
  }
  const Scene::MotionType need_motion = scene->need_motion();
  const bool motion_blur = need_motion == Scene::MOTION_BLUR;
  // In motion pass mode the vector rows still map object space to world space for meshes with
  // vertex motion, so the stored motion steps must stay in object space.
  const bool apply_to_motion = need_motion != Scene::MOTION_PASS;
  if (progress.get_cancel()) {
    return;
  }
  bool have_instancing = false;
  for (size_t i = 0; i < scene->objects.size(); i++) {
    Object *object = scene->objects[i];
    Mesh *mesh = object->mesh;
    if (mesh_users[mesh] == 1 && !mesh->has_subsurface && !mesh->has_true_displacement() &&
        mesh->subdivision_type == 0 && !(motion_blur && object->use_motion)) {
      // A mesh baked in an earlier update is not baked again, but its object flags are set again
      // below because the packing has reset them.
      if (!mesh->transform_applied) {
        object->apply_transform(apply_to_motion);
        // Marked before the cancel test, so that stopping there does not leave baked vertices
        // without the mark.
        mesh->transform_applied = true;
        if (progress.get_cancel()) {
          return;
        }
      }
      object_flag[i] |= ObjectFlag::TRANSFORM_APPLIED;
      if (mesh->transform_negative_scaled) {
        object_flag[i] |= ObjectFlag::NEGATIVE_SCALE_APPLIED;
      }
    }
    else {
      // One object that keeps its transform is enough to need instancing.
      have_instancing = true;
    }
  }
  dscene->data.bvh.have_instancing = have_instancing ? 1 : 0;
}

namespace {

// Touching boxes count as overlapping.
bool bounds_intersect(const BoundBox &a, const BoundBox &b) {
  // Compares the centre distance with half the summed sizes on each axis. Intervals 0 to 2 and 2
  // to 6 have centres 1 and 4, so the distance 3 equals the half sum 3 and they count as
  // overlapping.
  const float3 ca = (a.min + a.max) * 0.5f, cb = (b.min + b.max) * 0.5f;
  const float3 ea = a.max - a.min, eb = b.max - b.min;
  for (int k = 0; k < 3; k++) {
    if (std::fabs(ca[k] - cb[k]) > (ea[k] + eb[k]) * 0.5f) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ObjectManager::device_update_flags(Device *device, DeviceScene *dscene, Scene *scene,
                                        Progress & /*progress*/, bool bounds_valid) {
  if (!need_update && !need_flags_update) {
    return;
  }
  // Cleared before the early returns below, so an empty scene does not stay marked as outdated.
  need_update = false;
  need_flags_update = false;
  if (scene->objects.empty()) {
    return;
  }
  uint *object_flag = dscene->object_flag.host();
  // The array is sized by device_update; a missing or too short one cannot take a flag for each
  // object.
  if (object_flag == nullptr || dscene->object_flag.size() < scene->objects.size()) {
    return;
  }
  vector<Object *> volume_objects;
  bool has_volume_objects = false;
  for (Object *object : scene->objects) {
    if (object->mesh->has_volume) {
      if (bounds_valid) {
        volume_objects.push_back(object);
      }
      has_volume_objects = true;
    }
  }
  for (size_t i = 0; i < scene->objects.size(); i++) {
    Object *object = scene->objects[i];
    if (object->mesh->has_volume) {
      object_flag[i] |= ObjectFlag::HAS_VOLUME;
    }
    else {
      object_flag[i] &= ~uint(ObjectFlag::HAS_VOLUME);
    }
    // With valid bounds, an object is marked if its box meets the box of another object that has a
    // volume. Without them, one volume in the scene marks every object, which may mark too many
    // but misses none.
    if (bounds_valid) {
      for (Object *volume_object : volume_objects) {
        if (volume_object != object && bounds_intersect(object->bounds, volume_object->bounds)) {
          object_flag[i] |= ObjectFlag::INTERSECTS_VOLUME;
          break;
        }
      }
    }
    else if (has_volume_objects) {
      object_flag[i] |= ObjectFlag::INTERSECTS_VOLUME;
    }
  }
  // The flags are uploaded here and not in device_update, once the static and the volume bits are
  // both in.
  device->tex_alloc("__object_flag", dscene->object_flag, -1, 0);
}

void ObjectManager::device_update_mesh_offsets(Device * /*device*/, DeviceScene * /*dscene*/,
                                               Scene * /*scene*/) {
  // Patch tables come with the subdivision work; until then no mesh has
  // one and no row 11 changes.
}

// Unlike the start of device_update, this gives up the host storage too, after the device copies
// are freed.
void ObjectManager::device_free(Device *device, DeviceScene *dscene) {
  device->tex_free(dscene->objects);
  device->tex_free(dscene->objects_vector);
  device->tex_free(dscene->object_flag);
  dscene->objects.clear();
  dscene->objects_vector.clear();
  dscene->object_flag.clear();
}

}  // namespace vlt
