/*
 * The samplers build a point or direction in a local frame with z along N, and local_to_world
 * turns it to world space. Where a density is written, it belongs to exactly that direction, so
 * the two must be changed together. The rectangle sampler works in its own frame seen from P and
 * returns the density itself. The panorama functions are independent of the samplers; directions
 * that an image point cannot have come back as the zero vector. No function keeps state.
 */
#ifndef KERNEL_KERNEL_MONTECARLO_H
#define KERNEL_KERNEL_MONTECARLO_H

/* Uniform numbers in [0, 1) turned into points and directions of known
 * density, and the panorama mappings between directions and image
 * coordinates. */

#include "kernel_math.h"

#define M_PI_FLOAT 3.1415927f
#define M_2PI_FLOAT 6.2831855f
#define M_1_PI_FLOAT 0.31830987f
#define M_1_2PI_FLOAT 0.15915494f
#define M_1_4PI_FLOAT 0.07957747f

KDEVICE void polar_disk_point(float *u, float *v)
{
  /* Both inputs are read before the outputs overwrite them. The square root makes the density even
     over the area: v = 0.25 gives r = 0.5, which encloses a quarter of the disk. */
  float phi = M_2PI_FLOAT * *u;
  float r = sqrtf(*v);
  *u = r * cosf(phi);
  *v = r * sinf(phi);
}

KDEVICE float2 concentric_disk_point(float u, float v)
{
  float a = 2.0f * u - 1.0f;
  float b = 2.0f * v - 1.0f;
  float r;
  float phi;
  /* The centre would divide 0 by 0 below. */
  if (a == 0.0f && b == 0.0f) {
    return make_float2(0.0f, 0.0f);
  }
  /* The coordinate of larger magnitude becomes the radius and the ratio gives the angle within its
     wedge. The radius keeps its sign, which reaches the opposite wedge: u = 0, v = 0.5 gives r =
     -1, phi = 0, the point (-1, 0). */
  if (a * a > b * b) {
    r = a;
    phi = (b / a) * 0.7853982f;
  }
  else {
    r = b;
    phi = 1.5707964f - (a / b) * 0.7853982f;
  }
  return make_float2(r * cosf(phi), r * sinf(phi));
}

KDEVICE float2 polygon_disk_point(float corners, float rotation, float u, float v)
{
  float f = corners * u;
  /* The whole part picks one of the wedges and the fraction is reused as a fresh number: 6 corners
     and u = 0.75 give 4.5, wedge 4 and fraction 0.5. */
  float corner = floorf(f);
  float angle = M_PI_FLOAT / corners;
  /* The weights 1 - s and v * s of the wedge's two outer corners, with the rest on the centre,
     spread points evenly over the triangle. */
  float s = sqrtf(f - corner);
  float t = v * s;
  float w = 1.0f - s;
  float px = (w + t) * cosf(angle);
  float py = (w - t) * sinf(angle);
  float rot = rotation + corner * 2.0f * angle;
  float cr = cosf(rot);
  float sr = sinf(rot);
  return make_float2(px * cr - py * sr, px * sr + py * cr);
}

/* b must come first, since a is built from it; for a unit N, a is the unit vector along the part
   of T perpendicular to N. T must not be parallel to N, or the normalisation divides by zero. */
KDEVICE void orthonormals_from_tangent(float3 N, float3 T, float3 *a, float3 *b)
{
  *b = normalized(cross_float3(N, T));
  *a = cross_float3(*b, N);
}

/* x T + y B + z N, summed per component in that order. */
KDEVICE float3 local_to_world(float3 N, float x, float y, float z)
{
  float3 T;
  float3 B;
  orthonormal_frame(N, &T, &B);
  return make_float3(x * T.x + y * B.x + z * N.x,
                     x * T.y + y * B.y + z * N.y,
                     x * T.z + y * B.z + z * N.z);
}

