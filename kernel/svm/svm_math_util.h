#ifndef KERNEL_SVM_SVM_MATH_UTIL_H
#define KERNEL_SVM_SVM_MATH_UTIL_H

/* Formulas of the node evaluator that the host's constant folding runs as
 * well, so that a folded constant equals the kernel's result bit for bit.
 * Plain C over the target's compat header. */

#include "svm_types.h"

/* ---- Colour, math, conversion and table formulas ---------------------- */

/* Edge rules: min gives b when a >= b, max gives a only when a > b, so a NaN
 * first operand yields the second. */
KDEVICE float min_float(float a, float b)
{
  return (a >= b) ? b : a;
}

KDEVICE float max_float(float a, float b)
{
  return (a > b) ? a : b;
}

KDEVICE float clamp_float(float a, float lo, float hi)
{
  return min_float(max_float(a, lo), hi);
}

/* NaN gives 0. */
KDEVICE float saturate_float(float a)
{
  if (!(a > 0.0f)) {
    return 0.0f;
  }
  return (a >= 1.0f) ? 1.0f : a;
}

KDEVICE int is_nan_float(float a)
{
  return a != a;
}

/* Truncation toward zero; NaN and values outside the int range give
 * INT_MIN (the compat headers' rule). */
KDEVICE int float_to_int_trunc(float f)
{
  return truncate_to_int(f);
}

/* Rec. 709 weights, in the kernel's order of operations. */
KDEVICE float svm_luminance(float3 c)
{
  return (c.y * 0.7152f + c.x * 0.2126f) + c.z * 0.0722f;
}

KDEVICE float svm_vector_average(float3 v)
{
  return ((v.y + v.x) + v.z) * 0.33333334f;
}

KDEVICE float len_float3(float3 v)
{
  return sqrtf((v.x * v.x + v.y * v.y) + v.z * v.z);
}

KDEVICE float svm_math(int type, float a, float b)
{
  switch (type) {
    case MATH_ADD:
      return a + b;
    case MATH_SUBTRACT:
      return a - b;
    case MATH_MULTIPLY:
      return a * b;
    case MATH_DIVIDE:
      return (b == 0.0f || is_nan_float(b)) ? 0.0f : a / b;
    case MATH_SINE:
      return sinf(a);
    case MATH_COSINE:
      return cosf(a);
    case MATH_TANGENT:
      return tanf(a);
    case MATH_ARCSINE:
      return asinf(clamp_float(a, -1.0f, 1.0f));
    case MATH_ARCCOSINE:
      return acosf(clamp_float(a, -1.0f, 1.0f));
    case MATH_ARCTANGENT:
      return atanf(a);
    case MATH_POWER:
      /* A negative base needs a whole exponent; a NaN exponent is none. */
      if ((a < 0.0f || is_nan_float(a)) && b != (float)float_to_int_trunc(b)) {
        return 0.0f;
      }
      return powf(a, b);
    case MATH_LOGARITHM:
      if (!(a >= 0.0f && b >= 0.0f)) {
        return 0.0f;
      }
      return logf(a) / logf(b);
    case MATH_MINIMUM:
      return (a < b || is_nan_float(a) || is_nan_float(b)) ? a : b;
    case MATH_MAXIMUM:
      return (a > b) ? a : b;
    case MATH_ROUND: {
      const float c = a + 0.5f;
      const int i = float_to_int_trunc(c);
      if (!(c >= -2147483648.0f && c < 2147483648.0f) || (float)i == c) {
        return c;
      }
      return (float)((c < 0.0f) ? i - 1 : i);
    }
    case MATH_LESS_THAN:
      return (a < b) ? 1.0f : 0.0f;
    case MATH_GREATER_THAN:
      return (a > b) ? 1.0f : 0.0f;
    case MATH_MODULO:
      return (b == 0.0f || is_nan_float(b)) ? 0.0f : fmodf(a, b);
    case MATH_ABSOLUTE:
      return fabsf(a);
    case MATH_CLAMP:
      return saturate_float(a);
    default:
      return 0.0f;
  }
}

