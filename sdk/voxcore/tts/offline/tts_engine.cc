/*
 * Turns text into 16-bit mono PCM with an on-device voice. Initialize() loads the voice
 * configuration, the front-end resources and the synthesizer. Synthesize() normalizes the text,
 * splits it into groups of segments and takes one group after another through token conversion,
 * pause repair, latent decoding and audio clean-up, appending the samples to one buffer. These
 * steps share the token ids and hop length looked up at initialization, and they rely on token
 * durations, counted in frames, matching the samples. TtsEngineHolder keeps an engine only once it
 * has loaded.
 */
#include "sdk/voxcore/tts/offline/tts_engine.h"

#include <math.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pad_blend_processor.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pause_trim_processor.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {

namespace {

// The pause and punctuation symbols the long-pause trim keeps away from.
const char* const kPunctuationSymbols[] = {
    " ",    "!",    ",",    ".",    ":",    ";",    "?",    "—",
    "…",    "、",   "。",   "！",   "，",   "：",   "；",   "？",
    "EN: ", "EN:!", "EN:,", "EN:.", "EN:?", "EN:;", "EN::"};
// The sibilant initials the F0 denoise works inside, in this order.
const char* const kF0TargetSymbols[] = {"x", "c", "s", "zh", "ch", "sh"};
// Must equal the length of kF0TargetSymbols: Synthesize() opens the F0 gate only when this many
// ids were found.
constexpr size_t kF0TargetCount = 6;

const TextSegmenterLimits kLimits = {80, 240, 24, 72};

using Clock = std::chrono::steady_clock;

// The elapsed time in whole microseconds, rounded down: 1999 ns gives 1.
int64_t Micros(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from)
             .count() /
         1000;
}

// Logs the message and returns -1, so that a caller can report and leave in one statement.
int32_t Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message);
  return -1;
}

}  // namespace

// Appends to |pcm|, keeping what is there, so groups can be converted one by one into the same
// buffer. The new part starts as zeros: a volume of 0 gives silence of full length, and a sample
// that is NaN or infinite stays 0 instead of reaching llround().
void ConvertToPcm16(const std::vector<float>& samples,
                    float volume,
                    std::vector<int16_t>* pcm) {
  const size_t first = pcm->size();
  pcm->resize(first + samples.size(), 0);
  if (volume == 0.0f)
    return;
  for (size_t i = 0; i < samples.size(); i++) {
    const float s = samples[i];
    if (!std::isfinite(s))
      continue;
    // Full scale is 32768, so 0.5 at volume 1 becomes 16384, -1.0 becomes -32768, and 1.0 would be
    // 32768 and is clamped to 32767. The clamp comes before the cast, as a louder volume can take
    // the product far outside 16 bits.
    const double d = static_cast<double>(s) * volume * 32768.0;
    int16_t v;
    if (d >= 32767.0)
      v = 32767;
    else if (d <= -32768.0)
      v = -32768;
    else
      v = static_cast<int16_t>(llround(d));
    (*pcm)[first + i] = v;
  }
}

TtsEngine::TtsEngine() = default;
TtsEngine::~TtsEngine() = default;

// Call before Initialize(), which takes the synthesizer out of this member. If that Initialize()
// fails after taking it, a further call makes an ordinary MixedVitsSynthesizer.
void TtsEngine::SetSynthesizerForTesting(
    std::unique_ptr<MixedVitsSynthesizer> synthesizer) {
  injected_synthesizer_ = std::move(synthesizer);
}

int32_t TtsEngine::ValidateOptions(const TtsEngineOptions& options) const {
  if (options.model_dir.empty())
    return Fail("model_dir must not be empty");
  // A rate of 0 is allowed as well; it is passed on unchanged to the configuration loader and the
  // synthesizer.
  if (options.model_sample_rate != 0 && options.model_sample_rate != 16000 &&
      options.model_sample_rate != 22050) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "unsupported model_sample_rate:%d",
                    options.model_sample_rate);
    return -1;
  }
  if (options.frontend_resource_dir.empty())
    return Fail("frontend_resource_dir must not be empty");
  if (options.voice_name.empty())
    return Fail("voice_name must not be empty");
  if (options.num_inference_threads <= 0)
    return Fail("num_inference_threads must be positive");
  return 0;
}

