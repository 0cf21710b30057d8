/*
 * Asks the operating system about the processor through sysctl and answers later queries from the
 * stored result. Detection fills a local record, copies it to the shared one and then raises an
 * atomic flag; queries test that flag first, so the mutex matters only until detection is done. A
 * feature counts as present when its sysctl flag is non-zero or the CPU family is on that
 * feature's list. The block-time and denormals functions at the end store nothing.
 */
#include "qvex/cpu.h"

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "platform/sys/sysctl.h"
#include "qvex/allocator.h"
#include "qvex/cpu_testing.h"

namespace qvex {
namespace {

struct CpuInfo {
  int cpu_count = 1;
  int physical_cpu_count = 0;
  uint32_t big_cpu_mask = 0;
  uint32_t family = 0;
  int fp16 = 0;
  int dotprod = 0;
  int fhm = 0;
  int bf16 = 0;
  int i8mm = 0;
  int l2_cache_size = 262144;
};

CpuInfo g_info;
// Set last, after g_info; read without a lock on every query.
std::atomic<bool> g_detected{false};
// Serialises the one detection, so simultaneous first queries do not write
// g_info together. Taken only until detection has run.
std::mutex g_detect_lock;

// An unknown key reads as 0: the value is zeroed first and the call's result
// is not consulted.
int32_t ReadKey(const char* name) {
  int32_t value = 0;
  size_t size = sizeof(value);
  sysctlbyname(name, &value, &size, nullptr, 0);
  return value;
}

uint32_t LowBits(int n) {
  if (n <= 0)
    return 0;
  // Shifting a 32-bit value by 32 is undefined, so 32 and above are answered separately.
  // LowBits(4) is 0xF.
  return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

void detect_cpu_info() {
  // Acquire pairs with the release store at the end: a thread that sees true also sees the
  // complete g_info.
  if (g_detected.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> lock(g_detect_lock);
  // A thread that waited for the lock while another one detected leaves here. Relaxed is enough
  // because the mutex already orders the accesses.
  if (g_detected.load(std::memory_order_relaxed))
    return;
  CpuInfo info;
  int32_t ncpu = ReadKey("hw.ncpu");
  info.cpu_count = ncpu < 2 ? 1 : ncpu;
  int32_t physical = ReadKey("hw.physicalcpu_max");
  // A missing key gives 0 physical CPUs, and get_physical_big_cpu_count then returns the full CPU
  // count.
  info.physical_cpu_count = physical < info.cpu_count ? physical : info.cpu_count;
  uint32_t all = LowBits(info.cpu_count);
  // With a single performance level all CPUs count as big. Otherwise a missing level 0 count
  // leaves the mask empty, which get_big_cpu_count turns into all CPUs.
  if (ReadKey("hw.nperflevels") == 1)
    info.big_cpu_mask = all;
  else
    info.big_cpu_mask = LowBits(ReadKey("hw.perflevel0.logicalcpu_max"));
  // Families with the top bit set, such as 0x8765EDEA, arrive as negative numbers; the cast
  // restores the value the lists are compared with.
  info.family = static_cast<uint32_t>(ReadKey("hw.cpufamily"));
  info.fp16 = ReadKey("hw.optional.arm.FEAT_FP16");
  info.dotprod = ReadKey("hw.optional.arm.FEAT_DotProd");
  info.fhm = ReadKey("hw.optional.arm.FEAT_FHM");
  info.bf16 = ReadKey("hw.optional.arm.FEAT_BF16");
  info.i8mm = ReadKey("hw.optional.arm.FEAT_I8MM");
  int32_t sharing = ReadKey("hw.perflevel0.cpusperl2");
  int32_t l2 = ReadKey("hw.perflevel0.l2cachesize");
  // Splits a shared cache among its cores: 16777216 bytes over 4 cores is 4194304 each. The test
  // also keeps a missing key, read as 0, from becoming a divisor.
  if (sharing >= 2)
    l2 /= sharing;
  info.l2_cache_size = l2 < 1 ? 262144 : l2;
  g_info = info;
  // Must follow the copy, or a query on another thread could read g_info half written.
  g_detected.store(true, std::memory_order_release);
}

const CpuInfo& Info() {
  detect_cpu_info();
  return g_info;
}

bool FamilyIn(uint32_t family, std::initializer_list<uint32_t> families) {
  for (uint32_t f : families)
    if (f == family)
      return true;
  return false;
}

int PopCount(uint32_t mask) {
  int n = 0;
  // Each step clears the lowest set bit, so the loop runs once per set bit: 1011, 1010, 1000, 0
  // counts 3.
  for (; mask; mask &= mask - 1)
    n++;
  return n;
}

}  // namespace

void redetect_cpu_for_testing() {
  // Lowering the flag is what lets detect_cpu_info get past its two early returns.
  g_detected.store(false, std::memory_order_release);
  detect_cpu_info();
}

int cpu_support_fp16_storage() {
  detect_cpu_info();
  return 1;
}

int cpu_support_fp16_storage_alt() {
  detect_cpu_info();
  return 0;
}

int cpu_support_arm_fp16() {
  const CpuInfo& info = Info();
  // The family list still gives an answer where the system does not know the flag's key and it
  // reads as 0. The || also reduces the result to 0 or 1.
  return info.fp16 || FamilyIn(info.family, {0x07D34B9F, 0x1B588BB3, 0x462504D2,
                                             0x8765EDEA, 0xDA33D83D, 0xE81E7EF6});
}

int cpu_support_arm_dotprod() {
  const CpuInfo& info = Info();
  return info.dotprod ||
         FamilyIn(info.family, {0x1B588BB3, 0x462504D2, 0x8765EDEA, 0xDA33D83D});
}

int cpu_support_arm_fhm() {
  const CpuInfo& info = Info();
  return info.fhm ||
         FamilyIn(info.family, {0x1B588BB3, 0x462504D2, 0x8765EDEA, 0xDA33D83D});
}

int cpu_support_arm_bf16() {
  const CpuInfo& info = Info();
  return info.bf16 || FamilyIn(info.family, {0x8765EDEA, 0xDA33D83D});
}

int cpu_support_arm_i8mm() {
  const CpuInfo& info = Info();
  return info.i8mm || FamilyIn(info.family, {0x8765EDEA, 0xDA33D83D});
}

int get_cpu_count() {
  return Info().cpu_count;
}

int get_physical_cpu_count() {
  return Info().physical_cpu_count;
}

int get_big_cpu_count() {
  const CpuInfo& info = Info();
  int n = PopCount(info.big_cpu_mask);
  return n ? n : info.cpu_count;
}

int get_physical_big_cpu_count() {
  const CpuInfo& info = Info();
  if (info.physical_cpu_count == info.cpu_count)
    return get_big_cpu_count();
  // For example, 6 CPUs of which 4 are physical give 2, whatever the big-core mask says.
  return info.cpu_count - info.physical_cpu_count;
}

int get_cpu_level2_cache_size() {
  return Info().l2_cache_size;
}

int is_core_tuned_kernel_cpu() {
  detect_cpu_info();
  return 0;
}

int cpu_prefers_split_vector_loads() {
  detect_cpu_info();
  return 0;
}

int get_worker_thread_index() {
  return 0;
}

int get_block_time() {
  return 0;
}

int set_block_time(int time_ms) {
  return time_ms;
}

int get_denormals_zero() {
  return 0;
}

int set_denormals_zero(int mode) {
  if (mode < 0 || mode > 3) {
    qvex_log(2, "denormals_zero %d not supported", mode);
    return -1;
  }
  return 0;
}

}  // namespace qvex
