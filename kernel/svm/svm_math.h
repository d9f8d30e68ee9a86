#ifndef KERNEL_SVM_SVM_MATH_H
#define KERNEL_SVM_SVM_MATH_H

/* The scalar math node and the conversions the compiler puts on links
 * between sockets of different types. The arithmetic is svm_math of
 * svm_math_util.h, which the host's constant folding runs too. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* {36, operation, a, b} {36, result, -, -}; both operands always come from
 * the stack. */
KDEVICE void svm_node_math(const KernelContext *kg, ShadingPoint *sd, float *stack, uint type,
                           uint a_offset, uint b_offset, int *offset)
{
  (void)sd;
  uint4 result = svm_next_entry(kg, offset);
  float a = svm_stack_read_float(stack, a_offset);
  float b = svm_stack_read_float(stack, b_offset);
  svm_stack_write_float(stack, result.y, svm_math((int)type, a, b));
}

/* An int occupies one slot as its bit pattern. Kinds outside 0..7 write
 * nothing. */
KDEVICE void svm_node_convert(ShadingPoint *sd, float *stack, uint type, uint from, uint to)
{
  (void)sd;
  switch (type) {
    case FLOAT_TO_FLOAT3: {
      float f = svm_stack_read_float(stack, from);
      svm_stack_write_float3(stack, to, make_float3(f, f, f));
      break;
    }
    case FLOAT_TO_INT:
      svm_stack_write_uint(stack, to, (uint)float_to_int_trunc(svm_stack_read_float(stack, from)));
      break;
    case COLOR_TO_FLOAT:
      svm_stack_write_float(stack, to, svm_luminance(svm_stack_read_float3(stack, from)));
      break;
    case COLOR_TO_INT:
      svm_stack_write_uint(
          stack, to, (uint)float_to_int_trunc(svm_luminance(svm_stack_read_float3(stack, from))));
      break;
    case VECTOR_TO_FLOAT:
      svm_stack_write_float(stack, to, svm_vector_average(svm_stack_read_float3(stack, from)));
      break;
    case VECTOR_TO_INT:
      svm_stack_write_uint(stack, to,
                           (uint)float_to_int_trunc(
                               svm_vector_average(svm_stack_read_float3(stack, from))));
      break;
    case INT_TO_FLOAT:
      svm_stack_write_float(stack, to, (float)(int)svm_stack_read_uint(stack, from));
      break;
    case INT_TO_FLOAT3: {
      float f = (float)(int)svm_stack_read_uint(stack, from);
      svm_stack_write_float3(stack, to, make_float3(f, f, f));
      break;
    }
    default:
      break;
  }
}

#endif /* KERNEL_SVM_SVM_MATH_H */