// Loads in order of dependence: the symbol table first, as both the English G2P and the front end
// need it, then the common pack, then the synthesizer. The objects that Synthesize() checks for
// are stored at the very end, so a first call that fails leaves the engine uninitialized even
// though some ids and options are already set.
int32_t TtsEngine::Initialize(const TtsEngineOptions& options) {
  if (ValidateOptions(options) != 0)
    return -1;
  options_ = options;
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "Initialize model_dir:%s model_sample_rate:%d frontend_dir:%s "
                  "compute_threads:%d qvex_local_pool_allocator:%s",
                  options.model_dir.c_str(), options.model_sample_rate,
                  options.frontend_resource_dir.c_str(),
                  options.num_inference_threads,
                  options.use_local_pool_allocator ? "enabled" : "disabled");
  VoiceModelConfig config;
  PhonemeSymbolTable symbols;
  if (VoiceModelConfig::Load(options.model_dir, &config, &symbols,
                             options.model_sample_rate) != 0)
    return Fail("failed to load model configuration");
  // A voice name that the model does not map to a speaker is refused here, before the common pack
  // and the synthesizer are loaded.
  if (config.speaker_id_map.count(options.voice_name) == 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "voice name is not supported by model, voice_name:%s",
                    options.voice_name.c_str());
    return -1;
  }
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "Model inference defaults noise_scale:%.3f length_scale:%.3f "
                  "noise_w:%.3f",
                  config.noise_scale, config.length_scale, config.noise_w);
  hop_length_ = config.hop_length;
  pad_id_ = symbols.PadId();
  bos_id_ = symbols.BosId();
  eos_id_ = symbols.EosId();
  comma_id_ = symbols.IdOf("，");
  long_pad_threshold_frames_ = config.long_pad_threshold_frames;
  long_pad_target_frames_ = config.long_pad_target_frames;
  punctuation_ids_.clear();
  for (const char* symbol : kPunctuationSymbols) {
    const int32_t id = symbols.IdOf(symbol);
    // A voice need not have all the listed symbols: a negative id means that it lacks one. Symbols
    // that share an id are stored once.
    if (id >= 0 && std::find(punctuation_ids_.begin(), punctuation_ids_.end(),
                             id) == punctuation_ids_.end())
      punctuation_ids_.push_back(id);
  }
  f0_target_ids_.clear();
  for (const char* symbol : kF0TargetSymbols) {
    const int32_t id = symbols.IdOf(symbol);
    if (id < 0) {
      OFFLINE_TTS_LOG(kOfflineTtsWarning,
                      "Model has no F0 denoise target phoneme token: %s; "
                      "phoneme-gated F0 postprocess will be bypassed",
                      symbol);
      // All or nothing: one missing initial empties the list, its size no longer equals
      // kF0TargetCount, and the denoise is bypassed for all groups. Initialization still succeeds.
      f0_target_ids_.clear();
      break;
    }
    f0_target_ids_.push_back(id);
  }

  CommonResourcePack pack;
  if (pack.Load(JoinResourcePath(options.frontend_resource_dir,
                                 "common_resources.bin")) != 0)
    return Fail("failed to load common resources");
  auto chinese = std::make_unique<ChineseG2p>();
  if (chinese->Initialize(pack) != 0)
    return Fail("failed to load Chinese G2P resources");
  auto english = std::make_unique<EnglishG2p>();
  if (english->Initialize(pack, symbols) != 0)
    return Fail("failed to load English G2P resources");
  auto frontend = std::make_unique<Frontend>();
  if (frontend->Initialize(symbols, std::move(chinese), std::move(english)) != 0)
    return Fail("failed to initialize frontend");
  auto segmenter = std::make_unique<TextSegmenter>(kLimits);
  std::unique_ptr<MixedVitsSynthesizer> synthesizer =
      injected_synthesizer_ ? std::move(injected_synthesizer_)
                            : std::make_unique<MixedVitsSynthesizer>();
  if (synthesizer->Initialize(options.model_dir, config,
                              options.num_inference_threads,
                              options.use_local_pool_allocator,
                              options.model_sample_rate) != 0)
    return -1;
  // Asked of the synthesizer rather than copied from the options, where the rate may be 0.
  output_sample_rate_ = synthesizer->SampleRate();
  frontend_ = std::move(frontend);
  segmenter_ = std::move(segmenter);
  synthesizer_ = std::move(synthesizer);
  f0_post_processor_ = std::make_unique<F0DenoisePostProcessor>();
  return 0;
}

