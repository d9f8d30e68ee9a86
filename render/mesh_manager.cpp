// The mesh manager: offsets, device arrays and the scene hierarchy of all
// meshes. The meshes themselves are in mesh.cpp.

#include <algorithm>
#include <cstring>

#include "bvh/bvh.h"
#include "device/device.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "subdivision/subd_patch_table.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

// Brings all mesh data of the scene to the device whenever need_update is set. The device_update
// method drives the work in a fixed order: normals and dicing, offsets, attributes, displacement,
// a hierarchy per mesh, the scene hierarchy, and last the mesh arrays, which need that hierarchy's
// primitive order. Meshes share large scene-wide arrays, and assign_offsets gives each its own
// range in them, which the later steps rely on. A cancel returns early and leaves need_update set,
// so the next call starts over. Tagging the manager also tags the object manager.
void MeshManager::tag_update(Scene *scene) {
  need_update = true;
  scene->object_manager->need_update = true;
}

// The manager owns the scene hierarchy, whose storage the device scene's arrays point into rather
// than copy.
MeshManager::~MeshManager() { delete bvh; }

void MeshManager::device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress) {
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << scene->meshes.size() << " meshes.";

  for (Mesh *mesh : scene->meshes) {
    for (Shader *shader : mesh->used_shaders) {
      // A change in the attributes a shader asks for alters what its meshes must supply, so those
      // meshes count as changed too.
      if (shader->need_update_attributes) {
        mesh->need_update = true;
      }
    }
    if (mesh->need_update) {
      mesh->add_face_normals();
      mesh->add_vertex_normals();
      // Has to happen before displace moves the vertices, since the original positions cannot be
      // recovered afterwards.
      if (mesh->need_attribute(scene, ATTR_STD_POSITION_UNDISPLACED)) {
        mesh->add_undisplaced();
      }
      if (progress.get_cancel()) {
        return;
      }
    }
  }

  // Dicing appends triangles, so it comes before the offsets, which count them, and before
  // displacement, which walks them.
  tessellate(scene, progress);
  if (progress.get_cancel()) {
    return;
  }

  bool true_displacement = false;
  bool old_need_object_flags_update = false;
  for (Mesh *mesh : scene->meshes) {
    if (mesh->need_update && mesh->has_true_displacement()) {
      true_displacement = true;
      break;
    }
  }
  if (true_displacement) {
    VLOG(1) << "Updating images used for true displacement.";
    device_update_displacement_images(device, dscene, scene, progress);
    // The object flags are evaluated here with bounds that displacement may still change. The
    // earlier state is saved so that it can be put back at the end.
    old_need_object_flags_update = scene->object_manager->need_flags_update;
    scene->object_manager->device_update_flags(device, dscene, scene, progress, false);
  }

  // Releases what the last update loaded. This also drops the references into the old scene
  // hierarchy before device_update_bvh deletes it.
  device_free(device, dscene);
  assign_offsets(scene);
  if (true_displacement) {
    // The displacement programs read triangles and their vertex rows
    // before any hierarchy exists.
    device_update_mesh(device, dscene, scene, true, progress);
    if (progress.get_cancel()) {
      return;
    }
  }
  scene->object_manager->device_update_mesh_offsets(device, dscene, scene);
  // Displacement programs may read attributes, so these are uploaded before displace runs.
  device_update_attributes(device, dscene, scene, progress);
  if (progress.get_cancel()) {
    return;
  }

  bool displaced = false;
  for (Mesh *mesh : scene->meshes) {
    // A false result can mean a cancel as well as a mesh that did not move, hence the separate
    // check after each mesh.
    if (mesh->need_update && displace(device, dscene, scene, mesh, progress)) {
      displaced = true;
    }
    if (progress.get_cancel()) {
      return;
    }
  }
  // Displacement changed normals and motion positions that are already on the device, so the
  // attributes are packed again. The offsets still hold because vertices move without their number
  // changing. The mesh arrays freed here are filled again by the last device_update_mesh call.
  if (displaced) {
    device_free(device, dscene);
    device_update_attributes(device, dscene, scene, progress);
    if (progress.get_cancel()) {
      return;
    }
  }

  // Only meshes with their own hierarchy count towards the progress total, although every changed
  // mesh gets a task, as its bounds are needed either way.
  size_t num_bvh = 0;
  for (Mesh *mesh : scene->meshes) {
    if (mesh->need_update && mesh->needs_own_bvh()) {
      num_bvh++;
    }
  }
  {
    TaskPool pool;
    size_t i = 0;
    for (Mesh *mesh : scene->meshes) {
      if (!mesh->need_update) {
        continue;
      }
      // Copied per task because i goes on changing while tasks run. With changed meshes A, B, C of
      // which only B lacks its own hierarchy, A gets 0 of 2 and C gets 1 of 2.
      const int n = int(i), total = int(num_bvh);
      pool.push([=, &progress](int) { mesh->compute_bvh(dscene, &scene->params, &progress, n, total); });
      if (mesh->needs_own_bvh()) {
        i++;
      }
    }
    TaskPoolStats stats;
    pool.wait_work(&stats);
    VLOG(2) << "Objects BVH build pool statistics:\n" << stats.report();
  }

  // Cleared only after all meshes have been gone through, since several can share a shader. A
  // cancel before this point leaves the flags set, and the next update marks the same meshes
  // again.
  for (Shader *shader : scene->shaders) {
    shader->need_update_attributes = false;
  }

  const bool motion_blur = scene->need_motion(device->info.advanced_shading) == Scene::MOTION_BLUR;
  // Object bounds build on the mesh bounds that the pool tasks have just computed, and the scene
  // hierarchy is in turn built over the objects.
  for (Object *object : scene->objects) {
    object->compute_bounds(motion_blur);
  }
  if (progress.get_cancel()) {
    return;
  }

  device_update_bvh(device, dscene, scene, progress);
  if (progress.get_cancel()) {
    return;
  }
  // Must follow device_update_bvh: the triangle records store positions in the hierarchy's
  // primitive arrays, known only once it is built.
  device_update_mesh(device, dscene, scene, false, progress);
  if (progress.get_cancel()) {
    return;
  }
  need_update = false;
  if (true_displacement) {
    // Evaluated again with the displaced bounds.
    scene->object_manager->need_flags_update = old_need_object_flags_update;
  }
}

