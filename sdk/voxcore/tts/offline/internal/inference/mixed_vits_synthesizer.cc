/*
 * Turns token ids into PCM in separate steps around the two graphs of MixedVitsModel. Prepare
 * draws duration noise, runs the encoder and rounds the predicted durations to whole frames;
 * BuildLatent then repeats each token's statistics over its frames and adds noise.
 * BuildClauseLatentRanges cuts the frame axis at separator tokens, and DecodeLatentRanges decodes
 * each piece with some neighbouring frames, keeping only the piece's own samples. Initialize must
 * succeed first, and the encoder outputs have to stay alive until the latent is built. The model
 * settings are the only state kept between calls, since generators are local to the functions that
 * draw.
 */
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// Kept as int64_t so that running frame sums are compared in 64 bits before they are narrowed to
// int32_t.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
// Sample counts beyond this are refused before anything is reserved.
constexpr uint64_t kMaxPcmSamples = (uint64_t{1} << 62) - 1;
constexpr float kTwoPi = 6.2831855f;
constexpr float kTwoToMinus64 = 5.42101086242752217e-20f;

// Element |index| of |t| counted across channels in memory order (each
// channel's |per_channel| elements, skipping channel padding).
float& FloatAt(const qvex::Tensor& t, uint64_t index, uint64_t per_channel) {
  // With 5 elements per channel, index 7 is element 2 of channel 1. Callers can thus use one
  // linear index whether a graph returns its values as rows of one channel or spread over several
  // channels.
  const uint64_t q = index / per_channel;
  return t.channel_ptr<float>(static_cast<int>(q))[index - q * per_channel];
}

// The division truncates, so 1999 ns counts as 1 microsecond.
int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now() - start)
             .count() /
         1000;
}

}  // namespace

// The state only advances by a fixed step; the mixing works on the copy z. Writing z back to the
// state would change the whole sequence and with it the audio.
uint64_t SplitMix64::Next() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// A float has 24 significant bits, so the largest 64-bit values round up to 2^64 and give exactly
// 1, while a draw of 0 gives 0. NextGaussianPolar has to cope with both ends.
float SplitMix64::NextUniform() {
  return static_cast<float>(Next()) * kTwoToMinus64;
}

void SplitMix64::NextGaussianPolar(float* r, float* angle) {
  // Two draws are consumed per call, radius first. The floor of 1e-7 on u1 avoids the logarithm of
  // zero and limits the radius to about 5.68.
  const float u1 = NextUniform();
  const float u2 = NextUniform();
  *r = sqrtf(-2.0f * logf(std::max(u1, 1e-7f)));
  *angle = kTwoPi * u2;
}

int32_t CheckFloatTensor(const qvex::Tensor& t,
                         const char* name,
                         uint64_t* per_channel,
                         uint64_t* total) {
  if (t.data == nullptr || t.total() == 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s tensor is empty", name);
    return -1;
  }
  // The check sees the element size, not the type, so 4-byte integers would pass as well. It
  // matters because FloatAt indexes single floats, and a packed layout would put several values in
  // one element.
  if (t.elempack != 1 || t.elemsize != 4u) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "%s tensor has an unsupported packing layout", name);
    return -1;
  }
  if (t.w <= 0 || t.h <= 0 || t.d <= 0 || t.c <= 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s tensor has invalid dimensions", name);
    return -1;
  }
  // The extents are multiplied in 64 bits with overflow checks, since the results serve as index
  // bounds later. For w = 6, h = 2, d = 1, c = 3, plane is 12 and all is 36.
  uint64_t plane = 0;
  uint64_t all = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(t.w),
                             static_cast<uint64_t>(t.h), &plane) ||
      __builtin_mul_overflow(plane, static_cast<uint64_t>(t.d), &plane) ||
      __builtin_mul_overflow(plane, static_cast<uint64_t>(t.c), &all)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s tensor size cannot be represented",
                    name);
    return -1;
  }
  if (per_channel != nullptr)
    *per_channel = plane;
  if (total != nullptr)
    *total = all;
  return 0;
}

