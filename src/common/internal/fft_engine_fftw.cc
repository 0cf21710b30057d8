// FFTW's single-precision real transforms under VekFft. One pair of plans
// per size serves every handle of that size for the life of the process:
// executing a plan on new arrays is thread-safe, planning is not, so plans
// are made under one lock, only when a handle is created. FFTW's planner is
// process-wide and the host may plan transforms of its own on other threads:
// FFTW's threads library puts its own lock around every planner call, made
// so when the library is loaded. Estimate plans measure nothing, so a size
// gets the same plan (and the same results) in every run.
#include "src/common/internal/fft_engine.h"

#include <fftw3.h>
#include <stdint.h>

#include <map>
#include <mutex>

namespace vek_fft_internal {

namespace {
// The largest size whose factors may come squared (see below).
constexpr int kLargestUnbufferedSquares = 1 << 17;
}  // namespace

bool FftEngineTransformsWithoutAllocating(int size) {
  if (size <= 0 || size % 2 != 0)
    return false;
  int rest = size;
  for (int p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 43}) {
    // Past 2^17 the estimate planner takes a buffered step for the square
    // of a factor from 11 on, which allocates on every transform.
    if (size > kLargestUnbufferedSquares && p >= 11 && rest % (p * p) == 0)
      return false;
    while (rest % p == 0)
      rest /= p;
  }
  return rest == 1;
}

struct FftEngine {
  fftwf_plan forward;
  fftwf_plan inverse;
};

namespace {

struct PlanCache {
  std::mutex lock;
  std::map<int, FftEngine> plans;
};

// Never destroyed: handles may outlive static destruction order.
PlanCache& Cache() {
  static PlanCache* cache = new PlanCache;
  return *cache;
}

// Once per process; FFTW keeps the lock for its whole life.
void MakePlannerThreadSafe() {
  static const bool made = (fftwf_make_planner_thread_safe(), true);
  (void)made;
}

// Before main, while the host has no thread planning yet; Create asks again
// for a handle made from another object's static initialiser.
[[maybe_unused]] const bool g_planner_thread_safe =
    (MakePlannerThreadSafe(), true);

}  // namespace

FftEngine* FftEngineCreate(int size) {
  if (size <= 0 || size % 2 != 0)
    return nullptr;
  MakePlannerThreadSafe();
  PlanCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  auto found = cache.plans.find(size);
  if (found != cache.plans.end())
    return &found->second;
  // Plans are made on FFTW's own (SIMD-aligned) arrays; they then run on any
  // arrays of the same alignment (FftEngineAccepts).
  float* samples = fftwf_alloc_real(size);
  fftwf_complex* spectrum = fftwf_alloc_complex(size / 2 + 1);
  FftEngine engine = {nullptr, nullptr};
  if (samples && spectrum) {
    engine.forward =
        fftwf_plan_dft_r2c_1d(size, samples, spectrum, FFTW_ESTIMATE);
    engine.inverse = fftwf_plan_dft_c2r_1d(size, spectrum, samples,
                                           FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  fftwf_free(samples);
  fftwf_free(spectrum);
  if (!engine.forward || !engine.inverse) {
    if (engine.forward)
      fftwf_destroy_plan(engine.forward);
    if (engine.inverse)
      fftwf_destroy_plan(engine.inverse);
    return nullptr;
  }
  return &cache.plans.emplace(size, engine).first->second;
}

void FftEngineFree(FftEngine*) {}

bool FftEngineAccepts(const void* data) {
  return (reinterpret_cast<uintptr_t>(data) & 31) == 0 &&
         fftwf_alignment_of(
             const_cast<float*>(static_cast<const float*>(data))) == 0;
}

void FftEngineForward(FftEngine* engine, const float* input, float* packed) {
  // An out-of-place real-to-complex plan leaves its input as it was.
  fftwf_execute_dft_r2c(engine->forward, const_cast<float*>(input),
                        reinterpret_cast<fftwf_complex*>(packed));
}

void FftEngineInverse(FftEngine* engine, float* packed, float* output) {
  fftwf_execute_dft_c2r(engine->inverse,
                        reinterpret_cast<fftwf_complex*>(packed), output);
}

int FftEnginePlannedSizes() {
  PlanCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  return static_cast<int>(cache.plans.size());
}

}  // namespace vek_fft_internal
