#ifndef KERNEL_GEOM_GEOM_TRIANGLE_H
#define KERNEL_GEOM_GEOM_TRIANGLE_H

/* Triangle surfaces. A hit's (u, v) weights corner 0 by u, corner 1 by v
 * and corner 2 by 1 - u - v; dPdu = P0 - P2, dPdv = P1 - P2. A hit names
 * the triangle by its primitive address, the shading point by its triangle
 * index ("__prim_index" maps one to the other); both reach the same three
 * rows of "__prim_tri_verts". */

#include "../kernel_shading_point.h"
#include "geom_attribute.h"

/* Object flag of a mirroring transform: normals take the other winding. */
#ifndef OBJECT_FLAG_NEGATIVE_SCALE
#define OBJECT_FLAG_NEGATIVE_SCALE 0x4000000
#endif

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
  return triangle_normal_of_corners(P, (sd->flags & OBJECT_FLAG_NEGATIVE_SCALE) != 0);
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
      C, (kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_NEGATIVE_SCALE) != 0u);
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

#endif /* KERNEL_GEOM_GEOM_TRIANGLE_H */
