/*
 * Answers queries about host, task and thread statistics from Linux's /proc files and sysconf.
 * Each statistics call checks its flavor and the caller's capacity in count, parses text from
 * /proc, fills a local struct, and copies it out, so a failed call leaves the info buffer
 * untouched. On success count is rewritten with the size of the filled struct. Thread names link
 * three calls: task_threads adds THREAD_PORT_BASE to each kernel thread id, thread_info subtracts
 * it again, and vm_deallocate releases the list that task_threads allocated.
 */
#include "platform/mach/mach_host.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

// Reads a whole small /proc file into |out|; false when it cannot be read.
bool ReadProcFile(const char* path, char* out, size_t size) {
  // The "e" flag opens the file close-on-exec, so the descriptor does not leak into a program
  // started meanwhile by another thread.
  FILE* file = fopen(path, "re");
  if (!file)
    return false;
  // One byte is held back for the terminator, so size must be at least 1. Longer files are cut off
  // silently; callers need just the leading part.
  const size_t n = fread(out, 1, size - 1, file);
  fclose(file);
  out[n] = '\0';
  return n > 0;
}

// The value in kB of |key| (such as "MemFree:") in /proc/meminfo text.
bool MemInfoValue(const char* text, const char* key, unsigned long long* kb) {
  const char* at = strstr(text, key);
  if (!at)
    return false;
  // %llu skips the padding blanks between the key and its number.
  return sscanf(at + strlen(key), "%llu", kb) == 1;
}

// Splits a tick count into whole seconds and the remainder in microseconds. With hz = 100, 1234
// ticks give 12 seconds and 34 * 1000000 / 100 = 340000 microseconds.
time_value_t TicksToTime(unsigned long long ticks, long hz) {
  time_value_t time;
  time.seconds = static_cast<integer_t>(ticks / hz);
  time.microseconds = static_cast<integer_t>((ticks % hz) * 1000000 / hz);
  return time;
}

// The user and system ticks and the start tick (since boot) of a thread, from
// its stat line; the command name in parentheses may hold spaces.
bool ReadThreadTimes(pid_t tid,
                     unsigned long long* utime,
                     unsigned long long* stime,
                     unsigned long long* start) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat",
           static_cast<int>(tid));
  char text[1024];
  if (!ReadProcFile(path, text, sizeof(text)))
    return false;
  // The last ')' is searched for because the name itself may contain parentheses; counting fields
  // from the start of the line would then go wrong.
  const char* after_name = strrchr(text, ')');
  if (!after_name)
    return false;
  // Fields from the state (field 3) on; utime is field 14, stime 15, start 22.
  char state;
  unsigned long long fields[20];
  const int read = sscanf(
      after_name + 1,
      " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d "
      "%*d %*d %llu",
      &state, &fields[0], &fields[1], &fields[2]);
  // Fields marked with * are skipped and not counted, so a full match is the state letter plus
  // three numbers.
  if (read != 4)
    return false;
  *utime = fields[0];
  *stime = fields[1];
  *start = fields[2];
  return true;
}

}  // namespace