void MeshManager::device_update_flags(Device * /*device*/, DeviceScene * /*dscene*/, Scene *scene,
                                      Progress & /*progress*/) {
  if (!need_update && !need_flags_update) {
    return;
  }
  for (Mesh *mesh : scene->meshes) {
    // Worked out afresh from the current shaders, so a mesh loses the flag when its last volume
    // shader goes.
    mesh->has_volume = false;
    for (Shader *shader : mesh->used_shaders) {
      if (shader->has_volume) {
        mesh->has_volume = true;
      }
      // A subsurface mesh keeps its own hierarchy, so probes walk only
      // the mesh. Never lowered: an applied transform cannot be undone.
      if (shader->has_surface_bssrdf) {
        mesh->has_subsurface = true;
      }
    }
  }
  need_flags_update = false;
}

// Running sums over the meshes in scene order: each mesh starts where the one before it ended.
// With meshes of 100 and 50 vertices the second has vert_offset 100. Anything that changes an
// element count makes the offsets out of date.
void MeshManager::assign_offsets(Scene *scene) {
  size_t verts = 0, tris = 0, keys = 0, curves = 0, patches = 0, faces = 0, corners = 0;
  for (Mesh *mesh : scene->meshes) {
    mesh->vert_offset = verts;
    mesh->tri_offset = tris;
    mesh->curvekey_offset = keys;
    mesh->curve_offset = curves;
    mesh->patch_offset = patches;
    mesh->face_offset = faces;
    mesh->corner_offset = corners;
    if (mesh->subd_faces.size() > 0) {
      const Mesh::SubdFace &last = mesh->subd_faces[mesh->subd_faces.size() - 1];
      // The last face has the highest ptex_offset, so its offset plus its own ptex faces is the
      // mesh's total. A quad at 0 followed by a pentagon at 1 gives 1 + 5 = 6 ptex faces, or 48
      // words.
      patches += 8 * size_t(last.ptex_offset + last.num_ptex_faces());
      if (mesh->patch_table) {
        // The patch table lies directly behind the mesh's patch words, and the next mesh's patches
        // begin after the table.
        mesh->patch_table_offset = patches;
        patches += mesh->patch_table->packed_size();
      }
    }
    verts += mesh->verts.size();
    tris += mesh->num_triangles();
    keys += mesh->curve_keys.size();
    curves += mesh->num_curves();
    faces += mesh->subd_faces.size();
    corners += mesh->subd_face_corners.size();
  }
}

