#ifndef LUMO_CONNECTED_COMPONENTS_H
#define LUMO_CONNECTED_COMPONENTS_H

// Connected pieces of surface. Two triangles are connected when they share
// a corner vertex, where a vertex is its position together with its normal
// rounded to two decimals: the two sides of a texture seam are one vertex,
// the two sides of a hard edge are not.
//
// Output order: components in order of their first triangle, triangles in
// input order.

#include <cstdint>
#include <vector>

#include "lumo/scene.h"

namespace lumo {

using TriangleList = std::vector<Triangle *>;

// Dense vertex ids of one mesh: equal ids for equal (position, rounded
// normal) keys.
class VertexIdMap {
 public:
  explicit VertexIdMap(const Mesh &mesh);
  int32_t id(int32_t vertex_index) const { return ids_[vertex_index]; }
  int32_t count() const { return count_; }

 private:
  std::vector<int32_t> ids_;
  int32_t count_ = 0;
};

// Union-find over the vertex ids of one mesh, reusable for many subsets of
// its triangles at a cost proportional to the subset.
class ComponentFinder {
 public:
  explicit ComponentFinder(const VertexIdMap *ids);
  void Compute(const TriangleList &triangles, std::vector<TriangleList> *components);

 private:
  int32_t Find(int32_t i);
  void Union(int32_t a, int32_t b);
  int32_t Local(int32_t global);

  const VertexIdMap *ids_;
  std::vector<int32_t> local_;  // global id -> local id, -1 when untouched
  std::vector<int32_t> touched_;
  std::vector<int32_t> parent_;
  std::vector<int32_t> rank_;
  std::vector<int32_t> slot_;  // local root -> output list, -1 when none
  int32_t count_ = 0;
};

// All triangles of one call belong to one mesh.
void ComputeConnectedComponents(const TriangleList &triangles,
                                std::vector<TriangleList> *components);
void ComputeConnectedComponents(std::vector<Triangle> &triangles,
                                std::vector<TriangleList> *components);

}  // namespace lumo

#endif  // LUMO_CONNECTED_COMPONENTS_H