extern "C" {

host_t mach_host_self() {
  return 0x1003;  // any fixed name; nothing takes it from the port table
}

kern_return_t host_statistics(host_t,
                              host_flavor_t flavor,
                              host_info_t info,
                              mach_msg_type_number_t* count) {
  if (flavor != HOST_CPU_LOAD_INFO || !info || !count ||
      *count < HOST_CPU_LOAD_INFO_COUNT) {
    return KERN_INVALID_ARGUMENT;
  }
  // The buffer may cut the file short, which does no harm: the totals over all processors are on
  // its first line.
  char text[512];
  if (!ReadProcFile("/proc/stat", text, sizeof(text)))
    return KERN_FAILURE;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0,
                     irq = 0, softirq = 0;
  // The first four numbers are required. Those after idle may be missing and then keep their
  // initial 0.
  if (sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
             &system, &idle, &iowait, &irq, &softirq) < 4) {
    return KERN_FAILURE;
  }
  host_cpu_load_info_data_t load;
  load.cpu_ticks[CPU_STATE_USER] = static_cast<natural_t>(user);
  load.cpu_ticks[CPU_STATE_NICE] = static_cast<natural_t>(nice);
  // Interrupt time has no state of its own in the result, so it is counted as system time, and
  // below, waiting for I/O as idle time.
  load.cpu_ticks[CPU_STATE_SYSTEM] =
      static_cast<natural_t>(system + irq + softirq);
  load.cpu_ticks[CPU_STATE_IDLE] = static_cast<natural_t>(idle + iowait);
  memcpy(info, &load, sizeof(load));
  *count = HOST_CPU_LOAD_INFO_COUNT;
  return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t,
                                host_flavor_t flavor,
                                host_info64_t info,
                                mach_msg_type_number_t* count) {
  if (flavor != HOST_VM_INFO64 || !info || !count ||
      *count < HOST_VM_INFO64_COUNT) {
    return KERN_INVALID_ARGUMENT;
  }
  char text[4096];
  unsigned long long free_kb = 0, available_kb = 0;
  if (!ReadProcFile("/proc/meminfo", text, sizeof(text)) ||
      !MemInfoValue(text, "MemFree:", &free_kb) ||
      !MemInfoValue(text, "MemAvailable:", &available_kb)) {
    return KERN_FAILURE;
  }
  // /proc/meminfo counts in kB, the result in pages. With 4096-byte pages page_kb is 4, so 8000 kB
  // free becomes 2000 pages.
  const unsigned long long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  vm_statistics64_data_t stats = {};
  stats.free_count = static_cast<natural_t>(free_kb / page_kb);
  // Memory that is available but not free is reported as external pages: 20000 kB available with
  // 8000 kB free gives 3000 pages. The test keeps the unsigned subtraction from wrapping;
  // otherwise the count stays 0.
  if (available_kb > free_kb)
    stats.external_page_count =
        static_cast<natural_t>((available_kb - free_kb) / page_kb);
  memcpy(info, &stats, sizeof(stats));
  *count = HOST_VM_INFO64_COUNT;
  return KERN_SUCCESS;
}

kern_return_t host_page_size(host_t, vm_size_t* page_size) {
  if (!page_size)
    return KERN_INVALID_ARGUMENT;
  *page_size = static_cast<vm_size_t>(sysconf(_SC_PAGESIZE));
  return KERN_SUCCESS;
}

