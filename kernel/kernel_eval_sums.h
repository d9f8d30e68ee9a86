/*
 * Gathers closure contributions either into slot 0 alone or into one slot per class, depending on
 * the split flag handed to bsdf_eval_start. That call must come first, since it stores the flag by
 * which adding, testing and scaling later decide which slots are live. All of them work in place
 * on the caller's struct.
 */
#ifndef KERNEL_KERNEL_EVAL_SUMS_H
#define KERNEL_KERNEL_EVAL_SUMS_H

/* The response of a shading point's closures toward one direction: one sum,
 * or one per closure class when the film keeps light passes. */

#include "kernel_math.h"
#include "closure/closure_class.h"

typedef enum EvalSlot {
  EVAL_DIFFUSE = 0,
  EVAL_GLOSSY = 1,
  EVAL_TRANSMISSION = 2,
  EVAL_TRANSPARENT = 3,
  EVAL_SUBSURFACE = 4,
  EVAL_VOLUME = 5,
  EVAL_SLOT_COUNT = 6
} EvalSlot;

typedef struct ClosureEvalSums {
  int split_by_class;
  float3 value[EVAL_SLOT_COUNT];
} ClosureEvalSums;

/* -1: the kind has no slot. The transparent slot only takes a start. */
KDEVICE int eval_slot_of_kind(int kind)
{
  switch (closure_kind_class(kind)) {
    case CLOSURE_CLASS_DIFFUSE:
      return EVAL_DIFFUSE;
    case CLOSURE_CLASS_GLOSSY:
      return EVAL_GLOSSY;
    case CLOSURE_CLASS_TRANSMISSION:
      return EVAL_TRANSMISSION;
    case CLOSURE_CLASS_SUBSURFACE_DIFFUSE:
      return EVAL_SUBSURFACE;
    case CLOSURE_CLASS_TRANSPARENT:
      return EVAL_TRANSPARENT;
    case CLOSURE_CLASS_SCATTER:
      return EVAL_VOLUME;
    default:
      return -1;
  }
}

KDEVICE void bsdf_eval_start(ClosureEvalSums *eval, int kind, float3 value, int split)
{
  eval->split_by_class = split;
  /* Slots 1 to 5 stay unwritten in this mode, so code that reads value directly has to check
     split_by_class first. */
  if (!split) {
    eval->value[EVAL_DIFFUSE] = value;
    return;
  }
  for (int i = 0; i < EVAL_SLOT_COUNT; i++)
    eval->value[i] = make_float3(0.0f, 0.0f, 0.0f);
  int slot = eval_slot_of_kind(kind);
  /* A kind without a slot still leaves six zeroed slots, ready for later adds. */
  if (slot >= 0)
    eval->value[slot] = value;
}

KDEVICE void bsdf_eval_add(ClosureEvalSums *eval, int kind, float3 value)
{
  int slot = eval->split_by_class ? eval_slot_of_kind(kind) : EVAL_DIFFUSE;
  /* Unsplit sums never stop here: slot is then EVAL_DIFFUSE, so even a transparent kind is added. */
  if (slot < 0 || slot == EVAL_TRANSPARENT)
    return;
  eval->value[slot] = add_float3(eval->value[slot], value);
}

KDEVICE bool bsdf_eval_is_empty(const ClosureEvalSums *eval)
{
  /* Unsplit sums hold defined data in slot 0 only. A NaN channel compares unequal to zero and
     counts as non-empty. */
  int n = eval->split_by_class ? EVAL_SLOT_COUNT : 1;
  for (int i = 0; i < n; i++) {
    float3 v = eval->value[i];
    if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f)
      return false;
  }
  return true;
}

/* The transparent slot is never scaled. */
KDEVICE void bsdf_eval_scale(ClosureEvalSums *eval, float3 f)
{
  eval->value[EVAL_DIFFUSE] = mul_float3(eval->value[EVAL_DIFFUSE], f);
  if (!eval->split_by_class)
    return;
  for (int i = 1; i < EVAL_SLOT_COUNT; i++) {
    if (i != EVAL_TRANSPARENT)
      eval->value[i] = mul_float3(eval->value[i], f);
  }
}

#endif /* KERNEL_KERNEL_EVAL_SUMS_H */
