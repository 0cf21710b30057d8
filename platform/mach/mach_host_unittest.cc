/*
 * Checks the host, task and thread statistics against the machine the test runs on. The true
 * figures are unknown and keep changing, so the tests assert relations instead of values: ticks
 * move on, resident memory fits in virtual memory, and available memory stays below the total that
 * sysctl reports. Two tests make the load they measure and loop until the kernel has accounted for
 * it, with no time limit of their own. Another passes short counts, wrong flavors and foreign
 * names, and expects a distinct error for a foreign task.
 */
#include "platform/mach/mach_host.h"

#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "platform/sys/sysctl.h"

namespace {

// Where the busy loops put their sums, so that they are not optimised away.
volatile uint64_t g_sink;

TEST(MachHostTest, CpuLoadTicksGrowWhileTheProcessorsWork) {
  host_cpu_load_info_data_t before, after;
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  ASSERT_EQ(KERN_SUCCESS,
            host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO,
                            reinterpret_cast<host_info_t>(&before), &count));
  EXPECT_EQ(HOST_CPU_LOAD_INFO_COUNT, count);
  // Burn CPU until the kernel's tick counters move (they move at least every
  // clock tick of some processor).
  uint32_t total_before = 0, total_after = 0;
  for (int s = 0; s < CPU_STATE_MAX; ++s)
    total_before += before.cpu_ticks[s];
  do {
    for (int i = 0; i < 1000000; ++i)
      g_sink = g_sink + i;
    // The count goes in as the room offered and is passed by pointer, so it is set anew for each
    // call.
    count = HOST_CPU_LOAD_INFO_COUNT;
    ASSERT_EQ(KERN_SUCCESS,
              host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO,
                              reinterpret_cast<host_info_t>(&after), &count));
    total_after = 0;
    for (int s = 0; s < CPU_STATE_MAX; ++s)
      total_after += after.cpu_ticks[s];
  } while (total_after == total_before);
  // The sums are 32-bit and may wrap, so the loop looks for a difference, not for growth. The
  // unsigned subtraction still gives the distance: from 0xFFFFFFFF to 1 is 2.
  EXPECT_GT(total_after - total_before, 0u);
}

TEST(MachHostTest, BadArgumentsAreRefused) {
  host_cpu_load_info_data_t load;
  // Four tick counters make a full count of 4, so 3 is one short of the record.
  mach_msg_type_number_t small = HOST_CPU_LOAD_INFO_COUNT - 1;
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO,
                            reinterpret_cast<host_info_t>(&load), &small));
  // The count is right for the buffer here, which leaves the flavor as the only reason to refuse.
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            host_statistics(mach_host_self(), HOST_VM_INFO64,
                            reinterpret_cast<host_info_t>(&load), &count));
  task_vm_info_data_t vm;
  count = TASK_VM_INFO_COUNT;
  EXPECT_EQ(KERN_INVALID_TASK,
            task_info(mach_task_self() + 4, TASK_VM_INFO,
                      reinterpret_cast<task_info_t>(&vm), &count));
  thread_basic_info_data_t basic;
  count = THREAD_BASIC_INFO_COUNT;
  // Thread names start at THREAD_PORT_BASE, so 42 can never come from task_threads.
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            thread_info(42, THREAD_BASIC_INFO,
                        reinterpret_cast<thread_info_t>(&basic), &count));
}

TEST(MachHostTest, ThreadListHasEveryThreadAndABusyThreadShowsUsage) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> busy_tid{0};
  std::thread busy([&] {
    busy_tid = gettid();
    while (!stop) {
    }
  });
  // Zero means that the thread has not yet published its id; no thread has that id.
  while (busy_tid == 0)
    std::this_thread::yield();
  // Lists the threads until the busy one has been charged a clock tick.
  integer_t usage = 0;
  bool found_self = false, found_busy = false;
  while (usage == 0) {
    thread_act_array_t threads = nullptr;
    mach_msg_type_number_t n = 0;
    ASSERT_EQ(KERN_SUCCESS, task_threads(mach_task_self(), &threads, &n));
    for (mach_msg_type_number_t i = 0; i < n; ++i) {
      // Undoes the naming of task_threads: 0x800004D2 less the base 0x80000000 is tid 1234.
      const pid_t tid = static_cast<pid_t>(threads[i] - THREAD_PORT_BASE);
      found_self |= tid == gettid();
      if (tid != busy_tid)
        continue;
      found_busy = true;
      thread_basic_info_data_t basic;
      mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
      // The busy thread cannot have ended, since stop is set only after the loop.
      ASSERT_EQ(KERN_SUCCESS,
                thread_info(threads[i], THREAD_BASIC_INFO,
                            reinterpret_cast<thread_info_t>(&basic), &count));
      EXPECT_LE(basic.cpu_usage, TH_USAGE_SCALE);
      EXPECT_EQ(0, basic.flags & TH_FLAGS_IDLE);
      usage = basic.cpu_usage;
    }
    // Each round gets a new array, so it is freed before the next listing.
    EXPECT_EQ(
        KERN_SUCCESS,
        vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                      n * sizeof(thread_act_t)));
    ASSERT_TRUE(found_self && found_busy);
  }
  EXPECT_GT(usage, 0);
  // Must come before join, which would otherwise wait forever for the spinning thread.
  stop = true;
  busy.join();
}

TEST(MachHostTest, MemoryFiguresAreConsistent) {
  task_vm_info_data_t vm;
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  ASSERT_EQ(KERN_SUCCESS,
            task_info(mach_task_self(), TASK_VM_INFO,
                      reinterpret_cast<task_info_t>(&vm), &count));
  EXPECT_GT(vm.phys_footprint, 0u);
  EXPECT_LE(vm.resident_size, vm.virtual_size);

  int64_t memsize = 0;
  size_t size = sizeof(memsize);
  int mib[2] = {CTL_HW, HW_MEMSIZE};
  ASSERT_EQ(0, sysctl(mib, 2, &memsize, &size, nullptr, 0));
  EXPECT_GT(static_cast<uint64_t>(memsize), vm.resident_size);

  vm_size_t page = 0;
  ASSERT_EQ(KERN_SUCCESS, host_page_size(mach_host_self(), &page));
  vm_statistics64_data_t stats;
  // The count was 6 for the task record (24 bytes in 4-byte units). This record has eight 4-byte
  // fields, and a count of 6 would be refused.
  count = HOST_VM_INFO64_COUNT;
  ASSERT_EQ(KERN_SUCCESS,
            host_statistics64(mach_host_self(), HOST_VM_INFO64,
                              reinterpret_cast<host_info64_t>(&stats), &count));
  // Widened before adding, so that the sum of two 32-bit page counts cannot wrap. With 4096-byte
  // pages, 1000000 free and 500000 external pages give 6144000000 bytes, more than 32 bits hold.
  const uint64_t available =
      (uint64_t{stats.free_count} + stats.external_page_count) * page;
  EXPECT_GT(available, 0u);
  EXPECT_LT(available, static_cast<uint64_t>(memsize));

  int cpus = 0;
  // The size was that of the 64-bit total; this value is an int.
  size = sizeof(cpus);
  int ncpu[2] = {CTL_HW, HW_NCPU};
  ASSERT_EQ(0, sysctl(ncpu, 2, &cpus, &size, nullptr, 0));
  EXPECT_GE(cpus, 1);
  size = 1;
  EXPECT_EQ(-1, sysctl(ncpu, 2, &cpus, &size, nullptr, 0));  // too small
}

}  // namespace
