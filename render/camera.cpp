/*
 * Derives the transforms between raster, NDC, screen, camera and world space from the camera's
 * settings, and writes them with the other camera constants into the kernel's data.
 * define_node_type has to run before a camera is constructed, and init_settings then supplies the
 * state that the sockets do not. A raised need_update makes update rebuild the transforms and
 * raise the two device flags. device_update calls update and uploads, and device_update_volume
 * must follow it, since it adds the volume flag and lowers both device flags. The raster and
 * bounds queries read the stored transforms, so they need an update first.
 */
#include "render/camera.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "device/device.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/tables.h"
#include "util/math.h"

namespace vlt {

namespace {

// Length of both the default shutter curve and the inverted table. A curve set by the user may
// have another length, because shutter_curve_eval scales by the curve's own size.
const int SHUTTER_TABLE_SIZE = 256;

// The last row copies z into w, so dividing by w gives the foreshortening. Depth n maps to 0 and f
// to 1: with n = 1 and f = 3 the third row is 1.5z - 1.5, which gives 0 / 1 at the near plane and
// 3 / 3 at the far plane. fov is in radians and is the full angle, hence the half.
Transform projection_perspective(float fov, float n, float f) {
  const float s = 1.0f / std::tan(fov * 0.5f);
  return make_transform(s, 0, 0, 0, 0, s, 0, 0, 0, 0, f / (f - n), -f * n / (f - n), 0, 0, 1, 0);
}

// Maps depth n to 0 and f to 1 as the perspective version does, but w stays 1, so size does not
// depend on depth.
Transform projection_orthographic(float n, float f) {
  return make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 / (f - n), -n / (f - n), 0, 0, 0, 1);
}

Transform from_viewplane(const BoundBox2D &b) {
  return transform_from_viewplane(b.left, b.right, b.bottom, b.top);
}

// Takes the fourth column, which for camera_to_world is the camera's position in the world.
float3 translation(const Transform &t) { return make_float3(t.x.w, t.y.w, t.z.w); }

// The kernel receives a w of 1, although update leaves 0 in the host vectors.
float4 differential(float3 d) { return make_float4(d.x, d.y, d.z, 1.0f); }

// The constant block holds the kernel's copies of the host records.
KernelTransform kernel_transform(const Transform &t) {
  // The bytes are copied as they are, so the two types must agree in field order as well; the
  // assertion can catch a difference in size alone.
  static_assert(sizeof(KernelTransform) == sizeof(Transform), "transform layout");
  KernelTransform k;
  std::memcpy(&k, &t, sizeof(k));
  return k;
}

}  // namespace

// Sample i sits at i / n, and values between samples are interpolated linearly. With 4 samples, x
// = 0.3 gives xs = 1.2 and so 0.8 * curve[1] + 0.2 * curve[2]. From x = 0.75 on, the last sample
// is held, which also keeps i + 1 inside the array. x must not be negative.
float shutter_curve_eval(float x, const array<float> &curve) {
  const size_t n = curve.size();
  // An empty curve counts as a shutter that is fully open the whole time.
  if (n == 0) {
    return 1.0f;
  }
  const float xs = x * float(n);
  const int i = int(xs);
  const float f = xs - float(i);
  if (i >= int(n) - 1) {
    return curve[n - 1];
  }
  return (1.0f - f) * curve[i] + f * curve[i + 1];
}

// Builds the cumulative distribution of function over the range and inverts it. Looking up the
// result with uniform random numbers then yields positions distributed in proportion to function.
void cdf_inverted(int resolution, float from, float to,
                  const std::function<float(float)> &function, bool make_symmetric,
                  vector<float> &inv_cdf) {
  vector<float> cdf;
  cdf_evaluate(resolution - 1, from, to, function, cdf);
  cdf_invert(resolution, from, to, cdf, make_symmetric, inv_cdf);
}

// Stays null until define_node_type has finished; the constructor hands it to Node.
const NodeType *Camera::node_type = nullptr;

