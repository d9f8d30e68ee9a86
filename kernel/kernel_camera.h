/*
 * Turns a pixel and random numbers into a world-space ray with per-pixel differentials, and maps
 * world points back to a camera distance or image position. The entry for rays fixes the raster
 * position and the ray's time, then picks one of three builders; these read the time from the ray
 * to place the camera, so it must be set first. Each builder works in camera space through the
 * lens offset, then moves to world space. The perspective and panorama builders apply the stereo
 * offset there and push the origin to the near clip last. Differentials come from pinhole rays, so
 * the lens sample does not enter them.
 */
#ifndef KERNEL_KERNEL_CAMERA_H
#define KERNEL_KERNEL_CAMERA_H

/* Camera rays, and world positions mapped back to the camera. Everything
 * reads the camera part of the constant block, which the camera's upload
 * writes; the transforms are copied out of it first, since OpenCL cannot
 * hand a constant-space record to a function taking a private one. */

#include "kernel_differential.h"
#include "kernel_math.h"
#include "kernel_montecarlo.h"
#include "kernel_shading_point.h"


/* Convergence distance of parallel eyes. */
#define CAMERA_PARALLEL_EYES 3.4028235e+38f

/* Entry counts passed to the table lookups; the filter and shutter tables stored at their offsets
   have to be laid out with these same sizes. */
#define CAMERA_FILTER_TABLE_SIZE 1024
#define CAMERA_SHUTTER_TABLE_SIZE 256

/* Any type other than 0, 1 and 3 maps as the equisolid fisheye. */
KDEVICE float3 panorama_uv_to_direction(const KernelContext *kg, float u, float v)
{
  int type = kernel_data(kg).cam.panorama_type;
  if (type == PANORAMA_TYPE_EQUIRECTANGULAR) {
    return latlong_uv_to_direction(u, v, kernel_data(kg).cam.latlong_range);
  }
  if (type == PANORAMA_TYPE_FISHEYE_EQUIDISTANT) {
    return equidistant_fisheye_direction(u, v, kernel_data(kg).cam.fisheye_fov);
  }
  if (type == PANORAMA_TYPE_MIRRORBALL) {
    return mirror_ball_direction(u, v);
  }
  return equisolid_fisheye_direction(u,
                                     v,
                                     kernel_data(kg).cam.fisheye_lens,
                                     kernel_data(kg).cam.fisheye_fov,
                                     kernel_data(kg).cam.sensorwidth,
                                     kernel_data(kg).cam.sensorheight);
}

/* Inverse of panorama_uv_to_direction. Both functions must test the same types and end in the same
   fallback, or a direction would map to a uv of another projection. The field of view is passed to
   the equisolid mapping in the forward direction only. */
KDEVICE float2 direction_to_panorama_uv(const KernelContext *kg, float3 d)
{
  int type = kernel_data(kg).cam.panorama_type;
  if (type == PANORAMA_TYPE_EQUIRECTANGULAR) {
    return direction_to_latlong_uv(d, kernel_data(kg).cam.latlong_range);
  }
  if (type == PANORAMA_TYPE_FISHEYE_EQUIDISTANT) {
    return equidistant_fisheye_uv(d, kernel_data(kg).cam.fisheye_fov);
  }
  if (type == PANORAMA_TYPE_MIRRORBALL) {
    return mirror_ball_uv(d);
  }
  return equisolid_fisheye_uv(d,
                              kernel_data(kg).cam.fisheye_lens,
                              kernel_data(kg).cam.sensorwidth,
                              kernel_data(kg).cam.sensorheight);
}

/* A point of the unit aperture, stretched in x by the aperture ratio. */
KDEVICE float2 sample_lens_position(const KernelContext *kg, float u, float v)
{
  float blades = kernel_data(kg).cam.blade_count;
  float2 p;
  /* A blade count of zero selects a round aperture; other values give a polygon turned by the
     blade rotation. */
  if (blades == 0.0f) {
    p = concentric_disk_point(u, v);
  }
  else {
    p = polygon_disk_point(blades, kernel_data(kg).cam.bladesrotation, u, v);
  }
  /* Applied after the shape is chosen, so discs and polygons stretch alike: a factor of 0.5 halves
     the width in x and leaves y as it was. */
  p.x = p.x * kernel_data(kg).cam.inverse_aperture_ratio;
  return p;
}

/* Spherical stereo: the eye sits beside the view direction, fading to the
 * centre towards the poles when pole merging is on. */
