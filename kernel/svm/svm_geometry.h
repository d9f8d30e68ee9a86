/*
 * Copies facts about the shading point, its object, particle and curve onto the stack for later
 * nodes. In all handlers but the camera one, a kind word picks the value and with it the width of
 * the output, a single float or a float3, so the reader of the slot must expect the same width.
 * The three geometry nodes share one worker and differ only in the shift they pass. Only the
 * camera node tests for unused outputs; the others need a real output offset.
 */
#ifndef KERNEL_SVM_SVM_GEOMETRY_H
#define KERNEL_SVM_SVM_GEOMETRY_H

/* Facts about the shading point and its object: geometry, camera view,
 * object and particle info, hair info. */

#include "../geom/geom_object.h"
#include "../geom/geom_primitive.h"
#include "svm_stack.h"

/* These values are compared with the kind word of the node, so they must match what the program's
   generator writes there. */
#define NODE_GEOM_P 0
#define NODE_GEOM_N 1
#define NODE_GEOM_T 2
#define NODE_GEOM_I 3
#define NODE_GEOM_NG 4
#define NODE_GEOM_UV 5

#define NODE_INFO_OB_LOCATION 0
#define NODE_INFO_OB_INDEX 1
#define NODE_INFO_MAT_INDEX 2
#define NODE_INFO_OB_RANDOM 3

/* Value 4 has no case in svm_node_particle_info and therefore writes nothing. */
#define NODE_INFO_PAR_INDEX 0
#define NODE_INFO_PAR_AGE 1
#define NODE_INFO_PAR_LIFETIME 2
#define NODE_INFO_PAR_LOCATION 3
#define NODE_INFO_PAR_SIZE 5
#define NODE_INFO_PAR_VELOCITY 6
#define NODE_INFO_PAR_ANGULAR_VELOCITY 7

/* Value 1 has no case in svm_node_hair_info and therefore writes nothing. */
#define NODE_INFO_CURVE_IS_STRAND 0
#define NODE_INFO_CURVE_THICKNESS 2
#define NODE_INFO_CURVE_TANGENT_NORMAL 3

/* shift 0: at the point; 1 and 2: position and parametric coordinates moved
 * by the x or y differential. */
KDEVICE_OUTLINE void svm_node_geometry_shifted(const KernelContext *kg, ShadingPoint *sd,
                                               float *stack, uint kind, uint out_offset, int shift)
{
  float3 data;
  switch (kind) {
    case NODE_GEOM_P:
      /* The shifted positions let a height be sampled at neighbouring points. With P.x = 2 and
         dP.dx.x = 0.01, a height equal to P.x reads 2 at the centre and 2.01 with shift 1, and
         svm_node_set_bump takes the difference 0.01 as the slope. */
      data = sd->P;
      if (shift == 1) {
        data = add_float3(sd->P, sd->dP.dx);
      }
      else if (shift == 2) {
        data = add_float3(sd->P, sd->dP.dy);
      }
      break;
    /* The normal, tangent, incoming direction and geometric normal ignore the shift, so a height
       built from these alone has three equal samples and tilts nothing. */
    case NODE_GEOM_N:
      data = sd->N;
      break;
    case NODE_GEOM_T:
      data = tangent_from_generated(kg, sd);
      break;
    case NODE_GEOM_I:
      data = sd->I;
      break;
    case NODE_GEOM_NG:
      data = sd->Ng;
      break;
    case NODE_GEOM_UV:
      data = make_float3(sd->u, sd->v, 0.0f);
      if (shift == 1) {
        /* Both parameters move together along one differential: u = 0.25 with du.dx = 0.01 becomes
           0.26, while v moves by dv.dx. */
        data = make_float3(sd->u + sd->du.dx, sd->v + sd->dv.dx, 0.0f);
      }
      else if (shift == 2) {
        data = make_float3(sd->u + sd->du.dy, sd->v + sd->dv.dy, 0.0f);
      }
      break;
    /* An unknown kind still writes a zero vector, so the output is never left holding stale data. */
    default:
      data = make_float3(0.0f, 0.0f, 0.0f);
      break;
  }
  svm_stack_write_float3(stack, out_offset, data);
}

KDEVICE void svm_node_geometry(const KernelContext *kg, ShadingPoint *sd, float *stack, uint kind,
                               uint out_offset)
{
  svm_node_geometry_shifted(kg, sd, stack, kind, out_offset, 0);
}

/* Supplies the x sample; a height computed from it minus one computed from svm_node_geometry is
   the x difference that bump mapping needs. */
KDEVICE void svm_node_geometry_bump_dx(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                       uint kind, uint out_offset)
{
  svm_node_geometry_shifted(kg, sd, stack, kind, out_offset, 1);
}

KDEVICE void svm_node_geometry_bump_dy(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                       uint kind, uint out_offset)
{
  svm_node_geometry_shifted(kg, sd, stack, kind, out_offset, 2);
}