/* The vector divided by its length when that is a number other than 0. */
KDEVICE float3 svm_normalize_len(float3 v, float len)
{
  if (len > 0.0f) {
    const float inv = 1.0f / len;
    return make_float3(v.x * inv, v.y * inv, v.z * inv);
  }
  return v;
}

/* Writes the "Value" result and returns the "Vector" one. */
KDEVICE float3 svm_vector_math(float *value, int type, float3 a, float3 b)
{
  float3 v;
  switch (type) {
    case VECTOR_MATH_ADD:
    case VECTOR_MATH_SUBTRACT:
      if (type == VECTOR_MATH_ADD) {
        v = make_float3(a.x + b.x, a.y + b.y, a.z + b.z);
      }
      else {
        v = make_float3(a.x - b.x, a.y - b.y, a.z - b.z);
      }
      *value = ((fabsf(v.x) + fabsf(v.y)) + fabsf(v.z)) * 0.33333334f;
      return v;
    case VECTOR_MATH_AVERAGE:
      v = make_float3(a.x + b.x, a.y + b.y, a.z + b.z);
      *value = len_float3(v);
      return svm_normalize_len(v, *value);
    case VECTOR_MATH_DOT_PRODUCT:
      *value = (a.x * b.x + a.y * b.y) + a.z * b.z;
      return make_float3(0.0f, 0.0f, 0.0f);
    case VECTOR_MATH_CROSS_PRODUCT:
      v = make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
      *value = len_float3(v);
      return svm_normalize_len(v, *value);
    case VECTOR_MATH_NORMALIZE:
      *value = len_float3(a);
      return svm_normalize_len(a, *value);
    default:
      *value = 0.0f;
      return make_float3(0.0f, 0.0f, 0.0f);
  }
}

/* Hue in [0, 1), saturation (max - min) / max, value max. */
KDEVICE float3 rgb_to_hsv(float3 rgb)
{
  const float cmax = max_float(rgb.x, max_float(rgb.y, rgb.z));
  const float cmin = min_float(rgb.x, min_float(rgb.y, rgb.z));
  const float v = cmax;
  float h = 0.0f;
  float s = 0.0f;
  float d = 0.0f;
  if (cmax != 0.0f) {
    d = cmax - cmin;
    s = d / cmax;
  }
  if (s != 0.0f) {
    const float cr = (cmax - rgb.x) / d;
    const float cg = (cmax - rgb.y) / d;
    const float cb = (cmax - rgb.z) / d;
    if (rgb.x == cmax) {
      h = cb - cg;
    }
    else if (rgb.y == cmax) {
      h = 2.0f + cr - cb;
    }
    else {
      h = 4.0f + cg - cr;
    }
    h /= 6.0f;
    if (h < 0.0f) {
      h += 1.0f;
    }
  }
  return make_float3(h, s, v);
}

KDEVICE float3 hsv_to_rgb(float3 hsv)
{
  float h = hsv.x;
  const float s = hsv.y;
  const float v = hsv.z;
  if (s == 0.0f) {
    return make_float3(v, v, v);
  }
  if (h == 1.0f) {
    h = 0.0f;
  }
  h *= 6.0f;
  const float fi = floorf(h);
  const float f = h - fi;
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  switch (float_to_int_trunc(fi)) {
    case 0:
      return make_float3(v, t, p);
    case 1:
      return make_float3(q, v, p);
    case 2:
      return make_float3(p, v, t);
    case 3:
      return make_float3(p, q, v);
    case 4:
      return make_float3(t, p, v);
    default:
      return make_float3(v, p, q);
  }
}

/* Ordered test: a NaN component counts as zero. */
KDEVICE int nonzero_float(float a)
{
  return a < 0.0f || a > 0.0f;
}

/* c1 + (k - c1) t, the blend towards a colour built in HSV. */
KDEVICE float3 svm_blend_float3(float3 c1, float3 k, float t)
{
  return make_float3(c1.x + (k.x - c1.x) * t, c1.y + (k.y - c1.y) * t, c1.z + (k.z - c1.z) * t);
}

