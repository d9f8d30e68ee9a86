#ifndef KERNEL_GEOM_GEOM_TRIANGLE_H
#define KERNEL_GEOM_GEOM_TRIANGLE_H

/* Triangle surfaces. A hit's (u, v) weights corner 0 by u, corner 1 by v
 * and corner 2 by 1 - u - v; dPdu = P0 - P2, dPdv = P1 - P2. A hit names
 * the triangle by its primitive address, the shading point by its triangle
 * index ("__prim_index" maps one to the other); both reach the same three
 * rows of "__prim_tri_verts". */

#include "../kernel_shading_point.h"
#include "geom_attribute.h"
#include "geom_object.h"

/* Corners from their first row in "__prim_tri_verts"; lane w is cleared. */
KDEVICE void triangle_vertices_from_row(const KernelContext *kg, uint row, float3 P[3])
{
  P[0] = float4_xyz(kernel_fetch(kg, __prim_tri_verts, row));
  P[1] = float4_xyz(kernel_fetch(kg, __prim_tri_verts, row + 1));
  P[2] = float4_xyz(kernel_fetch(kg, __prim_tri_verts, row + 2));
}

KDEVICE void triangle_vertices(const KernelContext *kg, int prim, float3 P[3])
{
  triangle_vertices_from_row(kg, kernel_fetch(kg, __tri_vindex, prim).w, P);
}

/* The winding that gives the unmirrored object's outward normal. */
KDEVICE float3 triangle_normal_of_corners(const float3 P[3], bool negative_scale)
{
  float3 e1 = sub_float3(P[1], P[0]);
  float3 e2 = sub_float3(P[2], P[0]);
  return normalized(negative_scale ? cross_float3(e2, e1) : cross_float3(e1, e2));
}

KDEVICE float3 triangle_face_normal(const KernelContext *kg, const ShadingPoint *sd)
{
  float3 P[3];
  triangle_vertices(kg, sd->primitive, P);
  return triangle_normal_of_corners(P, ((uint)sd->flags & OBJECT_FLAG_NEGATIVE_SCALE_APPLIED) != 0u);
}

/* u P0 + v P1 + (1 - u - v) P2, summed in that order. */
KDEVICE float3 triangle_interpolate(float3 a, float3 b, float3 c, float u, float v)
{
  float w = 1.0f - u - v;
  return make_float3(u * a.x + v * b.x + w * c.x, u * a.y + v * b.y + w * c.y,
                     u * a.z + v * b.z + w * c.z);
}

/* For callers without a shading point: position and face normal in the
 * space of the stored corners. */
KDEVICE void triangle_point_and_normal(const KernelContext *kg, int object, int prim, float u,
                                       float v, float3 *P, float3 *Ng, int *shader)
{
  float3 C[3];
  triangle_vertices(kg, prim, C);
  *P = triangle_interpolate(C[0], C[1], C[2], u, v);
  *Ng = triangle_normal_of_corners(
      C, (object_flags_or_none(kg, object) & OBJECT_FLAG_NEGATIVE_SCALE_APPLIED) != 0u);
  *shader = (int)kernel_fetch(kg, __tri_shader, prim);
}

KDEVICE float3 triangle_smooth_normal(const KernelContext *kg, int prim, float u, float v)
{
  uint4 tri = kernel_fetch(kg, __tri_vindex, prim);
  float3 n0 = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.x));
  float3 n1 = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.y));
  float3 n2 = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.z));
  return normalized(triangle_interpolate(n0, n1, n2, u, v));
}

KDEVICE void triangle_edge_derivatives(const KernelContext *kg, int prim, float3 *dPdu,
                                       float3 *dPdv)
{
  float3 P[3];
  triangle_vertices(kg, prim, P);
  *dPdu = sub_float3(P[0], P[2]);
  *dPdv = sub_float3(P[1], P[2]);
}

/* Moves P along D onto the plane of the corners (the distance of one
 * Moller-Trumbore step from P2). A ray in the plane keeps P. */
KDEVICE float3 triangle_plane_refine(float3 P, float3 D, const float3 C[3])
{
  float3 edge1 = sub_float3(C[0], C[2]);
  float3 edge2 = sub_float3(C[1], C[2]);
  float3 tvec = sub_float3(P, C[2]);
  float det = dot_float3(edge1, cross_float3(D, edge2));
  if (det != 0.0f) {
    float rt = dot_float3(edge2, cross_float3(tvec, edge1)) / det;
    P = add_float3(P, scale_float3(D, rt));
  }
  return P;
}

/* The hit position recomputed against the corners' plane, in the object's
 * space when the hit lies inside an instance. */
