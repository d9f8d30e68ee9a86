// Kernel geometry and camera rays over the arrays and constants that the
// scene managers upload.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <set>

#include "common/kernel_scene.h"
#include "render/background.h"
#include "render/camera.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "subdivision/subd_dice.h"
#include "util/progress.h"
#include "util/transform.h"
// After the renderer's headers, which share some kernel headers with the
// renderer's namespace.
#include "geom_kernel.h"

namespace {

using namespace geom_test_util;

// One mesh of two triangles in the plane z = 0 with a "Lightmap" UV per
// corner, read by its shader, placed by one object. Built as the bake
// builds it: an object whose mesh is its own carries its transform in the
// stored corners.
struct LightmapScene {
  explicit LightmapScene(const vlt::Transform &tfm) {
    using namespace vlt;
    ShaderGraph *graph = new ShaderGraph();
    UVMapNode *uv = graph->create_node<UVMapNode>();
    uv->attribute = ustring("Lightmap");
    EmissionNode *emission = graph->create_node<EmissionNode>();
    graph->connect(uv->output("UV"), emission->input("Color"));
    graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
    Shader *shader = ks.AddShader(graph);
    shader->tag_update(&ks.scene());
    ks.AddMesh({corners[0], corners[1], corners[2], corners[3]}, {0, 1, 2, 0, 2, 3}, shader, tfm);
    Mesh *mesh = ks.scene().meshes.back();
    Attribute *lightmap = mesh->attributes.add(ustring("Lightmap"), TypeDesc::TypePoint, ELEMENT_CORNER);
    for (int c = 0; c < 6; c++) {
      lightmap->data_float3()[c] = F3(0.1f * float(c), 0.3f + 0.05f * float(c * c), 0.0f);
    }
    ks.scene().params.bvh_type = BVH_STATIC;
  }

  vlt::KernelContext *Update() {
    EXPECT_EQ(ks.Update(), "");
    return &ks.context();
  }

  static float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

