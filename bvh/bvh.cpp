/*
 * Packs a build tree into the flat arrays that traversal reads, and refreshes them when geometry
 * moves. build() makes views of the scene objects, runs the builder, which fills the per-primitive
 * arrays, adds triangle corners and visibility, and hands the tree to the subclass's
 * write_nodes(). write_tree() counts rows, sizes the arrays and then writes, so its parallel tasks
 * never resize shared storage. Order matters: the fill step reads mesh-local primitive indices,
 * which allocate_node_rows() turns into scene-wide ones at scene level while appending the
 * instanced meshes' hierarchies. refit() keeps the primitive order and redoes the corners before
 * the boxes.
 */
#include "bvh/bvh.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bvh/build.h"
#include "bvh/bvh_binary.h"
#include "bvh/bvh_wide.h"
#include "util/logging.h"
#include "util/task.h"

namespace vlt {

namespace {

// Both hooks are null until installed. They are atomic, so a thread that creates or builds a
// hierarchy can read them while another installs one.
std::atomic<BVH::Factory> bvh_factory{nullptr};
std::atomic<BVH::ViewMaker> bvh_view_maker{nullptr};

// Primitives per task of the array fill.
constexpr size_t kFillChunk = 16384;
// How far ahead of the primitive being filled its index row and corners are
// fetched.
constexpr size_t kIndexAhead = 16;
// Shorter than kIndexAhead because fetching the corners reads the index row itself: that row was
// requested eight primitives earlier and has had time to arrive.
constexpr size_t kCornerAhead = 8;
// The layout cuts the tree at the first depth with this many inner nodes.
constexpr size_t kLayoutTasks = 128;

// Runs f(k) for every chunk k, on the workers when the scheduler runs.
template<typename F> void for_each_chunk(size_t chunks, const F &f) {
  // A single chunk stays on the caller, where a task would gain nothing; with zero chunks f is not
  // called. On the workers f runs for several k at once, so calls for different chunks must not
  // write the same elements.
  if (chunks > 1 && TaskScheduler::num_threads() > 0) {
    TaskPool pool;
    for (size_t k = 0; k < chunks; k++) {
      // f is captured by reference, which holds because wait_work() below returns before the
      // caller's f can go out of scope.
      pool.push([&f, k](int) { f(k); }, true);
    }
    pool.wait_work();
  } else {
    for (size_t k = 0; k < chunks; k++) {
      f(k);
    }
  }
}

}  // namespace

BVH *BVH::create(const BVHBuildParams &params, const BVHObjectList &views) {
  if (params.four_wide) {
    return new QBVH(params, views);
  }
  return new RegularBVH(params, views);
}

BVH *BVH::create(const BVHBuildParams &params, const vector<Object *> &objects) {
  // Loaded once, so the pointer tested is the one called even if set_factory() runs in between.
  const Factory factory = bvh_factory.load();
  if (factory != nullptr) {
    return factory(params, objects);
  }
  // The views start empty here; make_views() fills them from objects at the start of build() or
  // refit().
  BVH *bvh = create(params, BVHObjectList());
  bvh->objects = objects;
  return bvh;
}

BVH::Factory BVH::set_factory(Factory factory) { return bvh_factory.exchange(factory); }

void BVH::set_view_maker(ViewMaker maker) { bvh_view_maker.store(maker); }

// Remakes the views from objects on each build and refit, so moved geometry is picked up. With no
// objects, the views given at construction stay in use, and no view maker is needed. The views
// point at entries of mesh_views, a deque, whose elements keep their addresses while more are
// appended.
void BVH::make_views() {
  if (objects.empty()) {
    return;
  }
  const ViewMaker maker = bvh_view_maker.load();
  CHECK(maker != nullptr) << "no view maker for scene objects";
  views.clear();
  mesh_views.clear();
  maker(objects, views, mesh_views);
}

bool BVH::missing_mesh_hierarchy() const {
  if (!params.scene_level) {
    return false;
  }
  for (const BVHObjectView &object : views) {
    if (object.mesh->is_instanced && object.mesh->bvh == nullptr) {
      return true;
    }
  }
  return false;
}

void BVH::build(Progress &progress) {
  make_views();
  progress.set_substatus("Building BVH");
  // A mesh whose own build failed has none; merging would read through null.
  if (missing_mesh_hierarchy()) {
    progress.set_error("BVH of an instanced mesh is missing");
    return;
  }

  BVHNode *root;
  {
    // The builder lives in its own scope, so its reference lists and scratch memory are gone
    // before packing allocates more. The tree outlives it and belongs to this function from here
    // on.
    BVHBuild builder(views, pack.prim_type, pack.prim_index, pack.prim_object, params, progress);
    root = builder.run();
  }
  if (progress.get_cancel()) {
    // run() gives null when cancelled, but the cancel may also arrive just after a whole tree was
    // returned; then it still has to be deleted.
    if (root) {
      root->delete_subtree();
    }
    return;
  }

  progress.set_substatus("Packing BVH triangles and strands");
  fill_primitive_arrays();
  if (progress.get_cancel()) {
    root->delete_subtree();
    return;
  }

  progress.set_substatus("Packing BVH nodes");
  // The layout deletes the nodes as it writes them, while they are at hand.
  // Should it fail after it began deleting, the rest is left rather than
  // deleted twice.
  consume_tree = true;
  // Reset for each build: write_tree() sets it once deletion may begin, and both the handler and
  // the code after it use it to tell who still owns the nodes.
  tree_consumed = false;
  try {
    write_nodes(root);
  } catch (...) {
    consume_tree = false;
    if (!tree_consumed) {
      root->delete_subtree();
    }
    throw;
  }
  consume_tree = false;
  // Still false when write_nodes() did not go through write_tree(), as with the base class's empty
  // one; the whole tree is then deleted here.
  if (!tree_consumed) {
    root->delete_subtree_parallel();
  }
}

void BVH::refit(Progress &progress) {
  make_views();
  progress.set_substatus("Packing BVH primitives");
  fill_primitive_arrays();
  if (progress.get_cancel()) {
    return;
  }
  progress.set_substatus("Refitting BVH nodes");
  refit_tree();
}

// Looks the triangle up by its mesh-local index, so it must run before merge_mesh_hierarchies()
// adds the mesh's tri_offset to prim_index.
void BVH::copy_triangle_vertices(int prim, float4 out[3]) const {
  const BVHMeshView *mesh = views[size_t(pack.prim_object[prim])].mesh;
  const int *v = mesh->triangles + 3 * size_t(pack.prim_index[prim]);
  for (int j = 0; j < 3; j++) {
    const float3 p = mesh->verts[v[j]];
    out[j] = make_float4(p.x, p.y, p.z, 1.0f);
  }
}

// Chunks count their triangles first: each then writes its vertex rows at
// its prefix-summed offset, as the one-thread loop would.
void BVH::fill_primitive_arrays() {
  const size_t n = pack.prim_index.size();
  // Rounds up: 40000 primitives give 3 chunks, the last covering 32768 to 39999.
  const size_t chunks = (n + kFillChunk - 1) / kFillChunk;
  std::vector<size_t> first_triangle(chunks + 1, 0);
  for_each_chunk(chunks, [&](size_t c) {
    size_t count = 0;
    for (size_t i = c * kFillChunk; i < std::min(n, (c + 1) * kFillChunk); i++) {
      if (pack.prim_index[i] != -1 && (pack.prim_type[i] & PRIM_ALL_TRIANGLE)) {
        count++;
      }
    }
    // Chunk c stores its count one slot later, so the sum below turns slot c into the chunk's
    // first triangle and the last slot into the total. Counts 5, 0, 7 become 0, 5, 5, 12, which
    // sizes prim_tri_verts to 36 rows.
    first_triangle[c + 1] = count;
  });
  for (size_t c = 0; c < chunks; c++) {
    first_triangle[c + 1] += first_triangle[c];
  }
  pack.prim_tri_index.clear();
  pack.prim_tri_index.resize(n);
  bvh_advise_huge_pages(pack.prim_tri_index.data(), n * sizeof(int));
  pack.prim_tri_verts.clear();
  pack.prim_tri_verts.resize(3 * first_triangle[chunks]);
  bvh_advise_huge_pages(pack.prim_tri_verts.data(), pack.prim_tri_verts.size() * sizeof(float4));
  pack.prim_visibility.clear();
  pack.prim_visibility.resize(n);
  bvh_advise_huge_pages(pack.prim_visibility.data(), n * sizeof(uint));

#if defined(__SSE2__)
  // The corners are read in tree order, which on a scattered mesh is far
  // from mesh order: the index rows and then the corners are fetched ahead.
  auto triangle_row = [&](size_t i) -> const int * {
    // Instances and curves have no triangle row, and an index of -1 would point before the array,
    // so the fetch skips them.
    if (pack.prim_index[i] == -1 || !(pack.prim_type[i] & PRIM_ALL_TRIANGLE)) {
      return nullptr;
    }
    return views[size_t(pack.prim_object[i])].mesh->triangles + 3 * size_t(pack.prim_index[i]);
  };
#endif
  for_each_chunk(chunks, [&](size_t c) {
    // k is the number of triangles before primitive i in the whole list, so the row written is 3 *
    // k whichever thread runs the chunk.
    size_t k = first_triangle[c];
    const size_t end = std::min(n, (c + 1) * kFillChunk);
    for (size_t i = c * kFillChunk; i < end; i++) {
#if defined(__SSE2__)
      if (i + kIndexAhead < end) {
        if (const int *v = triangle_row(i + kIndexAhead)) {
          _mm_prefetch(reinterpret_cast<const char *>(v), _MM_HINT_T0);
        }
      }
      if (i + kCornerAhead < end) {
        if (const int *v = triangle_row(i + kCornerAhead)) {
          const float3 *verts = views[size_t(pack.prim_object[i + kCornerAhead])].mesh->verts;
          for (int j = 0; j < 3; j++) {
            _mm_prefetch(reinterpret_cast<const char *>(&verts[v[j]]), _MM_HINT_T0);
          }
        }
      }
#endif
      // An object instance has no geometry of its own here; its entries are still written, to keep
      // the arrays parallel to prim_index.
      if (pack.prim_index[i] == -1) {
        pack.prim_tri_index[i] = -1;
        pack.prim_visibility[i] = 0;
        continue;
      }
      const BVHObjectView &object = views[size_t(pack.prim_object[i])];
      if (pack.prim_type[i] & PRIM_ALL_TRIANGLE) {
        copy_triangle_vertices(int(i), &pack.prim_tri_verts[3 * k]);
        pack.prim_tri_index[i] = int(3 * k);
        k++;
      } else {
        pack.prim_tri_index[i] = -1;
      }
      pack.prim_visibility[i] = object.visibility;
      if (pack.prim_type[i] & PRIM_ALL_CURVE) {
        pack.prim_visibility[i] |= VISIBILITY_CURVE_BIT;
      }
    }
  });
}

// Node sizes differ within one array, so whoever steps through it must take each node's length
// from its first row. The oriented flag sits in the same word for both widths.
int bvh_node_rows(const int4 &first_row, bool four_wide) {
  const bool oriented = (first_row.x & VISIBILITY_ORIENTED_NODE_BIT) != 0;
  if (four_wide) {
    return oriented ? BVH_UNALIGNED_WIDE_NODE_ROWS : BVH_WIDE_NODE_ROWS;
  }
  return oriented ? BVH_UNALIGNED_NODE_ROWS : BVH_NODE_ROWS;
}

void BVH::allocate_node_rows(size_t node_rows, size_t leaf_rows) {
  pack.nodes.clear();
  pack.leaf_nodes.clear();
  if (params.scene_level) {
    merge_mesh_hierarchies(node_rows, leaf_rows);
  } else {
    pack.nodes.resize(node_rows);
    pack.leaf_nodes.resize(leaf_rows);
  }
  // Comes after the final resize, since the advice applies to the memory the arrays hold now.
  bvh_advise_huge_pages(pack.nodes.data(), pack.nodes.size() * sizeof(int4));
  bvh_advise_huge_pages(pack.leaf_nodes.data(), pack.leaf_nodes.size() * sizeof(int4));
}

// Needs the primitive arrays filled and still mesh-local, because it adds the offsets in place: a
// second run on the same arrays would shift them twice. The scene tree's own rows stay in front,
// where write_tree() fills them afterwards.
void BVH::merge_mesh_hierarchies(size_t node_rows, size_t leaf_rows) {
  const size_t num_prims = pack.prim_index.size();
  for_each_chunk((num_prims + kFillChunk - 1) / kFillChunk, [&](size_t c) {
    for (size_t i = c * kFillChunk; i < std::min(num_prims, (c + 1) * kFillChunk); i++) {
      if (pack.prim_index[i] == -1) {
        continue;
      }
      const BVHMeshView *mesh = views[size_t(pack.prim_object[i])].mesh;
      pack.prim_index[i] += int((pack.prim_type[i] & PRIM_ALL_CURVE) ? mesh->curve_offset : mesh->tri_offset);
    }
  });

  // The offsets mark where the current mesh's block starts and stay fixed while it is copied,
  // since its references are shifted by them; the write positions move with each entry.
  size_t prim_offset = num_prims, node_offset = node_rows, leaf_offset = leaf_rows;
  size_t prim_write = num_prims, vert_write = pack.prim_tri_verts.size();
  size_t node_write = node_rows, leaf_write = leaf_rows;
  pack.object_node.clear();

  // Used twice: first to count each shared mesh once when sizing, then, after the clear, to
  // remember the entry point of a mesh already copied.
  std::unordered_map<const BVHMeshView *, int> mesh_map;
  size_t prim_total = num_prims, vert_total = vert_write, node_total = node_rows, leaf_total = leaf_rows;
  for (const BVHObjectView &object : views) {
    const BVHMeshView *mesh = object.mesh;
    if (!mesh->is_instanced || mesh_map.count(mesh)) {
      continue;
    }
    CHECK(mesh->bvh != nullptr);
    const PackedBVHArrays &h = mesh->bvh->pack;
    prim_total += h.prim_index.size();
    vert_total += h.prim_tri_verts.size();
    node_total += h.nodes.size();
    leaf_total += h.leaf_nodes.size();
    mesh_map[mesh] = 0;
  }
  mesh_map.clear();

  // The arrays grow to their final size in one step, and the scene's own entries must survive at
  // the front.
  pack.prim_index.resize(prim_total);
  pack.prim_type.resize(prim_total);
  pack.prim_object.resize(prim_total);
  pack.prim_visibility.resize(prim_total);
  pack.prim_tri_index.resize(prim_total);
  pack.prim_tri_verts.resize(vert_total);
  pack.nodes.resize(node_total);
  pack.leaf_nodes.resize(leaf_total);
  pack.object_node.resize(views.size());

  const bool four_wide = params.four_wide;
  for (size_t o = 0; o < views.size(); o++) {
    const BVHMeshView *mesh = views[o].mesh;
    if (!mesh->is_instanced) {
      // The primitives of a mesh that is not instanced are in the scene tree itself, so there is
      // no separate hierarchy to enter.
      pack.object_node[o] = 0;
      continue;
    }
    const auto found = mesh_map.find(mesh);
    if (found != mesh_map.end()) {
      pack.object_node[o] = found->second;
      continue;
    }
    const PackedBVHArrays &h = mesh->bvh->pack;
    // A single-leaf hierarchy is entered through a complemented leaf index: with leaf_offset 10
    // the entry is ~10 = -11. Otherwise its root is at its row 0, which lands on node_offset.
    const int entry = h.root_index == -1 ? ~int(leaf_offset) : int(node_offset);
    pack.object_node[o] = entry;
    mesh_map[mesh] = entry;

    for (size_t i = 0; i < h.prim_index.size(); i++, prim_write++) {
      if (h.prim_type[i] & PRIM_ALL_CURVE) {
        pack.prim_index[prim_write] = h.prim_index[i] + int(mesh->curve_offset);
        pack.prim_tri_index[prim_write] = -1;
      } else {
        pack.prim_index[prim_write] = h.prim_index[i] + int(mesh->tri_offset);
        // vert_write moves on only after this loop, so here it is still the first corner row of
        // this mesh.
        pack.prim_tri_index[prim_write] = h.prim_tri_index[i] + int(vert_write);
      }
      pack.prim_type[prim_write] = h.prim_type[i];
      pack.prim_visibility[prim_write] = h.prim_visibility[i];
      // One copy serves all the objects that share the mesh, so no single object could be stored.
      pack.prim_object[prim_write] = 0;
    }

    // A mesh of curves alone has no corner rows, and then there is no element to take the address
    // of.
    if (!h.prim_tri_verts.empty()) {
      std::memcpy(&pack.prim_tri_verts[vert_write], h.prim_tri_verts.data(),
                  h.prim_tri_verts.size() * sizeof(float4));
      vert_write += h.prim_tri_verts.size();
    }

    for (size_t l = 0; l < h.leaf_nodes.size(); l++, leaf_write++) {
      int4 row = h.leaf_nodes[l];
      // x and y bound the leaf's primitive range, so both shift to where the mesh's primitives now
      // begin.
      row.x += int(prim_offset);
      row.y += int(prim_offset);
      pack.leaf_nodes[leaf_write] = row;
    }

    // Leaves are stored as ~index, and ~(l + offset) equals ~l - offset, so negative references
    // are lowered: leaf 3 is -4, and with leaf_offset 10 becomes -14 = ~13. Inner references are
    // plain rows and go up by node_offset.
    auto rebase = [&](int v) { return v < 0 ? v - int(leaf_offset) : v + int(node_offset); };
    size_t r = 0;
    while (r < h.nodes.size()) {
      const int rows = bvh_node_rows(h.nodes[r], four_wide);
      // A 4-wide node keeps its four child references in its last row. A binary node has two, in z
      // and w of its first row, whose x holds flags and must not be shifted.
      const int child_row = four_wide ? rows - 1 : 0;
      for (int j = 0; j < rows; j++) {
        int4 row = h.nodes[r + size_t(j)];
        if (j == child_row) {
          if (four_wide) {
            row.x = rebase(row.x);
            row.y = rebase(row.y);
          }
          row.z = rebase(row.z);
          row.w = rebase(row.w);
        }
        pack.nodes[node_write + size_t(j)] = row;
      }
      r += size_t(rows);
      node_write += size_t(rows);
    }

    node_offset += h.nodes.size();
    leaf_offset += h.leaf_nodes.size();
    prim_offset += h.prim_index.size();
  }
}

// Carries the cut from the counting walk to the writing walk. Both reach the cut nodes in the same
// order, so next pairs each one with its entry in below.
struct BVH::LayoutCut {
  // Inner nodes at the cut in walk order, with the rows and leaves below
  // each (the counting pass fills them).
  std::vector<PackStackEntry> entries;
  // Node rows, then leaves. A cut node's own rows are not included, since its parent's step has
  // already counted them.
  std::vector<std::pair<int, int>> below;
  size_t next = 0;
  TaskPool pool;
};

// Goes depth first with its own stack. Numbering must not depend on write, or the counted sizes
// and offsets would not fit the rows written.
void BVH::walk_layout(const PackStackEntry &e, int &next_node, int &next_leaf, bool write, int cut_depth,
                      LayoutCut *cut) {
  struct Item {
    PackStackEntry entry;
    int depth;
  };
  std::vector<Item> stack;
  stack.reserve(128);
  stack.push_back({e, 0});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const BVHNode *node = item.entry.node;
    if (node->is_leaf()) {
      if (write) {
        // The index was given out by the parent's step, so a leaf moves no counter.
        write_leaf(item.entry.index, static_cast<const LeafNode *>(node));
        if (consume_tree) {
          delete node;
        }
      }
      continue;
    }
    if (cut && item.depth == cut_depth) {
      if (!write) {
        cut->entries.push_back(item.entry);
        continue;
      }
      const size_t k = cut->next++;
      const PackStackEntry entry = item.entry;
      // Copied because the counters move on below, before the task may have run. The task gets no
      // cut, so it walks its subtree to the end.
      const int first_node = next_node, first_leaf = next_leaf;
      cut->pool.push([this, entry, first_node, first_leaf](int) {
        int n = first_node, l = first_leaf;
        walk_layout(entry, n, l, true, 0, nullptr);
      });
      // Moves past the subtree as if it had been walked here: with next_node at 40 and 30 rows
      // below the cut node, the task fills 40 to 69 and this walk continues at 70.
      next_node += cut->below[k].first;
      next_leaf += cut->below[k].second;
      continue;
    }
    const BVHNode *lane_nodes[4];
    const int num = node_lanes(node, lane_nodes);
    PackStackEntry lanes[4];
    // Children get their places before their rows exist, so the parent can be written at once. The
    // last lane pushed is popped first, and its whole subtree is numbered before the lane before
    // it.
    for (int i = 0; i < num; i++) {
      if (lane_nodes[i]->is_leaf()) {
        lanes[i] = {lane_nodes[i], next_leaf++};
      } else {
        lanes[i] = {lane_nodes[i], next_node};
        next_node += node_rows(lane_nodes[i]);
      }
      stack.push_back({lanes[i], item.depth + 1});
    }
    if (write) {
      write_inner_node(item.entry, lanes, num);
      if (consume_tree) {
        // With the node go the children its lanes skip (those of a 4-wide
        // node whose grandchildren are its lanes).
        for (int c = 0; c < node->num_children(); c++) {
          const BVHNode *child = node->child(c);
          if (std::find(lane_nodes, lane_nodes + num, child) == lane_nodes + num) {
            delete child;
          }
        }
        // The lanes are still on the stack, so this must free the node alone and not its children.
        delete node;
      }
    }
  }
}

