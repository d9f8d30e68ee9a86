/*
 * Turns a scene's triangles, curve segments and instances into references with boxes, and splits
 * the list recursively into a tree of inner nodes and leaves. run() drives it: it collects the
 * references, builds by binning or by spatial splits, waits for the tasks and then gathers
 * visibility. Large ranges are built by tasks that fill a child slot of a node already returned,
 * so the tree is complete only after that wait. Leaves copy their references into three parallel
 * primitive arrays. Binned builds write to a range's own positions, while spatial builds can
 * duplicate references and so claim slots under a lock.
 */
#include "bvh/build.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "bvh/sort.h"
#include "util/logging.h"
#include "util/string.h"
#include "util/time.h"

namespace vlt {

namespace {

template<typename T> using LeafList = std::vector<T, InlineBufferAllocator<T>>;

bool finite(float3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

#if !defined(__SSE2__)
// The box's own test cannot see a NaN corner: growing skips NaN coordinates.
bool triangle_finite(const BVHMeshView *mesh, const float3 *positions, size_t t) {
  const int *v = mesh->triangles + 3 * t;
  return finite(positions[v[0]]) && finite(positions[v[1]]) && finite(positions[v[2]]);
}
#endif

// Tests the keys that shape segment k, from one before its first end to one after its second,
// clamped to the curve's own keys. With f = 10 and 4 keys, segment 0 reads keys 10 to 12 and
// segment 2 reads 11 to 13. The radii come from the mesh even when keys is a motion step.
bool curve_segment_finite(const BVHMeshView *mesh, const float3 *keys, size_t c, int k) {
  const int f = mesh->curve_first_key[c];
  const int last = f + mesh->curve_num_keys(c) - 1;
  for (int i = std::max(f, f + k - 1); i <= std::min(f + k + 2, last); i++) {
    if (!finite(keys[i])) {
      return false;
    }
  }
  return std::isfinite(mesh->curve_radius[f + k]) && std::isfinite(mesh->curve_radius[f + k + 1]);
}

#if defined(__SSE2__)
// BoundBox::grow over the corners of triangle v, false when a corner is not
// finite. Of values that are not NaN, fmin(box, p) and fmax(box, p) are
// min_ps(p, box) and max_ps(p, box) lane by lane, so a kept box has grow's
// bits.
inline bool grow_triangle_finite(const float3 *positions, const int *v, __m128 &lo, __m128 &hi) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 inf = _mm_set1_ps(INFINITY);
  __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (int j = 0; j < 3; j++) {
    const __m128 p = _mm_load_ps(&positions[v[j]].x);
    // The operand order matters: when a lane holds a NaN, both instructions return their second
    // operand, so the box keeps its value there and only the finite mask records the bad corner.
    lo = _mm_min_ps(p, lo);
    hi = _mm_max_ps(p, hi);
    // With the sign bit cleared, one ordered less-than rejects NaN and both infinities. The mask
    // accumulates over the three corners.
    finite = _mm_and_ps(finite, _mm_cmplt_ps(_mm_and_ps(p, magnitude), inf));
  }
  // Only x, y and z count; the fourth lane is padding of the vertex and may hold anything.
  return (_mm_movemask_ps(finite) & 7) == 7;
}
#endif

// The reference of triangle t, false when its box is not valid.
bool triangle_reference(const BVHMeshView *mesh, size_t t, int object, BVHReference &ref) {
  BoundBox bounds;
  int type = PRIMITIVE_TRIANGLE;
#if defined(__SSE2__)
  const int *v = mesh->triangles + 3 * t;
  __m128 lo = _mm_load_ps(&bounds.min.x), hi = _mm_load_ps(&bounds.max.x);
  bool ok = grow_triangle_finite(mesh->verts, v, lo, hi);
  if (mesh->motion_verts) {
    // The vertices at mesh->verts are one of the motion steps, so motion_verts holds motion_steps
    // - 1 blocks of num_verts each. With 3 steps, blocks 0 and 1 are added, and the box covers the
    // triangle at each step.
    for (int s = 0; s < mesh->motion_steps - 1; s++) {
      ok = grow_triangle_finite(mesh->motion_verts + size_t(s) * mesh->num_verts, v, lo, hi) && ok;
    }
    type = PRIMITIVE_MOTION_TRIANGLE;
  }
  _mm_store_ps(&bounds.min.x, lo);
  _mm_store_ps(&bounds.max.x, hi);
#else
  mesh->grow_triangle_bounds(mesh->verts, t, bounds);
  bool ok = triangle_finite(mesh, mesh->verts, t);
  if (mesh->motion_verts) {
    for (int s = 0; s < mesh->motion_steps - 1; s++) {
      const float3 *step = mesh->motion_verts + size_t(s) * mesh->num_verts;
      mesh->grow_triangle_bounds(step, t, bounds);
      ok = ok && triangle_finite(mesh, step, t);
    }
    type = PRIMITIVE_MOTION_TRIANGLE;
  }
#endif
  if (!ok || !bounds.valid()) {
    return false;
  }
  ref = BVHReference(bounds, int(t), object, type);
  return true;
}

// The references of triangles [begin, end) from out on, with their boxes
// and centroids grown into root and center; returns their count. Every
// triangle takes triangle_reference's steps.
size_t collect_triangles(const BVHMeshView *mesh, size_t begin, size_t end, int object, BVHReference *out,
                         BoundBox &root, BoundBox &center) {
#if defined(__SSE2__)
  if (mesh->motion_verts == nullptr) {
    // The same with the boxes in registers and each reference written as
    // its three rows: a static triangle's type is PRIMITIVE_TRIANGLE.
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inf = _mm_set1_ps(INFINITY);
    const __m128 start_lo = _mm_set1_ps(FLT_MAX), start_hi = _mm_set1_ps(-FLT_MAX);
    const __m128 object_lane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, object));
    const __m128 type_row = _mm_castsi128_ps(_mm_setr_epi32(PRIMITIVE_TRIANGLE, 0, 0, 0));
    __m128 root_lo = _mm_load_ps(&root.min.x), root_hi = _mm_load_ps(&root.max.x);
    __m128 center_lo = _mm_load_ps(&center.min.x), center_hi = _mm_load_ps(&center.max.x);
    size_t n = 0;
    for (size_t t = begin; t < end; t++) {
      __m128 lo = start_lo, hi = start_hi;
      // A dropped triangle leaves n alone, so the kept references stay packed from out[0] in
      // triangle order. The caller must still provide room for end - begin entries, as none may be
      // dropped.
      if (!grow_triangle_finite(mesh->verts, mesh->triangles + 3 * t, lo, hi)) {
        continue;
      }
      // BoundBox::valid: ordered and finite corners.
      const __m128 good = _mm_and_ps(_mm_cmple_ps(lo, hi), _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(lo, magnitude), inf),
                                                                   _mm_cmplt_ps(_mm_and_ps(hi, magnitude), inf)));
      if ((_mm_movemask_ps(good) & 7) != 7) {
        continue;
      }
      // The integer bits go unconverted into the fourth lanes: the triangle index beside the
      // minimum, the object beside the maximum. The mask clears those lanes first, so the OR
      // leaves the integers intact. These rows must match the memory layout of BVHReference.
      const __m128 row0 = _mm_or_ps(_mm_and_ps(xyz, lo), _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, int(t))));
      const __m128 row1 = _mm_or_ps(_mm_and_ps(xyz, hi), object_lane);
      float *ref = reinterpret_cast<float *>(out + n);
      _mm_store_ps(ref, row0);
      _mm_store_ps(ref + 4, row1);
      _mm_store_ps(ref + 8, type_row);
      n++;
      // The rows are used as they are, so the fourth lanes of root mix in index and object bits
      // and mean nothing as coordinates.
      root_lo = _mm_min_ps(row0, root_lo);
      root_hi = _mm_max_ps(row1, root_hi);
      // The centroid is left doubled, minimum plus maximum: an extent from 1 to 3 gives 4. Binning
      // works on the same doubled values, so halving here alone would put references into wrong
      // bins.
      const __m128 c = _mm_add_ps(_mm_and_ps(xyz, lo), _mm_and_ps(xyz, hi));
      center_lo = _mm_min_ps(c, center_lo);
      center_hi = _mm_max_ps(c, center_hi);
    }
    _mm_store_ps(&root.min.x, root_lo);
    _mm_store_ps(&root.max.x, root_hi);
    _mm_store_ps(&center.min.x, center_lo);
    _mm_store_ps(&center.max.x, center_hi);
    return n;
  }
