// AinsFilterPercepnet: the PercepNet-style noise filter of the 0-8 kHz band.
// Each 10 ms hop it measures 34 band energies, the pitch period and each
// band's pitch coherence; a Kivora model turns them into 34 band gains and
// 34 pitch-filter strengths, and the sharpened gains, bounded where the
// pitch filter would have lifted the low bins, shape the spectrum. The
// output lags the input by 320 samples; higher bands of a 32 kHz frame are
// delayed alike and scaled by the mean gain of bins 120 to 159.
//
//   AinsFilter* f = CreateAinsFilterPercepnet(nullptr);  // runs on Kivora
//   f->SetModelFilePath("percepnet.kivora", nullptr);    // 0, or -21
//   f->SetEnable(1);
//   f->Process32khz(pcm, 640);   // 20 ms at 32 kHz, in place
//
// Without a model (or when a run fails) every hop passes with unity gain,
// delayed, and logs "ains model inference error".
#ifndef SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_
#define SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_

#include <stdint.h>

#include <memory>

#include "src/ains/ains_filter.h"
#include "src/ains/internal/model_paths.h"

namespace kivora {
class KivoraInferenceEngine;
}

struct VekBandSplitter;
struct VekFft;
struct VekRingBuffer;

// The filter's network: one Kivora engine, replaced with every new model.
class PercepnetNet {
 public:
  PercepnetNet();
  ~PercepnetNet();
  // A fresh engine with the model at |path|; false when it did not load.
  bool Load(const char* path);
  // 70 features in, 34 band gains and 34 pitch-filter strengths out.
  bool run(const float* features, float* gains, float* strengths);

 private:
  std::unique_ptr<kivora::KivoraInferenceEngine> engine_;
};

class AinsFilterPercepnet : public AinsFilter {
 public:
  static constexpr int kHop = 160;
  static constexpr int kSize = 320;
  static constexpr int kBins = 161;
  static constexpr int kBands = 34;
  static constexpr int kMinPeriod = 20;
  static constexpr int kMaxPeriod = 256;
  static constexpr int kPitchFrame = 320;
  static constexpr int kPitchAnalysis = 576;
  static constexpr int kLowBins = 10;
  static constexpr int kCombSpan = 640;
  static constexpr int kPitchBuffer = 736;
  static constexpr int kFeatures = 70;
  static constexpr int kDelay = 320;  // samples, at 16 kHz

  AinsFilterPercepnet();
  ~AinsFilterPercepnet() override;

  void Reset() override;
  void lowband_process(int16_t* samples, int32_t length,
                       int32_t band_length) override;
  void Process32khz(int16_t* samples, int32_t length) override;
  void SetEnable(int32_t enable) override { enable_ = enable; }
  int32_t GetEnable() override { return enable_; }
  // Loads |first_path|; the second path is not used.
  int32_t SetModelFilePath(const char* first_path,
                           const char* second_path) override;
  void SetFarFieldThreshold(float) override {}
  void SetNoiseLevel(float) override {}
  int32_t SetAdaptiveMode(int32_t) override { return -1; }
  int32_t GetAdaptiveMode(int32_t*) override { return -1; }
  int32_t GetBufferedFrameCount() override { return 0; }

  // Band edges in bins: band b spans kBandEdges[b] to kBandEdges[b + 1].
  static const int kBandEdges[kBands];
  // Triangular band sums of kBins per-bin values (bin 160 not counted).
  static void BandSums(const float* bins, float* bands);
  // Band values interpolated back to kBins bins.
  static void BandsToBins(const float* bands, float* bins);
  // First bin whose gain the pitch filter bounds, for period |period|.
  static int LowestBoundedBin(int period);

  // The last hop's pitch period, for tests.
  int pitch_period() const { return period_; }

 private:
  void Hop(int16_t* hop);
  // Steps 8-11 of a hop: gains G from the model's band gains and
  // pitch-filter strengths.
  void ShapeGains(const float* band_gains, const float* strengths,
                  const float* ex);

  int32_t enable_ = 0;
  bool loaded_ = false;
  bool usable_ = false;
  ains_internal::ModelPaths paths_;
  std::unique_ptr<PercepnetNet> net_;

  VekFft* fft_ = nullptr;
  VekRingBuffer* band_delay_[2] = {};
  VekBandSplitter* splitter_ = nullptr;

  float pitch_buffer_[kPitchBuffer];
  float ola_[kSize];
  int period_ = 0;
  float pitch_gain_ = 0.0f;
  float smoothed_ratio_ = 0.0f;
  float gains_[kBins];
  float x_re_[kBins], x_im_[kBins];
  float p_re_[kBins], p_im_[kBins];
  float y_re_[kBins], y_im_[kBins];
};

#endif  // SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_