// A leaf root has no node rows: the hierarchy is then leaf 0, with root_index -1. For other roots
// one walk counts, the arrays are sized, and a second walk writes.
void BVH::write_tree(const BVHNode *root) {
  if (root->is_leaf()) {
    allocate_node_rows(0, 1);
    write_leaf(0, static_cast<const LeafNode *>(root));
    pack.root_index = -1;
    if (consume_tree) {
      tree_consumed = true;
      delete root;
    }
    return;
  }

  // The first depth with enough inner nodes to share out, if any.
  int cut_depth = 0;
  // Expands the tree level by level through the lanes, the same steps walk_layout() takes, so
  // depth means the same in both. A tree that never gets that wide, or runs out of inner nodes
  // first, keeps cut_depth 0 and is walked whole on the caller.
  if (TaskScheduler::num_threads() > 0) {
    std::vector<const BVHNode *> level = {root}, next;
    for (int depth = 1; depth < 32 && !level.empty(); depth++) {
      next.clear();
      for (const BVHNode *node : level) {
        const BVHNode *lanes[4];
        const int num = node_lanes(node, lanes);
        for (int i = 0; i < num; i++) {
          if (!lanes[i]->is_leaf()) {
            next.push_back(lanes[i]);
          }
        }
      }
      level.swap(next);
      if (level.size() >= kLayoutTasks) {
        cut_depth = depth;
        break;
      }
    }
  }

  const PackStackEntry top = {root, 0};
  const int root_rows = node_rows(root);
  LayoutCut cut;
  LayoutCut *cuts = cut_depth > 0 ? &cut : nullptr;
  // Starts past the root's rows because a node's rows are counted by its parent's step, and the
  // root has none. The writing walk must start from the same values.
  int num_rows = root_rows, num_leaves = 0;
  walk_layout(top, num_rows, num_leaves, false, cut_depth, cuts);
  if (cuts) {
    cut.below.resize(cut.entries.size());
    for_each_chunk(cut.entries.size(), [&](size_t k) {
      // Each subtree is counted from zero, which makes its totals independent of its place and the
      // counts free to run in parallel.
      int n = 0, l = 0;
      walk_layout(cut.entries[k], n, l, false, 0, nullptr);
      cut.below[k] = {n, l};
    });
    for (const std::pair<int, int> &b : cut.below) {
      num_rows += b.first;
      num_leaves += b.second;
    }
  }

  allocate_node_rows(size_t(num_rows), size_t(num_leaves));
  int next_node = root_rows, next_leaf = 0;
  // Set only after the allocation: if that throws, no node has been deleted yet and build() can
  // still delete the whole tree.
  tree_consumed = consume_tree;
  walk_layout(top, next_node, next_leaf, true, cut_depth, cuts);
  if (cuts) {
    // The tasks use this object and the cut, so they must finish before either goes away or the
    // arrays are read.
    cut.pool.wait_work();
  }
  pack.root_index = 0;
}

