/*
 * Turns a frame's power spectrum into noise-suppression gains with a streaming neural network.
 * Process scales the powers to magnitudes, folds them into 72 bands, runs the network and spreads
 * its band gains back over 257 bins; it then shapes them and, in far-field mode, fades them while
 * the measured low-frequency level is under the threshold. Run carries the feature history and
 * eight caches from frame to frame, so frames must come in order. The network runs only after
 * SetModelFilePath has loaded it and SetEnable has been given 1.
 */
#include "src/ains/dccrn/ains_filter_dccrn.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr int32_t kOutput = 78;
constexpr int32_t kCacheOutputs[8] = {15, 22, 29, 44, 50, 58, 67, 77};
// (w, h, c) of the ten inputs: features, feature history, eight caches.
constexpr int32_t kInputShapes[10][3] = {
    {72, 1, 1},  {72, 2, 1},  {72, 1, 24}, {36, 1, 24}, {18, 1, 48},
    {144, 2, 0}, {18, 1, 96}, {18, 1, 96}, {36, 1, 48}, {72, 2, 24}};
constexpr float kWeakFloor = 0.14125374f;  // -17 dB
constexpr float kMagnitudeScale = 512.0f / 32768.0f;

// Raising a gain below 1 to this power deepens the suppression: 0.5 becomes about 0.44 up to bin
// 128 and 0.25 from bin 144. The ramp between them reaches 1.95 at bin 143, so there is no jump.
float Exponent(int i) {
  if (i <= 128) return 1.2f;
  if (i <= 143) return 1.2f + 0.05f * (i - 128);
  return 2.0f;
}

float Dbfs(float v) { return v > 0.0f ? 20.0f * log10f(v / 32768.0f) : -90.3f; }

}  // namespace

const int AinsFilterDccrnImpl::kEdges[kBands] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
    15,  16,  17,  18,  19,  20,  21,  22,  24,  26,  28,  30,  32,  34,  36,
    38,  40,  42,  44,  46,  49,  52,  55,  58,  61,  64,  67,  70,  73,  76,
    79,  82,  86,  90,  94,  98,  102, 106, 110, 114, 118, 122, 126, 130, 134,
    138, 142, 146, 152, 160, 170, 182, 195, 209, 224, 240, 257};

AinsFilterDccrnImpl::AinsFilterDccrnImpl(NetFactory factory) {
  holder_.reset(new (std::nothrow) InferenceHolder);
  if (holder_ && factory)
    holder_->net = factory(holder_.get());
  generator_ = VekNoiseGenerator_Create();
  fft_ = VekFft_Create(kSize, 320, 1);
  usable_ = holder_ && generator_ && fft_;
  if (!usable_)
    return;
  comfort_.assign(kBins, 0.0f);
  Reset();
}

AinsFilterDccrnImpl::~AinsFilterDccrnImpl() {
  VekNoiseGenerator_Free(generator_);
  VekFft_Free(fft_);
}

void AinsFilterDccrnImpl::Reset() {
  if (holder_)
    holder_->ZeroMats();
  presence_ = 0.0f;
}

int32_t AinsFilterDccrnImpl::SetModelFilePath(const char* first_path,
                                              const char* second_path) {
  if (!usable_)
    return -13;
  if (paths_.Differ(first_path, second_path)) {
    // The arguments change places: callers give the weights first, Load takes the structure first.
    // The pair is stored below even when loading fails, so repeating it answers -21 without
    // another attempt.
    loaded_ = Load(second_path, first_path);
    if (loaded_) {
      VEK_LOG(kVekLogDiagnostic, "ains dccrn load model successful");
    } else {
      VEK_LOG(kVekLogModelLoadFailed, "ains dccrn load model failed");
    }
    paths_.Store(first_path, second_path);
  }
  return loaded_ ? 0 : -21;
}

