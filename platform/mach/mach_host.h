// Mach host, task and thread statistics for Linux, as far as the core services
// read them: the processors' cumulative load ticks, the host's page size and
// page counts, the task's memory and thread list, and each thread's usage.
//
//   host_cpu_load_info_data_t load;
//   mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
//   host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO,
//                   reinterpret_cast<host_info_t>(&load), &count);
//   // load.cpu_ticks[CPU_STATE_USER] ... since boot
//
//   thread_act_array_t threads;
//   mach_msg_type_number_t n;
//   task_threads(mach_task_self(), &threads, &n);   // n >= 1
//   ... thread_info(threads[i], THREAD_BASIC_INFO, ...) ...
//   mach_port_deallocate(mach_task_self(), threads[i]);
//   vm_deallocate(mach_task_self(), (vm_address_t)threads,
//                 n * sizeof(thread_act_t));
//
// How it differs from Mach: every figure comes from /proc, read at the call.
// - Load ticks are /proc/stat's first line: user, nice, system (system, irq
//   and softirq), idle (idle and iowait), in the kernel's clock ticks, kept
//   to 32 bits as Mach keeps them.
// - A thread's cpu_usage is its CPU time over its lifetime (scaled to
//   TH_USAGE_SCALE per fully busy thread), not the kernel's decaying average,
//   and no thread is ever flagged TH_FLAGS_IDLE. The times are those of
//   /proc/self/task/<tid>/stat.
// - Thread "ports" are the names THREAD_PORT_BASE + tid: no port is made, so
//   mach_port_deallocate on one answers KERN_INVALID_NAME and frees nothing;
//   the Mach stand-in's port names stay far below that range. The thread list
//   itself is heap memory that vm_deallocate frees.
// - Only the structure fields below exist; they are filled as named, and the
//   host's virtual-memory counts map MemFree to free_count, MemAvailable less
//   MemFree to external_page_count, and nothing to purgeable or speculative.
// - Calls may be made on any thread; nothing is cached or locked here.
#ifndef PLATFORM_MACH_MACH_HOST_H_
#define PLATFORM_MACH_MACH_HOST_H_

#include <stdint.h>

#include "platform/mach/mach.h"

extern "C" {

typedef int32_t integer_t;
typedef uint32_t natural_t;
typedef mach_port_t host_t;
typedef mach_port_t task_t;
typedef mach_port_t thread_act_t;
typedef thread_act_t* thread_act_array_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;
typedef integer_t host_flavor_t;
typedef natural_t task_flavor_t;
typedef natural_t thread_flavor_t;
typedef integer_t* host_info_t;
typedef integer_t* host_info64_t;
typedef integer_t* task_info_t;
typedef integer_t* thread_info_t;

#define THREAD_PORT_BASE 0x80000000u

#define CPU_STATE_USER 0
#define CPU_STATE_SYSTEM 1
#define CPU_STATE_IDLE 2
#define CPU_STATE_NICE 3
#define CPU_STATE_MAX 4

#define HOST_CPU_LOAD_INFO 3
typedef struct host_cpu_load_info {
  natural_t cpu_ticks[CPU_STATE_MAX];
} host_cpu_load_info_data_t;
#define HOST_CPU_LOAD_INFO_COUNT                                \
  ((mach_msg_type_number_t)(sizeof(host_cpu_load_info_data_t) / \
                            sizeof(integer_t)))

#define HOST_VM_INFO64 4
typedef struct vm_statistics64 {
  natural_t free_count;
  natural_t active_count;
  natural_t inactive_count;
  natural_t wire_count;
  natural_t purgeable_count;
  natural_t speculative_count;
  natural_t external_page_count;
  natural_t internal_page_count;
} vm_statistics64_data_t;
#define HOST_VM_INFO64_COUNT \
  ((mach_msg_type_number_t)(sizeof(vm_statistics64_data_t) / sizeof(integer_t)))

typedef struct time_value {
  integer_t seconds;
  integer_t microseconds;
} time_value_t;

#define TASK_BASIC_INFO 5
typedef struct task_basic_info {
  integer_t suspend_count;
  vm_size_t virtual_size;
  vm_size_t resident_size;
  time_value_t user_time;
  time_value_t system_time;
} task_basic_info_data_t;
#define TASK_BASIC_INFO_COUNT \
  ((mach_msg_type_number_t)(sizeof(task_basic_info_data_t) / sizeof(natural_t)))

#define TASK_VM_INFO 22
typedef struct task_vm_info {
  uint64_t virtual_size;
  uint64_t resident_size;
  uint64_t phys_footprint;
} task_vm_info_data_t;
#define TASK_VM_INFO_COUNT \
  ((mach_msg_type_number_t)(sizeof(task_vm_info_data_t) / sizeof(natural_t)))

#define TH_USAGE_SCALE 1000
#define TH_FLAGS_IDLE 0x2
#define THREAD_BASIC_INFO 3
typedef struct thread_basic_info {
  time_value_t user_time;
  time_value_t system_time;
  integer_t cpu_usage;
  integer_t run_state;
  integer_t flags;
} thread_basic_info_data_t;
#define THREAD_BASIC_INFO_COUNT                                \
  ((mach_msg_type_number_t)(sizeof(thread_basic_info_data_t) / \
                            sizeof(natural_t)))

// The host's name; never needs releasing here.
host_t mach_host_self();

// HOST_CPU_LOAD_INFO only. KERN_INVALID_ARGUMENT for another flavor or a
// count below the record's, KERN_FAILURE when /proc cannot be read.
kern_return_t host_statistics(host_t host,
                              host_flavor_t flavor,
                              host_info_t info,
                              mach_msg_type_number_t* count);

// HOST_VM_INFO64 only; errors as host_statistics.
kern_return_t host_statistics64(host_t host,
                                host_flavor_t flavor,
                                host_info64_t info,
                                mach_msg_type_number_t* count);

// The size of a virtual-memory page in bytes.
kern_return_t host_page_size(host_t host, vm_size_t* page_size);

// TASK_BASIC_INFO or TASK_VM_INFO of mach_task_self(); errors as
// host_statistics, KERN_INVALID_TASK for another task.
kern_return_t task_info(task_t task,
                        task_flavor_t flavor,
                        task_info_t info,
                        mach_msg_type_number_t* count);

// The task's threads as a new array of *count names; free it with
// vm_deallocate.
kern_return_t task_threads(task_t task,
                           thread_act_array_t* threads,
                           mach_msg_type_number_t* count);

// THREAD_BASIC_INFO of one thread named by task_threads. KERN_INVALID_ARGUMENT
// for another name or a thread that has ended.
kern_return_t thread_info(thread_act_t thread,
                          thread_flavor_t flavor,
                          thread_info_t info,
                          mach_msg_type_number_t* count);

// Frees memory that task_threads returned; |size| is not checked.
kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size);

}  // extern "C"

#endif  // PLATFORM_MACH_MACH_HOST_H_
