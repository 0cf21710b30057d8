// AinsFilterDf2AsrFriendly: the AI noise filter tuned for speech
// recognition. A small streaming network predicts one gain per ERB band of
// the 0-8 kHz band (two 10 ms hops per 20 ms call, two hops of look-ahead);
// the enhanced signal only measures the speech level. While speech is
// present the raw input passes unchanged (480 samples late); in pauses it is
// attenuated to the enhanced level. Higher bands of a 32 kHz frame are
// delayed alike and scaled by the mean gain of bins 120 to 159.
//
//   AinsFilter* f = CreateAinsFilterDf2AsrFriendly(&MyNetFactory);
//   f->SetModelFilePath("df2.bin", "df2.param");
//   f->SetEnable(1);
//   f->Process32khz(pcm, 640);   // 20 ms at 32 kHz, in place, 480 samples late
//
// Samples are 16-bit PCM; bands are 320 samples at 16 kHz each.
#ifndef SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_
#define SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "src/ains/ains_filter.h"
#include "src/ains/internal/model_paths.h"
#include "src/common/inference_holder.h"

struct VekBandSplitter;
struct VekDcRemover;
struct VekFft;
struct VekRingBuffer;

class AinsFilterDf2AsrFriendly : public AinsFilter {
 public:
  static constexpr int kHop = 160;
  static constexpr int kSize = 320;
  static constexpr int kBins = 161;
  static constexpr int kBands = 24;
  static constexpr int kUnitBins = 64;
  static constexpr int kDelay = 480;  // samples, at 16 kHz

  explicit AinsFilterDf2AsrFriendly(NetFactory factory);
  ~AinsFilterDf2AsrFriendly() override;

  void Reset() override;
  void lowband_process(int16_t* samples, int32_t length,
                       int32_t band_length) override;
  void Process32khz(int16_t* samples, int32_t length) override;
  void SetEnable(int32_t enable) override { enable_ = enable; }
  int32_t GetEnable() override { return enable_; }
  int32_t SetModelFilePath(const char* first_path,
                           const char* second_path) override;
  void SetFarFieldThreshold(float) override {}
  void SetNoiseLevel(float) override {}
  int32_t SetAdaptiveMode(int32_t) override { return -1; }
  int32_t GetAdaptiveMode(int32_t*) override { return -1; }
  int32_t GetBufferedFrameCount() override { return 0; }

  // ERB band widths in bins, lowest first.
  static const int kBandWidths[kBands];

 private:
  bool usable() const { return usable_; }
  bool LoadNetwork(const char* structure, const char* weights);
  void ResetNetwork();
  bool RunNetwork(const float* erb, const float* unit, float* gains);
  void Hop(int16_t* hop);
  void Gate(int16_t* hop);

  int32_t enable_ = 0;
  bool loaded_ = false;
  bool usable_ = false;
  ains_internal::ModelPaths paths_;
  std::unique_ptr<InferenceHolder> holder_;
  InferenceMat* erb_history_ = nullptr;
  InferenceMat* spectrum_history_ = nullptr;
  InferenceMat* state_a_ = nullptr;
  InferenceMat* state_b_ = nullptr;
  InferenceMat* output_ = nullptr;

  VekFft* fft_ = nullptr;
  VekRingBuffer* band_delay_[2] = {};
  VekRingBuffer* raw_delay_ = nullptr;
  VekBandSplitter* splitter_ = nullptr;
  VekDcRemover* dc_ = nullptr;

  std::vector<float> ola_, gains_, analysis_;
  std::vector<float> x_re_, x_im_, h_re_[3], h_im_[3];
  std::vector<float> erb_state_, unit_state_;
  std::vector<float> erb_features_, unit_features_, band_gains_;
  std::vector<int> bin_band_;  // band of each bin
  int32_t count_ = 0;
  float level_sum_ = 0.0f, weight_sum_ = 0.0f, mean_level_ = 0.0f;
  int32_t hang_ = 0;
};

#endif  // SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_
