/*
 * Checks processor counting, the brand string and the choice of SIMD levels. Counting and level
 * selection are tested with injected data, a fake group table or hand-filled capabilities and
 * flags, so those results do not depend on the machine. Other tests query the real processor and
 * compare it with what the kernel reports. The group table is shared by the whole process, so a
 * test that replaces it must put the old one back before the next test runs.
 */
#include "util/system.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/debug.h"

namespace vlt {
namespace {

// Swaps in a table of fixed group sizes for one scope.
class FakeGroups {
 public:
  // The lambdas hold their own copies of sizes, so the table stays valid after the constructor's
  // argument is gone. A group index out of range reports 0 threads, and the affinity stub reports
  // success without pinning anything.
  explicit FakeGroups(std::vector<int> sizes) {
    ProcessorGroupApi api;
    api.group_count = [sizes]() { return int(sizes.size()); };
    api.group_thread_count = [sizes](int group) {
      return group >= 0 && group < int(sizes.size()) ? sizes[group] : 0;
    };
    api.set_thread_group_affinity = [](int, uint64_t) { return true; };
    previous_ = system_set_processor_group_api(api);
  }
  ~FakeGroups() { system_set_processor_group_api(previous_); }

 private:
  ProcessorGroupApi previous_;
};

TEST(SystemGroups, ThreadCountSumsGroups) {
  // The sum never drops below one: no groups, or groups that all report 0, still count as one
  // thread. Otherwise sizes simply add up, as 48 + 16 = 64.
  const struct {
    std::vector<int> sizes;
    int expected;
  } cases[] = {
      {{8}, 8},
      {{48, 16}, 64},
      {{0, 0}, 1},
      {{}, 1},
      {{0, 3}, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    // The thread count is cached, yet each row expects its own total within one process, so
    // installing a table has to discard the count kept from the previous one.
    FakeGroups fake(c.sizes);
    EXPECT_EQ(system_cpu_group_count(), int(c.sizes.size()));
    EXPECT_EQ(system_cpu_thread_count(), c.expected);
    // Cached from now on.
    EXPECT_EQ(system_cpu_thread_count(), c.expected);
  }
}

TEST(SystemGroups, DefaultIsOneGroupOfAffinityProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The expected counts come from its affinity mask, not from the
  // number of installed processors, so the test also holds when the process is confined to a few
  // of them.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(system_cpu_group_count(), 1);
  EXPECT_EQ(system_cpu_group_thread_count(0), CPU_COUNT(&set));
  EXPECT_EQ(system_cpu_thread_count(), CPU_COUNT(&set));
  // A mask with all 64 bits set must be accepted even where the group has fewer processors.
  EXPECT_TRUE(processor_group_api().set_thread_group_affinity(0, ~uint64_t(0)));
  EXPECT_EQ(system_cpu_bits(), 64);
}

// Packs text into twelve 32-bit registers, the 48 bytes that three CPUID brand leaves return.
// Shorter text is followed by zero bytes and longer text is cut at 48.
std::vector<uint32_t> RegistersFromText(const std::string &text) {
  std::vector<uint32_t> regs(12, 0);
  memcpy(regs.data(), text.data(), std::min<size_t>(text.size(), 48));
  return regs;
}

TEST(SystemBrand, RegistersToText) {
  // Padded and marked the way processors report it.
  std::vector<uint32_t> regs = RegistersFromText("       Intel(R) Xeon(R) CPU @ 2.20GHz");
  // The first argument is the highest extended CPUID leaf. The brand text ends in leaf 0x80000004,
  // so that value or a higher one is enough.
  EXPECT_EQ(system_cpu_brand_from_registers(0x80000008u, regs.data()),
            "Intel Xeon CPU @ 2.20GHz");

  // All 48 bytes used, no terminator.
  const std::string full(48, 'x');
  regs = RegistersFromText(full);
  EXPECT_EQ(system_cpu_brand_from_registers(0x80000004u, regs.data()), full);

  // Text stops at the first zero byte even if more follows.
  std::string with_zero = "AMD Ryzen(TM) 7";
  with_zero += '\0';
  with_zero += "garbage";
  regs = RegistersFromText(with_zero);
  EXPECT_EQ(system_cpu_brand_from_registers(0x80000004u, regs.data()), "AMD Ryzen 7");

  // The registers still hold the Ryzen text here, so the fallback comes from the leaf number
  // alone.
  EXPECT_EQ(system_cpu_brand_from_registers(0x80000003u, regs.data()), "Unknown CPU");
  EXPECT_EQ(system_cpu_brand_from_registers(0, regs.data()), "Unknown CPU");
}

TEST(SystemBrand, MachineBrandIsClean) {
  // The exact name differs between machines, so only the cleanup rules are checked: marks removed
  // and no space at either end.
  const std::string brand = system_cpu_brand_string();
  EXPECT_FALSE(brand.empty());
  EXPECT_EQ(brand.find("(R)"), std::string::npos);
  EXPECT_EQ(brand.find("(TM)"), std::string::npos);
  EXPECT_NE(brand.front(), ' ');
  EXPECT_NE(brand.back(), ' ');
}

CPUCapabilities AllCapabilities() {
  CPUCapabilities caps;
  caps.mmx = caps.sse = caps.sse2 = caps.sse3 = caps.ssse3 = caps.sse41 = caps.sse42 = true;
  caps.fma3 = caps.avx = caps.f16c = caps.avx2 = caps.bmi1 = caps.bmi2 = true;
  return caps;
}

// Holds one answer per level. The tables and SupportOf fill it by position, so the field order
// must match theirs.
struct Support {
  bool sse2, sse3, sse41, avx, avx2;
  bool operator==(const Support &o) const {
    return sse2 == o.sse2 && sse3 == o.sse3 && sse41 == o.sse41 && avx == o.avx && avx2 == o.avx2;
  }
};

// Lets a failed EXPECT_EQ print the five answers as digits in field order, for example 11100 when
// support ends at sse41.
std::ostream &operator<<(std::ostream &os, const Support &s) {
  return os << s.sse2 << s.sse3 << s.sse41 << s.avx << s.avx2;
}

Support SupportOf(const DebugFlags &flags, const CPUCapabilities &caps) {
  return {system_cpu_support_sse2(flags, caps), system_cpu_support_sse3(flags, caps),
          system_cpu_support_sse41(flags, caps), system_cpu_support_avx(flags, caps),
          system_cpu_support_avx2(flags, caps)};
}

TEST(SystemCpuSupport, LevelsFollowCapabilitiesAndOwnSwitchOnly) {
  DebugFlags on;
  // Set by hand because constructing DebugFlags consults the environment, which could switch a
  // level off.
  on.cpu.avx2 = on.cpu.avx = on.cpu.sse41 = on.cpu.sse3 = on.cpu.sse2 = true;

  // Capabilities build on each other, so clearing one also removes the levels above that need it.
  // Without ssse3 only sse2 is left, while without f16c only avx2 is lost. A null member pointer
  // leaves the full set.
  const struct {
    const char *name;
    bool CPUCapabilities::*missing;
    Support expected;
  } missing_cases[] = {
      {"none", nullptr, {true, true, true, true, true}},
      {"sse2", &CPUCapabilities::sse2, {false, false, false, false, false}},
      {"ssse3", &CPUCapabilities::ssse3, {true, false, false, false, false}},
      {"sse41", &CPUCapabilities::sse41, {true, true, false, false, false}},
      {"avx", &CPUCapabilities::avx, {true, true, true, false, false}},
      {"f16c", &CPUCapabilities::f16c, {true, true, true, true, false}},
      {"fma3", &CPUCapabilities::fma3, {true, true, true, true, false}},
      {"bmi1", &CPUCapabilities::bmi1, {true, true, true, true, false}},
      {"bmi2", &CPUCapabilities::bmi2, {true, true, true, true, false}},
      // Needed by no level.
      {"sse42", &CPUCapabilities::sse42, {true, true, true, true, true}},
  };
  for (const auto &c : missing_cases) {
    SCOPED_TRACE(std::string("missing ") + c.name);
    CPUCapabilities caps = AllCapabilities();
    if (c.missing != nullptr) {
      caps.*c.missing = false;
    }
    EXPECT_EQ(SupportOf(on, caps), c.expected);
  }

  // Switches do not cascade, unlike capabilities: turning avx off leaves avx2 on.
  const struct {
    bool DebugFlags::CPU::*off;
    Support expected;
  } switch_cases[] = {
      {&DebugFlags::CPU::sse2, {false, true, true, true, true}},
      {&DebugFlags::CPU::sse3, {true, false, true, true, true}},
      {&DebugFlags::CPU::sse41, {true, true, false, true, true}},
      {&DebugFlags::CPU::avx, {true, true, true, false, true}},
      {&DebugFlags::CPU::avx2, {true, true, true, true, false}},
  };
  for (const auto &c : switch_cases) {
    DebugFlags flags = on;
    flags.cpu.*c.off = false;
    EXPECT_EQ(SupportOf(flags, AllCapabilities()), c.expected);
  }
}

TEST(SystemCpuSupport, NoAvxEnvironmentKeepsAvx2OnThisMachine) {
  const char *saved = getenv("VELTRA_CPU_NO_AVX");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. Later the
  // pointer is only tested for null.
  const std::string saved_value = saved ? saved : "";
  setenv("VELTRA_CPU_NO_AVX", "", 1);
  // The variable is read while this object is constructed, so it can be restored right afterwards
  // and the flags keep what they saw.
  DebugFlags flags;
  if (saved) {
    setenv("VELTRA_CPU_NO_AVX", saved_value.c_str(), 1);
  } else {
    unsetenv("VELTRA_CPU_NO_AVX");
  }

  const CPUCapabilities &caps = system_cpu_capabilities();
  EXPECT_FALSE(system_cpu_support_avx(flags, caps));
  DebugFlags all_on = flags;
  all_on.cpu.avx = true;
  // With avx switched back on, a missing avx2 level is not due to the variable, and the final
  // check would have nothing to show.
  if (!system_cpu_support_avx2(all_on, caps)) {
    GTEST_SKIP() << "processor without AVX2";
  }
  EXPECT_TRUE(system_cpu_support_avx2(flags, caps));
}

// The kernel's view of the processor is the reference for the CPUID bits.
TEST(SystemCpuSupport, CapabilitiesMatchKernelFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    // The first flags line is enough, so reading stops after one processor.
    if (line.compare(0, 5, "flags") == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string word;
      while (words >> word) {
        flags.insert(word);
      }
      break;
    }
  }
  if (flags.empty()) {
    GTEST_SKIP() << "no /proc/cpuinfo flags";
  }

  const CPUCapabilities &caps = system_cpu_capabilities();
  // The kernel uses its own names for some features: SSE3 is listed as pni and FMA3 as fma.
  const struct {
    const char *name;
    bool value;
  } cases[] = {
      {"mmx", caps.mmx},     {"sse", caps.sse},       {"sse2", caps.sse2},
      {"pni", caps.sse3},    {"ssse3", caps.ssse3},   {"sse4_1", caps.sse41},
      {"sse4_2", caps.sse42}, {"fma", caps.fma3},     {"avx", caps.avx},
      {"f16c", caps.f16c},   {"avx2", caps.avx2},     {"bmi1", caps.bmi1},
      {"bmi2", caps.bmi2},
  };
  for (const auto &c : cases) {
    // Compares both ways, so a capability that is set without its kernel flag fails too. Whole
    // words are looked up, so sse2 does not count as sse.
    EXPECT_EQ(c.value, flags.count(c.name) == 1) << c.name;
  }
  // SSE2 is part of the x86-64 baseline, so the form without arguments is expected to report it.
  EXPECT_TRUE(system_cpu_support_sse2());
}

}  // namespace
}  // namespace vlt
