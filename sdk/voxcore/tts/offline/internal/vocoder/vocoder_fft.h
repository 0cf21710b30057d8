// The vocoder's transforms over the audio-processing library's real FFT
// (VekFft, 32-bit floats inside, 64-bit values outside), for power-of-two
// sizes only.
//
//   RealFft fft(1024);                          // fft.ready()
//   std::vector<std::complex<double>> X;
//   fft.Forward(x, &X);                         // 513 bins, sum x[j] e^-2pi i jk/n
//   fft.Inverse(X, &x);                         // n * x: no 1/n
//
// Threading: one thread at a time per object (the library's work buffers).
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_FFT_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_FFT_H_

#include <complex>
#include <map>
#include <vector>

struct VekFft;

namespace voxcore {
namespace offline {

using Spectrum = std::vector<std::complex<double>>;

constexpr double kVocoderPi = 3.14159265358979323846;

// A real transform of a power-of-two size n >= 32; other sizes make an
// object that is not ready and fails every call.
class RealFft {
 public:
  explicit RealFft(int n);
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  bool ready() const { return fft_ != nullptr; }
  int size() const { return n_; }
  // n values to n/2 + 1 bins, unscaled.
  bool Forward(const std::vector<double>& x, Spectrum* out);
  // n/2 + 1 bins to n values, sum over the conjugate-symmetric extension,
  // no 1/n; the imaginary parts of bins 0 and n/2 are ignored.
  bool Inverse(const Spectrum& in, std::vector<double>* out);

  // Forward of x[0 .. count) zero-padded to n (count <= n), keeping the
  // bins inside: Bin(k) is then bin k as Forward gives it. For a caller that
  // reads a few bins.
  bool ForwardPadded(const double* x, int count);
  std::complex<double> Bin(int k) const {
    return {static_cast<double>(re_[k]) * n_, static_cast<double>(im_[k]) * n_};
  }
  // Inverse of the bin-wise product a[k] * b[k] (n/2 + 1 bins each), as
  // Inverse of that product gives it, without the product's list.
  bool InverseOfProduct(const Spectrum& a, const Spectrum& b, std::vector<double>* out);

 private:
  const int n_;
  VekFft* fft_ = nullptr;
  std::vector<float> time_;
  std::vector<float> re_;
  std::vector<float> im_;
};

// A complex transform of a power-of-two size n >= 16, from two real ones.
class ComplexFft {
 public:
  explicit ComplexFft(int n);
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;
  ~ComplexFft();

  bool ready() const { return fft_ != nullptr; }
  // n bins each way; Inverse has no 1/n.
  bool Forward(const Spectrum& z, Spectrum* out);
  bool Inverse(const Spectrum& z, Spectrum* out);

 private:
  // The forward transform, or with |conjugate| the conjugate of the forward
  // transform of the conjugate.
  void Transform(const Spectrum& z, bool conjugate, Spectrum* out);

  const int n_;
  VekFft* fft_ = nullptr;
  std::vector<float> time_;
  // The real part's bins, then the imaginary part's.
  std::vector<float> re_;
  std::vector<float> im_;
  std::vector<float> re2_;
  std::vector<float> im2_;
};

// Whether n is a power of two >= minimum.
bool IsFftSize(int n, int minimum);

// Transforms run on this thread since the last reset, by kind and size, so
// that a benchmark can replay the same work on another library.
struct VocoderTransformCounts {
  // Size to count.
  std::map<int, long> real_forward;
  std::map<int, long> real_inverse;
  std::map<int, long> complex;
};
VocoderTransformCounts& ThreadTransformCounts();

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_FFT_H_
