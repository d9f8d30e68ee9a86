/*
 * Answers how many threads the machine offers, what its processor is called and which
 * instruction-set levels may be used. Thread and group queries go through a replaceable table of
 * functions held in one process-wide state, next to a cached thread total that is dropped when the
 * table is swapped. Capabilities are read from CPUID once and then combined with the debug
 * switches on each query. The overloads taking their inputs as arguments hold the decisions, and
 * the others feed them this machine's values.
 */
#include "util/system.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "util/debug.h"
#include "util/logging.h"
#include "util/string.h"

namespace vlt {

namespace {

// Counts the processors in the calling thread's affinity mask, so a process confined to 4 of 16
// gets 4. The sysconf fallback ignores that mask and counts all online ones.
int online_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  // Machines with more processors than a fixed cpu_set_t holds end up here.
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? int(count) : 1;
}

struct ProcessorGroupState {
  std::once_flag init_once;
  ProcessorGroupApi api;
  // 0 until computed.
  int thread_count = 0;
};

ProcessorGroupState &group_state() {
  // Never destroyed: worker threads may still ask during static destruction.
  static ProcessorGroupState *state = new ProcessorGroupState;
  return *state;
}

// Raises an invalid-opcode fault unless the OS has enabled XSAVE, so the OSXSAVE bit must be
// tested first.
uint64_t xgetbv0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

CPUCapabilities read_cpu_capabilities() {
  CPUCapabilities caps;
  unsigned int max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) {
    return caps;
  }

  unsigned int eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  caps.mmx = (edx >> 23) & 1;
  caps.sse = (edx >> 25) & 1;
  caps.sse2 = (edx >> 26) & 1;
  caps.sse3 = (ecx >> 0) & 1;
  caps.ssse3 = (ecx >> 9) & 1;
  caps.sse41 = (ecx >> 19) & 1;
  caps.sse42 = (ecx >> 20) & 1;
  caps.fma3 = (ecx >> 12) & 1;
  caps.f16c = (ecx >> 29) & 1;
  // AVX also needs the OS to save the XMM and YMM state.
  const bool osxsave = (ecx >> 27) & 1;
  const bool avx_bit = (ecx >> 28) & 1;
  if (osxsave && avx_bit) {
    // Both bits must be set: a register value of 7 gives 7 & 6 = 6 and passes, while 3 gives 2 and
    // leaves avx false.
    caps.avx = (xgetbv0() & 0x6) == 0x6;
  }

  // Asking for a leaf above the maximum can return another leaf's data, which would set these bits
  // wrongly. The call also overwrites ecx and edx, so the leaf 1 bits have to be read before it.
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    caps.avx2 = (ebx >> 5) & 1;
    caps.bmi1 = (ebx >> 3) & 1;
    caps.bmi2 = (ebx >> 8) & 1;
  }
  return caps;
}

}  // namespace

ProcessorGroupApi system_default_processor_group_api() {
  ProcessorGroupApi api;
  api.group_count = []() { return 1; };
  // One group holds every processor, whichever group is asked for.
  api.group_thread_count = [](int) { return online_processor_count(); };
  api.set_thread_group_affinity = [](int, uint64_t) { return true; };
  return api;
}

void processor_group_api_init() {
  ProcessorGroupState &state = group_state();
  std::call_once(state.init_once, [&state]() {
    if (!state.api.group_count) {
      state.api = system_default_processor_group_api();
    }
  });
}

const ProcessorGroupApi &processor_group_api() {
  processor_group_api_init();
  return group_state().api;
}

ProcessorGroupApi system_set_processor_group_api(const ProcessorGroupApi &api) {
  // Filling in the default table first means that even the earliest caller gets back a usable
  // table it can later reinstall.
  processor_group_api_init();
  ProcessorGroupState &state = group_state();
  ProcessorGroupApi previous = state.api;
  state.api = api;
  state.thread_count = 0;
  return previous;
}

int system_cpu_group_count() {
  return processor_group_api().group_count();
}

int system_cpu_group_thread_count(int group) {
  return processor_group_api().group_thread_count(group);
}