// Packs all meshes into the shared arrays and uploads them. It runs before displacement with a
// provisional vertex layout, and again after the scene hierarchy exists with the layout that the
// hierarchy chose.
void MeshManager::device_update_mesh(Device *device, DeviceScene *dscene, Scene *scene, bool for_displacement,
                                     Progress &progress) {
  size_t num_verts = 0, num_tris = 0, num_keys = 0, num_curves = 0;
  for (Mesh *mesh : scene->meshes) {
    num_verts += mesh->verts.size();
    num_tris += mesh->num_triangles();
    num_keys += mesh->curve_keys.size();
    num_curves += mesh->num_curves();
  }

  // Maps a scene-wide triangle number to the row of its first vertex in prim_tri_verts. A triangle
  // that the hierarchy does not list keeps 0.
  vector<uint> tri_prim_index(num_tris, 0u);
  if (for_displacement) {
    for (size_t t = 0; t < num_tris; t++) {
      // Three rows per triangle in plain mesh order, matching the rows written at the end of this
      // method: triangle 5 starts at row 15.
      tri_prim_index[t] = uint(3 * t);
    }
  } else if (bvh != nullptr) {
    const PackedBVHArrays &pack = bvh->pack;
    for (size_t p = 0; p < pack.prim_index.size(); p++) {
      if (pack.prim_type[p] & PRIM_ALL_TRIANGLE) {
        // The inverse of prim_index: the hierarchy goes from primitive to triangle, the records
        // from triangle to row. If several primitives refer to one triangle, the last one wins.
        tri_prim_index[size_t(pack.prim_index[p])] = uint(pack.prim_tri_index[p]);
      }
    }
  }

  if (num_tris > 0) {
    progress.set_status("Updating Mesh", "Computing normals");
    uint *tri_shader = dscene->tri_shader.resize(num_tris);
    float4 *vnormal = dscene->tri_vnormal.resize(num_verts);
    uint4 *tri_vindex = dscene->tri_vindex.resize(num_tris);
    uint *tri_patch = dscene->tri_patch.resize(num_tris);
    float2 *tri_patch_uv = dscene->tri_patch_uv.resize(num_verts);
    for (Mesh *mesh : scene->meshes) {
      mesh->pack_normals(scene, tri_shader + mesh->tri_offset, vnormal + mesh->vert_offset);
      mesh->pack_verts(tri_prim_index, tri_vindex + mesh->tri_offset, tri_patch + mesh->tri_offset,
                       tri_patch_uv + mesh->vert_offset, mesh->vert_offset, mesh->tri_offset);
      // Returning before the uploads keeps half-filled arrays off the device.
      if (progress.get_cancel()) {
        return;
      }
    }
    progress.set_status("Updating Mesh", "Copying Mesh to device");
    device->tex_alloc("__tri_shader", dscene->tri_shader, -1, 0);
    device->tex_alloc("__tri_vnormal", dscene->tri_vnormal, -1, 0);
    device->tex_alloc("__tri_vindex", dscene->tri_vindex, -1, 0);
    device->tex_alloc("__tri_patch", dscene->tri_patch, -1, 0);
    device->tex_alloc("__tri_patch_uv", dscene->tri_patch_uv, -1, 0);
  }

  if (num_curves > 0) {
    progress.set_status("Updating Mesh", "Copying Strands to device");
    float4 *keys = dscene->curve_keys.resize(num_keys);
    float4 *curves = dscene->curves.resize(num_curves);
    for (Mesh *mesh : scene->meshes) {
      mesh->pack_curves(scene, keys + mesh->curvekey_offset, curves + mesh->curve_offset, mesh->curvekey_offset);
      if (progress.get_cancel()) {
        return;
      }
    }
    device->tex_alloc("__curve_keys", dscene->curve_keys, -1, 0);
    device->tex_alloc("__curves", dscene->curves, -1, 0);
  }

  // The same walk as in assign_offsets, so the total covers the patch_offset of each mesh and
  // patch_table_offset gets the same value again.
  size_t num_patch_words = 0;
  for (Mesh *mesh : scene->meshes) {
    if (mesh->subd_faces.size() > 0) {
      const Mesh::SubdFace &last = mesh->subd_faces[mesh->subd_faces.size() - 1];
      num_patch_words += 8 * size_t(last.ptex_offset + last.num_ptex_faces());
      if (mesh->patch_table) {
        mesh->patch_table_offset = num_patch_words;
        num_patch_words += mesh->patch_table->packed_size();
      }
    }
  }
  if (num_patch_words > 0) {
    progress.set_status("Updating Mesh", "Copying Patches to device");
    uint *patch_data = dscene->patches.resize(num_patch_words);
    for (Mesh *mesh : scene->meshes) {
      mesh->pack_patches(patch_data + mesh->patch_offset, uint(mesh->vert_offset), uint(mesh->face_offset),
                         uint(mesh->corner_offset));
      if (mesh->patch_table) {
        mesh->patch_table->copy_with_offset(reinterpret_cast<int32_t *>(patch_data + mesh->patch_table_offset),
                                            int32_t(mesh->patch_table_offset));
      }
      if (progress.get_cancel()) {
        return;
      }
    }
    device->tex_alloc("__patches", dscene->patches, -1, 0);
  }

  // Only the displacement pass writes these rows here. In the final pass device_update_bvh has
  // already uploaded the hierarchy's own prim_tri_verts.
  if (for_displacement) {
    float4 *rows = dscene->prim_tri_verts.resize(3 * num_tris);
    for (Mesh *mesh : scene->meshes) {
      for (size_t t = 0; t < mesh->num_triangles(); t++) {
        for (int k = 0; k < 3; k++) {
          const float3 p = mesh->verts[size_t(mesh->triangles[3 * t + size_t(k)])];
          // With tri_offset 10, t = 2 and k = 1 this is row 37, the second of the three rows
          // starting at tri_prim_index[12] = 36.
          rows[3 * (mesh->tri_offset + t) + size_t(k)] = make_float4(p.x, p.y, p.z, 1.0f);
        }
      }
    }
    device->tex_alloc("__prim_tri_verts", dscene->prim_tri_verts, -1, 0);
  }
}

