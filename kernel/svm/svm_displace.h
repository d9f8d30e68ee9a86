#ifndef KERNEL_SVM_SVM_DISPLACE_H
#define KERNEL_SVM_SVM_DISPLACE_H

/* Bump mapping from three height samples, and displacement of the shading
 * point along its normal. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* Surface-gradient bump mapping of unparametrized surfaces (Mikkelsen
 * 2010). y: normal, "Distance", invert flag, object-space flag; z:
 * "SampleCenter", "SampleX", "SampleY", "Strength"; w: output normal. */
KDEVICE void svm_node_set_bump(const KernelContext *kg, ShadingPoint *sd, float *stack,
                               uint4 node)
{
  (void)kg;
  uint normal_offset, distance_offset, invert, object_space;
  uint center_offset, dx_offset, dy_offset, strength_offset;
  svm_unpack_offsets(node.y, &normal_offset, &distance_offset, &invert, &object_space);
  svm_unpack_offsets(node.z, &center_offset, &dx_offset, &dy_offset, &strength_offset);

  float3 n_in = svm_operand_used(normal_offset) ? svm_stack_read_float3(stack, normal_offset)
                                                : sd->N;
  float3 n = n_in;
  float3 dPdx = sd->dP.dx;
  float3 dPdy = sd->dP.dy;
  if (object_space) {
    n = normalized(transform_direction_by_transpose(&sd->object_to_world, n));
    dPdx = transform_direction(&sd->world_to_object, dPdx);
    dPdy = transform_direction(&sd->world_to_object, dPdy);
  }

  float center = svm_stack_read_float(stack, center_offset);
  float dHdx = svm_stack_read_float(stack, dx_offset) - center;
  float dHdy = svm_stack_read_float(stack, dy_offset) - center;

  float3 Rx = cross_float3(dPdy, n);
  float3 Ry = cross_float3(n, dPdx);
  float det = dot_float3(dPdx, Rx);
  float3 surfgrad = add_float3(scale_float3(Rx, dHdx), scale_float3(Ry, dHdy));
  float absdet = fabsf(det);

  float strength = svm_stack_read_float(stack, strength_offset);
  strength = (strength > 0.0f) ? strength : 0.0f;
  float distance = svm_stack_read_float(stack, distance_offset);
  if (invert) {
    distance = -distance;
  }
  float s = (det >= 0.0f) ? 1.0f : -1.0f;

  float3 nm;
  float3 v = sub_float3(scale_float3(n, absdet), scale_float3(surfgrad, s * distance));
  float l2 = len_squared_float3(v);
  if (l2 > 0.0f) {
    float3 nb = scale_float3(v, 1.0f / sqrtf(l2));
    float3 w = add_float3(scale_float3(nb, strength), scale_float3(n, 1.0f - strength));
    nm = scale_float3(w, 1.0f / sqrtf(len_squared_float3(w)));
    if (object_space) {
      nm = normalized(transform_direction_by_transpose(&sd->world_to_object, nm));
    }
  }
  else {
    /* Zero position differentials (background and displacement points,
     * texels without UV differentials) leave nothing to tilt by. */
    nm = safe_normalize_float3(n_in);
  }
  svm_stack_write_float3(stack, node.w, nm);
}

/* A tenth of the height along the normal, in object space. */
KDEVICE void svm_node_set_displacement(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                       uint height_offset)
{
  (void)kg;
  float3 d = safe_normalize_float3(transform_direction_by_transpose(&sd->object_to_world, sd->N));
  float h = svm_stack_read_float(stack, height_offset) * 0.1f;
  sd->P = add_float3(sd->P, transform_direction(&sd->object_to_world, scale_float3(d, h)));
}

#endif /* KERNEL_SVM_SVM_DISPLACE_H */
