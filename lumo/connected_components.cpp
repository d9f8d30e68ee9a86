/*
 * Splits a mesh's triangles into pieces joined by shared corners. VertexIdMap first gives vertices
 * with equal keys one dense id through a temporary hash table. ComponentFinder then unions the
 * corner ids of each triangle and collects the triangles by set root. Compute resets its per-call
 * state, so one finder serves many subsets, but the id map it points to must outlive it.
 */
#include "lumo/connected_components.h"

#include <cmath>
#include <cstring>

namespace lumo {
namespace {

struct VertexKey {
  float v[6];  // position, rounded normal

  // Float comparison: 0 equals -0 and NaN equals nothing.
  bool operator==(const VertexKey &o) const {
    // A vertex with a NaN coordinate does not even match itself, so it gets an id of its own.
    for (int k = 0; k < 6; ++k)
      if (!(v[k] == o.v[k])) return false;
    return true;
  }
};

// 0.698 and 0.704 both become 0.70, while 0.706 becomes 0.71: close values on two sides of a
// rounding step stay apart.
float RoundNormal(float c) { return std::round(c * 100.0f) * 0.01f; }

// A vertex beyond the end of normals_ gets a zero normal, so a mesh without normals is joined by
// position alone.
VertexKey MakeKey(const Mesh &mesh, int32_t vertex) {
  const vlt::float3 p = mesh.vertices_[vertex];
  const vlt::float3 n = static_cast<size_t>(vertex) < mesh.normals_.size()
                            ? mesh.normals_[vertex]
                            : vlt::make_float3(0.0f, 0.0f, 0.0f);
  return {{p.x, p.y, p.z, RoundNormal(n.x), RoundNormal(n.y), RoundNormal(n.z)}};
}

// Spreads the keys only; no result depends on it.
uint64_t HashKey(const VertexKey &key) {
  uint64_t h = 1469598103934665603ull;
  for (float f : key.v) {
    f += 0.0f;  // -0 hashes like 0
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    h = (h ^ bits) * 1099511628211ull;
    // The slot index uses only the low bits and multiplication carries bits upward, so high bits
    // are folded back down.
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

VertexIdMap::VertexIdMap(const Mesh &mesh) {
  const size_t n = mesh.vertices_.size();
  ids_.assign(n, -1);
  // A power of two, so that a mask can wrap the index, and at least 2n, so that probing always
  // meets an empty slot: 100 vertices get 256.
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  // Open addressing; a slot holds the first vertex with that key, and ids
  // are given in vertex order.
  std::vector<int32_t> slots(capacity, -1);
  std::vector<VertexKey> keys(n);
  for (size_t v = 0; v < n; ++v) {
    keys[v] = MakeKey(mesh, static_cast<int32_t>(v));
    size_t s = HashKey(keys[v]) & (capacity - 1);
    while (true) {
      const int32_t other = slots[s];
      if (other < 0) {
        slots[s] = static_cast<int32_t>(v);
        // Vertices with keys A, B, A get ids 0, 1, 0, and count_ ends at 2.
        ids_[v] = count_++;
        break;
      }
      if (keys[other] == keys[v]) {
        ids_[v] = ids_[other];
        break;
      }
      s = (s + 1) & (capacity - 1);
    }
  }
}

ComponentFinder::ComponentFinder(const VertexIdMap *ids)
    : ids_(ids), local_(static_cast<size_t>(ids->count()), -1) {}

int32_t ComponentFinder::Local(int32_t global) {
  int32_t &l = local_[global];
  if (l < 0) {
    l = static_cast<int32_t>(parent_.size());
    touched_.push_back(global);
    parent_.push_back(l);
    rank_.push_back(0);
    ++count_;
  }
  return l;
}

int32_t ComponentFinder::Find(int32_t i) {
  int32_t root = i;
  while (parent_[root] != root) root = parent_[root];
  // Second pass: points the nodes on the path straight at the root, which shortens later searches.
  while (parent_[i] != root) {
    const int32_t next = parent_[i];
    parent_[i] = root;
    i = next;
  }
  return root;
}

void ComponentFinder::Union(int32_t a, int32_t b) {
  a = Find(a);
  b = Find(b);
  if (a == b) return;
  if (rank_[a] < rank_[b]) {
    parent_[a] = b;
  } else if (rank_[a] > rank_[b]) {
    parent_[b] = a;
  } else {
    parent_[b] = a;
    ++rank_[a];
  }
  --count_;
}

void ComponentFinder::Compute(const TriangleList &triangles,
                              std::vector<TriangleList> *components) {
  components->clear();
  if (triangles.empty()) return;
  count_ = 0;
  for (const Triangle *t : triangles) {
    const int32_t c0 = Local(ids_->id(t->v_[0]));
    const int32_t c1 = Local(ids_->id(t->v_[1]));
    const int32_t c2 = Local(ids_->id(t->v_[2]));
    Union(c0, c1);
    Union(c1, c2);
  }
  if (count_ == 1) {
    components->push_back(triangles);
  } else {
    slot_.assign(parent_.size(), -1);
    for (Triangle *t : triangles) {
      const int32_t root = Find(local_[ids_->id(t->v_[0])]);
      if (slot_[root] < 0) {
        // Roots 4, 1, 4 give lists 0, 1, 0: numbering by first appearance keeps the output in
        // input order.
        slot_[root] = static_cast<int32_t>(components->size());
        components->emplace_back();
      }
      (*components)[slot_[root]].push_back(t);
    }
  }
  // Must run before touched_ is cleared. A leftover local id would index the emptied parent_ on
  // the next call; resetting just these entries keeps the cost tied to the subset.
  for (int32_t g : touched_) local_[g] = -1;
  touched_.clear();
  parent_.clear();
  rank_.clear();
}

void ComputeConnectedComponents(const TriangleList &triangles,
                                std::vector<TriangleList> *components) {
  components->clear();
  if (triangles.empty()) return;
  const VertexIdMap ids(*triangles[0]->mesh_);
  ComponentFinder finder(&ids);
  finder.Compute(triangles, components);
}

void ComputeConnectedComponents(std::vector<Triangle> &triangles,
                                std::vector<TriangleList> *components) {
  TriangleList list;
  list.reserve(triangles.size());
  // The components point into the caller's vector, so they go stale if it reallocates.
  for (Triangle &t : triangles) list.push_back(&t);
  ComputeConnectedComponents(list, components);
}

}  // namespace lumo
