/*
 * Checks the camera's derived transforms and the constants it uploads. The first tests set fields
 * on a lone camera, tag it, run update and compare the results with numbers worked out by hand.
 * The later ones use CameraUpload, where device_update writes into dscene.data and values are read
 * back by byte offset, which also pins the layout. Changes to derived values need tag_update, as
 * an untagged update returns early. device_update also writes again when the kind of motion
 * changes, and device_update_volume comes last, setting the inside flag and lowering the camera's
 * update flags.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/camera.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "render/tables.h"

namespace vlt {
namespace {

std::unique_ptr<Camera> NewCamera() {
  // Registered on each call, so a test that runs alone has its node types too.
  register_node_types();
  return std::unique_ptr<Camera>(create_node<Camera>());
}

// Within 1e-6 relative to the expected value (absolute near 0).
void ExpectNear(float actual, float expected, const char *what, int index) {
  // Below magnitude 1 the tolerance stays at 1e-6, so an expected 0 does not demand an exact 0.
  // For -140 it is 1.4e-4.
  EXPECT_NEAR(actual, expected, 1e-6f * std::fmax(1.0f, std::fabs(expected)))
      << what << " entry " << index;
}

void ExpectTransform(const Transform &t, const float (&rows)[16], const char *what) {
  // Reads the matrix as 16 floats starting at the first, which relies on the four rows lying next
  // to each other in memory. Entry 4 * r + c is row r, column c.
  const float *m = &t.x.x;
  for (int i = 0; i < 16; i++) {
    ExpectNear(m[i], rows[i], what, i);
  }
}

void ExpectVector(float3 v, float x, float y, float z, const char *what) {
  ExpectNear(v.x, x, what, 0);
  ExpectNear(v.y, y, what, 1);
  ExpectNear(v.z, z, what, 2);
}

// The perspective camera of the worked example: fov pi/2, clip 1 to 101,
// 8 x 4 pixels over the view plane (-2, 2, -1, 1), moved by (10, 20, 30).
std::unique_ptr<Camera> ExampleCamera() {
  std::unique_ptr<Camera> cam = NewCamera();
  cam->fov = kPi / 2;
  cam->nearclip = 1.0f;
  cam->farclip = 101.0f;
  // The full frame equals the tile here; a test that needs them to differ changes full_width and
  // full_height before its first update.
  cam->width = cam->full_width = 8;
  cam->height = cam->full_height = 4;
  cam->viewplane = {-2.0f, 2.0f, -1.0f, 1.0f};
  cam->matrix = transform_translate(10.0f, 20.0f, 30.0f);
  cam->tag_update();
  return cam;
}

TEST(CameraNode, NewCameraDefaults) {
  std::unique_ptr<Camera> cam = NewCamera();
  EXPECT_EQ(cam->name, ustring("camera"));
  EXPECT_EQ(cam->width, 1024);
  EXPECT_EQ(cam->height, 512);
  EXPECT_FLOAT_EQ(cam->viewplane.left, -2.0f);
  EXPECT_FLOAT_EQ(cam->viewplane.right, 2.0f);
  EXPECT_FLOAT_EQ(cam->viewplane.bottom, -1.0f);
  EXPECT_FLOAT_EQ(cam->viewplane.top, 1.0f);
  ASSERT_EQ(cam->shutter_curve.size(), 256u);
  for (float v : cam->shutter_curve) {
    EXPECT_EQ(v, 1.0f);
  }
  EXPECT_EQ(cam->shutter_table_offset, TABLE_OFFSET_INVALID);
  EXPECT_TRUE(cam->need_update);
  EXPECT_TRUE(cam->need_device_update);
  EXPECT_TRUE(cam->need_flags_update);
  EXPECT_EQ(cam->previous_need_motion, -1);
  // One unit in the last place below the float nearest 1.95.
  EXPECT_EQ(cam->convergence_distance, std::nextafter(1.95f, 0.0f));

  // The orthographic entry is "orthograph": the full word finds nothing.
  const SocketType *type = Camera::node_type->find_input(ustring("type"));
  // A name that is not in the enum leaves the old value in place, so the type is still
  // perspective.
  cam->set(*type, "orthographic");
  EXPECT_EQ(cam->type, CAMERA_PERSPECTIVE);
  cam->set(*type, "orthograph");
  EXPECT_EQ(cam->type, CAMERA_ORTHOGRAPHIC);
}

TEST(CameraNode, AutoViewplane) {
  const struct {
    int type, width, height;
    BoundBox2D expected;
  } cases[] = {
      {CAMERA_PERSPECTIVE, 1024, 512, {-2.0f, 2.0f, -1.0f, 1.0f}},
      {CAMERA_PERSPECTIVE, 512, 1024, {-1.0f, 1.0f, -2.0f, 2.0f}},
      {CAMERA_ORTHOGRAPHIC, 800, 800, {-1.0f, 1.0f, -1.0f, 1.0f}},
      {CAMERA_PANORAMA, 640, 200, {0.0f, 1.0f, 0.0f, 1.0f}},
  };
  std::unique_ptr<Camera> cam = NewCamera();
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type);
    cam->type = c.type;
    cam->width = c.width;
    cam->height = c.height;
    // The shorter side spans -1 to 1 and the longer is stretched by the aspect ratio: 1024 / 512 =
    // 2 gives -2 to 2. The panorama gets the unit square despite its 640 x 200 pixels.
    cam->compute_auto_viewplane();
    EXPECT_FLOAT_EQ(cam->viewplane.left, c.expected.left);
    EXPECT_FLOAT_EQ(cam->viewplane.right, c.expected.right);
    EXPECT_FLOAT_EQ(cam->viewplane.bottom, c.expected.bottom);
    EXPECT_FLOAT_EQ(cam->viewplane.top, c.expected.top);
  }
}

TEST(CameraNode, PerspectiveTransformsAndDifferentials) {
  std::unique_ptr<Camera> cam = ExampleCamera();
  // A full frame twice the tile's size halves the full-frame steps: 4 units over 16 pixels is
  // 0.25, against 4 over 8 = 0.5 for the tile.
  cam->full_width = 16;
  cam->full_height = 8;
  cam->update();
  EXPECT_FALSE(cam->need_update);

  // Four units over 8 pixels give x = 0.5 r - 2. The last row divides by 1 - 0.990099 d, where
  // 0.990099 is 100 / 101: raster depth 0 gives camera z 1, the near clip, and depth 1 gives 101,
  // the far clip.
  ExpectTransform(cam->raster_to_camera,
                  {0.5f, 0, 0, -2, 0, 0.5f, 0, -1, 0, 0, 0, 1, 0, 0, -0.990099f, 1},
                  "raster_to_camera");
  // After the division by camera z, x becomes 2 x / z + 4: at z 1, -2 lands on pixel 0 and 2 on
  // pixel 8. Depth becomes 1.01 - 1.01 / z, which is 0 at z 1 and 1 at z 101.
  ExpectTransform(cam->camera_to_raster, {2, 0, 4, 0, 0, 2, 2, 0, 0, 0, 1.01f, -1.01f, 0, 0, 1, 0},
                  "camera_to_raster");
  // The same matrix applied after moving the world by (-10, -20, -30): 2 * -10 + 4 * -30 = -140, 2
  // * -20 + 2 * -30 = -100 and 1.01 * -30 - 1.01 = -31.31.
  ExpectTransform(cam->world_to_raster,
                  {2, 0, 4, -140, 0, 2, 2, -100, 0, 0, 1.01f, -31.31f, 0, 0, 1, -30},
                  "world_to_raster");
  ExpectVector(cam->dx, 0.5f, 0.0f, 0.0f, "dx");
  ExpectVector(cam->dy, 0.0f, 0.5f, 0.0f, "dy");
  ExpectVector(cam->full_dx, 0.25f, 0.0f, 0.0f, "full_dx");
  ExpectVector(cam->full_dy, 0.0f, 0.25f, 0.0f, "full_dy");
  EXPECT_EQ(cam->dx.w, 0.0f);

  // The differentials are world vectors: a quarter turn about z (x to y)
  // turns them too.
  cam->matrix = transform_translate(10.0f, 20.0f, 30.0f) *
                transform_rotate(kPi / 2, make_float3(0.0f, 0.0f, 1.0f));
  // The first update cleared need_update, so the new matrix has no effect without another tag.
  cam->tag_update();
  cam->update();
  ExpectVector(cam->dx, 0.0f, 0.5f, 0.0f, "turned dx");
  ExpectVector(cam->dy, -0.5f, 0.0f, 0.0f, "turned dy");
}

TEST(CameraNode, UpdateRunsOnlyWhenTagged) {
  std::unique_ptr<Camera> cam = ExampleCamera();
  cam->update();
  // Both flags are lowered by hand, so finding them still false shows that the untagged update
  // raised neither.
  cam->need_device_update = false;
  cam->need_flags_update = false;
  // A field of view of 1 would give another dx than pi / 2 does, so the old 0.5 below shows that
  // nothing was recomputed.
  cam->fov = 1.0f;
  cam->update();
  EXPECT_FALSE(cam->need_device_update);
  EXPECT_FALSE(cam->need_flags_update);
  ExpectVector(cam->dx, 0.5f, 0.0f, 0.0f, "untagged dx");
}

TEST(CameraNode, NdcBorderReachesOnlyTheNdcTransforms) {
  std::unique_ptr<Camera> plain = ExampleCamera();
  std::unique_ptr<Camera> bordered = ExampleCamera();
  // The window starts at 0.25 and is 0.5 wide, so a coordinate u becomes (u - 0.25) / 0.5, and 0
  // goes to -0.5.
  bordered->ndc_border = {0.25f, 0.75f, 0.25f, 0.75f};
  plain->update();
  bordered->update();
  EXPECT_NE(plain->world_to_ndc, bordered->world_to_ndc);
  EXPECT_NE(plain->ndc_to_world, bordered->ndc_to_world);
  EXPECT_EQ(plain->world_to_raster, bordered->world_to_raster);
  EXPECT_EQ(plain->raster_to_world, bordered->raster_to_world);
  EXPECT_EQ(plain->raster_to_camera, bordered->raster_to_camera);
  EXPECT_EQ(plain->world_to_screen, bordered->world_to_screen);
  EXPECT_EQ(plain->screen_to_world, bordered->screen_to_world);
  EXPECT_EQ(plain->dx, bordered->dx);
  // The window (0.25, 0.75) of the view plane's unit square becomes NDC
  // (0, 1): the view plane's corner (-2, -1), seen at camera (-2, -1, 1),
  // goes from NDC 0 to -0.5.
  const float3 corner = make_float3(8.0f, 19.0f, 31.0f);
  const float3 plain_ndc = transform_perspective(plain->world_to_ndc, corner);
  const float3 bordered_ndc = transform_perspective(bordered->world_to_ndc, corner);
  EXPECT_NEAR(plain_ndc.x, 0.0f, 1e-6f);
  EXPECT_NEAR(plain_ndc.y, 0.0f, 1e-6f);
  EXPECT_NEAR(bordered_ndc.x, -0.5f, 1e-6f);
  EXPECT_NEAR(bordered_ndc.y, -0.5f, 1e-6f);
}

TEST(CameraNode, OrthographicAndPanorama) {
  std::unique_ptr<Camera> cam = ExampleCamera();
  cam->type = CAMERA_ORTHOGRAPHIC;
  // An arbitrary value to recognise: finding it again after update shows that an orthographic
  // camera does not write perspective_motion.
  const Transform marker = transform_scale(3.0f, 3.0f, 3.0f);
  cam->perspective_motion.pre = cam->perspective_motion.post = marker;
  cam->update();
  // There is no division by z here, so x is 2 x + 4 at any distance. Depth is 0.01 z - 0.01, again
  // 0 at z 1 and 1 at z 101.
  ExpectTransform(cam->camera_to_raster,
                  {2, 0, 0, 4, 0, 2, 0, 2, 0, 0, 0.01f, -0.01f, 0, 0, 0, 1}, "camera_to_raster");
  EXPECT_EQ(cam->perspective_motion.pre, marker);
  EXPECT_EQ(cam->perspective_motion.post, marker);
  // A raster step moves the ray origin by half a unit of the view plane.
  ExpectVector(cam->dx, 0.5f, 0.0f, 0.0f, "orthographic dx");
  // The size is the length of the pixel step itself; the point's distance of 20 along z does not
  // enter into it.
  EXPECT_FLOAT_EQ(cam->world_to_raster_size(make_float3(0.0f, 0.0f, 50.0f)), 0.5f);

  cam->type = CAMERA_PANORAMA;
  // update keeps the view plane set by hand, (-2, 2, -1, 1). The unit square of a panorama comes
  // from compute_auto_viewplane, which is not called here.
  cam->tag_update();
  cam->update();
  // Camera to screen is the identity: only the view plane's raster map.
  ExpectTransform(cam->camera_to_raster, {2, 0, 0, 4, 0, 2, 0, 2, 0, 0, 1, 0, 0, 0, 0, 1},
                  "panorama camera_to_raster");
  // The steps of a panorama are zero, so they give no pixel size, and world_to_raster_size answers
  // 1 instead.
  EXPECT_EQ(cam->dx, make_float3(0.0f));
  EXPECT_EQ(cam->full_dy, make_float3(0.0f));
  EXPECT_EQ(cam->world_to_raster_size(make_float3(5.0f, 5.0f, 5.0f)), 1.0f);
  // The near plane shrinks to the camera's position, so min and max are the same point.
  const BoundBox box = cam->viewplane_bounds_get();
  EXPECT_EQ(box.min, make_float3(10.0f, 20.0f, 30.0f));
  EXPECT_EQ(box.max, make_float3(10.0f, 20.0f, 30.0f));
}

TEST(CameraNode, NearPlaneBoundsAndPixelSize) {
  std::unique_ptr<Camera> cam = ExampleCamera();
  cam->update();
  // With tan(fov / 2) = 1 the near plane at camera z 1 shows the view
  // plane itself: x within +-2, y within +-1.
  const BoundBox box = cam->viewplane_bounds_get();
  // The camera-space corners (-2, -1, 1) and (2, 1, 1) plus the move. Both have z 31, as the near
  // plane has no thickness along z.
  ExpectVector(box.min, 8.0f, 19.0f, 31.0f, "near-plane min");
  ExpectVector(box.max, 12.0f, 21.0f, 31.0f, "near-plane max");
  // On the axis at distance 10 a pixel step of 0.5 at distance 1 turns the
  // ray by atan(0.5): 10 sin(atan(0.5)) = 10 * 0.5 / sqrt(1.25) across it.
  EXPECT_NEAR(cam->world_to_raster_size(make_float3(10.0f, 20.0f, 40.0f)), 4.4721360f, 1e-5f);
}

// Camera upload into "__data".

struct CameraUpload {
  CameraUpload() {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
    // Points at the scene's own camera, so fields set through cam are the ones device_update
    // reads.
    cam = scene->camera;
  }

  void Upload() {
    // Without the tag, device_update writes nothing as long as the motion kind is the same. A test
    // therefore sets its camera fields before calling Upload.
    cam->tag_update();
    cam->device_update(&device, &scene->dscene, scene.get());
  }

  // offset counts bytes from the start of dscene.data. memcpy takes the raw bits whatever type the
  // field has, without breaking the aliasing rules, so moving a field in the struct makes these
  // tests fail.
  uint32_t Word(int offset) const {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char *>(&scene->dscene.data) + offset, 4);
    return word;
  }
  float Float(int offset) const {
    float f;
    std::memcpy(&f, reinterpret_cast<const char *>(&scene->dscene.data) + offset, 4);
    return f;
  }
  const char *Bytes(int offset) const {
    return reinterpret_cast<const char *>(&scene->dscene.data) + offset;
  }

  test::FakeDevice device;
  std::unique_ptr<Scene> scene;
  Camera *cam;
};

TEST(CameraUpload, DefaultCameraFields) {
  CameraUpload u;
  u.Upload();
  EXPECT_EQ(u.Word(0), uint32_t(CAMERA_PERSPECTIVE));
  EXPECT_EQ(u.Word(4), uint32_t(PANORAMA_EQUIRECTANGULAR));
  EXPECT_FLOAT_EQ(u.Float(8), kPi);
  EXPECT_FLOAT_EQ(u.Float(12), 10.5f);
  // Longitudes -pi to pi, latitudes -pi/2 to pi/2.
  EXPECT_FLOAT_EQ(u.Float(16), -2.0f * kPi);
  EXPECT_FLOAT_EQ(u.Float(20), kPi);
  EXPECT_FLOAT_EQ(u.Float(24), -kPi);
  EXPECT_FLOAT_EQ(u.Float(28), kPi);
  EXPECT_EQ(u.Float(32), 0.0f);
  EXPECT_EQ(u.Float(40), -1.0f);
  EXPECT_EQ(u.Float(44), -1.0f);
  // Matrices are compared byte for byte. Each takes 16 floats, or 64 bytes, so the one at 48 ends
  // where the next begins, at 112.
  EXPECT_EQ(std::memcmp(u.Bytes(48), &u.cam->camera_to_world, 64), 0);
  EXPECT_EQ(std::memcmp(u.Bytes(112), &u.cam->raster_to_camera, 64), 0);
  // The uploaded w is 1, although the perspective test above finds 0 in the camera's own dx.w.
  EXPECT_EQ(u.Float(188), 1.0f);  // dx.w
  EXPECT_EQ(u.Float(204), 1.0f);  // dy.w
  EXPECT_EQ(u.Float(212), 0.0f);  // no blades
  EXPECT_EQ(u.Float(220), 10.0f);
  EXPECT_FLOAT_EQ(u.Float(236), 1e-5f);
  // The clip range is uploaded as the near distance and a length, so this word is far minus near
  // and not the far distance.
  EXPECT_FLOAT_EQ(u.Float(240), 100000.0f - 1e-5f);
  EXPECT_EQ(u.Float(252), 1024.0f);
  EXPECT_EQ(u.Float(256), 512.0f);
  EXPECT_EQ(u.Word(260), 1u);
  EXPECT_EQ(u.Float(264), 1.0f);
  EXPECT_EQ(u.Word(268), 0u);
  EXPECT_EQ(std::memcmp(u.Bytes(464), &u.cam->world_to_raster, 64), 0);
  EXPECT_EQ(std::memcmp(u.Bytes(592), &u.cam->world_to_camera, 64), 0);
  EXPECT_EQ(u.Word(980), 0u);
  EXPECT_FLOAT_EQ(u.Float(984), 0.1f);
  // The upload notes the motion kind it was made for, and a later device_update compares against
  // it to decide whether to write again.
  EXPECT_EQ(u.cam->previous_need_motion, int(Scene::MOTION_NONE));
  // Left set until the volume test.
  EXPECT_TRUE(u.cam->need_device_update);
}

TEST(CameraUpload, LensClipAndStereoFields) {
  const struct {
    uint blades;
    float blade_word;
    float nearclip, farclip, clip_length;
    int eye;
    float eye_offset;
  } cases[] = {
      {0, 0.0f, 0.1f, 1000.0f, 999.9f, STEREO_NONE, 0.0f},
      {1, 0.0f, 0.1f, FLT_MAX, FLT_MAX, STEREO_LEFT, -0.0325f},
      {2, 0.0f, 1.0f, 3.0f, 2.0f, STEREO_RIGHT, 0.0325f},
      {3, 3.0f, 1.0f, 3.0f, 2.0f, STEREO_NONE, 0.0f},
      {6, 6.0f, 1.0f, 3.0f, 2.0f, STEREO_NONE, 0.0f},
  };
  // Fewer than three blades cannot form a polygon and are stored as 0. The eye offset is half the
  // interocular distance, 0.065 / 2 = 0.0325, negative for the left eye and 0 without stereo. With
  // a far clip of FLT_MAX the length is FLT_MAX too, since subtracting 0.1 is lost in rounding.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "blades " << c.blades);
    CameraUpload u;
    u.cam->blades = c.blades;
    u.cam->nearclip = c.nearclip;
    u.cam->farclip = c.farclip;
    u.cam->stereo_eye = c.eye;
    u.cam->interocular_distance = 0.065f;
    // Pole merging is on in the last case alone; the other cases expect -1 in place of its angle.
    u.cam->use_pole_merge = c.blades == 6;
    u.Upload();
    EXPECT_EQ(u.Float(212), c.blade_word);
    EXPECT_FLOAT_EQ(u.Float(240), c.clip_length);
    EXPECT_FLOAT_EQ(u.Float(32), c.eye_offset);
    EXPECT_FLOAT_EQ(u.Float(40), u.cam->use_pole_merge ? kPi / 3 : -1.0f);
  }
}

TEST(CameraUpload, MotionKinds) {
  // The stages below share one camera and one data block. They check what an upload writes and
  // also which bytes it leaves from the stage before, so their order matters.
  CameraUpload u;
  const Transform pre = transform_translate(1.0f, 2.0f, 3.0f);
  u.cam->motion.pre = pre;
  u.cam->motion.post = transform_translate(4.0f, 5.0f, 6.0f);
  u.cam->use_motion = true;

  // Without motion the motion area and the shutter table offset are left
  // as they were.
  char marker[656 + 320];
  // The array is as long as the offsets it mirrors, so marker + 656 stands for byte 656 of the
  // data. The 320 bytes end at 976, where the shutter table offset begins.
  std::memset(marker, 0x5A, sizeof(marker));
  std::memcpy(reinterpret_cast<char *>(&u.scene->dscene.data) + 656, marker + 656, 320);
  u.Upload();
  // use_motion alone is not enough: with neither a motion pass nor motion blur in the scene, the
  // shutter time is -1 and both motion words are 0.
  EXPECT_EQ(u.Float(224), -1.0f);
  EXPECT_EQ(u.Word(228), 0u);
  EXPECT_EQ(u.Word(232), 0u);
  EXPECT_EQ(std::memcmp(u.Bytes(656), marker + 656, 320), 0);

  // A motion pass on a moving panorama: the inverse of each shutter end.
  u.cam->type = CAMERA_PANORAMA;
  Pass::add(PASS_MOTION, u.scene->film->passes);
  u.Upload();
  EXPECT_EQ(u.cam->previous_need_motion, int(Scene::MOTION_PASS));
  const Transform pre_inverse = transform_inverse(pre);
  // An inverse fills 64 bytes. The first ends at 720 and the second starts at 784, so the marker
  // bytes between them have to survive.
  EXPECT_EQ(std::memcmp(u.Bytes(656), &pre_inverse, 64), 0);
  const Transform post_inverse = transform_inverse(u.cam->motion.post);
  EXPECT_EQ(std::memcmp(u.Bytes(784), &post_inverse, 64), 0);
  EXPECT_EQ(std::memcmp(u.Bytes(720), marker + 720, 64), 0);
  EXPECT_EQ(u.Float(224), -1.0f);

  // Motion blur: the decomposed motion, the flag, the shutter and its table.
  u.scene->integrator->motion_blur = true;
  u.cam->shuttertime = 0.5f;
  u.Upload();
  DecomposedMotion decomposed;
  const MotionTransform mt = {u.cam->motion.pre, u.cam->motion.mid, u.cam->motion.post};
  transform_motion_decompose(&decomposed, &mt, &u.cam->matrix);
  EXPECT_EQ(std::memcmp(u.Bytes(656), &decomposed, sizeof(decomposed)), 0);
  // Left over from the motion pass upload; the blur upload does not write over it.
  EXPECT_EQ(std::memcmp(u.Bytes(784), &post_inverse, 64), 0);
  EXPECT_EQ(u.Word(228), 1u);
  EXPECT_EQ(u.Word(232), 0u);
  EXPECT_EQ(u.Float(224), 0.5f);
  ASSERT_NE(u.cam->shutter_table_offset, TABLE_OFFSET_INVALID);
  EXPECT_EQ(u.Word(976), uint32_t(u.cam->shutter_table_offset));
  // An open shutter inverts to an even ramp.
  const float *table = u.scene->dscene.lookup_table.host() + u.cam->shutter_table_offset;
  for (int i = 1; i < 256; i++) {
    EXPECT_GT(table[i], table[i - 1]) << i;
  }

  // Back without blur: the table goes, its old offset stays at 976.
  const uint32_t old_offset = u.Word(976);
  u.scene->integrator->motion_blur = false;
  u.Upload();
  // The camera's own offset is reset but the uploaded word is not, so the word at 976 does not
  // tell whether a table exists; the shutter time of -1 shows that blur is off.
  EXPECT_EQ(u.cam->shutter_table_offset, TABLE_OFFSET_INVALID);
  EXPECT_EQ(u.Word(976), old_offset);
  EXPECT_EQ(u.Float(224), -1.0f);
}

TEST(CameraUpload, UploadsAgainOnlyWhenTaggedOrTheMotionKindChanges) {
  CameraUpload u;
  u.Upload();
  // The volume step is what lowers both flags. Without it the next device_update would still see a
  // changed camera and write.
  u.cam->device_update_volume(&u.device, &u.scene->dscene, u.scene.get());
  EXPECT_FALSE(u.cam->need_device_update);
  EXPECT_FALSE(u.cam->need_flags_update);

  // Untagged and the same motion kind: nothing is written.
  u.cam->nearclip = 2.0f;
  // Zeroing the block makes a write visible, since the width at 252 would come back as 1024.
  std::memset(&u.scene->dscene.data.cam, 0, sizeof(CameraConstants));
  u.cam->device_update(&u.device, &u.scene->dscene, u.scene.get());
  EXPECT_EQ(u.Word(252), 0u);

  // A new motion kind uploads again: plain settings as they are now, the
  // derived transforms of the last update.
  const Transform raster_to_camera = u.cam->raster_to_camera;
  // The motion pass gives the scene another motion kind than the one noted at the last upload, and
  // that alone triggers a write without a tag.
  Pass::add(PASS_MOTION, u.scene->film->passes);
  u.cam->device_update(&u.device, &u.scene->dscene, u.scene.get());
  EXPECT_EQ(u.Float(252), 1024.0f);
  EXPECT_EQ(u.Float(236), 2.0f);
  EXPECT_EQ(std::memcmp(u.Bytes(112), &raster_to_camera, 64), 0);
}

TEST(CameraUpload, VolumeTestSetsButNeverClearsTheInsideFlag) {
  CameraUpload u;
  // Puts a mesh and an object straight into the scene. It raises need_flags_update by hand, so
  // that the next volume test has something to do, and returns the object so that its bounds can
  // be moved later.
  auto add_object = [&](bool has_volume, float3 min, float3 max) {
    Mesh *mesh = create_node<Mesh>();
    mesh->has_volume = has_volume;
    u.scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    object->bounds = BoundBox(min, max);
    u.scene->objects.push_back(object);
    u.cam->need_flags_update = true;
    return object;
  };
  auto volume_test = [&] {
    u.cam->device_update_volume(&u.device, &u.scene->dscene, u.scene.get());
  };
  u.Upload();
  // The default camera's near plane lies just in front of the origin.
  add_object(true, make_float3(5.0f), make_float3(6.0f));
  volume_test();
  EXPECT_EQ(u.Word(268), 0u);
  EXPECT_FALSE(u.cam->need_flags_update);

  // This box encloses the near plane, but its mesh has no volume, so the flag has to stay 0.
  add_object(false, make_float3(-1.0f), make_float3(1.0f));
  volume_test();
  EXPECT_EQ(u.Word(268), 0u);

  // The same bounds as before, now with a volume: both conditions hold and the flag becomes 1.
  Object *inside = add_object(true, make_float3(-1.0f), make_float3(1.0f));
  volume_test();
  EXPECT_EQ(u.Word(268), 1u);

  // Moved away and tested again, the flag is still 1, because a miss writes nothing.
  inside->bounds = BoundBox(make_float3(7.0f), make_float3(8.0f));
  u.cam->need_flags_update = true;
  volume_test();
  EXPECT_EQ(u.Word(268), 1u);

  // Only an upload writes 0 again.
  u.Upload();
  EXPECT_EQ(u.Word(268), 0u);
  // By now no volume reaches the camera, so the 0 written by the upload stands.
  volume_test();
  EXPECT_EQ(u.Word(268), 0u);
}

}  // namespace
}  // namespace vlt
