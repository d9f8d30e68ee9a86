#ifndef BVH_BVH_H
#define BVH_BVH_H

// The packed hierarchy the kernel traverses: one per mesh that needs its own
// and one for the whole scene, which merges those into its arrays. The
// binary and 4-wide subclasses lay out the build tree and refit the rows.

#include <deque>

#include "bvh/node.h"
#include "bvh/params.h"
#include "util/array.h"
#include "util/progress.h"
#include "util/types.h"
#include "util/vector.h"

namespace vlt {

// The host side of one hierarchy; the first nine arrays go to the device
// bit for bit under "__" + their names.
struct PackedBVHArrays {
  array<int4> nodes;
  array<int4> leaf_nodes;
  // Per object: where traversal enters its mesh's own hierarchy.
  array<int> object_node;
  // Per primitive: first row of its triangle in prim_tri_verts, else -1.
  array<int> prim_tri_index;
  array<float4> prim_tri_verts;
  array<int> prim_type;
  array<uint> prim_visibility;
  // -1 for an object instance.
  array<int> prim_index;
  array<int> prim_object;
  // 0 for an inner root, -1 when the hierarchy is the single leaf 0.
  int root_index = 0;
};

class Object;

// A build node with its first node row (inner) or leaf index (leaf).
struct PackStackEntry {
  const BVHNode *node;
  int index;
};

// The reference a parent stores for the entry.
inline int bvh_encoded_index(const PackStackEntry &e) { return e.node->is_leaf() ? ~e.index : e.index; }

class BVH {
 public:
  typedef BVH *(*Factory)(const BVHBuildParams &params, const vector<Object *> &objects);
  // Fills the builder's views of scene objects, one mesh view per distinct
  // mesh (views of the same mesh share it); the scene layer installs it,
  // since only it knows objects and meshes.
  typedef void (*ViewMaker)(const vector<Object *> &objects, BVHObjectList &views,
                            std::deque<BVHMeshView> &mesh_views);

  // Through the installed factory, else the packed layout params ask for.
  static BVH *create(const BVHBuildParams &params, const vector<Object *> &objects);
  // A QBVH when params.four_wide is set, else a RegularBVH, over views.
  static BVH *create(const BVHBuildParams &params, const BVHObjectList &views);
  // Returns the previous factory, so that tests can put it back.
  static Factory set_factory(Factory factory);
  static void set_view_maker(ViewMaker maker);

  BVH(const BVHBuildParams &params_, const vector<Object *> &objects_) : params(params_), objects(objects_) {}
  virtual ~BVH() = default;
  BVH(const BVH &) = delete;
  BVH &operator=(const BVH &) = delete;

  // Builds the tree and fills every array. A scene hierarchy whose instanced
  // mesh has no hierarchy of its own fails with a progress error instead.
  virtual void build(Progress &progress);
  // For a built mesh hierarchy whose geometry moved but whose primitive
  // lists did not: replace objects (or views) first.
  virtual void refit(Progress &progress);

  void fill_primitive_arrays();
  void copy_triangle_vertices(int prim, float4 out[3]) const;
  // Scene level: sizes the arrays for the scene tree's own rows, then
  // appends every distinct instanced mesh's hierarchy after them.
  void merge_mesh_hierarchies(size_t node_rows, size_t leaf_rows);
  // Empties the node and leaf arrays and sizes them for the tree's own rows
  // (at scene level with every instanced mesh's hierarchy appended).
  void allocate_node_rows(size_t node_rows, size_t leaf_rows);

  // Lays out the build tree from its root; the tree stays the caller's
  // (build() lets write_tree delete it on the way).
  virtual void write_nodes(const BVHNode *root) {}
  // The walk both layouts share: sizes the node and leaf arrays and writes
  // every row. A popped inner node numbers its lanes in order (leaves from
  // one counter, node rows from another) and pushes them, so the rows below
  // a node form one run of each counter: with the scheduler running, the
  // subtrees below a cut are laid out on the workers at offsets counted
  // first, which gives the rows of the one-thread walk.
  void write_tree(const BVHNode *root);
  // Recomputes the boxes and visibility of the packed rows in place.
  virtual void refit_tree() {}

  BVHBuildParams params;
  vector<Object *> objects;
  // What the build reads; made from objects when those are given.
  BVHObjectList views;
  PackedBVHArrays pack;

 protected:
  BVH(const BVHBuildParams &params_, const BVHObjectList &views_) : params(params_), views(views_) {}

  // The layout's shape for write_tree: the nodes an inner node's rows refer
  // to, in lane order (returns their count, at most 4), its row count, and
  // the writer of its rows.
  virtual int node_lanes(const BVHNode *node, const BVHNode *lanes[4]) const { return 0; }
  virtual int node_rows(const BVHNode *node) const { return 0; }
  virtual void write_inner_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) {}

  // The leaf row, the same in both layouts.
  void write_leaf(int index, const LeafNode *leaf);
  // Grows box and visibility over leaf index's primitives and rewrites its
  // row with the new visibility.
  void refit_leaf(int index, BoundBox &box, uint &visibility);
  // Scene level: an instanced mesh of the object list has no hierarchy.
  bool missing_mesh_hierarchy() const;

 private:
  void make_views();
  struct LayoutCut;
  // The walk from e (its own row written by its parent's step) with the
  // counters at the next free row and leaf; inner nodes at cut_depth lanes
  // below e are handed to cut instead of being expanded. Without write only
  // the counters move.
  void walk_layout(const PackStackEntry &e, int &next_node, int &next_leaf, bool write, int cut_depth,
                   LayoutCut *cut);

  std::deque<BVHMeshView> mesh_views;
  // Set by build() around write_nodes: write_tree then deletes every node
  // once its rows are written, and notes that it began to.
  bool consume_tree = false;
  bool tree_consumed = false;
};

// Rows of the node at row, read from its first word.
int bvh_node_rows(const int4 &first_row, bool four_wide);

}  // namespace vlt

#endif  // BVH_BVH_H