/* One component of the blends that treat r, g and b alike. */
KDEVICE float svm_mix_component(int type, float t, float c1, float c2)
{
  const float tm = 1.0f - t;
  switch (type) {
    case MIX_BLEND:
      return c1 + (c2 - c1) * t;
    case MIX_ADD:
      return c1 + ((c1 + c2) - c1) * t;
    case MIX_MULTIPLY:
      return c1 + (c1 * c2 - c1) * t;
    case MIX_SUBTRACT:
      return c1 + ((c1 - c2) - c1) * t;
    case MIX_SCREEN:
      return 1.0f - (tm + t * (1.0f - c2)) * (1.0f - c1);
    case MIX_DIVIDE:
      return nonzero_float(c2) ? c1 * t / c2 + c1 * tm : c1;
    case MIX_DIFFERENCE:
      return c1 + (fabsf(c1 - c2) - c1) * t;
    case MIX_DARKEN:
      return min_float(c1, c2) * t + c1 * tm;
    case MIX_LIGHTEN:
      return max_float(c1, c2 * t);
    case MIX_OVERLAY:
      if (c1 < 0.5f) {
        return c1 * (tm + 2.0f * t * c2);
      }
      return 1.0f - (tm + 2.0f * t * (1.0f - c2)) * (1.0f - c1);
    case MIX_DODGE: {
      if (!nonzero_float(c1)) {
        return c1;
      }
      const float d = 1.0f - t * c2;
      return (d <= 0.0f) ? 1.0f : min_float(c1 / d, 1.0f);
    }
    case MIX_BURN: {
      const float d = tm + t * c2;
      if (d <= 0.0f) {
        return 0.0f;
      }
      const float r = 1.0f - (1.0f - c1) / d;
      if (!(r >= 0.0f)) {
        return 0.0f;
      }
      return (r > 1.0f) ? 1.0f : r;
    }
    case MIX_SOFT_LIGHT: {
      const float scr = 1.0f - (1.0f - c2) * (1.0f - c1);
      return tm * c1 + t * ((1.0f - c1) * c2 * c1 + c1 * scr);
    }
    case MIX_LINEAR_LIGHT:
      return c1 + (2.0f * c2 - 1.0f) * t;
    case MIX_CLAMP:
      return saturate_float(c1);
    default:
      return 0.0f;
  }
}

KDEVICE float3 svm_mix(int type, float fac, float3 c1, float3 c2)
{
  const float t = saturate_float(fac);
  const float tm = 1.0f - t;
  float3 hsv, hsv2;
  switch (type) {
    case MIX_HUE:
      hsv2 = rgb_to_hsv(c2);
      if (!nonzero_float(hsv2.y)) {
        return c1;
      }
      hsv = rgb_to_hsv(c1);
      hsv.x = hsv2.x;
      return svm_blend_float3(c1, hsv_to_rgb(hsv), t);
    case MIX_SATURATION:
      hsv = rgb_to_hsv(c1);
      if (!nonzero_float(hsv.y)) {
        return c1;
      }
      hsv2 = rgb_to_hsv(c2);
      hsv.y = tm * hsv.y + t * hsv2.y;
      return hsv_to_rgb(hsv);
    case MIX_VALUE:
      hsv = rgb_to_hsv(c1);
      hsv2 = rgb_to_hsv(c2);
      hsv.z = tm * hsv.z + t * hsv2.z;
      return hsv_to_rgb(hsv);
    case MIX_COLOR:
      hsv2 = rgb_to_hsv(c2);
      if (!nonzero_float(hsv2.y)) {
        return c1;
      }
      hsv = rgb_to_hsv(c1);
      hsv.x = hsv2.x;
      hsv.y = hsv2.y;
      return svm_blend_float3(c1, hsv_to_rgb(hsv), t);
    default:
      return make_float3(svm_mix_component(type, t, c1.x, c2.x),
                         svm_mix_component(type, t, c1.y, c2.y),
                         svm_mix_component(type, t, c1.z, c2.z));
  }
}

