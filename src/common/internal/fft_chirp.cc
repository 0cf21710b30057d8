#include "src/common/internal/fft_chirp.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/fft_engine.h"

namespace vek_fft_internal {

struct FftChirp {
  int n;
  int m;  // power of two, at least 2n - 1
  FftEngine* engine;
  float* chirp;    // 2n: e^(i pi k^2 / n), interleaved
  float* kernel;   // 2m: the transform of the chirp's convolution kernel
  float* product;  // 2m: a complex spectrum or signal of m points
  float* real;     // m, engine-aligned
  float* imag;     // m, engine-aligned
  float* half_re;  // m + 2, engine-aligned: the engine's packed spectra
  float* half_im;  // m + 2, engine-aligned
  float* full;     // 2n: the complex input or output of n points
};

namespace {

float* Aligned(int floats) {
  const size_t bytes = (static_cast<size_t>(floats) * sizeof(float) +
                        kFftBufferAlignment - 1) & ~(kFftBufferAlignment - 1);
  void* memory = nullptr;
  if (posix_memalign(&memory, kFftBufferAlignment, bytes) != 0)
    return nullptr;
  memset(memory, 0, bytes);
  return static_cast<float*>(memory);
}

// The complex transform of |real| + i |imag| (m points each; both are
// overwritten only by the caller) into |out| (2m floats), sign -1.
void ComplexForward(FftChirp* c, float* out) {
  const int m = c->m;
  FftEngineForward(c->engine, c->real, c->half_re);
  FftEngineForward(c->engine, c->imag, c->half_im);
  for (int k = 0; k <= m / 2; ++k) {
    const float rr = c->half_re[2 * k], ri = c->half_re[2 * k + 1];
    const float ir = c->half_im[2 * k], ii = c->half_im[2 * k + 1];
    out[2 * k] = rr - ii;
    out[2 * k + 1] = ri + ir;
    if (k > 0 && k < m / 2) {
      // Bin m - k of each real transform is the conjugate of bin k.
      out[2 * (m - k)] = rr + ii;
      out[2 * (m - k) + 1] = ir - ri;
    }
  }
}

// The inverse complex transform (sign +1, no 1/m) of |in| (2m floats) into
// |real| and |imag|: each part is the inverse of a Hermitian spectrum.
void ComplexInverse(FftChirp* c, const float* in) {
  const int m = c->m;
  for (int k = 0; k <= m / 2; ++k) {
    const int j = (m - k) % m;
    const float ar = in[2 * k], ai = in[2 * k + 1];
    const float br = in[2 * j], bi = in[2 * j + 1];
    // (Z[k] + conj Z[m-k]) / 2 and (Z[k] - conj Z[m-k]) / 2i.
    c->half_re[2 * k] = 0.5f * (ar + br);
    c->half_re[2 * k + 1] = 0.5f * (ai - bi);
    c->half_im[2 * k] = 0.5f * (ai + bi);
    c->half_im[2 * k + 1] = -0.5f * (ar - br);
  }
  FftEngineInverse(c->engine, c->half_re, c->real);
  FftEngineInverse(c->engine, c->half_im, c->imag);
}

// The DFT (sign -1) of the n complex points in |full|, written back there.
void ChirpDft(FftChirp* c) {
  const int n = c->n, m = c->m;
  for (int i = 0; i < n; ++i) {
    // x times the conjugate chirp.
    const float xr = c->full[2 * i], xi = c->full[2 * i + 1];
    const float wr = c->chirp[2 * i], wi = c->chirp[2 * i + 1];
    c->real[i] = xr * wr + xi * wi;
    c->imag[i] = xi * wr - xr * wi;
  }
  for (int i = n; i < m; ++i) {
    c->real[i] = 0.0f;
    c->imag[i] = 0.0f;
  }
  ComplexForward(c, c->product);
  for (int k = 0; k < m; ++k) {
    const float ar = c->product[2 * k], ai = c->product[2 * k + 1];
    const float br = c->kernel[2 * k], bi = c->kernel[2 * k + 1];
    c->product[2 * k] = ar * br - ai * bi;
    c->product[2 * k + 1] = ar * bi + ai * br;
  }
  ComplexInverse(c, c->product);
  const float scale = 1.0f / static_cast<float>(m);
  for (int k = 0; k < n; ++k) {
    const float yr = c->real[k] * scale, yi = c->imag[k] * scale;
    const float wr = c->chirp[2 * k], wi = c->chirp[2 * k + 1];
    c->full[2 * k] = yr * wr + yi * wi;
    c->full[2 * k + 1] = yi * wr - yr * wi;
  }
}

}  // namespace

bool FftChirpWanted(int size) {
  return size > 0 && size % 2 == 0 && !FftEngineTransformsWithoutAllocating(size);
}

FftChirp* FftChirpCreate(int size) {
  // Keeps the power of two past 2N - 1, and twice it, within an int.
  constexpr int kMaxSize = 1 << 27;
  if (size <= 0 || size % 2 != 0 || size > kMaxSize)
    return nullptr;
  FftChirp* c = static_cast<FftChirp*>(calloc(1, sizeof(FftChirp)));
  if (!c)
    return nullptr;
  c->n = size;
  c->m = 1;
  while (c->m < 2 * size - 1)
    c->m *= 2;
  const int m = c->m;
  c->engine = FftEngineCreate(m);
  c->chirp = Aligned(2 * size);
  c->kernel = Aligned(2 * m);
  c->product = Aligned(2 * m);
  c->real = Aligned(m);
  c->imag = Aligned(m);
  c->half_re = Aligned(m + 2);
  c->half_im = Aligned(m + 2);
  c->full = Aligned(2 * size);
  if (!c->engine || !c->chirp || !c->kernel || !c->product || !c->real ||
      !c->imag || !c->half_re || !c->half_im || !c->full) {
    FftChirpFree(c);
    return nullptr;
  }
  // k^2 taken modulo 2n keeps the angle exact for large k.
  for (int k = 0; k < size; ++k) {
    const long long square = static_cast<long long>(k) * k % (2LL * size);
    const double angle = M_PI * static_cast<double>(square) / size;
    c->chirp[2 * k] = static_cast<float>(cos(angle));
    c->chirp[2 * k + 1] = static_cast<float>(sin(angle));
  }
  // The kernel: the chirp at lags -(n - 1) .. n - 1, wrapped into m points.
  for (int k = 0; k < size; ++k) {
    c->real[k] = c->chirp[2 * k];
    c->imag[k] = c->chirp[2 * k + 1];
    if (k > 0) {
      c->real[m - k] = c->chirp[2 * k];
      c->imag[m - k] = c->chirp[2 * k + 1];
    }
  }
  ComplexForward(c, c->kernel);
  return c;
}

void FftChirpFree(FftChirp* c) {
  if (!c)
    return;
  FftEngineFree(c->engine);
  free(c->chirp);
  free(c->kernel);
  free(c->product);
  free(c->real);
  free(c->imag);
  free(c->half_re);
  free(c->half_im);
  free(c->full);
  free(c);
}

void FftChirpForward(FftChirp* c, const float* input, float* packed) {
  const int n = c->n;
  for (int i = 0; i < n; ++i) {
    c->full[2 * i] = input[i];
    c->full[2 * i + 1] = 0.0f;
  }
  ChirpDft(c);
  memcpy(packed, c->full, sizeof(float) * (n + 2));
}

void FftChirpInverse(FftChirp* c, const float* packed, float* output) {
  const int n = c->n;
  // x[t] = sum over k of X[k] e^(+2 pi i k t / n), real for a Hermitian X:
  // the real part of the forward DFT of conj(X).
  for (int k = 0; k <= n / 2; ++k) {
    c->full[2 * k] = packed[2 * k];
    c->full[2 * k + 1] = -packed[2 * k + 1];
    if (k > 0 && k < n / 2) {
      c->full[2 * (n - k)] = packed[2 * k];
      c->full[2 * (n - k) + 1] = packed[2 * k + 1];
    }
  }
  ChirpDft(c);
  for (int t = 0; t < n; ++t)
    output[t] = c->full[2 * t];
}

}  // namespace vek_fft_internal
