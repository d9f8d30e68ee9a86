#ifndef KERNEL_SVM_SVM_STACK_H
#define KERNEL_SVM_SVM_STACK_H

/* What every node function works with: the evaluator's value stack of 255
 * 32-bit slots (a float3 takes three consecutive ones) and the program's
 * 16-byte entries. Offsets are trusted: the compiler keeps them below 255
 * and writers test svm_operand_used where their node allows no output. */

#include "../kernel_context.h"
#include "svm_types.h"

/* ---- Value stack ------------------------------------------------------ */

KDEVICE bool svm_operand_used(uint a)
{
  return a != SVM_STACK_UNUSED;
}

KDEVICE float svm_stack_read_float(float *stack, uint a)
{
  return stack[a];
}

/* The entry's own constant stands in for an unlinked input. */
KDEVICE float svm_stack_read_float_default(float *stack, uint a, uint default_bits)
{
  return (a == SVM_STACK_UNUSED) ? uint_as_float(default_bits) : stack[a];
}

KDEVICE void svm_stack_write_float(float *stack, uint a, float f)
{
  stack[a] = f;
}

KDEVICE float3 svm_stack_read_float3(float *stack, uint a)
{
  return make_float3(stack[a], stack[a + 1], stack[a + 2]);
}

KDEVICE void svm_stack_write_float3(float *stack, uint a, float3 f)
{
  stack[a] = f.x;
  stack[a + 1] = f.y;
  stack[a + 2] = f.z;
}

KDEVICE uint svm_stack_read_uint(float *stack, uint a)
{
  return float_as_uint(stack[a]);
}

KDEVICE void svm_stack_write_uint(float *stack, uint a, uint i)
{
  stack[a] = uint_as_float(i);
}

/* ---- Program entries -------------------------------------------------- */

KDEVICE uint4 svm_next_entry(const KernelContext *kg, int *offset)
{
  uint4 entry = kernel_fetch(kg, __svm_nodes, *offset);
  (*offset)++;
  return entry;
}

KDEVICE float4 svm_next_entry_float(const KernelContext *kg, int *offset)
{
  uint4 entry = svm_next_entry(kg, offset);
  return make_float4(uint_as_float(entry.x), uint_as_float(entry.y), uint_as_float(entry.z),
                     uint_as_float(entry.w));
}

KDEVICE float4 svm_entry_float_at(const KernelContext *kg, int offset)
{
  uint4 entry = kernel_fetch(kg, __svm_nodes, offset);
  return make_float4(uint_as_float(entry.x), uint_as_float(entry.y), uint_as_float(entry.z),
                     uint_as_float(entry.w));
}

/* Four 8-bit offsets a | b << 8 | c << 16 | d << 24; null outputs are
 * skipped. */
KDEVICE void svm_unpack_offsets(uint word, uint *a, uint *b, uint *c, uint *d)
{
  if (a) {
    *a = word & 0xffu;
  }
  if (b) {
    *b = (word >> 8) & 0xffu;
  }
  if (c) {
    *c = (word >> 16) & 0xffu;
  }
  if (d) {
    *d = (word >> 24) & 0xffu;
  }
}

/* An ordered test, so that a NaN factor counts as equal and skips. */
KDEVICE bool svm_value_equals(float value, float reference)
{
  return !(value < reference || value > reference);
}

#endif /* KERNEL_SVM_SVM_STACK_H */