int32_t PathAttention(const std::vector<int32_t>& durations,
                      const qvex::Tensor& mean,
                      const qvex::Tensor& log_scale,
                      int64_t token_count,
                      float noise_scale,
                      int32_t channels,
                      qvex::Tensor* latent,
                      int32_t* frames) {
  if (latent == nullptr || frames == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention output must not be null");
    return -1;
  }
  latent->release();
  *frames = 0;
  if (token_count < 1 || channels < 1) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention dimensions must be positive");
    return -1;
  }
  if (!std::isfinite(noise_scale) || noise_scale < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention noise scale is invalid");
    return -1;
  }
  // Durations may have been edited since the encoder ran, but their number may not change: there
  // must be one per token, or token t would no longer match column t of the statistics.
  if (static_cast<int64_t>(durations.size()) != token_count) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention input shape mismatch");
    return -1;
  }
  uint64_t mean_plane = 0, mean_total = 0, scale_plane = 0, scale_total = 0;
  if (CheckFloatTensor(mean, "encoder mean", &mean_plane, &mean_total) != 0 ||
      CheckFloatTensor(log_scale, "encoder log scale", &scale_plane,
                       &scale_total) != 0)
    return -1;
  // Only the element total is compared, not the individual extents, because FloatAt hides how the
  // values are split into rows and channels.
  const uint64_t expected =
      static_cast<uint64_t>(channels) * static_cast<uint64_t>(token_count);
  if (mean_total != expected || scale_total != expected) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention input shape mismatch");
    return -1;
  }
  // The 64-bit sum is tested after every addition, so it cannot wrap, and the total fits the int
  // width of the latent. For durations 2, 1, 3 the latent is 6 frames wide.
  int64_t sum = 0;
  for (int32_t d : durations) {
    sum += d;
    if (d < 1 || sum > kMaxInt32) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention token duration is invalid");
      return -1;
    }
  }
  const int32_t total_frames = static_cast<int32_t>(sum);
  latent->create_2d(total_frames, channels, 4u, nullptr);
  if (latent->empty()) {
    latent->release();
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to allocate latent tensor");
    return -1;
  }
  float* out = latent->ptr<float>();
  // The generator restarts here, so the latent noise does not depend on how many numbers Prepare
  // drew.
  SplitMix64 random(kSynthesisSeed);
  const uint64_t tokens = static_cast<uint64_t>(token_count);
  int64_t frame = 0;
  // The draw order is token, then frame, then channel, although the latent is stored channel by
  // channel. Swapping the loops for better locality would give each cell a different random number
  // and change the audio.
  for (uint64_t t = 0; t < tokens; t++) {
    for (int32_t f = 0; f < durations[t]; f++, frame++) {
      for (int32_t c = 0; c < channels; c++) {
        const uint64_t at = static_cast<uint64_t>(c) * tokens + t;
        float v = FloatAt(mean, at, mean_plane);
        if (noise_scale > 0.0f) {
          // The clamp keeps the deviation between about 0.000045 and 22026, so an extreme
          // prediction cannot overflow expf. A NaN passes through the clamp and is caught by the
          // finite check below.
          const float s =
              std::clamp(FloatAt(log_scale, at, scale_plane), -10.0f, 10.0f);
          float r = 0.0f, angle = 0.0f;
          // Only the cosine half of each pair is used, so one latent value costs two uniforms.
          // With a noise scale of 0 nothing is drawn and the log scale is never read.
          random.NextGaussianPolar(&r, &angle);
          v = v + expf(s) * (r * cosf(angle)) * noise_scale;
        }
        if (!std::isfinite(v)) {
          latent->release();
          OFFLINE_TTS_LOG(kOfflineTtsError, "PathAttention output is not finite");
          return -1;
        }
        // Rows are total_frames wide and frame runs on across tokens. With durations 2, 1, 3,
        // token 2 fills columns 3 to 5 of every row.
        out[static_cast<size_t>(c) * total_frames + frame] = v;
      }
    }
  }
  *frames = total_frames;
  return 0;
}

MixedVitsSynthesizer::MixedVitsSynthesizer() = default;

MixedVitsSynthesizer::~MixedVitsSynthesizer() = default;

int32_t MixedVitsSynthesizer::Initialize(const std::string& voice_dir,
                                         const VoiceModelConfig& config,
                                         int32_t num_threads,
                                         bool use_local_pool_allocator,
                                         int32_t rate) {
  // The negated comparisons also reject NaN, which a plain "<= 0" test would let through.
  if (config.hop_length < 1 || !(config.length_scale > 0.0f) ||
      !(config.noise_scale >= 0.0f) || !(config.noise_w >= 0.0f)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "model synthesis metadata is invalid");
    return -1;
  }
  QvexExecutionOptions options;
  options.num_threads = num_threads;
  options.use_local_pool_allocator = use_local_pool_allocator;
  // The settings below are stored only after a successful load. As Load refuses a second call,
  // repeating Initialize leaves the graphs and settings of the first one in place.
  if (model_.Load(voice_dir, config, options, rate) != 0)
    return -1;
  model_.inverse_length_scale = 1.0f / config.length_scale;
  model_.noise_scale = config.noise_scale;
  model_.noise_w = config.noise_w;
  model_.hop_length = config.hop_length;
  return 0;
}

