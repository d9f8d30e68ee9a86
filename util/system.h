#ifndef UTIL_SYSTEM_H
#define UTIL_SYSTEM_H

// Machine queries: logical processors and their groups, the processor's
// name and the instruction-set levels the CPU kernel builds can use.

#include <cstdint>
#include <functional>
#include <string>

namespace vlt {

class DebugFlags;

// Processor-group entry points. Linux has a single group holding every
// processor this process may run on; the table is replaceable so that the
// scheduler's placement over several groups can be exercised anywhere.
struct ProcessorGroupApi {
  std::function<int()> group_count;
  std::function<int(int group)> group_thread_count;
  // Pins the calling thread to the given processors of a group.
  std::function<bool(int group, uint64_t mask)> set_thread_group_affinity;
};

// Looks the entry points up once per process (later calls do nothing).
void processor_group_api_init();
const ProcessorGroupApi &processor_group_api();
// Installs another table and returns the previous one. The cached thread
// count is dropped so that it is recomputed from the new table. Only call
// this while no worker threads run.
ProcessorGroupApi system_set_processor_group_api(const ProcessorGroupApi &api);
// The table used on this system: one group, affinity a no-op.
ProcessorGroupApi system_default_processor_group_api();

int system_cpu_group_count();
int system_cpu_group_thread_count(int group);
// Sum over all groups, at least 1; computed once.
int system_cpu_thread_count();

std::string system_cpu_brand_string();
// Brand text from the 12 registers of the three brand leaves
// (EAX, EBX, ECX, EDX of each); "Unknown CPU" when the highest extended
// leaf does not reach them.
std::string system_cpu_brand_from_registers(uint32_t max_extended_leaf,
                                            const uint32_t regs[12]);
int system_cpu_bits();

struct CPUCapabilities {
  bool mmx = false;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool fma3 = false;
  bool avx = false;
  bool f16c = false;
  bool avx2 = false;
  bool bmi1 = false;
  bool bmi2 = false;
};

// Read from CPUID once, on first use.
const CPUCapabilities &system_cpu_capabilities();

// Each level needs its own debug switch on and the listed capabilities;
// switching a lower level off leaves the higher ones alone.
bool system_cpu_support_sse2();
bool system_cpu_support_sse3();
bool system_cpu_support_sse41();
bool system_cpu_support_avx();
bool system_cpu_support_avx2();

bool system_cpu_support_sse2(const DebugFlags &flags, const CPUCapabilities &caps);
bool system_cpu_support_sse3(const DebugFlags &flags, const CPUCapabilities &caps);
bool system_cpu_support_sse41(const DebugFlags &flags, const CPUCapabilities &caps);
bool system_cpu_support_avx(const DebugFlags &flags, const CPUCapabilities &caps);
bool system_cpu_support_avx2(const DebugFlags &flags, const CPUCapabilities &caps);

}  // namespace vlt

#endif
