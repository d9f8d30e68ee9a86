/*
 * Builds small render scenes and makes their data readable from a bare kernel context. Free
 * functions append shaders, meshes and objects to a scene, and many KernelScene members forward to
 * them with the scene they hold. The kernel sees the result after Update, whose device update goes
 * through a fake device that binds textures and constants into the context. Functions that add
 * geometry return an index into scene->objects, which SetObjectMotion and AddInstance take later.
 */
#include "common/kernel_scene.h"
#include "common/beckmann_table.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "render/camera.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "util/math.h"

namespace lumo_test {

// Binds what it is handed, as the CPU device does, and unbinds what it
// frees.
class KernelScene::BindingDevice : public vlt::test::FakeDevice {
 public:
  // With own_memory left at false, the base class uses host addresses as handles, so the kernel
  // reads the scene's own arrays in place.
  explicit BindingDevice(vlt::KernelContext *kg) : FakeDevice(1), kg_(kg) {}

  void tex_alloc(const char *name, vlt::device_memory &mem, int interpolation,
                 int extension) override {
    // The base call comes first because it sets mem.device_pointer, which the bind then passes on.
    FakeDevice::tex_alloc(name, mem, interpolation, extension);
    vlt::bind_kernel_array(*kg_, name, reinterpret_cast<void *>(mem.device_pointer),
                           int(mem.data_width), int(mem.data_height), int(mem.data_depth),
                           interpolation, extension);
    // Kept because tex_free is given just the memory, while unbinding goes by name.
    names_[&mem] = name;
  }
  void tex_free(vlt::device_memory &mem) override {
    FakeDevice::tex_free(mem);
    auto it = names_.find(&mem);
    if (it != names_.end()) {
      // Rebinding the name to null with zero sizes keeps the context from holding a pointer to an
      // array that is about to go away. Memory that was never bound is skipped.
      vlt::bind_kernel_array(*kg_, it->second.c_str(), nullptr, 0, 0, 0, 0, 0);
      names_.erase(it);
    }
  }
  void const_copy_to(const char *name, void *host, size_t size) override {
    FakeDevice::const_copy_to(name, host, size);
    vlt::bind_kernel_constants(*kg_, name, host, size);
  }

 private:
  vlt::KernelContext *kg_;
  std::map<vlt::device_memory *, std::string> names_;
};

// The context is zeroed before anything is bound, so a table the scene never uploads reads as a
// null pointer with zero size. It also has to exist before the device, which keeps a raw pointer
// to it. Node types are registered ahead of the scene and so ahead of the nodes the Add functions
// create.
KernelScene::KernelScene(const vlt::SceneParams &params) : kg_(new vlt::KernelContext) {
  std::memset(kg_.get(), 0, sizeof(vlt::KernelContext));
  device_.reset(new BindingDevice(kg_.get()));
  vlt::register_node_types();
  scene_.reset(new vlt::Scene(params, vlt::DeviceInfo()));
}

// Reset by hand instead of being left to member destruction, so that the device and the context
// its tex_free writes to are still alive, whatever order the members are declared in.
KernelScene::~KernelScene() {
  // The scene frees its device arrays through the device.
  scene_.reset();
}

vlt::Shader *AddShaderTo(vlt::Scene *scene, vlt::ShaderGraph *graph, const char *name) {
  vlt::Shader *shader = vlt::create_node<vlt::Shader>();
  shader->name = vlt::ustring(name);
  shader->set_graph(graph);
  scene->shaders.push_back(shader);
  return shader;
}

namespace {

// The socket name has to match an output of the node: "BSDF" for the two scattering nodes below,
// "Emission" for the emitter.
vlt::Shader *OneNodeSurface(vlt::Scene *scene, vlt::ShaderGraph *graph, vlt::ShaderNode *node,
                            const char *socket, const char *name) {
  graph->connect(node->output(socket), graph->output()->input("Surface"));
  return AddShaderTo(scene, graph, name);
}

}  // namespace

vlt::Shader *DiffuseSurfaceIn(vlt::Scene *scene, float albedo) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *n = g->create_node<vlt::DiffuseBsdfNode>();
  n->color = vlt::make_float3(albedo, albedo, albedo);
  return OneNodeSurface(scene, g, n, "BSDF", "diffuse");
}

vlt::Shader *EmissionSurfaceIn(vlt::Scene *scene, float strength) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::EmissionNode *n = g->create_node<vlt::EmissionNode>();
  n->color = vlt::make_float3(1, 1, 1);
  n->strength = strength;
  return OneNodeSurface(scene, g, n, "Emission", "emission");
}