namespace {

// Part numbers 0, 1 and 2 mean triangles, curves and subdivision faces in all the part helpers and
// in the attribute map; the order must stay the same in each of them.
const AttributePrimitive kParts[3] = {ATTR_PRIM_TRIANGLE, ATTR_PRIM_CURVE, ATTR_PRIM_SUBD};

AttributeSet &part_attributes(Mesh *mesh, int part) {
  return part == 0 ? mesh->attributes : (part == 1 ? mesh->curve_attributes : mesh->subd_attributes);
}

AttributeDescriptor &part_desc(AttributeRequest &req, int part) {
  return part == 0 ? req.triangle_desc : (part == 1 ? req.curve_desc : req.subd_desc);
}

TypeDesc &part_type(AttributeRequest &req, int part) {
  return part == 0 ? req.triangle_type : (part == 1 ? req.curve_type : req.subd_type);
}

bool part_present(const Mesh *mesh, int part) {
  return part == 0 ? mesh->num_triangles() > 0 : (part == 1 ? mesh->num_curves() > 0 : mesh->subd_faces.size() > 0);
}

// The type code stored in the descriptor: 0 for a float, 2 for a matrix, and 1 for everything
// else.
int value_kind(TypeDesc type) {
  if (type == TypeDesc::TypeFloat) {
    return 0;
  }
  return type == TypeDesc::TypeMatrix ? 2 : 1;
}

// Serves twice: as totals while sizing and as write positions while copying. The float3s are
// counted in float4 elements.
struct AttributeCounts {
  size_t floats = 0, float3s = 0, uchar4s = 0;
};

// The branches and their order must mirror attribute_element_offset, which copies into arrays of
// exactly this size. A matrix takes four float4 elements, so 10 of them add 40. Voxel attributes
// take no room here, as their data is an image.
void attribute_element_size(const Mesh *mesh, const Attribute *attr, AttributePrimitive prim, AttributeCounts &n) {
  if (attr == nullptr || attr->element == ELEMENT_VOXEL) {
    return;
  }
  const size_t count = attr->element_count(mesh, prim);
  if (attr->element == ELEMENT_CORNER_BYTE) {
    n.uchar4s += count;
  } else if (attr->type == TypeDesc::TypeFloat) {
    n.floats += count;
  } else if (attr->type == TypeDesc::TypeMatrix) {
    n.float3s += 4 * count;
  } else {
    n.float3s += count;
  }
}

void attribute_element_offset(const Mesh *mesh, vector<float> &floats, vector<float4> &float3s,
                              vector<uchar4> &uchar4s, AttributeCounts &at, const Attribute *attr,
                              AttributePrimitive prim, TypeDesc &type, AttributeDescriptor &desc) {
  // An attribute the mesh does not have is marked ELEMENT_NONE, so the descriptor is still defined
  // for the map.
  if (attr == nullptr) {
    desc.element = ELEMENT_NONE;
    desc.offset = 0;
    return;
  }
  desc.element = attr->element;
  desc.flags = attr->flags;
  type = attr->type;
  desc.type = value_kind(attr->type);
  const size_t n = attr->element_count(mesh, prim);
  size_t start = 0;
  if (attr->element == ELEMENT_VOXEL) {
    // For a voxel attribute the offset field holds the image slot instead of a position in an
    // array.
    desc.offset = reinterpret_cast<const VoxelAttribute *>(attr->data())->slot;
    return;
  }
  if (attr->element == ELEMENT_CORNER_BYTE) {
    start = at.uchar4s;
    std::memcpy(&uchar4s[start], attr->data(), n * sizeof(uchar4));
    at.uchar4s += n;
  } else if (attr->type == TypeDesc::TypeFloat) {
    start = at.floats;
    std::memcpy(&floats[start], attr->data(), n * sizeof(float));
    at.floats += n;
  } else if (attr->type == TypeDesc::TypeMatrix) {
    start = at.float3s;
    std::memcpy(&float3s[start], attr->data(), 4 * n * sizeof(float4));
    at.float3s += 4 * n;
  } else {
    start = at.float3s;
    // Copies 16 bytes per element, so the attribute's storage must hold its vectors padded to the
    // size of a float4.
    std::memcpy(&float3s[start], attr->data(), n * sizeof(float4));
    at.float3s += n;
  }
  // The mesh's own offset is taken off so that a scene-wide index can be added directly. Data
  // starting at 500 with vert_offset 200 gives 300, and vertex 207 of the scene, the mesh's
  // seventh from zero, lands at 507. The result may be negative, which is why it is signed.
  // Attributes excluded by the test below, and elements in the default case, keep the plain start.
  long offset = long(start);
  if (!(mesh->subdivision_type == 2 && (attr->flags & ATTR_SUBDIVIDED))) {
    const bool triangles = prim == ATTR_PRIM_TRIANGLE;
    switch (attr->element) {
      case ELEMENT_VERTEX:
      case ELEMENT_VERTEX_MOTION:
        offset -= long(mesh->vert_offset);
        break;
      case ELEMENT_FACE:
        offset -= long(triangles ? mesh->tri_offset : mesh->face_offset);
        break;
      case ELEMENT_CORNER:
      case ELEMENT_CORNER_BYTE:
        // Triangle corners are numbered three per triangle, while subdivision faces vary in size
        // and need a corner count of their own.
        offset -= long(triangles ? 3 * mesh->tri_offset : mesh->corner_offset);
        break;
      case ELEMENT_CURVE:
        offset -= long(mesh->curve_offset);
        break;
      case ELEMENT_CURVE_KEY:
      case ELEMENT_CURVE_KEY_MOTION:
        offset -= long(mesh->curvekey_offset);
        break;
      default:
        break;
    }
  }
  desc.offset = int(offset);
}

}  // namespace

