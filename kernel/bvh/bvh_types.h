#ifndef KERNEL_BVH_BVH_TYPES_H
#define KERNEL_BVH_BVH_TYPES_H

/* What every ray query shares: stacks and their sentinel, the triangle
 * test's per-ray shear, and the working ray with its per-ray constants. */

#include "../geom/geom_object.h"
#include "../kernel_differential.h"

/* A positive number that is never a node reference: it lies at the bottom
 * of every stack and marks an entered instance. */
#define TRAVERSAL_STACK_SENTINEL 0x76543210

#define BVH2_STACK_SIZE 192
#define BVH4_STACK_SIZE 384

/* The two shadow bits of the ray kinds: opaque and transparent shadow. */
#define RAY_VIS_SHADOW 0x180u
/* The subsurface probes test no ray kind; binary children count when
 * their visibility has any of these bits. */
#define RAY_VIS_ANY 0xfffu

/* Rows of a four-wide aligned node after its visibility row. */
#define BVH4_ROW_MIN_X 1
#define BVH4_ROW_MIN_Y 3
#define BVH4_ROW_MIN_Z 5

typedef struct Bvh4StackEntry {
  int node;
  /* The child's entry distance when pushed, in the space of that moment. */
  float dist;
} Bvh4StackEntry;

/* Shear that maps the ray onto +z: axes and scales for the triangle test. */
typedef struct TrianglePrecalc {
  int kx;
  int ky;
  int kz;
  float Sx;
  float Sy;
  float Sz;
} TrianglePrecalc;

/* The ray in the space a walk is in, with what its node and triangle tests
 * need precomputed; refreshed only at the start and on instance changes. */
typedef struct TraversalRay {
  float3 P;
  float3 dir;
  float3 idir;
  lanes4 org_x, org_y, org_z;
  lanes4 idir_x, idir_y, idir_z;
  /* Binary nodes: (idir, idir, -idir, -idir), near lanes then far lanes. */
  lanes4 idir_near_far_x, idir_near_far_y, idir_near_far_z;
  /* The axis runs negative: binary nodes swap their bound halves and
   * four-wide nodes take the max row as the near plane; the same as a
   * sign bit in four lanes (-1 or 1), to pick without a branch. */
  int negative_x, negative_y, negative_z;
  lanes4 swap_x, swap_y, swap_z;
  TrianglePrecalc isect;
  /* The shear scales in four lanes, for four triangles at once. */
  lanes4 shear_x, shear_y, shear_z;
} TraversalRay;

KDEVICE TrianglePrecalc triangle_precalc(float3 D)
{
  TrianglePrecalc pre;
  float ax = fabsf(D.x), ay = fabsf(D.y), az = fabsf(D.z);
  int tmp;
  float dz;
  /* Only a strictly larger component wins, so ties take the later axis. */
  pre.kz = (ax > ay) ? ((ax > az) ? 0 : 2) : ((ay > az) ? 1 : 2);
  pre.kx = pre.kz == 2 ? 0 : pre.kz + 1;
  pre.ky = pre.kx == 2 ? 0 : pre.kx + 1;
  dz = float3_component(D, pre.kz);
  /* Keeps the winding of the sheared triangle. */
  if (!(dz >= 0.0f)) {
    tmp = pre.kx;
    pre.kx = pre.ky;
    pre.ky = tmp;
  }
  pre.Sz = 1.0f / dz;
  pre.Sx = pre.Sz * float3_component(D, pre.kx);
  pre.Sy = pre.Sz * float3_component(D, pre.ky);
  return pre;
}

/* Per-ray constants from st->P, st->dir (already guarded) and st->idir. */
KDEVICE void traversal_ray_prepare(TraversalRay *st)
{
  float3 i = st->idir;
  st->org_x = lanes4_splat(st->P.x);
  st->org_y = lanes4_splat(st->P.y);
  st->org_z = lanes4_splat(st->P.z);
  st->idir_x = lanes4_splat(i.x);
  st->idir_y = lanes4_splat(i.y);
  st->idir_z = lanes4_splat(i.z);
  st->idir_near_far_x = lanes4_set(i.x, i.x, -i.x, -i.x);
  st->idir_near_far_y = lanes4_set(i.y, i.y, -i.y, -i.y);
  st->idir_near_far_z = lanes4_set(i.z, i.z, -i.z, -i.z);
  st->negative_x = !(i.x >= 0.0f);
  st->negative_y = !(i.y >= 0.0f);
  st->negative_z = !(i.z >= 0.0f);
  st->swap_x = lanes4_splat(st->negative_x ? -1.0f : 1.0f);
  st->swap_y = lanes4_splat(st->negative_y ? -1.0f : 1.0f);
  st->swap_z = lanes4_splat(st->negative_z ? -1.0f : 1.0f);
  st->isect = triangle_precalc(st->dir);
  st->shear_x = lanes4_splat(st->isect.Sx);
  st->shear_y = lanes4_splat(st->isect.Sy);
  st->shear_z = lanes4_splat(st->isect.Sz);
}

/* The caller's ray in world space. */
KDEVICE void traversal_ray_start(TraversalRay *st, const KernelRay *ray)
{
  instance_ray_restore(ray, &st->P, &st->dir, &st->idir);
  traversal_ray_prepare(st);
}

/* Lane of the lowest set bit of a non-zero 4-bit mask. */
KDEVICE int bvh4_lowest_lane(int mask)
{
  return lowest_set_bit((uint)mask);
}

/* Infinite and NaN coordinates both fail. */
KDEVICE bool traversal_is_finite(float x)
{
  return fabsf(x) <= KERNEL_FLT_MAX;
}

#endif /* KERNEL_BVH_BVH_TYPES_H */