void BVH::write_leaf(int index, const LeafNode *leaf) {
  BvhLeaf row = {0, 0, 0, 0};
  // A leaf holding one object instance is marked by a complemented first: primitive 5 gives first
  // -6 and end 0. Other leaves keep their range [first, end).
  if (leaf->num_primitives() == 1 && pack.prim_index[size_t(leaf->first)] == -1) {
    row.first = ~leaf->first;
    row.end = 0;
  } else {
    row.first = leaf->first;
    row.end = leaf->end;
  }
  row.visibility = leaf->visibility;
  // An empty leaf keeps type 0, since its first need not name a primitive.
  if (leaf->num_primitives() > 0) {
    row.type = pack.prim_type[size_t(leaf->first)];
  }
  std::memcpy(&pack.leaf_nodes[size_t(index)], &row, sizeof(row));
}

// Adds to what box and visibility already hold, so a caller can gather several leaves; the row
// itself gets only this leaf's visibility.
void BVH::refit_leaf(int index, BoundBox &box, uint &visibility) {
  BvhLeaf row;
  std::memcpy(&row, &pack.leaf_nodes[size_t(index)], sizeof(row));
  uint leaf_visibility = 0;
  for (int p = row.first; p < row.end; p++) {
    const BVHObjectView &object = views[size_t(pack.prim_object[size_t(p)])];
    const BVHMeshView *mesh = object.mesh;
    const int prim = pack.prim_index[size_t(p)];
    const int type = pack.prim_type[size_t(p)];
    if (prim == -1) {
      box.grow(object.bounds.min);
      box.grow(object.bounds.max);
    } else if (type & PRIM_ALL_CURVE) {
      // At scene level the merge made the index scene-wide, so the mesh's offset comes off again:
      // index 107 with curve_offset 100 is curve 7 of its mesh.
      const size_t c = size_t(prim) - (params.scene_level ? mesh->curve_offset : 0);
      // The segment number is kept above the low 16 bits of the type: (3 << 16) plus flags gives
      // 3.
      const int segment = type >> 16;
      mesh->grow_curve_segment_bounds(mesh->curve_keys, c, segment, box);
      if (mesh->motion_curve_keys) {
        // The motion keys hold one block of num_curve_keys for each step besides the one in
        // curve_keys, already added above: 3 motion steps mean 2 blocks. The box must cover them
        // all, or a moving curve could leave it.
        for (int s = 0; s < mesh->motion_steps - 1; s++) {
          mesh->grow_curve_segment_bounds(mesh->motion_curve_keys + size_t(s) * mesh->num_curve_keys, c, segment,
                                          box);
        }
      }
      leaf_visibility |= VISIBILITY_CURVE_BIT;
    } else {
      const size_t t = size_t(prim) - (params.scene_level ? mesh->tri_offset : 0);
      mesh->grow_triangle_bounds(mesh->verts, t, box);
      if (mesh->motion_verts) {
        for (int s = 0; s < mesh->motion_steps - 1; s++) {
          mesh->grow_triangle_bounds(mesh->motion_verts + size_t(s) * mesh->num_verts, t, box);
        }
      }
    }
    leaf_visibility |= object.visibility;
  }
  row.visibility = leaf_visibility;
  std::memcpy(&pack.leaf_nodes[size_t(index)], &row, sizeof(row));
  visibility |= leaf_visibility;
}

}  // namespace vlt
