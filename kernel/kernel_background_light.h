#ifndef KERNEL_KERNEL_BACKGROUND_LIGHT_H
#define KERNEL_KERNEL_BACKGROUND_LIGHT_H

/* Directions toward the background, drawn from its importance map (a
 * latitude-longitude grid of brightness) or through portals, with the
 * combined density of both guides. */

#include "geom/geom_object.h"
#include "kernel_montecarlo.h"
#include "kernel_types.h"

/* 2 pi^2. */
#define M_2PI_SQUARED_FLOAT 19.739208f

/* First of count cumulative values (y) not below r, searched over count
 * float2 entries from first; the bin is the one before, at least 0. */
KDEVICE int background_cdf_bin(const KernelContext *kg, bool marginal, int base, int count,
                               float r)
{
  int first = 0;
  while (count > 0) {
    int step = count >> 1;
    int mid = first + step;
    float y = marginal ? kernel_fetch(kg, __light_background_marginal_cdf, mid).y :
                         kernel_fetch(kg, __light_background_conditional_cdf, base + mid).y;
    if (y < r) {
      first = mid + 1;
      count -= step + 1;
    }
    else {
      count = step;
    }
  }
  return max_int(first - 1, 0);
}

/* Position inside a bin between its two cumulative values; a bin of zero
 * width can only be reached at its start. */
KDEVICE float background_cdf_fraction(float r, float y0, float y1)
{
  float width = y1 - y0;
  return width > 0.0f ? (r - y0) / width : 0.0f;
}

/* The map's density for bin (i, j) at polar position v. sin(pi v) is not
 * positive only at the poles (v = 1 rounds to a tiny negative), where the
 * density is 0. */
KDEVICE float background_map_bin_pdf(const KernelContext *kg, int res, int i, int j, float v)
{
  float s = sinf(M_PI_FLOAT * v);
  int base = i * (res + 1);
  float den = kernel_fetch(kg, __light_background_marginal_cdf, res).x *
              kernel_fetch(kg, __light_background_conditional_cdf, base + res).x;
  if (!(s > 0.0f) || den == 0.0f) {
    return 0.0f;
  }
  return kernel_fetch(kg, __light_background_marginal_cdf, i).x *
         kernel_fetch(kg, __light_background_conditional_cdf, base + j).x /
         (M_2PI_SQUARED_FLOAT * s * den);
}