KDEVICE void cosine_hemisphere_direction(float3 N, float u, float v, float3 *direction,
                                         float *pdf)
{
  /* Copies, because polar_disk_point works in place. */
  float x = u;
  float y = v;
  float z;
  polar_disk_point(&x, &y);
  /* Lifting an even disk point onto the sphere gives a density of cosine / pi, and z is that
     cosine. The guard absorbs rounding at the rim, where the pdf falls to 0. */
  z = sqrtf(max_float(1.0f - x * x - y * y, 0.0f));
  *direction = local_to_world(N, x, y, z);
  *pdf = z * M_1_PI_FLOAT;
}

KDEVICE void uniform_hemisphere_direction(float3 N, float u, float v, float3 *direction,
                                          float *pdf)
{
  /* Equal height bands of a sphere have equal area, so a uniform z gives a uniform direction. */
  float z = u;
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  *direction = local_to_world(N, r * cosf(phi), r * sinf(phi), z);
  *pdf = M_1_2PI_FLOAT;
}

/* angle is the half angle and must be above 0. For 60 degrees the pdf is 0.159 / 0.5 = 0.318. */
KDEVICE void uniform_cone_direction(float3 N, float angle, float u, float v, float3 *direction,
                                    float *pdf)
{
  /* z uniform over [cos angle, 1] is uniform in solid angle, as the pdf
   * says; cos(angle * u) would crowd the samples towards the rim. */
  float cos_angle = cosf(angle);
  float z = 1.0f - u * (1.0f - cos_angle);
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  *direction = local_to_world(N, r * cosf(phi), r * sinf(phi), z);
  *pdf = M_1_2PI_FLOAT / (1.0f - cos_angle);
}

KDEVICE float3 uniform_sphere_direction(float u, float v)
{
  /* u = 0 is +z, 0.5 the equator and 1 is -z. The density is the constant 1 / (4 pi), which is not
     returned. */
  float z = 1.0f - 2.0f * u;
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  return make_float3(r * cosf(phi), r * sinf(phi), z);
}

/* Area-preserving map of the unit square onto the spherical rectangle seen
 * from P (Urena, Fajardo and King 2013). On entry point is the rectangle's
 * centre; edges are full edges. Returns 1 / solid angle (0 for none) and,
 * with want_point, moves point onto the rectangle: u runs along edge_u and
 * v along edge_v. */
