#ifndef VLT_RENDER_OBJECT_H
#define VLT_RENDER_OBJECT_H

// Renderer objects (placed instances of meshes) and the manager that packs
// them into "__objects", "__objects_vector" and "__object_flag".

#include <atomic>
#include <map>
#include <unordered_map>

#include <OpenImageIO/paramlist.h>

#include "util/boundbox.h"
#include "util/node.h"
#include "util/thread.h"
#include "util/transform.h"
#include "util/types.h"
#include "util/vector.h"

// The values are the kernel's own (kernel/kernel_types.h).
namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class Device;
class DeviceScene;
class Mesh;
class ParticleSystem;
class Progress;
class Scene;

// Bits of "__object_flag".
struct ObjectFlag {
  enum : uint {
    HOLDOUT = OBJECT_FLAG_HOLDOUT,
    MOTION = OBJECT_FLAG_MOTION,
    TRANSFORM_APPLIED = OBJECT_FLAG_TRANSFORM_APPLIED,
    NEGATIVE_SCALE_APPLIED = OBJECT_FLAG_NEGATIVE_SCALE_APPLIED,
    HAS_VOLUME = OBJECT_FLAG_HAS_VOLUME,
    INTERSECTS_VOLUME = OBJECT_FLAG_INTERSECTS_VOLUME,
    HAS_VERTEX_MOTION = OBJECT_FLAG_HAS_VERTEX_MOTION,
  };
};

// Shutter open, centre and close; an all-zero transform is "not given".
struct ObjectMotion {
  Transform pre, mid, post;
};

class Object : public Node {
 public:
  explicit Object(NodeCreation c);
  ~Object();

  static const NodeType *node_type;
  static void define_node_type();
  static Node *create(const NodeType *type);

  void tag_update(Scene *scene);
  void compute_bounds(bool motion_blur);
  void apply_transform(bool apply_to_motion);
  vector<float> motion_times();
  bool is_traceable() const;

  // Not owned: the scene's mesh list owns it.
  Mesh *mesh;
  Transform tfm;
  BoundBox bounds;
  uint random_id;
  int pass_id;
  OIIO::ParamValueList attributes;
  uint visibility;
  ObjectMotion motion;
  bool use_motion = false;
  bool hide_on_missing_motion;
  bool use_holdout;
  float3 dupli_generated;
  float2 dupli_uv;
  // Not owned; only its identity and particle count are used.
  ParticleSystem *particle_system = nullptr;
  int particle_index = 0;
};

void transform_motion_interpolate(Transform *tfm, const DecomposedMotion *motion, float t);
void transform_compose(Transform *tfm, const DecomposedTransform *decomp);

class ObjectManager {
 public:
  // Objects from this count on are packed on the workers.
  static int parallel_threshold;

  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_flags(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress,
                           bool bounds_valid = true);
  void device_update_mesh_offsets(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene);

  bool need_update = true;
  bool need_flags_update = true;

  // Batches handed out by the parallel update, for tests: first index and
  // count of each, in the order they were taken.
  vector<std::pair<int, int>> last_batches;

 private:
  using MeshAreaCache = std::unordered_map<Mesh *, float>;

  struct UpdateObejctTransformState {
    // A Scene::MotionType.
    int motion_type;
    std::map<ParticleSystem *, int> particle_offsets;
    std::map<Mesh *, float> mesh_areas;
    uint *object_flags;
    float4 *objects;
    float4 *objects_vector;
    std::atomic<bool> have_motion;
    std::atomic<bool> have_curves;
    Scene *scene;
    SpinLock queue_lock;
    SpinLock area_lock;
    int next_object;
    int num_objects;
  };

  void device_update_transforms(Device *device, DeviceScene *dscene, Scene *scene,
                                uint *object_flag, Progress &progress);
  void update_object_transform(UpdateObejctTransformState *state, Object *ob, int object_index,
                               MeshAreaCache *local_areas);
  void transform_update_task(UpdateObejctTransformState *state);
  bool next_object_batch(UpdateObejctTransformState *state, int *start_index, int *num_objects);
  void apply_static_transforms(DeviceScene *dscene, Scene *scene, uint *object_flag,
                               Progress &progress);
};

}  // namespace vlt

#endif  // VLT_RENDER_OBJECT_H
