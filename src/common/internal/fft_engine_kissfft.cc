// KissFFT under VekFft, for builds that cannot take FFTW's licence. Its
// real-transform configurations carry scratch space, so each engine has
// its own pair and none is shared.
#include "src/common/internal/fft_engine.h"

#include <kiss_fftr.h>
#include <stdint.h>
#include <stdlib.h>

namespace vek_fft_internal {

bool FftEngineTransformsWithoutAllocating(int size) {
  // Two points are a single complex point, which KissFFT transforms with
  // its generic (allocating) butterfly.
  if (size <= 2 || size % 2 != 0)
    return false;
  int rest = size / 2;
  for (int p : {2, 3, 5}) {
    while (rest % p == 0)
      rest /= p;
  }
  return rest == 1;
}

struct FftEngine {
  kiss_fftr_cfg forward;
  kiss_fftr_cfg inverse;
};

FftEngine* FftEngineCreate(int size) {
  if (size <= 0 || size % 2 != 0)
    return nullptr;
  FftEngine* engine = static_cast<FftEngine*>(calloc(1, sizeof(FftEngine)));
  if (!engine)
    return nullptr;
  engine->forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
  engine->inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
  if (!engine->forward || !engine->inverse) {
    FftEngineFree(engine);
    return nullptr;
  }
  return engine;
}

void FftEngineFree(FftEngine* engine) {
  if (!engine)
    return;
  kiss_fftr_free(engine->forward);
  kiss_fftr_free(engine->inverse);
  free(engine);
}

bool FftEngineAccepts(const void* data) {
  return (reinterpret_cast<uintptr_t>(data) & 31) == 0;
}

void FftEngineForward(FftEngine* engine, const float* input, float* packed) {
  kiss_fftr(engine->forward, input, reinterpret_cast<kiss_fft_cpx*>(packed));
}

void FftEngineInverse(FftEngine* engine, float* packed, float* output) {
  kiss_fftri(engine->inverse, reinterpret_cast<const kiss_fft_cpx*>(packed),
             output);
}

int FftEnginePlannedSizes() {
  return 0;
}

}  // namespace vek_fft_internal