/* An empty map (resolution 0) has nothing to draw: density 0. */
KDEVICE float3 sample_background_map(const KernelContext *kg, float rand_u, float rand_v,
                                     float *pdf)
{
  int res = kernel_data(kg).integrator.background_map_resolution;
  float inv_res;
  int i, j, base;
  float u, v;
  if (res <= 0) {
    *pdf = 0.0f;
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  inv_res = 1.0f / (float)res;
  i = background_cdf_bin(kg, true, 0, res, rand_v);
  v = ((float)i + background_cdf_fraction(
                      rand_v,
                      kernel_fetch(kg, __light_background_marginal_cdf, i).y,
                      kernel_fetch(kg, __light_background_marginal_cdf, i + 1).y)) *
      inv_res;
  base = i * (res + 1);
  j = background_cdf_bin(kg, false, base, res, rand_u);
  u = ((float)j + background_cdf_fraction(
                      rand_u,
                      kernel_fetch(kg, __light_background_conditional_cdf, base + j).y,
                      kernel_fetch(kg, __light_background_conditional_cdf, base + j + 1).y)) *
      inv_res;
  *pdf = background_map_bin_pdf(kg, res, i, j, v);
  return latlong_uv_full_to_direction(u, v);
}

KDEVICE float background_map_direction_pdf(const KernelContext *kg, float3 D)
{
  int res = kernel_data(kg).integrator.background_map_resolution;
  float2 uv;
  int i, j;
  if (res <= 0) {
    return 0.0f;
  }
  uv = direction_to_latlong_uv_full(D);
  i = clamp_int(truncate_to_int((float)res * uv.y), 0, res - 1);
  j = clamp_int(truncate_to_int((float)res * uv.x), 0, res - 1);
  return background_map_bin_pdf(kg, res, i, j, uv.y);
}

KDEVICE float4 portal_row(const KernelContext *kg, int portal, int row)
{
  int record = kernel_data(kg).integrator.portal_first_record + portal;
  return kernel_fetch(kg, __light_data, record * LIGHT_DATA_ROWS + row);
}

KDEVICE float3 portal_row_xyz(const KernelContext *kg, int portal, int row)
{
  float4 r = portal_row(kg, portal, row);
  return make_float3(r.y, r.z, r.w);
}

/* P must lie on the normal's side by more than 1e-4: a portal edge-on to P
 * does not face it. */
KDEVICE bool portal_faces_point(const KernelContext *kg, float3 P, int portal, float3 *centre,
                                float3 *normal)
{
  *centre = portal_row_xyz(kg, portal, 0);
  *normal = portal_row_xyz(kg, portal, 3);
  return dot_float3(sub_float3(P, *centre), *normal) > 1e-4f;
}

KDEVICE int count_facing_portals(const KernelContext *kg, float3 P)
{
  int n = kernel_data(kg).integrator.portal_count;
  int count = 0;
  float3 centre, normal;
  for (int p = 0; p < n; p++) {
    if (portal_faces_point(kg, P, p, &centre, &normal)) {
      count++;
    }
  }
  return count;
}

/* The density of D under one portal's solid-angle sampling: 1 / S when D
 * passes through it (an edge counts as inside), else 0. */
KDEVICE float portal_direction_density(const KernelContext *kg, float3 P, float3 D, int portal)
{
  float3 centre = portal_row_xyz(kg, portal, 0);
  float3 edge_u = portal_row_xyz(kg, portal, 1);
  float3 edge_v = portal_row_xyz(kg, portal, 2);
  float3 normal = portal_row_xyz(kg, portal, 3);
  if (!intersect_ray_rectangle(P, D, 1e-4f, KERNEL_FLT_MAX, centre, edge_u, edge_v, normal, 0, 0)) {
    return 0.0f;
  }
  return rectangle_solid_angle_sample(P, &centre, edge_u, edge_v, 0.0f, 0.0f, false);
}

/* The k-th facing portal (k from rand_v * facing_count, whose fraction is
 * reused). Past the facing portals: the zero direction, pdf 0. */
KDEVICE float3 sample_facing_portal(const KernelContext *kg, float3 P, float rand_u, float rand_v,
                                    int facing_count, int *portal, float *pdf)
{
  int n = kernel_data(kg).integrator.portal_count;
  float s = rand_v * (float)facing_count;
  int k = truncate_to_int(s);
  float3 centre, normal;
  rand_v = s - (float)k;
  for (int p = 0; p < n; p++) {
    if (!portal_faces_point(kg, P, p, &centre, &normal)) {
      continue;
    }
    if (k == 0) {
      float inv = rectangle_solid_angle_sample(P,
                                               &centre,
                                               portal_row_xyz(kg, p, 1),
                                               portal_row_xyz(kg, p, 2),
                                               rand_u,
                                               rand_v,
                                               true);
      *pdf = inv / (float)facing_count;
      *portal = p;
      return normalized(sub_float3(centre, P));
    }
    k--;
  }
  *pdf = 0.0f;
  *portal = -1;
  return make_float3(0.0f, 0.0f, 0.0f);
}

/* Mean density of D over the portals facing P; skip_portal (or -1) adds
 * nothing but counts in the divisor. any_facing may be null; it is only
 * ever set to true. */
KDEVICE float portal_directions_pdf(const KernelContext *kg, float3 P, float3 D, int skip_portal,
                                    bool *any_facing)
{
  int n = kernel_data(kg).integrator.portal_count;
  int count = 0;
  float sum = 0.0f;
  float3 centre, normal;
  for (int p = 0; p < n; p++) {
    if (p == skip_portal || !portal_faces_point(kg, P, p, &centre, &normal)) {
      continue;
    }
    count++;
    if (any_facing) {
      *any_facing = true;
    }
    sum += portal_direction_density(kg, P, D, p);
  }
  if (skip_portal >= 0) {
    count++;
  }
  return count != 0 ? sum / (float)count : 0.0f;
}

/* A unit direction toward the background and its density, without the
 * light pick. Both branches give the same combined density for a
 * direction. */
KDEVICE float3 sample_background_direction(const KernelContext *kg, float3 P, float rand_u,
                                           float rand_v, float *pdf)
{
  float p = kernel_data(kg).integrator.portal_probability;
  float3 D;
  float pdf_map;
  if (p > 0.0f) {
    int n = count_facing_portals(kg, P);
    if (n == 0) {
      if (p == 1.0f) {
        *pdf = M_1_4PI_FLOAT;
        return uniform_sphere_direction(rand_u, rand_v);
      }
      p = 0.0f;
    }
    else if (p != 1.0f && rand_u >= p) {
      rand_u = (rand_u - p) / (1.0f - p);
    }
    else {
      int portal;
      float pdf_portal;
      D = sample_facing_portal(kg, P, p >= 1.0f ? rand_u : rand_u / p, rand_v, n, &portal,
                               &pdf_portal);
      if (n > 1) {
        pdf_portal += portal_directions_pdf(kg, P, D, portal, 0);
      }
      *pdf = p < 1.0f ? (1.0f - p) * background_map_direction_pdf(kg, D) + p * pdf_portal :
                        pdf_portal;
      return D;
    }
  }
  D = sample_background_map(kg, rand_u, rand_v, &pdf_map);
  *pdf = p > 0.0f ? (1.0f - p) * pdf_map + p * portal_directions_pdf(kg, P, D, -1, 0) : pdf_map;
  return D;
}

/* The density with which light sampling would have found D from P, the
 * background's share of the light pick included. */
KDEVICE float background_hit_pdf(const KernelContext *kg, float3 P, float3 D)
{
  float p = kernel_data(kg).integrator.portal_probability;
  float pick = kernel_data(kg).integrator.pdf_lights;
  bool any_facing = false;
  float a;
  if (p <= 0.0f) {
    return background_map_direction_pdf(kg, D) * pick;
  }
  a = portal_directions_pdf(kg, P, D, -1, &any_facing);
  if (!any_facing) {
    return p == 1.0f ? M_1_4PI_FLOAT * pick : background_map_direction_pdf(kg, D) * pick;
  }
  if (p >= 1.0f) {
    return p * a * pick;
  }
  return ((1.0f - p) * background_map_direction_pdf(kg, D) + p * a) * pick;
}

#endif /* KERNEL_KERNEL_BACKGROUND_LIGHT_H */
