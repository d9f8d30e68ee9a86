#ifndef KERNEL_IMAGE_IMAGE_LOOKUP_H
#define KERNEL_IMAGE_IMAGE_LOOKUP_H

/* 2D and 3D lookups of the image slots: per axis the taps and weights of
 * closest, linear or cubic B-spline filtering, wrapped or clamped into the
 * image, then the weighted texels. Every tap index lands inside the image
 * whatever the coordinate, NaN and infinities included. */

#include "image_slot.h"

/* Taps and weights along one axis; closest uses tap 0 alone, linear taps
 * 0 and 1, cubic all four. */
typedef struct ImageAxis {
  int tap[4];
  float weight[4];
} ImageAxis;

#define IMAGE_MODE_CLOSEST 0
#define IMAGE_MODE_LINEAR 1
#define IMAGE_MODE_CUBIC 2

KDEVICE int image_mode(int interpolation)
{
  if (interpolation == IMAGE_INTERPOLATION_CLOSEST) {
    return IMAGE_MODE_CLOSEST;
  }
  return interpolation == IMAGE_INTERPOLATION_LINEAR ? IMAGE_MODE_LINEAR : IMAGE_MODE_CUBIC;
}

/* Remainder with the divisor's sign, for n >= 1. */
KDEVICE int image_wrap(int i, int n)
{
  int r = i % n;
  return r < 0 ? r + n : r;
}

/* Beyond 2^24 texels a float has no fraction left, and the clamp keeps the
 * integer part and its neighbours inside the int range (NaN ends at the
 * low end). */
KDEVICE float image_clamp_position(float s)
{
  return !(s > -16777216.0f) ? -16777216.0f : (s < 16777216.0f ? s : 16777216.0f);
}

KDEVICE void image_axis(ImageAxis *axis, float coordinate, int size, int mode, int repeat)
{
  float s = (float)size * coordinate;
  int i;
  float t;
  int k;
  int count = mode == IMAGE_MODE_CLOSEST ? 1 : (mode == IMAGE_MODE_LINEAR ? 2 : 4);
  int first = mode == IMAGE_MODE_CUBIC ? -1 : 0;
  if (mode != IMAGE_MODE_CLOSEST) {
    s = s - 0.5f;
  }
  s = image_clamp_position(s);
  /* Truncation, one lower below zero: at a negative whole number this
   * gives t = 1, which filters like the true floor. */
  i = truncate_to_int(s);
  if (s < 0.0f) {
    i = i - 1;
  }
  t = s - (float)i;
  if (mode == IMAGE_MODE_CLOSEST) {
    axis->weight[0] = 1.0f;
  }
  else if (mode == IMAGE_MODE_LINEAR) {
    axis->weight[0] = 1.0f - t;
    axis->weight[1] = t;
  }
  else {
    axis->weight[0] = ((0.5f - t * 0.16666667f) * t - 0.5f) * t + 0.16666667f;
    axis->weight[1] = (t * 0.5f - 1.0f) * t * t + 0.6666667f;
    axis->weight[2] = ((0.5f - t * 0.5f) * t + 0.5f) * t + 0.16666667f;
    axis->weight[3] = (t * 0.16666667f) * t * t;
  }
  if (repeat) {
    int r = image_wrap(i, size);
    for (k = 0; k < count; k++) {
      axis->tap[k] = image_wrap(r + first + k, size);
    }
  }
  else {
    for (k = 0; k < count; k++) {
      axis->tap[k] = clamp_int(i + first + k, 0, size - 1);
    }
  }
}

KDEVICE bool image_outside_unit(float c)
{
  return !(c >= 0.0f && c <= 1.0f);
}

KDEVICE int image_axis_count(int mode)
{
  return mode == IMAGE_MODE_CLOSEST ? 1 : (mode == IMAGE_MODE_LINEAR ? 2 : 4);
}

KDEVICE float4 image_madd(float4 sum, float4 texel, float w)
{
  return make_float4(sum.x + texel.x * w, sum.y + texel.y * w, sum.z + texel.z * w, sum.w + texel.w * w);
}

/* The weighted sum over one row of x taps. */
KDEVICE float4 image_row(const KernelContext *kg, const ImageView *view, const ImageAxis *ax, int n,
                         int row_start)
{
  float4 sum = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  int k;
  for (k = 0; k < n; k++) {
    sum = image_madd(sum, image_texel(kg, view, row_start + ax->tap[k]), ax->weight[k]);
  }
  return sum;
}

/* Linear weighs each tap with the product of its axis weights; cubic sums
 * rows by the x weights, then rows by the y weights, then slices. */
