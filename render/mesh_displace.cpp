// True displacement: the mesh's displacement programs run as a device
// shader task over its vertices before any hierarchy is built, and the
// offsets move the vertices and their motion steps.

#include <cmath>
#include <cstring>
#include <set>

#include "device/device.h"
#include "device/device_task.h"
#include "render/device_scene.h"
#include "render/image.h"
#include "render/mesh.h"
#include "render/shader/nodes_texture.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

namespace {

// Moves mesh vertices by offsets that their shaders compute on the device, and loads the images
// those shaders need beforehand. The displace method writes one record per vertex reached by a
// displacing triangle, runs the records as a single shader task, then walks the triangles again in
// the same order to match each offset with its vertex. The moved positions then give new face
// normals and, for DISPLACE_TRUE shaders, new vertex normals, at the motion steps as well. Shaders
// are looked up through triangle_shader, which falls back to the scene's default surface when a
// triangle's index lies outside used_shaders.
Shader *triangle_shader(const Scene *scene, const Mesh *mesh, size_t tri) {
  const int index = mesh->shader[tri];
  return index >= 0 && size_t(index) < mesh->used_shaders.size() ? mesh->used_shaders[size_t(index)] :
                                                                   scene->default_surface;
}

// Decides which vertices move: every method except DISPLACE_BUMP counts. The narrower
// displaces_true decides whose vertex normals are rebuilt afterwards.
bool displaces(const Shader *shader) {
  return shader != nullptr && shader->has_displacement && shader->displacement_method != DISPLACE_BUMP;
}

bool displaces_true(const Shader *shader) {
  return shader != nullptr && shader->has_displacement && shader->displacement_method == DISPLACE_TRUE;
}

// A triangle without area has a zero cross product, so the x axis stands in and no division by
// zero takes place. Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1); with a equal to b the result
// is (1,0,0).
float3 face_normal_or_x(float3 a, float3 b, float3 c) {
  const float3 n = cross(b - a, c - a);
  const float l = len(n);
  return l > 0.0f && !std::isnan(l) ? n / l : make_float3(1.0f, 0.0f, 0.0f);
}

// Vertex normals of the marked triangles from their face normals; other
// vertices keep theirs.
template<typename FaceNormal>
void rebuild_vertex_normals(const Mesh *mesh, const vector<bool> &marked, float3 *N, bool flip,
                            FaceNormal face_normal) {
  const size_t num_verts = mesh->verts.size();
  // Clearing needs a pass of its own: if it were merged with the summing, a vertex shared by two
  // marked triangles would lose the first normal when the second triangle cleared it.
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    if (marked[t]) {
      for (int k = 0; k < 3; k++) {
        N[mesh->triangles[3 * t + size_t(k)]] = make_float3(0.0f);
      }
    }
  }
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    if (marked[t]) {
      const float3 fN = face_normal(t);
      for (int k = 0; k < 3; k++) {
        // Each marked face adds its normal without weighting by area. An unmarked neighbour adds
        // nothing, even at a vertex it shares.
        N[mesh->triangles[3 * t + size_t(k)]] += fN;
      }
    }
  }
  // Each vertex is finished once. Without this, flip would negate a vertex shared by two marked
  // triangles twice and leave it unflipped.
  vector<bool> done(num_verts, false);
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    if (!marked[t]) {
      continue;
    }
    for (int k = 0; k < 3; k++) {
      const int v = mesh->triangles[3 * t + size_t(k)];
      if (!done[size_t(v)]) {
        done[size_t(v)] = true;
        N[v] = normalize(N[v]);
        if (flip) {
          N[v] = -N[v];
        }
      }
    }
  }
}

}  // namespace