vlt::Shader *TransparentSurfaceIn(vlt::Scene *scene, float c) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::TransparentBsdfNode *n = g->create_node<vlt::TransparentBsdfNode>();
  n->color = vlt::make_float3(c, c, c);
  return OneNodeSurface(scene, g, n, "BSDF", "sheet");
}

// Takes three indices per triangle and ignores an incomplete group at the end: 7 indices give two
// triangles. A null shader falls back to the scene's default surface.
int AddMeshTo(vlt::Scene *scene, const std::vector<vlt::float3> &verts,
              const std::vector<int> &triangles, vlt::Shader *shader, const vlt::Transform &tfm,
              bool smooth) {
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  for (const vlt::float3 &p : verts) {
    mesh->add_vertex(p);
  }
  for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
    // The 0 is the shader slot, matching the single entry that used_shaders receives below.
    mesh->add_triangle(triangles[i], triangles[i + 1], triangles[i + 2], 0, smooth);
  }
  mesh->used_shaders.push_back(shader ? shader : scene->default_surface);
  scene->meshes.push_back(mesh);
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  object->tfm = tfm;
  scene->objects.push_back(object);
  return int(scene->objects.size()) - 1;
}

int AddCurvesTo(vlt::Scene *scene, const std::vector<CurveStrand> &strands, vlt::Shader *shader,
                const vlt::Transform &tfm) {
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  bool motion = false;
  for (const CurveStrand &s : strands) {
    // The first key is the key count before this strand's own keys go in: strands of 4 and 3 keys
    // start at 0 and 4.
    mesh->add_curve(int(mesh->curve_keys.size()), 0);
    for (const vlt::float4 &k : s.keys) {
      mesh->add_curve_key(vlt::make_float3(k.x, k.y, k.z), k.w);
    }
    // One moving strand switches motion on for the whole mesh, so the still ones need motion keys
    // as well.
    motion = motion || !s.motion_before.empty();
  }
  if (motion) {
    mesh->use_motion_blur = true;
    // Before, centre and after. The centre keys are curve_keys themselves, so the attribute holds
    // just the other two sets.
    mesh->motion_steps = 3;
    // Added once the keys are in and motion_steps is set, because the loop below writes 2 * n
    // entries.
    vlt::Attribute *attr = mesh->curve_attributes.add_standard(vlt::ATTR_STD_MOTION_VERTEX_POSITION);
    vlt::float4 *keys = reinterpret_cast<vlt::float4 *>(attr->data());
    const size_t n = mesh->curve_keys.size();
    size_t i = 0;
    for (const CurveStrand &s : strands) {
      for (size_t k = 0; k < s.keys.size(); k++, i++) {
        // A strand without motion keys stands still.
        keys[i] = s.motion_before.empty() ? s.keys[k] : s.motion_before[k];
        // The "after" keys follow the whole "before" block. With strands of 4 and 3 keys n is 7,
        // so the second strand's first key has i = 4 and fills entries 4 and 11. A strand's motion
        // lists, when given, must be as long as its keys; nothing checks this.
        keys[n + i] = s.motion_after.empty() ? s.keys[k] : s.motion_after[k];
      }
    }
  }
  mesh->used_shaders.push_back(shader ? shader : scene->default_surface);
  scene->meshes.push_back(mesh);
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  object->tfm = tfm;
  scene->objects.push_back(object);
  return int(scene->objects.size()) - 1;
}

namespace {

// Appends the two triangles of quad (a, b, c, d), wound to face away from
// inside.
void AddQuad(const std::vector<vlt::float3> &verts, int a, int b, int c, int d,
             const vlt::float3 &inside, std::vector<int> *triangles) {
  const vlt::float3 n = vlt::cross(verts[b] - verts[a], verts[c] - verts[a]);
  // Points from inside to the middle of the diagonal a-c, to be compared with the normal of
  // triangle (a, b, c).
  const vlt::float3 out = (verts[a] + verts[c]) * 0.5f - inside;
  if (vlt::dot(n, out) < 0.0f) {
    // Swapping b and d reverses the winding of both triangles and keeps a-c as the shared
    // diagonal.
    std::swap(b, d);
  }
  triangles->insert(triangles->end(), {a, b, c, a, c, d});
}

}  // namespace

