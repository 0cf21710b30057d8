/*
 * Wraps two real-input transforms, an engine and a chirp, behind one interface with an optional
 * window. Create picks one of them by size and allocates the buffers up front. Forward windows the
 * samples, transforms them and splits the result into real and imaginary arrays scaled by 1/N;
 * Inverse interleaves such arrays, transforms back and windows again. Both directions write to the
 * instance's own scratch buffers, so one VekFft must not run two transforms at the same time.
 */
#include "src/common/vek_fft.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/fft_chirp.h"
#include "src/common/internal/fft_engine.h"

using vek_fft_internal::FftChirp;
using vek_fft_internal::FftEngine;
using vek_fft_internal::FftEngineAccepts;

struct VekFft {
  // N, which is even, so there are N/2 + 1 bins: 480 samples give 241.
  int32_t size;
  int32_t bins;
  VekFloatBuffer window;
  // One of the two: the engine's own transform, or the chirp for a size
  // the engine would allocate on.
  FftEngine* engine;
  FftChirp* chirp;
  // N floats of scratch: the windowed input in Forward, the output before windowing in Inverse.
  VekFloatBuffer work;
  // N + 2 floats: the engine's N/2 + 1 interleaved complex values.
  VekFloatBuffer spectrum;
  uint8_t windowed;
  uint8_t power_of_two;
};

namespace {

constexpr size_t kAlignment = vek_fft_internal::kFftBufferAlignment;

bool AllocateAligned(VekFloatBuffer* buffer, int64_t length) {
  // Rounds the byte count up to a multiple of kAlignment, which must be a power of two for the
  // mask to work. With an alignment of 32, 10 floats (40 bytes) would take 64. |length| keeps the
  // count asked for, without the padding.
  const size_t bytes =
      (static_cast<size_t>(length) * sizeof(float) + kAlignment - 1) &
      ~(kAlignment - 1);
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, bytes) != 0)
    return false;
  memset(memory, 0, bytes);
  buffer->data = static_cast<float*>(memory);
  buffer->length = length;
  buffer->owned = 1;
  return true;
}

void Release(VekFloatBuffer* buffer) {
  // A buffer that was never allocated has |owned| 0 from calloc and is skipped, so a partly built
  // VekFft can be released.
  if (buffer->owned)
    free(buffer->data);
  buffer->data = nullptr;
  buffer->owned = 0;
}

// Without windowing the window is all ones. With an overlap of at most half the size, square-root
// Hann ramps surround a flat middle. Since Forward and Inverse each apply the window, its squares
// count, and they add to 1 across the overlap: for n = 8 and hop = 6, w[1] and w[7] are both
// 0.707, and 0.5 + 0.5 = 1. With no overlap the ramp loops do not run, so nothing divides by zero.
// A larger overlap takes a plain Hann window that is zero at both ends.
void BuildWindow(float* w, int n, int hop, bool windowed) {
  const int overlap = n - hop;
  if (!windowed) {
    for (int i = 0; i < n; ++i)
      w[i] = 1.0f;
  } else if (overlap <= n / 2) {
    for (int i = 0; i < overlap; ++i)
      w[i] = static_cast<float>(sqrt(0.5 - 0.5 * cos(M_PI * i / overlap)));
    for (int i = overlap; i < hop; ++i)
      w[i] = 1.0f;
    for (int i = hop; i < n; ++i)
      w[i] = static_cast<float>(sqrt(0.5 - 0.5 * cos(M_PI * (n - i) / overlap)));
  } else {
    for (int i = 0; i < n; ++i)
      w[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * M_PI * i / (n - 1)));
  }
}

void Inverse(VekFft* fft, float* spectrum, float* output) {
  if (fft->chirp)
    vek_fft_internal::FftChirpInverse(fft->chirp, spectrum, output);
  else
    vek_fft_internal::FftEngineInverse(fft->engine, spectrum, output);
}

}  // namespace

VekFft* VekFft_Create(int size, int hop, int window) {
  // An odd size would have no bin at exactly half the sample rate, which the layout of N/2 + 1
  // bins relies on. |hop| only shapes the window and is not stored.
  if (size <= 0 || size % 2 != 0 || hop < 0 || hop > size)
    return nullptr;
  VekFft* fft = static_cast<VekFft*>(calloc(1, sizeof(VekFft)));
  if (!fft)
    return nullptr;
  fft->size = size;
  fft->bins = size / 2 + 1;
  fft->windowed = window ? 1 : 0;
  fft->power_of_two = (size & (size - 1)) == 0 ? 1 : 0;
  if (vek_fft_internal::FftChirpWanted(size))
    fft->chirp = vek_fft_internal::FftChirpCreate(size);
  else
    fft->engine = vek_fft_internal::FftEngineCreate(size);
  // The chain stops at the first failure. What was not reached is still zero from calloc, so
  // VekFft_Free can clean up from any point.
  if ((!fft->engine && !fft->chirp) ||
      !AllocateAligned(&fft->window, size) ||
      !AllocateAligned(&fft->work, size) ||
      !AllocateAligned(&fft->spectrum, size + 2)) {
    VekFft_Free(fft);
    return nullptr;
  }
  BuildWindow(fft->window.data, size, hop, fft->windowed);
  return fft;
}

void VekFft_Free(VekFft* fft) {
  if (!fft)
    return;
  // At least one of the two pointers is null here, so both free functions have to accept null.
  vek_fft_internal::FftEngineFree(fft->engine);
  vek_fft_internal::FftChirpFree(fft->chirp);
  Release(&fft->window);
  Release(&fft->work);
  Release(&fft->spectrum);
  free(fft);
}

