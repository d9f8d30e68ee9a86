#ifndef KERNEL_KERNEL_PASSES_H
#define KERNEL_KERNEL_PASSES_H

/* Writes of a sample into its pixel of the render buffer. Sample 0 stores,
 * later samples add, so the buffer holds sums over the samples. */

#include "kernel_accumulate.h"

typedef enum FilmPassFlag {
  FILM_PASS_COMBINED = 0x1,
  FILM_PASS_DEPTH = 0x2,
  FILM_PASS_NORMAL = 0x4,
  FILM_PASS_UV = 0x8,
  FILM_PASS_OBJECT_ID = 0x10,
  FILM_PASS_MATERIAL_ID = 0x20,
  FILM_PASS_DIFFUSE_COLOR = 0x40,
  FILM_PASS_GLOSSY_COLOR = 0x80,
  FILM_PASS_TRANSMISSION_COLOR = 0x100,
  FILM_PASS_DIFFUSE_INDIRECT = 0x200,
  FILM_PASS_GLOSSY_INDIRECT = 0x400,
  FILM_PASS_TRANSMISSION_INDIRECT = 0x800,
  FILM_PASS_DIFFUSE_DIRECT = 0x1000,
  FILM_PASS_GLOSSY_DIRECT = 0x2000,
  FILM_PASS_TRANSMISSION_DIRECT = 0x4000,
  FILM_PASS_EMISSION = 0x8000,
  FILM_PASS_BACKGROUND = 0x10000,
  FILM_PASS_AO = 0x20000,
  FILM_PASS_SHADOW = 0x40000,
  FILM_PASS_MOTION = 0x80000,
  FILM_PASS_MOTION_WEIGHT = 0x100000,
  FILM_PASS_MIST = 0x200000,
  FILM_PASS_SUBSURFACE_DIRECT = 0x400000,
  FILM_PASS_SUBSURFACE_INDIRECT = 0x800000,
  FILM_PASS_SUBSURFACE_COLOR = 0x1000000,
  FILM_PASS_LIGHT = 0x2000000
} FilmPassFlag;

KDEVICE void add_pass_float(KGLOBAL float *p, int sample, float value)
{
  if (sample == 0)
    *p = value;
  else
    *p += value;
}

/* The fourth float is always written 0. */
KDEVICE void add_pass_float3(KGLOBAL float *p, int sample, float3 value)
{
  if (sample == 0) {
    p[0] = value.x;
    p[1] = value.y;
    p[2] = value.z;
  }
  else {
    p[0] += value.x;
    p[1] += value.y;
    p[2] += value.z;
  }
  p[3] = 0.0f;
}

KDEVICE void add_pass_float4(KGLOBAL float *p, int sample, float4 value)
{
  if (sample == 0) {
    p[0] = value.x;
    p[1] = value.y;
    p[2] = value.z;
    p[3] = value.w;
  }
  else {
    p[0] += value.x;
    p[1] += value.y;
    p[2] += value.z;
    p[3] += value.w;
  }
}

/* The light passes from the accumulator, after its clamp. The volume class
 * has no pass of its own: it reaches only the combined pass. */
KDEVICE void add_light_passes(const KernelContext *kg, KGLOBAL float *pixel,
                              const RadianceAccumulator *L, int sample)
{
  if (!kernel_data(kg).film.use_light_pass)
    return;
  uint passes = (uint)kernel_data(kg).film.pass_flag;

  if (passes & FILM_PASS_DIFFUSE_COLOR)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_color, sample, L->surface_color[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_COLOR)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_color, sample, L->surface_color[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_COLOR)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_transmission_color, sample, L->surface_color[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_COLOR)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_color, sample, L->surface_color[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_DIFFUSE_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_indirect, sample, L->class_indirect[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_indirect, sample, L->class_indirect[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_INDIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_transmission_indirect,
                    sample,
                    L->class_indirect[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_INDIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_indirect, sample, L->class_indirect[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_DIFFUSE_DIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_diffuse_direct, sample, L->class_direct[LIGHT_DIFFUSE]);
  if (passes & FILM_PASS_GLOSSY_DIRECT)
    add_pass_float3(pixel + kernel_data(kg).film.pass_glossy_direct, sample, L->class_direct[LIGHT_GLOSSY]);
  if (passes & FILM_PASS_TRANSMISSION_DIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_transmission_direct, sample, L->class_direct[LIGHT_TRANSMISSION]);
  if (passes & FILM_PASS_SUBSURFACE_DIRECT)
    add_pass_float3(
        pixel + kernel_data(kg).film.pass_subsurface_direct, sample, L->class_direct[LIGHT_SUBSURFACE]);
  if (passes & FILM_PASS_EMISSION)
    add_pass_float3(pixel + kernel_data(kg).film.pass_emission, sample, L->primary);
  if (passes & FILM_PASS_BACKGROUND)
    add_pass_float3(pixel + kernel_data(kg).film.pass_background, sample, L->environment);
  if (passes & FILM_PASS_AO)
    add_pass_float3(pixel + kernel_data(kg).film.pass_ao, sample, L->occlusion);
  if (passes & FILM_PASS_SHADOW) {
    /* The fourth float sums the weights, by which the film divides. */
    float4 shadow = L->shadow_sum;
    shadow.w = kernel_data(kg).film.shadow_pass_scale;
    add_pass_float4(pixel + kernel_data(kg).film.pass_shadow, sample, shadow);
  }
  if (passes & FILM_PASS_MIST)
    add_pass_float(pixel + kernel_data(kg).film.pass_mist, sample, 1.0f - L->mist_visibility);
}

#endif /* KERNEL_KERNEL_PASSES_H */