void MeshManager::device_update_attributes(Device *device, DeviceScene *dscene, Scene *scene,
                                           Progress &progress) {
  progress.set_status("Updating Mesh", "Computing attributes");
  // One request set per mesh, in scene order. The copying pass writes the descriptors into these
  // requests, and update_attribute_map reads them from there.
  vector<AttributeRequestSet> mesh_attributes(scene->meshes.size());
  for (size_t i = 0; i < scene->meshes.size(); i++) {
    scene->need_global_attributes(mesh_attributes[i]);
    for (Shader *shader : scene->meshes[i]->used_shaders) {
      mesh_attributes[i].add_requests(shader->attributes);
    }
  }

  // Sizing and copying are separate passes, so each array is allocated once at its final length
  // and the write positions in at stay within it.
  AttributeCounts sizes;
  for (size_t i = 0; i < scene->meshes.size(); i++) {
    Mesh *mesh = scene->meshes[i];
    for (AttributeRequest &req : mesh_attributes[i].requests) {
      for (int p = 0; p < 3; p++) {
        attribute_element_size(mesh, part_attributes(mesh, p).find_request(req), kParts[p], sizes);
      }
    }
  }
  vector<float> floats(sizes.floats, 0.0f);
  vector<float4> float3s(sizes.float3s, make_float4(0.0f));
  vector<uchar4> uchar4s(sizes.uchar4s, make_uchar4(0, 0, 0, 0));
  AttributeCounts at;
  for (size_t i = 0; i < scene->meshes.size(); i++) {
    Mesh *mesh = scene->meshes[i];
    for (AttributeRequest &req : mesh_attributes[i].requests) {
      for (int p = 0; p < 3; p++) {
        attribute_element_offset(mesh, floats, float3s, uchar4s, at, part_attributes(mesh, p).find_request(req),
                                 kParts[p], part_type(req, p), part_desc(req, p));
      }
      if (progress.get_cancel()) {
        return;
      }
    }
  }

  update_attribute_map(device, dscene, scene, mesh_attributes);
  if (progress.get_cancel()) {
    return;
  }

  progress.set_status("Updating Mesh", "Copying Attributes to device");
  if (!floats.empty()) {
    std::memcpy(dscene->attributes_float.resize(floats.size()), floats.data(), floats.size() * sizeof(float));
    device->tex_alloc("__attributes_float", dscene->attributes_float, -1, 0);
  }
  if (!float3s.empty()) {
    std::memcpy(dscene->attributes_float3.resize(float3s.size()), float3s.data(), float3s.size() * sizeof(float4));
    device->tex_alloc("__attributes_float3", dscene->attributes_float3, -1, 0);
  }
  if (!uchar4s.empty()) {
    std::memcpy(dscene->attributes_uchar4.resize(uchar4s.size()), uchar4s.data(), uchar4s.size() * sizeof(uchar4));
    device->tex_alloc("__attributes_uchar4", dscene->attributes_uchar4, -1, 0);
  }
}

