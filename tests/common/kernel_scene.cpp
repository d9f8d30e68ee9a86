#include "common/kernel_scene.h"

#include <cstring>

#include "render/graph.h"
#include "render/mesh.h"
#include "render/nodes.h"
#include "render/object.h"
#include "render/shader.h"
#include "util/math.h"

namespace lumo_test {

// Binds what it is handed, as the CPU device does, and unbinds what it
// frees.
class KernelScene::BindingDevice : public vlt::test::FakeDevice {
 public:
  explicit BindingDevice(vlt::KernelContext *kg) : FakeDevice(1), kg_(kg) {}

  void tex_alloc(const char *name, vlt::device_memory &mem, int interpolation,
                 int extension) override {
    FakeDevice::tex_alloc(name, mem, interpolation, extension);
    vlt::bind_kernel_array(*kg_, name, reinterpret_cast<void *>(mem.device_pointer),
                           int(mem.data_width), int(mem.data_height), int(mem.data_depth),
                           interpolation, extension);
    names_[&mem] = name;
  }
  void tex_free(vlt::device_memory &mem) override {
    FakeDevice::tex_free(mem);
    auto it = names_.find(&mem);
    if (it != names_.end()) {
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

KernelScene::KernelScene() : kg_(new vlt::KernelContext) {
  std::memset(kg_.get(), 0, sizeof(vlt::KernelContext));
  device_.reset(new BindingDevice(kg_.get()));
  vlt::register_node_types();
  scene_.reset(new vlt::Scene(vlt::SceneParams(), vlt::DeviceInfo()));
}

KernelScene::~KernelScene() {
  // The scene frees its device arrays through the device.
  scene_.reset();
}

vlt::Shader *KernelScene::AddShader(vlt::ShaderGraph *graph, const char *name) {
  vlt::Shader *shader = vlt::create_node<vlt::Shader>();
  shader->name = vlt::ustring(name);
  shader->set_graph(graph);
  scene_->shaders.push_back(shader);
  return shader;
}

int KernelScene::AddMesh(const std::vector<vlt::float3> &verts,
                         const std::vector<int> &triangles, vlt::Shader *shader,
                         const vlt::Transform &tfm, bool smooth) {
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  for (const vlt::float3 &p : verts) {
    mesh->add_vertex(p);
  }
  for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
    mesh->add_triangle(triangles[i], triangles[i + 1], triangles[i + 2], 0, smooth);
  }
  mesh->used_shaders.push_back(shader ? shader : scene_->default_surface);
  scene_->meshes.push_back(mesh);
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  object->tfm = tfm;
  scene_->objects.push_back(object);
  return int(scene_->objects.size()) - 1;
}

int KernelScene::AddSquare(float x, float y, float z, float half, vlt::Shader *shader) {
  return AddMesh({vlt::make_float3(x - half, y - half, z), vlt::make_float3(x + half, y - half, z),
                  vlt::make_float3(x + half, y + half, z), vlt::make_float3(x - half, y + half, z)},
                 {0, 1, 2, 0, 2, 3}, shader);
}

int KernelScene::AddBox(const vlt::float3 &centre, float half, vlt::Shader *shader) {
  std::vector<vlt::float3> verts;
  for (int i = 0; i < 8; i++) {
    verts.push_back(vlt::make_float3(centre.x + ((i & 1) ? half : -half),
                                     centre.y + ((i & 2) ? half : -half),
                                     centre.z + ((i & 4) ? half : -half)));
  }
  // Corners of each face in order around it; the winding is turned
  // outward below.
  const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
  std::vector<int> triangles;
  for (const auto &f : faces) {
    const vlt::float3 a = verts[f[0]], b = verts[f[1]], c = verts[f[2]];
    const vlt::float3 n = vlt::cross(b - a, c - a);
    const vlt::float3 out = (a + c) * 0.5f - centre;
    const bool flip = vlt::dot(n, out) < 0.0f;
    const int quad[4] = {f[0], flip ? f[3] : f[1], f[2], flip ? f[1] : f[3]};
    triangles.insert(triangles.end(), {quad[0], quad[1], quad[2], quad[0], quad[2], quad[3]});
  }
  return AddMesh(verts, triangles, shader);
}

std::string KernelScene::Update() {
  scene_->device_update(device_.get(), progress_);
  return progress_.get_error_message();
}

}  // namespace lumo_test