KDEVICE void stereo_offset_ray(const KernelContext *kg, float3 *P, float3 *D)
{
  float o = kernel_data(kg).cam.eye_offset;
  float from = kernel_data(kg).cam.pole_merge_angle_from;
  float to = kernel_data(kg).cam.pole_merge_angle_to;
  float convergence = kernel_data(kg).cam.convergence_distance;
  float3 side;
  if (to > 0.0f) {
    /* D is already in world space here, so this is the angle above or below the world's horizontal
       plane. The clamp keeps asinf from returning NaN when rounding leaves z slightly beyond 1. */
    float a = fabsf(asinf(clamp_float(D->z, -1.0f, 1.0f)));
    if (a > to) {
      o = 0.0f;
    }
    else if (a > from) {
      /* The fade is continuous at both ends: the cosine is 1 at from and 0 at to. With from at 60
         degrees and to at 80, a ray at 70 keeps cos(45 degrees), about 0.71 of the offset. Equal
         angles cannot reach this division, since a would have to be above from and not above to. */
      o = o * cosf((a - from) / (to - from) * 1.5707964f);
    }
  }
  /* Horizontal and perpendicular to D: looking along +y gives +x, so a positive offset moves the
     eye to the right. */
  side = normalized(make_float3(D->y, -D->x, 0.0f));
  *P = add_float3(*P, scale_float3(side, o));
  /* Aims the shifted eye at the point the centre eye would see at the convergence distance, so
     both eyes meet there. Parallel eyes keep D unchanged; scaling by the largest float would
     overflow when the length is taken. */
  if (convergence != CAMERA_PARALLEL_EYES) {
    *D = normalized(sub_float3(scale_float3(*D, convergence), scale_float3(side, o)));
  }
}

/* The camera's transform at the ray's time. */
KDEVICE Transform camera_transform_at(const KernelContext *kg, float time)
{
  Transform M = kernel_data(kg).cam.camera_to_world;
#ifndef __NO_CAMERA_MOTION__
  if (kernel_data(kg).cam.has_camera_motion) {
    DecomposedMotion motion = kernel_data(kg).cam.motion.camera_motion;
    interpolate_motion_transform(&M, &motion, time);
  }
#else
  (void)time;
#endif
  return M;
}

/* Maps a raster position on the z = 0 plane through the projective matrix. Panorama cameras use x
   and y of the result as the image uv. */
KDEVICE float3 raster_to_camera_point(const KernelContext *kg, float raster_x, float raster_y)
{
  Transform r = kernel_data(kg).cam.raster_to_camera;
  return transform_projective(&r, make_float3(raster_x, raster_y, 0.0f));
}

/* Expects ray->time to be set; it selects the camera transform and, with perspective motion, the
   projection. */