#endif
  size_t n = 0;
  BVHReference ref;
  for (size_t t = begin; t < end; t++) {
    if (triangle_reference(mesh, t, object, ref)) {
      out[n++] = ref;
      bvh_grow(root, ref.bounds());
      bvh_grow(center, bvh_centroid(ref.bounds()));
    }
  }
  return n;
}

// Gives the lowest set bit among the four kind bits, which selects a leaf list in make_leaves. The
// mask drops the segment number that curves keep from bit 16 up: 0x30004 leaves 4 and gives slot
// 2. A type without a kind bit gives 0.
int kind_slot(int prim_type) {
  const int kind = prim_type & 15;
  for (int k = 0; k < 4; k++) {
    if (kind & (1 << k)) {
      return k;
    }
  }
  return 0;
}

}  // namespace

class BVHBuildTask : public Task {
 public:
  BVHBuildTask(BVHBuild *build, InnerNode *parent, int child, const BVHObjectBinning &range, int level)
      : range_(range) {
    // The lambda reads range_ through the task, not the constructor's argument, which is a local
    // of build_binned_node and is gone by the time a worker runs this.
    run = [=](int) { build->run_binned_task(parent, child, range_, level); };
  }

 private:
  BVHObjectBinning range_;
};

class BVHSpatialSplitBuildTask : public Task {
 public:
  BVHSpatialSplitBuildTask(BVHBuild *build, InnerNode *parent, int child, const BVHRange &range,
                           const std::shared_ptr<BVHReferenceList> &list, bool ordered, int level)
      : list_(list) {
    // The range is captured by value and the list through list_, so both outlive the call that
    // pushed the task.
    run = [=](int thread_id) { build->run_split_task(parent, child, range, list_, ordered, level, thread_id); };
  }

 private:
  // Shared with the other ranges of the list: the last task to finish frees
  // it.
  std::shared_ptr<BVHReferenceList> list_;
};

