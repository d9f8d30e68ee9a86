#ifndef TESTS_KERNEL_NODE_PROGRAM_H
#define TESTS_KERNEL_NODE_PROGRAM_H

// Small node programs for kernel tests: one shader whose surface program
// the test writes entry by entry. Outputs are seen through the closure
// weight register, which the weight node sets from three stack slots.

#include <cstring>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

struct NodeProgram {
  std::vector<vlt::uint4> entries;

  NodeProgram() {
    // Shader 0's jump entry: the surface program starts at 1; volume and
    // displacement at the final end entry.
    entries.push_back(vlt::uint4{31, 1, 0, 0});
  }
  static unsigned Bits(float f) {
    unsigned u;
    std::memcpy(&u, &f, 4);
    return u;
  }
  NodeProgram &Add(unsigned x, unsigned y, unsigned z, unsigned w) {
    entries.push_back(vlt::uint4{x, y, z, w});
    return *this;
  }
  // Three constants at a stack offset.
  NodeProgram &Value(unsigned offset, float a, float b, float c) {
    Add(16, offset, 0, 0);
    return Add(0, Bits(a), Bits(b), Bits(c));
  }
  // The closure weight becomes the float3 at offset.
  NodeProgram &Weight(unsigned offset) { return Add(5, offset, 0, 0); }
  // Ends the program and binds it into kg.
  void Bind(vlt::KernelContext &kg) {
    Add(0, 0, 0, 0);
    unsigned end = unsigned(entries.size() - 1);
    entries[0].z = end;
    entries[0].w = end;
    kg.__svm_nodes.data = entries.data();
    kg.__svm_nodes.width = int(entries.size());
  }
  static unsigned Pack(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | b << 8 | c << 16 | d << 24;
  }
};

#endif
