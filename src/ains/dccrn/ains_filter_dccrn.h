// AinsFilterDccrn: the AI gain estimator the classic noise suppressor
// consults. It turns the power spectrum of a 512-point analysis (257 bins at
// 16 kHz) into 72 triangular band magnitudes, lets a recurrent network with
// eight convolution caches predict 72 band gains, and spreads them back to
// per-bin gains shaped by a per-bin exponent (or floored at -17 dB with weak
// suppression). A far-field mode adds a synthetic noise floor to the
// features and scales the gains by a smoothed speech-presence level. Speech
// and noise levels of the last five frames feed the host's statistics.
//
//   AinsFilterDccrn* f = CreateAinsFilterDccrn(&MyNetFactory);
//   f->SetModelFilePath("dccrn.bin", "dccrn.param");
//   f->SetEnable(1);
//   f->Process(power, gains, 257);   // 0, -21 not loaded, -22 failed
//
// Powers are in the FFT wrapper's scale; gains are in [0, 1].
#ifndef SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_
#define SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "src/ains/ains_filter.h"
#include "src/ains/internal/model_paths.h"
#include "src/common/inference_holder.h"

struct VekFft;
struct VekNoiseGenerator;

// One frame's statistics.
struct AinsFrameStats {
  bool speech;
  bool noise;
  float speech_ratio;
  float speech_level;  // dBFS
  float noise_level;   // dBFS
};

class AinsFilterDccrnImpl final : public AinsFilterDccrn {
 public:
  static constexpr int kSize = 512;
  static constexpr int kBins = 257;
  static constexpr int kBands = 72;
  static const int kEdges[kBands];

  explicit AinsFilterDccrnImpl(NetFactory factory);
  ~AinsFilterDccrnImpl() override;

  void Reset() override;
  int32_t Process(const float* power, float* gains, int32_t count) override;
  void SetEnable(int32_t enable) override { enable_ = enable; }
  int32_t GetEnable() override { return enable_; }
  int32_t SetModelFilePath(const char* first_path,
                           const char* second_path) override;
  void SetFarFieldThreshold(float threshold) override;
  float GetFarFieldThreshold() override { return threshold_; }
  void SetWeakSuppress(int32_t on) override { weak_ = on; }
  int32_t GetWeakSuppress() override { return weak_; }
  float GetNoiseLevel() override;
  float GetSpeechLevel() override;

 private:
  bool Load(const char* structure, const char* weights);
  bool Run(const float* features, float* band_gains);
  void Statistics(const float* power, int n, const float* g);

  int32_t enable_ = 0;
  bool loaded_ = false;
  bool usable_ = false;
  std::unique_ptr<InferenceHolder> holder_;
  InferenceMat* inputs_[10] = {};
  InferenceMat* output_ = nullptr;
  ains_internal::ModelPaths paths_;
  int32_t far_field_ = 0;
  float threshold_ = -1.0f;
  std::vector<float> comfort_;
  VekNoiseGenerator* generator_ = nullptr;
  VekFft* fft_ = nullptr;
  float presence_ = 0.0f;
  float far_level_ = 0.0f;
  int32_t weak_ = 0;
  std::deque<AinsFrameStats> stats_;
};

#endif  // SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_