BVHBuild::BVHBuild(const BVHObjectList &objects, array<int> &prim_type, array<int> &prim_index,
                   array<int> &prim_object, const BVHBuildParams &params, Progress &progress)
    : objects(objects), prim_type(prim_type), prim_index(prim_index), prim_object(prim_object),
      params(params), progress(progress), last_progress_time(0.0), done_references(0),
      total_references(0), min_spatial_overlap(0.0f), aligned_spaces(&this->objects) {}

BVHBuild::~BVHBuild() = default;

/* References. */

// Each chunk writes from the first entry it could take (the list has room
// for every triangle); chunks behind one that dropped triangles then move
// down in order, so the list and boxes are those of the one-thread loop.
void BVHBuild::add_triangle_references_parallel(BoundBox &root, BoundBox &center, const BVHMeshView *mesh,
                                                int i) {
  const size_t num = mesh->num_triangles;
  // Rounds up, so the last chunk may be short: 100 triangles in chunks of 40 would make 3 chunks,
  // the last with 20.
  const size_t chunks = (num + kCollectChunk - 1) / kCollectChunk;
  std::vector<size_t> count(chunks, 0);
  std::vector<BoundBox> chunk_root(chunks), chunk_center(chunks);
  const size_t base = references.size();
  // The list is sized before any task starts, because the tasks write through a raw pointer that a
  // later reallocation would invalidate.
  references.resize(base + num);
  BVHReference *out = references.data() + base;
  TaskPool pool;
  for (size_t k = 0; k < chunks; k++) {
    pool.push([&, k](int) {
      count[k] = collect_triangles(mesh, k * kCollectChunk, std::min(num, (k + 1) * kCollectChunk), i,
                                   out + k * kCollectChunk, chunk_root[k], chunk_center[k]);
    }, true);
  }
  // The tasks hold references to the locals above, so everything must finish before the counts are
  // read or the function returns.
  pool.wait_work();
  size_t end = 0;
  for (size_t k = 0; k < chunks; k++) {
    if (end != k * kCollectChunk && count[k] > 0) {
      // Source and target can overlap, hence memmove. If chunks of 40 kept 40, 38 and 20
      // references, the third moves from 80 down to 78. The write position never passes the start
      // of the chunk being moved, so no chunk is overwritten before its own turn.
      std::memmove(static_cast<void *>(out + end), out + k * kCollectChunk, sizeof(BVHReference) * count[k]);
    }
    end += count[k];
    bvh_grow(root, chunk_root[k]);
    bvh_grow(center, chunk_center[k]);
  }
  references.resize(base + end);
}

// Appends one mesh's references of the requested kinds, triangles first and then curve segments,
// and grows the boxes of the references and of their centroids. Primitives with a coordinate that
// is not finite are dropped, so the list can end up shorter than the count made in
// collect_references.
void BVHBuild::add_mesh_references(BoundBox &root, BoundBox &center, const BVHMeshView *mesh, int i) {
  if (params.primitive_kinds & PRIMITIVE_ALL_TRIANGLE) {
    const size_t num = mesh->num_triangles;
    if (num >= kParallelCollectSize && TaskScheduler::num_threads() > 0) {
      add_triangle_references_parallel(root, center, mesh, i);
    } else {
      const size_t base = references.size();
      references.resize(base + num);
      // Sized for every triangle first, then cut back to the number kept.
      references.resize(base + collect_triangles(mesh, 0, num, i, references.data() + base, root, center));
    }
  }
  if (params.primitive_kinds & PRIMITIVE_ALL_CURVE) {
    const float3 *motion = mesh->motion_curve_keys;
    for (size_t c = 0; c < mesh->num_curves; c++) {
      const int keys = mesh->curve_num_keys(c);
      // A curve with n keys has n - 1 segments, and one with a single key adds nothing.
      for (int j = 0; j < keys - 1; j++) {
        BoundBox bounds;
        mesh->grow_curve_segment_bounds(mesh->curve_keys, c, j, bounds);
        bool ok = curve_segment_finite(mesh, mesh->curve_keys, c, j);
        int kind = PRIMITIVE_CURVE;
        if (motion) {
          for (int s = 0; s < mesh->motion_steps - 1; s++) {
            const float3 *step = motion + size_t(s) * mesh->num_curve_keys;
            mesh->grow_curve_segment_bounds(step, c, j, bounds);
            ok = ok && curve_segment_finite(mesh, step, c, j);
          }
          kind = PRIMITIVE_MOTION_CURVE;
        }
        if (ok && bounds.valid()) {
          // The curve index goes into the primitive index and the segment number into the type
          // from bit 16 up, so one reference names one segment: segment 2 adds 0x20000 to the
          // kind.
          references.push_back(BVHReference(bounds, int(c), i, (j << 16) | kind));
          bvh_grow(root, bounds);
          bvh_grow(center, bvh_centroid(bounds));
        }
      }
    }
  }
}

// An instance is one reference with primitive index -1 and type 0. The leaf code tells instances
// from primitives by that -1.
void BVHBuild::add_object_reference(BoundBox &root, BoundBox &center, const BVHObjectView &object, int i) {
  references.push_back(BVHReference(object.bounds, -1, i, 0));
  root.grow(object.bounds);
  center.grow(bvh_centroid(object.bounds));
}