// Decides whether Synthesize() processes a group or skips it. An id that is neither padding, a
// frame mark nor punctuation counts as speech; an empty token list gives false.
bool TtsEngine::HasPronounceableToken(const FrontendOutput& output) const {
  // The front end frames every group with "^" and "$" and pads every
  // symbol, so a group of punctuation alone still has tokens: none of them
  // is speech.
  for (int32_t id : output.token_ids)
    if (id != pad_id_ && id != bos_id_ && id != eos_id_ &&
        std::find(punctuation_ids_.begin(), punctuation_ids_.end(), id) ==
            punctuation_ids_.end())
      return true;
  return false;
}

// Decodes one prepared group into |pcm|. On success the size is exactly the frame count times the
// hop length, which the later steps need to find a token's samples from its duration. On failure
// |pcm| is left empty.
int32_t TtsEngine::SynthesizeGroup(PreparedSynthesisInput* input,
                                   size_t segment_count,
                                   std::vector<float>* pcm,
                                   int64_t* network_us) {
  pcm->clear();
  *network_us = 0;
  qvex::Tensor latent;
  int32_t frames = 0;
  if (synthesizer_->BuildLatent(input->durations, &latent, &frames) != 0 ||
      frames < 1)
    return Fail("failed to build group latent");
  // The latent is built, so the encoder's outputs can go before decoding starts. The token
  // durations in the same struct are still needed, just below and by Synthesize() afterwards.
  synthesizer_->ReleaseEncoderOutputs(&input->durations);
  std::vector<ClauseLatentRange> ranges;
  // There must be one range for each text segment, and the last must end on the latent's last
  // frame; otherwise part of the group would be left undecoded or read past its end.
  if (synthesizer_->BuildClauseLatentRanges(input->durations.durations,
                                            input->clause_separators,
                                            &ranges) != 0 ||
      ranges.size() != segment_count || ranges.back().end_frame != frames)
    return Fail("group clause ranges do not align with latent");
  uint64_t samples = 0;
  // The hop length is tested before the cast, since a negative one would turn into a huge unsigned
  // value. As an example, 100 frames with a hop of 160 make 16000 samples.
  if (hop_length_ < 1 ||
      __builtin_mul_overflow(static_cast<uint64_t>(frames),
                             static_cast<uint64_t>(hop_length_), &samples))
    return Fail("group PCM size cannot be represented");
  pcm->reserve(samples);
  if (synthesizer_->DecodeLatentRanges(latent, ranges, pcm, network_us) != 0 ||
      pcm->size() != samples) {
    pcm->clear();
    return Fail("group FlowDecoder PCM does not align with latent");
  }
  return 0;
}

