#ifndef KERNEL_KERNEL_PASSES_H
#define KERNEL_KERNEL_PASSES_H

/* Writes of a sample into its pixel of the render buffer. Sample 0 stores,
 * later samples add, so the buffer holds sums over the samples. */

#include "closure/closure_point.h"
#include "geom/geom_attribute.h"
#include "geom/geom_object.h"
#include "geom/geom_primitive.h"
#include "kernel_accumulate.h"
#include "kernel_camera.h"
#include "kernel_path_state.h"
#include "kernel_types.h"

/* The split kernel's samples of one pixel end in any order, on several
 * rays at once, and all add into a record that starts at zero. */
#ifdef __SPLIT_KERNEL__
#define PASS_STORE(p, v) kernel_atomic_add_float((p), (v))
#define PASS_ADD(p, v) kernel_atomic_add_float((p), (v))
#else
#define PASS_STORE(p, v) (*(p) = (v))
#define PASS_ADD(p, v) (*(p) += (v))
#endif

KDEVICE void add_pass_float(KGLOBAL float *p, int sample, float value)
{
  if (sample == 0)
    PASS_STORE(p, value);
  else
    PASS_ADD(p, value);
}

/* The fourth float is always written 0. */
KDEVICE void add_pass_float3(KGLOBAL float *p, int sample, float3 value)
{
  if (sample == 0) {
    PASS_STORE(p, value.x);
    PASS_STORE(p + 1, value.y);
    PASS_STORE(p + 2, value.z);
  }
  else {
    PASS_ADD(p, value.x);
    PASS_ADD(p + 1, value.y);
    PASS_ADD(p + 2, value.z);
  }
  p[3] = 0.0f;
}

KDEVICE void add_pass_float4(KGLOBAL float *p, int sample, float4 value)
{
  if (sample == 0) {
    PASS_STORE(p, value.x);
    PASS_STORE(p + 1, value.y);
    PASS_STORE(p + 2, value.z);
    PASS_STORE(p + 3, value.w);
  }
  else {
    PASS_ADD(p, value.x);
    PASS_ADD(p + 1, value.y);
    PASS_ADD(p + 2, value.z);
    PASS_ADD(p + 3, value.w);
  }
}

/* A point projected into raster pixels by one of the camera's three frame
 * transforms. A point with no projection, on a perspective camera's plane
 * or at a panorama's eye, is at raster (0, 0) rather than NaN. */
KDEVICE float2 motion_raster_position(const KernelContext *kg, const Transform *M, float3 p)
{
  if (kernel_data(kg).cam.camera_type != 2) {
    float3 r = transform_projective(M, p);
    return make_float2(r.x, r.y);
  }
  float3 d = transform_point(M, p);
  float l = length_float3(d);
  if (!(l > 0.0f)) {
    return make_float2(0.0f, 0.0f);
  }
  float2 uv = direction_to_panorama_uv(kg, scale_float3(d, 1.0f / l));
  return make_float2(uv.x * kernel_data(kg).cam.frame_width,
                     uv.y * kernel_data(kg).cam.frame_height);
}

/* Screen-space motion of the point: (previous - current, current - next)
 * in raster pixels. A strand moves with the centre line of its segment,
 * not with the side of it that was hit. */