// Runs twice over the objects. The first pass counts an upper bound so that the list is allocated
// once; the second adds the references. In a scene-level build an instanced mesh counts as one
// reference, any other mesh adds its primitives directly, and untraceable objects are skipped.
// Both passes must apply the same conditions, or the reserved size no longer fits.
void BVHBuild::collect_references(BVHRange &root) {
  size_t num = 0;
  for (const BVHObjectView &object : objects) {
    const BVHMeshView *mesh = object.mesh;
    if (params.scene_level && !object.is_traceable) {
      continue;
    }
    if (params.scene_level && mesh->is_instanced) {
      num++;
      continue;
    }
    if (params.primitive_kinds & PRIMITIVE_ALL_TRIANGLE) {
      num += mesh->num_triangles;
    }
    if (params.primitive_kinds & PRIMITIVE_ALL_CURVE) {
      num += mesh->curve_segment_count();
    }
  }
  if (references.capacity() < num) {
    references.reserve(num);
    bvh_advise_huge_pages(references.data(), num * sizeof(BVHReference));
  }

  BoundBox bounds, center;
  for (size_t i = 0; i < objects.size(); i++) {
    const BVHObjectView &object = objects[i];
    if (!params.scene_level) {
      add_mesh_references(bounds, center, object.mesh, int(i));
    } else if (object.is_traceable) {
      if (object.mesh->is_instanced) {
        add_object_reference(bounds, center, object, int(i));
      } else {
        add_mesh_references(bounds, center, object.mesh, int(i));
      }
    }
    if (progress.get_cancel()) {
      // root stays unset here; run() tests for cancellation before using it.
      return;
    }
  }
  // Without any reference the box is still inverted. A point at the origin gives the area
  // computations an ordered box.
  if (!bounds.valid()) {
    bounds.grow(make_float3(0.0f));
  }
  root = BVHRange(bounds, center, 0, int(references.size()));
}

/* Build. */

BVHNode *BVHBuild::run() {
  BVHRange root;
  collect_references(root);
  if (progress.get_cancel()) {
    return nullptr;
  }

  if (params.scene_level) {
    // Has to precede every test of spatial_splits below and in make_leaves, since scene-level
    // builds take the binned path.
    params.spatial_splits = false;
  }
  // The overlap threshold is a fraction of the root's area: an area of 200 and an alpha of 0.00001
  // give 0.002.
  min_spatial_overlap = bvh_safe_area(root.bounds()) * params.spatial_overlap_alpha;
  if (params.spatial_splits) {
    // Each storage's lists grow to the largest range its thread prices.
    split_storage.resize(size_t(TaskScheduler::num_threads() + 1));
  }

  next_output_slot = 0;
  const double build_start = time_seconds();
  last_progress_time = build_start;
  done_references = 0;
  // Read before the list is swapped away below. The total grows as spatial splits duplicate
  // references, while the initial count stays for the duplicate percentage.
  total_references = initial_references = references.size();

  for (array<int> *a : {&prim_type, &prim_index, &prim_object}) {
    a->resize(references.size());
    bvh_advise_huge_pages(a->data(), a->size() * sizeof(int));
  }

  BVHNode *rootnode = nullptr;
  try {
    if (params.spatial_splits) {
      auto list = std::make_shared<BVHReferenceList>();
      // From here the list owns the references and the member is empty. Ranges on different tasks
      // share the list but work on separate positions of it.
      list->refs.swap(references);
      list->resize_orders();
      rootnode = build_split_node(root, list, false, 0, 0);
    } else {
      // Lent only in the binned build, where the arrays keep this size until the end, so the
      // pointers stay valid. In a spatial build make_leaves may reallocate them.
      binning_scratch.rows[0] = prim_type.data();
      binning_scratch.rows[1] = prim_index.data();
      binning_scratch.rows[2] = prim_object.data();
      rootnode = build_binned_node(
          BVHObjectBinning(root, references.empty() ? nullptr : references.data(), nullptr, nullptr, &binning_scratch),
          0);
    }
    // The root may come back while tasks are still filling its descendants, so nothing may read
    // the tree before this wait.
    task_pool.wait_work();
  } catch (...) {
    // Cancelling comes first: tasks still write into nodes of the tree, which must not be deleted
    // under them.
    task_pool.cancel();
    if (rootnode) {
      rootnode->delete_subtree();
    }
    throw;
  }

  if (rootnode) {
    // A cancelled task returns without filling its child slot, so the tree may have gaps and is
    // dropped before gather_visibility walks it.
    if (progress.get_cancel()) {
      rootnode->delete_subtree();
      VLOG(1) << "BVH build cancelled.";
      return nullptr;
    }
    rootnode->gather_visibility();
    if (VLOG_IS_ON(1)) {
      const float slop = prim_type.capacity() ? float(prim_type.size()) / float(prim_type.capacity()) : 1.0f;
      VLOG(1) << "BVH build statistics:\n"
              << "  Build time: " << time_seconds() - build_start << "\n"
              << "  Total number of nodes: "
              << string_human_readable_number(size_t(rootnode->subtree_size(SUBTREE_NODES))) << "\n"
              << "  Number of inner nodes: "
              << string_human_readable_number(size_t(rootnode->subtree_size(SUBTREE_INNER))) << "\n"
              << "  Number of leaf nodes: "
              << string_human_readable_number(size_t(rootnode->subtree_size(SUBTREE_LEAVES))) << "\n"
              << "  Number of unaligned nodes: "
              << string_human_readable_number(size_t(rootnode->subtree_size(SUBTREE_UNALIGNED))) << "\n"
              << "  Allocation slop factor: " << slop << "\n";
    }
  }
  return rootnode;
}