int32_t MixedVitsSynthesizer::Prepare(const std::vector<int32_t>& token_ids,
                                      PreparedSynthesis* result,
                                      int64_t* encoder_us,
                                      float speed) {
  if (encoder_us != nullptr)
    *encoder_us = 0;
  if (result == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "prepared synthesis output must not be null");
    return -1;
  }
  *result = PreparedSynthesis();
  if (!model_.loaded) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "mixed VITS synthesizer is not initialized");
    return -1;
  }
  // No tokens is a success with an empty result, decided before the speed is looked at.
  // BuildLatent accepts that result too, but BuildClauseLatentRanges refuses empty durations, so
  // the caller has to stop before it.
  if (token_ids.empty())
    return 0;
  // A larger factor means shorter speech. With a length scale of 2 and speed 1 the factor is 0.5,
  // which doubles the predicted durations. The test that follows also catches NaN and a product
  // that overflowed to infinity.
  const float factor =
      model_.inverse_length_scale * (speed == 0.0f ? 1.0f : speed);
  if (!(factor > 0.0f) || !std::isfinite(factor)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "speed must be finite and positive");
    return -1;
  }
  // The graph takes the token count as an int, so it is bounded before the cast.
  if (token_ids.size() > static_cast<size_t>(kMaxInt32)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "frontend token sequence is too long");
    return -1;
  }
  const int count = static_cast<int>(token_ids.size());
  qvex::Tensor noise;
  noise.create_2d(count, 2, 4u, nullptr);
  if (noise.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to allocate duration noise tensor");
    return -1;
  }
  float* values = noise.ptr<float>();
  SplitMix64 random(kSynthesisSeed);
  // Both halves of each Gaussian pair are used, and pairs fill the tensor in memory order rather
  // than one per token. With 3 tokens the second pair covers the last cell of row 0 and the first
  // cell of row 1.
  for (size_t k = 0; k < 2 * token_ids.size(); k += 2) {
    float r = 0.0f, angle = 0.0f;
    random.NextGaussianPolar(&r, &angle);
    values[k] = r * cosf(angle) * model_.noise_w;
    values[k + 1] = r * sinf(angle) * model_.noise_w;
  }

  qvex::Tensor outputs[3];
  const auto start = std::chrono::steady_clock::now();
  const int32_t run =
      model_.RunEncoderDurationPredictor(token_ids, noise, outputs);
  // The time is stored before the result is tested, so a failed run is reported as well.
  if (encoder_us != nullptr)
    *encoder_us = MicrosecondsSince(start);
  if (run != 0)
    return -1;

  uint64_t plane = 0, total = 0;
  if (CheckFloatTensor(outputs[2], "duration predictor", &plane, &total) != 0)
    return -1;
  // A longer duration output is accepted; only the first value for each token is read.
  if (total < token_ids.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "duration predictor output shape is invalid");
    return -1;
  }
  std::vector<int32_t> durations;
  durations.reserve(token_ids.size());
  const double inverse_factor = 1.0 / static_cast<double>(factor);
  int64_t sum = 0;
  // Durations are rounded up and never fall below one frame, as PathAttention rejects anything
  // less. At factor 0.5 a predicted 3.2 frames becomes 6.4 and then 7, while 0.1 becomes 0.2 and
  // then 1. The range test comes before the cast because converting an oversized double to int32_t
  // is undefined.
  for (size_t t = 0; t < token_ids.size(); t++) {
    const double d =
        exp(static_cast<double>(FloatAt(outputs[2], t, plane))) * inverse_factor;
    if (!std::isfinite(d) || d > static_cast<double>(kMaxInt32)) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "predicted duration cannot be represented");
      return -1;
    }
    const double up = ceil(d);
    const int32_t frames = up <= 1.0 ? 1 : static_cast<int32_t>(up);
    sum += frames;
    if (sum > kMaxInt32) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "predicted frame count cannot be represented");
      return -1;
    }
    durations.push_back(frames);
  }
  outputs[2].release();
  // The result is filled only after every check has passed, so a failed call leaves it empty. The
  // log durations are not handed on, as the frame counts replace them.
  result->durations = std::move(durations);
  result->encoder_outputs[0] = outputs[0];
  result->encoder_outputs[1] = outputs[1];
  return 0;
}

