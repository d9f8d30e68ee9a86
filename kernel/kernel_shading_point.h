#ifndef KERNEL_KERNEL_SHADING_POINT_H
#define KERNEL_KERNEL_SHADING_POINT_H

/* The point being shaded and its closure store. Closures fill slots from
 * the bottom, extra closure data whole slots from the top, so consumers
 * walk closures as a flat array. */

#include "kernel_math.h"

#ifndef __MAX_CLOSURE__
#define __MAX_CLOSURE__ 64
#endif

typedef enum ShadingFlag {
  SHADING_FLAG_BACKFACING = 0x1,
  SHADING_FLAG_EMISSION = 0x2,
  SHADING_FLAG_BSDF = 0x4,
  SHADING_FLAG_BSDF_EVAL = 0x8,
  SHADING_FLAG_SUBSURFACE = 0x10,
  SHADING_FLAG_HOLDOUT = 0x20,
  SHADING_FLAG_ABSORPTION = 0x40,
  SHADING_FLAG_SCATTER = 0x80,
  SHADING_FLAG_AO = 0x100,
  SHADING_FLAG_TRANSPARENT = 0x200,
  SHADING_FLAG_NEEDS_LCG = 0x400
} ShadingFlag;

/* Bits of a closure sample's result. */
typedef enum ClosureLabel {
  LABEL_NONE = 0,
  LABEL_TRANSMIT = 1,
  LABEL_REFLECT = 2,
  LABEL_DIFFUSE = 4,
  LABEL_GLOSSY = 8,
  LABEL_SINGULAR = 16,
  LABEL_TRANSPARENT = 32,
  LABEL_VOLUME_SCATTER = 64
} ClosureLabel;

typedef struct ShadingPoint {
  float3 P;
  float3 N;
  float3 Ng;
  float3 I;
  int shader;
  int flags;
  int primitive;
  int primitive_type;
  float u;
  float v;
  int object;
  float time;
  float ray_length;
  Differential3 dP;
  Differential3 dI;
  Differential du;
  Differential dv;
  float3 dPdu;
  float3 dPdv;
  KernelTransform object_to_world;
  KernelTransform world_to_object;
  ClosureRecord closures[__MAX_CLOSURE__];
  int closure_count;
  int extra_slots;
  float closure_pick;
  float3 closure_weight;
  uint lcg_state;
  float3 ray_origin;
  float3 ray_origin_dx;
  float3 ray_origin_dy;
} ShadingPoint;

/* -1: the store is full or the closure is not worth keeping. */
#define CLOSURE_NONE_SLOT (-1)

KDEVICE int closure_alloc(ShadingPoint *sd, int type, float3 weight)
{
  if (sd->closure_count + sd->extra_slots >= __MAX_CLOSURE__)
    return CLOSURE_NONE_SLOT;
  int slot = sd->closure_count;
  sd->closures[slot].type = type;
  sd->closures[slot].weight = weight;
  sd->closure_count++;
  return slot;
}

/* Reserves whole slots at the top for the closure appended last; on failure
 * that closure is dropped and its slot counts as reserved instead. */
KDEVICE int closure_alloc_extra(ShadingPoint *sd, int size)
{
  int n = (int)(((uint)size + 79u) / 80u);
  if (sd->closure_count + sd->extra_slots + n <= __MAX_CLOSURE__) {
    sd->extra_slots += n;
    return __MAX_CLOSURE__ - sd->extra_slots;
  }
  sd->closure_count--;
  sd->extra_slots++;
  return CLOSURE_NONE_SLOT;
}

/* The record size is not needed: every kind fits one slot. */
KDEVICE int bsdf_alloc(ShadingPoint *sd, int size, float3 weight)
{
  (void)size;
  if (sd->closure_count + sd->extra_slots >= __MAX_CLOSURE__)
    return CLOSURE_NONE_SLOT;
  int slot = sd->closure_count;
  ClosureRecord *sc = &sd->closures[slot];
  sc->weight = weight;
  sc->type = 0;
  sd->closure_count++;
  float sample_weight = fabsf((weight.x + weight.y + weight.z) * 0.33333334f);
  /* A NaN weight must not reach the pick sums, which take every counted
   * slot below kind 32. */
  sc->sample_weight = (sample_weight == sample_weight) ? sample_weight : 0.0f;
  return (sample_weight >= 1e-5f) ? slot : CLOSURE_NONE_SLOT;
}

/* Kind parameters by byte position in the 80-byte slot (24..76). */
#define CLOSURE_PARAM_INDEX(pos) (((pos) - 24) / 4)

KDEVICE float closure_param_float(const ClosureRecord *sc, int pos)
{
  return sc->param[CLOSURE_PARAM_INDEX(pos)];
}

KDEVICE void closure_set_param_float(ClosureRecord *sc, int pos, float f)
{
  sc->param[CLOSURE_PARAM_INDEX(pos)] = f;
}

KDEVICE int closure_param_int(const ClosureRecord *sc, int pos)
{
  return float_as_bits(sc->param[CLOSURE_PARAM_INDEX(pos)]);
}

KDEVICE void closure_set_param_int(ClosureRecord *sc, int pos, int i)
{
  sc->param[CLOSURE_PARAM_INDEX(pos)] = bits_as_float(i);
}

/* float3 parameters sit at 16-byte positions (32, 48, 64); their fourth
 * lane is not stored. */
KDEVICE float3 closure_param_float3(const ClosureRecord *sc, int pos)
{
  int i = CLOSURE_PARAM_INDEX(pos);
  return make_float3(sc->param[i], sc->param[i + 1], sc->param[i + 2]);
}

KDEVICE void closure_set_param_float3(ClosureRecord *sc, int pos, float3 v)
{
  int i = CLOSURE_PARAM_INDEX(pos);
  sc->param[i] = v.x;
  sc->param[i + 1] = v.y;
  sc->param[i + 2] = v.z;
}

#endif /* KERNEL_KERNEL_SHADING_POINT_H */
