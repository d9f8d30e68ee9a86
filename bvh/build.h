#ifndef BVH_BUILD_H
#define BVH_BUILD_H

// Builds one hierarchy in its build form: a binary tree of build nodes whose
// leaves cover ranges of the three primitive arrays, which it fills.
//
// The thread that calls run() is thread 0 and runs queued build tasks while
// it waits; the scheduler's workers are 1..N. With the scheduler not
// started, everything runs on the caller.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "bvh/binning.h"
#include "bvh/node.h"
#include "bvh/params.h"
#include "bvh/split.h"
#include "bvh/unaligned.h"
#include "util/array.h"
#include "util/progress.h"
#include "util/task.h"
#include "util/thread.h"
#include "util/vector.h"

namespace vlt {

// Ranges of this many references or more hand both children to tasks; in
// the spatial path, whose steps cost more per reference, from fewer on.
constexpr int kBuildTaskThreshold = 4096;
constexpr int kSplitTaskThreshold = 1024;
// Meshes of this many triangles or more are collected in chunks on the workers.
constexpr size_t kParallelCollectSize = 65536;
constexpr size_t kCollectChunk = 16384;
// Deeper ranges always become leaves.
constexpr int kMaxBuildDepth = 64;
// From this depth on no spatial split is tried.
constexpr int kMaxSpatialDepth = 48;

// A reference list of the spatial path with the axis orders of its
// ranges (BVHRangeOrder): entry i of each order array belongs to the range
// that owns list position i. Ranges of one list are built at the same time
// on different threads, so a list never grows; a split that duplicates
// references gives its right side a list of its own.
struct BVHReferenceList {
  vector<BVHReference> refs;
  vector<int> order[3];

  void resize_orders() {
    for (vector<int> &o : order) {
      o.resize(refs.size());
    }
  }
  BVHRangeOrder range_order(const BVHRange &range) {
    BVHRangeOrder r;
    for (int a = 0; a < 3; a++) {
      r.axis[a] = order[a].data() + range.start();
    }
    return r;
  }
};

class BVHBuild {
 public:
  BVHBuild(const BVHObjectList &objects, array<int> &prim_type, array<int> &prim_index,
           array<int> &prim_object, const BVHBuildParams &params, Progress &progress);
  ~BVHBuild();

  BVHBuild(const BVHBuild &) = delete;
  BVHBuild &operator=(const BVHBuild &) = delete;

  // The root of the tree (owned by the caller), or null when cancelled.
  BVHNode *run();

  const BVHObjectList &get_objects() const { return objects; }
  const BVHBuildParams &get_params() const { return params; }
  float get_min_spatial_overlap() const { return min_spatial_overlap; }
  size_t get_initial_references() const { return initial_references; }

  // Leaf step, public for its own tests.
  BVHNode *make_leaves(const BVHRange &range, const BVHReference *refs);
  BVHNode *make_plain_leaf(const BVHRange &range, const BVHReference *refs);
  BVHNode *make_instance_leaves(const BVHReference *first, int start, int count);
  bool fits_in_leaf(const BVHRange &range, const BVHReference *refs) const;

 private:
  friend class BVHBuildTask;
  friend class BVHSpatialSplitBuildTask;

  void collect_references(BVHRange &root);
  void add_mesh_references(BoundBox &root, BoundBox &center, const BVHMeshView *mesh, int i);
  void add_triangle_references_parallel(BoundBox &root, BoundBox &center, const BVHMeshView *mesh, int i);
  void add_object_reference(BoundBox &root, BoundBox &center, const BVHObjectView &object, int i);

  BVHNode *build_binned_node(const BVHObjectBinning &range, int level);
  // ordered: the list's orders hold the range's.
  BVHNode *build_split_node(const BVHRange &range, const std::shared_ptr<BVHReferenceList> &list, bool ordered,
                            int level, int thread_id);

  void run_binned_task(InnerNode *parent, int child, const BVHObjectBinning &range, int level);
  void run_split_task(InnerNode *parent, int child, const BVHRange &range,
                      const std::shared_ptr<BVHReferenceList> &list, bool ordered, int level, int thread_id);

  void report_progress();

  std::mutex build_mutex;
  BVHObjectList objects;
  vector<BVHReference> references;
  array<int> &prim_type;
  array<int> &prim_index;
  array<int> &prim_object;
  BVHBuildParams params;
  Progress &progress;

  std::atomic<double> last_progress_time;
  std::atomic<size_t> done_references;
  std::atomic<size_t> total_references;
  size_t initial_references = 0;
  float min_spatial_overlap;
  vector<BVHSplitStorage> split_storage;
  // The primitive arrays, lent to the binned path's parallel steps.
  BVHBinningScratch binning_scratch;
  size_t next_output_slot = 0;
  SpinLock output_lock;
  TaskPool task_pool;
  AlignedSpaceHelper aligned_spaces;
};

}  // namespace vlt

#endif  // BVH_BUILD_H
