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

KDEVICE void polar_disk_point(float *u, float *v)
{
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
  if (a == 0.0f && b == 0.0f) {
    return make_float2(0.0f, 0.0f);
  }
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
  float corner = floorf(f);
  float angle = M_PI_FLOAT / corners;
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
  float x = u;
  float y = v;
  float z;
  polar_disk_point(&x, &y);
  z = sqrtf(max_float(1.0f - x * x - y * y, 0.0f));
  *direction = local_to_world(N, x, y, z);
  *pdf = z * M_1_PI_FLOAT;
}

KDEVICE void uniform_hemisphere_direction(float3 N, float u, float v, float3 *direction,
                                          float *pdf)
{
  float z = u;
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  *direction = local_to_world(N, r * cosf(phi), r * sinf(phi), z);
  *pdf = M_1_2PI_FLOAT;
}

KDEVICE void uniform_cone_direction(float3 N, float angle, float u, float v, float3 *direction,
                                    float *pdf)
{
  float z = cosf(angle * u);
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  *direction = local_to_world(N, r * cosf(phi), r * sinf(phi), z);
  *pdf = M_1_2PI_FLOAT / (1.0f - cosf(angle));
}

KDEVICE float3 uniform_sphere_direction(float u, float v)
{
  float z = 1.0f - 2.0f * u;
  float r = sqrtf(max_float(1.0f - z * z, 0.0f));
  float phi = M_2PI_FLOAT * v;
  return make_float3(r * cosf(phi), r * sinf(phi), z);
}

KDEVICE float power_heuristic(float a, float b)
{
  return (a * a) / (b * b + a * a);
}

KDEVICE float power_heuristic_three(float a, float b, float c)
{
  return (a * a) / (b * b + a * a + c * c);
}

/* ---- Panorama mappings ------------------------------------------------ */

KDEVICE float2 direction_to_polar_angles(float3 d)
{
  return make_float2(acosf(clamp_float(d.z, -1.0f, 1.0f)), atan2f(d.x, d.y));
}

KDEVICE float2 direction_to_latlong_uv(float3 d, float4 range)
{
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
  float u = (atan2f(d.y, d.x) - M_PI_FLOAT) * -M_1_2PI_FLOAT;
  float v = (acosf(d.z / length_float3(d)) - M_PI_FLOAT) * -M_1_PI_FLOAT;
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
  float r = atan2f(sqrtf(d.y * d.y + d.z * d.z), d.x) / fov;
  float phi = atan2f(d.z, d.y);
  return make_float2(r * cosf(phi) + 0.5f, r * sinf(phi) + 0.5f);
}

/* The angle of an image point about the centre: acos(0) at the centre. */
KDEVICE float fisheye_phi(float x, float y, float r)
{
  float phi = acosf(r != 0.0f ? clamp_float(x / r, -1.0f, 1.0f) : 0.0f);
  return y < 0.0f ? -phi : phi;
}

KDEVICE float3 equidistant_fisheye_direction(float u, float v, float fov)
{
  float x = (u - 0.5f) * 2.0f;
  float y = (v - 0.5f) * 2.0f;
  float r = sqrtf(x * x + y * y);
  float phi;
  float theta;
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
  return make_float3(2.0f * s * a, 1.0f - 2.0f * s * s, 2.0f * s * b);
}

KDEVICE float2 mirror_ball_uv(float3 d)
{
  float k;
  d.y = d.y - 1.0f;
  k = 2.0f * sqrtf(max_float(-0.5f * d.y, 0.0f));
  if (k > 0.0f) {
    d = div_float3_scalar(d, k);
  }
  return make_float2((d.x + 1.0f) * 0.5f, (d.z + 1.0f) * 0.5f);
}

#endif /* KERNEL_KERNEL_MONTECARLO_H */
