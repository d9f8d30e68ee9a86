#ifndef KERNEL_SVM_SVM_SKY_H
#define KERNEL_SVM_SVM_SKY_H

/* The sky texture: Preetham ("A Practical Analytic Model for Daylight",
 * 1999) or Hosek-Wilkie (2012) along a direction, from the sun angles,
 * channel radiances and distribution coefficients that the host
 * precomputed into the node's entries. */

#include "../kernel_shading_point.h"
#include "svm_math_util.h"
#include "svm_stack.h"

/* Just below a right angle, so that cos theta stays positive in the model
 * functions below the horizon too. */
#define SKY_THETA_LIMIT 1.5697963f

/* The 32 floats of the node's eight entries. */
#define SKY_PHI 0
#define SKY_THETA 1
#define SKY_RADIANCE 2
#define SKY_CONFIG 5

KDEVICE float sky_angle_between(float theta1, float phi1, float theta2, float phi2)
{
  float cospsi = sinf(theta1) * sinf(theta2) * cosf(phi2 - phi1) + cosf(theta1) * cosf(theta2);
  return acosf(clamp_float(cospsi, -1.0f, 1.0f));
}

KDEVICE float sky_perez_function(const float *k, float theta, float gamma)
{
  float cos_gamma = cosf(gamma);
  return (1.0f + k[0] * expf(k[1] / cosf(theta))) *
         (1.0f + k[2] * expf(k[3] * gamma) + k[4] * cos_gamma * cos_gamma);
}

KDEVICE float sky_hosek_wilkie_function(const float *k, float theta, float gamma)
{
  float cos_gamma = cosf(gamma);
  float cos_theta = cosf(theta);
  float cos_gamma2 = cos_gamma * cos_gamma;
  float halo = (1.0f + cos_gamma2) /
               powf(1.0f + k[8] * k[8] - 2.0f * k[8] * cos_gamma, 1.5f);
  return (1.0f + k[0] * expf(k[1] / (cos_theta + 0.01f))) *
         (k[2] + k[3] * expf(k[4] * gamma) + k[5] * cos_gamma2 + k[6] * halo +
          k[7] * sqrtf(cos_theta));
}

/* Linear Rec. 709 from CIE XYZ. */
KDEVICE float3 sky_xyz_to_rgb(float x, float y, float z)
{
  return make_float3(3.240479f * x - 1.53715f * y - 0.498535f * z,
                     -0.969256f * x + 1.875991f * y + 0.041556f * z,
                     0.055648f * x - 0.204043f * y + 1.057311f * z);
}

/* theta and gamma of a direction: gamma from the unclamped theta, then
 * theta limited. */
KDEVICE void sky_angles(float3 dir, const float *data, float *theta, float *gamma)
{
  float t = acosf(clamp_float(dir.z, -1.0f, 1.0f));
  float phi = atan2f(dir.x, dir.y);
  *gamma = sky_angle_between(t, phi, data[SKY_THETA], data[SKY_PHI]);
  *theta = min_float(t, SKY_THETA_LIMIT);
}

/* Channels: luminance Y, chromaticities x and y; coefficients 0..4 of each
 * set. */
KDEVICE float3 sky_radiance_preetham(float3 dir, const float *data)
{
  float theta, gamma;
  float Y, x, y, X, Z;
  sky_angles(dir, data, &theta, &gamma);
  Y = sky_perez_function(data + SKY_CONFIG, theta, gamma) * data[SKY_RADIANCE];
  x = sky_perez_function(data + SKY_CONFIG + 9, theta, gamma) * data[SKY_RADIANCE + 1];
  y = sky_perez_function(data + SKY_CONFIG + 18, theta, gamma) * data[SKY_RADIANCE + 2];
  X = y != 0.0f ? x / y * Y : 0.0f;
  Z = (y != 0.0f && Y != 0.0f) ? (1.0f - x - y) / y * Y : 0.0f;
  return sky_xyz_to_rgb(X, Y, Z);
}

/* Channels: CIE X, Y and Z; all nine coefficients. */
KDEVICE float3 sky_radiance_hosek_wilkie(float3 dir, const float *data)
{
  float theta, gamma;
  float X, Y, Z;
  float3 rgb;
  sky_angles(dir, data, &theta, &gamma);
  X = sky_hosek_wilkie_function(data + SKY_CONFIG, theta, gamma) * data[SKY_RADIANCE];
  Y = sky_hosek_wilkie_function(data + SKY_CONFIG + 9, theta, gamma) * data[SKY_RADIANCE + 1];
  Z = sky_hosek_wilkie_function(data + SKY_CONFIG + 18, theta, gamma) * data[SKY_RADIANCE + 2];
  rgb = sky_xyz_to_rgb(X, Y, Z);
  return make_float3(rgb.x * 0.009199393f, rgb.y * 0.009199393f, rgb.z * 0.009199393f);
}

/* y: "Vector", z: "Color", w: model (0 Preetham, any other Hosek-Wilkie);
 * the next eight entries hold the precomputed floats. */
KDEVICE void svm_node_tex_sky(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node,
                              int *offset)
{
  float data[32];
  int i;
  float3 dir;
  float3 color;
  (void)sd;
  for (i = 0; i < 8; i++) {
    float4 e = svm_next_entry_float(kg, offset);
    data[4 * i] = e.x;
    data[4 * i + 1] = e.y;
    data[4 * i + 2] = e.z;
    data[4 * i + 3] = e.w;
  }
  dir = svm_stack_read_float3(stack, node.y);
  color = node.w == 0u ? sky_radiance_preetham(dir, data) : sky_radiance_hosek_wilkie(dir, data);
  svm_stack_write_float3(stack, node.z, color);
}

#endif /* KERNEL_SVM_SVM_SKY_H */
