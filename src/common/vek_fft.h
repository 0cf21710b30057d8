// VekFft: the library's one real-FFT front end for short-time Fourier
// analysis and synthesis. It owns the analysis/synthesis window, aligned
// work buffers and the transform plans, and gives every size one spectrum
// format: separate real and imaginary arrays of N/2 + 1 bins scaled by 1/N.
// The inverse has no 1/N, so Inverse(Forward(x)) is the windowed frame again
// (windowed twice when the window is on); overlap-add is the caller's.
//
//   VekFft* fft = VekFft_Create(128, 64, 1);   // sqrt-Hann slopes of 64
//   VekFft_ForwardSplit(fft, frame, re, im, 128);
//   ...                                        // work on 65 bins
//   VekFft_InverseSplit(fft, re, im, frame, 128);
//   VekFft_Free(fft);
//
// Window (L = N - H, the overlap): off, all ones; on with L <= N/2, square-
// root Hann slopes of L samples at both ends and a flat top, so that two
// frames H apart analysed and synthesised with it overlap-add back to the
// input; on with L > N/2, a plain symmetric Hann window.
//
// Sizes: any even N (320, 480 and 12288 as readily as 512), through FFTW's
// single-precision real transforms (KissFFT's in a build with
// -DNUVELA_FFT=kissfft); odd sizes are refused. A size with a prime factor
// above 13 (5 with KissFFT), on which the engine would take scratch space
// from the heap at every transform, goes through Bluestein's chirp transform
// over the engine's power-of-two transforms, made whole at creation (such
// sizes above 2^27 are refused). Threads: VekFft_Create and
// VekFft_Free may run on any thread; with FFTW the first handle of a size
// plans it under a process-wide lock and every later handle of that size
// shares the plans, kept for the life of the process (FFTW's own allocator
// ends the process if memory runs out while a new size is planned; later
// handles of a planned size fail cleanly). FFTW's planner is made
// thread-safe when the library is loaded, so a host may plan FFTW transforms
// of its own on any thread meanwhile. A handle's work
// buffers make concurrent calls on one handle unsafe; separate handles are
// independent. The transforms allocate nothing and take no lock.
#ifndef SRC_COMMON_VEK_FFT_H_
#define SRC_COMMON_VEK_FFT_H_

#include <stdint.h>

// A float array with its length and ownership.
struct VekFloatBuffer {
  float* data;
  int64_t length;
  int32_t owned;  // 1 when the descriptor's owner frees |data|
};

// A split-complex spectrum.
struct VekComplexBuffer {
  float* re;
  float* im;
  int64_t length;  // bins
  int32_t owned;   // 1 when the owner frees both arrays
};

struct VekFft;

// N samples per frame, hop H in [0, N], window on when |window| is nonzero.
// Null when N is not a positive even number, H is out of range or an
// allocation fails; nothing is left allocated but the shared plans.
VekFft* VekFft_Create(int size, int hop, int window);
void VekFft_Free(VekFft* fft);
int VekFft_Size(const VekFft* fft);
int VekFft_Bins(const VekFft* fft);
// The N window coefficients.
const float* VekFft_Window(const VekFft* fft);

// Windowed forward transform of N samples into N/2 + 1 bins scaled by 1/N;
// the imaginary parts of DC and Nyquist are 0. Descriptors shorter than N
// samples or N/2 + 1 bins are left untouched.
void VekFft_Forward(VekFft* fft, const VekFloatBuffer* input,
                    VekComplexBuffer* output);
// N/2 + 1 bins in the forward scaling to N windowed samples; the imaginary
// parts of DC and Nyquist are ignored.
void VekFft_Inverse(VekFft* fft, const VekComplexBuffer* input,
                    VekFloatBuffer* output);
// The same over raw arrays; |length| is the sample count given.
void VekFft_ForwardSplit(VekFft* fft, const float* input, float* re, float* im,
                         int length);
void VekFft_InverseSplit(VekFft* fft, const float* re, const float* im,
                         float* output, int length);

// packed[2k], packed[2k + 1] = re[k], im[k] for bins k in [first, end).
void VekFft_PackSplitComplex(float* packed, const VekComplexBuffer* spectrum,
                             int first, int end);
// The same, each value times |scale|.
void VekFft_PackSplitComplexScaled(float* packed,
                                   const VekComplexBuffer* spectrum, int first,
                                   int end, float scale);
// re[k], im[k] = scale x packed[2k], scale x packed[2k + 1] for k in
// [first, end).
void VekFft_UnpackSplitComplexScaled(VekComplexBuffer* spectrum,
                                     const float* packed, int first, int end,
                                     float scale);

#endif  // SRC_COMMON_VEK_FFT_H_