  lumo_test::KernelScene ks;
  // The mesh's vertices as given; the update moves them to world space.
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
    for (size_t p = 0; p < s.ks.scene().dscene.prim_index.size(); p++) {
      if (s.ks.scene().dscene.prim_index[p] == 1u) {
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
  const int id = s.ks.scene().shader_manager->attribute_id(vlt::ustring("Lightmap"));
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

// A quad and a pentagon of subdivision faces diced by the scene update,
// behind a plain square so that every offset is non-zero. The values are
// h = 1 + 2 x - 3 y of the corner positions: bilinear blends of them
// (and the pentagon's edge midpoints and centre) are h of the blended
// position, so each diced triangle corner must read h of its own vertex,
// through the patch records, whichever element holds the values.
TEST(GeomSceneArrays, DicedSubdivisionFacesReadTheirPatchValues) {
  using namespace vlt;
  auto h = [](float3 P) { return 1.0f + 2.0f * P.x - 3.0f * P.y; };
  for (const AttributeElement element : {ELEMENT_VERTEX, ELEMENT_CORNER}) {
    SCOPED_TRACE(int(element));
    lumo_test::KernelScene ks;
    ShaderGraph *graph = new ShaderGraph();
    AttributeNode *attribute = graph->create_node<AttributeNode>();
    attribute->attribute = ustring("h");
    EmissionNode *emission = graph->create_node<EmissionNode>();
    graph->connect(attribute->output("Fac"), emission->input("Strength"));
    graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
    Shader *shader = ks.AddShader(graph);
    shader->tag_update(&ks.scene());
    ks.AddSquare(-3.0f, 0.0f, 0.0f, 0.5f, shader);
    const std::vector<float3> corners = {make_float3(0, 0, 0), make_float3(1, 0, 0),
                                         make_float3(1, 1, 0), make_float3(0, 1, 0),
                                         make_float3(2, 0, 0), make_float3(2.5f, 0.5f, 0),
                                         make_float3(2, 1, 0)};
    const int object = ks.AddMesh(corners, {}, shader);
    Mesh *mesh = ks.scene().objects[size_t(object)]->mesh;
    const int quad[4] = {0, 1, 2, 3}, pentagon[5] = {1, 4, 5, 6, 2};
    mesh->add_subd_face(quad, 4, 0, false);
    mesh->add_subd_face(pentagon, 5, 0, false);
    mesh->num_ngons = 1;
    mesh->subdivision_type = 2;
    DicingParams *dicing = new DicingParams();
    dicing->segment_length = 0.3f;
    dicing->edge_samples = 2;
    mesh->subd_params = dicing;
    Attribute *values = mesh->subd_attributes.add(ustring("h"), TypeDesc::TypeFloat, element);
    if (element == ELEMENT_VERTEX) {
      for (size_t v = 0; v < corners.size(); v++) {
        values->data_float()[v] = h(corners[v]);
      }
    }
    else {
      for (size_t c = 0; c < mesh->subd_face_corners.size(); c++) {
        values->data_float()[c] = h(corners[size_t(mesh->subd_face_corners[c])]);
      }
    }
    vlt::KernelContext *kg = &ks.context();
    ASSERT_EQ(ks.Update(), "");
    ASSERT_GT(mesh->num_triangles(), 20u);
    ASSERT_GT(mesh->tri_offset, 0u);
    const int id = ks.scene().shader_manager->attribute_id(ustring("h"));
    std::set<int> patches;
    auto sd = ZeroPoint();
    sd->object = object;
    sd->primitive_type = 1;
    const float bary[3][2] = {{1, 0}, {0, 1}, {0, 0}};
    for (size_t t = 0; t < mesh->num_triangles(); t++) {
      patches.insert(mesh->triangle_patch[t]);
      sd->primitive = int(mesh->tri_offset + t);
      const k::AttributeLookup lookup = k::lookup_attribute(kg, sd.get(), uint(id));
      ASSERT_EQ(lookup.element, int(element)) << t;
      for (int i = 0; i < 3; i++) {
        sd->u = bary[i][0];
        sd->v = bary[i][1];
        const float3 P = mesh->verts[size_t(mesh->triangles[3 * t + size_t(i)])];
        EXPECT_NEAR(k::attribute_float_at_point(kg, sd.get(), &lookup, nullptr, nullptr), h(P),
                    1e-5f)
            << "triangle " << t << " corner " << i << " of patch " << mesh->triangle_patch[t];
      }
    }
    EXPECT_EQ(patches.size(), 6u) << "the quad and five pentagon quarters";
  }
}

// Camera rays from the constants of the camera's upload: 8 x 6 pixels,
// turned and moved so that no transform is trivial.
struct CameraScene {
  explicit CameraScene(int type, int panorama = 0) {
    cam = ks.scene().camera;
    cam->type = type;
    cam->panorama_type = panorama;
    cam->width = cam->full_width = 8;
    cam->height = cam->full_height = 6;
    cam->nearclip = 0.5f;
    cam->farclip = 50.0f;
    // In the sensor's unit, metres, so that the equisolid circle fits.
    cam->fisheye_lens = 0.0105f;
    cam->matrix = vlt::transform_translate(1.0f, 2.0f, 3.0f) *
                  vlt::transform_rotate(0.3f, vlt::make_float3(0.6f, 0.0f, 0.8f));
    cam->compute_auto_viewplane();
  }

  vlt::KernelContext *Update() {
    cam->tag_update();
    EXPECT_EQ(ks.Update(), "");
    return &ks.context();
  }

  // A ray through a raster point, its other fields filled with 7s.
  vlt::KernelRay Ray(float rx, float ry, float lens_u = 0.0f, float lens_v = 0.0f) {
    vlt::KernelRay ray = Sentinel();
    ray.time = 0.5f;
    vlt::KernelContext *kg = &ks.context();
    if (cam->type == CAMERA_TYPE_PERSPECTIVE) {
      k::camera_ray_perspective(kg, rx, ry, lens_u, lens_v, &ray);
    }
    else if (cam->type == CAMERA_TYPE_ORTHOGRAPHIC) {
      k::camera_ray_orthographic(kg, rx, ry, lens_u, lens_v, &ray);
    }
    else {
      k::camera_ray_panorama(kg, rx, ry, lens_u, lens_v, &ray);
    }
    return ray;
  }

  static vlt::KernelRay Sentinel() {
    vlt::KernelRay ray;
    const float3 seven = vlt::make_float3(7.0f, 7.0f, 7.0f);
    ray.P = ray.D = ray.dP.dx = ray.dP.dy = ray.dD.dx = ray.dD.dy = seven;
    ray.t = ray.time = 7.0f;
    return ray;
  }

  float3 ToCamera(float3 p) const { return vlt::transform_point(cam->world_to_camera, p); }

  lumo_test::KernelScene ks;
  vlt::Camera *cam;
};

float3 Along(const vlt::KernelRay &ray, float t) { return k::add_float3(ray.P, k::scale_float3(ray.D, t)); }

TEST(GeomCamera, SampleZeroPassesThroughThePixelCentre) {
  for (const int type : {int(CAMERA_TYPE_PERSPECTIVE), int(CAMERA_TYPE_ORTHOGRAPHIC)}) {
    CameraScene c(type);
    vlt::KernelContext *kg = c.Update();
    const float *table = kg->__lookup_table.data + kg->constants.film.filter_table_offset;
    const float slack = std::max(std::fabs(table[511] - 0.5f), std::fabs(table[512] - 0.5f)) + 1e-4f;
    vlt::KernelRay ray = CameraScene::Sentinel();
    k::generate_camera_ray(kg, 3, 2, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, &ray);
    const float3 raster = vlt::transform_perspective(c.cam->world_to_raster, Along(ray, 4.0f));
    EXPECT_NEAR(raster.x, 3.5f, slack) << type;
    EXPECT_NEAR(raster.y, 2.5f, slack) << type;
    EXPECT_EQ(ray.time, 0.5f) << "no motion blur";
  }
}

TEST(GeomCamera, PinholeRaysMapBackToTheirImagePoints) {
  const struct {
    int type, panorama;
    bool mirrored;
  } cameras[] = {
      {CAMERA_TYPE_PERSPECTIVE, 0, false},
      {CAMERA_TYPE_ORTHOGRAPHIC, 0, false},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_EQUIRECTANGULAR, false},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_FISHEYE_EQUIDISTANT, true},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_FISHEYE_EQUISOLID, true},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_MIRRORBALL, false},
  };
  for (const auto &camera : cameras) {
    CameraScene c(camera.type, camera.panorama);
    vlt::KernelContext *kg = c.Update();
    auto sd = ZeroPoint();
    for (const float rx : {2.3f, 4.0f, 5.7f}) {
      for (const float ry : {1.6f, 3.0f, 4.4f}) {
        SCOPED_TRACE(testing::Message() << "type " << camera.type << "/" << camera.panorama << " at " << rx
                                        << ", " << ry);
        const vlt::KernelRay ray = c.Ray(rx, ry);
        ASSERT_GT(ray.t, 0.0f);
        // The raster point in NDC, or the panorama's image uv.
        const float u = camera.mirrored ? 1.0f - rx / 8.0f : rx / 8.0f, v = ry / 6.0f;
        sd->object = 0;
        float3 p = k::world_to_camera_ndc(kg, sd.get(), Along(ray, 3.0f));
        EXPECT_NEAR(p.x, u, 1e-5f);
        EXPECT_NEAR(p.y, v, 1e-5f);
        // Without an object a direction stands for the point.
        if (camera.type != CAMERA_TYPE_ORTHOGRAPHIC) {
          sd->object = -1;
          p = k::world_to_camera_ndc(kg, sd.get(), ray.D);
          EXPECT_NEAR(p.x, u, 1e-5f);
          EXPECT_NEAR(p.y, v, 1e-5f);
        }
      }
    }
  }
}