void BVHBuild::report_progress() {
  const double now = time_seconds();
  double last = last_progress_time.load(std::memory_order_relaxed);
  // Reports at most about four times a second. The exchange succeeds only if no other thread has
  // changed the time since it was read, so of several threads arriving together one goes on and
  // the others return.
  if (now - last < 0.25 || !last_progress_time.compare_exchange_strong(last, now)) {
    return;
  }
  const double total = double(total_references.load());
  const double done = double(done_references.load()) / total * 100.0;
  // The share of the current total that splits have added: 1000 initial references grown to 1250
  // give 20 percent.
  const double duplicates = (total - double(initial_references)) / total * 100.0;
  progress.set_substatus(string_printf("Building BVH %.0f%%, duplicates %.0f%%", done, duplicates));
  last_progress_time = time_seconds();
}

void BVHBuild::run_binned_task(InnerNode *parent, int child, const BVHObjectBinning &range, int level) {
  if (progress.get_cancel()) {
    return;
  }
  parent->children[child] = build_binned_node(range, level);
  // A range below the threshold is built entirely inside this task, so all its references are now
  // done. A larger one has only pushed two child tasks, which count their own parts; counting it
  // here too would count references twice.
  if (range.size() < kBuildTaskThreshold) {
    std::lock_guard<std::mutex> lock(build_mutex);
    done_references += size_t(range.size());
    report_progress();
  }
}

void BVHBuild::run_split_task(InnerNode *parent, int child, const BVHRange &range,
                              const std::shared_ptr<BVHReferenceList> &list, bool ordered, int level,
                              int thread_id) {
  if (progress.get_cancel()) {
    return;
  }
  parent->children[child] = build_split_node(range, list, ordered, level, thread_id);
}

// The size test avoids scanning large ranges. The scan then counts by kind, and the limits are
// strict: with a maximum of 8 triangles, 7 fit and 8 do not. Motion curves are counted apart from
// static curves, each against the curve limit.
bool BVHBuild::fits_in_leaf(const BVHRange &range, const BVHReference *refs) const {
  if (range.size() > std::max(params.max_leaf_triangles, params.max_leaf_curves)) {
    return false;
  }
  int triangles = 0, curves = 0, motion_curves = 0;
  for (int i = range.start(); i < range.end(); i++) {
    const int type = refs[i].prim_type();
    if (type & PRIMITIVE_MOTION_CURVE) {
      motion_curves++;
    } else if (type & PRIMITIVE_ALL_TRIANGLE) {
      triangles++;
    }
    if (type & PRIMITIVE_CURVE) {
      curves++;
    }
  }
  return triangles < params.max_leaf_triangles && curves < params.max_leaf_curves &&
         motion_curves < params.max_leaf_curves;
}

// Makes a leaf, or splits the range and builds both halves. The range arrives already binned, so
// its best split and leaf cost are known, and split() bins the halves for the next level. Each
// call reorders only its own part of the reference list, which lets sibling ranges run at the same
// time.
BVHNode *BVHBuild::build_binned_node(const BVHObjectBinning &range, int level) {
  BVHReference *refs = references.empty() ? nullptr : references.data();
  const float pc = params.primitive_cost, nc = params.node_cost;
  const float leaf_cost = pc * range.leaf_sah;
  // A split pays for one node over the range's half area plus the primitives of both sides. With
  // both costs 1, a half area of 10 and a split_sah of 25 give 35, which beats a leaf_sah of 40.
  const float split_cost = nc * bvh_half_area(range.bounds()) + pc * range.split_sah;
  // The root of a scene-level tree with any references is always made an inner node, even where a
  // leaf would be cheaper.
  const bool top_root = range.size() > 0 && params.scene_level && level == 0;

  // Size and depth force leaves whatever the cost, so a range stopped by depth can exceed the
  // per-kind leaf limits.
  if (!top_root && (range.size() <= params.min_leaf_primitives || level >= kMaxBuildDepth ||
                    (fits_in_leaf(range, refs) && leaf_cost < split_cost))) {
    return make_leaves(range, refs);
  }

  bool oriented = false;
  // Declared out here because oriented_bin refers to the space by pointer and is split after the
  // block that computes it.
  Transform space;
  BVHObjectBinning oriented_bin;
  // The oriented binning is a second pass over the range, so it is tried only when the aligned
  // split gains little. With a ratio of 0.7 and a leaf cost of 100, that means a split cost above
  // 70.
  if (params.unaligned_nodes && split_cost > leaf_cost * params.unaligned_ratio) {
    space = aligned_spaces.range_space(range, refs);
    if (aligned_spaces.range_valid(range, refs, space)) {
      oriented_bin = BVHObjectBinning(range, refs, &aligned_spaces, &space);
      const float oriented_split = nc * bvh_half_area(oriented_bin.binned_bounds) + pc * oriented_bin.split_sah;
      const float oriented_leaf = pc * oriented_bin.leaf_sah;
      oriented = oriented_split < split_cost;
      // The oriented leaf cost decides only when the oriented split has beaten the aligned one;
      // otherwise the comparison above already stands.
      if (!top_root && oriented_leaf < oriented_split && oriented && fits_in_leaf(range, refs)) {
        return make_leaves(range, refs);
      }
    }
  }

  BVHObjectBinning left, right;
  BoundBox bounds;
  if (oriented) {
    oriented_bin.split(refs, left, right, &binning_scratch);
    bounds = aligned_spaces.range_bounds(range, refs, space);
  } else {
    range.split(refs, left, right, &binning_scratch);
    bounds = range.plain_bounds();
  }

  InnerNode *inner;
  // The node must exist before its tasks, since they write into its child slots. Smaller ranges
  // recurse on this thread and create the node once both children are built.
  if (range.size() >= kBuildTaskThreshold) {
    inner = new InnerNode(bounds);
    task_pool.push(new BVHBuildTask(this, inner, 0, left, level + 1), true);
    task_pool.push(new BVHBuildTask(this, inner, 1, right, level + 1), true);
  } else {
    BVHNode *l = build_binned_node(left, level + 1);
    BVHNode *r = build_binned_node(right, level + 1);
    inner = new InnerNode(bounds, l, r);
  }
  // Setting the space after the tasks have started is fine because they write only to the child
  // slots.
  if (oriented) {
    inner->set_aligned_space(space);
  }
  return inner;
}

