// Kernel geometry and camera rays over the arrays and constants that the
// scene managers upload.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

#include "common/fake_device.h"
#include "render/camera.h"
#include "render/graph.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/nodes.h"
#include "render/nodes_closure.h"
#include "render/nodes_input.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "util/progress.h"
#include "util/transform.h"
// After the renderer's headers, which share some kernel headers with the
// renderer's namespace.
#include "geom_kernel.h"

namespace {

using namespace geom_test_util;

// A scene after its device update, with a kernel context over its arrays.
struct UploadedScene {
  UploadedScene() {
    vlt::register_node_types();
    vlt::SceneParams params;
    // As the bake builds it: objects whose mesh is theirs alone carry their
    // transform in the stored corners.
    params.bvh_type = vlt::BVH_STATIC;
    scene.reset(new vlt::Scene(params, vlt::DeviceInfo()));
  }

  vlt::KernelContext *Update() {
    using namespace vlt;
    Progress progress;
    scene->device_update(&device, progress);
    EXPECT_FALSE(progress.get_error());
    kg.reset(new KernelContext);
    std::memset(static_cast<void *>(kg.get()), 0, sizeof(KernelContext));
#define KERNEL_ARRAY(type, name) \
  kg->__##name.data = reinterpret_cast<const type *>(scene->dscene.name.data_pointer); \
  kg->__##name.width = int(scene->dscene.name.size());
    KERNEL_ARRAYS
#undef KERNEL_ARRAY
    kg->constants = scene->dscene.data;
    return kg.get();
  }

  vlt::test::FakeDevice device;
  std::unique_ptr<vlt::Scene> scene;
  std::unique_ptr<vlt::KernelContext> kg;
};

// One mesh of two triangles in the plane z = 0 with a "Lightmap" UV per
// corner, read by its shader, placed by one object.
struct LightmapScene : UploadedScene {
  explicit LightmapScene(const vlt::Transform &tfm) {
    using namespace vlt;
    ShaderGraph *graph = new ShaderGraph();
    UVMapNode *uv = graph->create_node<UVMapNode>();
    uv->attribute = ustring("Lightmap");
    EmissionNode *emission = graph->create_node<EmissionNode>();
    graph->connect(uv->output("UV"), emission->input("Color"));
    graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
    Shader *shader = create_node<Shader>();
    shader->set_graph(graph);
    scene->shaders.push_back(shader);
    shader->tag_update(scene.get());

    mesh = create_node<Mesh>();
    mesh->used_shaders.push_back(shader);
    for (float3 p : corners) {
      mesh->add_vertex(p);
    }
    mesh->add_triangle(0, 1, 2, 0, false);
    mesh->add_triangle(0, 2, 3, 0, false);
    Attribute *lightmap = mesh->attributes.add(ustring("Lightmap"), TypeDesc::TypePoint, ELEMENT_CORNER);
    for (int c = 0; c < 6; c++) {
      lightmap->data_float3()[c] = F3(0.1f * float(c), 0.3f + 0.05f * float(c * c), 0.0f);
    }
    scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    object->tfm = tfm;
    scene->objects.push_back(object);
  }

  static float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

  vlt::Mesh *mesh;
  // The mesh's vertices as given; the update may move them to world space.
  const float3 corners[4] = {F3(0, 0, 0), F3(2, 0, 0), F3(2, 1, 0), F3(0, 1, 0)};
};

vlt::float3 Apply(const vlt::Transform &t, float3 p) { return vlt::transform_point(t, p); }

TEST(GeomSceneArrays, TrianglesOfAMirroredObject) {
  const vlt::Transform mirror = vlt::transform_translate(1.0f, 2.0f, 3.0f) * vlt::transform_scale(-1.0f, 1.0f, 1.0f);
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "plain");
    const vlt::Transform tfm = mirrored ? mirror : vlt::transform_translate(1.0f, 2.0f, 3.0f);
    LightmapScene s(tfm);
    vlt::KernelContext *kg = s.Update();
    // The only user of its mesh: the transform is applied to the corners.
    const float3 P0 = Apply(tfm, s.corners[0]), P1 = Apply(tfm, s.corners[1]),
                 P2 = Apply(tfm, s.corners[2]);
    const struct {
      float u, v;
      float3 expected;
    } corners[] = {{1, 0, P0}, {0, 1, P1}, {0, 0, P2}};
    for (const auto &c : corners) {
      float3 P, Ng;
      int shader;
      k::triangle_point_and_normal(kg, 0, 0, c.u, c.v, &P, &Ng, &shader);
      EXPECT_EQ(P.x, c.expected.x);
      EXPECT_EQ(P.y, c.expected.y);
      EXPECT_EQ(P.z, c.expected.z);
      // The winding rule keeps the normal of the plane's front, +z, also
      // through the mirror.
      EXPECT_EQ(Ng.z, 1.0f);
    }
    float3 dPdu, dPdv;
    k::triangle_edge_derivatives(kg, 0, &dPdu, &dPdv);
    EXPECT_EQ(dPdu.x, P0.x - P2.x);
    EXPECT_EQ(dPdu.y, P0.y - P2.y);
    EXPECT_EQ(dPdv.x, P1.x - P2.x);

