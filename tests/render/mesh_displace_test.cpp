// True displacement through the CPU device's shader task: the kernel runs
// the compiled displacement program and the mesh manager moves vertices.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "device/device_cpu.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_color.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

// A 4 x 3 grid of vertices over [0, 3] x [0, 2] at z = 0, facing +z.
const int kNx = 4, kNy = 3;

// Height 10 x along the normal: the program moves a point by a tenth.
ShaderGraph *HeightGraph() {
  // The X coordinate of the shading position, times ten, feeds the displacement output. At x = 3
  // the graph gives 30 and the tests expect a shift of 3, so throughout this file the expected
  // offset along the normal equals the vertex's own x.
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geometry = g->create_node<GeometryNode>();
  SeparateXYZNode *separate = g->create_node<SeparateXYZNode>();
  MathNode *height = g->create_node<MathNode>();
  height->type = MATH_MULTIPLY;
  height->value2 = 10.0f;
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(geometry->output("Position"), separate->input("Vector"));
  g->connect(separate->output("X"), height->input("Value1"));
  g->connect(height->output("Value"), g->output()->input("Displacement"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  return g;
}

// Builds one grid mesh with one height shader on a real device. The constructor fills the scene,
// Update() runs the whole scene update and logs its progress, and the tests then read the moved
// vertices straight from the mesh.
struct DisplaceScene {
  explicit DisplaceScene(int method, bool with_object = true, int motion_steps = 1, int threads = 2,
                         int nx = kNx, int ny = kNy) {
    // The worker pool is started before the device and scene exist, and the destructor stops it
    // only after both are gone.
    TaskScheduler::init(threads);
    register_node_types();
    device.reset(Device::create(info, stats, true));
    scene.reset(new Scene(SceneParams(), info));
    // HeightShader() appends to scene->shaders, so the scene has to be created before this call.
    shader = HeightShader(method);
    mesh = create_node<Mesh>();
    mesh->name = ustring("grid");
    for (int y = 0; y < ny; y++) {
      for (int x = 0; x < nx; x++) {
        mesh->add_vertex(make_float3(float(x), float(y), 0.0f));
      }
    }
    // Cells are one fewer than vertices in each direction: the default 4 x 3 grid has 6 cells and
    // 12 triangles.
    for (int y = 0; y + 1 < ny; y++) {
      for (int x = 0; x + 1 < nx; x++) {
        // v is the cell's corner with the lowest x and y. For nx = 4, x = 2, y = 1 it is 6, and
        // the cell becomes (6, 7, 11) and (6, 11, 10). Both run counter-clockwise seen from +z,
        // which makes the undisplaced normals +z.
        const int v = y * nx + x;
        mesh->add_triangle(v, v + 1, v + nx + 1, 0, true);
        mesh->add_triangle(v, v + nx + 1, v + nx, 0, true);
      }
    }
    // The triangles above were added with shader 0, an index into used_shaders, so this first
    // entry is the shader that displaces them.
    mesh->used_shaders.push_back(shader);
    if (motion_steps > 1) {
      mesh->motion_steps = uint(motion_steps);
      mesh->use_motion_blur = true;
      Attribute *mP = mesh->attributes.add_standard(ATTR_STD_MOTION_VERTEX_POSITION);
      // The motion attribute holds motion_steps - 1 copies of the vertices, as one step is the
      // mesh's own position. With 3 steps and 12 vertices, entries 0 to 11 are raised by 5 and
      // entries 12 to 23 by 10. The 12 is the default grid's vertex count, so another grid size
      // would mix heights within a step.
      for (size_t i = 0; i < size_t(motion_steps - 1) * mesh->verts.size(); i++) {
        mP->data_float3()[i] = mesh->verts[i % mesh->verts.size()] + make_float3(0, 0, 5.0f * float(i / 12 + 1));
      }
    }
    scene->meshes.push_back(mesh);
    if (with_object) {
      Object *object = create_node<Object>();
      object->mesh = mesh;
      scene->objects.push_back(object);
    }
  }
  ~DisplaceScene() {
    // Both are released by hand because members are destroyed only after this body has run, which
    // would be after TaskScheduler::exit().
    scene.reset();
    device.reset();
    TaskScheduler::exit();
  }

  Shader *HeightShader(int method) {
    ShaderGraph *g = HeightGraph();
    Shader *s = create_node<Shader>();
    s->name = ustring("height");
    s->set_graph(g);
    s->displacement_method = method;
    scene->shaders.push_back(s);
    return s;
  }

  void Update(bool cancel_at_displacement = false) {
    progress.set_update_callback([&] {
      std::string status, substatus;
      progress.get_status(status, substatus);
      substatuses.push_back(substatus);
      // A starts-with test, since the mesh name follows the prefix. Cancelling from inside the
      // callback stops the update just as displacement is announced, before vertices have moved.
      if (cancel_at_displacement && substatus.rfind("Computing Displacement", 0) == 0) {
        progress.set_cancel("stop");
      }
    });
    scene->device_update(device.get(), progress);
  }

  // The attribute lookup is not checked for null, so call this only after an update that has
  // created the vertex normals.
  float3 VertexNormal(int v) const {
    return mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL)->data_float3()[v];
  }

  DeviceInfo info;
  Stats stats;
  std::unique_ptr<Device> device;
  std::unique_ptr<Scene> scene;
  // The shader and the mesh are plain pointers to nodes that are also listed in the scene. Do not
  // use them after the scene has been reset.
  Shader *shader;
  Mesh *mesh;
  Progress progress;
  // One entry per progress callback, repeats included, so counting a message tells how often it
  // was reported.
  std::vector<std::string> substatuses;
};

TEST(MeshDisplacement, HeightMovesEveryVertexAlongItsNormal) {
  // The second round leaves the mesh without an object, and displacement must still give the same
  // result.
  for (const bool with_object : {true, false}) {
    SCOPED_TRACE(with_object ? "on an object" : "no object uses the mesh");
    DisplaceScene s(DISPLACE_TRUE, with_object);
    s.Update();
    ASSERT_FALSE(s.progress.get_cancel());
    for (size_t v = 0; v < s.mesh->verts.size(); v++) {
      const float3 P = s.mesh->verts[v];
      EXPECT_NEAR(P.z, P.x, 1e-5f) << v;
      // Vertices are stored row by row, so the row is the index divided by kNx: vertex 6 has y =
      // 1. Movement along +z must leave y exactly as it was.
      EXPECT_EQ(P.y, float(int(v) / kNx)) << v;
    }
    // "true": the vertex normals of the displaced plane z = x.
    const float r = 1.0f / std::sqrt(2.0f);
    for (int v = 0; v < kNx * kNy; v++) {
      const float3 N = s.VertexNormal(v);
      EXPECT_NEAR(N.x, -r, 1e-5f) << v;
      EXPECT_NEAR(N.y, 0.0f, 1e-5f) << v;
      EXPECT_NEAR(N.z, r, 1e-5f) << v;
    }
    EXPECT_EQ(std::count(s.substatuses.begin(), s.substatuses.end(), "Computing Displacement grid"), 1);
  }
}

// 400 vertices: one worker evaluates them in two parts, seven in seven
// parts of other bounds; every vertex gets its own offset either way.
TEST(MeshDisplacement, SameVerticesOnOneAndSevenThreads) {
  const int n = 20;
  std::vector<float3> first_P, first_N;
  for (const int threads : {1, 7}) {
    SCOPED_TRACE(threads);
    DisplaceScene s(DISPLACE_TRUE, true, 1, threads, n, n);
    s.Update();
    ASSERT_EQ(s.progress.get_error_message(), "");
    ASSERT_EQ(s.mesh->verts.size(), size_t(n * n));
    std::vector<float3> P(s.mesh->verts.begin(), s.mesh->verts.end()), N;
    for (int v = 0; v < n * n; v++) {
      EXPECT_NEAR(P[size_t(v)].z, P[size_t(v)].x, 1e-4f) << v;
      N.push_back(s.VertexNormal(v));
    }
    // The single-thread round is stored as the reference and skips the comparison. Only the
    // seven-thread round reaches the loop below.
    if (first_P.empty()) {
      first_P = P;
      first_N = N;
      continue;
    }
    for (size_t v = 0; v < P.size(); v++) {
      // Compared with == instead of a tolerance: how the work is split between threads must not
      // change even the last bit of a position or normal.
      EXPECT_TRUE(P[v].x == first_P[v].x && P[v].y == first_P[v].y && P[v].z == first_P[v].z) << v;
      EXPECT_TRUE(N[v].x == first_N[v].x && N[v].y == first_N[v].y && N[v].z == first_N[v].z) << v;
    }
  }
}

TEST(MeshDisplacement, MethodsDecideWhatIsRebuilt) {
  {
    DisplaceScene s(DISPLACE_BOTH);
    s.Update();
    // Vertex 5 lies at (1, 1), so its height becomes 1.
    EXPECT_NEAR(s.mesh->verts[5].z, 1.0f, 1e-5f);
    const float3 N = s.VertexNormal(5);
    EXPECT_NEAR(N.z, 1.0f, 1e-6f) << "\"both\" keeps the undisplaced vertex normals";
    const float3 Ng = s.mesh->attributes.find_standard(ATTR_STD_FACE_NORMAL)->data_float3()[0];
    EXPECT_NEAR(Ng.x, -1.0f / std::sqrt(2.0f), 1e-5f) << "and rebuilds the face normals";
  }
  {
    DisplaceScene s(DISPLACE_BUMP);
    s.Update();
    EXPECT_EQ(s.mesh->verts[5].z, 0.0f);
    // Calling the manager directly shows its return value: with the bump method it reports that
    // nothing was displaced, and the log below shows that the step was never announced.
    EXPECT_FALSE(s.scene->mesh_manager->displace(s.device.get(), &s.scene->dscene, s.scene.get(),
                                                 s.mesh, s.progress));
    EXPECT_EQ(std::count(s.substatuses.begin(), s.substatuses.end(), "Computing Displacement grid"), 0);
  }
}

TEST(MeshDisplacement, MotionStepsMoveWithTheirVertices) {
  DisplaceScene s(DISPLACE_TRUE, true, 3);
  s.Update();
  const float3 *mP = s.mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION)->data_float3();
  const size_t n = s.mesh->verts.size();
  for (size_t step = 0; step < 2; step++) {
    for (size_t v = 0; v < n; v++) {
      const float3 P = mP[step * n + v];
      // Each stored step gets the same offset as its vertex, on top of the step's own height.
      // Entry 17 is step 1, vertex 5: 5 * (17 / 12 + 1) = 10, plus x = 1, makes 11.
      EXPECT_NEAR(P.z, 5.0f * float((step * n + v) / 12 + 1) + P.x, 1e-4f) << step << " " << v;
    }
  }
}