// The spatial split counterpart of build_binned_node. It works through sorted index orders of the
// list and may cut references in two, so a side can hold more references than it was given.
// ordered tells whether the parent left this range's orders sorted.
BVHNode *BVHBuild::build_split_node(const BVHRange &range, const std::shared_ptr<BVHReferenceList> &list,
                                    bool ordered, int level, int thread_id) {
  report_progress();
  if (progress.get_cancel()) {
    return nullptr;
  }
  vector<BVHReference> *refs = &list->refs;
  const bool top_root = range.size() > 0 && params.scene_level && level == 0;
  const int size = range.size();
  if (!top_root && !(size > params.min_leaf_primitives && level < kMaxBuildDepth)) {
    done_references += size_t(size);
    return make_leaves(range, refs->data());
  }

  // One storage per thread id. Every split on this thread reuses it, so anything needed later must
  // be taken out before recursing.
  BVHSplitStorage *storage = &split_storage[size_t(thread_id)];
  BVHRangeOrder order = list->range_order(range);
  // A child of an aligned object cut inherits its order and skips the sort; all others sort their
  // indices anew.
  if (!ordered) {
    order_references(refs->data(), range.start(), size, order.axis, nullptr, nullptr);
  }
  BVHSplitChoice split(this, storage, range, refs, level, range.bounds(), nullptr, nullptr, &order);
  if (!top_root && split.min_sah == split.leaf_sah && fits_in_leaf(range, refs->data())) {
    done_references += size_t(size);
    // In order along z, as a sweep that sorts in place leaves them.
    storage->moved.resize(size_t(size));
    // The order holds positions in the whole list, not offsets from the range's start, so it
    // indexes refs directly.
    for (int i = 0; i < size; i++) {
      storage->moved[size_t(i)] = (*refs)[order.axis[2][i]];
    }
    // The copy starts at 0, hence the new range. In a spatial build a leaf's place in the output
    // comes from the claimed slot, not from the range's start.
    return make_leaves(BVHRange(range.bounds(), 0, size), storage->moved.data());
  }

  const float pc = params.primitive_cost, nc = params.node_cost;
  const float leaf_cost = pc * split.leaf_sah;
  const float split_cost = nc * bvh_half_area(range.bounds()) + pc * split.node_sah;

  bool oriented = false;
  bool spatial = false;
  Transform space;
  BVHRange left, right;
  // The order along z in which a plane classifies the references: that of
  // the last sweep, which sorted the list in place.
  const int *classify_order = order.axis[2];
  // Kept until the function ends: if the oriented cut loses, the aligned split below still
  // classifies in the order this one produced.
  std::unique_ptr<BVHSplitChoice> oriented_split;
  if (params.unaligned_nodes && split_cost > params.unaligned_ratio * leaf_cost) {
    // The first reference with a space in order along z, where a sweep in
    // place would have left it.
    space = transform_identity();
    for (int i = 0; i < size; i++) {
      if (aligned_spaces.reference_space((*refs)[order.axis[2][i]], &space)) {
        break;
      }
    }
    if (aligned_spaces.range_valid(range, refs->data(), space)) {
      const BoundBox b = aligned_spaces.range_bounds(range, refs->data(), space);
      oriented_split = std::make_unique<BVHSplitChoice>(this, storage, range, refs, level, b, &aligned_spaces, &space);
      classify_order = oriented_split->object.range_order().axis[2];
      const float oriented_cost = nc * bvh_half_area(b) + pc * oriented_split->node_sah;
      // Only one of the two choices may be carried out, as split() rearranges the list and fills
      // the duplicates.
      oriented = oriented_cost < split_cost;
      if (oriented) {
        spatial = oriented_split->split(this, left, right, range, classify_order);
      }
    }
  }
  if (!oriented) {
    spatial = split.split(this, left, right, range, classify_order);
  }

  // An object cut keeps both sides in order (an oriented one in its own
  // space only); a plane moves and cuts references, and its duplicated
  // halves start a list for the right side.
  const bool children_ordered = !spatial && !oriented;
  std::shared_ptr<BVHReferenceList> right_list = list;
  // The left side stays in the shared list. The right side is copied together with the duplicates,
  // because inserting them in place would shift or reallocate references other ranges are using.
  if (spatial && !storage->duplicates.empty()) {
    right_list = std::make_shared<BVHReferenceList>();
    right_list->refs.reserve(size_t(right.size()) + storage->duplicates.size());
    right_list->refs.assign(refs->begin() + right.start(), refs->begin() + right.end());
    right_list->refs.insert(right_list->refs.end(), storage->duplicates.begin(), storage->duplicates.end());
    right_list->resize_orders();
    // The new list holds only this side, so its range restarts at 0 and includes the duplicates.
    right = BVHRange(right.bounds(), 0, int(right_list->refs.size()));
  }
  // Adds just the duplicates: 10 references split into 6 and 4 with 3 duplicates make the right
  // side 7, so 6 + 7 - 10 = 3.
  total_references += size_t(left.size() + right.size() - size);

  const BoundBox bounds = oriented ? aligned_spaces.range_bounds(range, refs->data(), space) : range.plain_bounds();

  InnerNode *inner;
  if (size >= kSplitTaskThreshold) {
    inner = new InnerNode(bounds);
    task_pool.push(new BVHSpatialSplitBuildTask(this, inner, 0, left, list, children_ordered, level + 1), true);
    task_pool.push(new BVHSpatialSplitBuildTask(this, inner, 1, right, right_list, children_ordered, level + 1),
                   true);
  } else {
    BVHNode *l = build_split_node(left, list, children_ordered, level + 1, thread_id);
    BVHNode *r = build_split_node(right, right_list, children_ordered, level + 1, thread_id);
    inner = new InnerNode(bounds, l, r);
  }
  if (oriented) {
    inner->set_aligned_space(space);
  }
  return inner;
}