void MeshManager::update_attribute_map(Device *device, DeviceScene *dscene, Scene *scene,
                                       const vector<AttributeRequestSet> &mesh_attributes) {
  size_t stride = 0;
  for (const AttributeRequestSet &set : mesh_attributes) {
    // All objects get the same number of rows, set by the mesh with the most requests. The extra
    // one leaves at least three zeroed rows after each object's entries: with at most 4 requests
    // the stride is 15 and 12 rows can be in use.
    stride = std::max(stride, (set.size() + 1) * 3);
  }
  if (stride == 0) {
    return;
  }
  // Null for a scene of meshes without objects.
  uint4 *map = dscene->attributes_map.resize(stride * scene->objects.size());
  if (map != nullptr) {
    std::memset(static_cast<void *>(map), 0, stride * scene->objects.size() * sizeof(uint4));
  }
  for (size_t o = 0; o < scene->objects.size(); o++) {
    const Mesh *mesh = scene->objects[o]->mesh;
    const size_t j = size_t(std::find(scene->meshes.begin(), scene->meshes.end(), mesh) - scene->meshes.begin());
    // For a mesh that is not in the scene, find returns the end, and j would then index past the
    // request sets.
    CHECK_LT(j, scene->meshes.size());
    size_t index = o * stride;
    for (const AttributeRequest &req : mesh_attributes[j].requests) {
      const uint id = req.std != ATTR_STD_NONE ? uint(scene->shader_manager->standard_attribute_id(req.std)) :
                                                 uint(scene->shader_manager->attribute_id(req.name));
      const AttributeDescriptor *descs[3] = {&req.triangle_desc, &req.curve_desc, &req.subd_desc};
      // The index advances for absent parts too, leaving their rows zero, so a row's place depends
      // only on object, request and part. With stride 15, object 2, request 1 and the curve part
      // use row 30 + 3 + 1 = 34.
      for (int p = 0; p < 3; p++, index++) {
        if (part_present(mesh, p)) {
          // The last word holds the type in its low 8 bits and the flags above them: type 2 with
          // flags 1 gives 258. A negative offset keeps its bit pattern in the uint.
          map[index] = make_uint4(id, uint(descs[p]->element), uint(descs[p]->offset),
                                  uint(descs[p]->type) | (descs[p]->flags << 8));
        }
      }
    }
  }
  dscene->data.bvh.attributes_map_stride = int(stride);
  device->tex_alloc("__attributes_map", dscene->attributes_map, -1, 0);
}