int32_t MixedVitsSynthesizer::BuildLatent(const PreparedSynthesis& prepared,
                                          qvex::Tensor* latent,
                                          int32_t* frames) const {
  if (latent == nullptr || frames == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "latent output must not be null");
    return -1;
  }
  latent->release();
  *frames = 0;
  if (!model_.loaded) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "mixed VITS synthesizer is not initialized");
    return -1;
  }
  if (prepared.durations.empty())
    return 0;
  // Empty statistics mean that ReleaseEncoderOutputs has already run, or that the result was never
  // filled; the latent cannot be built from durations alone.
  if (prepared.encoder_outputs[0].empty() ||
      prepared.encoder_outputs[1].empty() ||
      prepared.durations.size() > static_cast<size_t>(kMaxInt32)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "prepared synthesis input is invalid");
    return -1;
  }
  return PathAttention(prepared.durations, prepared.encoder_outputs[0],
                       prepared.encoder_outputs[1],
                       static_cast<int64_t>(prepared.durations.size()),
                       model_.noise_scale, model_.hidden_channels, latent,
                       frames);
}

// Frees the statistics once the latent exists but keeps the durations, which
// BuildClauseLatentRanges still needs.
void MixedVitsSynthesizer::ReleaseEncoderOutputs(
    PreparedSynthesis* prepared) const {
  if (prepared == nullptr)
    return;
  prepared->encoder_outputs[0].release();
  prepared->encoder_outputs[1].release();
}

int32_t MixedVitsSynthesizer::BuildClauseLatentRanges(
    const std::vector<int32_t>& durations,
    const std::vector<size_t>& separators,
    std::vector<ClauseLatentRange>* ranges) const {
  if (ranges == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "clause latent ranges output must not be null");
    return -1;
  }
  ranges->clear();
  if (durations.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "clause latent durations must not be empty");
    return -1;
  }
  const size_t count = durations.size();
  for (size_t i = 0; i < separators.size(); i++) {
    // The last token cannot be a separator, because the range reads the duration of the token
    // after it and the final clause needs a token of its own. Strict order lets the loop below
    // follow the separators with a single index.
    if (separators[i] + 1 >= count || (i > 0 && separators[i] <= separators[i - 1])) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "clause separator Token index is invalid");
      return -1;
    }
  }
  // One pass keeps a running frame sum and closes a range at each separator, whose own frames
  // belong to the clause it ends. Durations 3, 2, 4, 1, 5 with separator 1 give frames 0 to 5 with
  // right context 4, then 5 to 15 with left context 2.
  int64_t start = 0;
  int64_t sum = 0;
  size_t clause_start = 0;
  size_t next = 0;
  for (size_t j = 0; j < count; j++) {
    if (durations[j] <= 0 || sum + durations[j] > kMaxInt32) {
      ranges->clear();
      OFFLINE_TTS_LOG(kOfflineTtsError, "clause latent duration is invalid");
      return -1;
    }
    sum += durations[j];
    if (next < separators.size() && j == separators[next]) {
      ClauseLatentRange range;
      range.begin_frame = static_cast<int32_t>(start);
      range.end_frame = static_cast<int32_t>(sum);
      range.left_context_frames = clause_start > 0 ? durations[clause_start - 1] : 0;
      range.right_context_frames = durations[j + 1];
      ranges->push_back(range);
      start = sum;
      clause_start = j + 1;
      next++;
    }
  }
  if (sum <= start) {
    ranges->clear();
    OFFLINE_TTS_LOG(kOfflineTtsError, "final clause latent range is empty");
    return -1;
  }
  ClauseLatentRange last;
  last.begin_frame = static_cast<int32_t>(start);
  last.end_frame = static_cast<int32_t>(sum);
  last.left_context_frames = clause_start > 0 ? durations[clause_start - 1] : 0;
  last.right_context_frames = 0;
  ranges->push_back(last);
  return 0;
}