KDEVICE void camera_ray_perspective(const KernelContext *kg, float raster_x, float raster_y,
                                    float lens_u, float lens_v, KernelRay *ray)
{
  float3 Pc = raster_to_camera_point(kg, raster_x, raster_y);
  Transform M = camera_transform_at(kg, ray->time);
  float3 P = make_float3(0.0f, 0.0f, 0.0f);
  float3 D = Pc;
  float aperture = kernel_data(kg).cam.aperturesize;
  float c;
  float near_offset;

#ifndef __NO_CAMERA_MOTION__
  /* The projection has three keys: open at time 0, the ordinary matrix at 0.5 and close at 1. The
     mapped points, not the matrices, are blended linearly within each half: time 0.25 lies halfway
     between Po and Pc, time 0.75 halfway between Pc and Pe. */
  if (kernel_data(kg).cam.has_perspective_motion) {
    if (ray->time < 0.5f) {
      Transform open = kernel_data(kg).cam.raster_to_camera_open;
      float3 Po = transform_projective(&open, make_float3(raster_x, raster_y, 0.0f));
      Pc = add_float3(Po, scale_float3(sub_float3(Pc, Po), 2.0f * ray->time));
    }
    else {
      Transform close = kernel_data(kg).cam.raster_to_camera_close;
      float3 Pe = transform_projective(&close, make_float3(raster_x, raster_y, 0.0f));
      Pc = add_float3(Pc, scale_float3(sub_float3(Pe, Pc), (ray->time - 0.5f) * 2.0f));
    }
    /* D was copied from Pc before the blend, so it has to be taken again for the pinhole case. */
    D = Pc;
  }
#endif

  if (aperture > 0.0f) {
    float2 s = sample_lens_position(kg, lens_u, lens_v);
    /* Slides the point along its pinhole ray until z equals the focal distance: (1, 0, 2) with
       distance 10 becomes (5, 0, 10). Rays from all lens points pass through it, so the surface in
       sharp focus is a plane. */
    float3 Pfocus = scale_float3(Pc, kernel_data(kg).cam.focaldistance / Pc.z);
    s = scale_float2(s, aperture);
    P = make_float3(s.x, s.y, 0.0f);
    D = normalized(sub_float3(Pfocus, P));
  }

  P = transform_point(&M, P);
  D = normalized(transform_direction(&M, D));

  if (kernel_data(kg).cam.eye_offset == 0.0f) {
    /* Neighbouring pinhole rays share one origin, so only the direction changes per pixel. The
       pixel steps are added to a vector already turned to world space, so they must be world-space
       vectors too. */
    float3 T = transform_direction(&M, Pc);
    float3 Dn = normalized(T);
    ray->P = P;
    ray->D = D;
    ray->dP.dx = make_float3(0.0f, 0.0f, 0.0f);
    ray->dP.dy = make_float3(0.0f, 0.0f, 0.0f);
    ray->dD.dx = sub_float3(normalized(add_float3(T, float4_xyz(kernel_data(kg).cam.pixel_dx))), Dn);
    ray->dD.dy = sub_float3(normalized(add_float3(T, float4_xyz(kernel_data(kg).cam.pixel_dy))), Dn);
  }
  else {
    float3 O = transform_point(&M, make_float3(0.0f, 0.0f, 0.0f));
    /* The stereo offset depends on the direction, so neighbouring pixels also differ in origin.
       The centre and both neighbours are offset separately as pinhole rays and then subtracted. */
    float3 Pcx = raster_to_camera_point(kg, raster_x + 1.0f, raster_y);
    float3 Pcy = raster_to_camera_point(kg, raster_x, raster_y + 1.0f);
    float3 P0 = O, D0 = normalized(transform_direction(&M, Pc));
    float3 Px = O, Dx = normalized(transform_direction(&M, Pcx));
    float3 Py = O, Dy = normalized(transform_direction(&M, Pcy));
    stereo_offset_ray(kg, &P, &D);
    stereo_offset_ray(kg, &P0, &D0);
    stereo_offset_ray(kg, &Px, &Dx);
    stereo_offset_ray(kg, &Py, &Dy);
    ray->P = P;
    ray->D = D;
    ray->dP.dx = sub_float3(Px, P0);
    ray->dD.dx = sub_float3(Dx, D0);
    ray->dP.dy = sub_float3(Py, P0);
    ray->dD.dy = sub_float3(Dy, D0);
  }

  /* Clip planes are perpendicular to the view axis: off-axis rays travel
   * farther to reach them. */
  c = 1.0f / (Pc.z / length_float3(Pc));
  /* For a ray 60 degrees off the axis c is 2, so a near clip of 0.1 lies 0.2 along the ray. */
  near_offset = kernel_data(kg).cam.nearclip * c;
  ray->P = add_float3(ray->P, scale_float3(ray->D, near_offset));
  /* The origin moved by near_offset along D, so its change per pixel gains the same multiple of
     the direction's change. */
  ray->dP.dx = add_float3(ray->dP.dx, scale_float3(ray->dD.dx, near_offset));
  ray->dP.dy = add_float3(ray->dP.dy, scale_float3(ray->dD.dy, near_offset));
  ray->t = kernel_data(kg).cam.clip_length * c;
}

/* The near clip does not move orthographic rays: they start on the image
 * plane. */
KDEVICE void camera_ray_orthographic(const KernelContext *kg, float raster_x, float raster_y,
                                     float lens_u, float lens_v, KernelRay *ray)
{
  float3 Pc = raster_to_camera_point(kg, raster_x, raster_y);
  Transform M = camera_transform_at(kg, ray->time);
  /* Here the raster point is the ray's origin rather than its direction; without a lens, rays run
     parallel along the camera's +z. */
  float3 P = Pc;
  float3 D = make_float3(0.0f, 0.0f, 1.0f);
  float aperture = kernel_data(kg).cam.aperturesize;

  if (aperture > 0.0f) {
    float2 s = scale_float2(sample_lens_position(kg, lens_u, lens_v), aperture);
    float3 lens = make_float3(s.x, s.y, 0.0f);
    P = add_float3(Pc, lens);
    /* The lens offset shifts the origin and is taken off the aim, so each lens sample passes
       through Pc plus the focal distance along z. */
    D = normalized(sub_float3(make_float3(0.0f, 0.0f, kernel_data(kg).cam.focaldistance), lens));
  }

  ray->P = transform_point(&M, P);
  ray->D = normalized(transform_direction(&M, D));
  /* Parallel rays differ per pixel in origin only. These steps are used untransformed, so they
     must be in world space. */
  ray->dP.dx = float4_xyz(kernel_data(kg).cam.pixel_dx);
  ray->dP.dy = float4_xyz(kernel_data(kg).cam.pixel_dy);
  zero_differential3(&ray->dD);
  ray->t = kernel_data(kg).cam.clip_length;
}