/* Zero, negative and NaN components pass unchanged. */
KDEVICE float3 svm_gamma(float3 c, float gamma)
{
  return make_float3(c.x > 0.0f ? powf(c.x, gamma) : c.x, c.y > 0.0f ? powf(c.y, gamma) : c.y,
                     c.z > 0.0f ? powf(c.z, gamma) : c.z);
}

KDEVICE float svm_brightness_component(float c, float a, float b)
{
  const float r = a * c + b;
  return (r > 0.0f) ? r : 0.0f;
}

/* Clamped below at 0 only. */
KDEVICE float3 svm_brightness_contrast(float3 c, float bright, float contrast)
{
  const float a = 1.0f + contrast;
  const float b = bright - contrast * 0.5f;
  return make_float3(svm_brightness_component(c.x, a, b), svm_brightness_component(c.y, a, b),
                     svm_brightness_component(c.z, a, b));
}

/* Fac is not clamped. */
KDEVICE float3 svm_invert(float fac, float3 c)
{
  return make_float3(fac * (1.0f - c.x) + (1.0f - fac) * c.x,
                     fac * (1.0f - c.y) + (1.0f - fac) * c.y,
                     fac * (1.0f - c.z) + (1.0f - fac) * c.z);
}

KDEVICE float4 svm_lerp_float4(float4 a, float4 b, float t)
{
  return make_float4(a.x * (1.0f - t) + b.x * t, a.y * (1.0f - t) + b.y * t,
                     a.z * (1.0f - t) + b.z * t, a.w * (1.0f - t) + b.w * t);
}

/* Which table points a ramp lookup blends and how. The host reads the
 * points from an array, the kernel from the node program; both go through
 * rgb_ramp_pick and rgb_ramp_apply so that they agree bit for bit. */
typedef struct RampPick {
  /* 0: point a; 1: a * (1 - t) + b * t; 2: a + (a - b) * t * k, the end
   * slope continued. */
  int kind;
  int a;
  int b;
  float t;
  float k;
} RampPick;

/* n evenly spaced points over [0, 1]. Extrapolation continues the end
 * slopes and needs two points; a one-point table is constant. */
KDEVICE void rgb_ramp_pick(RampPick *p, int n, float x, int interpolate, int extrapolate)
{
  kernel_assert(n > 0);
  p->kind = 0;
  p->a = 0;
  p->b = 0;
  p->t = 0.0f;
  p->k = 0.0f;
  if (extrapolate && n > 1 && (x < 0.0f || x > 1.0f || is_nan_float(x))) {
    p->kind = 2;
    p->k = (float)(n - 1);
    if (x > 1.0f) {
      p->a = n - 1;
      p->b = n - 2;
      p->t = x - 1.0f;
    }
    else {
      p->a = 0;
      p->b = 1;
      p->t = -x;
    }
    return;
  }
  x = saturate_float(x);
  const float f = x * (float)(n - 1);
  int i = float_to_int_trunc(f);
  if (i < 0) {
    i = 0;
  }
  if (i > n - 1) {
    i = n - 1;
  }
  p->a = i;
  p->b = i;
  const float t = f - (float)i;
  if (interpolate && t > 0.0f) {
    p->kind = 1;
    p->b = i + 1;
    p->t = t;
  }
}

KDEVICE float4 rgb_ramp_apply(const RampPick *p, float4 a, float4 b)
{
  if (p->kind == 1) {
    return svm_lerp_float4(a, b, p->t);
  }
  if (p->kind == 2) {
    const float4 dy = make_float4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
    return make_float4(a.x + dy.x * p->t * p->k, a.y + dy.y * p->t * p->k,
                       a.z + dy.z * p->t * p->k, a.w + dy.w * p->t * p->k);
  }
  return a;
}

#ifndef __KERNEL_OPENCL__
/* The host's form over a table in memory (OpenCL C has no pointer that
 * could be private here and global in the kernel). */
KDEVICE float4 rgb_ramp_lookup(const float4 *table, int n, float x, int interpolate,
                               int extrapolate)
{
  RampPick p;
  rgb_ramp_pick(&p, n, x, interpolate, extrapolate);
  return rgb_ramp_apply(&p, table[p.a], table[p.b]);
}
#endif