int32_t MixedVitsSynthesizer::DecodeLatentRanges(
    const qvex::Tensor& latent,
    const std::vector<ClauseLatentRange>& ranges,
    std::vector<float>* pcm,
    int64_t* decoder_us) {
  if (pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PCM output must not be null");
    return -1;
  }
  pcm->clear();
  if (decoder_us != nullptr)
    *decoder_us = 0;
  if (!model_.loaded || model_.hop_length < 1 || ranges.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "latent ranges input is invalid");
    return -1;
  }
  // Only the ranges' own frames are counted, because context samples are dropped after decoding.
  // All ranges are checked before the first one is decoded, so a malformed one costs no graph run.
  uint64_t samples = 0;
  for (const ClauseLatentRange& r : ranges) {
    uint64_t add = 0;
    if (r.begin_frame < 0 || r.begin_frame >= r.end_frame ||
        __builtin_mul_overflow(
            static_cast<uint64_t>(r.end_frame - r.begin_frame),
            static_cast<uint64_t>(model_.hop_length), &add) ||
        __builtin_add_overflow(samples, add, &samples) ||
        samples > kMaxPcmSamples) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "latent range PCM size cannot be represented");
      return -1;
    }
  }
  pcm->reserve(samples);
  for (const ClauseLatentRange& r : ranges) {
    // Starts at zero because DecodeLatentRange leaves it untouched when it fails before running
    // the graph.
    int64_t range_us = 0;
    const int32_t ret = DecodeLatentRange(latent, r, pcm, &range_us);
    if (decoder_us != nullptr)
      *decoder_us += range_us;
    // PCM of earlier ranges is discarded too, so the caller gets the complete audio or none.
    if (ret != 0) {
      pcm->clear();
      return -1;
    }
  }
  return 0;
}

int32_t MixedVitsSynthesizer::DecodeLatentRange(const qvex::Tensor& latent,
                                                const ClauseLatentRange& range,
                                                std::vector<float>* pcm,
                                                int64_t* decoder_us) {
  const int32_t b = range.begin_frame;
  const int32_t e = range.end_frame;
  // The row count must equal the model's hidden channels, and the range must lie inside the
  // latent. Context may reach past either edge, since it is clipped below.
  if (!model_.loaded || model_.hop_length < 1 || latent.empty() ||
      latent.dims != 2 || latent.h != model_.hidden_channels ||
      latent.elempack != 1 || latent.elemsize != 4u || b < 0 || b >= e ||
      e > latent.w || range.left_context_frames < 0 ||
      range.right_context_frames < 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "latent range input is invalid");
    return -1;
  }
  const int32_t width = latent.w;
  // The sums are done in 64 bits because end plus context could exceed int32_t. For frames 5 to 15
  // with left context 2 in a latent 15 wide, lo is 3 and hi is 15.
  const int32_t lo = std::max<int64_t>(0, int64_t{b} - range.left_context_frames);
  const int32_t hi = static_cast<int32_t>(
      std::min<int64_t>(int64_t{e} + range.right_context_frames, width));
  qvex::Tensor span;
  // A window covering the whole latent goes to the decoder as it is; a narrower one is gathered
  // row by row, because its frames are not contiguous across channels.
  if (lo == 0 && hi == width) {
    span = latent;
  } else {
    const int32_t rows = latent.h;
    span.create_2d(hi - lo, rows, 4u, nullptr);
    if (span.empty()) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "failed to allocate latent range tensor");
      return -1;
    }
    for (int32_t c = 0; c < rows; c++)
      memcpy(span.ptr<float>() + static_cast<size_t>(c) * (hi - lo),
             latent.ptr<const float>() + static_cast<size_t>(c) * width + lo,
             static_cast<size_t>(hi - lo) * sizeof(float));
  }

  qvex::Tensor out;
  const auto start = std::chrono::steady_clock::now();
  const int32_t run = model_.RunFlowDecoder(span, &out);
  if (decoder_us != nullptr)
    *decoder_us = MicrosecondsSince(start);
  if (run != 0)
    return -1;

  // The decoder must return exactly hop samples for every frame of the window, context included,
  // or the offsets below would cut at the wrong place.
  const uint64_t hop = static_cast<uint64_t>(model_.hop_length);
  const uint64_t expected = static_cast<uint64_t>(hi - lo) * hop;
  if (expected > kMaxPcmSamples) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "flow-decoder PCM size cannot be represented");
    return -1;
  }
  uint64_t plane = 0, total = 0;
  if (CheckFloatTensor(out, "flow-decoder PCM", &plane, &total) != 0)
    return -1;
  // Skips the left context and takes the range's own samples. With hop 256, lo 3 and frames 5 to
  // 15, first is 512 and take is 2560 out of 3072, so adjoining ranges follow each other without
  // repeated samples.
  const uint64_t first = static_cast<uint64_t>(b - lo) * hop;
  const uint64_t take = static_cast<uint64_t>(e - b) * hop;
  if (total != expected || total < first + take) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s tensor range is invalid",
                    "flow-decoder PCM");
    return -1;
  }
  // Appends rather than overwrites, since the buffer already holds the ranges decoded before this
  // one.
  for (uint64_t i = 0; i < take; i++)
    pcm->push_back(FloatAt(out, first + i, plane));
  return 0;
}

}  // namespace offline
}  // namespace voxcore