KDEVICE float3 refine_hit_on_corners(const ShadingPoint *sd, const HitRecord *hit,
                                     const KernelRay *ray, const float3 C[3])
{
  float3 P = ray->P;
  float3 D = ray->D;
  float t = hit->t;
  if (hit->object != -1) {
    float3 d;
    if (t == 0.0f || t != t) {
      return ray->P;
    }
    P = transform_point(&sd->world_to_object, P);
    d = transform_direction(&sd->world_to_object, scale_float3(D, t));
    t = length_float3(d);
    D = scale_float3(d, 1.0f / t);
  }
  P = add_float3(P, scale_float3(D, t));
  P = triangle_plane_refine(P, D, C);
  if (hit->object != -1) {
    P = transform_point(&sd->object_to_world, P);
  }
  return P;
}

/* Subsurface probe hits already carry object-space distances along the
 * unit object-space direction. */
KDEVICE float3 refine_hit_on_corners_subsurface(const ShadingPoint *sd, const HitRecord *hit,
                                                const KernelRay *ray, const float3 C[3])
{
  float3 P = ray->P;
  float3 D = ray->D;
  float t = hit->t;
  if (hit->object != -1) {
    P = transform_point(&sd->world_to_object, P);
    D = normalized(transform_direction(&sd->world_to_object, D));
  }
  P = add_float3(P, scale_float3(D, t));
  P = triangle_plane_refine(P, D, C);
  if (hit->object != -1) {
    P = transform_point(&sd->object_to_world, P);
  }
  return P;
}

KDEVICE float3 refine_triangle_hit(const KernelContext *kg, const ShadingPoint *sd,
                                   const HitRecord *hit, const KernelRay *ray)
{
  float3 C[3];
  triangle_vertices_from_row(kg, kernel_fetch(kg, __prim_tri_index, hit->prim), C);
  return refine_hit_on_corners(sd, hit, ray, C);
}

KDEVICE float3 refine_triangle_hit_subsurface(const KernelContext *kg, const ShadingPoint *sd,
                                              const HitRecord *hit, const KernelRay *ray)
{
  float3 C[3];
  triangle_vertices_from_row(kg, kernel_fetch(kg, __prim_tri_index, hit->prim), C);
  return refine_hit_on_corners_subsurface(sd, hit, ray, C);
}

/* ---- Motion triangles ------------------------------------------------- */

/* A deforming mesh has 2 s + 1 time steps spread evenly over the shutter;
 * step s is the current frame (the mesh's own arrays) and step k != s is
 * block (k < s ? k : k - 1) of n values in the motion attribute. */
KDEVICE int motion_step_block(int step, int steps)
{
  return step < steps ? step : step - 1;
}

KDEVICE void motion_triangle_step_vertices(const KernelContext *kg, uint4 tri, int offset,
                                           int verts, int steps, int step, float3 P[3])
{
  int base;
  if (step == steps) {
    triangle_vertices_from_row(kg, tri.w, P);
    return;
  }
  base = offset + motion_step_block(step, steps) * verts;
  P[0] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.x));
  P[1] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.y));
  P[2] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.z));
}

KDEVICE void motion_triangle_step_normals(const KernelContext *kg, uint4 tri, int offset,
                                          int verts, int steps, int step, float3 N[3])
{
  int base;
  if (step == steps) {
    N[0] = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.x));
    N[1] = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.y));
    N[2] = float4_xyz(kernel_fetch(kg, __tri_vnormal, tri.z));
    return;
  }
  base = offset + motion_step_block(step, steps) * verts;
  N[0] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.x));
  N[1] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.y));
  N[2] = float4_xyz(kernel_fetch(kg, __attributes_float3, base + (int)tri.z));
}

/* The step k at or before the time and the weight f of step k + 1: time 0
 * is step 0, 0.5 the current frame exactly, 1 the last step (f = 1). A
 * time outside [0, 1] is clamped, so no step before the first block or
 * after the last is read; NaN takes the current frame. */
KDEVICE int motion_time_step(int steps, float time, float *f)
{
  int maxstep = 2 * steps;
  float x;
  if (!(time == time)) {
    time = 0.5f;
  }
  time = time < 0.0f ? 0.0f : (time > 1.0f ? 1.0f : time);
  x = time * (float)maxstep;
  int step = min_int(truncate_to_int(x), maxstep - 1);
  *f = x - (float)step;
  return step;
}

KDEVICE float3 motion_blend_float3(float3 a, float3 b, float f)
{
  float g = 1.0f - f;
  return make_float3(g * a.x + f * b.x, g * a.y + f * b.y, g * a.z + f * b.z);
}

/* Where a motion triangle's steps lie at a time. An object whose column
 * has no motion positions (or no values for them), or no steps, is static:
 * offset -1, and both steps are the current frame. */
typedef struct MotionTriangleSteps {
  uint4 tri;
  int verts;
  int steps;
  int step;
  float f;
  int offset;
} MotionTriangleSteps;

