// What the processor offers, asked of the operating system once per process
// through sysctl, and the thread-related settings this single-threaded
// runtime keeps as no-ops.
//
//   if (qvex::cpu_support_arm_fp16()) { /* half-precision kernels */ }
//   int threads = qvex::get_physical_big_cpu_count();  // e.g. 4
//
// Every query runs the detection first. Detection may run more than once if
// several threads ask at the same moment; each run stores the same values.
#ifndef QVEX_CPU_H_
#define QVEX_CPU_H_

namespace qvex {

// Always 1: half-precision storage conversions exist on the target.
int cpu_support_fp16_storage();
// Always 0: a second half-precision storage query for other processors.
int cpu_support_fp16_storage_alt();
// 1 when the processor has the feature: its sysctl flag is set or its
// family is known to have it.
int cpu_support_arm_fp16();
int cpu_support_arm_dotprod();
int cpu_support_arm_fhm();
int cpu_support_arm_bf16();
int cpu_support_arm_i8mm();

int get_cpu_count();
int get_physical_cpu_count();
// CPUs of the first performance level, or all CPUs when that set is empty.
int get_big_cpu_count();
// The default thread count: the big-core count when every CPU is physical,
// else the CPU count minus the physical count.
int get_physical_big_cpu_count();
// Level-2 cache bytes per core (262144 when unknown).
int get_cpu_level2_cache_size();
// Always 0 on the target.
int is_core_tuned_kernel_cpu();

// Always 0: no supported core runs the split-load kernel schedules faster.
// Read by Option's constructor only.
int cpu_prefers_split_vector_loads();

// No worker threads: always 0.
int get_worker_thread_index();
// Always 0; set_block_time returns its argument and changes nothing.
int get_block_time();
int set_block_time(int time_ms);
// Always 0. set_denormals_zero accepts modes 0 to 3 (returns 0, changes
// nothing) and refuses others with -1 and a log line.
int get_denormals_zero();
int set_denormals_zero(int mode);

}  // namespace qvex

#endif  // QVEX_CPU_H_