namespace {

// The device array refers to the hierarchy's storage, bit for bit.
template<typename D, typename S> void reference_array(device_vector<D> &dst, array<S> &src) {
  static_assert(sizeof(D) == sizeof(S), "element sizes differ");
  dst.reference(reinterpret_cast<D *>(src.data()), src.size());
}

}  // namespace

void MeshManager::device_update_bvh(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress) {
  progress.set_status("Updating Scene BVH", "Building");
  const SceneParams &sp = scene->params;
  VLOG(1) << (sp.use_qbvh ? "Using QBVH optimization structure" : "Using regular BVH optimization structure");

  BVHBuildParams params;
  params.spatial_splits = sp.use_bvh_spatial_split;
  params.spatial_overlap_alpha = 1e-5f;
  params.unaligned_ratio = 0.7f;
  params.node_cost = 1.0f;
  params.primitive_cost = 1.0f;
  params.min_leaf_primitives = 1;
  params.max_leaf_triangles = 8;
  params.max_leaf_curves = 2;
  params.scene_level = true;
  params.four_wide = sp.use_qbvh;
  params.primitive_kinds = PRIMITIVE_ALL_TRIANGLE | PRIMITIVE_ALL_CURVE;
  // Depends on have_curves in the scene constants, which must be set before this call.
  params.unaligned_nodes = dscene->data.bvh.have_curves != 0 && sp.use_bvh_unaligned_nodes;

  // The device scene must no longer point into the old hierarchy at this point; device_update sees
  // to that by calling device_free first.
  delete bvh;
  bvh = BVH::create(params, scene->objects);
  if (bvh == nullptr) {
    return;
  }
  bvh->build(progress);
  // The unfinished hierarchy is kept as the manager's bvh but not uploaded; a later update
  // replaces it.
  if (progress.get_cancel()) {
    return;
  }

  progress.set_status("Updating Scene BVH", "Copying BVH to device");
  PackedBVHArrays &pack = bvh->pack;
  auto upload = [&](const char *name, auto &dst, auto &src) {
    // An empty array is skipped, so its device array stays as device_free left it.
    if (!src.empty()) {
      reference_array(dst, src);
      device->tex_alloc(name, dst, -1, 0);
    }
  };
  upload("__bvh_nodes", dscene->bvh_nodes, pack.nodes);
  upload("__bvh_leaf_nodes", dscene->bvh_leaf_nodes, pack.leaf_nodes);
  upload("__object_node", dscene->object_node, pack.object_node);
  upload("__prim_tri_index", dscene->prim_tri_index, pack.prim_tri_index);
  upload("__prim_tri_verts", dscene->prim_tri_verts, pack.prim_tri_verts);
  upload("__prim_type", dscene->prim_type, pack.prim_type);
  upload("__prim_visibility", dscene->prim_visibility, pack.prim_visibility);
  upload("__prim_index", dscene->prim_index, pack.prim_index);
  upload("__prim_object", dscene->prim_object, pack.prim_object);

  // Traversal starts at this root and has to know which node width the hierarchy was built with,
  // so both are set together with the upload.
  dscene->data.bvh.root = pack.root_index;
  dscene->data.bvh.use_qbvh = sp.use_qbvh ? 1 : 0;
}