TEST(GeomCamera, ClippingAndPointsOutsideTheImage) {
  // Orthographic rays start on the image plane (which the camera's
  // projection puts at the near clip) without a further near-clip offset.
  CameraScene ortho(CAMERA_TYPE_ORTHOGRAPHIC);
  ortho.cam->nearclip = 5.0f;
  ortho.Update();
  vlt::KernelRay ray = ortho.Ray(2.5f, 1.5f);
  const float3 plane = vlt::transform_perspective(ortho.cam->raster_to_camera, vlt::make_float3(2.5f, 1.5f, 0.0f));
  const float3 start = ortho.ToCamera(ray.P);
  EXPECT_NEAR(start.x, plane.x, 1e-5f);
  EXPECT_NEAR(start.y, plane.y, 1e-5f);
  EXPECT_NEAR(start.z, plane.z, 1e-5f);
  EXPECT_EQ(ray.t, 45.0f);

  // Perspective rays start on the near plane, t reaching the far plane.
  CameraScene persp(CAMERA_TYPE_PERSPECTIVE);
  persp.Update();
  ray = persp.Ray(0.5f, 5.5f);
  EXPECT_NEAR(persp.ToCamera(ray.P).z, 0.5f, 1e-5f);
  EXPECT_NEAR(persp.ToCamera(Along(ray, ray.t)).z, 50.0f, 1e-3f);

  // Outside the fisheye circle: length 0, nothing else written.
  CameraScene fisheye(CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_FISHEYE_EQUIDISTANT);
  vlt::KernelContext *kg = fisheye.Update();
  ray = CameraScene::Sentinel();
  k::generate_camera_ray(kg, 0, 0, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, &ray);
  EXPECT_EQ(ray.t, 0.0f);
  EXPECT_EQ(ray.time, 0.5f);
  const float3 *fields[] = {&ray.P, &ray.D, &ray.dP.dx, &ray.dP.dy, &ray.dD.dx, &ray.dD.dy};
  for (const float3 *f : fields) {
    EXPECT_EQ(f->x, 7.0f);
    EXPECT_EQ(f->y, 7.0f);
    EXPECT_EQ(f->z, 7.0f);
  }
}