KDEVICE float4 motion_vector_of_point(const KernelContext *kg, const ShadingPoint *sd)
{
  float3 centre = sd->P;
  float3 pre, post;
  bool curve = (sd->primitive_type & PRIM_ALL_CURVE) != 0;
  AttributeLookup motion;
#ifndef __NO_HAIR__
  if (curve) {
    centre = curve_axis_point(kg, sd);
    if (!((uint)sd->flags & OBJECT_FLAG_TRANSFORM_APPLIED)) {
      centre = transform_point(&sd->object_to_world, centre);
    }
  }
#endif
  pre = centre;
  post = centre;
  motion = lookup_attribute(kg, sd, ATTR_STD_MOTION_VERTEX_POSITION);
  int steps = 0;
  int verts = 0;
  int keys = 0;
  if (motion.offset != -1 && sd->object != -1) {
    read_object_motion_counts(kg, sd->object, &steps, &verts, &keys);
  }
  /* No steps: the attribute has no blocks to read, the point is static. */
  if (motion.offset != -1 && steps >= 1) {
    /* The first block is the shutter's start, the last (2 s - 1) its end. */
    pre = attribute_float3_at_point(kg, sd, &motion, 0, 0);
    motion.offset += (2 * steps - 1) * ((sd->primitive_type & PRIM_ALL_TRIANGLE) ? verts : keys);
    post = attribute_float3_at_point(kg, sd, &motion, 0, 0);
    /* Key steps are in the mesh's space; the centre above is already in
     * world space and is not moved twice. */
    if (curve && !((uint)sd->flags & OBJECT_FLAG_HAS_VERTEX_MOTION)) {
      pre = transform_point(&sd->object_to_world, pre);
      post = transform_point(&sd->object_to_world, post);
    }
  }
  if (sd->object != -1) {
    Transform previous = object_vector_transform(kg, sd->object, 0);
    Transform next = object_vector_transform(kg, sd->object, 3);
    pre = transform_point(&previous, pre);
    post = transform_point(&next, post);
  }
  Transform now = kernel_data(kg).cam.camera_type != 2 ? kernel_data(kg).cam.world_to_raster :
                                                         kernel_data(kg).cam.world_to_camera;
  Transform open = kernel_data(kg).cam.motion.motion_pass[0];
  Transform close = kernel_data(kg).cam.motion.motion_pass[2];
  float2 c = motion_raster_position(kg, &now, centre);
  float2 a = motion_raster_position(kg, &open, pre);
  float2 b = motion_raster_position(kg, &close, post);
  return make_float4(a.x - c.x, a.y - c.y, c.x - b.x, c.y - b.y);
}

/* Data passes at the first camera hit that is opaque enough, and colour
 * and mist collection at every camera hit. */
KDEVICE_OUTLINE void add_data_passes(const KernelContext *kg, KGLOBAL float *pixel,
                                     RadianceAccumulator *L, const ShadingPoint *sd, int sample,
                                     uint *path_flags, float3 throughput)
{
  uint passes = (uint)kernel_data(kg).film.pass_flag;
  if (!(*path_flags & RKF_CAMERA) || passes == 0u)
    return;

  if (!(*path_flags & RKF_PASSES_WRITTEN)) {
    float threshold = kernel_data(kg).film.pass_alpha_threshold;
    bool writes = !((sd->flags & SHADING_FLAG_TRANSPARENT) && threshold != 0.0f &&
                    average_float3(shading_point_alpha(kg, sd)) < threshold);
    if (writes) {
      if (sample == 0) {
        if (passes & FILM_PASS_DEPTH)
          add_pass_float(pixel + kernel_data(kg).film.pass_depth, 0, distance_to_camera(kg, sd->P));
        if (passes & FILM_PASS_OBJECT_ID) {
          float id = sd->object != -1 ? read_object_pass_id(kg, sd->object) : 0.0f;
          add_pass_float(pixel + kernel_data(kg).film.pass_object_id, 0, id);
        }
        if (passes & FILM_PASS_MATERIAL_ID)
          add_pass_float(pixel + kernel_data(kg).film.pass_material_id,
                         0,
                         (float)read_shader_pass_id(kg, sd));
      }
      if (passes & FILM_PASS_NORMAL)
        add_pass_float3(pixel + kernel_data(kg).film.pass_normal, sample, sd->N);
      if (passes & FILM_PASS_UV)
        add_pass_float3(pixel + kernel_data(kg).film.pass_uv, sample,
                        primitive_uv_coordinates(kg, sd));
      if (passes & FILM_PASS_MOTION) {
        add_pass_float4(pixel + kernel_data(kg).film.pass_motion, sample,
                        motion_vector_of_point(kg, sd));
        add_pass_float(pixel + kernel_data(kg).film.pass_motion_weight, sample, 1.0f);
      }
      *path_flags |= RKF_PASSES_WRITTEN;
    }
  }

  if (passes & (FILM_PASS_DIFFUSE_COLOR | FILM_PASS_DIFFUSE_INDIRECT | FILM_PASS_DIFFUSE_DIRECT))
    L->surface_color[LIGHT_DIFFUSE] = add_float3(
        L->surface_color[LIGHT_DIFFUSE], mul_float3(throughput, shading_point_diffuse_color(kg, sd)));
  if (passes & (FILM_PASS_GLOSSY_COLOR | FILM_PASS_GLOSSY_INDIRECT | FILM_PASS_GLOSSY_DIRECT))
    L->surface_color[LIGHT_GLOSSY] = add_float3(
        L->surface_color[LIGHT_GLOSSY], mul_float3(throughput, shading_point_glossy_color(kg, sd)));
  if (passes & (FILM_PASS_TRANSMISSION_COLOR | FILM_PASS_TRANSMISSION_INDIRECT |
                FILM_PASS_TRANSMISSION_DIRECT))
    L->surface_color[LIGHT_TRANSMISSION] =
        add_float3(L->surface_color[LIGHT_TRANSMISSION],
                   mul_float3(throughput, shading_point_transmission_color(kg, sd)));
  if (passes & (FILM_PASS_SUBSURFACE_COLOR | FILM_PASS_SUBSURFACE_INDIRECT |
                FILM_PASS_SUBSURFACE_DIRECT))
    L->surface_color[LIGHT_SUBSURFACE] =
        add_float3(L->surface_color[LIGHT_SUBSURFACE],
                   mul_float3(throughput, shading_point_subsurface_color(kg, sd)));
  if (passes & FILM_PASS_MIST) {
    float m = (distance_to_camera(kg, sd->P) - kernel_data(kg).film.mist_start) *
              kernel_data(kg).film.mist_inv_depth;
    m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
    float falloff = kernel_data(kg).film.mist_falloff;
    if (falloff == 2.0f)
      m = m * m;
    else if (falloff == 0.5f)
      m = sqrtf(m);
    else if (falloff != 1.0f)
      m = powf(m, falloff);
    float3 a = shading_point_alpha(kg, sd);
    L->mist_visibility +=
        ((throughput.x * a.x + throughput.y * a.y + throughput.z * a.z) * 0.33333334f) * (1.0f - m);
  }
}

