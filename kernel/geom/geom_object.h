/*
 * Reads the packed object and particle tables and carries points, normals and rays between world
 * space and an object's own space. The shading transfers use the two matrices cached in the
 * ShadingPoint, while the ray functions take theirs from the object record. An enter function
 * replaces the working origin, direction, inverse direction and distance limits; the matching
 * leave function restores the first three and brings the distance back. Both start from the
 * untouched KernelRay, so no rounding builds up in origin or direction from one instance to the
 * next.
 */
#ifndef KERNEL_GEOM_GEOM_OBJECT_H
#define KERNEL_GEOM_GEOM_OBJECT_H

/* Object and particle records, an object's transform at a time, transfers
 * between object and world space at a shading point, and the moves of a
 * traversal ray into an instance's space and back. */

#include "../kernel_shading_point.h"
#include "../svm/svm_types.h"
#include "../kernel_types.h"

/* The largest finite float: a ray length meaning "unbounded". */
#define KERNEL_FLT_MAX 3.4028235e38f

/* Smallest direction component the node tests invert: 2^-80. */
#define RAY_DIRECTION_MIN 8.271806e-25f

KDEVICE float4 object_row(const KernelContext *kg, int object, int row)
{
  return kernel_fetch(kg, __objects, OBJECT_RECORD_ROWS * object + row);
}

/* Three stored rows make an affine matrix with the translation in each row's w; the constant
   fourth row is not stored. For an object that does not move, first_row 0 gives object-to-world
   and first_row 4 gives world-to-object. */
