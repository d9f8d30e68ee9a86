/*
 * Interprets a compiled shader for one shading point. The configuration macros settle which node
 * cases the switch contains, and the includes bring in the handlers those cases call. The run
 * starts at the entry numbered by the point's shader index, where a jump node picks the surface,
 * volume or displacement program; from there the loop fetches an entry, dispatches on its x
 * component and repeats until an end node. Nodes pass values to each other through the local stack
 * and leave lasting results in the shading point, so their order in the array matters: a weight
 * node, for instance, has to run before the closure node that uses its weight.
 */
#ifndef KERNEL_SVM_SVM_H
#define KERNEL_SVM_SVM_H

/* The shader virtual machine: walks one program of "__svm_nodes" for a
 * shading point, keeping intermediate values on a local stack of 255
 * 32-bit slots. The compiler guarantees that offsets stay below 255, that
 * no slot is read before it is written and that jumps stay inside the
 * array, so nothing here checks them. */

#include "../kernel_path_state.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* Node groups and features a kernel is built with (the GPU devices narrow
 * them to what the scene uses; the CPU has everything). */
#define NODE_GROUP_LEVEL_0 0
#define NODE_GROUP_LEVEL_1 1
#define NODE_GROUP_LEVEL_2 2
#define NODE_GROUP_LEVEL_3 3
#define NODE_GROUP_LEVEL_MAX NODE_GROUP_LEVEL_3

/* Feature values are single bits that combine by OR, unlike the group levels, which are ordered
   numbers. NODE_FEATURE_ALL is 1 + 2 + 4 + 8 = 15, so a new feature needs the next free bit and a
   larger total here. */
#define NODE_FEATURE_VOLUME 1
#define NODE_FEATURE_HAIR 2
#define NODE_FEATURE_BUMP 4
#define NODE_FEATURE_BUMP_STATE 8
#define NODE_FEATURE_ALL 15

#ifndef __NODES_MAX_GROUP__
/* Used when the build has not defined a limit of its own before this header is read; every group
   is then compiled in. */
#define __NODES_MAX_GROUP__ NODE_GROUP_LEVEL_MAX
#endif
#ifndef __NODES_FEATURES__
#define __NODES_FEATURES__ NODE_FEATURE_ALL
#endif

/* Groups are cumulative: a kernel built for level 2 gives true for levels 0, 1 and 2 and false for
   3, since 2 >= 3 fails. Moving a node to a higher group therefore removes it from the kernels
   built for lower levels. */
#define NODES_GROUP(group) (__NODES_MAX_GROUP__ >= (group))
/* Tests one bit of the mask. With features 5 (volume and bump), NODE_FEATURE_BUMP gives 5 & 4 = 4
   and is true, while NODE_FEATURE_HAIR gives 5 & 2 = 0 and is false. */
#define NODES_FEATURE(feature) ((__NODES_FEATURES__ & (feature)) != 0)

#include "svm_closure.h"
#include "svm_closure_basic.h"
#include "svm_attribute.h"
#include "svm_cell_texture.h"
#include "svm_color.h"
#include "svm_displace.h"
#include "svm_fresnel.h"
#include "svm_geometry.h"
#include "svm_hsv.h"
#include "svm_image.h"
#include "svm_light_path.h"
#include "svm_magic_wave.h"
#include "svm_mapping.h"
#include "svm_math.h"
#include "svm_mix.h"
#include "svm_musgrave.h"
#include "svm_noise_texture.h"
#include "svm_normal_map.h"
#include "svm_ramp.h"
#include "svm_sky.h"
#include "svm_tex_coord.h"
#include "svm_vector_transform.h"
#include "svm_voxel.h"
#include "svm_wavelength.h"
#include "svm_wireframe.h"

/* ---- Evaluator -------------------------------------------------------- */

/* Runs one program of the shading point's shader. state may be null for
 * evaluations outside a path; path_flag is the RayKindFlags of the ray that
 * reached the point. An unknown code ends the run, keeping what earlier
 * nodes did. */
