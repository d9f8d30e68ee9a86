#ifndef VLT_RENDER_MESH_H
#define VLT_RENDER_MESH_H

// Renderer meshes: triangles, hair curves and subdivision faces with their
// attributes, bounds and own hierarchy, and the manager of their device
// data.

#include "render/attribute.h"
#include "util/array.h"
#include "util/boundbox.h"
#include "util/node.h"
#include "util/transform.h"
#include "util/vector.h"

namespace vlt {

class BVH;
class Device;
class DiagSplitter;
class DeviceScene;
class Progress;
class Scene;
class Shader;
struct DicingParams;
struct PatchTableBuffer;
struct SceneParams;

class Mesh : public Node {
 public:
  struct Triangle {
    int v[3];

    void grow_bounds(const float3 *verts, BoundBox &bounds) const;
    float3 compute_normal(const float3 *verts) const;
  };

  struct Curve {
    int first_key;
    int num_keys;

    int num_segments() const { return num_keys - 1; }
    void grow_bounds(int k, const float3 *keys, const float *radius, BoundBox &bounds) const;
    void grow_bounds_transformed(int k, const float3 *keys, const float *radius,
                                 const Transform &space, BoundBox &bounds) const;
  };

  struct SubdFace {
    int start_corner;
    int num_corners;
    int shader;
    bool smooth;
    int ptex_offset;

    bool is_quad() const { return num_corners == 4; }
    int num_ptex_faces() const { return num_corners == 4 ? 1 : num_corners; }
    float3 normal(const Mesh *mesh) const;
  };

  explicit Mesh(NodeCreation c);
  ~Mesh();

  static const NodeType *node_type;
  static void define_node_type();
  static Node *create(const NodeType *type);

  void resize_mesh(int numverts, int numtris);
  void reserve_mesh(int numverts, int numtris);
  void resize_curves(int numcurves, int numkeys);
  void reserve_curves(int numcurves, int numkeys);
  void resize_subd_faces(int numfaces, int num_ngons, int numcorners);
  void reserve_subd_faces(int numfaces, int num_ngons, int numcorners);
  // Drops the geometry and its storage; keeps the hierarchy, the update
  // flags, the bounds and the offsets.
  void clear();

  void add_vertex(float3 P);
  void add_vertex_slow(float3 P);
  void add_triangle(int v0, int v1, int v2, int shader, bool smooth);
  void add_curve_key(float3 co, float radius);
  void add_curve(int first_key, int shader);
  void add_subd_face(const int *corners, int num_corners, int shader, bool smooth);
  int duplicate_vertex(int index);

  size_t num_triangles() const { return triangles.size() / 3; }
  Triangle get_triangle(size_t i) const {
    return {{triangles[3 * i], triangles[3 * i + 1], triangles[3 * i + 2]}};
  }
  size_t num_curves() const { return curve_first_key.size(); }
  Curve get_curve(size_t i) const {
    const int first = curve_first_key[i];
    const int next = i + 1 < curve_first_key.size() ? curve_first_key[i + 1] :
                                                      int(curve_keys.size());
    return {first, next - first};
  }

  bool has_motion_blur() const;
  bool has_true_displacement() const;
  bool needs_own_bvh() const { return !transform_applied || has_subsurface; }
  bool is_instanced() const { return needs_own_bvh(); }
  bool need_attribute(Scene *scene, AttributeStandard std);
  bool need_attribute(Scene *scene, ustring name);

  void tag_update(Scene *scene, bool rebuild);

  void compute_bounds();
  void add_face_normals();
  void add_vertex_normals();
  void add_undisplaced();
  // Packing into the scene-wide arrays; each writes only its own range, the
  // pointers already advanced to it.
  void pack_normals(Scene *scene, uint *tri_shader, float4 *vnormal);
  void pack_verts(const vector<uint> &tri_prim_index, uint4 *tri_vindex, uint *tri_patch, float2 *tri_patch_uv,
                  size_t vert_offset, size_t tri_offset);
  void pack_curves(Scene *scene, float4 *curve_key_co, float4 *curve_data, size_t curvekey_offset);
  // Eight words per patch face, in face order.
  void pack_patches(uint *patch_data, uint vert_offset, uint face_offset, uint corner_offset);

  // Dices the subdivision faces into triangles appended to the mesh.
  void subdivide_faces(DiagSplitter *split);

  // One pool task per mesh: bounds, then the own hierarchy when needed.
  void compute_bvh(DeviceScene *dscene, SceneParams *params, Progress *progress, int n,
                   int total);

  int subdivision_type = 0;
  array<int> triangles;
  array<float3> verts;
  array<int> shader;
  array<bool> smooth;
  array<int> triangle_patch;
  array<float2> vert_patch_uv;
  bool has_volume = false;
  bool has_subsurface = false;
  array<float3> curve_keys;
  array<float> curve_radius;
  array<int> curve_first_key;
  array<int> curve_shader;
  array<SubdFace> subd_faces;
  array<int> subd_face_corners;
  int num_ngons = 0;
  // Owned by the mesh; faces without them are never tessellated.
  DicingParams *subd_params = nullptr;
  vector<Shader *> used_shaders;
  AttributeSet attributes;
  AttributeSet curve_attributes;
  AttributeSet subd_attributes;
  BoundBox bounds;
  bool transform_applied = false;
  bool transform_negative_scaled = false;
  Transform transform_normal;
  PatchTableBuffer *patch_table = nullptr;
  uint motion_steps;
  bool use_motion_blur;
  bool need_update = true;
  bool need_update_rebuild = false;
  BVH *bvh = nullptr;
  size_t tri_offset = 0;
  size_t vert_offset = 0;
  size_t curve_offset = 0;
  size_t curvekey_offset = 0;
  size_t patch_offset = 0;
  size_t patch_table_offset = 0;
  size_t face_offset = 0;
  size_t corner_offset = 0;
  size_t num_subd_verts = 0;
  // Faces left undiced for want of dicing parameters are reported once.
  bool reported_undiced = false;
};

// One cubic segment per axis; the range of P1..P2 and its extrema.
void cardinal_curve_bounds(const float3 P[4], float3 &lower, float3 &upper);

class MeshManager {
 public:
  MeshManager() = default;
  virtual ~MeshManager();
  MeshManager(const MeshManager &) = delete;
  MeshManager &operator=(const MeshManager &) = delete;

  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_flags(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_mesh(Device *device, DeviceScene *dscene, Scene *scene, bool for_displacement,
                          Progress &progress);
  void device_update_bvh(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_attributes(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  // Dices every changed mesh with subdivision faces not diced yet.
  void tessellate(Scene *scene, Progress &progress);
  void device_update_displacement_images(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  // Moves the mesh's vertices by its displacement programs; false when
  // nothing moved (no true displacement, no vertex, or a cancel).
  bool displace(Device *device, DeviceScene *dscene, Scene *scene, Mesh *mesh, Progress &progress);
  void update_attribute_map(Device *device, DeviceScene *dscene, Scene *scene,
                            const vector<AttributeRequestSet> &mesh_attributes);
  void assign_offsets(Scene *scene);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene);

  // The scene hierarchy; the device scene references its arrays.
  BVH *bvh = nullptr;
  bool need_update = true;
  bool need_flags_update = true;
  // Meshes reported for subdivision faces left undiced, for tests.
  int undiced_warnings = 0;
};

}  // namespace vlt

#endif  // VLT_RENDER_MESH_H
