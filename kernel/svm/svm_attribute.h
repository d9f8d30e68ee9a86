#ifndef KERNEL_SVM_SVM_ATTRIBUTE_H
#define KERNEL_SVM_SVM_ATTRIBUTE_H

/* Attribute nodes: a named or standard attribute at the shading point as a
 * float or a float3, and inside bump sub-programs the same shifted by one
 * screen-space differential. */

#include "../geom/geom_attribute.h"
#include "../geom/geom_primitive.h"
#include "svm_stack.h"

#define NODE_ATTR_FLOAT 0
#define NODE_ATTR_FLOAT3 1

/* A missing attribute reads through element 0, which every reader gives as
 * zero. */
KDEVICE AttributeLookup svm_node_attr_init(const KernelContext *kg, const ShadingPoint *sd,
                                           uint4 node, uint *type, uint *out_offset)
{
  AttributeLookup desc = lookup_attribute(kg, sd, node.y);
  *type = node.w;
  *out_offset = node.z;
  if (desc.offset == -1) {
    desc.element = ELEMENT_NONE;
    desc.type = (int)node.w;
    desc.flags = 0;
    desc.offset = 0;
  }
  return desc;
}

/* 0: the value; 1 and 2: the value plus its x or y differential. */
KDEVICE void svm_node_attr_shifted(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node,
                                   int shift)
{
  uint type, out_offset;
  AttributeLookup desc = svm_node_attr_init(kg, sd, node, &type, &out_offset);
  /* A float output reads every non-float type as float3; a float3 output
   * only float3 attributes. */
  bool read3 = type == NODE_ATTR_FLOAT ? desc.type != NODE_ATTR_FLOAT : desc.type == NODE_ATTR_FLOAT3;
  if (read3) {
    float3 dx, dy;
    float3 v = attribute_float3_at_point(kg, sd, &desc, &dx, &dy);
    if (shift == 1) {
      v = add_float3(dx, v);
    }
    else if (shift == 2) {
      v = add_float3(dy, v);
    }
    if (type == NODE_ATTR_FLOAT) {
      svm_stack_write_float(stack, out_offset, svm_vector_average(v));
    }
    else {
      svm_stack_write_float3(stack, out_offset, v);
    }
  }
  else {
    float dx, dy;
    float f = attribute_float_at_point(kg, sd, &desc, &dx, &dy);
    if (shift == 1) {
      f = dx + f;
    }
    else if (shift == 2) {
      f = dy + f;
    }
    if (type == NODE_ATTR_FLOAT) {
      svm_stack_write_float(stack, out_offset, f);
    }
    else {
      svm_stack_write_float3(stack, out_offset, make_float3(f, f, f));
    }
  }
}

KDEVICE void svm_node_attr(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node)
{
  svm_node_attr_shifted(kg, sd, stack, node, 0);
}

KDEVICE void svm_node_attr_bump_dx(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                   uint4 node)
{
  svm_node_attr_shifted(kg, sd, stack, node, 1);
}

KDEVICE void svm_node_attr_bump_dy(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                   uint4 node)
{
  svm_node_attr_shifted(kg, sd, stack, node, 2);
}

#endif /* KERNEL_SVM_SVM_ATTRIBUTE_H */