KDEVICE_NOINLINE void run_shader_nodes(const KernelContext *kg, ShadingPoint *sd,
                                       const BounceState *state, ShaderProgramType type,
                                       int path_flag)
{
  /* Left uninitialised, as clearing it for every evaluation would be wasted work when programs
     write each slot before reading it. Slots are typed float but also carry raw 32-bit patterns,
     and a float3 takes three slots in a row. */
  float stack[SVM_STACK_SIZE];
  /* The program counter, in entries of four uints. The mask drops the flag bits stored beside the
     index in sd->shader, which would otherwise send the first fetch far outside the array. */
  int offset = sd->shader & SHADER_INDEX_MASK;

  for (;;) {
    /* Fetching moves offset on by one entry, so while a case runs it already points behind the
       node. Handlers given &offset read their extra data entries the same way; one that read too
       few or too many would make the loop decode data as a node. */
    uint4 node = svm_next_entry(kg, &offset);

    switch (node.x) {
      /* The three operands are absolute entry numbers, one for each program type, so they replace
         offset instead of being added to it. */
      case SVM_NODE_SHADER_JUMP:
        if (type == PROGRAM_SURFACE) {
          offset = (int)node.y;
        }
        else if (type == PROGRAM_VOLUME) {
          offset = (int)node.z;
        }
        else if (type == PROGRAM_DISPLACEMENT) {
          offset = (int)node.w;
        }
        else {
          /* A type with no operand in the jump node has no program to run, and the shading point
             is left as it was. */
          return;
        }
        break;
      /* A relative jump, counted from the entry after this node. With the node at entry 10 and y =
         4, offset is 11 after the fetch and becomes 15. The distance is in entries, so data
         entries inside the skipped stretch count too. */
      case SVM_NODE_JUMP_IF_ZERO:
        if (svm_value_equals(stack[node.z], 0.0f)) {
          offset += (int)node.y;
        }
        break;
      /* The same relative jump for the opposite end of a factor; any value other than one falls
         through to the next entry. */
      case SVM_NODE_JUMP_IF_ONE:
        if (svm_value_equals(stack[node.z], 1.0f)) {
          offset += (int)node.y;
        }
        break;
      /* The constant sits in y and its destination slot in z. It is written as a uint so that the
         bit pattern reaches the slot unchanged, with no integer to float conversion. */
      case SVM_NODE_VALUE_F:
        svm_stack_write_uint(stack, node.z, node.y);
        break;
      case SVM_NODE_VALUE_V: {
        /* The three components don't fit beside the destination, so they follow in a data entry
           whose x is left unread. Here the destination is y, not z as in the single-value node. */
        uint4 value = svm_next_entry(kg, &offset);
        svm_stack_write_uint(stack, node.y, value.y);
        svm_stack_write_uint(stack, node.y + 1, value.z);
        svm_stack_write_uint(stack, node.y + 2, value.w);
        break;
      }

      /* Takes &offset because this node is followed by a data entry holding the normal and further
         operands. */
      case SVM_NODE_CLOSURE_BSDF:
        svm_node_closure_bsdf(kg, sd, stack, node, path_flag, &offset);
        break;
      case SVM_NODE_CLOSURE_EMISSION:
        svm_node_closure_emission(sd, stack, node.y);
        break;
      case SVM_NODE_CLOSURE_BACKGROUND:
        svm_node_closure_background(sd, stack, node.y);
        break;
      case SVM_NODE_CLOSURE_SET_WEIGHT:
        svm_node_closure_set_weight(sd, node.y, node.z, node.w);
        break;
      case SVM_NODE_CLOSURE_WEIGHT:
        svm_node_closure_weight(sd, stack, node.y);
        break;
      case SVM_NODE_EMISSION_WEIGHT:
        svm_node_emission_weight(sd, stack, node);
        break;
      case SVM_NODE_MIX_CLOSURE_WEIGHT:
        svm_node_mix_closure_weight(sd, stack, node.y);
        break;
      case SVM_NODE_CLOSURE_SET_NORMAL:
        svm_node_set_normal(sd, stack, node.y, node.z);
        break;
      case SVM_NODE_CONVERT:
        svm_node_convert(sd, stack, node.y, node.z, node.w);
        break;
      /* The geometry node's "Backfacing" compiles to this node, and that
       * node belongs to every group. */
      case SVM_NODE_LIGHT_PATH:
        /* The one case that passes state on, so the handler has to cope with the null allowed for
           runs outside a path. */
        svm_node_light_path(sd, state, stack, node.y, node.z, path_flag);
        break;
      case SVM_NODE_TEX_IMAGE:
        svm_node_tex_image(kg, sd, stack, node);
        break;
      case SVM_NODE_TEX_IMAGE_BOX:
        svm_node_tex_image_box(kg, sd, stack, node);
        break;
      case SVM_NODE_GEOMETRY:
        svm_node_geometry(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_GEOMETRY_BUMP_DX:
        svm_node_geometry_bump_dx(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_GEOMETRY_BUMP_DY:
        svm_node_geometry_bump_dy(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_ATTR:
        svm_node_attr(kg, sd, stack, node);
        break;
      case SVM_NODE_ATTR_BUMP_DX:
        svm_node_attr_bump_dx(kg, sd, stack, node);
        break;
      case SVM_NODE_ATTR_BUMP_DY:
        svm_node_attr_bump_dy(kg, sd, stack, node);
        break;
      case SVM_NODE_TEX_COORD:
        svm_node_tex_coord(kg, sd, path_flag, stack, node, &offset);
        break;
      case SVM_NODE_TEX_COORD_BUMP_DX:
        svm_node_tex_coord_bump_dx(kg, sd, path_flag, stack, node, &offset);
        break;
      case SVM_NODE_TEX_COORD_BUMP_DY:
        svm_node_tex_coord_bump_dy(kg, sd, path_flag, stack, node, &offset);
        break;
      case SVM_NODE_ENTER_BUMP_EVAL:
        svm_node_enter_bump_eval(kg, sd, stack, node.y);
        break;
      case SVM_NODE_LEAVE_BUMP_EVAL:
        svm_node_leave_bump_eval(sd, stack, node.y);
        break;
      /* Every texture mapping writes these, whatever its texture's group. */
      case SVM_NODE_MAPPING:
        svm_node_mapping(kg, sd, stack, node.y, node.z, &offset);
        break;
      case SVM_NODE_MIN_MAX:
        svm_node_min_max(kg, sd, stack, node.y, node.z, &offset);
        break;
      case SVM_NODE_VECTOR_MATH:
        svm_node_vector_math(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_HSV:
        svm_node_hsv(kg, sd, stack, node);
        break;
      case SVM_NODE_TEX_NOISE:
        svm_node_tex_noise(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_TEX_VOXEL:
        svm_node_tex_voxel(kg, sd, stack, node, &offset);
        break;
#if NODES_FEATURE(NODE_FEATURE_BUMP)
      /* These two cases alone depend on the bump feature; the shifted geometry, attribute and
         coordinate nodes above, and the enter and leave nodes, are compiled in regardless of it. */
      case SVM_NODE_SET_BUMP:
        svm_node_set_bump(kg, sd, stack, node);
        break;
      case SVM_NODE_SET_DISPLACEMENT:
        svm_node_set_displacement(kg, sd, stack, node.y);
        break;
#endif

#if NODES_GROUP(NODE_GROUP_LEVEL_1)
      /* From here on cases exist only in kernels built for the given level or above. In a narrower
         kernel their codes fall to the default case, so the chosen level must cover every node in
         the scene's programs. */
      case SVM_NODE_OBJECT_INFO:
        svm_node_object_info(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_PARTICLE_INFO:
        svm_node_particle_info(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_HAIR_INFO:
        svm_node_hair_info(kg, sd, stack, node.y, node.z);
        break;
      case SVM_NODE_CLOSURE_HOLDOUT:
        svm_node_closure_holdout(sd, stack, node.y);
        break;
      case SVM_NODE_CLOSURE_AMBIENT_OCCLUSION:
        svm_node_closure_ambient_occlusion(sd, stack, node);
        break;
#  if NODES_FEATURE(NODE_FEATURE_VOLUME)
      /* Needs both conditions: level 1 from the enclosing block and the volume bit from this one. */
      case SVM_NODE_CLOSURE_VOLUME:
        svm_node_closure_volume(sd, stack, node, path_flag);
        break;
#  endif
      case SVM_NODE_MATH:
        svm_node_math(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_GAMMA:
        svm_node_gamma(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_BRIGHTCONTRAST:
        svm_node_brightness(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_FRESNEL:
        svm_node_fresnel(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_LAYER_WEIGHT:
        svm_node_layer_weight(sd, stack, node);
        break;
      case SVM_NODE_RGB_RAMP:
        svm_node_rgb_ramp(kg, sd, stack, node, &offset);
        break;
#endif

#if NODES_GROUP(NODE_GROUP_LEVEL_2)
      case SVM_NODE_TEX_ENVIRONMENT:
        svm_node_tex_environment(kg, sd, stack, node);
        break;
      case SVM_NODE_CAMERA:
        svm_node_camera(kg, sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_LIGHT_FALLOFF:
        svm_node_light_falloff(sd, stack, node);
        break;
      case SVM_NODE_NORMAL:
        svm_node_normal(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_TEX_GRADIENT:
        svm_node_tex_gradient(sd, stack, node);
        break;
      case SVM_NODE_TEX_VORONOI:
        svm_node_tex_voronoi(kg, sd, stack, node);
        break;
      case SVM_NODE_TEX_CHECKER:
        svm_node_tex_checker(kg, sd, stack, node);
        break;
      case SVM_NODE_TEX_BRICK:
        svm_node_tex_brick(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_TEX_WAVE:
        svm_node_tex_wave(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_TEX_MAGIC:
        svm_node_tex_magic(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_TEX_MUSGRAVE:
        svm_node_tex_musgrave(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_TEX_SKY:
        svm_node_tex_sky(kg, sd, stack, node, &offset);
        break;
#endif

#if NODES_GROUP(NODE_GROUP_LEVEL_3)
      case SVM_NODE_VECTOR_TRANSFORM:
        svm_node_vector_transform(kg, sd, stack, node);
        break;
      case SVM_NODE_NORMAL_MAP:
        svm_node_normal_map(kg, sd, stack, node);
        break;
      case SVM_NODE_TANGENT:
        svm_node_tangent(kg, sd, stack, node);
        break;
      case SVM_NODE_MIX:
        svm_node_mix(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_INVERT:
        svm_node_invert(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_SEPARATE_VECTOR:
        svm_node_separate_vector(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_COMBINE_VECTOR:
        svm_node_combine_vector(sd, stack, node.y, node.z, node.w);
        break;
      case SVM_NODE_SEPARATE_HSV:
        svm_node_separate_hsv(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_COMBINE_HSV:
        svm_node_combine_hsv(kg, sd, stack, node.y, node.z, node.w, &offset);
        break;
      case SVM_NODE_BLACKBODY:
        svm_node_blackbody(sd, stack, node.y, node.z);
        break;
      case SVM_NODE_WAVELENGTH:
        svm_node_wavelength(sd, stack, node.y, node.z);
        break;
      /* Both codes share a handler, which gets the whole node and so can still tell them apart by
         its x component. */
      case SVM_NODE_RGB_CURVES:
      case SVM_NODE_VECTOR_CURVES:
        svm_node_curves(kg, sd, stack, node, &offset);
        break;
      case SVM_NODE_WIREFRAME:
        svm_node_wireframe(kg, sd, stack, node);
        break;
#endif

      /* The regular way out of the loop; a program that lacks this node would run on into whatever
         entries follow it. */
      case SVM_NODE_END:
        return;
      /* The unused codes 13 and 73, codes above 76 and the nodes this
       * build leaves out: no valid program for this build has them. */
      default:
        /* Stopping is the only sound choice here: the number of data entries behind an
           unrecognised node isn't known, so the next real node can't be found. */
        kernel_assert(!"node code outside this kernel's evaluator");
        return;
    }
  }
}

#endif /* KERNEL_SVM_SVM_H */
