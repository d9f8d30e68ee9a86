/*
 * Generates triangle meshes, places them as scene objects, builds a hierarchy over them and points
 * a kernel context at the result. A mesh is made first, SceneObject entries refer to it by
 * pointer, and the RayScene constructor does the building: first the hierarchies of instanced
 * meshes, then the scene level that refers to them, then the object and shader tables. bind()
 * afterwards passes pointers to those arrays and sets the matching constants. The meshes stay with
 * the caller and must outlive the scene, and the scene must outlive its use through a context.
 */
#ifndef TESTS_COMMON_RAY_SCENES_H
#define TESTS_COMMON_RAY_SCENES_H

// Generated meshes and small scenes packed into the kernel's hierarchy
// arrays, for the traversal tests and the ray benchmark. A scene owns every
// array it binds into a kernel context.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "bvh/bvh.h"
#include "kernel/cpu/kernel_cpu.h"
#include "util/progress.h"
#include "util/transform.h"

namespace ray_scenes {

using vlt::float3;
using vlt::make_float3;

// A ray with no differentials at mid-shutter.
inline vlt::KernelRay MakeRay(float3 P, float3 D, float t = 3.4028235e38f) {
  vlt::KernelRay ray;
  // Gives each field not assigned below a fixed value instead of whatever the stack held.
  std::memset(&ray, 0, sizeof(ray));
  ray.P = P;
  ray.D = D;
  // The default length is the largest finite float, so a ray made without t is unbounded in
  // practice.
  ray.t = t;
  ray.time = 0.5f;
  return ray;
}

// Indexed triangles: tris holds three indices into verts per triangle, so its length must stay a
// multiple of three.
struct RayMesh {
  std::vector<float3> verts;
  std::vector<int> tris;