KDEVICE float rectangle_solid_angle_sample(float3 P, float3 *point, float3 edge_u, float3 edge_v,
                                           float u, float v, bool want_point)
{
  float len_u = length_float3(edge_u);
  float len_v = length_float3(edge_v);
  float3 x = div_float3_scalar(edge_u, len_u);
  float3 y = div_float3_scalar(edge_v, len_v);
  float3 z = cross_float3(x, y);
  /* The vector from P to the rectangle's minimum corner, taken before point is overwritten. */
  float3 d = sub_float3(
      sub_float3(sub_float3(*point, scale_float3(edge_u, 0.5f)), scale_float3(edge_v, 0.5f)), P);
  float x0 = dot_float3(d, x);
  float y0 = dot_float3(d, y);
  float z0 = dot_float3(d, z);
  float x1, y1;
  float3 m0, m1, m2, m3;
  float g0, g1, g2, g3, k, S;
  /* The formulas below expect the rectangle at negative z, so the axis is flipped if needed. */
  if (z0 > 0.0f) {
    z0 = -z0;
    z = neg_float3(z);
  }
  x1 = x0 + len_u;
  y1 = y0 + len_v;
  /* Normals of the four planes through P and one edge each; the angles between them are the
     corners of the spherical rectangle. */
  m0 = normalized(cross_float3(make_float3(x0, y0, z0), make_float3(x1, y0, z0)));
  m1 = normalized(cross_float3(make_float3(x1, y0, z0), make_float3(x1, y1, z0)));
  m2 = normalized(cross_float3(make_float3(x1, y1, z0), make_float3(x0, y1, z0)));
  m3 = normalized(cross_float3(make_float3(x0, y1, z0), make_float3(x0, y0, z0)));
  g0 = acosf(clamp_float(-dot_float3(m0, m1), -1.0f, 1.0f));
  g1 = acosf(clamp_float(-dot_float3(m1, m2), -1.0f, 1.0f));
  g2 = acosf(clamp_float(-dot_float3(m2, m3), -1.0f, 1.0f));
  g3 = acosf(clamp_float(-dot_float3(m3, m0), -1.0f, 1.0f));
  k = M_2PI_FLOAT - g2 - g3;
  /* The solid angle is the sum of the corners minus 2 pi. A cube face seen from the centre has
     four corners of 120 degrees, leaving 120 degrees, or 2.094. */
  S = g0 + g1 - k;
  if (want_point) {
    float au = u * S + k;
    float fu = (cosf(au) * m0.z - m2.z) / sinf(au);
    float cu = clamp_float((fu > 0.0f ? 1.0f : -1.0f) / sqrtf(fu * fu + m0.z * m0.z), -1.0f, 1.0f);
    float xu = -(cu * z0) / sqrtf(1.0f - cu * cu);
    float dd, h0, h1, hv, hv2, yv;
    /* Rounding may carry the point just past an edge. */
    xu = xu > x0 ? xu : x0;
    xu = xu < x1 ? xu : x1;
    dd = sqrtf(xu * xu + z0 * z0);
    h0 = y0 / sqrtf(dd * dd + y0 * y0);
    h1 = y1 / sqrtf(dd * dd + y1 * y1);
    /* h0 and h1 are the sines of the elevation at the two edges; v is uniform between them, which
       is uniform in solid angle. */
    hv = h0 + v * (h1 - h0);
    hv2 = hv * hv;
    yv = (hv2 < 0.999999f) ? (hv * dd) / sqrtf(1.0f - hv2) : y1;
    *point = add_float3(add_float3(add_float3(P, scale_float3(x, xu)), scale_float3(y, yv)),
                        scale_float3(z, z0));
  }
  return S != 0.0f ? 1.0f / S : 0.0f;
}

KDEVICE float power_heuristic(float a, float b)
{
  /* The weights for (a, b) and (b, a) add up to 1: 3 and 1 give 0.9 and 0.1. At least one density
     must be non-zero. */
  return (a * a) / (b * b + a * a);
}

KDEVICE float power_heuristic_three(float a, float b, float c)
{
  return (a * a) / (b * b + a * a + c * c);
}

/* ---- Panorama mappings ------------------------------------------------ */

KDEVICE float2 direction_to_polar_angles(float3 d)
{
  /* d must have unit length; the second angle is measured from +y towards +x. */
  return make_float2(acosf(clamp_float(d.z, -1.0f, 1.0f)), atan2f(d.x, d.y));
}

KDEVICE float2 direction_to_latlong_uv(float3 d, float4 range)
{
  /* range holds scale and offset for the two angles, in x, y and z, w. The scales must not be 0. */
  float u = (atan2f(d.y, d.x) - range.y) / range.x;
  float v = (acosf(d.z / length_float3(d)) - range.w) / range.z;
  return make_float2(u, v);
}

KDEVICE float3 latlong_uv_to_direction(float u, float v, float4 range)
{
  float phi = u * range.x + range.y;
  float theta = v * range.z + range.w;
  float st = sinf(theta);
  return make_float3(cosf(phi) * st, sinf(phi) * st, cosf(theta));
}

KDEVICE float2 direction_to_latlong_uv_full(float3 d)
{
  /* +x gives u = 0.5, and v is 1 at +z and 0 at -z. */
  float u = (atan2f(d.y, d.x) - M_PI_FLOAT) * -M_1_2PI_FLOAT;
  /* Rounding can put the cosine just past 1 near the poles. */
  float v = (acosf(clamp_float(d.z / length_float3(d), -1.0f, 1.0f)) - M_PI_FLOAT) * -M_1_PI_FLOAT;
  return make_float2(u, v);
}