KDEVICE Transform object_record_transform(const KernelContext *kg, int object, int first_row)
{
  Transform t;
  t.x = object_row(kg, object, first_row);
  t.y = object_row(kg, object, first_row + 1);
  t.z = object_row(kg, object, first_row + 2);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

KDEVICE Transform object_vector_transform(const KernelContext *kg, int object, int first_row)
{
  int base = OBJECT_VECTOR_ROWS * object + first_row;
  Transform t;
  t.x = kernel_fetch(kg, __objects_vector, base);
  t.y = kernel_fetch(kg, __objects_vector, base + 1);
  t.z = kernel_fetch(kg, __objects_vector, base + 2);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

/* Reads the first eight rows as motion data: 0 to 3 for the middle key, 4 and 5 for pre, 6 and 7
   for post. Rows 0 to 2 are no plain matrix in this layout, so the call only makes sense for an
   object with OBJECT_FLAG_MOTION set. */
KDEVICE Transform object_motion_transform_at(const KernelContext *kg, int object, float time)
{
  DecomposedMotion motion;
  Transform t;
  motion.mid.x = object_row(kg, object, 0);
  motion.mid.y = object_row(kg, object, 1);
  motion.mid.z = object_row(kg, object, 2);
  motion.mid.w = object_row(kg, object, 3);
  motion.pre_x = object_row(kg, object, 4);
  motion.pre_y = object_row(kg, object, 5);
  motion.post_x = object_row(kg, object, 6);
  motion.post_y = object_row(kg, object, 7);
  interpolate_motion_transform(&t, &motion, time);
  return t;
}

/* The object's flag word; object -1 (a mesh no object uses, as the
 * displacement pass sends it) has no record and no flags. */
KDEVICE uint object_flags_or_none(const KernelContext *kg, int object)
{
  return object == -1 ? 0u : kernel_fetch(kg, __object_flag, object);
}

/* Object-to-world at time; world_to_object may be null. A moving object's
 * rows 4-6 hold motion data, so its inverse is computed. */
KDEVICE Transform object_transform_at_time(const KernelContext *kg, int object, float time,
                                           Transform *world_to_object)
{
  Transform tfm;
  /* The flag decides how the same rows are to be read, so it is tested before any of them is taken
     for a matrix. The fetch has no case for object -1; the caller must pass a real object. */
  if (!(kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_MOTION)) {
    tfm = object_record_transform(kg, object, 0);
    if (world_to_object) {
      *world_to_object = object_record_transform(kg, object, 4);
    }
    return tfm;
  }
  tfm = object_motion_transform_at(kg, object, time);
  if (world_to_object) {
    *world_to_object = transform_inverse_affine(tfm);
    world_to_object->w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  return tfm;
}

KDEVICE float read_object_pass_id(const KernelContext *kg, int object)
{
  return object == -1 ? 0.0f : object_row(kg, object, 8).y;
}

KDEVICE float read_object_random(const KernelContext *kg, int object)
{
  return object == -1 ? 0.0f : object_row(kg, object, 8).z;
}

/* The index is an integer kept in a float lane, so its bits are reinterpreted and not converted. A
   result of 0 does not tell a missing object from particle 0. */
KDEVICE int read_object_particle(const KernelContext *kg, int object)
{
  return object == -1 ? 0 : float_as_bits(object_row(kg, object, 8).w);
}

KDEVICE float3 read_object_dupli_generated(const KernelContext *kg, int object)
{
  float4 r;
  if (object == -1) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  r = object_row(kg, object, 9);
  return make_float3(r.x, r.y, r.z);
}

KDEVICE float3 read_object_dupli_uv(const KernelContext *kg, int object)
{
  float4 r;
  if (object == -1) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  r = object_row(kg, object, 10);
  return make_float3(r.x, r.y, 0.0f);
}

/* Each out pointer may be null; nothing is read for the null ones. */
KDEVICE void read_object_motion_counts(const KernelContext *kg, int object, int *steps,
                                       int *vertices, int *keys)
{
  /* The object must be a real one, as -1 has no answer here. The counts fill the lanes that the
     dupli readers leave over in rows 9 and 10, and are integers stored as bits. */
  if (steps) {
    *steps = float_as_bits(object_row(kg, object, 10).z);
  }
  if (vertices) {
    *vertices = float_as_bits(object_row(kg, object, 10).w);
  }
  if (keys) {
    *keys = float_as_bits(object_row(kg, object, 9).w);
  }
}

KDEVICE int read_object_patch_map_offset(const KernelContext *kg, int object)
{
  return object == -1 ? 0 : float_as_bits(object_row(kg, object, 11).x);
}

KDEVICE float3 object_location(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  if (sd->object == -1) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  return make_float3(sd->object_to_world.x.w, sd->object_to_world.y.w, sd->object_to_world.z.w);
}

/* Each shader owns two words and the second is the pass id, so shader 5 reads word 11. The mask
   comes first because only some bits of sd->shader are the index. */
KDEVICE int read_shader_pass_id(const KernelContext *kg, const ShadingPoint *sd)
{
  return (int)kernel_fetch(kg, __shader_flag, (sd->shader & SHADER_INDEX_MASK) * 2 + 1);
}

/* The readers below take four scalars from row 0 and three vectors packed without gaps from rows 2
   to 4: location in 2.xyz, velocity in 2.w, 3.x and 3.y, angular velocity in 3.z, 3.w and 4.x. */
KDEVICE float4 particle_row(const KernelContext *kg, int particle, int row)
{
  return kernel_fetch(kg, __particles, PARTICLE_RECORD_ROWS * particle + row);
}

KDEVICE float read_particle_index(const KernelContext *kg, int particle)
{
  return particle_row(kg, particle, 0).x;
}

KDEVICE float read_particle_age(const KernelContext *kg, int particle)
{
  return particle_row(kg, particle, 0).y;
}

KDEVICE float read_particle_lifetime(const KernelContext *kg, int particle)
{
  return particle_row(kg, particle, 0).z;
}

KDEVICE float read_particle_size(const KernelContext *kg, int particle)
{
  return particle_row(kg, particle, 0).w;
}

KDEVICE float3 read_particle_location(const KernelContext *kg, int particle)
{
  float4 r = particle_row(kg, particle, 2);
  return make_float3(r.x, r.y, r.z);
}

KDEVICE float3 read_particle_velocity(const KernelContext *kg, int particle)
{
  float4 r2 = particle_row(kg, particle, 2);
  float4 r3 = particle_row(kg, particle, 3);
  return make_float3(r2.w, r3.x, r3.y);
}

KDEVICE float3 read_particle_angular_velocity(const KernelContext *kg, int particle)
{
  float4 r3 = particle_row(kg, particle, 3);
  float4 r4 = particle_row(kg, particle, 4);
  return make_float3(r3.z, r3.w, r4.x);
}

/* Transfers at a shading point, through the transforms cached for its
 * time. Normals go through the transpose of the other direction's matrix. */

KDEVICE void point_to_world(const ShadingPoint *sd, float3 *P)
{
  *P = transform_point(&sd->object_to_world, *P);
}

KDEVICE void point_to_object(const ShadingPoint *sd, float3 *P)
{
  *P = transform_point(&sd->world_to_object, *P);
}

/* A normal must stay perpendicular to the surface under uneven scaling, which the forward matrix
   would not ensure. With a scale of 2 along x, (1, 1, 0) goes through the inverse's 0.5 to (0.5,
   1, 0) and is then given unit length. */
KDEVICE void normal_to_world(const ShadingPoint *sd, float3 *N)
{
  *N = normalized(transform_direction_by_transpose(&sd->world_to_object, *N));
}

KDEVICE void normal_to_object(const ShadingPoint *sd, float3 *N)
{
  *N = normalized(transform_direction_by_transpose(&sd->object_to_world, *N));
}

KDEVICE void direction_to_world(const ShadingPoint *sd, float3 *D)
{
  *D = transform_direction(&sd->object_to_world, *D);
}

KDEVICE void direction_to_object(const ShadingPoint *sd, float3 *D)
{
  *D = transform_direction(&sd->world_to_object, *D);
}

/* Keeps 1/c finite for the node tests: a component not larger than 2^-80
 * in magnitude (zero and NaN included) becomes 2^-80 with its sign bit. */
KDEVICE float3 clamp_ray_direction(float3 d)
{
  /* The comparisons are false for NaN, which therefore takes the replacement too. Keeping the sign
     matters for -0.0: its inverse becomes -2^80 and not +2^80. */
  float3 r = d;
  r.z = (fabsf(d.z) > RAY_DIRECTION_MIN) ? d.z : copysignf(RAY_DIRECTION_MIN, d.z);
  r.y = (fabsf(d.y) > RAY_DIRECTION_MIN) ? d.y : copysignf(RAY_DIRECTION_MIN, d.y);
  r.x = (fabsf(d.x) > RAY_DIRECTION_MIN) ? d.x : copysignf(RAY_DIRECTION_MIN, d.x);
  return r;
}

KDEVICE float3 inverse_direction(float3 d)
{
  return make_float3(1.0f / d.x, 1.0f / d.y, 1.0f / d.z);
}

/* An unbounded limit (or NaN) stays as it is through every rescaling. */
KDEVICE bool ray_limit_is_bounded(float t)
{
  /* Scaling the marker would make an ordinary number of it: times 0.5 it would pass as a finite
     limit from then on. The second test is false only for NaN. */
  return t != KERNEL_FLT_MAX && t == t;
}

KDEVICE bool ray_entry_is_bounded(float t)
{
  return t != -KERNEL_FLT_MAX && t == t;
}

/* Moves the working ray into space T; returns the length of T's image of
 * the ray direction, by which distances grow. */
KDEVICE float instance_ray_to_space(const Transform *T, const KernelRay *ray, float3 *P, float3 *dir,
                                    float3 *idir)
{
  float3 d;
  float len;
  *P = transform_point(T, ray->P);
  d = transform_direction(T, ray->D);
  /* Taken before the direction is brought to unit length, since this is the factor that would
     otherwise be lost. If T doubles every axis and ray->D has length 1, len is 2, and a point at
     distance 3 outside lies at 6 inside. */
  len = length_float3(d);
  *dir = clamp_ray_direction(scale_float3(d, 1.0f / len));
  *idir = inverse_direction(*dir);
  return len;
}

KDEVICE void instance_ray_restore(const KernelRay *ray, float3 *P, float3 *dir, float3 *idir)
{
  *P = ray->P;
  *dir = clamp_ray_direction(ray->D);
  *idir = inverse_direction(*dir);
}

KDEVICE float instance_direction_length(const Transform *T, const KernelRay *ray)
{
  return length_float3(transform_direction(T, ray->D));
}

/* With a world-to-object matrix that doubles lengths, a limit of 10 becomes 20, and leave_instance
   divides it back to 10. Rows 4 to 6 hold an inverse only for an object that does not move; a
   moving one needs enter_motion_instance. */
KDEVICE void enter_instance(const KernelContext *kg, int object, const KernelRay *ray, float3 *P,
                            float3 *dir, float3 *idir, float *t)
{
  Transform T = object_record_transform(kg, object, 4);
  float len = instance_ray_to_space(&T, ray, P, dir, idir);
  if (ray_limit_is_bounded(*t)) {
    *t = *t * len;
  }
}

KDEVICE void enter_instance_two_limits(const KernelContext *kg, int object, const KernelRay *ray,
                                       float3 *P, float3 *dir, float3 *idir, float *t,
                                       float *t_entry)
{
  Transform T = object_record_transform(kg, object, 4);
  float len = instance_ray_to_space(&T, ray, P, dir, idir);
  if (ray_limit_is_bounded(*t)) {
    *t = *t * len;
  }
  if (ray_entry_is_bounded(*t_entry)) {
    *t_entry = *t_entry * len;
  }
}

KDEVICE void leave_instance(const KernelContext *kg, int object, const KernelRay *ray, float3 *P,
                            float3 *dir, float3 *idir, float *t)
{
  if (ray_limit_is_bounded(*t)) {
    Transform T = object_record_transform(kg, object, 4);
    *t = *t / instance_direction_length(&T, ray);
  }
  instance_ray_restore(ray, P, dir, idir);
}

/* Hands out the factor instead of applying it, so that a caller can bring back several distances:
   a length of 2 gives 0.5. No limit is tested here, so the caller has to keep unbounded values out
   of the multiplication. */
KDEVICE void leave_instance_factor(const KernelContext *kg, int object, const KernelRay *ray,
                                   float3 *P, float3 *dir, float3 *idir, float *t_factor)
{
  Transform T = object_record_transform(kg, object, 4);
  *t_factor = 1.0f / instance_direction_length(&T, ray);
  instance_ray_restore(ray, P, dir, idir);
}

/* world_to_object is both a result and the matrix used here, so it must not be null. The caller
   keeps it for the matching leave function, which would otherwise have to interpolate the motion
   again. */
KDEVICE void enter_motion_instance(const KernelContext *kg, int object, const KernelRay *ray,
                                   float3 *P, float3 *dir, float3 *idir, float *t,
                                   Transform *world_to_object)
{
  float len;
  object_transform_at_time(kg, object, ray->time, world_to_object);
  len = instance_ray_to_space(world_to_object, ray, P, dir, idir);
  if (ray_limit_is_bounded(*t)) {
    *t = *t * len;
  }
}

KDEVICE void enter_motion_instance_two_limits(const KernelContext *kg, int object,
                                              const KernelRay *ray, float3 *P, float3 *dir,
                                              float3 *idir, float *t, float *t_entry,
                                              Transform *world_to_object)
{
  float len;
  object_transform_at_time(kg, object, ray->time, world_to_object);
  len = instance_ray_to_space(world_to_object, ray, P, dir, idir);
  if (ray_limit_is_bounded(*t)) {
    *t = *t * len;
  }
  if (ray_entry_is_bounded(*t_entry)) {
    *t_entry = *t_entry * len;
  }
}

/* Needs the matrix that the enter function filled in for the same ray and object. Another one
   would divide by a different length and leave *t in the wrong scale. */
KDEVICE void leave_motion_instance(const KernelContext *kg, int object, const KernelRay *ray,
                                   float3 *P, float3 *dir, float3 *idir, float *t,
                                   const Transform *world_to_object)
{
  (void)kg;
  (void)object;
  if (ray_limit_is_bounded(*t)) {
    *t = *t / instance_direction_length(world_to_object, ray);
  }
  instance_ray_restore(ray, P, dir, idir);
}

KDEVICE void leave_motion_instance_factor(const KernelContext *kg, int object,
                                          const KernelRay *ray, float3 *P, float3 *dir,
                                          float3 *idir, float *t_factor,
                                          const Transform *world_to_object)
{
  (void)kg;
  (void)object;
  *t_factor = 1.0f / instance_direction_length(world_to_object, ray);
  instance_ray_restore(ray, P, dir, idir);
}

#endif /* KERNEL_GEOM_GEOM_OBJECT_H */
