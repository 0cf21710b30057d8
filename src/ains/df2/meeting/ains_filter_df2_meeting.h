// AinsFilterDf2Meeting: the full-band AI noise filter for 32 kHz
// conference audio. A deep-filtering network predicts 32 ERB band gains and
// a three-tap complex filter over the lowest 200 bins on 40 ms windows with
// 20 ms hops. In adaptive mode the filter waits for the host to report noise
// (25 frames in a row between -40 and 0 dBFS), passes clean speech
// unprocessed, and keeps speech and noise energy statistics whose SNR
// decides when to suppress; suppression never goes below -17 dB of the raw
// frame there.
//
//   AinsFilter* f = CreateAinsFilterDf2Meeting(&MyNetFactory);
//   f->SetModelFilePath("meeting.bin", "meeting.param");
//   f->SetEnable(1);
//   f->SetNoiseLevel(-35.0f);    // before each frame
//   f->Process32khz(pcm, 640);   // in place, 1920 samples late
//
// Samples are 16-bit mono PCM at 32 kHz, 640 per call.
#ifndef SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_
#define SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_

#include <stdint.h>

#include <complex>
#include <deque>
#include <memory>
#include <vector>

#include "src/ains/ains_filter.h"
#include "src/ains/internal/model_paths.h"
#include "src/common/inference_holder.h"

struct VekFft;
struct VekRingBuffer;

class AinsFilterDf2Meeting : public AinsFilter {
 public:
  static constexpr int kHop = 640;
  static constexpr int kSize = 1280;
  static constexpr int kBins = 641;
  static constexpr int kBands = 32;
  static constexpr int kDeepBins = 200;
  static constexpr int kCache = 12800;
  static constexpr int kDelayRoom = 2560;
  static const int kBandWidths[kBands];

  explicit AinsFilterDf2Meeting(NetFactory factory);
  ~AinsFilterDf2Meeting() override;

  void Reset() override;
  void lowband_process(int16_t*, int32_t, int32_t) override {}
  void Process32khz(int16_t* samples, int32_t length) override;
  void SetEnable(int32_t enable) override { enable_ = enable; }
  int32_t GetEnable() override { return enable_; }
  int32_t SetModelFilePath(const char* first_path,
                           const char* second_path) override;
  void SetFarFieldThreshold(float threshold) override { far_field_ = threshold; }
  void SetNoiseLevel(float db) override { noise_level_ = db; }
  int32_t SetAdaptiveMode(int32_t mode) override {
    adaptive_ = mode;
    return 0;
  }
  int32_t GetAdaptiveMode(int32_t* mode) override {
    if (mode) *mode = adaptive_;
    return 0;
  }
  int32_t GetBufferedFrameCount() override;

 private:
  using Spectrum = std::vector<std::complex<float>>;
  struct Entry {
    float energy;
    float ratio;
    int32_t id;
  };

  bool Load(const char* structure, const char* weights);
  bool Run(const float* erb, const float* unit, float* gains, float* coefs);
  void Adaptive(Spectrum* x);
  void ClearSnr();

  int32_t enable_ = 0;
  bool loaded_ = false;
  bool usable_ = false;
  int32_t adaptive_ = 0;
  ains_internal::ModelPaths paths_;
  std::unique_ptr<InferenceHolder> holder_;
  InferenceMat* erb_history_ = nullptr;
  InferenceMat* spectrum_history_ = nullptr;
  InferenceMat* states_[3] = {};
  InferenceMat* cache_ = nullptr;
  InferenceMat* outputs_[3] = {};  // gains, coefficients, cache out

  VekFft* fft_ = nullptr;
  VekRingBuffer* delay_ = nullptr;
  std::vector<float> analysis_, ola_;
  Spectrum r_[3], d_[3];
  std::vector<float> erb_state_, unit_state_, cache_store_, prev_coefs_, gains_;
  std::vector<int> bin_band_;

  bool activated_ = false;
  int32_t activation_count_ = 0;
  int32_t frame_id_ = 0;
  bool speech_ = true;
  int32_t speech_count_ = 0, non_speech_count_ = 0;
  float snr_ = -90.3f;
  bool low_snr_ = false;
  int32_t low_count_ = 0, high_count_ = 0;
  std::deque<Entry> recent_, speech_queue_, noise_queue_;
  float far_field_ = -1.0f;
  float noise_level_ = 0.0f;
};

#endif  // SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_