KDEVICE MotionTriangleSteps motion_triangle_steps_at(const KernelContext *kg, int object,
                                                     int prim, float time)
{
  MotionTriangleSteps m;
  int element;
  m.tri = kernel_fetch(kg, __tri_vindex, prim);
  read_object_motion_counts(kg, object, &m.steps, &m.verts, 0);
  m.offset = motion_attribute_offset_triangles(kg, object, ATTR_STD_MOTION_VERTEX_POSITION, &element);
  if (m.offset == -1 || m.steps < 1) {
    m.offset = -1;
    m.steps = 0;
    m.step = 0;
    m.f = 0.0f;
    return m;
  }
  m.step = motion_time_step(m.steps, time, &m.f);
  return m;
}

KDEVICE void motion_triangle_corners(const KernelContext *kg, const MotionTriangleSteps *m,
                                     int offset, bool normals, float3 out[3])
{
  float3 a[3];
  float3 b[3];
  int i;
  if (offset == -1) {
    /* Static: the current frame's arrays. */
    if (normals) {
      motion_triangle_step_normals(kg, m->tri, 0, 0, 0, 0, out);
    }
    else {
      motion_triangle_step_vertices(kg, m->tri, 0, 0, 0, 0, out);
    }
    return;
  }
  if (normals) {
    motion_triangle_step_normals(kg, m->tri, offset, m->verts, m->steps, m->step, a);
    motion_triangle_step_normals(kg, m->tri, offset, m->verts, m->steps, m->step + 1, b);
  }
  else {
    motion_triangle_step_vertices(kg, m->tri, offset, m->verts, m->steps, m->step, a);
    motion_triangle_step_vertices(kg, m->tri, offset, m->verts, m->steps, m->step + 1, b);
  }
  for (i = 0; i < 3; i++) {
    out[i] = motion_blend_float3(a[i], b[i], m->f);
  }
}

KDEVICE void motion_triangle_vertices_at(const KernelContext *kg, int object, int prim,
                                         float time, float3 P[3])
{
  MotionTriangleSteps m = motion_triangle_steps_at(kg, object, prim, time);
  motion_triangle_corners(kg, &m, m.offset, false, P);
}

KDEVICE float3 refine_motion_triangle_hit(const KernelContext *kg, const ShadingPoint *sd,
                                          const HitRecord *hit, const KernelRay *ray,
                                          const float3 P[3])
{
  (void)kg;
  return refine_hit_on_corners(sd, hit, ray, P);
}

KDEVICE float3 refine_motion_triangle_hit_subsurface(const KernelContext *kg,
                                                     const ShadingPoint *sd, const HitRecord *hit,
                                                     const KernelRay *ray, const float3 P[3])
{
  (void)kg;
  return refine_hit_on_corners_subsurface(sd, hit, ray, P);
}

/* The surface fields of a motion triangle at the shading point's time. The
 * smooth normal blends the steps' normals and is not normalised; a static
 * fallback gives the static triangle's surface. */
KDEVICE_OUTLINE void setup_motion_triangle_surface(const KernelContext *kg, ShadingPoint *sd,
                                                   const HitRecord *hit, const KernelRay *ray,
                                                   bool subsurface)
{
  MotionTriangleSteps m = motion_triangle_steps_at(kg, sd->object, sd->primitive, sd->time);
  float3 P[3];
  float3 Ng;
  sd->shader = (int)kernel_fetch(kg, __tri_shader, sd->primitive);
  motion_triangle_corners(kg, &m, m.offset, false, P);
  sd->P = subsurface ? refine_motion_triangle_hit_subsurface(kg, sd, hit, ray, P) :
                       refine_motion_triangle_hit(kg, sd, hit, ray, P);
  sd->dPdu = sub_float3(P[0], P[2]);
  sd->dPdv = sub_float3(P[1], P[2]);
  Ng = triangle_normal_of_corners(P, ((uint)sd->flags & OBJECT_FLAG_NEGATIVE_SCALE_APPLIED) != 0u);
  sd->Ng = Ng;
  sd->N = Ng;
  if ((uint)sd->shader & SHADER_SMOOTH_NORMAL) {
    if (m.offset == -1) {
      sd->N = triangle_smooth_normal(kg, sd->primitive, sd->u, sd->v);
    }
    else {
      int element;
      float3 N[3];
      int offset = motion_attribute_offset_triangles(
          kg, sd->object, ATTR_STD_MOTION_VERTEX_NORMAL, &element);
      motion_triangle_corners(kg, &m, offset, true, N);
      sd->N = triangle_interpolate(N[0], N[1], N[2], sd->u, sd->v);
    }
  }
}

#endif /* KERNEL_GEOM_GEOM_TRIANGLE_H */