bool AinsFilterDccrnImpl::Load(const char* structure, const char* weights) {
  holder_->NewFrame();
  holder_->ClearMats();
  if (!holder_->net ||
      holder_->net->LoadModel(structure ? structure : "", weights ? weights : "") != 0)
    return false;
  bool ok = true;
  for (int i = 0; i < 10 && ok; ++i)
    ok = (inputs_[i] = holder_->AddMat(kInputShapes[i][0], kInputShapes[i][1],
                                       kInputShapes[i][2]));
  return ok && (output_ = holder_->AddMat(0));
}

bool AinsFilterDccrnImpl::Run(const float* features, float* band_gains) {
  if (!InferenceHolder::Put(inputs_[0], features, kBands) ||
      inputs_[1]->Size() < 2 * kBands)
    return false;
  holder_->NewFrame();
  InferenceExtractor* ex = holder_->NewExtractor();
  if (!ex)
    return false;
  for (int i = 0; i < 10; ++i) {
    if (ex->Input(i, inputs_[i]) != 0)
      return false;
  }
  if (ex->Extract(kOutput, output_) != 0 ||
      !InferenceHolder::Copy(output_, kBands, band_gains))
    return false;
  // Each cache output goes straight into the mat that feeds it back on the next frame. All ten
  // inputs were handed over above, before any of them is overwritten here.
  for (int i = 0; i < 8; ++i) {
    if (ex->Extract(kCacheOutputs[i], inputs_[2 + i]) != 0)
      return false;
  }
  // Two rows of features, older first: rows a, b become b, c after frame c. The network therefore
  // sees the two frames before the current one, and a failed frame never enters the history.
  float* history = inputs_[1]->Data();
  memmove(history, history + kBands, kBands * sizeof(float));
  memcpy(history + kBands, features, kBands * sizeof(float));
  return true;
}

int32_t AinsFilterDccrnImpl::Process(const float* power, float* gains,
                                     int32_t count) {
  // Nothing is written past the caller's count.
  const int n = std::max(0, std::min<int>(count, kBins));
  // Set before any check, so each early return leaves gains of 1 in these bins.
  for (int i = 0; i < n; ++i)
    gains[i] = 1.0f;
  if (!usable_)
    return -13;
  if (enable_ != 1)
    return 0;
  if (!loaded_)
    return -21;

  float m[kBins];
  for (int i = 0; i < kBins; ++i) {
    const float x = i < n ? power[i] : 0.0f;
    const float noise = far_field_ ? comfort_[i] : 0.0f;
    m[i] = sqrtf(x + noise + 1e-10f) * kMagnitudeScale;
  }
  float features[kBands] = {};
  // Each bin is shared between the two edges around it by distance. Between edges 22 and 24, bin
  // 22 goes wholly to its own band and bin 23 is split in halves; the band gains are interpolated
  // back with the same weights.
  for (int j = 0; j + 1 < kBands; ++j) {
    const int w = kEdges[j + 1] - kEdges[j];
    for (int k = 0; k < w; ++k) {
      const float t = static_cast<float>(k) / w;
      features[j] += (1.0f - t) * m[kEdges[j] + k];
      features[j + 1] += t * m[kEdges[j] + k];
    }
  }
  float band[kBands];
  if (!Run(features, band)) {
    VEK_LOG_INFERENCE_FAILED("ains model inference error");
    return -22;
  }
  float g[kBins];
  for (int j = 0; j + 1 < kBands; ++j) {
    const int w = kEdges[j + 1] - kEdges[j];
    for (int k = 0; k < w; ++k)
      g[kEdges[j] + k] = band[j] + (band[j + 1] - band[j]) * k / w;
  }
  // Needs the network's own gains, so it comes before the floor or the exponent changes them.
  Statistics(power, n, g);
  for (int i = 0; i < kBins; ++i)
    g[i] = weak_ ? std::max(g[i], kWeakFloor) : powf(g[i], Exponent(i));
  if (far_field_) {
    float s = 0.0f, a = 0.0f;
    for (int i = 0; i < 16; ++i) {
      s += m[i] * g[i];
      a += g[i];
    }
    a /= 16.0f;
    // Smoothed odds of the mean gain: 0.5 counts as 1 and 0.9 as 9. The lower bound keeps a mean
    // of 1 from dividing by zero.
    presence_ = 0.5f * presence_ + 0.5f * a / std::max(1.0f - a, 1e-5f);
    const float v = std::min(s * 66.66667f * presence_ / 4096.0f, 1.0f);
    // Rises almost at once and falls slowly: 0.2 moves to 0.596 when the target is 0.6, but 0.6
    // only to 0.584 when it is 0.2.
    far_level_ += (v > far_level_ ? 0.99f : 0.04f) * (v - far_level_);
    const float ratio = far_level_ / threshold_;
    // A cubic fade: half the threshold gives a scale of 0.125. The division is sound because
    // far-field mode is on only with a threshold of at least 0.01.
    const float scale = far_level_ > threshold_ ? 1.0f : ratio * ratio * ratio;
    for (float& v2 : g)
      v2 *= scale;
  }
  std::copy(g, g + n, gains);
  if (count > kBins) {
    float sum = 0.0f;
    for (int i = 192; i < 256; ++i)
      sum += g[i];
    for (int i = kBins; i < count; ++i)
      gains[i] = sum / 64.0f;
  }
  return 0;
}