/* Where a curves node looks component c up: the input over [min_x, max_x].
 * An empty range is a step at min_x; a NaN input stays NaN, which the
 * lookup takes as below the range. */
KDEVICE float svm_curves_x(float c, float min_x, float max_x)
{
  if (!(max_x - min_x != 0.0f)) {
    if (is_nan_float(c)) {
      return c;
    }
    return (c < min_x) ? 0.0f : 1.0f;
  }
  const float scale = 1.0f / (max_x - min_x);
  return (c - min_x) * scale;
}

/* The looked-up value blended with the input by fac (not clamped). */
KDEVICE float svm_curves_blend(float c, float v, float fac)
{
  return c * (1.0f - fac) + v * fac;
}

#ifndef __KERNEL_OPENCL__
/* Each component through its own curve over [min_x, max_x], blended with
 * the input by fac. */
KDEVICE float3 svm_curves(const float4 *table, int n, float min_x, float max_x, float fac,
                          float3 c)
{
  const float4 rx = rgb_ramp_lookup(table, n, svm_curves_x(c.x, min_x, max_x), 1, 1);
  const float4 ry = rgb_ramp_lookup(table, n, svm_curves_x(c.y, min_x, max_x), 1, 1);
  const float4 rz = rgb_ramp_lookup(table, n, svm_curves_x(c.z, min_x, max_x), 1, 1);
  return make_float3(svm_curves_blend(c.x, rx.x, fac), svm_curves_blend(c.y, ry.y, fac),
                     svm_curves_blend(c.z, rz.z, fac));
}
#endif

/* ---- Blackbody ------------------------------------------------------- */

/* Colour of a blackbody at t kelvin: a piecewise fit, neither normalised nor
 * clamped. Below 965 K, and for NaN, the fit's red end. */
KDEVICE float3 blackbody_to_rgb(float t)
{
  float u;
  if (t >= 12000.0f) {
    return make_float3(0.8262701f, 0.9944785f, 1.5662602f);
  }
  if (!(t >= 965.0f)) {
    return make_float3(4.7036691f, 0.0f, 0.0f);
  }
  u = 1.0f / t;
  if (t >= 6365.0f) {
    return make_float3(3787.657f * u + 9.3602639e-6f * t + 0.39899585f,
                       1.0909046f - (500.27951f * u + 4.5974539e-6f * t),
                       ((6.7259593e-13f * t - 2.7305999e-8f) * t + 4.2406854e-4f) * t - 0.7522043f);
  }
  if (t >= 3315.0f) {
    return make_float3(4601.2476f * u + 2.8972761e-5f * t + 0.14800131f,
                       1.3065611f - (2.1891337e-5f * t + 1181.3445f * u),
                       ((-1.5507871e-8f - 2.2246343e-13f * t) * t + 3.8167517e-4f) * t - 0.73064601f);
  }
  if (t >= 1902.0f) {
    return make_float3(4668.498f * u + 2.8565502e-5f * t + 0.12907538f,
                       1.440027f - (4.017309e-5f * t + 1425.4611f * u),
                       ((1.7943586e-7f - 2.0252461e-11f * t) * t - 2.6056188e-4f) * t - 0.014176114f);
  }
  if (t >= 1449.0f) {
    return make_float3(4106.7144f * u - 8.6194996e-5f * t + 0.64142376f,
                       2.5624542e-5f * t - 1220.7548f * u + 1.2075342f, 0.0f);
  }
  if (t >= 1167.0f) {
    return make_float3(3377.6362f * u - 4.3458169e-4f * t + 1.6484331f,
                       1.2918979e-4f * t - 1004.0236f * u + 0.90818155f, 0.0f);
  }
  return make_float3(2524.3225f * u - 1.0618585e-3f * t + 3.1106753f,
                     3.1567962e-4f * t - 750.34302f * u + 0.47346452f, 0.0f);
}

#endif /* KERNEL_SVM_SVM_MATH_UTIL_H */
