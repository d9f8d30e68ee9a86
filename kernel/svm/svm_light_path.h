#ifndef KERNEL_SVM_SVM_LIGHT_PATH_H
#define KERNEL_SVM_SVM_LIGHT_PATH_H

/* What kind of ray reached the shading point, and the falloff of a light's
 * strength with the distance the ray travelled. */

#include "../kernel_path_state.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE float svm_ray_flag(int path_flag, int bits)
{
  return (path_flag & bits) ? 1.0f : 0.0f;
}

/* state is null for evaluations outside a path; its counters then read as
 * 0. */
KDEVICE void svm_node_light_path(ShadingPoint *sd, const BounceState *state, float *stack,
                                 uint type, uint out_offset, int path_flag)
{
  float info = 0.0f;
  switch (type) {
    case 0:
      info = svm_ray_flag(path_flag, RKF_CAMERA);
      break;
    case 1:
      info = svm_ray_flag(path_flag, RKF_SHADOW);
      break;
    case 2:
      info = svm_ray_flag(path_flag, RKF_DIFFUSE);
      break;
    case 3:
      info = svm_ray_flag(path_flag, RKF_GLOSSY);
      break;
    case 4:
      info = svm_ray_flag(path_flag, RKF_SINGULAR);
      break;
    case 5:
      info = svm_ray_flag(path_flag, RKF_REFLECT);
      break;
    case 6:
      info = svm_ray_flag(path_flag, RKF_TRANSMIT);
      break;
    case 7:
      info = svm_ray_flag(path_flag, RKF_VOLUME_SCATTER);
      break;
    case 8:
      info = (sd->flags & SHADING_FLAG_BACKFACING) ? 1.0f : 0.0f;
      break;
    case 9:
      info = sd->ray_length;
      break;
    case 10:
      info = state ? (float)state->bounces : 0.0f;
      break;
    case 11:
      info = state ? (float)state->transparent_bounces : 0.0f;
      break;
    case 12:
      info = state ? (float)state->transmission_bounces : 0.0f;
      break;
    default:
      break;
  }
  svm_stack_write_float(stack, out_offset, info);
}

/* {64, kind, strength | smooth << 8 | out << 16, -}; kind 0 quadratic, 1
 * linear, 2 constant. */
KDEVICE void svm_node_light_falloff(ShadingPoint *sd, float *stack, uint4 node)
{
  uint strength_offset, smooth_offset, out_offset;
  svm_unpack_offsets(node.z, &strength_offset, &smooth_offset, &out_offset, 0);
  float strength = svm_stack_read_float(stack, strength_offset);
  float smooth = svm_stack_read_float(stack, smooth_offset);
  float l = sd->ray_length;
  float l2 = l * l;
  if (node.y == 1u) {
    strength *= l;
  }
  else if (node.y == 2u) {
    strength *= l2;
  }
  /* Finite: an infinite or NaN l * l skips the smoothing. */
  if (smooth > 0.0f && l2 - l2 == 0.0f) {
    strength = strength * l2 / (l2 + smooth);
  }
  svm_stack_write_float(stack, out_offset, strength);
}

#endif /* KERNEL_SVM_SVM_LIGHT_PATH_H */