int VekFft_Size(const VekFft* fft) {
  return fft ? fft->size : 0;
}

int VekFft_Bins(const VekFft* fft) {
  return fft ? fft->bins : 0;
}

const float* VekFft_Window(const VekFft* fft) {
  return fft ? fft->window.data : nullptr;
}

void VekFft_Forward(VekFft* fft, const VekFloatBuffer* input,
                    VekComplexBuffer* output) {
  // A null argument or a short buffer returns silently and leaves the output as it was.
  if (!fft || !input || !output || input->length < fft->size ||
      output->length < fft->bins) {
    return;
  }
  const int n = fft->size;
  const float* x = input->data;
  // An input the engine does not accept goes through |work| even without windowing; the window is
  // then all ones, so the product is a plain copy.
  if (fft->windowed || !FftEngineAccepts(x)) {
    const float* __restrict w = fft->window.data;
    float* __restrict work = fft->work.data;
    const float* __restrict samples = x;
    for (int i = 0; i < n; ++i)
      work[i] = samples[i] * w[i];
    x = work;
  }
  float* __restrict spectrum = fft->spectrum.data;
  if (fft->chirp)
    vek_fft_internal::FftChirpForward(fft->chirp, x, spectrum);
  else
    vek_fft_internal::FftEngineForward(fft->engine, x, spectrum);

  // The whole 1/N is applied here, and Inverse adds no factor of its own.
  const float scale = 1.0f / static_cast<float>(n);
  const int half = n / 2;
  // Distinct arrays: the loops below run in vector lanes.
  float* __restrict re = output->re;
  float* __restrict im = output->im;
  for (int k = 0; k <= half; ++k) {
    re[k] = spectrum[2 * k] * scale;
    im[k] = spectrum[2 * k + 1] * scale;
  }
  // The first and last bins of a real signal's spectrum have no imaginary part.
  im[0] = 0.0f;
  im[half] = 0.0f;
}

void VekFft_Inverse(VekFft* fft, const VekComplexBuffer* input,
                    VekFloatBuffer* output) {
  if (!fft || !input || !output || input->length < fft->bins ||
      output->length < fft->size) {
    return;
  }
  const int n = fft->size;
  const int half = n / 2;
  float* __restrict spectrum = fft->spectrum.data;
  const float* __restrict re = input->re;
  const float* __restrict im = input->im;
  // Inverse works on this copy because it takes the spectrum as non-const, while the caller's
  // arrays are const.
  for (int k = 0; k <= half; ++k) {
    spectrum[2 * k] = re[k];
    spectrum[2 * k + 1] = im[k];
  }
  spectrum[1] = 0.0f;
  // Whatever the caller left in the imaginary parts of the two end bins is dropped. For N = 480
  // this is float 481, the last of the N + 2.
  spectrum[2 * half + 1] = 0.0f;

  // Only with no window to apply and an output the engine accepts can the transform write straight
  // to the caller's buffer.
  if (!fft->windowed && FftEngineAccepts(output->data)) {
    Inverse(fft, spectrum, output->data);
    return;
  }
  float* __restrict work = fft->work.data;
  Inverse(fft, spectrum, work);
  const float* __restrict w = fft->window.data;
  float* __restrict out = output->data;
  for (int i = 0; i < n; ++i)
    out[i] = w[i] * work[i];
}

void VekFft_ForwardSplit(VekFft* fft, const float* input, float* re, float* im,
                         int length) {
  if (!fft)
    return;
  const VekFloatBuffer in = {const_cast<float*>(input), length, 0};
  // The length is taken from |fft|, not from the caller, so the check in VekFft_Forward cannot
  // catch short arrays: |re| and |im| must each hold N/2 + 1 floats.
  VekComplexBuffer out = {re, im, fft->bins, 0};
  VekFft_Forward(fft, &in, &out);
}

void VekFft_InverseSplit(VekFft* fft, const float* re, const float* im,
                         float* output, int length) {
  if (!fft)
    return;
  const VekComplexBuffer in = {const_cast<float*>(re), const_cast<float*>(im),
                               fft->bins, 0};
  // Here |length| is the room in |output|; below N, nothing is written.
  VekFloatBuffer out = {output, length, 0};
  VekFft_Inverse(fft, &in, &out);
}

void VekFft_PackSplitComplex(float* packed, const VekComplexBuffer* spectrum,
                             int first, int end) {
  // |end| is exclusive, and |packed| is indexed from bin 0, not from |first|: bin 10 goes to
  // floats 20 and 21 even when |first| is 10.
  for (int k = first; k < end; ++k) {
    packed[2 * k] = spectrum->re[k];
    packed[2 * k + 1] = spectrum->im[k];
  }
}

void VekFft_PackSplitComplexScaled(float* packed,
                                   const VekComplexBuffer* spectrum, int first,
                                   int end, float scale) {
  for (int k = first; k < end; ++k) {
    packed[2 * k] = spectrum->re[k] * scale;
    packed[2 * k + 1] = spectrum->im[k] * scale;
  }
}

void VekFft_UnpackSplitComplexScaled(VekComplexBuffer* spectrum,
                                     const float* packed, int first, int end,
                                     float scale) {
  // Uses the same layout as the packing functions, so values packed with a scale s come back with
  // 1 / s. Bins outside the range keep their values.
  for (int k = first; k < end; ++k) {
    spectrum->re[k] = packed[2 * k] * scale;
    spectrum->im[k] = packed[2 * k + 1] * scale;
  }
}
