/*
 * Writes one coordinate vector to the value stack, picked by the node's type word. The plain, dx
 * and dy entry points share one worker and differ just in the shift they pass, so the variants
 * cannot drift apart. The enter and leave functions bracket a bump sub-program: enter overwrites
 * the position and differentials in the shading point, and the worker then reads those. Leave must
 * get the same stack offset as enter, and the nine slots from there must stay untouched in
 * between.
 */
#ifndef KERNEL_SVM_SVM_TEX_COORD_H
#define KERNEL_SVM_SVM_TEX_COORD_H

/* Texture coordinate vectors, plain and at the position shifted by one
 * screen-space differential for bump sub-programs, and the brackets that
 * move a bump sub-program onto the undisplaced surface and back. */

#include "../geom/geom_attribute.h"
#include "../geom/geom_object.h"
#include "../geom/geom_primitive.h"
#include "../kernel_camera.h"
#include "../kernel_path_state.h"
#include "svm_stack.h"

#define NODE_TEXCO_NORMAL 0
#define NODE_TEXCO_OBJECT 1
#define NODE_TEXCO_CAMERA 2
#define NODE_TEXCO_WINDOW 3
#define NODE_TEXCO_REFLECTION 4
#define NODE_TEXCO_DUPLI_GENERATED 5
#define NODE_TEXCO_DUPLI_UV 6
#define NODE_TEXCO_VOLUME_GENERATED 7

/* shift 0, 1, 2: at P, P + dP.dx, P + dP.dy; the ray origin used for
 * orthographic camera rays shifts alike. */
KDEVICE float3 svm_texco_window(const KernelContext *kg, const ShadingPoint *sd, int path_flag,
                                float3 Q, int shift)
{
  float3 p;
  /* Parallel orthographic rays share one direction, so a background hit can't tell pixels apart by
     it; the ray origin does. */
  if ((path_flag & RKF_CAMERA) && sd->object == -1 &&
      kernel_data(kg).cam.camera_type == CAMERA_TYPE_ORTHOGRAPHIC) {
    Transform ndc = kernel_data(kg).cam.world_to_ndc;
    float3 R = sd->ray_origin;
    if (shift == 1) {
      R = add_float3(R, sd->ray_origin_dx);
    }
    else if (shift == 2) {
      R = add_float3(R, sd->ray_origin_dy);
    }
    p = transform_projective(&ndc, R);
  }
  else {
    p = world_to_camera_ndc(kg, sd, Q);
  }
  return make_float3(p.x, p.y, 0.0f);
}

/* Takes its words as y the type, z the output slot and w nonzero when a matrix follows. The shift
   is applied to the local Q, so sd->P stays as it was for later nodes. */