Node *Camera::create(const NodeType * /*type*/) {
  try {
    // Running out of memory is reported as null, so whoever calls through the node type must test
    // the result.
    return create_node<Camera>();
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void Camera::define_node_type() {
  // The enum tables and default values are static because their addresses are passed to the
  // registration, so they stay valid even if just the pointers are kept.
  static NodeEnum motion_position_enum;
  motion_position_enum.insert("start", MOTION_POSITION_START);
  motion_position_enum.insert("center", MOTION_POSITION_CENTER);
  motion_position_enum.insert("end", MOTION_POSITION_END);
  static NodeEnum rolling_shutter_enum;
  rolling_shutter_enum.insert("none", ROLLING_SHUTTER_NONE);
  rolling_shutter_enum.insert("top", ROLLING_SHUTTER_TOP);
  static NodeEnum type_enum;
  type_enum.insert("perspective", CAMERA_PERSPECTIVE);
  type_enum.insert("orthograph", CAMERA_ORTHOGRAPHIC);
  type_enum.insert("panorama", CAMERA_PANORAMA);
  static NodeEnum panorama_enum;
  panorama_enum.insert("equirectangular", PANORAMA_EQUIRECTANGULAR);
  panorama_enum.insert("mirrorball", PANORAMA_MIRRORBALL);
  panorama_enum.insert("fisheye_equidistant", PANORAMA_FISHEYE_EQUIDISTANT);
  panorama_enum.insert("fisheye_equisolid", PANORAMA_FISHEYE_EQUISOLID);
  static NodeEnum stereo_enum;
  stereo_enum.insert("none", STEREO_NONE);
  stereo_enum.insert("left", STEREO_LEFT);
  stereo_enum.insert("right", STEREO_RIGHT);

  static const float kOne = 1.0f, kZero = 0.0f, kShutterDuration = 0.1f, kFocal = 10.0f;
  static const float kPiF = kPi, kHalfPi = kPi / 2, kMinusHalfPi = -kPi / 2, kMinusPi = -kPi;
  static const float kQuarterPi = kPi / 4, kThirdPi = kPi / 3, kFiveTwelfthsPi = 5 * kPi / 12;
  static const float kFisheyeLens = 10.5f, kInterocular = 0.065f;
  // One unit in the last place below the float nearest 1.95.
  static const float kConvergence = std::nextafter(1.95f, 0.0f);
  static const float kSensorWidth = 0.036f, kSensorHeight = 0.024f;
  static const float kNearClip = 1e-5f, kFarClip = 100000.0f;
  // kZeroInt is the default for four enum sockets, so each of them starts as the enumerator whose
  // value is 0. Renumbering those enums would change the defaults.
  static const int kCenter = MOTION_POSITION_CENTER, kZeroInt = 0;
  static const uint kZeroUint = 0;
  static const bool kFalse = false;
  static const Transform kIdentity = transform_identity();

  NodeType *t = NodeType::add("camera", create);
  if (t == nullptr) {
    return;
  }
  auto input = [&](const char *name, const char *ui_name, SocketType::Type value_type, int offset,
                   const void *default_value, const NodeEnum *enum_values = nullptr) {
    t->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                      enum_values);
  };
// Sockets address their values by byte offset inside Camera, which also works for nested members
// such as viewplane.left.
#define CAMERA_OFFSET(member) VLT_SOCKET_OFFSET(Camera, member)
  input("shuttertime", "Shutter Time", SocketType::FLOAT, CAMERA_OFFSET(shuttertime), &kOne);
  input("motion_position", "Motion Position", SocketType::ENUM, CAMERA_OFFSET(motion_position),
        &kCenter, &motion_position_enum);
  input("rolling_shutter_type", "Rolling Shutter Type", SocketType::ENUM,
        CAMERA_OFFSET(rolling_shutter_type), &kZeroInt, &rolling_shutter_enum);
  input("rolling_shutter_duration", "Rolling Shutter Duration", SocketType::FLOAT,
        CAMERA_OFFSET(rolling_shutter_duration), &kShutterDuration);
  // The curve has no default value here; init_settings fills it.
  input("shutter_curve", "Shutter Curve", SocketType::ARRAY_FLOAT, CAMERA_OFFSET(shutter_curve),
        nullptr);
  input("aperturesize", "Aperture Size", SocketType::FLOAT, CAMERA_OFFSET(aperturesize), &kZero);
  input("focaldistance", "Focal Distance", SocketType::FLOAT, CAMERA_OFFSET(focaldistance),
        &kFocal);
  input("blades", "Blades", SocketType::UINT, CAMERA_OFFSET(blades), &kZeroUint);
  input("bladesrotation", "Blades Rotation", SocketType::FLOAT, CAMERA_OFFSET(bladesrotation),
        &kZero);
  input("matrix", "Matrix", SocketType::TRANSFORM, CAMERA_OFFSET(matrix), &kIdentity);
  input("aperture_ratio", "Aperture Ratio", SocketType::FLOAT, CAMERA_OFFSET(aperture_ratio),
        &kOne);
  input("type", "Type", SocketType::ENUM, CAMERA_OFFSET(type), &kZeroInt, &type_enum);
  input("panorama_type", "Panorama Type", SocketType::ENUM, CAMERA_OFFSET(panorama_type),
        &kZeroInt, &panorama_enum);
  input("fisheye_fov", "Fisheye FOV", SocketType::FLOAT, CAMERA_OFFSET(fisheye_fov), &kPiF);
  input("fisheye_lens", "Fisheye Lens", SocketType::FLOAT, CAMERA_OFFSET(fisheye_lens),
        &kFisheyeLens);
  input("latitude_min", "Latitude Min", SocketType::FLOAT, CAMERA_OFFSET(latitude_min),
        &kMinusHalfPi);
  input("latitude_max", "Latitude Max", SocketType::FLOAT, CAMERA_OFFSET(latitude_max), &kHalfPi);
  input("longitude_min", "Longitude Min", SocketType::FLOAT, CAMERA_OFFSET(longitude_min),
        &kMinusPi);
  input("longitude_max", "Longitude Max", SocketType::FLOAT, CAMERA_OFFSET(longitude_max), &kPiF);
  input("fov", "FOV", SocketType::FLOAT, CAMERA_OFFSET(fov), &kQuarterPi);
  input("fov_pre", "FOV Pre", SocketType::FLOAT, CAMERA_OFFSET(fov_pre), &kQuarterPi);
  input("fov_post", "FOV Post", SocketType::FLOAT, CAMERA_OFFSET(fov_post), &kQuarterPi);
  input("stereo_eye", "Stereo Eye", SocketType::ENUM, CAMERA_OFFSET(stereo_eye), &kZeroInt,
        &stereo_enum);
  input("interocular_distance", "Interocular Distance", SocketType::FLOAT,
        CAMERA_OFFSET(interocular_distance), &kInterocular);
  input("convergence_distance", "Convergence Distance", SocketType::FLOAT,
        CAMERA_OFFSET(convergence_distance), &kConvergence);
  input("use_pole_merge", "Use Pole Merge", SocketType::BOOLEAN, CAMERA_OFFSET(use_pole_merge),
        &kFalse);
  input("pole_merge_angle_from", "Pole Merge Angle From", SocketType::FLOAT,
        CAMERA_OFFSET(pole_merge_angle_from), &kThirdPi);
  input("pole_merge_angle_to", "Pole Merge Angle To", SocketType::FLOAT,
        CAMERA_OFFSET(pole_merge_angle_to), &kFiveTwelfthsPi);
  input("sensorwidth", "Sensor Width", SocketType::FLOAT, CAMERA_OFFSET(sensorwidth),
        &kSensorWidth);
  input("sensorheight", "Sensor Height", SocketType::FLOAT, CAMERA_OFFSET(sensorheight),
        &kSensorHeight);
  input("nearclip", "Near Clip", SocketType::FLOAT, CAMERA_OFFSET(nearclip), &kNearClip);
  input("farclip", "Far Clip", SocketType::FLOAT, CAMERA_OFFSET(farclip), &kFarClip);
  // The viewplane and border sockets default to empty rectangles, and init_settings puts usable
  // ranges in their place.
  input("viewplane.left", "Viewplane Left", SocketType::FLOAT, CAMERA_OFFSET(viewplane.left),
        &kZero);
  input("viewplane.right", "Viewplane Right", SocketType::FLOAT, CAMERA_OFFSET(viewplane.right),
        &kZero);
  input("viewplane.bottom", "Viewplane Bottom", SocketType::FLOAT,
        CAMERA_OFFSET(viewplane.bottom), &kZero);
  input("viewplane.top", "Viewplane Top", SocketType::FLOAT, CAMERA_OFFSET(viewplane.top), &kZero);
  input("border.left", "Border Left", SocketType::FLOAT, CAMERA_OFFSET(border.left), &kZero);
  input("border.right", "Border Right", SocketType::FLOAT, CAMERA_OFFSET(border.right), &kZero);
  input("border.bottom", "Border Bottom", SocketType::FLOAT, CAMERA_OFFSET(border.bottom), &kZero);
  input("border.top", "Border Top", SocketType::FLOAT, CAMERA_OFFSET(border.top), &kZero);
#undef CAMERA_OFFSET
  // Set last, so that node_type does not point to a type with some sockets still unregistered.
  node_type = t;
}

Camera::Camera(NodeCreation c) : Node(c, node_type) {}

Camera::~Camera() { shutter_curve.clear(); }

// Meant for a camera without a shutter table on the device. Calling it later would overwrite the
// offset by which device_update and device_free remove that table.
void Camera::init_settings() {
  shutter_curve.clear();
  resolution = 1;
  viewplane = {0.0f, 1.0f, 0.0f, 1.0f};
  border = {0.0f, 1.0f, 0.0f, 1.0f};
  ndc_border = {0.0f, 1.0f, 0.0f, 1.0f};
  shutter_table_offset = TABLE_OFFSET_INVALID;
  width = 1024;
  height = 512;
  // Callers set the full frame before the first update; until then it is
  // the image.
  full_width = width;
  full_height = height;
  motion.pre = transform_identity();
  motion.mid = transform_identity();
  motion.post = transform_identity();
  use_motion = false;
  use_perspective_motion = false;
  spherical_stereo = false;

  // A flat curve of ones weights every moment of the shutter interval equally.
  shutter_curve.resize(SHUTTER_TABLE_SIZE, 1.0f);

  // Has to follow the assignment of width and height, from which it computes the aspect. For 1024
  // x 512 it replaces the unit viewplane by -2 to 2 across and -1 to 1 up, unless the camera is a
  // panorama.
  compute_auto_viewplane();

  screen_to_world = transform_identity();
  raster_to_world = transform_identity();
  ndc_to_world = transform_identity();
  camera_to_world = transform_identity();
  world_to_raster = transform_identity();
  raster_to_camera = transform_identity();
  world_to_screen = transform_identity();
  world_to_ndc = transform_identity();
  world_to_camera = transform_identity();
  camera_to_raster = transform_identity();
  perspective_motion.pre = transform_identity();
  perspective_motion.post = transform_identity();
  dx = make_float3(0.0f);
  dy = make_float3(0.0f);
  full_dx = make_float3(0.0f);
  full_dy = make_float3(0.0f);

  need_update = true;
  need_device_update = true;
  need_flags_update = true;
  // Stands for no upload so far; device_update stores the real motion type here.
  previous_need_motion = -1;
}

// Fits the viewplane to the image so that the shorter side spans -1 to 1 and pixels stay square.
// An image of 512 x 1024 has aspect 0.5 and gets -1 to 1 across and -2 to 2 up. height must not be
// 0. It raises no flag, so a caller that changes the size must also set need_update.
void Camera::compute_auto_viewplane() {
  if (type == CAMERA_PANORAMA) {
    viewplane = {0.0f, 1.0f, 0.0f, 1.0f};
    return;
  }
  const float aspect = float(width) / float(height);
  if (width < height) {
    viewplane = {-1.0f, 1.0f, -(1.0f / aspect), 1.0f / aspect};
  }
  else {
    viewplane = {-aspect, aspect, -1.0f, 1.0f};
  }
}

void Camera::update() {
  if (!need_update) {
    return;
  }

  // Products apply from right to left: the viewplane mapping comes first, then the scale to
  // pixels.
  const Transform screen_to_raster =
      transform_scale(float(width), float(height), 1.0f) * from_viewplane(viewplane);
  const Transform raster_to_screen = transform_inverse(screen_to_raster);
  // The same viewplane spread over the full frame's pixels. It feeds full_dx and full_dy, so
  // world_to_raster_size measures full-frame pixels even when width and height are smaller.
  const Transform full_screen_to_raster =
      transform_scale(float(full_width), float(full_height), 1.0f) * from_viewplane(viewplane);
  const Transform full_raster_to_screen = transform_inverse(full_screen_to_raster);
  // The NDC window reaches only the NDC transforms.
  const Transform screen_to_ndc = from_viewplane(ndc_border) * from_viewplane(viewplane);
  const Transform ndc_to_screen = transform_inverse(screen_to_ndc);

  Transform camera_to_screen;
  if (type == CAMERA_PERSPECTIVE) {
    camera_to_screen = projection_perspective(fov, nearclip, farclip);
  }
  else if (type == CAMERA_ORTHOGRAPHIC) {
    camera_to_screen = projection_orthographic(nearclip, farclip);
  }
  else {
    // A panorama has no matrix that projects it, so its camera space and screen space coincide
    // here.
    camera_to_screen = transform_identity();
  }
  const Transform screen_to_camera = transform_inverse(camera_to_screen);

  camera_to_world = matrix;
  world_to_camera = transform_inverse(matrix);

  // The combined transforms are chained from the pieces above, so matrix, the projection and the
  // viewplane have to be final at this point.
  raster_to_camera = screen_to_camera * raster_to_screen;
  camera_to_raster = screen_to_raster * camera_to_screen;
  world_to_raster = camera_to_raster * world_to_camera;
  world_to_screen = camera_to_screen * world_to_camera;
  world_to_ndc = screen_to_ndc * camera_to_screen * world_to_camera;
  screen_to_world = camera_to_world * screen_to_camera;
  raster_to_world = screen_to_world * raster_to_screen;
  ndc_to_world = screen_to_world * ndc_to_screen;

  // Raster to camera at the two ends of the shutter interval, when the field of view changes over
  // it. Other camera types keep the earlier values.
  if (type == CAMERA_PERSPECTIVE) {
    perspective_motion.pre =
        transform_inverse(projection_perspective(fov_pre, nearclip, farclip)) * raster_to_screen;
    perspective_motion.post =
        transform_inverse(projection_perspective(fov_post, nearclip, farclip)) * raster_to_screen;
  }

  const Transform full_raster_to_camera = screen_to_camera * full_raster_to_screen;
  const Transform full_raster_to_world = screen_to_world * full_raster_to_screen;
  const float3 zero = make_float3(0.0f);
  const float3 unit_x = make_float3(1.0f, 0.0f, 0.0f);
  const float3 unit_y = make_float3(0.0f, 1.0f, 0.0f);
  if (type == CAMERA_PERSPECTIVE) {
    // A perspective mapping is not linear, so a pixel step cannot be transformed as a direction.
    // The step is the difference between the mapped pixel 1 and the mapped pixel 0, and then it is
    // turned into world space without translation.
    auto step = [&](const Transform &r2c, float3 d) {
      return transform_direction(camera_to_world,
                                 transform_perspective(r2c, d) - transform_perspective(r2c, zero));
    };
    dx = step(raster_to_camera, unit_x);
    dy = step(raster_to_camera, unit_y);
    full_dx = step(full_raster_to_camera, unit_x);
    full_dy = step(full_raster_to_camera, unit_y);
  }
  else if (type == CAMERA_ORTHOGRAPHIC) {
    // Without a perspective divide the mapping is linear, so a unit raster step can be transformed
    // directly.
    dx = transform_direction(raster_to_world, unit_x);
    dy = transform_direction(raster_to_world, unit_y);
    full_dx = transform_direction(full_raster_to_world, unit_x);
    full_dy = transform_direction(full_raster_to_world, unit_y);
  }
  else {
    // The world size of a panorama pixel is not constant, so no single step is given.
    dx = dy = full_dx = full_dy = zero;
  }
  dx.w = dy.w = full_dx.w = full_dy.w = 0.0f;

  need_update = false;
  // New transforms make both the uploaded constants and the result of the volume test stale.
  need_device_update = true;
  need_flags_update = true;
}

void Camera::device_update(Device *device, DeviceScene *dscene, Scene *scene) {
  const Scene::MotionType need_motion = scene->need_motion(device->info.advanced_shading);

  // Must come before the flag is tested, because a rebuild raises need_device_update.
  update();

  // The motion type comes from the scene and can change while the camera does not, yet it decides
  // the motion data, the shutter time and the table.
  if (previous_need_motion != int(need_motion)) {
    need_device_update = true;
  }
  if (!need_device_update) {
    return;
  }

  CameraConstants &kcam = dscene->data.cam;

  kcam.camera_to_world = kernel_transform(camera_to_world);
  kcam.raster_to_camera = kernel_transform(raster_to_camera);
  kcam.screen_to_world = kernel_transform(screen_to_world);
  kcam.raster_to_world = kernel_transform(raster_to_world);
  kcam.world_to_screen = kernel_transform(world_to_screen);
  kcam.world_to_raster = kernel_transform(world_to_raster);
  kcam.world_to_ndc = kernel_transform(world_to_ndc);
  kcam.world_to_camera = kernel_transform(world_to_camera);
  // Cleared first so that flags from an earlier upload do not outlive a change of motion type; the
  // blur branch raises them again together with their data.
  kcam.has_camera_motion = 0;
  kcam.has_perspective_motion = 0;

  // For a motion pass the kernel gets where a world point lay at the start and the end: in camera
  // space for a panorama, in raster space otherwise. Without camera motion both ends use the
  // current transform, so the camera adds no movement of its own.
  if (need_motion == Scene::MOTION_PASS) {
    Transform open, close;
    if (type == CAMERA_PANORAMA) {
      open = use_motion ? transform_inverse(motion.pre) : world_to_camera;
      close = use_motion ? transform_inverse(motion.post) : world_to_camera;
    }
    else {
      // motion.pre and motion.post map camera to world, as matrix does, so they are inverted
      // before the current projection is applied.
      open = use_motion ? camera_to_raster * transform_inverse(motion.pre) : world_to_raster;
      close = use_motion ? camera_to_raster * transform_inverse(motion.post) : world_to_raster;
    }
    kcam.motion.motion_pass[0] = kernel_transform(open);
    kcam.motion.motion_pass[2] = kernel_transform(close);
  }
  else if (need_motion == Scene::MOTION_BLUR) {
    if (use_motion) {
      const MotionTransform mt = {motion.pre, motion.mid, motion.post};
      DecomposedMotion decomposed;
      transform_motion_decompose(&decomposed, &mt, &matrix);
      // The decomposed motion is copied as raw bytes, so both layouts must be kept alike.
      static_assert(sizeof(decomposed) == sizeof(kcam.motion.camera_motion), "motion layout");
      std::memcpy(&kcam.motion.camera_motion, &decomposed, sizeof(decomposed));
      kcam.has_camera_motion = 1;
    }
    if (use_perspective_motion) {
      kcam.raster_to_camera_open = kernel_transform(perspective_motion.pre);
      kcam.raster_to_camera_close = kernel_transform(perspective_motion.post);
      kcam.has_perspective_motion = 1;
    }
  }

  kcam.aperturesize = aperturesize;
  // One or two blades cannot form a polygon, so they are sent as 0, just like no blades.
  kcam.blade_count = blades < 3 ? 0.0f : float(blades);
  kcam.bladesrotation = bladesrotation;
  kcam.focaldistance = focaldistance;
  // Outside motion blur a negative time tells the kernel that there is no shutter interval.
  kcam.shuttertime = need_motion == Scene::MOTION_BLUR ? shuttertime : -1.0f;

  // The old table goes first in every case, so that neither a new curve nor leaving motion blur
  // keeps it occupied.
  scene->lookup_tables->remove_table(&shutter_table_offset);
  if (need_motion == Scene::MOTION_BLUR) {
    // A copy: the table outlives nothing of the camera.
    const array<float> curve = shutter_curve;
    vector<float> table;
    // Turns the curve into a table for picking shutter times: moments where the curve is high are
    // chosen more often.
    cdf_inverted(SHUTTER_TABLE_SIZE, 0.0f, 1.0f,
                 [&curve](float x) { return shutter_curve_eval(x, curve); }, false, table);
    shutter_table_offset = scene->lookup_tables->add_table(dscene, table);
    kcam.shutter_table_offset = int(shutter_table_offset);
  }

  kcam.camera_type = type;
  kcam.panorama_type = panorama_type;
  kcam.fisheye_fov = fisheye_fov;
  kcam.fisheye_lens = fisheye_lens;
  // Used as a scale and an offset per axis, with latitude shifted by a quarter turn. The default
  // ranges give -2 pi, pi, -pi and pi, so 0 to 1 across runs from pi to -pi and 0 to 1 up runs
  // from pi to 0.
  kcam.latlong_range = make_float4(longitude_min - longitude_max, -longitude_min,
                                   latitude_min - latitude_max, kPi / 2 - latitude_min);
  switch (stereo_eye) {
    case STEREO_LEFT:
      // Each eye moves half the distance from the centre: the default 0.065 gives -0.0325 on the
      // left and 0.0325 on the right.
      kcam.eye_offset = -interocular_distance * 0.5f;
      break;
    case STEREO_RIGHT:
      kcam.eye_offset = interocular_distance * 0.5f;
      break;
    default:
      kcam.eye_offset = 0.0f;
      break;
  }
  kcam.convergence_distance = convergence_distance;
  // Negative angles mark pole merging as switched off.
  kcam.pole_merge_angle_from = use_pole_merge ? pole_merge_angle_from : -1.0f;
  kcam.pole_merge_angle_to = use_pole_merge ? pole_merge_angle_to : -1.0f;

  kcam.pixel_dx = differential(dx);
  kcam.pixel_dy = differential(dy);

  kcam.nearclip = nearclip;
  // FLT_MAX stands for no far limit and is passed on unchanged, so that subtracting the near
  // distance cannot alter it.
  kcam.clip_length = farclip == FLT_MAX ? FLT_MAX : farclip - nearclip;
  kcam.sensorwidth = sensorwidth;
  kcam.sensorheight = sensorheight;
  kcam.frame_width = float(width);
  kcam.frame_height = float(height);
  kcam.resolution = resolution;
  // aperture_ratio must not be 0.
  kcam.inverse_aperture_ratio = 1.0f / aperture_ratio;
  // Reset with each upload; device_update_volume has to run afterwards to raise it again where
  // needed.
  kcam.is_inside_volume = 0;
  kcam.rolling_shutter_type = rolling_shutter_type;
  kcam.rolling_shutter_duration = rolling_shutter_duration;

  // Recorded after the upload, so it names the motion type that the kernel's data was built for.
  // need_device_update stays raised for device_update_volume to see.
  previous_need_motion = int(need_motion);
}

// Tests whether the box around the camera's near plane overlaps the bounds of an object with a
// volume. Object bounds must be current when it runs. Boxes stand in for the real shapes, so the
// flag can be raised for a camera that is merely close to a volume.
void Camera::device_update_volume(Device * /*device*/, DeviceScene *dscene, Scene *scene) {
  if (!need_device_update && !need_flags_update) {
    return;
  }
  const BoundBox viewplane_bounds = viewplane_bounds_get();
  const float3 centre = (viewplane_bounds.min + viewplane_bounds.max) * 0.5f;
  const float3 extent = viewplane_bounds.max - viewplane_bounds.min;
  for (Object *object : scene->objects) {
    if (object->mesh == nullptr || !object->mesh->has_volume) {
      continue;
    }
    const BoundBox &b = object->bounds;
    // Two boxes overlap when, on all three axes, their centres are no further apart than half the
    // sum of their sizes. For 0 to 1 and 1 to 3 the centres are 1.5 apart and the reach is (1 + 2)
    // / 2 = 1.5, so they meet.
    const float3 d = fabs(centre - (b.min + b.max) * 0.5f);
    const float3 reach = (extent + (b.max - b.min)) * 0.5f;
    // Touching boxes overlap.
    if (d.x <= reach.x && d.y <= reach.y && d.z <= reach.z) {
      // Only an upload clears the flag.
      dscene->data.cam.is_inside_volume = 1;
      // One volume is enough to settle the flag.
      break;
    }
  }
  // Lowered here and not in device_update, because this method needs to know that an upload took
  // place.
  need_device_update = false;
  need_flags_update = false;
}

// The shutter table is the one device resource that the camera holds for itself; the constants
// live in the scene's data block.
void Camera::device_free(Device * /*device*/, DeviceScene * /*dscene*/, Scene *scene) {
  scene->lookup_tables->remove_table(&shutter_table_offset);
}

bool Camera::modified(const Camera &cam) { return !Node::equals(cam); }

// Covers the motion state that is not registered as sockets.
bool Camera::motion_modified(const Camera &cam) {
  return motion.pre != cam.motion.pre || motion.post != cam.motion.post ||
         use_motion != cam.use_motion || use_perspective_motion != cam.use_perspective_motion;
}

// Gives the world position of a raster point on the near plane. An orthographic point needs no
// more than the camera transform, since its rays do not meet at the camera.
float3 Camera::transform_raster_to_world(float raster_x, float raster_y) {
  const float3 Pc = transform_perspective(raster_to_camera, make_float3(raster_x, raster_y, 0.0f));
  if (type == CAMERA_PERSPECTIVE) {
    const float3 D = normalize(transform_direction(camera_to_world, Pc));
    // The ray is followed until its depth equals nearclip. If Pc points along (3, 0, 4) and
    // nearclip is 2, the distance is 2 * 5 / 4 = 2.5, and 2.5 * 4 / 5 gives back a depth of 2. The
    // direction is normalized in world space, so a scale in the camera matrix does not stretch
    // this distance.
    return translation(camera_to_world) + D * (nearclip * len(Pc) / Pc.z);
  }
  return transform_point(camera_to_world, Pc);
}

BoundBox Camera::viewplane_bounds_get() {
  BoundBox bounds;
  if (type == CAMERA_PANORAMA) {
    const float3 P = translation(camera_to_world);
    if (!spherical_stereo) {
      // A panorama has no near plane, so its bounds shrink to the camera's position.
      bounds.grow(P);
    }
    else {
      // For spherical stereo the eyes circle the position at half the interocular distance, so the
      // box takes in that circle in the world's x and y.
      const float h = interocular_distance * 0.5f;
      bounds.grow(make_float3(P.x + h, P.y, P.z));
      bounds.grow(make_float3(P.x, P.y + h, P.z));
      bounds.grow(make_float3(P.x - h, P.y, P.z));
      bounds.grow(make_float3(P.x, P.y - h, P.z));
    }
    return bounds;
  }
  bounds.grow(transform_raster_to_world(0.0f, 0.0f));
  bounds.grow(transform_raster_to_world(0.0f, float(height)));
  bounds.grow(transform_raster_to_world(float(width), float(height)));
  bounds.grow(transform_raster_to_world(float(width), 0.0f));
  if (type == CAMERA_PERSPECTIVE) {
    bounds.grow(transform_raster_to_world(float(width) * 0.5f, float(height) * 0.5f));
  }
  return bounds;
}

// Gives the world-space width of one full-frame pixel at P. In an orthographic view it is the same
// everywhere, and a panorama answers with a fixed 1.
float Camera::world_to_raster_size(float3 P) {
  if (type == CAMERA_ORTHOGRAPHIC) {
    return min(len(full_dx), len(full_dy));
  }
  if (type == CAMERA_PANORAMA) {
    return 1.0f;
  }
  // Takes the shorter of the two pixel steps, so the result suits the finer axis when pixels are
  // not square.
  const float3 d = len_squared(full_dy) > len_squared(full_dx) ? full_dx : full_dy;
  const float dist = len(transform_point(world_to_camera, P));
  // The ray through the image centre stands for the whole image, so the result depends on how far
  // P is and not on where it appears.
  const float3 Dw = transform_direction(
      camera_to_world,
      transform_perspective(raster_to_camera,
                            make_float3(float(width) * 0.5f, float(height) * 0.5f, 0.0f)));
  // The gap between the centre ray and the ray one pixel beside it, both at unit length, grows in
  // proportion to distance. With Dw = (0, 0, 1), a step of 0.001 and P at distance 10, the size is
  // about 0.01.
  float3 v = (normalize(Dw + d) - normalize(Dw)) * dist;
  const float3 n = normalize(Dw);
  // Removes the part along the viewing direction, leaving the width across the ray.
  v = v - n * dot(n, v);
  return len(v);
}

}  // namespace vlt