KDEVICE float4 image_filter(const KernelContext *kg, const ImageView *view, int mode, float x, float y,
                            float z, int use_z)
{
  ImageAxis ax, ay, az;
  int repeat = view->extension == IMAGE_EXTENSION_REPEAT;
  int n = image_axis_count(mode);
  int nz = use_z ? n : 1;
  int j, l, k;
  float4 result = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  image_axis(&ax, x, view->width, mode, repeat);
  image_axis(&ay, y, view->height, mode, repeat);
  if (use_z) {
    image_axis(&az, z, view->depth, mode, repeat);
  }
  else {
    az.tap[0] = 0;
    az.weight[0] = 1.0f;
  }
  if (mode == IMAGE_MODE_CUBIC) {
    for (l = 0; l < nz; l++) {
      float4 slice = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
      for (j = 0; j < n; j++) {
        int row = view->width * (view->height * az.tap[l] + ay.tap[j]);
        slice = image_madd(slice, image_row(kg, view, &ax, n, row), ay.weight[j]);
      }
      if (!use_z) {
        return slice;
      }
      result = image_madd(result, slice, az.weight[l]);
    }
    return result;
  }
  for (l = 0; l < nz; l++) {
    for (j = 0; j < n; j++) {
      int row = view->width * (view->height * az.tap[l] + ay.tap[j]);
      for (k = 0; k < n; k++) {
        float w = use_z ? ax.weight[k] * ay.weight[j] * az.weight[l] : ax.weight[k] * ay.weight[j];
        result = image_madd(result, image_texel(kg, view, row + ax.tap[k]), w);
      }
    }
  }
  return result;
}

KDEVICE float4 image_lookup(const KernelContext *kg, const ImageView *view, int interpolation, float x,
                            float y, float z, int use_z)
{
  if (view->extension == IMAGE_EXTENSION_CLIP) {
    if (image_outside_unit(x) || image_outside_unit(y) || (use_z && image_outside_unit(z))) {
      return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
  }
  else if (view->extension != IMAGE_EXTENSION_REPEAT && view->extension != IMAGE_EXTENSION_EXTEND) {
    return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  return image_filter(kg, view, image_mode(interpolation), x, y, z, use_z);
}

#if defined(__KERNEL_CUDA__)

/* The texture object's own filter (closest, or linear for every other
 * interpolation, as on OpenCL's packed path) and address mode (the
 * extension) apply; one-channel kinds read as grey with alpha 1. A free id
 * reads as zero. */
KDEVICE float4 image_lookup_object(int id, float x, float y, float z, int use_z)
{
  unsigned int object = __bindless_mapping != 0 ? __bindless_mapping[id] : 0u;
  if (object == 0u) {
    return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  if (id >= 3072) {
    float f = use_z ? cuda_texture_3d_float(object, x, y, z) : cuda_texture_2d_float(object, x, y);
    return make_float4(f, f, f, 1.0f);
  }
  return use_z ? cuda_texture_3d_float4(object, x, y, z) : cuda_texture_2d_float4(object, x, y);
}

KDEVICE float4 image_lookup_2d(const KernelContext *kg, int id, float x, float y)
{
  (void)kg;
  return image_lookup_object(id, x, y, 0.0f, 0);
}

KDEVICE float4 image_lookup_3d(const KernelContext *kg, int id, float x, float y, float z)
{
  (void)kg;
  return image_lookup_object(id, x, y, z, 1);
}

/* The object's filter is fixed when it is made, so the asked-for
 * interpolation cannot replace it here. */
KDEVICE float4 image_lookup_3d_interp(const KernelContext *kg, int id, float x, float y, float z,
                                      int interpolation)
{
  (void)kg;
  (void)interpolation;
  return image_lookup_object(id, x, y, z, 1);
}

#else

KDEVICE float4 image_lookup_2d(const KernelContext *kg, int id, float x, float y)
{
  ImageView view;
  if (!image_view(kg, id, &view)) {
    return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  return image_lookup(kg, &view, view.interpolation, x, y, 0.0f, 0);
}

KDEVICE float4 image_lookup_3d(const KernelContext *kg, int id, float x, float y, float z)
{
  ImageView view;
  if (!image_view(kg, id, &view)) {
    return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  return image_lookup(kg, &view, view.interpolation, x, y, z, 1);
}

/* The slot's own interpolation is ignored; its extension still holds. */
KDEVICE float4 image_lookup_3d_interp(const KernelContext *kg, int id, float x, float y, float z,
                                      int interpolation)
{
  ImageView view;
  if (!image_view(kg, id, &view)) {
    return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  return image_lookup(kg, &view, interpolation, x, y, z, 1);
}

#endif

#endif /* KERNEL_IMAGE_IMAGE_LOOKUP_H */