void AinsFilterDccrnImpl::Statistics(const float* power, int n, const float* g) {
  float c = 0.0f, u = 0.0f, num = 0.0f, den = 0.0f;
  for (int i = 0; i < n; ++i) {
    c += g[i] * power[i];
    u += (1.0f - g[i]) * power[i];
    if (i >= 3 && i <= 128) {
      num += g[i] * power[i];
      den += power[i];
    }
  }
  const float ratio = den != 0.0f ? num / den : 0.0f;
  stats_.push_back({false, false, ratio, Dbfs(sqrtf(6.4f * c)), Dbfs(sqrtf(6.4f * u))});
  if (stats_.size() > 5)
    stats_.pop_front();
  if (stats_.size() < 5)
    return;
  bool all_speech = true;
  // Marks are set only once five frames are held, and they stay with a frame as it ages. Speech
  // needs all five frames to qualify together, while noise is decided for each frame alone.
  for (AinsFrameStats& s : stats_) {
    if (s.speech_ratio < 0.2f)
      s.noise = true;
    all_speech = all_speech && s.speech_ratio >= 0.5f && s.speech_level >= -40.0f;
  }
  if (all_speech) {
    for (AinsFrameStats& s : stats_)
      s.speech = true;
  }
}

float AinsFilterDccrnImpl::GetNoiseLevel() {
  // Looks at the oldest of the five frames, whose marks are final because the next frame pushes it
  // out. 0 means there is no level to report.
  if (stats_.size() < 5 || !stats_.front().noise)
    return 0.0f;
  return stats_.front().noise_level;
}

float AinsFilterDccrnImpl::GetSpeechLevel() {
  if (stats_.size() < 5 || !stats_.front().speech)
    return 0.0f;
  return stats_.front().speech_level;
}

void AinsFilterDccrnImpl::SetFarFieldThreshold(float threshold) {
  // Written as a negated range so that NaN also switches the mode off. The stored -1 matches no
  // valid threshold, so switching on again builds a new noise spectrum.
  if (!(threshold >= 0.01f && threshold <= 1.0f)) {
    far_field_ = 0;
    threshold_ = -1.0f;
    return;
  }
  far_field_ = 1;
  if (threshold == threshold_ || !usable_)
    return;
  threshold_ = threshold;
  VekNoiseGenerator_SetLevel(generator_, threshold * 1024.0f);
  float noise[kSize], re[kBins], im[kBins];
  VekNoiseGenerator_Generate(generator_, noise, kSize);
  VekFft_ForwardSplit(fft_, noise, re, im, kSize);
  for (int i = 0; i < kBins; ++i)
    comfort_[i] = re[i] * re[i] + im[i] * im[i];
}

AinsFilterDccrn* CreateAinsFilterDccrn(NetFactory factory) {
  // Null means the object itself could not be allocated. If its network holder, noise generator or
  // FFT could not be made, the object exists but Process and SetModelFilePath answer -13.
  return new (std::nothrow) AinsFilterDccrnImpl(factory);
}
