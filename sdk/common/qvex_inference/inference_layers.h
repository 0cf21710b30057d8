// The layer types that exported speech models use beyond the runtime's own:
// real FFTs along the height of a tensor, the real and imaginary halves of a
// spectrum stored as channels, and the standard deviation along the height.
// All tensors are float, unpacked.
//
//   "torch.fft.rfft"   (w, h, c)            -> (w, h/2 + 1, 2c): channels
//                       0..c-1 real, c..2c-1 imaginary, scaled by 1/h
//   "torch.fft.irfft"  A, B of (w, h, 2d)   -> (w, 2h - 2, d): the unscaled
//                       real inverse of A x B (so rfft then irfft with B = 1
//                       gives the input back)
//   "torch.real"       (w, h, c)            -> channels 0 .. c/2 - 1
//   "torch.imag"       (w, h, c)            -> channels c/2 .. 2(c/2) - 1, or
//                       zeros of (w, h, c) when c <= 1
//   "torch.std"        (w, h[, d], c)       -> (w, 1[, d], c): sample
//                       deviation, divisor max(h, 2) - 1
//
// A layer answers -100 when its output cannot be allocated or the FFT has
// no context for the size (odd or below 2), -1 for inputs of the wrong
// shape. The FFT contexts are kept per thread and size, so a steady
// inference makes none.
//
// Threads: layers keep no per-call state; any thread.
#ifndef SDK_COMMON_QVEX_INFERENCE_INFERENCE_LAYERS_H_
#define SDK_COMMON_QVEX_INFERENCE_INFERENCE_LAYERS_H_

#include "qvex/net.h"

namespace nuvela {

// Registers the five types in |net|; before its param file is loaded.
void RegisterInferenceLayers(qvex::Net* net);

}  // namespace nuvela

#endif  // SDK_COMMON_QVEX_INFERENCE_INFERENCE_LAYERS_H_