KDEVICE void svm_node_tex_coord_shifted(const KernelContext *kg, ShadingPoint *sd, int path_flag,
                                        float *stack, uint4 node, int *offset, int shift)
{
  float3 data;
  float3 Q = sd->P;
  uint type = node.y;
  uint out_offset = node.z;
  if (shift == 1) {
    Q = add_float3(sd->P, sd->dP.dx);
  }
  else if (shift == 2) {
    Q = add_float3(sd->P, sd->dP.dy);
  }
  switch (type) {
    case NODE_TEXCO_NORMAL:
      /* The normal, reflection and both dupli types ignore Q, so all three shifts give them the
         same value. */
      data = sd->N;
      if (sd->object != -1) {
        normal_to_object(sd, &data);
      }
      break;
    case NODE_TEXCO_OBJECT:
      data = Q;
      /* The four matrix rows sit in the program behind the node. Reading them moves offset past
         them; otherwise the evaluator would take the rows for nodes. This matrix replaces the
         shading point's own object transform. */
      if (node.w != 0u) {
        Transform tfm;
        tfm.x = svm_next_entry_float(kg, offset);
        tfm.y = svm_next_entry_float(kg, offset);
        tfm.z = svm_next_entry_float(kg, offset);
        tfm.w = svm_next_entry_float(kg, offset);
        data = transform_point(&tfm, data);
      }
      else if (sd->object != -1) {
        point_to_object(sd, &data);
      }
      break;
    case NODE_TEXCO_CAMERA: {
      Transform tfm = kernel_data(kg).cam.world_to_camera;
      /* Without an object, Q is treated as an offset from the camera, so the camera's position is
         added before the world-to-camera matrix. */
      data = sd->object == -1 ? add_float3(Q, camera_world_position(kg)) : Q;
      data = transform_point(&tfm, data);
      break;
    }
    case NODE_TEXCO_WINDOW:
      data = svm_texco_window(kg, sd, path_flag, Q, shift);
      break;
    case NODE_TEXCO_REFLECTION:
      if (sd->object != -1) {
        data = sub_float3(scale_float3(sd->N, 2.0f * dot_float3(sd->N, sd->I)), sd->I);
      }
      else {
        data = sd->I;
      }
      break;
    case NODE_TEXCO_DUPLI_GENERATED:
      data = read_object_dupli_generated(kg, sd->object);
      break;
    case NODE_TEXCO_DUPLI_UV:
      data = read_object_dupli_uv(kg, sd->object);
      break;
    case NODE_TEXCO_VOLUME_GENERATED:
      data = Q;
      if (sd->object != -1) {
        AttributeLookup desc = lookup_attribute(kg, sd, ATTR_STD_GENERATED_TRANSFORM);
        point_to_object(sd, &data);
        /* A mesh without the generated transform keeps the object-space position, and a point
           without an object keeps Q. */
        if (desc.offset != -1) {
          Transform tfm = read_attribute_matrix(kg, sd, &desc);
          data = transform_point(&tfm, data);
        }
      }
      break;
    default:
      data = make_float3(0.0f, 0.0f, 0.0f);
      break;
  }
  /* The output slot is not tested for being unused, so the node must have a linked output. */
  svm_stack_write_float3(stack, out_offset, data);
}

KDEVICE void svm_node_tex_coord(const KernelContext *kg, ShadingPoint *sd, int path_flag, float *stack,
                                uint4 node, int *offset)
{
  svm_node_tex_coord_shifted(kg, sd, path_flag, stack, node, offset, 0);
}

KDEVICE void svm_node_tex_coord_bump_dx(const KernelContext *kg, ShadingPoint *sd, int path_flag,
                                        float *stack, uint4 node, int *offset)
{
  svm_node_tex_coord_shifted(kg, sd, path_flag, stack, node, offset, 1);
}

KDEVICE void svm_node_tex_coord_bump_dy(const KernelContext *kg, ShadingPoint *sd, int path_flag,
                                        float *stack, uint4 node, int *offset)
{
  svm_node_tex_coord_shifted(kg, sd, path_flag, stack, node, offset, 2);
}

/* Saves P and its differentials in nine slots, then moves them onto the
 * undisplaced surface when the mesh keeps one. */
KDEVICE void svm_node_enter_bump_eval(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                      uint offset)
{
  AttributeLookup desc;
  /* Saved before the lookup, whether or not the attribute exists, so that leave can restore
     unconditionally. The slots run from offset to offset + 8, which makes 246 the highest offset
     that fits the 255-slot stack. */
  svm_stack_write_float3(stack, offset, sd->P);
  svm_stack_write_float3(stack, offset + 3, sd->dP.dx);
  svm_stack_write_float3(stack, offset + 6, sd->dP.dy);
  desc = lookup_attribute(kg, sd, ATTR_STD_POSITION_UNDISPLACED);
  if (desc.offset != -1) {
    float3 dx, dy;
    float3 P = attribute_float3_at_point(kg, sd, &desc, &dx, &dy);
    point_to_world(sd, &P);
    /* The differentials are directions: the object's translation must not be added to them as it
       is to P. */
    direction_to_world(sd, &dx);
    direction_to_world(sd, &dy);
    sd->P = P;
    sd->dP.dx = dx;
    sd->dP.dy = dy;
  }
}

KDEVICE void svm_node_leave_bump_eval(ShadingPoint *sd, float *stack, uint offset)
{
  sd->P = svm_stack_read_float3(stack, offset);
  sd->dP.dx = svm_stack_read_float3(stack, offset + 3);
  sd->dP.dy = svm_stack_read_float3(stack, offset + 6);
}

#endif /* KERNEL_SVM_SVM_TEX_COORD_H */
