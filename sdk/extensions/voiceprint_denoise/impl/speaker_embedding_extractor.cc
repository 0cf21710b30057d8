/*
 * Turns 16-bit speech into a speaker embedding: samples are scaled, cut into overlapping frames,
 * transformed to log-mel features, freed of their per-bin mean and run through a loaded network. A
 * WAV file is first read in chunks and converted to 16 kHz mono, then takes the same path as
 * samples in memory. The network and its loaded flag are shared state guarded by one mutex, and
 * the feature computation touches neither. Initialize must succeed before an embedding can come
 * out, and after Release it must be called again. Failures on the way to an embedding are reported
 * as an empty vector.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "common_audio/wav_file.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/common/qvex_inference/inference_impl.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"voiceprint-denoise", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
constexpr int32_t kLogError = 2;

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that logs.
#define EMBEDDING_LOG(severity, ...) \
  LogPrintTaggedPlain((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// The smallest power of two that holds a 400-sample frame. kFftBits must remain its base-2
// logarithm, because the bit reversal and the radix-2 stages rely on both.
constexpr int kFftSize = 512;
constexpr int kFftBits = 9;
constexpr int kBins = kFftSize / 2 + 1;
constexpr float kLogFloor = 1.1920929e-7f;  // 2^-23
constexpr float kPreemphasis = 0.97f;
constexpr float kLowHz = 20.0f;
// Half the sample rate, which is the frequency of the last bin, 256.
constexpr float kHighHz = 8000.0f;
// Samples per channel converted at a time when reading a file.
constexpr size_t kReadChunkFrames = 4096;

float Mel(float hz) { return 1127.0f * logf(1.0f + hz / 700.0f); }

// One triangular filter: its weights over bins [first, first + size).
struct MelFilter {
  // MakeMelFilters uses -1 here while no bin has been found, but a finished filter holds a valid
  // bin index.
  int first = 0;
  std::vector<float> weights;
};

// Places 82 points evenly on the mel scale; filter k rises from point k to k + 1 and falls to k +
// 2, so neighbours overlap. With a step of about 34.67, filter 0 spans 31.7 to 101.1 mel. Bins 1
// (31.25 Hz, 49.2 mel) and 2 (62.5 Hz, 96.4 mel) fall inside, giving first = 1 and weights of
// about 0.50 and 0.14.
std::vector<MelFilter> MakeMelFilters() {
  const float low = Mel(kLowHz);
  const float high = Mel(kHighHz);
  const int points = SpeakerEmbeddingExtractor::kMelBins + 2;
  const float step = (high - low) / (points - 1);
  std::vector<MelFilter> filters(SpeakerEmbeddingExtractor::kMelBins);
  for (int k = 0; k < SpeakerEmbeddingExtractor::kMelBins; ++k) {
    const float left = low + k * step;
    const float centre = low + (k + 1) * step;
    const float right = low + (k + 2) * step;
    MelFilter& f = filters[k];
    f.first = -1;
    for (int j = 0; j < kBins; ++j) {
      const float m = Mel(static_cast<float>(SpeakerEmbeddingExtractor::kSampleRate) *
                          j / kFftSize);
      float w = 0.0f;
      if (m > left && m <= centre)
        w = (m - left) / (centre - left);
      else if (m > centre && m < right)
        w = (right - m) / (right - centre);
      if (w != 0.0f) {
        if (f.first < 0)
          f.first = j;
        // The vector grows to end at bin j, so weights[i] belongs to bin first + i even if a bin
        // between were skipped.
        f.weights.resize(static_cast<size_t>(j - f.first) + 1, 0.0f);
        f.weights.back() = w;
      }
    }
    // A filter with no bin under it would keep empty weights; its energy is then 0 and its feature
    // the log floor.
    if (f.first < 0)
      f.first = 0;
  }
  return filters;
}

// A Hann window raised to the power 0.85. Dividing by n - 1 makes it symmetric over the frame,
// starting from 0.
std::vector<float> MakeWindow() {
  std::vector<float> w(SpeakerEmbeddingExtractor::kFrameLength);
  const int n = SpeakerEmbeddingExtractor::kFrameLength;
  for (int i = 0; i < n; ++i)
    w[i] = static_cast<float>(pow(0.5 - 0.5 * cos(2.0 * M_PI * i / (n - 1)), 0.85));
  return w;
}

// In-place radix-2 transform of kFftSize complex values.
class Fft512 {
 public:
  // Tabulates the factors exp(-2*pi*i*k/512) for k below 256 and the 9-bit reversal of each index,
  // for example 1 to 256 and 3 to 384. Transform only reads these tables, so one object serves all
  // frames.
  Fft512() : cos_(kFftSize / 2), sin_(kFftSize / 2), reversed_(kFftSize) {
    for (int i = 0; i < kFftSize / 2; ++i) {
      cos_[i] = static_cast<float>(cos(2.0 * M_PI * i / kFftSize));
      sin_[i] = static_cast<float>(-sin(2.0 * M_PI * i / kFftSize));
    }
    for (int i = 0; i < kFftSize; ++i) {
      int r = 0;
      for (int b = 0; b < kFftBits; ++b)
        r |= ((i >> b) & 1) << (kFftBits - 1 - b);
      reversed_[i] = r;
    }
  }

  // Decimation in time: the input is put in bit-reversed order, then nine butterfly stages merge
  // blocks of 1, 2, 4 up to 256 values. The result is not scaled by 1/512. Both arrays must hold
  // 512 values.
  void Transform(float* re, float* im) const {
    for (int i = 0; i < kFftSize; ++i) {
      const int r = reversed_[i];
      // Each pair is met twice, at i and at r; swapping at both would undo the reordering.
      if (r > i) {
        std::swap(re[i], re[r]);
        std::swap(im[i], im[r]);
      }
    }
    for (int half = 1; half < kFftSize; half *= 2) {
      // A stage with small blocks steps through the table coarsely: half = 4 uses entries 0, 64,
      // 128 and 192, half = 256 uses all 256.
      const int stride = kFftSize / (2 * half);
      for (int start = 0; start < kFftSize; start += 2 * half) {
        for (int k = 0; k < half; ++k) {
          const float wr = cos_[k * stride];
          const float wi = sin_[k * stride];
          const int a = start + k;
          const int b = a + half;
          const float tr = re[b] * wr - im[b] * wi;
          const float ti = re[b] * wi + im[b] * wr;
          // The b values are written first because they need re[a] and im[a] before those are
          // updated.
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
  }

 private:
  std::vector<float> cos_;
  std::vector<float> sin_;
  std::vector<int> reversed_;
};

}  // namespace

SpeakerEmbeddingExtractor::SpeakerEmbeddingExtractor() = default;
SpeakerEmbeddingExtractor::~SpeakerEmbeddingExtractor() = default;

int32_t SpeakerEmbeddingExtractor::ComputeFbank(const float* x, size_t n,
                                                std::vector<float>* features) {
  // Cleared before the check, so a too short input does not leave the caller with old features.
  features->clear();
  // This check also keeps the unsigned n - kFrameLength below from wrapping round.
  if (!x || n < static_cast<size_t>(kFrameLength))
    return 0;
  // Samples that do not fill a further frame are ignored: 16000 samples give 1 + 15600 / 160 = 98
  // frames, and the last 80 samples go unused.
  const int32_t frames =
      static_cast<int32_t>(1 + (n - kFrameLength) / kFrameShift);
  const std::vector<float> window = MakeWindow();
  const std::vector<MelFilter> filters = MakeMelFilters();
  const Fft512 fft;
  std::vector<float> re(kFftSize), im(kFftSize), power(kBins);
  features->resize(static_cast<size_t>(frames) * kMelBins);
  for (int32_t i = 0; i < frames; ++i) {
    const float* frame = x + static_cast<size_t>(i) * kFrameShift;
    float sum = 0.0f;
    for (int j = 0; j < kFrameLength; ++j)
      sum += frame[j];
    // Removes the constant offset of this frame alone; the mean over the utterance is taken out
    // later, in Extract.
    const float mean = sum / kFrameLength;
    for (int j = 0; j < kFrameLength; ++j)
      re[j] = frame[j] - mean;
    // Runs backwards so that re[j - 1] is still the unfiltered sample when it is used.
    for (int j = kFrameLength - 1; j > 0; --j)
      re[j] -= kPreemphasis * re[j - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    re[0] -= kPreemphasis * re[0];
    for (int j = 0; j < kFrameLength; ++j)
      re[j] *= window[j];
    // The transform works in place, so both arrays still hold the previous frame's spectrum; the
    // padding and the imaginary part must be zeroed again.
    std::fill(re.begin() + kFrameLength, re.end(), 0.0f);
    std::fill(im.begin(), im.end(), 0.0f);
    fft.Transform(re.data(), im.data());
    // The input is real, so bins 257 to 511 mirror these and carry nothing new.
    for (int k = 0; k < kBins; ++k)
      power[k] = re[k] * re[k] + im[k] * im[k];
    float* out = features->data() + static_cast<size_t>(i) * kMelBins;
    for (int m = 0; m < kMelBins; ++m) {
      const MelFilter& f = filters[m];
      float energy = 0.0f;
      for (size_t j = 0; j < f.weights.size(); ++j)
        energy += f.weights[j] * power[f.first + j];
      // Without the floor a silent frame would give minus infinity; with it the smallest feature
      // is about -15.94.
      out[m] = logf(std::max(energy, kLogFloor));
    }
  }
  return frames;
}

bool SpeakerEmbeddingExtractor::Initialize(const std::string& param_path,
                                           const std::string& weights_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A loaded network stays whatever the paths say; call Release first to change models.
  if (loaded_)
    return true;
  InferenceOption option;
  option.num_threads = 2;
  net_.reset(CreateInferenceNet(option));
  const int32_t result =
      net_->LoadModel(param_path.c_str(), weights_path.c_str());
  EMBEDDING_LOG(kLogInfo, "V1(CAM++) LoadModel res=%d, param=%s, bin=%s",
                result, param_path.c_str(), weights_path.c_str());
  if (result != 0) {
    // Drops the network that failed to load, so that net_ is set only together with loaded_, and a
    // later call can try again.
    net_.reset();
    return false;
  }
  loaded_ = true;
  return true;
}

std::vector<float> SpeakerEmbeddingExtractor::Extract(const int16_t* samples,
                                                      int32_t count) {
  // Held through the whole inference, so calls run one at a time and Release cannot remove the
  // network in the middle.
  std::lock_guard<std::mutex> lock(mutex_);
  if (count <= 0 || !samples || !loaded_ || !net_)
    return {};
  std::vector<float> x(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    x[i] = samples[i] / 32768.0f;
  std::vector<float> features;
  const int32_t frames = ComputeFbank(x.data(), x.size(), &features);
  if (frames < 1)
    return {};
  // A constant gain adds the same amount to the log energy of every frame above the floor, so
  // subtracting each bin's mean cancels it. With a single frame all features become 0.
  for (int m = 0; m < kMelBins; ++m) {
    float sum = 0.0f;
    for (int32_t i = 0; i < frames; ++i)
      sum += features[static_cast<size_t>(i) * kMelBins + m];
    const float mean = sum / frames;
    for (int32_t i = 0; i < frames; ++i)
      features[static_cast<size_t>(i) * kMelBins + m] -= mean;
  }
  const std::vector<int32_t> inputs = net_->GetInputIndexes();
  const std::vector<int32_t> outputs = net_->GetOutputIndexes();
  if (inputs.empty() || outputs.empty()) {
    EMBEDDING_LOG(kLogError, "V1(Cam++) model has no input/output blob.");
    return {};
  }
  // One row per frame, 80 values wide, filled row by row below.
  std::unique_ptr<InferenceMat> in(net_->CreateMat(kMelBins, frames));
  if (!in || in->Empty())
    return {};
  for (int32_t i = 0; i < frames; ++i)
    std::copy_n(features.data() + static_cast<size_t>(i) * kMelBins, kMelBins,
                in->Row(i));
  std::unique_ptr<InferenceExtractor> ex(net_->CreateExtractor());
  std::unique_ptr<InferenceMat> out(net_->CreateMat());
  if (!ex || !out || ex->Input(inputs[0], in.get()) != 0 ||
      ex->Extract(outputs[0], out.get()) != 0)
    return {};
  // The copy below takes exactly 192 floats, so any other output size is refused here.
  if (out->Total() != kEmbeddingSize || !out->Data())
    return {};
  return std::vector<float>(out->Data(), out->Data() + kEmbeddingSize);
}

std::vector<float> SpeakerEmbeddingExtractor::ExtractSpeakerEmbeddingFromFile(
    const std::string& path) {
  EMBEDDING_LOG(kLogInfo, "ExtractSpeakerEmbeddingFromFile: enter, path=%s",
                path.c_str());
  // Saves reading and converting a file for nothing. The lock is not kept, so Extract checks again
  // in case Release ran meanwhile.
  if (!IsLoaded()) {
    EMBEDDING_LOG(kLogWarning,
                  "ExtractSpeakerEmbeddingFromFile: model not ready, skip. "
                  "path=%s",
                  path.c_str());
    return {};
  }
  WavReader reader(path);
  const int32_t rate = reader.sample_rate();
  const size_t channels = reader.num_channels();
  const size_t total = reader.num_samples();
  // Zero channels must stop here: the chunk would be empty, the read loop could never see a short
  // read, and read / channels would divide by zero.
  if (rate <= 0 || channels == 0 || total == 0) {
    EMBEDDING_LOG(kLogWarning,
                  "ExtractSpeakerEmbeddingFromFile: invalid wav, src_rate=%d "
                  "src_ch=%zu total=%zu path=%s",
                  rate, channels, total, path.c_str());
    return {};
  }
  // Read in chunks, so that memory follows the data actually present and
  // not the header's claim.
  std::vector<int16_t> pcm;
  std::vector<int16_t> chunk(kReadChunkFrames * channels);
  for (;;) {
    const size_t got = reader.ReadSamples(chunk.size(), chunk.data());
    pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + got);
    // A short read marks the end of the data; its samples have already been appended.
    if (got < chunk.size())
      break;
  }
  const size_t read = pcm.size();
  if (read == 0) {
    EMBEDDING_LOG(kLogWarning,
                  "ExtractSpeakerEmbeddingFromFile: read 0 samples, path=%s",
                  path.c_str());
    return {};
  }
  std::unique_ptr<PcmFormatConverter> converter = CreatePcmFormatConverter();
  converter->SetFormat(rate, static_cast<int32_t>(channels), kSampleRate, 1);
  std::vector<int16_t> mono;
  // Rounds down, so an incomplete last sample frame is dropped.
  const size_t frames = read / channels;
  for (size_t first = 0; first < frames; first += kReadChunkFrames) {
    // The last piece is shorter: 10000 frames are converted as 4096, 4096 and 1808.
    const size_t n = std::min(kReadChunkFrames, frames - first);
    AudioFrame in;
    in.set_sample_rate(rate);
    in.set_channels(static_cast<int32_t>(channels));
    in.SetData(pcm.data() + first * channels, n * channels * sizeof(int16_t));
    AudioFrame out;
    converter->Convert(in, &out);
    const int16_t* data = out.data();
    if (data)
      mono.insert(mono.end(), data, data + out.size() / sizeof(int16_t));
  }
  if (mono.empty()) {
    EMBEDDING_LOG(kLogWarning,
                  "ExtractSpeakerEmbeddingFromFile: resample produced 0 "
                  "samples, path=%s",
                  path.c_str());
    return {};
  }
  // Extract counts in int32_t, so longer audio is cut to INT32_MAX samples rather than
  // overflowing.
  const int32_t out_samples = static_cast<int32_t>(
      std::min<size_t>(mono.size(), static_cast<size_t>(INT32_MAX)));
  EMBEDDING_LOG(kLogInfo,
                "ExtractSpeakerEmbeddingFromFile: src_rate=%d src_ch=%zu "
                "read=%zu out_samples=%d path=%s",
                rate, channels, read, out_samples, path.c_str());
  std::vector<float> embedding = Extract(mono.data(), out_samples);
  if (!embedding.empty()) {
    // The norm is only logged; the embedding is returned unscaled.
    double squares = 0.0;
    for (float v : embedding)
      squares += static_cast<double>(v) * v;
    EMBEDDING_LOG(kLogInfo,
                  "ExtractSpeakerEmbeddingFromFile: emb dim=%zu "
                  "raw_l2_norm=%.4f (raw, not normalized)",
                  embedding.size(), sqrt(squares));
  }
  return embedding;
}

bool SpeakerEmbeddingExtractor::IsLoaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

void SpeakerEmbeddingExtractor::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  net_.reset();
  loaded_ = false;
}

}  // namespace nuvela
