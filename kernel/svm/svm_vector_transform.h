/*
 * Reads a vector from the stack, carries it between two spaces and writes it back. World space is
 * the hub: object to camera and camera to object take two matrices in turn. Without an object the
 * object-space step is left out, so object space then equals world space.
 */
#ifndef KERNEL_SVM_SVM_VECTOR_TRANSFORM_H
#define KERNEL_SVM_SVM_VECTOR_TRANSFORM_H

/* A vector, point or normal between world, object and camera space. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

#define NODE_VECTOR_TRANSFORM_TYPE_VECTOR 0
#define NODE_VECTOR_TRANSFORM_TYPE_POINT 1
#define NODE_VECTOR_TRANSFORM_TYPE_NORMAL 2

#define NODE_VECTOR_TRANSFORM_SPACE_WORLD 0
#define NODE_VECTOR_TRANSFORM_SPACE_OBJECT 1
#define NODE_VECTOR_TRANSFORM_SPACE_CAMERA 2

/* Points take the translation too; vectors and normals only the 3x3 part. */
KDEVICE float3 svm_vector_transform_apply(const Transform *tfm, float3 v, bool is_point)
{
  return is_point ? transform_point(tfm, v) : transform_direction(tfm, v);
}

KDEVICE void svm_node_vector_transform(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                       uint4 node)
{
  uint itype, ifrom, ito, vector_in, vector_out;
  bool is_point;
  bool has_object = sd->object != -1;
  float3 v;
  /* A y word of 0x020001 unpacks to type 1 (point), from 0 (world) and to 2 (camera). */
  svm_unpack_offsets(node.y, &itype, &ifrom, &ito, 0);
  svm_unpack_offsets(node.z, &vector_in, &vector_out, 0, 0);
  is_point = itype == NODE_VECTOR_TRANSFORM_TYPE_POINT;
  v = svm_stack_read_float3(stack, vector_in);

  /* Equal or out-of-range spaces leave the vector as read, though a normal is still brought to
     unit length below. */
  if (ifrom != ito && ifrom <= NODE_VECTOR_TRANSFORM_SPACE_CAMERA &&
      ito <= NODE_VECTOR_TRANSFORM_SPACE_CAMERA) {
    if (ifrom == NODE_VECTOR_TRANSFORM_SPACE_WORLD) {
      if (ito == NODE_VECTOR_TRANSFORM_SPACE_OBJECT) {
        if (has_object) {
          v = svm_vector_transform_apply(&sd->world_to_object, v, is_point);
        }
      }
      else {
        /* The target can only be camera here, since the outer test has excluded world and larger
           values. */
        Transform tfm = kernel_data(kg).cam.world_to_camera;
        v = svm_vector_transform_apply(&tfm, v, is_point);
      }
    }
    else if (ifrom == NODE_VECTOR_TRANSFORM_SPACE_OBJECT) {
      /* Goes to world first, which already finishes the job when the target is world. */
      if (has_object) {
        v = svm_vector_transform_apply(&sd->object_to_world, v, is_point);
      }
      if (ito == NODE_VECTOR_TRANSFORM_SPACE_CAMERA) {
        Transform tfm = kernel_data(kg).cam.world_to_camera;
        v = svm_vector_transform_apply(&tfm, v, is_point);
      }
    }
    else {
      /* Camera to world is needed for either target; the object step then starts from a
         world-space vector. */
      Transform tfm = kernel_data(kg).cam.camera_to_world;
      v = svm_vector_transform_apply(&tfm, v, is_point);
      if (ito == NODE_VECTOR_TRANSFORM_SPACE_OBJECT && has_object) {
        v = svm_vector_transform_apply(&sd->world_to_object, v, is_point);
      }
    }
  }

  /* The same matrix as a vector, then unit length (not the inverse
   * transpose); a zero normal stays zero. */
  if (itype == NODE_VECTOR_TRANSFORM_TYPE_NORMAL) {
    v = normalized_or_unchanged(v);
  }
  if (svm_operand_used(vector_out)) {
    svm_stack_write_float3(stack, vector_out, v);
  }
}

#endif /* KERNEL_SVM_SVM_VECTOR_TRANSFORM_H */
