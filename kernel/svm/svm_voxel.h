#ifndef KERNEL_SVM_SVM_VOXEL_H
#define KERNEL_SVM_SVM_VOXEL_H

/* The voxel (point density) texture: a 3D image slot sampled at a position
 * mapped into the image's unit cube, alpha as density. */

#include "../geom/geom_attribute.h"
#include "../geom/geom_primitive.h"
#include "../image/image_lookup.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

#define VOXEL_SPACE_OBJECT 0u

/* y: image slot id; z: "Vector", "Density", "Color" offsets and the space
 * (0 object, other values world). World space is followed by the four
 * rows of the node's transform. */
KDEVICE void svm_node_tex_voxel(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node,
                                int *offset)
{
  uint co_offset, density_offset, color_offset, space;
  float3 q;
  float4 r;
  svm_unpack_offsets(node.z, &co_offset, &density_offset, &color_offset, &space);
  q = svm_stack_read_float3(stack, co_offset);
  if (space != VOXEL_SPACE_OBJECT) {
    Transform tfm;
    tfm.x = svm_next_entry_float(kg, offset);
    tfm.y = svm_next_entry_float(kg, offset);
    tfm.z = svm_next_entry_float(kg, offset);
    tfm.w = svm_next_entry_float(kg, offset);
    q = transform_point(&tfm, q);
  }
  else if (sd->object != -1) {
    q = volume_texture_position(kg, sd, q);
  }
  /* A point without an object (the background) has no world_to_object of
   * its own: the position is taken as it is. */
  r = image_lookup_3d(kg, (int)node.y, q.x, q.y, q.z);
  if (svm_operand_used(density_offset)) {
    svm_stack_write_float(stack, density_offset, r.w);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, make_float3(r.x, r.y, r.z));
  }
}

#endif /* KERNEL_SVM_SVM_VOXEL_H */
