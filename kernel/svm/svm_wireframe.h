#ifndef KERNEL_SVM_SVM_WIREFRAME_H
#define KERNEL_SVM_SVM_WIREFRAME_H

/* 1 within a width of an edge of the shading point's triangle, else 0.
 * Each triangle's own three edges count, quad diagonals included. */

#include "../geom/geom_triangle.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE float wireframe_test(const KernelContext *kg, const ShadingPoint *sd, float size,
                             int pixel_size, float3 Q)
{
  if (sd->primitive == -1 || !(sd->primitive_type & PRIM_ALL_TRIANGLE)) {
    return 0.0f;
  }
  float3 C[3];
  if (sd->primitive_type & PRIM_TRIANGLE) {
    triangle_vertices(kg, sd->primitive, C);
  }
  else {
    motion_triangle_vertices_at(kg, sd->object, sd->primitive, sd->time, C);
  }
  if (!(sd->flags & OBJECT_FLAG_TRANSFORM_APPLIED)) {
    int k;
    for (k = 0; k < 3; k++) {
      C[k] = transform_point(&sd->object_to_world, C[k]);
    }
  }

  float w = 1.0f;
  if (pixel_size) {
    float3 dx = sub_float3(sd->dP.dx, scale_float3(sd->I, dot_float3(sd->I, sd->dP.dx)));
    float3 dy = sub_float3(sd->dP.dy, scale_float3(sd->I, dot_float3(sd->I, sd->dP.dy)));
    w = (length_float3(dx) + length_float3(dy)) * 0.5f;
  }
  float r = w * (size * 0.5f);
  float r2 = r * r;

  /* Edges (0, 2), (1, 0), (2, 1): distance of Q from each edge's line. */
  int i;
  for (i = 0; i < 3; i++) {
    float3 a = C[i];
    float3 e = sub_float3(a, C[(i + 2) % 3]);
    float3 v = sub_float3(Q, a);
    if (!(len_squared_float3(cross_float3(v, e)) >= r2 * len_squared_float3(e))) {
      return 1.0f;
    }
  }
  return 0.0f;
}

#define NODE_WIREFRAME_BUMP_NONE 0
#define NODE_WIREFRAME_BUMP_DX 1
#define NODE_WIREFRAME_BUMP_DY 2

/* Inside a bump sample the step gets a one-sided difference along the
 * differential, so that the bump node sees a gradient. */
KDEVICE void svm_node_wireframe(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                uint4 node)
{
  uint pixel_size, bump_mode;
  svm_unpack_offsets(node.w, &pixel_size, &bump_mode, 0, 0);
  float size = svm_stack_read_float(stack, node.y);
  float f = wireframe_test(kg, sd, size, (int)pixel_size, sd->P);
  if (bump_mode == NODE_WIREFRAME_BUMP_DX || bump_mode == NODE_WIREFRAME_BUMP_DY) {
    float3 d = (bump_mode == NODE_WIREFRAME_BUMP_DX) ? sd->dP.dx : sd->dP.dy;
    float len = length_float3(d);
    /* A zero differential has no difference to take. */
    if (len > 0.0f) {
      f += (f - wireframe_test(kg, sd, size, (int)pixel_size, sub_float3(sd->P, d))) / len;
    }
  }
  if (svm_operand_used(node.z)) {
    svm_stack_write_float(stack, node.z, f);
  }
}

#endif /* KERNEL_SVM_SVM_WIREFRAME_H */
