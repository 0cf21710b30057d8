// Real transforms of a size whose engine would allocate while transforming
// (FFTW and KissFFT take scratch space from the heap for a large prime
// factor), made instead with Bluestein's chirp-z algorithm over the engine's
// power-of-two transforms: a DFT of N points is a convolution with the chirp
// e^(i pi n^2 / N), done with transforms of M >= 2N - 1 points. Everything
// a transform needs is made at creation; the transforms allocate nothing.
// Same layout and scaling as the engine (fft_engine.h).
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

// Whether a real transform of |size| points goes through the chirp: its
// largest prime factor is above what the engine transforms in place.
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
