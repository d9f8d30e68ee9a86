// Triangle, attribute, camera and background results are the same bits in
// every instruction-set build.

#include <gtest/gtest.h>

#include <cmath>

#include "cases/geom_cases.h"
#include "common/kernel_scene.h"
#include "render/background.h"
#include "render/camera.h"
#include "render/mesh.h"
#include "render/scene.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"
// After the renderer's headers, which share some kernel headers with the
// renderer's namespace.
#include "geom_kernel.h"

namespace {

using namespace geom_test_util;

// Packs kernel results into raw bytes so that GeomOnEveryBuild can hold the builds to the same
// bits, with no tolerance. The first test binds hand-filled arrays and the second lets the
// renderer build a scene for each camera. Both then pass a callback that runs one build's entries
// and returns the bytes. The context is shared by the builds, while the shading point is made
// inside the callback, so no build starts from values another one left in it.
template <typename T>
void Append(std::vector<char> &out, const T &value) {
  const char *p = reinterpret_cast<const char *>(&value);
  // The copy takes in any padding, so a struct has to be zeroed before its fields are set, as the
  // rays are; T must be trivially copyable.
  out.insert(out.end(), p, p + sizeof(T));
}

float3 F3(float x, float y, float z) { return k::make_float3(x, y, z); }

TEST(GeomEveryBuild, TrianglesAndAttributes) {
  // A tilted triangle, static and with s = 1 motion steps, with per-vertex
  // generated coordinates and per-corner byte colours.
  HandArrays a;
  a.AddTriangle(F3(1.3f, -0.7f, 2.1f), F3(-0.4f, 1.9f, 2.6f), F3(0.8f, 0.5f, 1.2f), 0x80000000u);
  a.tri_vnormal = {Row(F3(0.1f, 0.2f, 0.97f)), Row(F3(-0.3f, 0.1f, 0.95f)), Row(F3(0, 0.6f, 0.8f))};
  a.map_stride = 12;
  a.attributes_map.assign(12, vlt::make_uint4(0, 0, 0, 0));
  // The third word is the first row of each attribute in attributes_float3, so the pushes below
  // must keep this order: six moved positions from 0, six normals from 6, three generated
  // coordinates from 12.
  a.attributes_map[0] = vlt::make_uint4(10, 5, 0, 1);
  a.attributes_map[3] = vlt::make_uint4(11, 5, 6, 1);
  a.attributes_map[6] = vlt::make_uint4(6, 4, 12, 1);
  for (int block = 0; block < 2; block++) {
    for (int i = 0; i < 3; i++) {
      const float4 p = a.prim_tri_verts[size_t(i)];
      // block * 2 - 1 is -1 and then +1, so corner 0 at x = 1.3 moves to 1.0 in the first block
      // and 1.6 in the second.
      a.attributes_float3.push_back(vlt::make_float4(p.x + 0.3f * float(block * 2 - 1), p.y * 1.1f, p.z, 0));
    }
  }
  for (int block = 0; block < 2; block++) {
    for (int i = 0; i < 3; i++) {
      a.attributes_float3.push_back(vlt::make_float4(0.2f * float(block + i), 0.3f, 0.9f, 0));
    }
  }
  for (int i = 0; i < 3; i++) {
    a.attributes_float3.push_back(vlt::make_float4(0.1f + 0.3f * float(i), 0.7f - 0.2f * float(i), 0.4f, 0));
  }
  a.attributes_uchar4 = {vlt::uchar4{255, 0, 128, 1}, vlt::uchar4{17, 99, 3, 1}, vlt::uchar4{200, 201, 202, 1}};
  a.objects.assign(12, vlt::make_float4(0, 0, 0, 0));
  // Step count 1 and vertex count 3 sit in the float row as integer bits; the 3 matches the rows
  // pushed per block.
  a.objects[10] = vlt::make_float4(0, 0, k::bits_as_float(1), k::bits_as_float(3));
  a.object_flag = {0x4000000u};
  // Bind() takes the vectors' data pointers, so it comes after the last change to them; a later
  // push could leave the context pointing at freed memory.
  vlt::KernelContext *kg = a.Bind();

  GeomOnEveryBuild([&](const GeomCaseEntries &e) {
    std::vector<char> out;
    auto sd = ZeroPoint();
    sd->object = 0;
    sd->primitive = 0;
    sd->primitive_type = 2;
    sd->flags = 0x4000000;
    sd->u = 0.3f;
    sd->v = 0.45f;
    sd->du = {0.01f, -0.02f};
    sd->dv = {0.03f, 0.005f};
    sd->N = k::normalized(F3(0.2f, 0.1f, 1.0f));
    sd->dPdu = F3(1, 0.5f, 0.25f);
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    for (const float distance : {1.0f, 100.0f, 10000.0f}) {
      ray.D = k::normalized(F3(0.99f, 0.1f, -0.05f));
      // Backing off by the distance keeps the target at (0.7, 0.5, 1.9) while the origin's
      // coordinates grow, to about x = -9936 at 10000, and rounding grows with them.
      ray.P = k::sub_float3(F3(0.7f, 0.5f, 1.9f), k::scale_float3(ray.D, distance));
      vlt::HitRecord hit = {distance, 0.3f, 0.45f, 0, -1, 2};
      Append(out, e.refine_triangle_hit(kg, sd.get(), &hit, &ray));
      for (const float time : {0.1f, 0.5f, 0.8f}) {
        sd->time = time;
        e.setup_motion_triangle_surface(kg, sd.get(), &hit, &ray, distance > 1000.0f);
        Append(out, sd->P);
        Append(out, sd->N);
        Append(out, sd->Ng);
        Append(out, sd->dPdu);
        Append(out, sd->dPdv);
      }
    }
    sd->primitive_type = 1;
    sd->N = k::normalized(F3(0.2f, 0.1f, 1.0f));
    const int lookups[][4] = {{4, 1, 0, 12}, {5, 1, 0, 0}, {7, 1, 0, 0}, {3, 1, 0, 1}};
    for (const auto &lookup : lookups) {
      // Both start unset, so the entry has to write them for each lookup; otherwise stray stack
      // bytes would be compared.
      float3 dx, dy;
      Append(out, e.attribute_float3(kg, sd.get(), lookup, &dx, &dy));
      Append(out, dx);
      Append(out, dy);
    }
    Append(out, e.tangent_from_generated(kg, sd.get()));
    return out;
  });
}

TEST(GeomEveryBuild, CameraRaysAndBackground) {
  const struct {
    int type, panorama, eye;
    float aperture;
  } cameras[] = {
      {CAMERA_TYPE_PERSPECTIVE, 0, vlt::STEREO_NONE, 0.15f},
      {CAMERA_TYPE_PERSPECTIVE, 0, vlt::STEREO_LEFT, 0.0f},
      {CAMERA_TYPE_ORTHOGRAPHIC, 0, vlt::STEREO_NONE, 0.15f},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_EQUIRECTANGULAR, vlt::STEREO_RIGHT, 0.1f},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_FISHEYE_EQUISOLID, vlt::STEREO_NONE, 0.0f},
      {CAMERA_TYPE_PANORAMA, PANORAMA_TYPE_MIRRORBALL, vlt::STEREO_NONE, 0.0f},
  };
  for (const auto &c : cameras) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.panorama << " eye " << c.eye);
    lumo_test::KernelScene ks;
    vlt::Camera *cam = ks.scene().camera;
    cam->type = c.type;
    cam->panorama_type = c.panorama;
    cam->stereo_eye = c.eye;
    cam->aperturesize = c.aperture;
    cam->focaldistance = 4.0f;
    cam->blades = 5;
    cam->fisheye_lens = 0.0105f;
    cam->width = cam->full_width = 8;
    cam->height = cam->full_height = 6;
    cam->matrix = vlt::transform_translate(1.0f, 2.0f, 3.0f) *
                  vlt::transform_rotate(0.3f, vlt::make_float3(0.6f, 0.0f, 0.8f));
    cam->compute_auto_viewplane();
    cam->tag_update();
    vlt::ShaderGraph *graph = new vlt::ShaderGraph();
    vlt::BackgroundNode *background = graph->create_node<vlt::BackgroundNode>();
    background->color = vlt::make_float3(0.6f, 0.25f, 3.0f);
    background->strength = 0.7f;
    graph->connect(background->output("Background"), graph->output()->input("Surface"));
    ks.scene().background->shader = ks.AddShader(graph, "sky");
    ks.scene().background->tag_update(&ks.scene());
    // An ASSERT leaves the whole test, so a failed update also skips the remaining cameras.
    ASSERT_EQ(ks.Update(), "");
    vlt::KernelContext *kg = &ks.context();

    GeomOnEveryBuild([&](const GeomCaseEntries &e) {
      std::vector<char> out;
      auto sd = ZeroPoint();
      for (int y = 1; y < 6; y += 2) {
        for (int x = 2; x < 7; x += 2) {
          vlt::KernelRay ray;
          // The whole ray is packed, so bytes the entry leaves alone must be zero in each build.
          std::memset(&ray, 0, sizeof(ray));
          e.generate_camera_ray(kg, x, y, 0.3f, 0.8f, 0.25f, 0.6f, 0.4f, &ray);
          Append(out, ray);
          sd->object = 0;
          Append(out, e.world_to_camera_ndc(kg, sd.get(), k::add_float3(ray.P, ray.D)));
          sd->object = -1;
          Append(out, e.world_to_camera_ndc(kg, sd.get(), ray.D));
        }
      }
      vlt::uint4 input[3];
      float4 output[3];
      float luma[3];
      for (int i = 0; i < 3; i++) {
        // Two floats travel as bits in integer words: (0.1, 0.9), (0.45, 0.6), then (0.8, 0.3).
        input[i] = vlt::make_uint4(k::float_as_uint(0.1f + 0.35f * float(i)),
                                   k::float_as_uint(0.9f - 0.3f * float(i)), 0, 0);
        for (int sample = 0; sample < 2; sample++) {
          // Both samples go to the same output and luma slot; these start unset, so sample 0 must
          // come first and store rather than add.
          e.evaluate_displace_background(kg, input, output, luma, 1, i, sample);
        }
      }
      Append(out, output);
      Append(out, luma);
      return out;
    });
  }
}

}  // namespace