  size_t num_triangles() const { return tris.size() / 3; }
  void add_triangle(float3 a, float3 b, float3 c) {
    // Read before the insert, so it is the index of the first new corner. Corners are not merged
    // with existing vertices, even equal ones.
    const int base = int(verts.size());
    verts.insert(verts.end(), {a, b, c});
    tris.insert(tris.end(), {base, base + 1, base + 2});
  }
  // Corners a, b, c, d in order around the quad, split along a-c.
  void add_quad(float3 a, float3 b, float3 c, float3 d) {
    // On a mesh that already has 4 vertices, base is 4 and the triangles are 4 5 6 and 4 6 7.
    const int base = int(verts.size());
    verts.insert(verts.end(), {a, b, c, d});
    tris.insert(tris.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
};

// Unit icosphere, every triangle split into four per level; shared
// vertices are shared indices, so the mesh is closed.
inline RayMesh Icosphere(int levels) {
  // Level 0 has 12 vertices and 20 triangles, level 1 has 42 and 80, level 2 has 162 and 320.
  RayMesh m;
  // The golden ratio: with it the twelve corners below form a regular icosahedron, which
  // normalizing puts on the unit sphere.
  const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  const float base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                             {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  for (const auto &v : base) {
    m.verts.push_back(vlt::normalize(make_float3(v[0], v[1], v[2])));
  }
  m.tris = {0, 11, 5, 0, 5,  1,  0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7,
            6, 7, 1, 8, 3, 9,  4,  3, 4, 2, 3, 2,  6,  3, 6,  8,  3, 8, 9, 4, 9,  5,  2,  4,  11, 6,  2,
            10, 8, 6, 7, 9, 8, 1};
  for (int l = 0; l < levels; l++) {
    // Maps an edge, smaller index first, to its midpoint. The two triangles at an edge walk it in
    // opposite directions, so the ordered key is what makes them share one vertex.
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      const std::pair<int, int> key(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end()) {
        return it->second;
      }
      m.verts.push_back(vlt::normalize(m.verts[size_t(a)] + m.verts[size_t(b)]));
      return mid[key] = int(m.verts.size()) - 1;
    };
    std::vector<int> next;
    for (size_t i = 0; i < m.tris.size(); i += 3) {
      const int a = m.tris[i], b = m.tris[i + 1], c = m.tris[i + 2];
      const int ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
      // Three corner triangles and the middle one, each with the winding of the triangle it
      // replaces.
      next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    m.tris.swap(next);
  }
  return m;
}

// An icosphere whose vertices move along the normal by a smooth bump plus
// noise of the given amplitude; still closed.
inline RayMesh DisplacedSphere(int levels, float amplitude, uint32_t seed) {
  RayMesh m = Icosphere(levels);
  // One seed repeats one mesh under the same standard library; the engine's sequence is
  // standardized, the distribution's mapping to floats is not.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-amplitude, amplitude);
  for (float3 &v : m.verts) {
    const float bump = 0.1f * std::sin(5.0f * v.x) * std::cos(4.0f * v.y + v.z);
    // On a unit sphere the position is also the normal, so scaling moves the vertex along it. The
    // factor lies within 0.9 - amplitude and 1.1 + amplitude, so an amplitude below 0.9 keeps it
    // positive. A shared vertex draws noise once, which keeps its triangles joined.
    v = v * (1.0f + bump + noise(rng));
  }
  return m;
}

// The cube [-1, 1]^3 with each face split into n x n quads of two
// triangles, edge vertices shared between faces.
inline RayMesh SplitCube(int n) {
  RayMesh m;
  // Keyed by integer grid position, so vertices on cube edges are found again without comparing
  // floats. For n = 2 this leaves 26 vertices for 48 triangles.
  std::map<std::tuple<int, int, int>, int> index;
  auto vertex = [&](int i, int j, int k) {
    const auto key = std::make_tuple(i, j, k);
    auto it = index.find(key);
    if (it != index.end()) {
      return it->second;
    }
    m.verts.push_back(make_float3(-1.0f + 2.0f * float(i) / float(n), -1.0f + 2.0f * float(j) / float(n),
                                  -1.0f + 2.0f * float(k) / float(n)));
    return index[key] = int(m.verts.size()) - 1;
  };
  for (int axis = 0; axis < 3; axis++) {
    // Takes just the values 0 and n, the two opposite faces; n must be at least 1 for the loop to
    // advance.
    for (int side = 0; side <= n; side += n) {
      for (int a = 0; a < n; a++) {
        for (int b = 0; b < n; b++) {
          int c[4][3];
          const int uv[4][2] = {{a, b}, {a + 1, b}, {a + 1, b + 1}, {a, b + 1}};
          for (int q = 0; q < 4; q++) {
            // The face fixes one coordinate and a, b run along the next two in cyclic order: for
            // axis 1, a goes to z and b to x.
            c[q][axis] = side;
            c[q][(axis + 1) % 3] = uv[q][0];
            c[q][(axis + 2) % 3] = uv[q][1];
          }
          int v[4];
          for (int q = 0; q < 4; q++) {
            v[q] = vertex(c[q][0], c[q][1], c[q][2]);
          }
          m.tris.insert(m.tris.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
        }
      }
    }
  }
  return m;
}

// One placement of a mesh. The pointer also serves as the mesh's identity: two objects with the
// same pointer share one stored mesh.
struct SceneObject {
  const RayMesh *mesh;
  vlt::Transform tfm = vlt::transform_identity();
  uint32_t visibility = ~0u;
  // Entered through its own hierarchy; otherwise its vertices are stored
  // in world space (the transform applied).
  bool instanced = false;
  // Index into the scene's shaders (flag words below).
  int shader = 0;
  // Only sets the volume bit in the object's flags; it does not change the shader.
  bool has_volume = false;
};

// Flag words of "__shader_flag" for shader 0 (opaque) and 1 (lets
// transparent shadows through).
constexpr uint32_t kOpaqueShader = 0, kTransparentShader = 1;

// Everything is built in the constructor and only read afterwards, so a scene can be bound
// repeatedly.
class RayScene {
 public:
  RayScene(const std::vector<SceneObject> &objects, bool four_wide) : objects_(objects), four_wide_(four_wide) {
    // Meshes in first-use order; an instanced mesh gets its own hierarchy.
    std::map<const RayMesh *, size_t> mesh_index;
    for (const SceneObject &o : objects_) {
      // The first object of a mesh decides its instanced flag, its shader and, when not instanced,
      // the transform of its stored vertices. Objects sharing a mesh must therefore agree on
      // these.
      if (mesh_index.count(o.mesh)) {
        continue;
      }
      mesh_index[o.mesh] = meshes_.size();
      meshes_.emplace_back();
      Mesh &m = meshes_.back();
      m.source = o.mesh;
      m.instanced = o.instanced;
      // Triangles are numbered across all meshes: after a mesh of 20 triangles, the next one
      // starts at 20.
      m.tri_offset = num_triangles_;
      num_triangles_ += o.mesh->num_triangles();
      m.shader = o.shader;
      if (!o.instanced) {
        m.world.resize(o.mesh->verts.size());
        for (size_t v = 0; v < m.world.size(); v++) {
          m.world[v] = vlt::transform_point(o.tfm, o.mesh->verts[v]);
        }
      }
    }
    for (Mesh &m : meshes_) {
      m.view.verts = m.instanced ? m.source->verts.data() : m.world.data();
      m.view.num_verts = m.source->verts.size();
      m.view.triangles = m.source->tris.data();
      m.view.num_triangles = m.source->num_triangles();
      m.view.is_instanced = m.instanced;
      m.view.tri_offset = m.tri_offset;
      if (m.instanced) {
        // Spatial splits can put one triangle into several leaves, so this hierarchy may have more
        // primitive slots than the mesh has triangles.
        vlt::BVHBuildParams params;
        params.four_wide = four_wide;
        params.spatial_splits = true;
        vlt::BVHObjectView self;
        self.mesh = &m.view;
        for (const float3 &v : m.source->verts) {
          self.bounds.grow(v);
        }
        m.bvh.reset(vlt::BVH::create(params, vlt::BVHObjectList{self}));
        vlt::Progress progress;
        m.bvh->build(progress);
        // Set before the scene-level build below, which reaches the mesh's finished hierarchy
        // through this view.
        m.view.bvh = m.bvh.get();
      }
    }
    vlt::BVHObjectList views;
    for (const SceneObject &o : objects_) {
      const Mesh &m = meshes_[mesh_index[o.mesh]];
      vlt::BVHObjectView view;
      view.mesh = &m.view;
      view.visibility = o.visibility;
      // An instanced mesh is stored in its own space, so its world bounds come from transforming
      // each vertex here. The other vertices already include the transform, and applying it again
      // would place them wrongly.
      if (o.instanced) {
        view.tfm = o.tfm;
        for (const float3 &v : o.mesh->verts) {
          view.bounds.grow(vlt::transform_point(o.tfm, v));
        }
      }
      else {
        for (const float3 &v : m.world) {
          view.bounds.grow(v);
        }
      }
      bounds_.grow(view.bounds);
      views.push_back(view);
    }
    vlt::BVHBuildParams params;
    params.scene_level = true;
    params.four_wide = four_wide;
    bvh_.reset(vlt::BVH::create(params, views));
    vlt::Progress progress;
    bvh_->build(progress);

    // Each object has OBJECT_RECORD_ROWS rows: the transform in rows 0 to 2, its inverse in rows 4
    // to 6, the rest zero. The transform must be invertible.
    records_.assign(OBJECT_RECORD_ROWS * objects_.size(), vlt::make_float4(0.0f, 0.0f, 0.0f, 0.0f));
    object_flag_.assign(objects_.size(), 0u);
    for (size_t i = 0; i < objects_.size(); i++) {
      const vlt::Transform &t = objects_[i].tfm;
      const vlt::Transform inv = vlt::transform_inverse(t);
      vlt::float4 *row = &records_[OBJECT_RECORD_ROWS * i];
      row[0] = t.x;
      row[1] = t.y;
      row[2] = t.z;
      row[4] = inv.x;
      row[5] = inv.y;
      row[6] = inv.z;
      if (!objects_[i].instanced) {
        object_flag_[i] = OBJECT_FLAG_TRANSFORM_APPLIED;
      }
      if (objects_[i].has_volume) {
        object_flag_[i] |= OBJECT_FLAG_HAS_VOLUME;
      }
    }
    // The extra entry keeps the array non-empty for a scene without triangles.
    tri_shader_.assign(num_triangles_ + 1, 0u);
    for (const Mesh &m : meshes_) {
      for (size_t t = 0; t < m.source->num_triangles(); t++) {
        // The index shares the word with the fixed high bits, so it must stay below 0x20000000;
        // shader 1 gives 0x60000001.
        tri_shader_[m.tri_offset + t] = 0x60000000u | uint32_t(m.shader);
      }
    }
    // Two words per shader: entries 0 and 1 belong to shader 0, entries 2 and 3 to shader 1.
    shader_flag_ = {0u, 0u, 0x2000u, 0u};
    curves_.assign(1, vlt::make_float4(0.0f, 0.0f, 0.0f, 0.0f));
  }

  const vlt::PackedBVHArrays &pack() const { return bvh_->pack; }
  const vlt::BoundBox &bounds() const { return bounds_; }
  bool four_wide() const { return four_wide_; }
  bool has_instances() const {
    for (const SceneObject &o : objects_) {
      if (o.instanced) {
        return true;
      }
    }
    return false;
  }
  const std::vector<SceneObject> &objects() const { return objects_; }
  // The primitive slots of object o's triangles, in the order of its mesh.
  std::vector<int> object_prims(size_t o) const {
    std::vector<int> prims;
    const vlt::PackedBVHArrays &p = pack();
    const size_t first = mesh_first_tri(objects_[o].mesh);
    const bool instanced = objects_[o].instanced;
    const size_t scene_prims = scene_level_prims();
    for (size_t i = 0; i < p.prim_index.size(); i++) {
      // The sign is tested before the cast to size_t below, where a negative index would become a
      // huge one.
      if (p.prim_index[i] < 0 || (p.prim_type[i] & PRIM_ALL_TRIANGLE) == 0) {
        continue;
      }
      const size_t tri = size_t(p.prim_index[i]);
      const bool in_mesh = tri >= first && tri < first + objects_[o].mesh->num_triangles();
      const bool instanced_slot = i >= scene_prims;
      // An instanced hierarchy is stored once for all its objects, so the slot's object is not
      // compared there, and two instances of a mesh give the same slots. Slots come out in
      // increasing order.
      if (in_mesh && instanced_slot == instanced && (instanced || p.prim_object[i] == int(o))) {
        prims.push_back(int(i));
      }
    }
    return prims;
  }

  void bind(vlt::KernelContext &kg) const {
    const vlt::PackedBVHArrays &p = pack();
    // Inside this function the lambda hides the member of the same name. n counts elements, not
    // bytes.
    auto bind = [&](const char *name, const void *data, size_t n) {
      vlt::bind_kernel_array(kg, name, const_cast<void *>(data), int(n), 0, 0, 0, 0);
    };
    bind("__bvh_nodes", p.nodes.data(), p.nodes.size());
    bind("__bvh_leaf_nodes", p.leaf_nodes.data(), p.leaf_nodes.size());
    bind("__prim_tri_verts", p.prim_tri_verts.data(), p.prim_tri_verts.size());
    bind("__prim_tri_index", p.prim_tri_index.data(), p.prim_tri_index.size());
    bind("__prim_type", p.prim_type.data(), p.prim_type.size());
    bind("__prim_visibility", p.prim_visibility.data(), p.prim_visibility.size());
    bind("__prim_index", p.prim_index.data(), p.prim_index.size());
    bind("__prim_object", p.prim_object.data(), p.prim_object.size());
    bind("__object_node", p.object_node.data(), p.object_node.size());
    bind("__objects", records_.data(), records_.size());
    bind("__object_flag", object_flag_.data(), object_flag_.size());
    bind("__tri_shader", tri_shader_.data(), tri_shader_.size());
    bind("__shader_flag", shader_flag_.data(), shader_flag_.size());
    bind("__curves", curves_.data(), curves_.size());
    // These constants describe the arrays just bound and must change with them: the root and node
    // width of another scene would misread the nodes.
    kg.constants.bvh.root = p.root_index;
    kg.constants.bvh.use_qbvh = four_wide_ ? 1 : 0;
    kg.constants.bvh.have_instancing = has_instances() ? 1 : 0;
    kg.constants.bvh.have_motion = 0;
    kg.constants.bvh.have_curves = 0;
  }

 private:
  // One entry per distinct mesh: world is filled only when it is not instanced, bvh only when it
  // is.
  struct Mesh {
    const RayMesh *source = nullptr;
    bool instanced = false;
    size_t tri_offset = 0;
    int shader = 0;
    std::vector<float3> world;
    vlt::BVHMeshView view;
    std::unique_ptr<vlt::BVH> bvh;
  };

  size_t mesh_first_tri(const RayMesh *mesh) const {
    for (const Mesh &m : meshes_) {
      if (m.source == mesh) {
        return m.tri_offset;
      }
    }
    // Also the offset of the first mesh, so it does not signal a failed search; object_prims asks
    // only for meshes the constructor has stored.
    return 0;
  }
  // Slots before the appended instanced hierarchies.
  size_t scene_level_prims() const {
    // Counted once per instanced mesh, not per object: 100 slots with appended hierarchies of 30
    // and 20 leave 50 at scene level.
    size_t appended = 0;
    for (const Mesh &m : meshes_) {
      if (m.instanced) {
        appended += m.bvh->pack.prim_index.size();
      }
    }
    return pack().prim_index.size() - appended;
  }

  std::vector<SceneObject> objects_;
  bool four_wide_;
  // The views given to the hierarchies are addressed inside these entries; a deque does not move
  // its elements when it grows at the end.
  std::deque<Mesh> meshes_;
  size_t num_triangles_ = 0;
  std::unique_ptr<vlt::BVH> bvh_;
  vlt::BoundBox bounds_;
  std::vector<vlt::float4> records_;
  std::vector<uint32_t> object_flag_;
  std::vector<uint32_t> tri_shader_;
  std::vector<uint32_t> shader_flag_;
  std::vector<vlt::float4> curves_;
};

}  // namespace ray_scenes

#endif  // TESTS_COMMON_RAY_SCENES_H
