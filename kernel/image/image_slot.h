#ifndef KERNEL_IMAGE_IMAGE_SLOT_H
#define KERNEL_IMAGE_IMAGE_SLOT_H

/* Where an image's texels live, per target: the CPU reads its slot table,
 * OpenCL the packed arrays, CUDA its texture objects. Everything above this header
 * sees an image only as an ImageView and decoded texels. */

#include "../kernel_math.h"

/* Pixel kinds, numbered as the image manager numbers them. */
#define IMAGE_KIND_FLOAT4 0
#define IMAGE_KIND_BYTE4 1
#define IMAGE_KIND_HALF4 2
#define IMAGE_KIND_FLOAT 3
#define IMAGE_KIND_BYTE 4
#define IMAGE_KIND_HALF 5

/* Values of a slot's interpolation and extension settings. */
#define IMAGE_INTERPOLATION_LINEAR 0
#define IMAGE_INTERPOLATION_CLOSEST 1
#define IMAGE_INTERPOLATION_CUBIC 2
#define IMAGE_EXTENSION_REPEAT 0
#define IMAGE_EXTENSION_EXTEND 1
#define IMAGE_EXTENSION_CLIP 2

/* Bits of a "__tex_image_packed_info" entry's flags word. */
#define IMAGE_PACKED_CLOSEST 1
#define IMAGE_PACKED_REPEAT 2
#define IMAGE_PACKED_EXTEND 4
#define IMAGE_PACKED_CLIP 8

/* The ids from which the byte4 images start (every id below is float4). */
#define IMAGE_ID_BYTE4_FIRST 1024

typedef struct ImageView {
  int kind;
  int width;
  int height;
  int depth;
  int interpolation;
  int extension;
#if defined(__KERNEL_OPENCL__)
  /* Element offset in the kind's packed array. */
  int offset;
#else
  const void *data;
#endif
} ImageView;

KDEVICE float byte_to_unit(uchar b)
{
  return (float)b * 0.003921569f;
}

#if defined(__KERNEL_OPENCL__)

/* Packed ids: float4 from 0, byte4 from 1024, float from 2048, byte from
 * 3072; half kinds are not packed. A free slot's entry is all zero. */
KDEVICE bool image_view(const KernelContext *kg, int id, ImageView *view)
{
  uint4 info = kernel_fetch(kg, __tex_image_packed_info, id);
  uint flags = info.w;
  if (info.x == 0u || info.y == 0u) {
    return false;
  }
  view->kind = id < 1024 ? IMAGE_KIND_FLOAT4 :
               (id < 2048 ? IMAGE_KIND_BYTE4 : (id < 3072 ? IMAGE_KIND_FLOAT : IMAGE_KIND_BYTE));
  view->width = (int)info.x;
  view->height = (int)info.y;
  view->depth = 1;
  /* The flags keep closest or not: every other setting filters linearly
   * here. */
  view->interpolation = (flags & IMAGE_PACKED_CLOSEST) ? IMAGE_INTERPOLATION_CLOSEST :
                                                         IMAGE_INTERPOLATION_LINEAR;
  view->extension = (flags & IMAGE_PACKED_REPEAT) ? IMAGE_EXTENSION_REPEAT :
                    ((flags & IMAGE_PACKED_EXTEND) ? IMAGE_EXTENSION_EXTEND :
                    ((flags & IMAGE_PACKED_CLIP) ? IMAGE_EXTENSION_CLIP : -1));
  view->offset = (int)info.z;
  return true;
}

KDEVICE float4 image_texel(const KernelContext *kg, const ImageView *view, int index)
{
  int i = view->offset + index;
  if (view->kind == IMAGE_KIND_FLOAT4) {
    return kernel_fetch(kg, __tex_image_float4_packed, i);
  }
  if (view->kind == IMAGE_KIND_BYTE4) {
    uchar4 b = kernel_fetch(kg, __tex_image_byte4_packed, i);
    return make_float4(byte_to_unit(b.x), byte_to_unit(b.y), byte_to_unit(b.z), byte_to_unit(b.w));
  }
  if (view->kind == IMAGE_KIND_FLOAT) {
    float f = kernel_fetch(kg, __tex_image_float_packed, i);
    return make_float4(f, f, f, 1.0f);
  }
  {
    float f = byte_to_unit(kernel_fetch(kg, __tex_image_byte_packed, i));
    return make_float4(f, f, f, 1.0f);
  }
}

#elif defined(__KERNEL_CUDA__)

/* Images are texture objects here, found through "__bindless_mapping" by
 * image id and filtered by the hardware (image_lookup.h): no view. */
KDEVICE bool image_view(const KernelContext *kg, int id, ImageView *view)
{
  (void)kg;
  (void)id;
  view->data = 0;
  return false;
}

/* Never reached without a view; the shared filter code still names it. */
KDEVICE float4 image_texel(const KernelContext *kg, const ImageView *view, int index)
{
  (void)kg;
  (void)view;
  (void)index;
  return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
}

#else /* CPU */

/* The slot table keeps byte4 first, then float4; the other kinds sit at
 * their own ids. */
KDEVICE bool image_view(const KernelContext *kg, int id, ImageView *view)
{
  const KernelImageSlot *slot;
  int kind;
  int index;
  if (id >= 5120) {
    kind = IMAGE_KIND_HALF;
    index = id;
  }
  else if (id >= 4096) {
    kind = IMAGE_KIND_BYTE;
    index = id;
  }
  else if (id >= 3072) {
    kind = IMAGE_KIND_FLOAT;
    index = id;
  }
  else if (id >= 2048) {
    kind = IMAGE_KIND_HALF4;
    index = id;
  }
  else if (id >= IMAGE_ID_BYTE4_FIRST) {
    kind = IMAGE_KIND_BYTE4;
    index = id - 1024;
  }
  else {
    kind = IMAGE_KIND_FLOAT4;
    index = id + 1024;
  }
  slot = &kg->images[index];
  if (slot->data == 0) {
    return false;
  }
  view->kind = kind;
  view->width = slot->width;
  view->height = slot->height;
  view->depth = slot->depth;
  view->interpolation = slot->interpolation;
  view->extension = slot->extension;
  view->data = slot->data;
  return true;
}

KDEVICE float4 image_texel(const KernelContext *kg, const ImageView *view, int index)
{
  (void)kg;
  switch (view->kind) {
    case IMAGE_KIND_FLOAT4:
      return ((const float4 *)view->data)[index];
    case IMAGE_KIND_BYTE4: {
      const uchar *b = (const uchar *)view->data + 4 * index;
      return make_float4(byte_to_unit(b[0]), byte_to_unit(b[1]), byte_to_unit(b[2]), byte_to_unit(b[3]));
    }
    case IMAGE_KIND_HALF4: {
      const ushort *h = (const ushort *)view->data + 4 * index;
      return half4_bits_to_float4(h);
    }
    case IMAGE_KIND_FLOAT: {
      float f = ((const float *)view->data)[index];
      return make_float4(f, f, f, 1.0f);
    }
    case IMAGE_KIND_BYTE: {
      float f = byte_to_unit(((const uchar *)view->data)[index]);
      return make_float4(f, f, f, 1.0f);
    }
    default: {
      float f = half_bits_to_float(((const ushort *)view->data)[index]);
      return make_float4(f, f, f, 1.0f);
    }
  }
}

#endif

#endif /* KERNEL_IMAGE_IMAGE_SLOT_H */