// Fills |result| at the very end, so a failure on the way leaves it as the caller passed it. One
// failing group fails the whole call, and the audio of the groups before it is dropped.
int32_t TtsEngine::Synthesize(const std::string& text,
                              const TtsSynthesisOptions& options,
                              TtsSynthesisResult* result) {
  if (result == nullptr)
    return Fail("synthesis result must not be null");
  const Clock::time_point start = Clock::now();
  if (!frontend_ || !segmenter_ || !synthesizer_)
    return Fail("TTS engine is not initialized");
  if (text.empty())
    return Fail("text must not be empty");
  if (!std::isfinite(options.volume) || options.volume < 0.0f)
    return Fail("volume must be a finite non-negative value");
  std::vector<DecodedCodePoint> code_points;
  // Decoding serves as a check: malformed UTF-8 is refused before normalization, and the code
  // points themselves are not used further.
  if (DecodeUtf8(text, &code_points) != 0)
    return Fail("input text is not valid UTF-8");

  OfflineTtsTimings timings;
  const Clock::time_point text_start = Clock::now();
  std::string document;
  if (frontend_->NormalizeDocument(text, &document) != 0)
    return Fail("text normalization failed");
  if (document.empty())
    return Fail("text is empty after normalization");
  std::vector<std::vector<std::string>> groups;
  if (segmenter_->BuildSynthesisGroups(document, &groups) != 0)
    return Fail("text segmentation failed");
  if (groups.empty())
    return Fail("text produced no synthesis segments");
  timings.frontend_us += Micros(text_start);

  DpPauseRepairSettings settings;
  settings.enabled = options.pause_repair_enabled;
  settings.anomaly_limit = options.anomaly_limit;
  settings.first_scale = options.first_scale;
  settings.second_scale = options.second_scale;
  settings.comma_id = comma_id_;
  settings.pad_id = pad_id_;
  // Gets plain pointers to the engine's own front end and synthesizer, so it must not outlive this
  // call.
  DpAssistedPauseResolver resolver(frontend_.get(), synthesizer_.get(), settings);
  const bool f0_gate =
      options.f0_denoise_enabled && f0_target_ids_.size() == kF0TargetCount;

  std::vector<int16_t> pcm16;
  for (const std::vector<std::string>& group : groups) {
    FrontendOutput output;
    const Clock::time_point frontend_start = Clock::now();
    const int status = frontend_->Process(group, &output);
    timings.frontend_us += Micros(frontend_start);
    if (status != 0)
      return Fail("group frontend conversion failed");
    if (!HasPronounceableToken(output)) {
      OFFLINE_TTS_LOG(kOfflineTtsInfo, "skip group without pronounceable Token");
      // Skipping is not an error. A text with nothing but such groups succeeds with empty PCM and
      // a group count of 0.
      continue;
    }
    PreparedSynthesisInput input;
    if (resolver.Resolve(std::move(output), &input, &timings, options.speed) != 0)
      return Fail("DP-assisted abnormal pause resolution failed");

    const Clock::time_point group_start = Clock::now();
    std::vector<float> pcm;
    int64_t network_us = 0;
    if (SynthesizeGroup(&input, group.size(), &pcm, &network_us) != 0)
      return -1;
    // A reference into |input|, so the swap after trimming updates the durations that the pause
    // blending reads.
    std::vector<int32_t>& durations = input.durations.durations;
    if (f0_gate) {
      std::vector<uint8_t> mask;
      // The mask marks samples by way of token durations and the hop length. If the two do not add
      // up to the PCM size, the group keeps its audio as decoded.
      if (!BuildF0DenoiseMask(input.token_ids, durations, f0_target_ids_,
                              pcm.size(), hop_length_, pad_id_, &mask)) {
        OFFLINE_TTS_LOG(kOfflineTtsWarning,
                        "F0 denoise token duration does not align with group "
                        "PCM; bypass phoneme-gated postprocess for this group");
      } else if (std::find(mask.begin(), mask.end(), 1) != mask.end()) {
        // Reached when the mask marks at least one sample. Unlike a mask that does not align, a
        // failure in here ends the whole synthesis. Input and output are the same buffer.
        if (f0_post_processor_->Process(pcm, output_sample_rate_, mask, &pcm) != 0)
          return Fail("F0 denoise PCM postprocess failed");
      }
    }
    // A threshold of 0 or less turns the trim off.
    if (long_pad_threshold_frames_ > 0) {
      // The trim works on copies, so if it fails halfway the untrimmed durations and PCM are still
      // intact and in use.
      std::vector<int32_t> trimmed_durations = durations;
      std::vector<float> trimmed = pcm;
      PauseTrimStatistics stats;
      if (PauseTrimProcessor(input.token_ids, &trimmed_durations, pad_id_,
                             punctuation_ids_, hop_length_,
                             long_pad_threshold_frames_, long_pad_target_frames_,
                             &trimmed, &stats) != 0) {
        OFFLINE_TTS_LOG(kOfflineTtsWarning, "long PAD trim failed; use baseline PCM");
      } else {
        // Both are swapped together: shortened audio with the old durations would put the blending
        // below at the wrong samples.
        durations.swap(trimmed_durations);
        pcm.swap(trimmed);
        if (stats.trimmed_pauses > 0)
          OFFLINE_TTS_LOG(kOfflineTtsInfo,
                          "Trimmed %zu long PAD pauses, removed %lld frames",
                          static_cast<size_t>(stats.trimmed_pauses),
                          static_cast<long long>(stats.removed_frames));
      }
    }
    // Runs after the trim, with the durations as they then stand, and just for groups into which
    // the resolver put pauses.
    if (!input.inserted_pause_indices.empty() &&
        PadBlendProcessor(durations, hop_length_, input.inserted_pause_indices,
                          &pcm, nullptr) != 0)
      return -1;
    if (!pcm.empty()) {
      ConvertToPcm16(pcm, options.volume, &pcm16);
      timings.groups++;
    }
    // Measured from before the latent is built to after the conversion, so the decoder's network
    // time added next is a part of this figure and not on top of it.
    timings.inference_us += Micros(group_start);
    timings.network_us += network_us;
  }

  result->pcm = std::move(pcm16);
  result->sample_rate = output_sample_rate_;
  result->channels = 1;
  timings.total_us = Micros(start);
  // With one channel, the number of samples is also the number of audio frames.
  timings.samples = static_cast<int64_t>(result->pcm.size());
  result->timings = timings;
  return 0;
}