TEST(GeomCamera, ShutterTimes) {
  // Without motion blur every ray is at the shutter's centre.
  CameraScene still(CAMERA_TYPE_PERSPECTIVE);
  vlt::KernelContext *kg = still.Update();
  vlt::KernelRay ray = CameraScene::Sentinel();
  k::generate_camera_ray(kg, 1, 1, 0.5f, 0.5f, 0.0f, 0.0f, 0.9f, &ray);
  EXPECT_EQ(ray.time, 0.5f);

  // A rolling shutter of duration 0 takes the row's time, whatever the
  // time sample.
  CameraScene rolling(CAMERA_TYPE_PERSPECTIVE);
  rolling.ks.scene().integrator->motion_blur = true;
  rolling.cam->rolling_shutter_type = vlt::ROLLING_SHUTTER_TOP;
  rolling.cam->rolling_shutter_duration = 0.0f;
  kg = rolling.Update();
  ASSERT_NE(kg->constants.cam.shuttertime, -1.0f);
  for (const float time_u : {0.1f, 0.8f}) {
    k::generate_camera_ray(kg, 4, 0, 0.5f, 0.5f, 0.0f, 0.0f, time_u, &ray);
    EXPECT_EQ(ray.time, 1.0f);
    k::generate_camera_ray(kg, 4, 5, 0.5f, 0.5f, 0.0f, 0.0f, time_u, &ray);
    EXPECT_EQ(ray.time, 1.0f - 5.0f / 6.0f);
  }
}