kern_return_t task_info(task_t task,
                        task_flavor_t flavor,
                        task_info_t info,
                        mach_msg_type_number_t* count) {
  if (task != mach_task_self())
    return KERN_INVALID_TASK;
  if (!info || !count)
    return KERN_INVALID_ARGUMENT;
  char text[512];
  // The first two numbers in statm are the total and resident sizes, both in pages. They are read
  // before the flavor is examined because both supported flavors need them.
  unsigned long long pages_total = 0, pages_resident = 0;
  if (!ReadProcFile("/proc/self/statm", text, sizeof(text)) ||
      sscanf(text, "%llu %llu", &pages_total, &pages_resident) != 2) {
    return KERN_FAILURE;
  }
  const unsigned long long page = sysconf(_SC_PAGESIZE);
  if (flavor == TASK_VM_INFO && *count >= TASK_VM_INFO_COUNT) {
    task_vm_info_data_t vm = {};
    vm.virtual_size = pages_total * page;
    vm.resident_size = pages_resident * page;
    // The footprint is taken to be the resident size, so the two fields are equal.
    vm.phys_footprint = vm.resident_size;
    memcpy(info, &vm, sizeof(vm));
    *count = TASK_VM_INFO_COUNT;
    return KERN_SUCCESS;
  }
  if (flavor == TASK_BASIC_INFO && *count >= TASK_BASIC_INFO_COUNT) {
    const long hz = sysconf(_SC_CLK_TCK);
    char stat[1024];
    unsigned long long utime = 0, stime = 0;
    const char* after_name = nullptr;
    if (ReadProcFile("/proc/self/stat", stat, sizeof(stat)))
      after_name = strrchr(stat, ')');
    // after_name stays null both when the read fails and when no ')' is found, so one test covers
    // both.
    if (!after_name ||
        sscanf(after_name + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2) {
      return KERN_FAILURE;
    }
    task_basic_info_data_t basic = {};
    basic.virtual_size = static_cast<vm_size_t>(pages_total * page);
    basic.resident_size = static_cast<vm_size_t>(pages_resident * page);
    basic.user_time = TicksToTime(utime, hz);
    basic.system_time = TicksToTime(stime, hz);
    memcpy(info, &basic, sizeof(basic));
    *count = TASK_BASIC_INFO_COUNT;
    return KERN_SUCCESS;
  }
  return KERN_INVALID_ARGUMENT;
}

kern_return_t task_threads(task_t task,
                           thread_act_array_t* threads,
                           mach_msg_type_number_t* count) {
  if (task != mach_task_self())
    return KERN_INVALID_TASK;
  if (!threads || !count)
    return KERN_INVALID_ARGUMENT;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return KERN_FAILURE;
  std::vector<thread_act_t> names;
  while (struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    // Accepts entries that are entirely a positive number, which drops "." and "..".
    if (end != entry->d_name && *end == '\0' && tid > 0)
      names.push_back(THREAD_PORT_BASE + static_cast<thread_act_t>(tid));
  }
  closedir(dir);
  // At least one byte is requested, so a null result means that allocation failed and not that the
  // list is empty. The caller owns the block and releases it with vm_deallocate.
  thread_act_t* list = static_cast<thread_act_t*>(
      malloc(names.empty() ? 1 : names.size() * sizeof(thread_act_t)));
  if (!list)
    return KERN_RESOURCE_SHORTAGE;
  if (!names.empty())
    memcpy(list, names.data(), names.size() * sizeof(thread_act_t));
  *threads = list;
  *count = static_cast<mach_msg_type_number_t>(names.size());
  return KERN_SUCCESS;
}

kern_return_t thread_info(thread_act_t thread,
                          thread_flavor_t flavor,
                          thread_info_t info,
                          mach_msg_type_number_t* count) {
  // Names at or below the base are refused, so the subtraction below yields a positive thread id.
  if (flavor != THREAD_BASIC_INFO || !info || !count ||
      *count < THREAD_BASIC_INFO_COUNT || thread <= THREAD_PORT_BASE) {
    return KERN_INVALID_ARGUMENT;
  }
  unsigned long long utime = 0, stime = 0, start = 0;
  // The path lies under /proc/self/task, so a thread that has exited or belongs to another process
  // fails here as an invalid argument.
  if (!ReadThreadTimes(static_cast<pid_t>(thread - THREAD_PORT_BASE), &utime,
                       &stime, &start)) {
    return KERN_INVALID_ARGUMENT;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  struct timespec since_boot;
  // The start tick counts from boot, so the current time must come from the boot clock, which also
  // runs during suspend.
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  const unsigned long long now_ticks =
      static_cast<unsigned long long>(since_boot.tv_sec) * hz +
      static_cast<unsigned long long>(since_boot.tv_nsec) * hz / 1000000000;
  // Coarse ticks can make a new thread appear to start now or later; its age is then 0, which also
  // avoids a division by zero below.
  const unsigned long long age = now_ticks > start ? now_ticks - start : 0;
  thread_basic_info_data_t basic = {};
  basic.user_time = TicksToTime(utime, hz);
  basic.system_time = TicksToTime(stime, hz);
  // This is an average over the thread's whole life, not recent load: 300 user and 100 system
  // ticks at an age of 1000 give two fifths of TH_USAGE_SCALE. Rounding can push a young thread
  // above the scale, hence the cap.
  unsigned long long usage = age ? (utime + stime) * TH_USAGE_SCALE / age : 0;
  if (usage > TH_USAGE_SCALE)
    usage = TH_USAGE_SCALE;
  basic.cpu_usage = static_cast<integer_t>(usage);
  memcpy(info, &basic, sizeof(basic));
  *count = THREAD_BASIC_INFO_COUNT;
  return KERN_SUCCESS;
}

kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t) {
  if (task != mach_task_self())
    return KERN_INVALID_TASK;
  // The address must be the start of a malloc block, such as the list from task_threads. The size
  // is ignored, and address 0 does nothing.
  free(reinterpret_cast<void*>(address));
  return KERN_SUCCESS;
}

}  // extern "C"