TtsEngineHolder::TtsEngineHolder() = default;
TtsEngineHolder::~TtsEngineHolder() = default;

void TtsEngineHolder::SetSynthesizerForTesting(
    std::unique_ptr<MixedVitsSynthesizer> synthesizer) {
  injected_synthesizer_ = std::move(synthesizer);
}

// Succeeds once; later calls are refused. The engine is built aside and stored after it has
// loaded, so a failed attempt leaves the holder empty and another may follow.
int32_t TtsEngineHolder::Initialize(const TtsEngineOptions& options) {
  if (engine_)
    return Fail("Initialize failed: TTS engine is already initialized");
  auto engine = std::make_unique<TtsEngine>();
  if (injected_synthesizer_)
    engine->SetSynthesizerForTesting(std::move(injected_synthesizer_));
  if (engine->Initialize(options) != 0)
    return -1;
  engine_ = std::move(engine);
  return 0;
}

// Clears |result| before anything else can fail, so audio from an earlier call is not mistaken for
// this one's after an error.
int32_t TtsEngineHolder::Synthesize(const std::string& text,
                                    const TtsSynthesisOptions& options,
                                    TtsSynthesisResult* result) {
  if (result == nullptr)
    return Fail("Synthesize failed: synthesis result must not be null");
  *result = TtsSynthesisResult();
  if (!engine_)
    return Fail("Synthesize failed: TTS engine is not initialized");
  return engine_->Synthesize(text, options, result) == 0 ? 0 : -1;
}

// Returns 0 until Initialize() has succeeded.
int32_t TtsEngineHolder::OutputSampleRate() const {
  return engine_ ? engine_->output_sample_rate() : 0;
}

}  // namespace offline
}  // namespace voxcore