// Frees the device side first and then the host side; without a device only the host arrays are
// cleared. A new array has to be added both to the list and to the clear calls. The scene
// hierarchy itself is left alone, since device_update calls this in the middle of its work.
void MeshManager::device_free(Device *device, DeviceScene *dscene) {
  device_memory *arrays[] = {&dscene->bvh_nodes, &dscene->bvh_leaf_nodes, &dscene->object_node,
                             &dscene->prim_tri_verts, &dscene->prim_tri_index, &dscene->prim_type,
                             &dscene->prim_visibility, &dscene->prim_index, &dscene->prim_object,
                             &dscene->tri_shader, &dscene->tri_vnormal, &dscene->tri_vindex,
                             &dscene->tri_patch, &dscene->tri_patch_uv, &dscene->curves,
                             &dscene->curve_keys, &dscene->patches, &dscene->attributes_map,
                             &dscene->attributes_float, &dscene->attributes_float3, &dscene->attributes_uchar4};
  if (device != nullptr) {
    for (device_memory *mem : arrays) {
      device->tex_free(*mem);
    }
  }
  dscene->bvh_nodes.clear();
  dscene->bvh_leaf_nodes.clear();
  dscene->object_node.clear();
  dscene->prim_tri_verts.clear();
  dscene->prim_tri_index.clear();
  dscene->prim_type.clear();
  dscene->prim_visibility.clear();
  dscene->prim_index.clear();
  dscene->prim_object.clear();
  dscene->tri_shader.clear();
  dscene->tri_vnormal.clear();
  dscene->tri_vindex.clear();
  dscene->tri_patch.clear();
  dscene->tri_patch_uv.clear();
  dscene->curves.clear();
  dscene->curve_keys.clear();
  dscene->patches.clear();
  dscene->attributes_map.clear();
  dscene->attributes_float.clear();
  dscene->attributes_float3.clear();
  dscene->attributes_uchar4.clear();
}

}  // namespace vlt