KDEVICE void svm_node_camera(const KernelContext *kg, ShadingPoint *sd, float *stack,
                             uint vector_offset, uint depth_offset, uint distance_offset)
{
  Transform w = kernel_data(kg).cam.world_to_camera;
  const Transform *tfm = &w;
  /* Multiplies the rows with P as a point, so the w column adds the translation and v is the
     position relative to the camera. */
  float3 v = make_float3((tfm->x.x * sd->P.x + tfm->x.y * sd->P.y + tfm->x.z * sd->P.z) + tfm->x.w,
                         (tfm->y.x * sd->P.x + tfm->y.y * sd->P.y + tfm->y.z * sd->P.z) + tfm->y.w,
                         (tfm->z.x * sd->P.x + tfm->z.y * sd->P.y + tfm->z.z * sd->P.z) + tfm->z.w);
  /* Distance is the length of v, whereas depth is only its z component: v = (3, 0, 4) gives
     distance 5, depth 4 and view vector (0.6, 0, 0.8). */
  float distance = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
  if (svm_operand_used(vector_offset)) {
    svm_stack_write_float3(stack, vector_offset, scale_float3(v, 1.0f / distance));
  }
  if (svm_operand_used(depth_offset)) {
    svm_stack_write_float(stack, depth_offset, v.z);
  }
  if (svm_operand_used(distance_offset)) {
    svm_stack_write_float(stack, distance_offset, distance);
  }
}

KDEVICE void svm_node_object_info(const KernelContext *kg, ShadingPoint *sd, float *stack, uint kind,
                                  uint out_offset)
{
  float data;
  switch (kind) {
    case NODE_INFO_OB_LOCATION:
      /* The location is a float3, so this case writes its own output and returns; the shared write
         at the end stores a single float. */
      svm_stack_write_float3(stack, out_offset, object_location(kg, sd));
      return;
    case NODE_INFO_OB_INDEX:
      data = read_object_pass_id(kg, sd->object);
      break;
    case NODE_INFO_MAT_INDEX:
      /* The id is converted by value, because the stack slot is read back as a float. */
      data = (float)read_shader_pass_id(kg, sd);
      break;
    case NODE_INFO_OB_RANDOM:
      data = read_object_random(kg, sd->object);
      break;
    default:
      data = 0.0f;
      break;
  }
  svm_stack_write_float(stack, out_offset, data);
}

KDEVICE void svm_node_particle_info(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                    uint kind, uint out_offset)
{
  int p;
  /* Without an object there is no particle; "__particles" may be empty. */
  if (sd->object == -1) {
    /* The cases are grouped by output width, so that a point without an object fills the same
       slots as the lookup below. A kind added to one switch has to be added to the other with the
       same width. */
    switch (kind) {
      case NODE_INFO_PAR_INDEX:
      case NODE_INFO_PAR_AGE:
      case NODE_INFO_PAR_LIFETIME:
      case NODE_INFO_PAR_SIZE:
        svm_stack_write_float(stack, out_offset, 0.0f);
        break;
      case NODE_INFO_PAR_LOCATION:
      case NODE_INFO_PAR_VELOCITY:
      case NODE_INFO_PAR_ANGULAR_VELOCITY:
        svm_stack_write_float3(stack, out_offset, make_float3(0.0f, 0.0f, 0.0f));
        break;
      default:
        break;
    }
    return;
  }
  /* Reached only with a valid object index; the object names its particle, and p then selects the
     record in each read below. */
  p = read_object_particle(kg, sd->object);
  switch (kind) {
    case NODE_INFO_PAR_INDEX:
      svm_stack_write_float(stack, out_offset, read_particle_index(kg, p));
      break;
    case NODE_INFO_PAR_AGE:
      svm_stack_write_float(stack, out_offset, read_particle_age(kg, p));
      break;
    case NODE_INFO_PAR_LIFETIME:
      svm_stack_write_float(stack, out_offset, read_particle_lifetime(kg, p));
      break;
    case NODE_INFO_PAR_LOCATION:
      svm_stack_write_float3(stack, out_offset, read_particle_location(kg, p));
      break;
    case NODE_INFO_PAR_SIZE:
      svm_stack_write_float(stack, out_offset, read_particle_size(kg, p));
      break;
    case NODE_INFO_PAR_VELOCITY:
      svm_stack_write_float3(stack, out_offset, read_particle_velocity(kg, p));
      break;
    case NODE_INFO_PAR_ANGULAR_VELOCITY:
      svm_stack_write_float3(stack, out_offset, read_particle_angular_velocity(kg, p));
      break;
    /* An unknown kind leaves the output slot as it was, unlike the geometry and object nodes,
       which write zero. */
    default:
      break;
  }
}

/* Off curves the thickness is 0 and the tangent normal zero. */
KDEVICE void svm_node_hair_info(const KernelContext *kg, ShadingPoint *sd, float *stack, uint kind,
                                uint out_offset)
{
  (void)kg;
  switch (kind) {
    case NODE_INFO_CURVE_IS_STRAND:
      /* The mask covers several primitive types, so a match on any of its bits yields 1. This case
         does not depend on __NO_HAIR__. */
      svm_stack_write_float(stack, out_offset, (sd->primitive_type & PRIM_ALL_CURVE) ? 1.0f : 0.0f);
      break;
#ifndef __NO_HAIR__
    case NODE_INFO_CURVE_THICKNESS:
      svm_stack_write_float(stack, out_offset, curve_width_at_hit(kg, sd));
      break;
    case NODE_INFO_CURVE_TANGENT_NORMAL:
      svm_stack_write_float3(stack, out_offset, curve_facing_normal(kg, sd));
      break;
#else
    /* Builds without hair still write zeros of the same widths, so nodes that read these slots
       find defined values. */
    case NODE_INFO_CURVE_THICKNESS:
      svm_stack_write_float(stack, out_offset, 0.0f);
      break;
    case NODE_INFO_CURVE_TANGENT_NORMAL:
      svm_stack_write_float3(stack, out_offset, make_float3(0.0f, 0.0f, 0.0f));
      break;
#endif
    default:
      break;
  }
}

#endif /* KERNEL_SVM_SVM_GEOMETRY_H */