TEST(GeomCamera, DifferentialsMatchTheNeighbouringPixels) {
  CameraScene persp(CAMERA_TYPE_PERSPECTIVE);
  persp.Update();
  CameraScene ortho(CAMERA_TYPE_ORTHOGRAPHIC);
  ortho.Update();
  for (const float rx : {0.5f, 3.25f, 6.5f}) {
    for (const float ry : {0.5f, 4.75f}) {
      const vlt::KernelRay c = persp.Ray(rx, ry), x = persp.Ray(rx + 1.0f, ry), y = persp.Ray(rx, ry + 1.0f);
      for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(c.dD.dx[i], x.D[i] - c.D[i], 1e-6f) << rx << ", " << ry;
        EXPECT_NEAR(c.dD.dy[i], y.D[i] - c.D[i], 1e-6f) << rx << ", " << ry;
      }
      const vlt::KernelRay o = ortho.Ray(rx, ry), ox = ortho.Ray(rx + 1.0f, ry);
      for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(o.dP.dx[i], ox.P[i] - o.P[i], 1e-5f);
        EXPECT_EQ(o.dD.dx[i], 0.0f);
      }
    }
  }
}

TEST(GeomCamera, ApertureRaysOfOnePixelMeetOnTheFocalPlane) {
  for (const int type : {int(CAMERA_TYPE_PERSPECTIVE), int(CAMERA_TYPE_ORTHOGRAPHIC)}) {
    CameraScene c(type);
    c.cam->aperturesize = 0.2f;
    c.cam->focaldistance = 7.0f;
    c.Update();
    float3 first = vlt::make_float3(0.0f, 0.0f, 0.0f);
    float spread = 0.0f;
    const float lens[][2] = {{0.5f, 0.5f}, {0.1f, 0.2f}, {0.9f, 0.4f}, {0.5f, 0.95f}, {0.3f, 0.7f}};
    for (int i = 0; i < 5; i++) {
      const vlt::KernelRay ray = c.Ray(2.7f, 4.1f, lens[i][0], lens[i][1]);
      const float3 o = c.ToCamera(ray.P), d = vlt::transform_direction(c.cam->world_to_camera, ray.D);
      // The focal plane lies the focal distance from the pinhole, or from
      // the image plane of an orthographic camera.
      const float focal = type == CAMERA_TYPE_PERSPECTIVE ? 7.0f : 7.0f + c.cam->nearclip;
      const float3 hit = k::add_float3(o, k::scale_float3(d, (focal - o.z) / d.z));
      if (i == 0) {
        first = hit;
      }
      else {
        EXPECT_NEAR(hit.x, first.x, 1e-4f) << type << " sample " << i;
        EXPECT_NEAR(hit.y, first.y, 1e-4f) << type << " sample " << i;
        spread = std::max(spread, k::length_float3(k::sub_float3(o, c.ToCamera(c.Ray(2.7f, 4.1f).P))));
      }
    }
    EXPECT_GT(spread, 0.01f) << "the lens moved the origins";
  }
}

TEST(GeomBackgroundEvaluation, GridDirections) {
  const float eps = std::cos(1.5707964f);
  const float half = std::sqrt(0.5f);
  const struct {
    float u, v;
    float3 expected;
    float tolerance;
  } cases[] = {
      {0.5f, 0.5f, vlt::make_float3(1, 0, eps), 0.0f},
      {0.25f, 0.5f, vlt::make_float3(eps, 1, eps), 0.0f},
      {0.0f, 1.0f, vlt::make_float3(0, 0, 1), 0.0f},
      {0.75f, 0.75f, vlt::make_float3(0, -half, half), 1e-7f},
  };
  for (const auto &c : cases) {
    const float3 d = k::background_grid_direction(c.u, c.v);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(d[i], c.expected[i], c.tolerance) << c.u << ", " << c.v << " lane " << i;
    }
  }
}