    // A hit refined through its primitive address lands on the plane.
    int address = -1;
    for (size_t p = 0; p < s.scene->dscene.prim_index.size(); p++) {
      if (s.scene->dscene.prim_index[p] == 1u) {
        address = int(p);
      }
    }
    ASSERT_GE(address, 0);
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    const float3 target = Apply(tfm, k::make_float3(0.5f, 0.75f, 0.0f));
    ray.P = k::add_float3(target, k::make_float3(0.3f, 0.1f, 7.0f));
    ray.D = k::normalized(k::make_float3(-0.3f, -0.1f, -7.0f));
    vlt::HitRecord hit = {7.0067f, 0.0f, 0.0f, address, -1, 1};
    auto sd = ZeroPoint();
    const float3 P = k::refine_triangle_hit(kg, sd.get(), &hit, &ray);
    EXPECT_NEAR(P.z, 3.0f, 1e-6f);
    EXPECT_NEAR(P.x, target.x, 1e-5f);
  }
}

TEST(GeomSceneArrays, LightmapUvInterpolatesItsCornersWithDerivatives) {
  LightmapScene s(vlt::transform_identity());
  vlt::KernelContext *kg = s.Update();
  auto sd = ZeroPoint();
  sd->object = 0;
  sd->primitive = 1;
  sd->primitive_type = 1;
  sd->u = 0.25f;
  sd->v = 0.5f;
  sd->du = {0.01f, 0.002f};
  sd->dv = {-0.003f, 0.02f};
  const int id = s.scene->shader_manager->attribute_id(vlt::ustring("Lightmap"));
  const k::AttributeLookup lookup = k::lookup_attribute(kg, sd.get(), vlt::uint(id));
  ASSERT_NE(lookup.offset, -1);
  EXPECT_EQ(lookup.element, int(vlt::ELEMENT_CORNER));

  // Triangle 1's corners are corner values 3, 4, 5.
  auto expected = [](double u, double v, int axis) {
    double value = 0.0;
    const double w[3] = {u, v, 1.0 - u - v};
    for (int i = 0; i < 3; i++) {
      const int c = 3 + i;
      value += w[i] * (axis == 0 ? 0.1 * c : 0.3 + 0.05 * c * c);
    }
    return value;
  };
  float3 dx, dy;
  const float3 uv = k::attribute_float3_at_point(kg, sd.get(), &lookup, &dx, &dy);
  EXPECT_NEAR(uv.x, expected(0.25, 0.5, 0), 1e-6);
  EXPECT_NEAR(uv.y, expected(0.25, 0.5, 1), 1e-6);
  for (int axis = 0; axis < 2; axis++) {
    const double fx = expected(0.25 + 0.01, 0.5 - 0.003, axis) - expected(0.25, 0.5, axis);
    const double fy = expected(0.25 + 0.002, 0.5 + 0.02, axis) - expected(0.25, 0.5, axis);
    EXPECT_NEAR(axis == 0 ? dx.x : dx.y, fx, 1e-6) << axis;
    EXPECT_NEAR(axis == 0 ? dy.x : dy.y, fy, 1e-6) << axis;
  }
}

}  // namespace