/* Origin and direction of the pinhole ray through a camera-plane point,
 * with the stereo eye offset. */
KDEVICE void panorama_pinhole(const KernelContext *kg, const Transform *M, float3 Pc, float3 *P,
                              float3 *D)
{
  *P = transform_point(M, Pc);
  *D = normalized(transform_direction(M, panorama_uv_to_direction(kg, Pc.x, Pc.y)));
  if (kernel_data(kg).cam.eye_offset != 0.0f) {
    stereo_offset_ray(kg, P, D);
  }
}

/* An image point outside the mapped area gives a ray of length 0 and
 * leaves the rest of the ray as it was. */
KDEVICE void camera_ray_panorama(const KernelContext *kg, float raster_x, float raster_y,
                                 float lens_u, float lens_v, KernelRay *ray)
{
  float3 Pc = raster_to_camera_point(kg, raster_x, raster_y);
  float3 D = panorama_uv_to_direction(kg, Pc.x, Pc.y);
  float3 P = make_float3(0.0f, 0.0f, 0.0f);
  float aperture = kernel_data(kg).cam.aperturesize;
  float nearclip = kernel_data(kg).cam.nearclip;
  Transform M;
  float3 P0, D0, Px, Dx, Py, Dy;

  if (is_zero_float3(D)) {
    ray->t = 0.0f;
    return;
  }
  M = camera_transform_at(kg, ray->time);

  if (aperture > 0.0f) {
    float2 s = scale_float2(sample_lens_position(kg, lens_u, lens_v), aperture);
    float3 F = normalized(D);
    /* Focus lies at a fixed distance along the viewing direction, which makes the sharp surface a
       sphere around the camera, not a plane. */
    float3 Pfocus = scale_float3(F, kernel_data(kg).cam.focaldistance);
    /* The lens disc must face the ray, whatever its direction: U is the x axis with its part along
       F removed, and V completes the frame. */
    float3 U = normalized(sub_float3(make_float3(1.0f, 0.0f, 0.0f), scale_float3(F, F.x)));
    float3 V = normalized(cross_float3(F, U));
    P = add_float3(scale_float3(U, s.x), scale_float3(V, s.y));
    D = normalized(sub_float3(Pfocus, P));
  }

  P = transform_point(&M, P);
  D = normalized(transform_direction(&M, D));
  if (kernel_data(kg).cam.eye_offset != 0.0f) {
    stereo_offset_ray(kg, &P, &D);
  }
  ray->P = P;
  ray->D = D;

  /* The centre ray is built again without the lens offset, so that the differences to its
     neighbours measure the pixel step alone. */
  panorama_pinhole(kg, &M, Pc, &P0, &D0);
  panorama_pinhole(kg, &M, raster_to_camera_point(kg, raster_x + 1.0f, raster_y), &Px, &Dx);
  panorama_pinhole(kg, &M, raster_to_camera_point(kg, raster_x, raster_y + 1.0f), &Py, &Dy);
  ray->dP.dx = sub_float3(Px, P0);
  ray->dD.dx = sub_float3(Dx, D0);
  ray->dP.dy = sub_float3(Py, P0);
  ray->dD.dy = sub_float3(Dy, D0);

  /* The near clip is a distance along the ray itself, so there is no off-axis factor as in the
     perspective case. */
  ray->P = add_float3(ray->P, scale_float3(ray->D, nearclip));
  ray->dP.dx = add_float3(ray->dP.dx, scale_float3(ray->dD.dx, nearclip));
  ray->dP.dy = add_float3(ray->dP.dy, scale_float3(ray->dD.dy, nearclip));
  ray->t = kernel_data(kg).cam.clip_length;
}

/* The filter numbers become offsets from the pixel's coordinates through the filter table, and the
   time number goes through the shutter table. Lens numbers are passed on unchanged. */