int AddBoxTo(vlt::Scene *scene, const vlt::float3 &centre, float half, vlt::Shader *shader) {
  std::vector<vlt::float3> verts;
  // Bits 0, 1 and 2 of i choose the side in x, y and z: corner 5 (binary 101) lies at +x, -y, +z.
  for (int i = 0; i < 8; i++) {
    verts.push_back(vlt::make_float3(centre.x + ((i & 1) ? half : -half),
                                     centre.y + ((i & 2) ? half : -half),
                                     centre.z + ((i & 4) ? half : -half)));
  }
  // Each row walks round the rim of one face, neighbours differing in one bit; {0, 1, 3, 2} is the
  // -z face. The direction of the walk does not matter, since AddQuad turns the winding outward.
  const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
  std::vector<int> triangles;
  for (const auto &f : faces) {
    AddQuad(verts, f[0], f[1], f[2], f[3], centre, &triangles);
  }
  return AddMeshTo(scene, verts, triangles, shader);
}

// Lays out rings + 1 rows of 2 * rings vertices from pole to pole, so 8 rings give 9 rows of 16.
// The pole rows hold a full row of vertices too, which keeps the index arithmetic uniform.
int AddSphereTo(vlt::Scene *scene, const vlt::float3 &centre, float radius, int rings,
                vlt::Shader *shader) {
  const int segments = 2 * rings;
  const float pi = 3.14159265358979f;
  std::vector<vlt::float3> verts;
  for (int i = 0; i <= rings; i++) {
    const float theta = pi * float(i) / float(rings);
    for (int j = 0; j < segments; j++) {
      const float phi = 2.0f * pi * float(j) / float(segments);
      verts.push_back(centre + radius * vlt::make_float3(std::sin(theta) * std::cos(phi),
                                                         std::sin(theta) * std::sin(phi),
                                                         std::cos(theta)));
    }
  }
  std::vector<int> triangles;
  for (int i = 0; i < rings; i++) {
    for (int j = 0; j < segments; j++) {
      // The modulo closes the seam without duplicate vertices: with 16 segments, j = 15 takes b
      // from column 0 of the same row.
      const int a = i * segments + j, b = i * segments + (j + 1) % segments;
      const int c = b + segments, d = a + segments;
      // The pole rows collapse to points: one triangle there.
      std::vector<int> quad;
      // Collected in a list of its own so that the triangles can be tested before they join the
      // mesh.
      AddQuad(verts, a, b, c, d, centre, &quad);
      for (size_t t = 0; t < quad.size(); t += 3) {
        const vlt::float3 e = vlt::cross(verts[quad[t + 1]] - verts[quad[t]],
                                         verts[quad[t + 2]] - verts[quad[t]]);
        // The cross product vanishes when two corners coincide, as a and b do in the first ring,
        // where sin(0) puts them both on the pole.
        if (vlt::dot(e, e) > 0.0f) {
          triangles.insert(triangles.end(), {quad[t], quad[t + 1], quad[t + 2]});
        }
      }
    }
  }
  return AddMeshTo(scene, verts, triangles, shader);
}

vlt::Shader *KernelScene::AddShader(vlt::ShaderGraph *graph, const char *name) {
  return AddShaderTo(scene_.get(), graph, name);
}

int KernelScene::AddMesh(const std::vector<vlt::float3> &verts,
                         const std::vector<int> &triangles, vlt::Shader *shader,
                         const vlt::Transform &tfm, bool smooth) {
  return AddMeshTo(scene_.get(), verts, triangles, shader, tfm, smooth);
}

int KernelScene::AddSquare(float x, float y, float z, float half, vlt::Shader *shader) {
  // Counter-clockwise seen from +z, so the normal points up; half is half the side, so 1 gives a 2
  // x 2 square.
  return AddMesh({vlt::make_float3(x - half, y - half, z), vlt::make_float3(x + half, y - half, z),
                  vlt::make_float3(x + half, y + half, z), vlt::make_float3(x - half, y + half, z)},
                 {0, 1, 2, 0, 2, 3}, shader);
}

int KernelScene::AddBox(const vlt::float3 &centre, float half, vlt::Shader *shader) {
  return AddBoxTo(scene_.get(), centre, half, shader);
}

int KernelScene::AddCurves(const std::vector<CurveStrand> &strands, vlt::Shader *shader,
                           const vlt::Transform &tfm) {
  return AddCurvesTo(scene_.get(), strands, shader, tfm);
}