/* Leaves. */

BVHNode *BVHBuild::make_instance_leaves(const BVHReference *first, int start, int count) {
  // Gives each instance a leaf of its own by halving the run: 5 become 2 and 3, and the 3 become 1
  // and 2. An empty run still yields a leaf, with an empty box and no visibility, so that an empty
  // range has a node.
  if (count == 0) {
    return new LeafNode(BoundBox(), 0, 0, 0);
  }
  if (count == 1) {
    prim_type[start] = first->prim_type();
    prim_index[start] = -1;
    prim_object[start] = first->prim_object();
    BoundBox bounds = first->bounds();
    // In a reference the fourth lanes beside the box hold its index and object, so they are
    // cleared before the box goes into a node.
    bounds.min.w = bounds.max.w = 0.0f;
    return new LeafNode(bounds, objects[first->prim_object()].visibility, start, start + 1);
  }
  const int mid = count / 2;
  BVHNode *a = make_instance_leaves(first, start, mid);
  BVHNode *b = make_instance_leaves(first + mid, start + mid, count - mid);
  BoundBox bounds = a->bounds;
  bounds.grow(b->bounds);
  return new InnerNode(bounds, a, b);
}

// The usual leaf, one kind and no instance: the general steps of
// make_leaves give one leaf over the range as it stands, written here
// without the lists. Null when the range holds another kind or an instance.
BVHNode *BVHBuild::make_plain_leaf(const BVHRange &range, const BVHReference *refs) {
  // Reads the first reference, so the range must not be empty. The whole range is checked before
  // anything is written, which lets make_leaves start over after a null.
  const int slot = kind_slot(refs[range.start()].prim_type());
  for (int i = range.start(); i < range.end(); i++) {
    if (refs[i].prim_index() == -1 || kind_slot(refs[i].prim_type()) != slot) {
      return nullptr;
    }
  }
  BoundBox bounds;
  uint visibility = 0;
  for (int i = range.start(); i < range.end(); i++) {
    const BVHReference &ref = refs[i];
    prim_type[i] = ref.prim_type();
    prim_index[i] = ref.prim_index();
    prim_object[i] = ref.prim_object();
    bounds.grow(ref.bounds());
    visibility |= objects[ref.prim_object()].visibility;
    if (ref.prim_type() & PRIMITIVE_ALL_CURVE) {
      visibility |= kVisibilityCurve;
    }
  }
  return new LeafNode(bounds, visibility, range.start(), range.end());
}

