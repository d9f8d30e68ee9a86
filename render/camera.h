#ifndef VLT_RENDER_CAMERA_H
#define VLT_RENDER_CAMERA_H

// The scene camera: projection, view plane, clipping, lens, shutter and
// motion settings, the transform chain and pixel differentials derived
// from them, and their upload into the camera section of "__data".

#include <cstddef>
#include <functional>

#include "render/object.h"
#include "util/array.h"
#include "util/boundbox.h"
#include "util/node.h"
#include "util/transform.h"
#include "util/types.h"

namespace vlt {

class Device;
class DeviceScene;
class Scene;

// The values are the kernel's (kernel/kernel_types.h, through object.h).
enum CameraType {
  CAMERA_PERSPECTIVE = CAMERA_TYPE_PERSPECTIVE,
  CAMERA_ORTHOGRAPHIC = CAMERA_TYPE_ORTHOGRAPHIC,
  CAMERA_PANORAMA = CAMERA_TYPE_PANORAMA,
};

enum PanoramaType {
  PANORAMA_EQUIRECTANGULAR = PANORAMA_TYPE_EQUIRECTANGULAR,
  PANORAMA_FISHEYE_EQUIDISTANT = PANORAMA_TYPE_FISHEYE_EQUIDISTANT,
  PANORAMA_FISHEYE_EQUISOLID = PANORAMA_TYPE_FISHEYE_EQUISOLID,
  PANORAMA_MIRRORBALL = PANORAMA_TYPE_MIRRORBALL,
};

enum MotionPosition {
  MOTION_POSITION_START = 0,
  MOTION_POSITION_CENTER = 1,
  MOTION_POSITION_END = 2,
};

enum RollingShutterType { ROLLING_SHUTTER_NONE = 0, ROLLING_SHUTTER_TOP = 1 };

enum StereoEye { STEREO_NONE = 0, STEREO_LEFT = 1, STEREO_RIGHT = 2 };

struct BoundBox2D {
  float left, right, bottom, top;
};

struct PerspectiveMotion {
  Transform pre, post;
};

// Linear interpolation of the evenly sampled curve at x in [0, 1]; 1 for an
// empty curve.
float shutter_curve_eval(float x, const array<float> &curve);

// The resolution-entry inverse of the cumulative |function| over [from, to],
// tabulated at resolution - 1 samples.
void cdf_inverted(int resolution, float from, float to,
                  const std::function<float(float)> &function, bool make_symmetric,
                  vector<float> &inv_cdf);

class Camera : public Node {
 public:
  explicit Camera(NodeCreation c);
  ~Camera();

  static const NodeType *node_type;
  static void define_node_type();
  // Null when the allocation fails.
  static Node *create(const NodeType *type = nullptr);

  // What the constructor sets over the socket defaults (which create_node
  // writes after construction).
  void init_settings();
  void compute_auto_viewplane();
  void update();

  void device_update(Device *device, DeviceScene *dscene, Scene *scene);
  void device_update_volume(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene, Scene *scene);

  bool modified(const Camera &cam);
  bool motion_modified(const Camera &cam);
  void tag_update() { need_update = true; }

  // World length of one raster pixel at P; needs an updated camera.
  float world_to_raster_size(float3 P);
  // Perspective and orthographic cameras only.
  float3 transform_raster_to_world(float raster_x, float raster_y);
  // Box around the near-plane part of the image.
  BoundBox viewplane_bounds_get();

  // Fraction of a frame.
  float shuttertime;
  int motion_position;
  // Shutter opening over the shutter time, sampled evenly.
  array<float> shutter_curve;
  // TABLE_OFFSET_INVALID when there is none.
  size_t shutter_table_offset;
  int rolling_shutter_type;
  float rolling_shutter_duration;

  float focaldistance;
  // Lens radius; 0 is a pinhole.
  float aperturesize;
  // Fewer than 3: a round aperture.
  uint blades;
  float bladesrotation;

  int type;
  // Full angle, radians.
  float fov;

  int panorama_type;
  float fisheye_fov;
  float fisheye_lens;
  float latitude_min, latitude_max;
  float longitude_min, longitude_max;

  int stereo_eye;
  bool spherical_stereo;
  float interocular_distance;
  float convergence_distance;
  bool use_pole_merge;
  float pole_merge_angle_from, pole_merge_angle_to;

  float aperture_ratio;
  float sensorwidth, sensorheight;
  float nearclip, farclip;

  int width, height;
  int resolution;
  BoundBox2D viewplane;
  int full_width, full_height;
  BoundBox2D border;
  // Window of the view plane mapped onto normalised device coordinates.
  BoundBox2D ndc_border;

  // Camera to world.
  Transform matrix;
  // Shutter open and close; mid is not read, matrix is the centre.
  ObjectMotion motion;
  bool use_motion, use_perspective_motion;
  float fov_pre, fov_post;

  PerspectiveMotion perspective_motion;
  Transform screen_to_world;
  Transform raster_to_world;
  Transform ndc_to_world;
  Transform camera_to_world;
  Transform world_to_raster;
  Transform world_to_screen;
  Transform world_to_ndc;
  Transform world_to_camera;
  Transform raster_to_camera;
  Transform camera_to_raster;

  float3 dx, dy;
  float3 full_dx, full_dy;

  bool need_update;
  bool need_device_update;
  bool need_flags_update;
  // Scene::MotionType of the last upload; -1 before the first.
  int previous_need_motion;
};

// Every camera gets its construction-time settings, however it is made.
template<> inline Camera *create_node<Camera>() {
  Camera *cam = new Camera(NodeCreation());
  cam->set_default_values();
  cam->init_settings();
  return cam;
}

}  // namespace vlt

#endif  // VLT_RENDER_CAMERA_H