// The vertices in verts are the centre step and steps holds the others, so two entries make three
// motion steps.
int AddMovingMeshTo(vlt::Scene *scene, const std::vector<vlt::float3> &verts,
                    const std::vector<int> &triangles,
                    const std::vector<std::vector<vlt::float3>> &steps, vlt::Shader *shader,
                    const vlt::Transform &tfm, bool smooth) {
  const int object = AddMeshTo(scene, verts, triangles, shader, tfm, smooth);
  vlt::Mesh *mesh = scene->objects[size_t(object)]->mesh;
  mesh->use_motion_blur = true;
  mesh->motion_steps = uint(steps.size() + 1);
  // Follows the motion_steps assignment, as the attribute needs room for steps.size() *
  // verts.size() positions.
  vlt::Attribute *attr = mesh->attributes.add_standard(vlt::ATTR_STD_MOTION_VERTEX_POSITION);
  vlt::float3 *P = attr->data_float3();
  for (size_t k = 0; k < steps.size(); k++) {
    for (size_t v = 0; v < verts.size(); v++) {
      // Steps lie one after another: with 4 vertices, vertex 2 of the second step goes to entry 6.
      // at() throws std::out_of_range for a step with too few vertices; surplus ones are ignored.
      P[k * verts.size() + v] = steps[k].at(v);
    }
  }
  return object;
}

void UseMotionBlurIn(vlt::Scene *scene, float shuttertime) {
  scene->integrator->motion_blur = true;
  scene->integrator->tag_update(scene);
  scene->camera->shuttertime = shuttertime;
  scene->camera->need_update = true;
}

void UseMotionPassIn(vlt::Scene *scene) {
  vlt::array<vlt::Pass> passes = scene->film->passes;
  // Added to a copy, so tag_passes_update receives the new list while the film still has its old
  // one.
  vlt::Pass::add(vlt::PASS_MOTION, passes);
  scene->film->tag_passes_update(scene, passes);
  scene->film->tag_update(scene);
  // Undoes the switch set by UseMotionBlurIn, so the later of the two calls decides. The shutter
  // time stays as it was.
  scene->integrator->motion_blur = false;
  scene->integrator->tag_update(scene);
  scene->camera->need_update = true;
}

int KernelScene::AddMovingMesh(const std::vector<vlt::float3> &verts,
                               const std::vector<int> &triangles,
                               const std::vector<std::vector<vlt::float3>> &steps,
                               vlt::Shader *shader, const vlt::Transform &tfm, bool smooth) {
  return AddMovingMeshTo(scene_.get(), verts, triangles, steps, shader, tfm, smooth);
}

// Takes an index returned by an earlier Add call, without a bounds check. The object's tfm is left
// as that call set it.
void KernelScene::SetObjectMotion(int object, const vlt::Transform &pre, const vlt::Transform &mid,
                                  const vlt::Transform &post) {
  vlt::Object *ob = scene_->objects[size_t(object)];
  ob->motion.pre = pre;
  ob->motion.mid = mid;
  ob->motion.post = post;
  ob->use_motion = true;
}

// Shares the mesh instead of copying it, so a later change to the mesh shows in both objects.
// Motion set on the source object is not carried over.
int KernelScene::AddInstance(int object, const vlt::Transform &tfm) {
  vlt::Object *copy = vlt::create_node<vlt::Object>();
  copy->mesh = scene_->objects[size_t(object)]->mesh;
  copy->tfm = tfm;
  scene_->objects.push_back(copy);
  return int(scene_->objects.size()) - 1;
}

// Installs the kernel that the fake device calls for each point and sample of a shader task. Until
// then such tasks run through without evaluating anything, so call this before the work that
// issues them. The context is captured as a raw pointer, which stays good as long as this
// KernelScene holds it.
void KernelScene::RunShaderTasks(vlt::KernelIsa isa) {
  vlt::KernelContext *kg = kg_.get();
  device_->kernel = [kg, isa](const vlt::DeviceTask &part, int x, int sample) {
    vlt::kernel_entries(isa)
        ->shader_eval(kg, reinterpret_cast<vlt::uint4 *>(part.shader_input),
                      reinterpret_cast<vlt::float4 *>(part.shader_output),
                      reinterpret_cast<float *>(part.shader_output_luma), part.shader_eval_type,
                      part.shader_filter, x, part.offset, sample);
  };
}

// Returns whatever error text the progress object holds after the update, so a test can compare it
// directly.
std::string KernelScene::Update() {
  scene_->device_update(device_.get(), progress_);
  return progress_.get_error_message();
}

void BindBeckmannTable(vlt::KernelContext *kg) {
  const vlt::vector<float> &table = vlt::ShaderManager::beckmann_table();
  // The context points into the table's storage and owns no copy. This replaces any lookup table
  // already bound, and the offset is 0 because the Beckmann table is then the sole content.
  kg->__lookup_table.data = table.data();
  kg->__lookup_table.width = int(table.size());
  kg->constants.tables.beckmann_offset = 0;
}

}  // namespace lumo_test
