#ifndef TESTS_RENDER_RENDER_TEST_UTIL_H
#define TESTS_RENDER_RENDER_TEST_UTIL_H

// Shared by the render tests: node type registration, a device that
// records its named arrays, and a scene with a shader graph under test.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "device/device.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/svm.h"
#include "util/progress.h"

namespace vlt {
namespace render_test {

inline void Register() { register_node_types(); }

// A member that registers the node types before the members after it.
struct Registered {
  Registered() { Register(); }
};

// Keeps the names of the arrays it was handed in `allocated`.
typedef test::FakeDevice RecordingDevice;

// An entry of the node program as four words.
struct Entry {
  uint x, y, z, w;
  bool operator==(const Entry &o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{" << e.x << ", " << e.y << ", " << e.z << ", " << e.w << "}";
}

inline std::vector<Entry> Program(const DeviceScene &dscene) {
  std::vector<Entry> out;
  for (size_t i = 0; i < dscene.svm_nodes.size(); i++) {
    const uint4 &e = dscene.svm_nodes[i];
    out.push_back({e.x, e.y, e.z, e.w});
  }
  return out;
}

inline uint Bits(float f) { return uint(svm_float_bits(f)); }

// A fresh scene whose device update has run.
struct UpdatedScene {
  UpdatedScene() : scene(new Scene(SceneParams(), DeviceInfo())) {}

  void Update() { scene->device_update(&device, progress); }
  std::vector<Entry> program() const { return Program(scene->dscene); }
  // Entries [begin, end) of the program.
  std::vector<Entry> entries(size_t begin, size_t end) const {
    const std::vector<Entry> all = program();
    return std::vector<Entry>(all.begin() + begin, all.begin() + end);
  }

  RecordingDevice device;
  Progress progress;
  std::unique_ptr<Scene> scene;
};

// Appends a used shader with the given graph to the scene.
inline Shader *AddShader(Scene *scene, ShaderGraph *graph, const char *name = "test") {
  Shader *shader = create_node<Shader>();
  shader->name = ustring(name);
  shader->set_graph(graph);
  scene->shaders.push_back(shader);
  Mesh *mesh = create_node<Mesh>();
  mesh->used_shaders.push_back(shader);
  scene->meshes.push_back(mesh);
  return shader;
}

const Entry kEnd = {0, 0, 0, 0};

inline void ToSurface(ShaderGraph *g, ShaderOutput *closure) {
  g->connect(closure, g->output()->input("Surface"));
}

// The surface, volume and displacement programs of one shader with the
// graph that build() makes, in a scene whose integrator has filter_glossy.
struct Compiled {
  explicit Compiled(const std::function<void(ShaderGraph *)> &build, float filter_glossy = 0.0f) {
    ShaderGraph *g = new ShaderGraph();
    build(g);
    s.scene->integrator->filter_glossy = filter_glossy;
    shader = AddShader(s.scene.get(), g);
    Update();
  }

  // Runs the scene's device update again and reads the programs anew.
  void Update() {
    s.Update();
    const std::vector<Entry> all = s.program();
    const Entry jump = all[4];
    surface.assign(all.begin() + jump.y, all.begin() + jump.z);
    volume.assign(all.begin() + jump.z, all.begin() + jump.w);
    displacement.assign(all.begin() + jump.w, all.end());
  }

  Registered registered;
  UpdatedScene s;
  Shader *shader;
  std::vector<Entry> surface, volume, displacement;
};

}  // namespace render_test
}  // namespace vlt

#endif
