// Real transforms of a size whose engine would allocate while transforming
// (FFTW and KissFFT take scratch space from the heap for a large prime
// factor), made instead with Bluestein's chirp-z algorithm over the engine's
// power-of-two transforms: a DFT of N points is a convolution with the chirp
// e^(i pi n^2 / N), done with transforms of M >= 2N - 1 points. Everything
// a transform needs is made at creation; the transforms allocate nothing.
// Same layout and scaling as the engine (fft_engine.h).
//
// Cost: four real transforms of M points and three products of M complex
// values for one transform of N. Against FFTW's own (allocating) plan of
// the same size, forward plus inverse, as measured in vek_fft_benchmark:
// 1.6 to 3.2 times its time between 74 and 4006 points, 6.8 times at
// 131074; so only the sizes the engine cannot transform without the heap
// (FftEngineTransformsWithoutAllocating) come here.
//
//   if (FftChirpWanted(514)) chirp = FftChirpCreate(514);
//   FftChirpForward(chirp, samples, packed);   // 516 floats out
//   FftChirpInverse(chirp, packed, samples);   // |packed| is read only
//   FftChirpFree(chirp);
//
// One transform at a time per object (its work arrays are its own).
#ifndef SRC_COMMON_INTERNAL_FFT_CHIRP_H_
#define SRC_COMMON_INTERNAL_FFT_CHIRP_H_

namespace vek_fft_internal {

struct FftChirp;

// Whether a real transform of |size| points goes through the chirp: the
// engine's own would allocate.
bool FftChirpWanted(int size);
// Null when |size| is not a positive even number or memory runs out.
FftChirp* FftChirpCreate(int size);
void FftChirpFree(FftChirp* chirp);

// N samples to N + 2 floats (N/2 + 1 interleaved complex values).
void FftChirpForward(FftChirp* chirp, const float* input, float* packed);
// N + 2 floats to N samples, with no 1/N.
void FftChirpInverse(FftChirp* chirp, const float* packed, float* output);

}  // namespace vek_fft_internal

#endif  // SRC_COMMON_INTERNAL_FFT_CHIRP_H_