KDEVICE void generate_camera_ray(const KernelContext *kg, int x, int y, float filter_u,
                                 float filter_v, float lens_u, float lens_v, float time_u,
                                 KernelRay *ray)
{
  int filter_table = kernel_data(kg).film.filter_table_offset;
  float raster_x = (float)x + table_lookup_1d(kg, filter_u, filter_table, CAMERA_FILTER_TABLE_SIZE);
  float raster_y = (float)y + table_lookup_1d(kg, filter_v, filter_table, CAMERA_FILTER_TABLE_SIZE);
  int type = kernel_data(kg).cam.camera_type;

  /* Exactly -1 switches shutter sampling off: rays then sit at 0.5, where perspective motion gives
     the ordinary projection, and time_u is unused. */
  if (kernel_data(kg).cam.shuttertime == -1.0f) {
    ray->time = 0.5f;
  }
  else {
    float time = table_lookup_1d(
        kg, time_u, kernel_data(kg).cam.shutter_table_offset, CAMERA_SHUTTER_TABLE_SIZE);
    if (kernel_data(kg).cam.rolling_shutter_type != 0) {
      /* Rows are exposed from the top of the frame down. */
      float r = 1.0f - (float)y / kernel_data(kg).cam.frame_height;
      float d = kernel_data(kg).cam.rolling_shutter_duration;
      if (d == 0.0f) {
        time = r;
      }
      else {
        /* Squeezes the sampled time into a window of width d whose centre moves with the row. With
           d = 0.2 and sampled times from 0 to 1, r = 1 gives 0.8 to 1.0 and r = 0.5 gives 0.4 to
           0.6, so the result stays within the shutter. At d = 1 the time is unchanged. */
        time = (1.0f - d) * (r - 0.5f) + 0.5f + (time - 0.5f) * d;
      }
    }
    ray->time = time;
  }

  if (type == CAMERA_TYPE_PERSPECTIVE) {
    camera_ray_perspective(kg, raster_x, raster_y, lens_u, lens_v, ray);
  }
  else if (type == CAMERA_TYPE_ORTHOGRAPHIC) {
    camera_ray_orthographic(kg, raster_x, raster_y, lens_u, lens_v, ray);
  }
  else {
    camera_ray_panorama(kg, raster_x, raster_y, lens_u, lens_v, ray);
  }
}

/* The translation column of the static transform; camera motion is not taken into account. */
KDEVICE float3 camera_world_position(const KernelContext *kg)
{
  Transform m = kernel_data(kg).cam.camera_to_world;
  return make_float3(m.x.w, m.y.w, m.z.w);
}

/* Orthographic cameras measure along the view axis only. */
KDEVICE float distance_to_camera(const KernelContext *kg, float3 P)
{
  Transform m = kernel_data(kg).cam.camera_to_world;
  float3 d = sub_float3(P, camera_world_position(kg));
  if (kernel_data(kg).cam.camera_type == CAMERA_TYPE_ORTHOGRAPHIC) {
    /* The third column is the camera's z axis in world space. The absolute value gives points
       behind the camera a positive distance as well. */
    return fabsf(dot_float3(d, make_float3(m.x.z, m.y.z, m.z.z)));
  }
  return length_float3(d);
}

/* P is a direction for points of no object (the background). Panoramas
 * give their image uv, the others the normalised device position. */
KDEVICE float3 world_to_camera_ndc(const KernelContext *kg, const ShadingPoint *sd, float3 P)
{
  int type = kernel_data(kg).cam.camera_type;
  if (type != CAMERA_TYPE_PERSPECTIVE && type != CAMERA_TYPE_ORTHOGRAPHIC) {
    Transform w = kernel_data(kg).cam.world_to_camera;
    /* A background direction must not pick up the camera's translation, so it is only rotated and
       scaled. */
    float3 d = sd->object == -1 ? transform_direction(&w, P) : transform_point(&w, P);
    float2 uv = direction_to_panorama_uv(kg, normalized(d));
    return make_float3(uv.x, uv.y, 0.0f);
  }
  else {
    Transform ndc = kernel_data(kg).cam.world_to_ndc;
    if (type == CAMERA_TYPE_PERSPECTIVE && sd->object == -1) {
      /* Turns the direction into a point seen from the camera along it, since the projective
         matrix expects a position. P is a by-value copy, so the caller's value stays. */
      P = add_float3(P, camera_world_position(kg));
    }
    return transform_projective(&ndc, P);
  }
}

#endif /* KERNEL_KERNEL_CAMERA_H */
