/*
 * Cleans 20 ms frames of 16-bit audio in place and lets detectors listen along. Far-end audio is
 * pushed to a delay aligner; each near-end frame then fetches the aligned far-end and passes
 * through the echo and noise cores, the detectors and one gain control before it overwrites the
 * caller's buffer. One handle owns the stages and holds the settings and probabilities they share,
 * so a result from one stage steers later ones. After creation the stages are off, so a
 * configuration request must come before processing has any effect. The getters read settings and
 * measurements back.
 */
#include "src/vek_audio_enhance.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/aec_ans_core.h"
#include "src/aecns/post_filter.h"
#include "src/agc/agc_adaptive.h"
#include "src/agc/agc_ebur128.h"
#include "src/agc/agc_fixed.h"
#include "src/ai_detect/ai_kws_processor.h"
#include "src/ai_detect/ai_music_detect_processor.h"
#include "src/ai_detect/aivad_processor.h"
#include "src/common/resample_core_ex.h"
#include "src/common/vek_math.h"
#include "src/delay/delay_aligner.h"
#include "src/delay/soundcard_echo_detector.h"
#include "src/vad/vek_vad.h"

namespace {

constexpr char kVersion[] = "1.3.0.243";  // nine characters
// sizeof counts the terminating zero, hence 10 for nine characters.
static_assert(sizeof(kVersion) == 10, "the version has nine characters");
constexpr int kMaxFrame = 960;  // 20 ms at 48 kHz, per channel
// The aligner can deliver 961 samples when a 44.1 kHz frame is resampled, so its output buffer
// needs one place more than the 960 that are used.
constexpr int kAlignedCapacity = kMaxFrame + 1;
// The split and join calls get the first plane's address and no stride, so the second plane has to
// start exactly 1920 samples after the first. The two-row arrays in VekAudioEnhance_Process depend
// on this width even though a channel fills at most 960.
constexpr int kPlaneStride = 1920;  // VekMath_Deinterleave's planes
constexpr int kConfigText = 2048;

// Each of these rates gives a whole number of samples in 20 ms: 320, 640, 882 and 960.
bool SupportedRate(int rate) {
  return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

}  // namespace

// The handle comes from calloc, so a part that was not made yet is null and a setting starts at 0
// unless VekAudioEnhance_Create gives it another value. For the level and mode fields whose 0 is a
// real choice, -1 means off.
struct VekAudioEnhance {
  // AI stages without a ready model: said once, counted always.
  VekFailureRecord inference_failures;
  int32_t aec_enable;
  int32_t ans_level;
  int32_t agc_on;
  int32_t soundcard_mode;
  int32_t ai_channel;
  int32_t agc_mode;
  int32_t filter_type;

  VekDelayAligner* aligner;
  VekSoundcardModeEchoDetector* echo_detector;
  ResampleCoreEx* input_converter;
  ResampleCoreEx* output_converter;
  // Stereo frames use core 0 for the first channel and core 1 for the second. Mono frames run
  // through just one of them, see ChosenCore.
  VekAecAnsCore* cores[2];
  VekVad* vad;
  // Entry 0 serves variant 1, which takes whole frames; entry 1 serves variant 2, which takes half
  // frames.
  VekAivadProcessor* aivad[2];
  VekAiMusicDetectProcessor* music;
  VekAiKwsProcessor* kws;
  VekAgcFixed* fixed_agc[2];  // left, right
  VekAgcAdaptive* adaptive_agc;
  VekAgcEbuR128* ebu_agc;

  int32_t aivad_mode;
  int32_t aivad_variant;
  int32_t music_mode;
  int32_t kws_mode;
  // These results outlive the frame that produced them: gain control and the cores read the last
  // value until a detector writes a new one. -1 means nothing has been measured since the last
  // reset.
  float voice_probability;
  float music_probability;
  int32_t keyword_result;

