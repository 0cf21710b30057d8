// The transform engine under VekFft, one of two chosen when the library is
// built (NUVELA_FFT: "fftw", the default, or "kissfft"). Both take N real
// samples to N/2 + 1 interleaved complex values (re, im pairs) without
// scaling, and back with no 1/N; VekFft puts its window, layout and scaling
// around them.
//
//   FftEngine* engine = FftEngineCreate(512);  // at set-up, may lock
//   FftEngineForward(engine, samples, packed);  // 514 floats out
//   FftEngineInverse(engine, packed, samples);  // |packed| is overwritten
//   FftEngineFree(engine);
//
// Threads: FftEngineCreate and FftEngineFree may be called from any thread
// at any time. One engine serves one VekFft handle, whose calls come from one
// thread at a time; the transforms take no lock, and allocate nothing for
// sizes FftEngineTransformsWithoutAllocating accepts.
#ifndef SRC_COMMON_INTERNAL_FFT_ENGINE_H_
#define SRC_COMMON_INTERNAL_FFT_ENGINE_H_

#include <stddef.h>

namespace vek_fft_internal {

struct FftEngine;

// Buffers that VekFft allocates for the engine are aligned to this many bytes.
constexpr size_t kFftBufferAlignment = 64;

// Whether the engine's own transforms of |size| points (positive, even)
// take nothing from the heap. Sizes where they would go through
// fft_chirp.h instead. KissFFT: sizes whose half has no prime factor above
// 5 (its butterflies for other factors allocate scratch space on every
// call), except 2. FFTW 3.3 in single precision, estimate plans: sizes
// whose prime factors are all among 2 to 31 and 43, as measured on every
// even size up to 40000 (37, 41, 47 and the larger primes allocate), and
// above 2^17 none of 11 to 43 squared (such sizes allocate in FFTW itself,
// 133128 = 2^3 3^2 43^2 and 163592 = 2^3 11^2 13^2 among them; measured
// on every even size up to 320000).
bool FftEngineTransformsWithoutAllocating(int size);

// An engine for real transforms of |size| points (a positive even number), or
// null when the size is refused or memory runs out.
FftEngine* FftEngineCreate(int size);
// Null-safe.
void FftEngineFree(FftEngine* engine);

// Whether the engine may read from or write to |data| directly; otherwise
// VekFft passes it a buffer of its own allocated with kFftBufferAlignment.
bool FftEngineAccepts(const void* data);

// |input| holds N samples and is left unchanged; |packed| receives N + 2
// floats. Both must be accepted (FftEngineAccepts) and must not overlap.
void FftEngineForward(FftEngine* engine, const float* input, float* packed);
// |packed| holds N + 2 floats and is overwritten; |output| receives N
// samples. Both accepted, not overlapping.
void FftEngineInverse(FftEngine* engine, float* packed, float* output);

// How many sizes the process has planned so far, for an engine whose plans
// are shared between handles; 0 for one that shares nothing. Tests check
// with it that a size is planned once however many handles use it.
int FftEnginePlannedSizes();

}  // namespace vek_fft_internal

#endif  // SRC_COMMON_INTERNAL_FFT_ENGINE_H_