int system_cpu_thread_count() {
  ProcessorGroupState &state = group_state();
  if (state.thread_count > 0) {
    return state.thread_count;
  }

  int total = 0;
  const int groups = system_cpu_group_count();
  VLOG(1) << "Detected " << groups << " CPU groups.";
  for (int group = 0; group < groups; group++) {
    const int threads = system_cpu_group_thread_count(group);
    VLOG(1) << "Group " << group << " has " << threads << " threads.";
    // A group reporting zero or a negative count adds nothing: counts of 64, -1 and 32 give 96.
    if (threads > 0) {
      total += threads;
    }
  }
  state.thread_count = total > 0 ? total : 1;
  return state.thread_count;
}

std::string system_cpu_brand_from_registers(uint32_t max_extended_leaf,
                                            const uint32_t regs[12]) {
  if (max_extended_leaf < 0x80000004u) {
    return "Unknown CPU";
  }
  // 48 bytes with no guaranteed terminator.
  char text[49];
  // The registers are copied in memory order, low byte first, so 0x65746E49 becomes "Inte".
  memcpy(text, regs, 48);
  text[48] = '\0';
  return string_remove_trademark(text);
}

std::string system_cpu_brand_string() {
  uint32_t regs[12] = {};
  const uint32_t max_extended_leaf = __get_cpuid_max(0x80000000u, nullptr);
  if (max_extended_leaf >= 0x80000004u) {
    // Leaf i fills four registers from regs[i * 4], so 0x80000003 lands in regs[4] to regs[7]. If
    // the leaves are not available, regs stays zero and the call below returns "Unknown CPU".
    for (uint32_t i = 0; i < 3; i++) {
      __cpuid(0x80000002u + i, regs[i * 4 + 0], regs[i * 4 + 1], regs[i * 4 + 2],
              regs[i * 4 + 3]);
    }
  }
  return system_cpu_brand_from_registers(max_extended_leaf, regs);
}

int system_cpu_bits() {
  return 64;
}

const CPUCapabilities &system_cpu_capabilities() {
  static const CPUCapabilities caps = read_cpu_capabilities();
  return caps;
}

bool system_cpu_support_sse2(const DebugFlags &flags, const CPUCapabilities &caps) {
  return flags.cpu.sse2 && caps.sse && caps.sse2;
}

bool system_cpu_support_sse3(const DebugFlags &flags, const CPUCapabilities &caps) {
  return flags.cpu.sse3 && caps.sse && caps.sse2 && caps.sse3 && caps.ssse3;
}

bool system_cpu_support_sse41(const DebugFlags &flags, const CPUCapabilities &caps) {
  return flags.cpu.sse41 && caps.sse && caps.sse2 && caps.sse3 && caps.ssse3 && caps.sse41;
}

bool system_cpu_support_avx(const DebugFlags &flags, const CPUCapabilities &caps) {
  return flags.cpu.avx && caps.sse && caps.sse2 && caps.sse3 && caps.ssse3 && caps.sse41 &&
         caps.avx;
}

bool system_cpu_support_avx2(const DebugFlags &flags, const CPUCapabilities &caps) {
  // The avx2, fma3 and f16c bits describe the processor alone; caps.avx is what brings in the
  // check that the OS saves the YMM state.
  return flags.cpu.avx2 && caps.sse && caps.sse2 && caps.sse3 && caps.ssse3 && caps.sse41 &&
         caps.avx && caps.f16c && caps.avx2 && caps.fma3 && caps.bmi1 && caps.bmi2;
}

bool system_cpu_support_sse2() {
  return system_cpu_support_sse2(debug_flags(), system_cpu_capabilities());
}

bool system_cpu_support_sse3() {
  return system_cpu_support_sse3(debug_flags(), system_cpu_capabilities());
}

bool system_cpu_support_sse41() {
  return system_cpu_support_sse41(debug_flags(), system_cpu_capabilities());
}

bool system_cpu_support_avx() {
  return system_cpu_support_avx(debug_flags(), system_cpu_capabilities());
}

bool system_cpu_support_avx2() {
  return system_cpu_support_avx2(debug_flags(), system_cpu_capabilities());
}

}  // namespace vlt