bool MeshManager::displace(Device *device, DeviceScene *dscene, Scene *scene, Mesh *mesh, Progress &progress) {
  if (!mesh->has_true_displacement()) {
    return false;
  }
  progress.set_status("Updating Mesh", "Computing Displacement " + mesh->name.string());

  uint object_index = 0xFFFFFFFFu;
  // The first object using the mesh lends its index to the records, so a mesh with several
  // instances is still evaluated once. Without such an object the index stays 0xFFFFFFFF.
  for (size_t i = 0; i < scene->objects.size(); i++) {
    if (scene->objects[i]->mesh == mesh) {
      object_index = uint(i);
      break;
    }
  }

  const size_t num_verts = mesh->verts.size();
  const size_t num_tris = mesh->num_triangles();
  vector<bool> done(num_verts, false);
  device_vector<uint4> d_input;
  // Sized for the worst case of one record per vertex, then cut down to count once the walk is
  // over.
  uint4 *input = d_input.resize(num_verts);
  size_t count = 0;
  // Corners in barycentrics: (1, 0), (0, 1), (0, 0).
  const float corner_u[3] = {1.0f, 0.0f, 0.0f}, corner_v[3] = {0.0f, 1.0f, 0.0f};
  for (size_t t = 0; t < num_tris; t++) {
    if (!displaces(triangle_shader(scene, mesh, t))) {
      continue;
    }
    for (int k = 0; k < 3; k++) {
      const size_t v = size_t(mesh->triangles[3 * t + size_t(k)]);
      if (done[v]) {
        continue;
      }
      done[v] = true;
      // The triangle goes in by its scene-wide number, so offsets must be assigned before this
      // runs, and the barycentrics travel as raw float bits. With tri_offset 10, t = 2 and k = 1
      // the record names triangle 12 at (0, 1).
      input[count++] = make_uint4(object_index, uint(mesh->tri_offset + t), float_as_uint(corner_u[k]),
                                  float_as_uint(corner_v[k]));
    }
  }
  if (count == 0) {
    return false;
  }
  d_input.resize(count);

  device_vector<float4> d_output;
  float4 *output = d_output.resize(count);
  std::memset(static_cast<void *>(output), 0, count * sizeof(float4));

  device->const_copy_to("__data", &dscene->data, sizeof(dscene->data));
  device->mem_alloc(d_input, MEM_READ_ONLY);
  device->mem_copy_to(d_input);
  device->mem_alloc(d_output, MEM_WRITE_ONLY);

  DeviceTask task(DeviceTask::SHADER);
  task.shader_input = d_input.device_pointer;
  task.shader_output = d_output.device_pointer;
  task.shader_eval_type = 0;
  task.shader_x = 0;
  task.shader_w = int(count);
  task.num_samples = 1;
  task.get_cancel = [&progress] { return progress.get_cancel(); };
  device->task_add(task);
  device->task_wait();

  // A cancelled task may leave offsets unwritten, so none are applied and the mesh keeps its
  // positions.
  if (progress.get_cancel()) {
    device->mem_free(d_input);
    device->mem_free(d_output);
    return false;
  }
  device->mem_copy_from(d_output, 0, 1, int(count), sizeof(float4));
  device->mem_free(d_input);
  device->mem_free(d_output);

  // Apply in the order the records were made.
  std::fill(done.begin(), done.end(), false);
  Attribute *motion_P = mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION);
  float3 *mP = motion_P ? motion_P->data_float3() : nullptr;
  size_t k_out = 0;
  // The output carries no vertex number. Offset k_out belongs to this vertex only while the
  // triangle order, the shader test and the done test are the same as in the loop that filled the
  // input.
  for (size_t t = 0; t < num_tris; t++) {
    if (!displaces(triangle_shader(scene, mesh, t))) {
      continue;
    }
    for (int k = 0; k < 3; k++) {
      const size_t v = size_t(mesh->triangles[3 * t + size_t(k)]);
      if (done[v]) {
        continue;
      }
      done[v] = true;
      const float4 off = output[k_out++];
      const float3 d = make_float3(off.x, off.y, off.z);
      mesh->verts[v] += d;
      if (mP && mesh->motion_steps != 1) {
        // The array holds motion_steps - 1 blocks of num_verts positions, and every block gets the
        // same offset. With 3 motion steps and 100 vertices, vertex 7 is moved at entries 7 and
        // 107.
        for (size_t step = 0; step + 1 < mesh->motion_steps; step++) {
          mP[step * num_verts + v] += d;
        }
      }
    }
  }

  // The stored face normals describe the positions before the move, so they are dropped before new
  // ones are added.
  mesh->attributes.remove_standard(ATTR_STD_FACE_NORMAL);
  mesh->add_face_normals();

  bool any_true = false;
  for (const Shader *shader : mesh->used_shaders) {
    any_true = any_true || displaces_true(shader);
  }
  // Vertices have moved even when no shader is DISPLACE_TRUE, so the result is true; the vertex
  // normals stay as they were.
  if (!any_true) {
    return true;
  }

  vector<bool> marked(num_tris, false);
  for (size_t t = 0; t < num_tris; t++) {
    marked[t] = displaces_true(triangle_shader(scene, mesh, t));
  }
  const bool flip = mesh->transform_negative_scaled;
  Attribute *attr_fN = mesh->attributes.find_standard(ATTR_STD_FACE_NORMAL);
  Attribute *attr_vN = mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL);
  if (attr_fN && attr_vN) {
    const float3 *fN = attr_fN->data_float3();
    rebuild_vertex_normals(mesh, marked, attr_vN->data_float3(), flip, [&](size_t t) { return fN[t]; });
  }
  Attribute *motion_N = mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_NORMAL);
  if (mesh->has_motion_blur() && mP && motion_N) {
    float3 *mN = motion_N->data_float3();
    for (size_t step = 0; step + 1 < mesh->motion_steps; step++) {
      // Motion normals come from the positions of their own step, since the stored face normals
      // cover only the mesh's main positions.
      const float3 *P = mP + step * num_verts;
      rebuild_vertex_normals(mesh, marked, mN + step * num_verts, flip, [&](size_t t) {
        return face_normal_or_x(P[mesh->triangles[3 * t]], P[mesh->triangles[3 * t + 1]],
                                P[mesh->triangles[3 * t + 2]]);
      });
    }
  }
  return true;
}

void MeshManager::device_update_displacement_images(Device *device, DeviceScene *dscene, Scene *scene,
                                                    Progress &progress) {
  progress.set_status("Updating Displacement Images", "");
  // A set, so an image shared by several shaders or meshes gets one task and not two working on
  // the same slot.
  std::set<int> slots;
  for (Mesh *mesh : scene->meshes) {
    if (!mesh->need_update) {
      continue;
    }
    for (Shader *shader : mesh->used_shaders) {
      if (!displaces(shader) || shader->graph == nullptr) {
        continue;
      }
      for (ShaderNode *node : shader->graph->nodes) {
        if (node->special_type != SHADER_SPECIAL_TYPE_IMAGE_SLOT) {
          continue;
        }
        // With packed images the slots are not updated singly: the first image node found triggers
        // an update of the whole image manager, and the search ends.
        if (device->info.pack_images) {
          scene->image_manager->device_update(device, dscene, progress);
          return;
        }
        const int slot = static_cast<ImageSlotTextureNode *>(node)->slot;
        if (slot != -1) {
          slots.insert(slot);
        }
      }
    }
  }
  TaskPool pool;
  for (int slot : slots) {
    pool.push([=, &progress](int) {
      scene->image_manager->device_update_image_slot(device, dscene, slot, progress);
    });
  }
  // The images have to be in place before the caller goes on to run the displacement programs that
  // read them.
  pool.wait_work();
}

}  // namespace vlt