  // 1 only if the latest VekAudioEnhance_Process call got past both the format check and the check
  // that some stage is switched on.
  int32_t last_frame_processed;
  // A caller that sends a wrong frame usually sends it every 20 ms: one
  // line per handle says so without flooding the log.
  int32_t refused_frame_logged;
  int32_t refused_farend_logged;
};

namespace {

void LogConfig(int request, const char* text) {
  VEK_LOG(kVekLogDiagnostic, "VekAudioEnhance_SetConfig: request %d, config %s",
          request, text);
}

// The core that serves mono frames.
int ChosenCore(const VekAudioEnhance* h) {
  // The default of -1 and 0 both choose core 0.
  return h->ai_channel > 0 ? 1 : 0;
}

// The gain the chosen gain control applies: the adaptive AGC's alone said
// -0.0 dB while the fixed or loudness AGC raised the level by up to 20 dB.
float AppliedAgcGainDb(const VekAudioEnhance* h) {
  if (h->agc_mode == 1) {
    // 65536 stands for a factor of one, so a gain of 131072 gives 20 * log10(2), about 6.02 dB.
    // Zero has no logarithm and gets the silence value instead. Stereo has two gains, and the one
    // reported is that of the side ChosenCore names.
    const int32_t gain = h->fixed_agc[ChosenCore(h)]->gain;
    return gain > 0 ? 20.0f * log10f(static_cast<float>(gain) / 65536.0f)
                    : kVekSilenceDb;
  }
  if (h->agc_mode == 2)
    return h->ebu_agc->smooth_gain;
  return VekAgcAdaptive_GetGainDb(h->adaptive_agc);
}

// Spreads one echo request over the handle, the aligner and both cores, so that the two sides keep
// the same settings. The derived values are worked out once, before the loop.
void SetAec(VekAudioEnhance* h, const VekAecConfig* c) {
  if (!h->aligner)
    return;
  h->aec_enable = c->aec_enable;
  h->soundcard_mode = c->soundcard_mode;
  VekDelayAligner_SetExactCompensation(h->aligner, c->exact_compensation);
  // With cancellation off the level becomes -1 whatever the record says, which also rules out the
  // level 3 cases below.
  const int nlp = c->aec_enable ? c->aec_nlp_level : -1;
  // Needs filter type 1 from creation as well as level 3. With filter_type 1, aec_enable 1 and
  // aec_nlp_level 3 this is 1; the same record with aec_enable 0 has nlp at -1 and gives 0. The
  // aligner and the cores must get the same value.
  const int amdf_ai = (h->filter_type == 1 && nlp == 3) ? 1 : 0;
  VekDelayAligner_SetAmdfAi(h->aligner, amdf_ai);
  // The mute is granted only while no sound card mode is chosen; with soundcard_mode 0 or 1 the
  // record's wish is overruled.
  const int mute =
      (c->convergence_mute_enable == 1 && c->soundcard_mode == -1) ? 1 : 0;
  for (VekAecAnsCore* core : h->cores) {
    if (!core)
      continue;
    // The model paths and version are read only at level 3; at other levels they may be left unset
    // in the record.
    if (nlp == 3)
      VekAecAnsCore_SetAiecModel(core, c->proto_path, c->model_path,
                                 c->aiec_version);
    VekAecAnsCore_SetAecEnabled(core, c->aec_enable);
    VekAecAnsCore_SetNlpLevel(core, nlp);
    VekAecAnsCore_SetAmdfAi(core, amdf_ai);
    VekAecAnsCore_SetConvergenceMuteEnabled(core, mute);
    VekAecAnsCore_SetComfortNoise(core, c->comfort_noise);
  }
}

// Splits the one public level into an AI level and a classic level for each core, where -1 turns a
// part off. Level 3 gives AI -1 and classic 3; level 5 gives AI 5 and classic 0; level 7 gives AI
// 7 and classic -1, or classic 2 when weak_suppress is set. Levels outside 5 to 8, -1 included, go
// to the classic part unchanged.
void SetAns(VekAudioEnhance* h, const VekAnsConfig* c) {
  h->ans_level = c->ans_level;
  for (VekAecAnsCore* core : h->cores) {
    if (!core)
      continue;
    int ai_level = -1;
    int classic_level = c->ans_level;
    if (c->ans_level >= 6 && c->ans_level <= 8) {
      ai_level = c->ans_level;
      classic_level = c->weak_suppress ? 2 : -1;
    } else if (c->ans_level == 5) {
      ai_level = 5;
      classic_level = 0;
    }
    VekAecAnsCore_SetAiNsLevel(core, ai_level);
    VekAecAnsCore_SetNsLevel(core, classic_level);
    VekAecAnsCore_SetAinsAdaptive(core, c->adaptive);
    // A classic level can still need a model: with ans_level 3 and adaptive 0 the paths are handed
    // over as those of level 5. With another adaptive value they are not used.
    if (c->ans_level >= 5 && c->ans_level <= 8)
      VekAecAnsCore_SetAiNsModel(core, c->ans_level, c->proto_path,
                                 c->model_path);
    else if (c->adaptive == 0)
      VekAecAnsCore_SetAiNsModel(core, 5, c->proto_path, c->model_path);
    VekAecAnsCore_SetFarFieldThreshold(core, c->ains_farfield_threshold);
    VekAecAnsCore_SetWeakSuppress(core, c->weak_suppress);
  }
}

// Hands ready filter objects to the stages. A null entry is skipped and does not clear a filter
// set earlier, so a record may carry just the ones that change.
void SetAiFilters(VekAudioEnhance* h, const VekAiFilterObjects* c) {
  // The position in this table is the slot number minus one, so aiec_60m_amdf is slot 1 and
  // aiec_v7 is slot 7. Reordering the entries would put filters in the wrong slots. Each entry is
  // a pair with one filter per core.
  AiecFilter* const* aiec[] = {
      c->aiec_60m_amdf, c->aiec_95m_amdf, c->aiec_95m_mdf, c->aiec_105m_mdf,
      c->aiec_80m_smdf, c->aiec_v6,       c->aiec_v7};
  // Indexed by level minus 6: the percepnet pair serves level 6, the other two serve levels 7 and
  // 8.
  AinsFilter* const* ains[] = {c->ains_percepnet, c->ains_level7,
                               c->ains_level8};
  for (int side = 0; side < 2; ++side) {
    VekAecAnsCore* core = h->cores[side];
    if (!core)
      continue;
    for (int slot = 1; slot <= 7; ++slot) {
      if (aiec[slot - 1][side])
        VekAecAnsCore_SetAiecFilter(core, slot, aiec[slot - 1][side]);
    }
    if (c->ains_dccrn[side])
      VekPostFilter_SetDccrnFilter(VekAecAnsCore_GetPostFilter(core),
                                   c->ains_dccrn[side]);
    for (int level = 6; level <= 8; ++level) {
      if (ains[level - 6][side])
        VekAecAnsCore_SetAinsFilter(core, level, ains[level - 6][side]);
    }
  }
  if (c->aivad)
    VekAivadProcessor_SetFilter(h->aivad[0], c->aivad);
  if (c->aivad2)
    VekAivadProcessor_SetFilter(h->aivad[1], c->aivad2);
  if (c->ai_music_detect)
    VekAiMusicDetectProcessor_SetFilter(h->music, c->ai_music_detect);
  if (c->kws)
    VekAiKwsProcessor_SetFilter(h->kws, c->kws);
}

// Also runs on a half-built handle, where the parts after the failed one are still null, so the
// free functions called here can be given null. The handle goes last because the part pointers are
// read from it.
void FreeParts(VekAudioEnhance* h) {
  VekDelayAligner_Free(h->aligner);
  VekSoundcardModeEchoDetector_Free(h->echo_detector);
  ResampleCoreEx_Free(h->input_converter);
  ResampleCoreEx_Free(h->output_converter);
  for (VekAecAnsCore* core : h->cores)
    VekAecAnsCore_Free(core);
  for (VekAgcFixed* agc : h->fixed_agc)
    VekAgcFixed_Free(agc);
  VekVad_Free(h->vad);
  for (VekAivadProcessor* holder : h->aivad)
    VekAivadProcessor_Free(holder);
  VekAiMusicDetectProcessor_Free(h->music);
  VekAiKwsProcessor_Free(h->kws);
  VekAgcAdaptive_Free(h->adaptive_agc);
  VekAgcEbuR128_Free(h->ebu_agc);
  free(h);
}

}  // namespace

const char* VekAudioEnhance_GetVersion() {
  return kVersion;
}

VekAudioEnhance* VekAudioEnhance_Create(int use_32k,
                                        int filter_type,
                                        int low_power_delay) {
  // Zeroed memory is required: if a later part fails, FreeParts walks over the pointers that were
  // never set.
  VekAudioEnhance* h =
      static_cast<VekAudioEnhance*>(calloc(1, sizeof(VekAudioEnhance)));
  if (!h)
    return nullptr;
  // These fields need -1 because the 0 left by calloc would switch something on: aivad_mode 0 runs
  // VekVad, music_mode 0 and kws_mode 0 run their detectors, and soundcard_mode 0 holds the cores
  // and gain control back until echo is seen.
  h->ans_level = -1;
  h->soundcard_mode = -1;
  h->ai_channel = -1;
  h->aivad_mode = -1;
  h->music_mode = -1;
  h->kws_mode = -1;
  h->aivad_variant = 2;
  h->filter_type = filter_type;
  // Stop at the first part that cannot be made.
  if (!(h->aligner = VekDelayAligner_Create(48000, 1, low_power_delay)) ||
      !(h->echo_detector = VekSoundcardModeEchoDetector_Create()) ||
      !(h->input_converter = ResampleCoreEx_Create()) ||
      !(h->output_converter = ResampleCoreEx_Create()) ||
      !(h->cores[0] = VekAecAnsCore_Create(use_32k, filter_type)) ||
      !(h->fixed_agc[0] = VekAgcFixed_CreateGainTable()) ||
      !(h->cores[1] = VekAecAnsCore_Create(use_32k, filter_type)) ||
      !(h->fixed_agc[1] = VekAgcFixed_CreateGainTable()) ||
      !(h->vad = VekVad_Create(1)) ||
      !(h->aivad[0] = VekAivadProcessor_Create()) ||
      !(h->aivad[1] = VekAivadProcessor_Create()) ||
      !(h->music = VekAiMusicDetectProcessor_Create()) ||
      !(h->kws = VekAiKwsProcessor_Create()) ||
      !(h->adaptive_agc = VekAgcAdaptive_Create()) ||
      !(h->ebu_agc = VekAgcEbuR128_Create())) {
    FreeParts(h);
    return nullptr;
  }
  // Adaptive noise stays off until a noise request asks for it: its model
  // arrives with that request, and running it unloaded logs an error per
  // frame that callers count against the AI chain.
  for (VekAecAnsCore* core : h->cores)
    VekAecAnsCore_SetAinsAdaptive(core, -1);
  // Besides resetting the parts this sets the voice and music probabilities to -1, which calloc
  // left at 0, a value that reads as a measurement.
  VekAudioEnhance_ResetAecAnsState(h, 1);
  VekAudioEnhance_ResetAgcState(h);
  VEK_LOG(kVekLogDiagnostic, "[addr=%p] VekAudioEnhance_Create",
          static_cast<void*>(h));
  return h;
}

void VekAudioEnhance_Free(VekAudioEnhance* h) {
  VEK_LOG(kVekLogDiagnostic, "[addr=%p] VekAudioEnhance_Free",
          static_cast<void*>(h));
  if (h)
    FreeParts(h);
}

// Clears what the stages have gathered from the signal but leaves the settings on the handle
// alone, so the same configuration goes on with the next frame. reset_compensation only concerns
// the aligner.
void VekAudioEnhance_ResetAecAnsState(VekAudioEnhance* h,
                                      int reset_compensation) {
  if (!h)
    return;
  VekDelayAligner_Reset(h->aligner, reset_compensation);
  for (VekAecAnsCore* core : h->cores)
    VekAecAnsCore_Reset(core);
  VekVad_Reset(h->vad);
  for (VekAivadProcessor* holder : h->aivad)
    VekAivadProcessor_Reset(holder);
  VekAiMusicDetectProcessor_Reset(h->music);
  VekAiKwsProcessor_Reset(h->kws);
  h->voice_probability = -1.0f;
  h->music_probability = -1.0f;
  VEK_LOG(kVekLogDiagnostic, "[addr=%p] VekAudioEnhance_ResetAecAnsState",
          static_cast<void*>(h));
}

// Resets the three gain controls whatever agc_mode says, so that an idle one does not bring old
// state into a later change of mode.
void VekAudioEnhance_ResetAgcState(VekAudioEnhance* h) {
  if (!h)
    return;
  VekAgcAdaptive_Reset(h->adaptive_agc);
  for (VekAgcFixed* agc : h->fixed_agc)
    VekAgcFixed_Reset(agc);
  VekAgcEbuR128_Reset(h->ebu_agc);
  VEK_LOG(kVekLogDiagnostic, "[addr=%p] VekAudioEnhance_ResetAgcState",
          static_cast<void*>(h));
}

// The request number alone decides which struct the record is read as, so the two must match.
// Known requests are applied first and then logged, apart from the two that return early; an
// unknown number does nothing and leaves no log line.
void VekAudioEnhance_SetConfig(VekAudioEnhance* h,
                               int request,
                               const void* record) {
  if (!record)
    return;
  // The log delegate is process-wide and needs no handle.
  if (request == kVekRequestLogDelegate) {
    const auto* c = static_cast<const VekLogDelegateConfig*>(record);
    // Set before the log call below, so that line is already sent under the new setting.
    VekLog_SetDelegate(c->log_delegate, c->user_data);
    char text[kConfigText];
    snprintf(text, sizeof(text), "[log_delegate=%p]",
             reinterpret_cast<void*>(c->log_delegate));
    LogConfig(request, text);
    return;
  }
  if (!h)
    return;
  char text[kConfigText];
  text[0] = '\0';
  // A request that may give an AI stage its model: a stage that still has
  // none says so again.
  if (request == kVekRequestAec || request == kVekRequestAns ||
      request == kVekRequestAiVad || request == kVekRequestAiFilters ||
      request == kVekRequestMusicDetect || request == kVekRequestKws)
    h->inference_failures.said = 0;
  switch (request) {
    case kVekRequestDelay: {
      const auto* c = static_cast<const VekDelayConfig*>(record);
      // A negative delay leaves the aligner as it is but is still logged. The confidence is only
      // logged.
      if (h->aligner && c->delay_ms >= 0.0f)
        VekDelayAligner_SeedDelay(h->aligner, c->delay_ms);
      snprintf(text, sizeof(text), "[delay_ms=%f, delay_confidence=%f]",
               static_cast<double>(c->delay_ms),
               static_cast<double>(c->delay_confidence));
      break;
    }
    case kVekRequestAec: {
      const auto* c = static_cast<const VekAecConfig*>(record);
      SetAec(h, c);
      snprintf(text, sizeof(text),
               "[aec_enable=%d, aec_nlp_level=%d, convergence_mute_enable=%d, "
               "aiec_version=%d]",
               c->aec_enable, c->aec_nlp_level, c->convergence_mute_enable,
               c->aiec_version);
      break;
    }
    case kVekRequestAns: {
      const auto* c = static_cast<const VekAnsConfig*>(record);
      SetAns(h, c);
      snprintf(text, sizeof(text), "[ans_level=%d, ains_farfield_threshold=%f]",
               c->ans_level, static_cast<double>(c->ains_farfield_threshold));
      break;
    }
    case kVekRequestAgc: {
      const auto* c = static_cast<const VekAgcConfig*>(record);
      if (h->adaptive_agc) {
        // Any level except -1, also 0, switches gain control on, whichever mode is chosen. The
        // level itself goes to the adaptive control, and VekAudioEnhance_GetConfig reads it back
        // from there.
        h->agc_on = c->agc_level != -1 ? 1 : 0;
        h->agc_mode = c->mode;
        VekAgcAdaptive_SetGain(h->adaptive_agc, c->gain);
        VekAgcAdaptive_SetLevel(h->adaptive_agc, c->agc_level);
      }
      snprintf(text, sizeof(text), "[agc_level=%d, mode=%d]", c->agc_level,
               c->mode);
      break;
    }
    case kVekRequestAiVad: {
      const auto* c = static_cast<const VekAiVadConfig*>(record);
      h->aivad_mode = c->mode;
      h->aivad_variant = c->variant;
      // Both holders get the paths although a frame uses just one of them, picked by variant. Mode
      // 0 runs VekVad, which takes no model here.
      if (c->mode == 1) {
        for (VekAivadProcessor* holder : h->aivad) {
          VekAivadProcessor_Enable(holder, 1);
          VekAivadProcessor_SetModelFilePath(holder, c->proto_path,
                                             c->model_path);
        }
      }
      return;
    }
    case kVekRequestAiChannel: {
      const auto* c = static_cast<const VekAiChannelConfig*>(record);
      h->ai_channel = c->ai_channel;
      // The core that mono frames will not use gets its AI noise stage turned off: ai_channel 1
      // sends mono to core 1 and turns it off in core 0. With -1 neither core is touched.
      if (c->ai_channel == 1)
        VekAecAnsCore_SetAiNsOff(h->cores[0], 1);
      else if (c->ai_channel == 0)
        VekAecAnsCore_SetAiNsOff(h->cores[1], 1);
      return;
    }
    case kVekRequestAiFilters: {
      const auto* c = static_cast<const VekAiFilterObjects*>(record);
      SetAiFilters(h, c);
      snprintf(
          text, sizeof(text),
          "[aiec_60m_amdf={%p, %p}, aiec_95m_amdf={%p,%p}, "
          "aiec_95m_mdf={%p,%p}, aiec_105m_mdf={%p,%p}, "
          "aiec_80m_smdf={%p,%p},ains_dccrn={%p,%p}, ains_percepnet={%p,%p}, "
          "aivad=%p, aivad2=%p], ai_music_detect=%p, kws=%p",
          static_cast<void*>(c->aiec_60m_amdf[0]),
          static_cast<void*>(c->aiec_60m_amdf[1]),
          static_cast<void*>(c->aiec_95m_amdf[0]),
          static_cast<void*>(c->aiec_95m_amdf[1]),
          static_cast<void*>(c->aiec_95m_mdf[0]),
          static_cast<void*>(c->aiec_95m_mdf[1]),
          static_cast<void*>(c->aiec_105m_mdf[0]),
          static_cast<void*>(c->aiec_105m_mdf[1]),
          static_cast<void*>(c->aiec_80m_smdf[0]),
          static_cast<void*>(c->aiec_80m_smdf[1]),
          static_cast<void*>(c->ains_dccrn[0]),
          static_cast<void*>(c->ains_dccrn[1]),
          static_cast<void*>(c->ains_percepnet[0]),
          static_cast<void*>(c->ains_percepnet[1]),
          static_cast<void*>(c->aivad), static_cast<void*>(c->aivad2),
          static_cast<void*>(c->ai_music_detect), static_cast<void*>(c->kws));
      break;
    }
    case kVekRequestMusicDetect: {
      const auto* c = static_cast<const VekMusicDetectConfig*>(record);
      h->music_mode = c->asd_mode;
      // The cast tests for 0 or 1 in one comparison: -1 becomes 4294967295 and fails, so switching
      // off neither enables the detector nor reads the paths.
      if (static_cast<uint32_t>(c->asd_mode) < 2u) {
        VekAiMusicDetectProcessor_Enable(h->music, 1);
        VekAiMusicDetectProcessor_SetModelFilePath(h->music, c->proto_path,
                                                   c->model_path);
      }
      snprintf(text, sizeof(text), "[asd_mode=%d]", c->asd_mode);
      break;
    }
    case kVekRequestKws: {
      const auto* c = static_cast<const VekKwsConfig*>(record);
      h->kws_mode = c->kws_mode;
      if (c->kws_mode != -1) {
        VekAiKwsProcessor_Enable(h->kws, 1);
        VekAiKwsProcessor_SetModelFilePath(h->kws, c->proto_path,
                                           c->model_path);
      }
      snprintf(text, sizeof(text), "[kws_mode=%d]", c->kws_mode);
      break;
    }
    default:
      return;
  }
  LogConfig(request, text);
}

// The request number decides which struct out must point to. Only the fields assigned here are
// written, so the caller should preset the others; an unknown request leaves out untouched.
void VekAudioEnhance_GetConfig(VekAudioEnhance* h, int request, void* out) {
  if (!h || !out)
    return;
  switch (request) {
    case kVekRequestDelay: {
      if (!h->aligner)
        return;
      auto* c = static_cast<VekDelayConfig*>(out);
      c->delay_ms = VekDelayAligner_GetEstimatedDelayMs(h->aligner);
      c->delay_confidence = VekDelayAligner_GetEstimateQuality(h->aligner);
      return;
    }
    case kVekRequestAec: {
      auto* c = static_cast<VekAecConfig*>(out);
      c->aec_enable = h->aec_enable;
      c->soundcard_mode = h->soundcard_mode;
      c->exact_compensation = VekDelayAligner_GetExactCompensation(h->aligner);
      // The second core's answers overwrite the first's, which is harmless as SetAec configures
      // both alike. The enable value comes from the cores, not from the handle: in soundcard_mode
      // 1 it can read 0 although cancellation was requested, because VekAudioEnhance_Process keeps
      // it off there until echo is seen.
      for (VekAecAnsCore* core : h->cores) {
        if (!core)
          continue;
        c->aec_enable = VekAecAnsCore_GetAecEnabled(core);
        c->aec_nlp_level = VekAecAnsCore_GetNlpLevel(core);
        c->convergence_mute_enable =
            VekAecAnsCore_GetConvergenceMuteEnabled(core);
        c->comfort_noise = VekAecAnsCore_GetComfortNoise(core);
      }
      return;
    }
    case kVekRequestAns: {
      // Only the record's own fields: the far-field threshold (-1 while no
      // AI noise filter reports one) and the weak suppression of core 0.
      auto* c = static_cast<VekAnsConfig*>(out);
      c->ans_level = h->ans_level;
      float threshold = -1.0f;
      int32_t weak_suppress = 0;
      VekAecAnsCore_GetDccrnInfo(h->cores[0], &threshold, &weak_suppress);
      c->ains_farfield_threshold = threshold;
      c->weak_suppress = weak_suppress;
      return;
    }
    case kVekRequestAgc: {
      if (!h->adaptive_agc)
        return;
      auto* c = static_cast<VekAgcConfig*>(out);
      c->agc_level = VekAgcAdaptive_GetLevel(h->adaptive_agc);
      c->mode = h->agc_mode;
      return;
    }
    case kVekRequestStatus: {
      auto* s = static_cast<VekStatusSnapshot*>(out);
      for (int side = 0; side < 2; ++side) {
        const VekPostFilter* pf = VekAecAnsCore_GetPostFilter(h->cores[side]);
        VekPostFilter_GetEchoRatio(pf, &s->echo_ratio[side]);
        VekPostFilter_GetEchoPowerMean(pf, &s->echo_power_mean[side]);
        // No post-filter produces a detection value; the AI echo time must
        // not stand in for it, as callers raise an event on it.
        s->detection_value[side] = 0.0f;
        VekPostFilter_CopyNearPower(pf, s->near_power[side]);
        VekPostFilter_CopyOutputPower(pf, s->output_power[side]);
        VekPostFilter_GetEchoLevelDb(pf, &s->echo_level_db[side]);
        VekPostFilter_EstimateBandwidth(pf, h->cores[side]->near_rate,
                                        &s->bandwidth_hz[side]);
        VekPostFilter_GetNoiseLevel(pf, &s->noise_level_db[side]);
        VekPostFilter_GetDccrnValue1(pf, &s->dccrn_value1[side]);
        VekPostFilter_GetDccrnValue2(pf, &s->dccrn_value2[side]);
      }
      s->agc_gain_db = AppliedAgcGainDb(h);
      s->voice_probability = h->voice_probability;
      s->music_probability = h->music_probability;
      s->keyword_result = h->keyword_result;
      return;
    }
    default:
      return;
  }
}

void VekAudioEnhance_PushFarend(VekAudioEnhance* h,
                                const int16_t* pcm,
                                int rate,
                                int channels,
                                int samples) {
  if (!h)
    return;
  // Unlike the near end, any positive rate is accepted as long as the frame is 20 ms: 882 samples
  // per channel at 44100 Hz, 160 at 8000 Hz. The check comes before the enable test, so a wrong
  // frame is reported even while cancellation is off.
  if (!pcm || rate < 1 || samples != rate / 50 || channels < 1 ||
      channels > 8) {
    if (!h->refused_farend_logged) {
      h->refused_farend_logged = 1;
      VEK_LOG(kVekLogDiagnostic,
              "[addr=%p] VekAudioEnhance_PushFarend: refused a far-end frame "
              "of %d samples x %d channels at %d Hz (pcm %p); it takes 20 ms "
              "frames of 1 to 8 channels",
              static_cast<void*>(h), samples, channels, rate,
              static_cast<const void*>(pcm));
    }
    return;
  }
  // Frames pushed while cancellation is off are dropped, so after switching it on the aligner has
  // only what arrives from then on.
  if (!h->aec_enable)
    return;
  VekDelayAligner_PushFarend(h->aligner, pcm, rate, channels, samples);
}

// Works in place: the samples are rewritten at the very end, and each early return leaves the
// caller's frame as it came.
void VekAudioEnhance_Process(VekAudioEnhance* h,
                             int16_t* pcm,
                             int rate,
                             int channels,
                             int samples) {
  if (!h)
    return;
  // Has to be a named local that lives through the whole call, so that model failures in the
  // stages below are charged to this handle's record.
  const VekFailureScope failures(&h->inference_failures);
  // Cleared first so that both early returns below report the frame as not processed.
  h->last_frame_processed = 0;
  // This check also bounds the fixed buffers below: at most 48000 / 50 = 960 samples on 2
  // channels, 1920 in all. Allowing a higher rate or more channels means enlarging those buffers
  // too.
  if (!pcm || !SupportedRate(rate) || channels < 1 || channels > 2 ||
      samples != rate / 50) {
    if (!h->refused_frame_logged) {
      h->refused_frame_logged = 1;
      VEK_LOG(kVekLogDiagnostic,
              "[addr=%p] VekAudioEnhance_Process: returned a frame of %d "
              "samples x %d channels at %d Hz (pcm %p) unprocessed; it takes "
              "20 ms frames of 1 or 2 channels at 16000, 32000, 44100 or "
              "48000 Hz",
              static_cast<void*>(h), samples, channels, rate,
              static_cast<void*>(pcm));
    }
    return;
  }
  // With no stage switched on the frame skips even the channel conversion. A sound card mode alone
  // does not count as a stage.
  if (!h->aec_enable && h->ans_level == -1 && !h->agc_on &&
      h->aivad_mode == -1 && h->music_mode == -1 && h->kws_mode == -1)
    return;
  h->last_frame_processed = 1;

  // Both cores are counted for each frame, also for mono where one of them stays idle, which keeps
  // the two in step.
  for (VekAecAnsCore* core : h->cores)
    VekAecAnsCore_CountFrame(core);

  // The zeros matter when cancellation is off: the cores still take a far-end frame, and it is
  // then 960 samples of silence at 48 kHz.
  int16_t aligned[kAlignedCapacity] = {0};
  int aligned_rate = 48000, aligned_channels = 1, aligned_samples = kMaxFrame;
  uint8_t echo_seen = 0;
  int stable = 0;
  if (h->aec_enable) {
    VekDelayAligner_Process(h->aligner, pcm, rate, channels, samples, aligned,
                            &aligned_rate, &aligned_channels, &aligned_samples);
    // A resampled 44.1 kHz frame may come out a sample long or short; the
    // cores take exactly 20 ms (the missing sample stays 0).
    aligned_samples = kMaxFrame;
    const int changed = VekDelayAligner_GetDelayChanged(h->aligner);
    const int jitter = VekDelayAligner_GetJitter(h->aligner);
    // A delay above 0 marks the cores as knowing it. The mark is never withdrawn in this loop, so
    // an estimate that falls back to 0 changes nothing there.
    const int known = VekDelayAligner_GetEstimatedDelayMs(h->aligner) > 0.0f;
    for (VekAecAnsCore* core : h->cores) {
      if (known)
        VekAecAnsCore_MarkDelayKnown(core, 1);
      VekAecAnsCore_SetDelayChangedState(core, changed);
      VekAecAnsCore_SetDelayJitterState(core, jitter);
    }
    stable = VekDelayAligner_GetStable(h->aligner);
    const float quality = VekDelayAligner_GetEstimateQuality(h->aligner);
    // The detector must be fed this frame's delay state before it is asked. In other modes
    // echo_seen stays 0 and has no effect.
    if (h->soundcard_mode == 0 || h->soundcard_mode == 1) {
      VekSoundcardModeEchoDetector_PushDelayInfo(h->echo_detector, stable,
                                                 quality);
      VekSoundcardModeEchoDetector_IsEchoDetected(h->echo_detector, &echo_seen);
    }
  }
  for (VekAecAnsCore* core : h->cores)
    VekAecAnsCore_SetDelayState(core, h->aec_enable ? stable : 0);

  // bypass skips only the cores and skip_agc only the gain control; the detectors below run in
  // either case. The sound card modes may change both decisions.
  bool bypass = !h->aec_enable && h->ans_level == -1;
  bool skip_agc = !h->agc_on;
  int work_channels = channels;
  if (h->soundcard_mode == 1) {
    // Echo cancellation waits until echo has been seen, then runs as set.
    const int aec_on = (h->aec_enable && echo_seen) ? 1 : 0;
    // Restores the stored value rather than a plain 1, so the cores get back exactly what was
    // configured. It is set on each frame, as echo_seen can differ from one frame to the next.
    for (VekAecAnsCore* core : h->cores)
      VekAecAnsCore_SetAecEnabled(core, aec_on ? h->aec_enable : 0);
    // Noise suppression does not wait for echo: with ans_level 2 the cores run with cancellation
    // off, with ans_level -1 they are skipped until echo is seen.
    bypass = aec_on ? false : h->ans_level == -1;
  } else if (h->soundcard_mode == 0) {
    // Here noise suppression and gain control wait for echo as well. Once it is seen, a stereo
    // frame is worked on as mono and spread over both channels again at the end.
    if (echo_seen) {
      work_channels = 1;
    } else {
      bypass = true;
      skip_agc = true;
    }
  }

  // Gain control runs at the end of the call, so this is the gain left by earlier frames. Added to
  // the noise level in dB it gives the noise as heard after amplification: -60 dB of noise and 10
  // dB of gain make -50 dB.
  const float agc_gain_db = VekAgcAdaptive_GetGainDb(h->adaptive_agc);
  for (VekAecAnsCore* core : h->cores) {
    float noise_db = 0.0f;
    VekAecAnsCore_GetNoiseLevel(core, &noise_db);
    VekAecAnsCore_SetHeardNoiseLevel(core, noise_db + agc_gain_db);
  }

  int16_t work[2 * kMaxFrame];
  // Input and output rate are equal, so this only changes the channel count. It writes to a copy,
  // which keeps pcm intact for the detectors that read the raw input.
  ResampleCoreEx_Process(h->input_converter, pcm, rate, channels, samples, rate,
                         work_channels, work);
  // Mode 0 listens to the raw input before the cores run, so they get this frame's probability.
  // Mode 1 listens further down to the cleaned frame, and the cores then work with the value from
  // the frame before.
  if (h->music_mode == 0)
    VekAiMusicDetectProcessor_Process(h->music, pcm, rate, channels, samples,
                                      &h->music_probability);

  if (!bypass) {
    if (work_channels == 2) {
      int16_t planes[2][kPlaneStride];
      int16_t cleaned[2][kPlaneStride];
      VekMath_Deinterleave(planes[0], work, 2, samples);
      for (int side = 0; side < 2; ++side) {
        // Filling the output with the input first means that a core which writes nothing passes
        // the sound through instead of leaving uninitialised samples.
        memcpy(cleaned[side], planes[side], sizeof(int16_t) * samples);
        VekAecAnsCore_SetMusicProbability(h->cores[side], h->music_probability);
        VekAecAnsCore_Process(h->cores[side], planes[side], rate, 1, samples,
                              aligned, aligned_rate, aligned_channels,
                              aligned_samples, cleaned[side]);
      }
      VekMath_Interleave(work, cleaned[0], 2, samples);
    } else {
      int16_t cleaned[kMaxFrame];
      memcpy(cleaned, work, sizeof(int16_t) * samples);
      VekAecAnsCore* core = h->cores[ChosenCore(h)];
      VekAecAnsCore_SetMusicProbability(core, h->music_probability);
      VekAecAnsCore_Process(core, work, rate, 1, samples, aligned, aligned_rate,
                            aligned_channels, aligned_samples, cleaned);
      memcpy(work, cleaned, sizeof(int16_t) * samples);
    }
  }

  if (h->music_mode == 1 || h->kws_mode != -1) {
    // The holders read the cleaned frame at the caller's rate (the detectors
    // convert to their own rate), or the input when the cores were bypassed.
    const int16_t* source = bypass ? pcm : work;
    const int source_channels = bypass ? channels : work_channels;
    if (h->music_mode == 1)
      VekAiMusicDetectProcessor_Process(h->music, source, rate, source_channels,
                                        samples, &h->music_probability);
    if (h->kws_mode == 0)
      VekAiKwsProcessor_Process(h->kws, source, rate, source_channels, samples,
                                &h->keyword_result);
  }

  int16_t frame[2 * kMaxFrame];
  // Returns to the caller's channel count, for example from 1 back to 2 after sound card mode 0
  // worked in mono. From here on the stages see the frame as the caller will get it.
  ResampleCoreEx_Process(h->output_converter, work, rate, work_channels,
                         samples, rate, channels, frame);

  // Some stages take 10 ms at a time. The data is interleaved, so the second half starts at half *
  // channels: at 48 kHz stereo that is 480 * 2 = 960.
  const int half = samples / 2;
  const int second_half = samples - half;
  if (h->aivad_mode == 1) {
    if (h->aivad_variant == 1) {
      float p = -1.0f;
      VekAivadProcessor_Process(h->aivad[0], frame, rate, channels, samples,
                                &p);
      h->voice_probability = p;
    } else if (h->aivad_variant == 2) {
      float first = -1.0f;
      float second = -1.0f;
      VekAivadProcessor_Process(h->aivad[1], frame, rate, channels, half,
                                &first);
      VekAivadProcessor_Process(h->aivad[1], frame + half * channels, rate,
                                channels, second_half, &second);
      // The louder claim of the two halves wins, with 0 as the floor: 0.2 and 0.7 give 0.7, and
      // two halves that both stay at -1 give 0. Variant 1 has no such floor and keeps -1.
      h->voice_probability = std::max(std::max(first, 0.0f), second);
    }
  } else if (h->aivad_mode == 0) {
    const float first = VekVad_Process(h->vad, frame, rate, channels, half);
    const float second = VekVad_Process(h->vad, frame + half * channels, rate,
                                        channels, second_half);
    // This detector's halves are averaged, so speech in just one of them gives a middle value: 0.2
    // and 0.8 make 0.5.
    h->voice_probability = (first + second) * 0.5f;
  }

  // Comes after voice detection so that the gain follows this frame's probability. With voice
  // detection off the gain control gets the last stored value, -1 after a reset.
  if (!skip_agc) {
    if (h->agc_mode == 2) {
      VekAgcEbuR128_SetVoiceProbability(h->ebu_agc, h->voice_probability);
      VekAgcEbuR128_SetMusicProbability(h->ebu_agc, h->music_probability);
      VekAgcEbuR128_Process(h->ebu_agc, frame, rate, channels, samples);
    } else if (h->agc_mode == 1) {
      // The fixed control takes one channel at a time, so stereo is split and each side keeps its
      // own gain. Mono uses the entry ChosenCore names, the same one AppliedAgcGainDb reports.
      if (channels == 2) {
        int16_t planes[2][kPlaneStride];
        VekMath_Deinterleave(planes[0], frame, 2, samples);
        for (int side = 0; side < 2; ++side) {
          VekAgcFixed_SetVoiceProbability(h->fixed_agc[side],
                                          h->voice_probability);
          VekAgcFixed_Process(h->fixed_agc[side], planes[side], samples);
        }
        VekMath_Interleave(frame, planes[0], 2, samples);
      } else {
        VekAgcFixed* agc = h->fixed_agc[ChosenCore(h)];
        VekAgcFixed_SetVoiceProbability(agc, h->voice_probability);
        VekAgcFixed_Process(agc, frame, samples);
      }
    } else if (h->agc_mode == 0) {
      VekAgcAdaptive_SetVoiceProbability(h->adaptive_agc, h->voice_probability);
      update_gain(h->adaptive_agc, frame, rate, channels, half);
      update_gain(h->adaptive_agc, frame + half * channels, rate, channels,
                  second_half);
    }
  }
  // The only write to the caller's buffer; the copy covers all channels, 1920 samples for 48 kHz
  // stereo.
  memcpy(pcm, frame, sizeof(int16_t) * samples * channels);
}

// The count goes on after a model request: VekAudioEnhance_SetConfig clears only the flag for the
// message. A null handle reports 0.
uint32_t VekAudioEnhance_GetInferenceFailures(const VekAudioEnhance* h) {
  return h ? h->inference_failures.failures : 0;
}

// Tells a caller whether the latest frame was worked on or handed back untouched, since
// VekAudioEnhance_Process itself returns nothing.
int VekAudioEnhance_LastFrameProcessed(const VekAudioEnhance* h) {
  return h ? h->last_frame_processed : 0;
}