/* The light passes from the accumulator, after its clamp. The volume class
 * has no pass of its own: it reaches only the combined pass. */
KDEVICE void add_light_passes(const KernelContext *kg, KGLOBAL float *pixel,
                              const RadianceAccumulator *L, int sample)
{
  if (!kernel_data(kg).film.use_light_pass)
    return;
  uint passes = (uint)kernel_data(kg).film.pass_flag;

  if (passes & FILM_PASS_DIFFUSE_COLOR)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_color, sample, L->surface_color[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_COLOR)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_color, sample, L->surface_color[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_COLOR)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_transmission_color, sample, L->surface_color[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_COLOR)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_color, sample, L->surface_color[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_DIFFUSE_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_indirect, sample, L->class_indirect[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_indirect, sample, L->class_indirect[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_transmission_indirect,
                    sample,
                    L->class_indirect[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_INDIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_indirect, sample, L->class_indirect[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_DIFFUSE_DIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_direct, sample, L->class_direct[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_DIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_direct, sample, L->class_direct[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_DIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_transmission_direct, sample, L->class_direct[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_DIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_direct, sample, L->class_direct[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_EMISSION)
    add_pass_float3(pixel + kernel_data(kg).film.pass_emission, sample, L->primary);
  if (passes & FILM_PASS_BACKGROUND)
    add_pass_float3(pixel + kernel_data(kg).film.pass_background, sample, L->environment);
  if (passes & FILM_PASS_AO)
    add_pass_float3(pixel + kernel_data(kg).film.pass_ao, sample, L->occlusion);
  if (passes & FILM_PASS_SHADOW) {
    /* The fourth float sums the weights, by which the film divides. */
    float4 shadow = L->shadow_sum;
    shadow.w = kernel_data(kg).film.shadow_pass_scale;
    add_pass_float4(pixel + kernel_data(kg).film.pass_shadow, sample, shadow);
  }
  if (passes & FILM_PASS_MIST)
    add_pass_float(pixel + kernel_data(kg).film.pass_mist, sample, 1.0f - L->mist_visibility);
}

#endif /* KERNEL_KERNEL_PASSES_H */