TEST(GeomBackgroundEvaluation, SumsOverSamplesWithLuma) {
  for (const float red : {3.0f, 0.6f}) {
    lumo_test::KernelScene ks;
    vlt::ShaderGraph *graph = new vlt::ShaderGraph();
    vlt::BackgroundNode *background = graph->create_node<vlt::BackgroundNode>();
    background->color = vlt::make_float3(red, 0.0f, 0.0f);
    background->strength = 1.0f;
    graph->connect(background->output("Background"), graph->output()->input("Surface"));
    ks.scene().background->shader = ks.AddShader(graph, "sky");
    ks.scene().background->tag_update(&ks.scene());
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();

    const vlt::uint4 input[2] = {
        vlt::make_uint4(k::float_as_uint(0.5f), k::float_as_uint(0.5f), 0, 0),
        vlt::make_uint4(k::float_as_uint(0.75f), k::float_as_uint(0.25f), 0, 0)};
    float4 output[2];
    float luma[2];
    for (int i = 0; i < 2; i++) {
      output[i] = vlt::make_float4(9, 9, 9, 9);
      luma[i] = 9.0f;
    }
    // Sample 0 overwrites, with a fourth lane of 0; 3 x 0.33333334 rounds
    // to 1, 0.6 x 0.33333334 to just above 0.2.
    k::evaluate_displace_background(kg, input, output, luma, 1, 1, 0);
    EXPECT_EQ(output[1].x, red);
    EXPECT_EQ(output[1].y, 0.0f);
    EXPECT_EQ(output[1].w, 0.0f);
    EXPECT_EQ(luma[1], red == 3.0f ? 1.0f : 0.6f * 0.33333334f);
    EXPECT_EQ(output[0].x, 9.0f) << "only point i is written";
    // Later samples add and keep the fourth lane.
    output[1].w = 5.0f;
    k::evaluate_displace_background(kg, input, output, luma, 1, 1, 1);
    EXPECT_EQ(output[1].x, red + red);
    EXPECT_EQ(output[1].w, 5.0f);
    const float two = luma[1];
    // Absent outputs are skipped, each on its own.
    k::evaluate_displace_background(kg, input, nullptr, luma, 1, 1, 2);
    EXPECT_EQ(luma[1], two + (red == 3.0f ? 1.0f : 0.6f * 0.33333334f));
    EXPECT_EQ(output[1].x, red + red);
    k::evaluate_displace_background(kg, input, output, nullptr, 1, 1, 3);
    EXPECT_EQ(output[1].x, red + red + red);
    k::evaluate_displace_background(kg, input, nullptr, nullptr, 1, 0, 0);
    EXPECT_EQ(output[0].x, 9.0f);
    EXPECT_EQ(luma[0], 9.0f);
  }
}

TEST(GeomDisplacementEvaluation, WithoutADisplacementProgramNothingMoves) {
  // A scaled, moved object: the point is set up in world space and the
  // difference taken back to object space, which is 0 when nothing moved.
  for (const bool applied : {false, true}) {
    lumo_test::KernelScene ks;
    ks.AddMesh({vlt::make_float3(0, 0, 0), vlt::make_float3(1, 0, 0), vlt::make_float3(0, 1, 0)}, {0, 1, 2},
               nullptr, vlt::transform_translate(1.0f, 2.0f, 3.0f) * vlt::transform_scale(2.0f, 2.0f, 2.0f));
    if (applied) {
      ks.scene().params.bvh_type = vlt::BVH_STATIC;
    }
    ASSERT_EQ(ks.Update(), "");
    const vlt::uint4 input[1] = {vlt::make_uint4(0, 0, k::float_as_uint(0.2f), k::float_as_uint(0.3f))};
    float4 output[1] = {vlt::make_float4(9, 9, 9, 9)};
    float luma[1] = {9.0f};
    k::evaluate_displace_background(&ks.context(), input, output, luma, 0, 0, 0);
    EXPECT_EQ(output[0].x, 0.0f) << applied;
    EXPECT_EQ(output[0].y, 0.0f);
    EXPECT_EQ(output[0].z, 0.0f);
    EXPECT_EQ(output[0].w, 0.0f);
    EXPECT_EQ(luma[0], 0.0f);
  }
}

}  // namespace
