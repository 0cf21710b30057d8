/*
 * Runs double-valued real and complex transforms on a single-precision library FFT. A constructor
 * that refuses its size leaves fft_ null, and every public transform tests that before touching
 * the buffers, so a bad size shows up as false. Input is narrowed into the object's float buffers,
 * transformed there and, except in ForwardPadded, widened into the caller's vector. The next call
 * reuses those buffers, and each accepted call is tallied in a per-thread counter.
 */
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"

#include <algorithm>

#include "src/common/vek_fft.h"

namespace voxcore {
namespace offline {

VocoderTransformCounts& ThreadTransformCounts() {
  thread_local VocoderTransformCounts counts;
  return counts;
}

// n & (n - 1) clears the lowest set bit, so only a power of two leaves zero: 1024 & 1023 is 0,
// 1000 & 999 is 992. Zero itself would pass that test, so minimum must be at least 1.
bool IsFftSize(int n, int minimum) {
  return n >= minimum && (n & (n - 1)) == 0;
}

RealFft::RealFft(int n) : n_(n) {
  if (!IsFftSize(n, 32))
    return;
  fft_ = VekFft_Create(n, n, 0);
  if (fft_ == nullptr)
    return;
  time_.resize(n);
  re_.resize(n / 2 + 1);
  im_.resize(n / 2 + 1);
}

RealFft::~RealFft() {
  VekFft_Free(fft_);
}

bool RealFft::Forward(const std::vector<double>& x, Spectrum* out) {
  if (fft_ == nullptr || out == nullptr || x.size() != static_cast<size_t>(n_))
    return false;
  ThreadTransformCounts().real_forward[n_]++;
  for (int i = 0; i < n_; i++)
    time_[i] = static_cast<float>(x[i]);
  VekFft_ForwardSplit(fft_, time_.data(), re_.data(), im_.data(), n_);
  out->resize(n_ / 2 + 1);
  // The library scales by 1/n.
  for (int k = 0; k <= n_ / 2; k++)
    (*out)[k] = std::complex<double>(static_cast<double>(re_[k]) * n_,
                                     static_cast<double>(im_[k]) * n_);
  return true;
}

bool RealFft::Inverse(const Spectrum& in, std::vector<double>* out) {
  if (fft_ == nullptr || out == nullptr ||
      in.size() != static_cast<size_t>(n_ / 2 + 1))
    return false;
  ThreadTransformCounts().real_inverse[n_]++;
  for (int k = 0; k <= n_ / 2; k++) {
    re_[k] = static_cast<float>(in[k].real());
    im_[k] = static_cast<float>(in[k].imag());
  }
  VekFft_InverseSplit(fft_, re_.data(), im_.data(), time_.data(), n_);
  out->resize(n_);
  for (int i = 0; i < n_; i++)
    (*out)[i] = time_[i];
  return true;
}

bool RealFft::ForwardPadded(const double* x, int count) {
  if (fft_ == nullptr || count < 0 || count > n_)
    return false;
  ThreadTransformCounts().real_forward[n_]++;
  for (int i = 0; i < count; i++)
    time_[i] = static_cast<float>(x[i]);
  // Earlier transforms leave values in time_, so the tail has to be cleared. The resulting bins
  // last in re_ and im_ only until the next transform on this object, inverse ones included.
  std::fill(time_.begin() + count, time_.end(), 0.0f);
  VekFft_ForwardSplit(fft_, time_.data(), re_.data(), im_.data(), n_);
  return true;
}

bool RealFft::InverseOfProduct(const Spectrum& a, const Spectrum& b,
                               std::vector<double>* out) {
  const size_t bins = static_cast<size_t>(n_ / 2 + 1);
  if (fft_ == nullptr || out == nullptr || a.size() != bins || b.size() != bins)
    return false;
  ThreadTransformCounts().real_inverse[n_]++;
  // The product written out: the complex operator's rounding on finite
  // values, without its NaN recovery, so that it vectorises.
  const double* ap = reinterpret_cast<const double*>(a.data());
  // std::complex<double> is laid out as real then imaginary part, so bin k sits at 2k and 2k + 1.
  // For (1 + 2i)(3 + 4i) the loop stores 3 - 8 = -5 and 4 + 6 = 10.
  const double* bp = reinterpret_cast<const double*>(b.data());
  for (size_t k = 0; k < bins; k++) {
    const double ar = ap[2 * k], ai = ap[2 * k + 1];
    const double br = bp[2 * k], bi = bp[2 * k + 1];
    re_[k] = static_cast<float>(ar * br - ai * bi);
    im_[k] = static_cast<float>(ar * bi + ai * br);
  }
  VekFft_InverseSplit(fft_, re_.data(), im_.data(), time_.data(), n_);
  out->resize(n_);
  for (int i = 0; i < n_; i++)
    (*out)[i] = time_[i];
  return true;
}

ComplexFft::ComplexFft(int n) : n_(n) {
  if (!IsFftSize(n, 16))
    return;
  fft_ = VekFft_Create(n, n, 0);
  if (fft_ == nullptr)
    return;
  time_.resize(n);
  re_.resize(n / 2 + 1);
  im_.resize(n / 2 + 1);
  // A second pair of bin buffers, because Transform still needs the real part's bins after
  // transforming the imaginary part.
  re2_.resize(n / 2 + 1);
  im2_.resize(n / 2 + 1);
}

ComplexFft::~ComplexFft() {
  VekFft_Free(fft_);
}

void ComplexFft::Transform(const Spectrum& z, bool conjugate, Spectrum* out) {
  // Counts as one complex transform; the two real ones below are not added to real_forward.
  ThreadTransformCounts().complex[n_]++;
  const int half = n_ / 2;
  const double sign = conjugate ? -1.0 : 1.0;
  for (int i = 0; i < n_; i++)
    time_[i] = static_cast<float>(z[i].real());
  VekFft_ForwardSplit(fft_, time_.data(), re_.data(), im_.data(), n_);
  for (int i = 0; i < n_; i++)
    time_[i] = static_cast<float>(sign * z[i].imag());
  VekFft_ForwardSplit(fft_, time_.data(), re2_.data(), im2_.data(), n_);
  // Both parts of z have been read by now, so out may be the same vector as z.
  out->resize(n_);
  // DFT(Re) + i DFT(Im), each DFT of a real sequence extended by its
  // conjugate symmetry above n/2.
  for (int k = 0; k < n_; k++) {
    // For n = 16, k = 10 reads bin 6 with its imaginary part negated.
    const int m = k <= half ? k : n_ - k;
    const double mirror = k <= half ? 1.0 : -1.0;
    const double ar = static_cast<double>(re_[m]) * n_;
    const double ai = mirror * (static_cast<double>(im_[m]) * n_);
    const double br = static_cast<double>(re2_[m]) * n_;
    const double bi = mirror * (static_cast<double>(im2_[m]) * n_);
    (*out)[k] = std::complex<double>(ar - bi, sign * (ai + br));
  }
}

bool ComplexFft::Forward(const Spectrum& z, Spectrum* out) {
  if (fft_ == nullptr || out == nullptr || z.size() != static_cast<size_t>(n_))
    return false;
  Transform(z, false, out);
  return true;
}

bool ComplexFft::Inverse(const Spectrum& z, Spectrum* out) {
  if (fft_ == nullptr || out == nullptr || z.size() != static_cast<size_t>(n_))
    return false;
  // The conjugate of the forward transform of the conjugate.
  Transform(z, true, out);
  return true;
}

}  // namespace offline
}  // namespace voxcore