KDEVICE float3 latlong_uv_full_to_direction(float u, float v)
{
  float theta = M_PI_FLOAT - v * M_PI_FLOAT;
  float phi = M_PI_FLOAT - u * M_2PI_FLOAT;
  float st = sinf(theta);
  return make_float3(cosf(phi) * st, sinf(phi) * st, cosf(theta));
}

KDEVICE float2 equidistant_fisheye_uv(float3 d, float fov)
{
  /* The radius grows evenly with the angle from +x and reaches 0.5 at half of fov. */
  float r = atan2f(sqrtf(d.y * d.y + d.z * d.z), d.x) / fov;
  float phi = atan2f(d.z, d.y);
  return make_float2(r * cosf(phi) + 0.5f, r * sinf(phi) + 0.5f);
}

/* The angle of an image point about the centre: acos(0) at the centre. */
KDEVICE float fisheye_phi(float x, float y, float r)
{
  float phi = acosf(r != 0.0f ? clamp_float(x / r, -1.0f, 1.0f) : 0.0f);
  /* acosf covers only the upper half turn; the sign of y supplies the lower one. */
  return y < 0.0f ? -phi : phi;
}

KDEVICE float3 equidistant_fisheye_direction(float u, float v, float fov)
{
  float x = (u - 0.5f) * 2.0f;
  float y = (v - 0.5f) * 2.0f;
  float r = sqrtf(x * x + y * y);
  float phi;
  float theta;
  /* Outside the image circle there is no direction. */
  if (r > 1.0f) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  phi = fisheye_phi(x, y, r);
  theta = r * fov * 0.5f;
  return make_float3(cosf(theta), -cosf(phi) * sinf(theta), sinf(phi) * sinf(theta));
}

KDEVICE float2 equisolid_fisheye_uv(float3 d, float lens, float width, float height)
{
  float theta = acosf(clamp_float(d.x, -1.0f, 1.0f));
  /* The radius is 2 * lens * sin(theta / 2), so lens, width and height share one unit. */
  float r = sinf(theta * 0.5f) * (lens * 2.0f);
  float phi = atan2f(d.z, d.y);
  return make_float2(r * cosf(phi) / width + 0.5f, r * sinf(phi) / height + 0.5f);
}

KDEVICE float3 equisolid_fisheye_direction(float u, float v, float lens, float fov, float width,
                                           float height)
{
  float x = (u - 0.5f) * width;
  float y = (v - 0.5f) * height;
  float r = sqrtf(x * x + y * y);
  float phi;
  float theta;
  /* The limit is the radius at half of fov. It also keeps the asinf argument below within 1. */
  if (r > sinf(fov * 0.25f) * (lens * 2.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  phi = fisheye_phi(x, y, r);
  theta = 2.0f * asinf(r / (lens * 2.0f));
  return make_float3(cosf(theta), -cosf(phi) * sinf(theta), sinf(phi) * sinf(theta));
}

KDEVICE float3 mirror_ball_direction(float u, float v)
{
  float a = 2.0f * u - 1.0f;
  float b = 2.0f * v - 1.0f;
  float s;
  if (a * a + b * b > 1.0f) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  s = sqrtf(max_float(1.0f - a * a - b * b, 0.0f));
  /* The view direction (0, 1, 0) mirrored at the ball's normal (a, -s, b); the centre looks back
     along -y. */
  return make_float3(2.0f * s * a, 1.0f - 2.0f * s * s, 2.0f * s * b);
}

KDEVICE float2 mirror_ball_uv(float3 d)
{
  float k;
  d.y = d.y - 1.0f;
  /* For a unit d, k is 2s of mirror_ball_direction, so dividing by it recovers a and b. It is 0
     only for (0, 1, 0), which then maps to the centre (0.5, 0.5). */
  k = 2.0f * sqrtf(max_float(-0.5f * d.y, 0.0f));
  if (k > 0.0f) {
    d = div_float3_scalar(d, k);
  }
  return make_float2((d.x + 1.0f) * 0.5f, (d.z + 1.0f) * 0.5f);
}

#endif /* KERNEL_KERNEL_MONTECARLO_H */