// Sorts the range's references by kind, makes one leaf per kind present and one subtree for
// instances, and joins them under inner nodes. The leaves are laid out from offset 0 first and
// moved once their place in the output is known.
BVHNode *BVHBuild::make_leaves(const BVHRange &range, const BVHReference *refs) {
  // The short path writes at the range's own positions, which is only right without spatial
  // splits, and it gives no leaf a space of its own.
  if (!params.spatial_splits && !params.unaligned_nodes && range.size() > 0) {
    if (BVHNode *leaf = make_plain_leaf(range, refs)) {
      return leaf;
    }
  }

  LeafList<int> p_type[4], p_index[4], p_object[4];
  LeafList<BVHReference> p_ref[4];
  LeafList<BVHReference> object_refs;
  BoundBox bounds[4];
  uint visibility[4] = {0, 0, 0, 0};
  int num = 0;

  for (int i = range.start(); i < range.end(); i++) {
    const BVHReference &ref = refs[i];
    if (ref.prim_index() == -1) {
      object_refs.push_back(ref);
      continue;
    }
    const int k = kind_slot(ref.prim_type());
    if (params.unaligned_nodes) {
      p_ref[k].push_back(ref);
    }
    p_type[k].push_back(ref.prim_type());
    p_index[k].push_back(ref.prim_index());
    p_object[k].push_back(ref.prim_object());
    bounds[k].grow(ref.bounds());
    visibility[k] |= objects[ref.prim_object()].visibility;
    if (ref.prim_type() & PRIMITIVE_ALL_CURVE) {
      visibility[k] |= kVisibilityCurve;
    }
    num++;
  }

  LeafList<int> local_type, local_index, local_object;
  local_type.resize(size_t(num));
  local_index.resize(size_t(num));
  local_object.resize(size_t(num));

  // At most four kinds and one instance subtree.
  BVHNode *leaves[5];
  int num_leaves = 0;
  int offset = 0;
  for (int k = 0; k < 4; k++) {
    const int m = int(p_type[k].size());
    if (m == 0) {
      continue;
    }
    std::copy(p_type[k].begin(), p_type[k].end(), local_type.begin() + offset);
    std::copy(p_index[k].begin(), p_index[k].end(), local_index.begin() + offset);
    std::copy(p_object[k].begin(), p_object[k].end(), local_object.begin() + offset);

    bool has_space = false;
    Transform space;
    if (params.unaligned_nodes) {
      for (const BVHReference &ref : p_ref[k]) {
        if (aligned_spaces.reference_space(ref, &space)) {
          has_space = true;
          break;
        }
      }
    }
    // Ranges follow one another in slot order: three references of slot 0 and two of slot 2 give
    // [0, 3) and [3, 5). With a base of 100 they later become [100, 103) and [103, 105), and
    // instances start at 105.
    LeafNode *leaf = new LeafNode(bounds[k], visibility[k], offset, offset + m);
    if (has_space) {
      // A box that overflows in the space keeps the leaf aligned.
      BoundBox oriented;
      bool valid = true;
      for (const BVHReference &ref : p_ref[k]) {
        const BoundBox b = aligned_spaces.reference_bounds(ref, space);
        valid = valid && b.valid();
        oriented.grow(b);
      }
      if (valid) {
        leaf->bounds = oriented;
        leaf->set_aligned_space(space);
      }
    }
    leaves[num_leaves++] = leaf;
    offset += m;
  }

  int base;
  if (params.spatial_splits) {
    // The lock covers claiming, growing and copying together, because growth by another thread can
    // move the arrays while this one is still writing into them.
    output_lock.lock();
    base = int(next_output_slot);
    next_output_slot += size_t(range.size());
    const size_t end = next_output_slot;
    if (prim_type.size() < end) {
      if (end >= prim_type.capacity()) {
        const float progress_fraction = float(done_references.load()) / float(total_references.load());
        // Reserves more the earlier the build is: at a quarter done, an end of 1000 reserves 1750,
        // and near completion little more than 1000.
        const size_t reserve = size_t(((1.0f - progress_fraction) + 1.0f) * float(end));
        prim_type.reserve(reserve);
        prim_index.reserve(reserve);
        prim_object.reserve(reserve);
      }
      prim_type.resize(end);
      prim_index.resize(end);
      prim_object.resize(end);
    }
    if (num > 0) {
      std::memcpy(prim_type.data() + base, local_type.data(), sizeof(int) * size_t(num));
      std::memcpy(prim_index.data() + base, local_index.data(), sizeof(int) * size_t(num));
      std::memcpy(prim_object.data() + base, local_object.data(), sizeof(int) * size_t(num));
    }
    output_lock.unlock();
  } else {
    // No references are duplicated in this build, so the range's own positions are free for its
    // leaves and no lock is needed.
    base = range.start();
    if (num > 0) {
      std::memcpy(prim_type.data() + base, local_type.data(), sizeof(int) * size_t(num));
      std::memcpy(prim_index.data() + base, local_index.data(), sizeof(int) * size_t(num));
      std::memcpy(prim_object.data() + base, local_object.data(), sizeof(int) * size_t(num));
    }
  }

  for (int i = 0; i < num_leaves; i++) {
    LeafNode *leaf = static_cast<LeafNode *>(leaves[i]);
    leaf->first += base;
    leaf->end += base;
  }

  // An empty range also comes here and gets the empty leaf. Instances occur only in scene-level
  // builds, for which run() turns spatial splits off, so the writes in make_instance_leaves never
  // meet an array that is being grown.
  if (num_leaves == 0 || !object_refs.empty()) {
    leaves[num_leaves++] = make_instance_leaves(object_refs.empty() ? nullptr : object_refs.data(),
                                                base + num, int(object_refs.size()));
  }

  const BoundBox range_bounds = range.plain_bounds();
  auto join = [](BVHNode *a, BVHNode *b) {
    BoundBox box = a->bounds;
    box.grow(b->bounds);
    return new InnerNode(box, a, b);
  };
  // There is at least one leaf by now. The shape keeps the added depth small, with two levels of
  // inner nodes for three or four leaves and three levels for five.
  switch (num_leaves) {
    case 1:
      return leaves[0];
    case 2:
      return new InnerNode(range_bounds, leaves[0], leaves[1]);
    case 3:
      return new InnerNode(range_bounds, leaves[0], join(leaves[1], leaves[2]));
    case 4:
      return join(join(leaves[0], leaves[1]), join(leaves[2], leaves[3]));
    default:
      return new InnerNode(range_bounds, join(join(leaves[0], leaves[1]), join(leaves[2], leaves[3])),
                           leaves[4]);
  }
}

}  // namespace vlt