TEST(MeshDisplacement, CancelLeavesTheMesh) {
  DisplaceScene s(DISPLACE_TRUE);
  s.Update(true);
  EXPECT_TRUE(s.progress.get_cancel());
  for (size_t v = 0; v < s.mesh->verts.size(); v++) {
    EXPECT_EQ(s.mesh->verts[v].z, 0.0f);
  }
  // The flag stays set after a cancel, so the mesh manager still counts as out of date and a later
  // update has work to do.
  EXPECT_TRUE(s.scene->mesh_manager->need_update);
}

// Cells x in [0, 2] of the grid displace, cells in [2, 3] use the default
// surface. A device kernel answers record i with the offset (0, 0, i + 1),
// so each vertex's height names the record that moved it.
TEST(MeshDisplacement, OneRecordPerVertexAlignedWithItsCorner) {
  TaskScheduler::init(2);
  register_node_types();
  {
    // The enclosing braces make the device and the scene end before TaskScheduler::exit() below.
    test::FakeDevice device(1);
    std::map<int, uint4> records;
    device.kernel = [&](const DeviceTask &part, int x, int) {
      records[x] = reinterpret_cast<const uint4 *>(part.shader_input)[x];
      // The offset is x + 1 and not x, because record 0 would otherwise leave its vertex at height
      // 0, like one that never moved.
      reinterpret_cast<float4 *>(part.shader_output)[x] =
          make_float4(0.0f, 0.0f, float(x + 1), 0.0f);
    };
    std::unique_ptr<Scene> scene(new Scene(SceneParams(), DeviceInfo()));
    Shader *shader = create_node<Shader>();
    shader->set_graph(HeightGraph());
    shader->displacement_method = DISPLACE_TRUE;
    scene->shaders.push_back(shader);
    Mesh *mesh = create_node<Mesh>();
    for (int y = 0; y < kNy; y++) {
      for (int x = 0; x < kNx; x++) {
        mesh->add_vertex(make_float3(float(x), float(y), 0.0f));
      }
    }
    for (int y = 0; y + 1 < kNy; y++) {
      for (int x = 0; x + 1 < kNx; x++) {
        // Cell columns 0 and 1 take shader 0 and column 2 takes shader 1. Vertices at x = 2 belong
        // to both kinds of triangle, so they test that a shared vertex is still moved, and only
        // once.
        const int v = y * kNx + x, used = x < 2 ? 0 : 1;
        mesh->add_triangle(v, v + 1, v + kNx + 1, used, false);
        mesh->add_triangle(v, v + kNx + 1, v + kNx, used, false);
      }
    }
    // The order matters: index 0 must be the displacing shader and index 1 the default surface,
    // matching the indices given to the triangles.
    mesh->used_shaders = {shader, scene->default_surface};
    scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    scene->objects.push_back(object);
    Progress progress;
    scene->device_update(&device, progress);
    ASSERT_EQ(progress.get_error_message(), "");

    // Every vertex of a displacing triangle once: x = 0, 1, 2 of each row.
    ASSERT_EQ(records.size(), size_t(3 * kNy));
    std::set<int> moved;
    for (const auto &r : records) {
      const uint4 in = r.second;
      EXPECT_EQ(in.x, 0u);
      ASSERT_LT(in.y, uint(mesh->num_triangles()));
      EXPECT_EQ(mesh->shader[in.y], 0) << "record " << r.first;
      const float u = uint_as_float(in.z), v = uint_as_float(in.w);
      // The last two words hold barycentric coordinates as float bits: (1, 0) is corner 0, (0, 1)
      // is corner 1 and (0, 0) is corner 2. The sum check below rejects points inside the triangle
      // or on an edge, such as (0.5, 0.5), which would otherwise pass as corner 2.
      const int corner = u == 1.0f ? 0 : v == 1.0f ? 1 : 2;
      EXPECT_EQ(u + v, corner == 2 ? 0.0f : 1.0f);
      const int vertex = mesh->triangles[3 * in.y + uint(corner)];
      // insert() reports false for a vertex that is already in the set, which catches a vertex
      // evaluated through two of its triangles.
      EXPECT_TRUE(moved.insert(vertex).second) << "vertex " << vertex << " has two records";
      EXPECT_EQ(mesh->verts[size_t(vertex)].z, float(r.first + 1)) << "record " << r.first;
    }
    for (int y = 0; y < kNy; y++) {
      EXPECT_EQ(mesh->verts[size_t(y * kNx + 3)].z, 0.0f) << "only undisplaced triangles use it";
    }
    scene.reset();
  }
  TaskScheduler::exit();
}

}  // namespace
}  // namespace vlt
