#include "src/aecns/aec_ans_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/vek_log.h"

namespace {

// The largest 20 ms frame: 48 kHz stereo.
constexpr int kMaxFrame = 1920;
constexpr int kBand = 320;
// The top band waits as long as the post-filter's overlap.
constexpr int kUpperDelay = 192;
constexpr int kFilterDelayPeriod = 10;
// Near speech after a delay change, while the fresh filter's estimate says
// nothing yet: a microphone frame above the echo the far end's last frames
// could make at the settled path's return, 10 dB above its own floor (the
// quietest recent frame, rising 2 dB a second; at least -60 dBFS), of
// which the far end explains less than 70 % (echo alone explains more,
// however loud the new path made it; a talker at the echo's level leaves
// it near half). Held for 0.3 s over the talker's pauses. Until the share
// means something (0.3 s after the change), a frame 10 dB above the echo
// the settled path made on average is held, unless the share then finds
// the far end explains it. Levels are a frame's median over eight pieces,
// which a click a few ms long does not move. The echo's return is learnt
// from far-end frames above -50 dBFS.
constexpr float kNearMargin = 10.0f;
constexpr float kNearFloor = 33.0f * 33.0f;
constexpr float kNearFloorRise = 1.01f;
constexpr float kFarFloor = 100.0f * 100.0f;
constexpr float kEchoShare = 0.7f;
// A share read over the warm-up's few frames sits higher for a talker: the
// bar it must clear to call a frame echo is higher too.
constexpr float kEarlyEchoShare = 0.8f;
// Read under half, the far end explains less of the microphone than
// something else does: a talker louder than the echo (a new path's echo
// alone reads well above it).
constexpr float kEarlyTalkerShare = 0.5f;
constexpr int kLevelPieces = 8;
constexpr int kNearHold = 15;
// How closely a microphone frame's log spectrum (150 Hz - 3.8 kHz) follows
// the far end's at the best lag up to 60 ms, a frame's reading where the
// share needs a quarter of a second: the new path's echo carries the far
// talker's harmonics and formants (mostly above 0.8, however loud the path
// made it), a talker his own (under 0.5 at his first syllables). Between
// the two, a frame keeps the verdict of the hold's earlier frames.
constexpr float kEchoLikeness = 0.8f;
constexpr float kTalkerLikeness = 0.5f;
// Type 0's first frame held for its level, reading between the two and
// within 10 dB (kNearMargin) of what the settled path returns from the far
// end's frame, is left to the converging post-filter, that frame alone: a
// louder path's first echo frame, still mixed with the old path's, reads
// 0.77 (0.9 on the next); a talker's first frame 0.72, and his next frames
// keep his hold as before. A loud talker stands further above that echo.
// (Under the Kalman and two-set filters, frozen by the hold, a talker
// loses by it.)
constexpr float kLikelyEcho = 0.7f;
// Under a hold taken for echo, or once the early share released a hold
// that held a frame unlike the far end, a frame unlike the far end and 6 dB
// above the echo the settled path returned on average is a talker after all.
constexpr float kTalkerOverEcho = 4.0f;
// An echo-like frame 7 dB above the settled path's echo peaks (not its
// mean) is the echo of a path louder than the old one: held, the Kalman
// filter would leave it to the post-filter for the whole hold. The echo of
// a same-level path the aligner is still catching up with comes 2-5 dB
// above those peaks, and a fresh Kalman filter's first large steps over it
// cost more a second later than they gain.
constexpr float kLouderPath = 5.0f;
// One within 2 dB of those peaks is the old path's own level, only above
// the mean that took the hold: frozen over it, the Kalman filter loses the
// frames before the early share releases the hold for nothing.
constexpr float kEchoAtPeaks = 1.5f;
// A share climbing by this much a frame at a lag 20 ms or more from the
// one where it last found echo: its averages catching up with an echo path
// that moved and that the aligner has not followed yet, not a talker (he
// pulls the share down; the echo over him rises at the path's own lag).
// The echo's lag is the one the share found echo at for as many frames
// running as its averages reach back: its first readings after they start
// again find echo anywhere.
constexpr float kShareCatchUp = 0.05f;
constexpr int kLagMoved = 2;  // half frames
constexpr int kEchoLagFrames = 10;
constexpr float kLikenessLowHz = 150.0f;
constexpr float kLikenessHighHz = 3800.0f;

int FilterRate(const VekAecAnsCore* core) {
  return core->core_rate == 32000 ? 32000 : 16000;
}

void RefillUpperDelay(VekAecAnsCore* core) {
  const int16_t zeros[kUpperDelay] = {0};
  VekRingBuffer_Clear(core->upper_delay);
  VekRingBuffer_WriteAudioData(core->upper_delay, zeros, kUpperDelay);
}

void ResetFilter(VekAecAnsCore* core) {
  VekLinearFilter0_Reset(core->filter0);
  VekLinearFilterAmdf_Reset(core->filter1);
  VekLinearFilter2_Reset(core->filter2);
}

int FilterDelay(const VekAecAnsCore* core) {
  switch (core->filter_type) {
    case 0: return VekLinearFilter0_GetDelay(core->filter0);
    case 1: return VekLinearFilterAmdf_GetDelay(core->filter1);
    default: return VekLinearFilter2_GetDelay(core->filter2);
  }
}

void RunFilter(VekAecAnsCore* core, const float* near, const float* far,
               float* error, float* echo) {
  switch (core->filter_type) {
    case 0:
      VekLinearFilter0_Process(core->filter0, near, far, error, echo);
      break;
    case 1:
      VekLinearFilterAmdf_Process(core->filter1, near, far, error, echo,
                                  core->block);
      break;
    default:
      VekLinearFilter2_Process(core->filter2, near, far, error, echo);
      break;
  }
}

// A rate converter may return a few samples fewer than the frame holds
// (44.1 <-> 48 kHz); the frame still leaves whole, the last sample held.
void HoldLast(int16_t* samples, int got, int wanted, int channels) {
  if (got <= 0) {
    memset(samples, 0, sizeof(int16_t) * wanted * channels);
    return;
  }
  for (int i = got; i < wanted; ++i) {
    for (int c = 0; c < channels; ++c)
      samples[i * channels + c] = samples[(got - 1) * channels + c];
  }
}

// Whether the filter counts as converging |k| frames after its start with
// |credit| far-end activity since, for residual-echo level |nlp|.
int Converging(int nlp, int k, float credit, int b, int f) {
  if (nlp == 0)
    return k <= 2 * f && credit <= f;
  if (nlp == 1)
    return k <= 6 * b && credit <= 3 * b;
  if (nlp == 2)
    return k <= 2 * b && credit <= b;
  return k <= b;
}

// The median power of a frame's kLevelPieces pieces: a speech frame's
// level, which a click a few ms long leaves where it was.
float MedianPower(const float* x, int n) {
  float pieces[kLevelPieces];
  const int piece = n / kLevelPieces;
  for (int p = 0; p < kLevelPieces; ++p) {
    float sum = 0.0f;
    for (int i = p * piece; i < (p + 1) * piece; ++i)
      sum += x[i] * x[i];
    pieces[p] = sum / piece;
  }
  std::nth_element(pieces, pieces + kLevelPieces / 2, pieces + kLevelPieces);
  const float upper = pieces[kLevelPieces / 2];
  const float lower = *std::max_element(pieces, pieces + kLevelPieces / 2);
  return 0.5f * (lower + upper);
}

// Keeps the far end's last frames for FrameLikeness.
void PushFarFrame(VekAecAnsCore* core, const float* far_frame, int n) {
  const int keep = (kVekCoreLikenessFrames - 1) * n;
  memmove(core->far_frames, core->far_frames + n, sizeof(float) * keep);
  memcpy(core->far_frames + keep, far_frame, sizeof(float) * n);
}

// The log power of |x|'s bins [low, high) into |out| (which may be the
// work area's real part), and their mean.
double LogSpectrum(VekAecAnsCore* core, const float* x, int n, int low,
                   int high, float* out) {
  float* frame = core->likeness_work;
  float* re = frame + n;
  float* im = re + n / 2 + 1;
  memcpy(frame, x, sizeof(float) * n);
  VekFft_ForwardSplit(core->frame_fft, frame, re, im, n);
  double mean = 0.0;
  for (int k = low; k < high; ++k) {
    out[k] = logf(re[k] * re[k] + im[k] * im[k] + 1e-3f);
    mean += out[k];
  }
  return mean / (high - low);
}

// The correlation, over the bins of 150 Hz - 3.8 kHz, of the log power
// spectrum of the microphone's frame with that of the far end's frame at
// the best of the lags 0 to 60 ms, in 5 ms steps: near 1 when the frame is
// the far end's echo, low for a talker.
float FrameLikeness(VekAecAnsCore* core, const float* near_frame, int n) {
  const int bins = n / 2 + 1;
  // The work area: a frame, then its real and imaginary parts; the far
  // end's log spectrum takes the real part's place, the near end's follows.
  float* far_log = core->likeness_work + n;
  float* near_log = far_log + 2 * bins;
  // 20 ms frames: 50 Hz a bin whatever the rate.
  const int low = static_cast<int>(kLikenessLowHz / 50.0f);
  const int high = std::min(bins, static_cast<int>(kLikenessHighHz / 50.0f));
  const double near_mean =
      LogSpectrum(core, near_frame, n, low, high, near_log);
  double near_var = 0.0;
  for (int k = low; k < high; ++k)
    near_var += (near_log[k] - near_mean) * (near_log[k] - near_mean);
  const int history = kVekCoreLikenessFrames * n;
  float best = -1.0f;
  for (int lag = 0; lag <= history - n; lag += n / 4) {
    const double far_mean = LogSpectrum(
        core, core->far_frames + history - n - lag, n, low, high, far_log);
    double cross = 0.0, far_var = 0.0;
    for (int k = low; k < high; ++k) {
      cross += (near_log[k] - near_mean) * (far_log[k] - far_mean);
      far_var += (far_log[k] - far_mean) * (far_log[k] - far_mean);
    }
    best = std::max(
        best, static_cast<float>(cross / sqrt(far_var * near_var + 1e-9)));
  }
  return best;
}

// Forgets every talker hold and what decided it.
void ClearHold(VekAecAnsCore* core) {
  core->near_hold = 0;
  core->near_unproven = 0;
  core->near_echo_like = 0;
  core->near_released = 0;
  core->near_unlike = 0;
  core->near_echo_seen = 0;
  core->near_louder_path = 0;
  core->echo_lag = -1;
  core->echo_lag_seen = -1;
  core->echo_lag_frames = 0;
  core->near_learn_tail = 0;
}

// Whether the share, under kEchoShare, is still finding echo at a new lag.
bool EchoMoved(const VekAecAnsCore* core) {
  return core->echo_lag >= 0 &&
         VekEchoCoherence_Rise(core->coherence) >= kShareCatchUp &&
         abs(VekEchoCoherence_Lag(core->coherence) - core->echo_lag) >=
             kLagMoved;
}

// Steps 5 to 7 of the low-band block: the convergence windows. |near| is
// the microphone's frame of |n| samples (after the DC remover), |far| the
// aligned far end's; |echo| the echo estimate's mean power, |gained| the
// far-end activity credit this frame added.
void UpdateConvergence(VekAecAnsCore* core, const float* near_frame,
                       const float* far_frame, int n, float echo, float gained) {
  float far = 0.0f;
  for (int i = 0; i < n; ++i)
    far += far_frame[i] * far_frame[i];
  far /= n;
  const float near = MedianPower(near_frame, n);
  PushFarFrame(core, far_frame, n);
  core->near_louder_path = 0;
  core->near_learn_tail = 0;
  bool echo_frame = false;
  const bool type1 = core->filter_type == 1;
  const int b = type1 ? 30 : 50;
  const int f = type1 ? 15 : 25;
  const bool known = core->convergence_start != -1;
  const int k = core->frame_counter - core->convergence_start;
  const float credit = core->far_credit;
  const int nlp = core->nlp_level;
  int mute = 0;
  if (core->convergence_mute_enabled == 1 && known) {
    if (nlp == 1 || nlp == 2)
      mute = k <= 2 * b && credit <= b;
    else if (nlp == 0)
      mute = k <= 2 * f && credit <= f;
    else
      mute = k <= b;
  }
  VekPostFilter_SetConvergenceMute(core->post_filter, mute);
  if (mute != core->mute_state) {
    VEK_LOG(kVekLogDiagnostic,
            "post process: pts %d ms, convergence mute state %d -> %d",
            core->frame_counter * 20, core->mute_state, mute);
    core->mute_state = mute;
  }
  int converging = 1;
  if (known)
    converging = Converging(nlp, k, credit, b, f);
  memmove(core->far_energy, core->far_energy + 1,
          sizeof(float) * (kVekCoreFarFrames - 1));
  core->far_energy[kVekCoreFarFrames - 1] = far;
  float reach = 0.0f;
  for (float e : core->far_energy)
    reach = std::max(reach, e);
  const bool restarted =
      core->reconverge_start != -1 &&
      Converging(nlp, core->frame_counter - core->reconverge_start,
                 credit - core->reconverge_credit, b, f);
  // The floor rises from -60 dBFS at the least, also after digital silence.
  core->near_floor =
      core->near_floor < 0.0f
          ? near
          : std::min(near, std::max(core->near_floor, kNearFloor) * kNearFloorRise);
  if (!converging && !restarted && reach > kFarFloor) {
    // It falls ten times slower than it rises: a path that jumps away
    // from the filter leaves its estimate small for the second the aligner
    // takes to follow, which is no reason to expect less echo after.
    const float ratio = echo / reach;
    const float rate = ratio > core->echo_return ? 0.05f : 0.005f;
    core->echo_return = core->echo_return < 0.0f
                            ? ratio
                            : (1.0f - rate) * core->echo_return + rate * ratio;
    // Its peaks sit several dB above its average: against them, a talker
    // in a room of voices is 10 dB above the echo too seldom to be held.
    core->echo_return_mean = core->echo_return_mean < 0.0f
                                 ? ratio
                                 : 0.95f * core->echo_return_mean + 0.05f * ratio;
  }
  // After a delay change the filter starts again from nothing: the
  // post-filter treats it as converging for as long as it did at first,
  // counting frames and far-end activity from the change, but never over
  // near speech: a fresh filter's echo estimate would take the talker
  // with it.
  if (!restarted) {
    core->near_hold = 0;
  } else if (core->echo_return >= 0.0f) {
    const float floor = kNearMargin * std::max(core->near_floor, kNearFloor);
    // Only far-end frames since the change count: none is kept before.
    VekEchoCoherence_PushFar(core->coherence, far_frame, n);
    const float share =
        VekEchoCoherence_Analyse(core->coherence, near_frame, n);
    const float echo_level = core->echo_return * reach;
    const float mean_echo = core->echo_return_mean * reach;
    const bool loud = near > echo_level + floor;
    const int lag = VekEchoCoherence_Lag(core->coherence);
    if (share >= kEchoShare && lag == core->echo_lag_seen)
      ++core->echo_lag_frames;
    else
      core->echo_lag_frames = share >= kEchoShare;
    core->echo_lag_seen = lag;
    if (core->echo_lag_frames >= kEchoLagFrames)
      core->echo_lag = lag;
    bool level_held = false;
    if (share < 0.0f) {
      // Not yet known: a frame far louder than the echo is held until the
      // share can tell, unless its first readings already find the far end
      // explaining the microphone (a new path's louder echo, whose hold
      // would keep the fresh filter from learning it). Over a far-end pause
      // any sound is that loud: those frames are held for themselves only.
      // A frame that sounds like the far end is held all the same (a
      // talker may speak under it) but left to the converging post-filter:
      // the new path's louder echo passed it for a talker, and the fresh
      // filter's estimate, far under it yet, let it through.
      if (near > kNearMargin * mean_echo + floor) {
        const float likeness = FrameLikeness(core, near_frame, n);
        echo_frame = core->filter_type == 0 && !core->near_unproven &&
                     likeness >= kLikelyEcho && likeness < kEchoLikeness &&
                     near < kNearMargin * core->echo_return * far + floor;
        if (likeness < kTalkerLikeness)
          core->near_unlike = 1;
        if (likeness >= kEchoLikeness) {
          core->near_echo_like = 1;
          core->near_echo_seen = 1;
          core->near_louder_path = near > kLouderPath * echo_level + floor ||
                                   near <= kEchoAtPeaks * echo_level + floor;
        } else if (likeness < kTalkerLikeness || !core->near_unproven) {
          core->near_echo_like = 0;
        }
        core->near_hold = reach > kFarFloor ? kNearHold
                                            : std::max(core->near_hold, 1);
        core->near_unproven = 1;
        level_held = true;
      } else {
        if (core->near_unproven && core->near_echo_like &&
            core->near_hold > 0 && near > kTalkerOverEcho * mean_echo + floor &&
            FrameLikeness(core, near_frame, n) < kTalkerLikeness)
          core->near_echo_like = 0;
        if (core->near_hold > 0)
          --core->near_hold;
      }
      const float early = VekEchoCoherence_EarlyShare(core->coherence);
      if (core->near_unproven && early >= kEarlyEchoShare) {
        core->near_hold = 0;
        core->near_unproven = 0;
        core->near_released = core->near_unlike;
      } else if (core->near_unproven && core->near_hold > 0 &&
                 core->filter_type != 0 && early >= 0.0f &&
                 early < kEarlyTalkerShare) {
        // They find a talker. The hold comes a frame late: the fresh filter
        // took its first, large steps over him before it, and what it
        // learnt, frozen, reads as echo far above the microphone, which
        // the post-filter then takes away with him. It starts again.
        ResetFilter(core);
        core->near_unproven = 0;
      }
    } else if (loud &&
               // The last share, not this frame's: it may be echo of a
               // longer path than the aligner follows yet.
               !VekEchoCoherence_Unjudged(core->coherence) &&
               !EchoMoved(core) &&
               (share < kEchoShare ||
                // The early share may have read a talker's pause and
                // released a hold one of whose frames was unlike the far
                // end; the share, averaged over ten frames and blind to
                // those where the far end is quiet, still reads that pause
                // as he speaks again. A frame unlike the far end and as far
                // above its echo as a talker would be is him.
                (core->near_released && reach > kFarFloor &&
                 near > kTalkerOverEcho * mean_echo + floor &&
                 FrameLikeness(core, near_frame, n) < kTalkerLikeness))) {
      core->near_hold = kNearHold;
      core->near_unproven = 0;
    } else if (core->near_unproven && share >= kEchoShare) {
      // Level alone held it, and the far end explains the microphone: the
      // new path's echo, louder than the old, not a talker.
      core->near_hold = 0;
      core->near_unproven = 0;
    } else if (core->near_hold > 0) {
      --core->near_hold;
    }
    // A hold level alone took, on frames that sounded neither like the far
    // end nor unlike it, runs on over quieter ones. Frozen over all of
    // them, the Kalman filter leaves the hold younger than one held for the
    // loud frames alone, and once the share lets a talker through at the
    // echo's level it learns him the harder. Over a frame of that tail
    // neither loud against the echo nor unlike the far end it learns.
    core->near_learn_tail =
        core->near_hold > 0 && core->near_unproven && !level_held &&
        !core->near_unlike && !core->near_echo_seen && !loud &&
        FrameLikeness(core, near_frame, n) >= kTalkerLikeness;
  }
  if (restarted && (core->near_hold == 0 || echo_frame ||
                    (core->near_unproven && core->near_echo_like)))
    converging = 1;
  // Frames held for a talker do not count towards the window: the filter
  // gets as long to learn the new path once he pauses as it had at first.
  if (restarted && core->near_hold > 0) {
    ++core->reconverge_start;
    core->reconverge_credit += gained;
  }
  VekPostFilter_SetConvergenceState(core->post_filter, converging);
  VekPostFilter_SetDelayJitter(core->post_filter,
                               core->jitter_state == 1 && nlp != 3);
}

void RunAiNoise32k(VekAecAnsCore* core, int16_t* frame, int n) {
  if (core->ai_ns_off)
    return;
  const int level = core->ai_ns_level;
  if (level == 6 || level == 7) {
    VekAinsProcessor_Process32khz(core->ains[level - 6], frame, n);
    return;
  }
  VekAinsProcessor* holder = core->ains[2];
  if (level == 8 || VekAinsProcessor_GetBufferedFrameCount(holder) >= 1) {
    float db = 0.0f;
    if (core->delay_state == 1)
      VekPostFilter_GetEchoLevelDb(core->post_filter, &db);
    VekAinsProcessor_SetNoiseLevel(holder, db);
    VekAinsProcessor_Process32khz(holder, frame, n);
  }
}

}  // namespace

VekAecAnsCore* VekAecAnsCore_Create(int use_32k, int filter_type) {
  if (filter_type < 0 || filter_type > 2)
    return nullptr;
  auto* core = static_cast<VekAecAnsCore*>(calloc(1, sizeof(VekAecAnsCore)));
  if (!core)
    return nullptr;
  core->core_rate = use_32k ? 32000 : 48000;
  core->filter_type = filter_type;
  if (filter_type == 1)
    core->block = use_32k ? 160 : 80;
  else
    core->block = use_32k ? 128 : 64;
  const int filter_rate = FilterRate(core);
  const int hop = filter_rate / 50;
  core->far_activity = VekOnsetDetector_Create();
  core->dc_remover = VekDcRemover_Create(filter_rate);
  core->far_ring = VekRingBuffer_Create(
      static_cast<size_t>(core->core_rate * 1.5), sizeof(float));
  core->upper_delay = VekRingBuffer_Create(
      static_cast<size_t>(core->core_rate * 0.1), sizeof(int16_t));
  bool ok = core->far_activity && core->dc_remover && core->far_ring &&
            core->upper_delay;
  switch (filter_type) {
    case 0:
      ok = (core->filter0 = VekLinearFilter0_Create(core->block, filter_rate)) && ok;
      break;
    case 1:
      ok = (core->filter1 = VekLinearFilterAmdf_Create(core->block)) && ok;
      break;
    default:
      ok = (core->filter2 = VekLinearFilter2_Create(core->block, filter_rate)) && ok;
      break;
  }
  core->post_filter = VekPostFilter_Create(hop, filter_rate, filter_type);
  core->coherence = VekEchoCoherence_Create(hop);
  core->frame_fft = VekFft_Create(hop, 0, 1);  // a plain Hann window
  core->far_frames = static_cast<float*>(
      calloc(static_cast<size_t>(kVekCoreLikenessFrames) * hop, sizeof(float)));
  core->likeness_work = static_cast<float*>(
      calloc(static_cast<size_t>(hop) + 3 * (hop / 2 + 1), sizeof(float)));
  core->splitter = VekBandSplitter_Create(kBand);
  core->near_converter = ResampleCoreEx_Create();
  core->far_converter = ResampleCoreEx_Create();
  core->output_converter = ResampleCoreEx_Create();
  core->far16_converter = ResampleCoreEx_Create();
  ok = ok && core->post_filter && core->coherence && core->frame_fft &&
       core->far_frames && core->likeness_work && core->splitter &&
       core->near_converter && core->far_converter &&
       core->output_converter && core->far16_converter;
  for (int i = 0; i < kVekCoreAinsHolders; ++i)
    ok = (core->ains[i] = VekAinsProcessor_Create()) && ok;
  if (!ok) {
    VekAecAnsCore_Free(core);
    return nullptr;
  }
  // The 48 kHz core always splits bands and brings the far end down to
  // 16 kHz: make the bank and that resampler now (Reset clears what this
  // silent frame leaves), so that frames at the core rate allocate nothing.
  if (core->core_rate == 48000) {
    int16_t silence[960] = {0};
    int16_t bands[3 * kBand];
    VekBandSplitter_Split(core->splitter, silence, 960, bands);
    VekBandSplitter_Merge(core->splitter, bands, 960, silence);
    int16_t far16[kBand + 2];
    ResampleCoreEx_Process(core->far16_converter, silence, 48000, 1, 960, 16000,
                           1, far16);
  }
  core->nlp_level = -1;
  core->ai_ns_level = -1;
  VekAecAnsCore_Reset(core);
  return core;
}

void VekAecAnsCore_Free(VekAecAnsCore* core) {
  if (!core)
    return;
  VekOnsetDetector_Free(core->far_activity);
  VekDcRemover_Free(core->dc_remover);
  VekLinearFilter0_Free(core->filter0);
  VekLinearFilterAmdf_Free(core->filter1);
  VekLinearFilter2_Free(core->filter2);
  VekRingBuffer_Free(core->far_ring);
  VekRingBuffer_Free(core->upper_delay);
  VekPostFilter_Free(core->post_filter);
  VekEchoCoherence_Free(core->coherence);
  VekFft_Free(core->frame_fft);
  free(core->far_frames);
  free(core->likeness_work);
  VekBandSplitter_Free(core->splitter);
  ResampleCoreEx_Free(core->near_converter);
  ResampleCoreEx_Free(core->far_converter);
  ResampleCoreEx_Free(core->output_converter);
  ResampleCoreEx_Free(core->far16_converter);
  for (VekAinsProcessor* holder : core->ains)
    VekAinsProcessor_Free(holder);
  free(core);
}

void VekAecAnsCore_Reset(VekAecAnsCore* core) {
  if (!core)
    return;
  core->frame_counter = 0;
  core->convergence_start = -1;
  core->reconverge_start = -1;
  core->echo_return = -1.0f;
  core->echo_return_mean = -1.0f;
  memset(core->far_energy, 0, sizeof(core->far_energy));
  ClearHold(core);
  core->near_floor = -1.0f;
  VekEchoCoherence_Reset(core->coherence);
  memset(core->far_frames, 0,
         sizeof(float) * kVekCoreLikenessFrames * FilterRate(core) / 50);
  VekOnsetDetector_Reset(core->far_activity);
  core->far_credit = 0.0f;
  core->mute_state = 0;
  core->jitter_state = 0;
  VekDcRemover_Reset(core->dc_remover);
  // The remover's own reset keeps its memory; a reset core starts afresh.
  core->dc_remover->s1 = 0.0f;
  core->dc_remover->s2 = 0.0f;
  VekBandSplitter_Reset(core->splitter);
  ResampleCoreEx_Reset(core->near_converter);
  ResampleCoreEx_Reset(core->far_converter);
  ResampleCoreEx_Reset(core->output_converter);
  ResampleCoreEx_Reset(core->far16_converter);
  core->filter_delay = 0;
  VekRingBuffer_Clear(core->far_ring);
  RefillUpperDelay(core);
  ResetFilter(core);
  VekPostFilter_Reset(core->post_filter);
  for (VekAinsProcessor* holder : core->ains)
    VekAinsProcessor_Reset(holder);
}

void block_process_lowband(VekAecAnsCore* core, const float* near,
                           const float* far, float* out, int n) {
  float filtered[kMaxFrame];
  float error[kMaxFrame];
  float echo[kMaxFrame];
  float delayed_far[kMaxFrame];
  if (core->filter_type == 1)
    memcpy(filtered, near, sizeof(float) * n);
  else
    VekDcRemover_Process(core->dc_remover, near, n, filtered);

  if (core->aec_enabled) {
    const int l = core->block;
    // A filter that starts again while a talker speaks would learn him
    // as echo: the Kalman and two-set filters, whose first steps are
    // large whatever the near end holds, wait for him to pause. (Type 0's
    // step follows how much of its error is echo.)
    // The Kalman filter learns a louder path's echo under the hold all the
    // same (the two-set filter did no better for it), and the quiet tail of
    // a hold its loud frames' likeness left unplaced.
    VekLinearFilterAmdf_SetHold(core->filter1,
                                core->near_hold > 0 && !core->near_louder_path &&
                                    !core->near_learn_tail);
    VekLinearFilter2_SetHold(core->filter2, core->near_hold > 0);
    for (int i = 0; i + l <= n; i += l)
      RunFilter(core, filtered + i, far + i, error + i, echo + i);
    VekRingBuffer_WriteAudioData(core->far_ring, far, n);
    if (core->frame_counter % kFilterDelayPeriod == 0) {
      const int delay = FilterDelay(core);
      if (delay != core->filter_delay) {
        VekRingBuffer_MoveReadPointer(core->far_ring, core->filter_delay - delay);
        core->filter_delay = delay;
      }
    }
    VekRingBuffer_ReadAudioData(core->far_ring, delayed_far, n);
  } else {
    memset(delayed_far, 0, sizeof(float) * n);
    memset(echo, 0, sizeof(float) * n);
    memcpy(error, filtered, sizeof(float) * n);
  }
  if (core->nlp_level == -1) {
    memset(delayed_far, 0, sizeof(float) * n);
    memset(echo, 0, sizeof(float) * n);
  }

  const float credit_before = core->far_credit;
  const int half = n / 2;
  if (VekOnsetDetector_Process(core->far_activity, far, half))
    core->far_credit += 0.5f;
  if (VekOnsetDetector_Process(core->far_activity, far + half, n - half))
    core->far_credit += 0.5f;

  float echo_sum = 0.0f;
  for (int i = 0; i < n; ++i)
    echo_sum += echo[i] * echo[i];
  UpdateConvergence(core, filtered, far, n, echo_sum / n,
                    core->far_credit - credit_before);
  VekPostFilter_Process(core->post_filter, filtered, error, delayed_far, echo,
                        out, n);
  if ((VekPostFilter_GetFarActive(core->post_filter) == 1 ||
       core->far_credit > 0.0f) &&
      core->convergence_start == -1)
    core->convergence_start = core->frame_counter;
}

void VekAecAnsCore_Process(VekAecAnsCore* core, const int16_t* near,
                           int near_rate, int near_channels, int near_samples,
                           const int16_t* far, int far_rate, int far_channels,
                           int far_samples, int16_t* out) {
  if (!core || !near || !far || !out || near_rate <= 0 || far_rate <= 0 ||
      near_channels < 1 || near_channels > 2 || far_channels < 1 ||
      far_channels > 2 || near_samples != near_rate / 50 ||
      far_samples != far_rate / 50 ||
      near_samples * near_channels > kMaxFrame ||
      far_samples * far_channels > kMaxFrame)
    return;
  const int frame = core->core_rate / 50;
  int16_t near_pcm[kMaxFrame + 2];
  int16_t far_pcm[kMaxFrame + 2];
  int got = ResampleCoreEx_Process(core->near_converter, near, near_rate,
                                   near_channels, near_samples, core->core_rate,
                                   1, near_pcm);
  HoldLast(near_pcm, got, frame, 1);
  got = ResampleCoreEx_Process(core->far_converter, far, far_rate, far_channels,
                               far_samples, core->core_rate, 1, far_pcm);
  HoldLast(far_pcm, got, frame, 1);
  core->near_rate = near_rate;

  float near_f[kMaxFrame];
  float far_f[kMaxFrame];
  float out_f[kMaxFrame];
  if (core->core_rate == 32000) {
    VekMath_Int16ToFloat(near_f, near_pcm, frame, 1.0f);
    VekMath_Int16ToFloat(far_f, far_pcm, frame, 1.0f);
    block_process_lowband(core, near_f, far_f, out_f, frame);
    VekMath_FloatToInt16(near_pcm, out_f, frame, 1.0f);
    RunAiNoise32k(core, near_pcm, frame);
  } else {
    int16_t bands[3 * kBand];
    VekBandSplitter_Split(core->splitter, near_pcm, frame, bands);
    int16_t far16[kBand + 2];
    got = ResampleCoreEx_Process(core->far16_converter, far_pcm, core->core_rate,
                                 1, frame, 16000, 1, far16);
    HoldLast(far16, got, kBand, 1);
    VekMath_Int16ToFloat(near_f, bands, kBand, 1.0f);
    VekMath_Int16ToFloat(far_f, far16, kBand, 1.0f);
    block_process_lowband(core, near_f, far_f, out_f, kBand);
    VekMath_FloatToInt16(bands, out_f, kBand, 1.0f);

    const float gain = VekPostFilter_UpperBandGain(core->post_filter, nullptr);
    VekPostFilter_ProcessUpperBand(core->post_filter, bands + kBand,
                                   bands + kBand, kBand, gain);
    int16_t* top = bands + 2 * kBand;
    VekRingBuffer_WriteAudioData(core->upper_delay, top, kBand);
    VekRingBuffer_ReadAudioData(core->upper_delay, top, kBand);
    for (int i = 0; i < kBand; ++i)
      top[i] = static_cast<int16_t>(top[i] * gain);

    const int level = core->ai_ns_level;
    if (!core->ai_ns_off && level >= 6 && level <= 8)
      VekAinsProcessor_Process(core->ains[level - 6], bands, 3 * kBand, kBand);
    VekBandSplitter_Merge(core->splitter, bands, frame, near_pcm);
  }

  // The converter may write one sample per channel more than the frame
  // holds; only the frame goes to the caller.
  int16_t converted[kMaxFrame + 4];
  got = ResampleCoreEx_Process(core->output_converter, near_pcm, core->core_rate,
                               1, frame, near_rate, near_channels, converted);
  got = std::min(got, near_samples);
  HoldLast(converted, got, near_samples, near_channels);
  memcpy(out, converted, sizeof(int16_t) * near_samples * near_channels);
}

void VekAecAnsCore_CountFrame(VekAecAnsCore* core) {
  if (core && core->aec_enabled)
    ++core->frame_counter;
}

void VekAecAnsCore_SetAecEnabled(VekAecAnsCore* core, int enabled) {
  if (core)
    core->aec_enabled = enabled;
}

int VekAecAnsCore_GetAecEnabled(const VekAecAnsCore* core) {
  return core ? core->aec_enabled : 0;
}

void VekAecAnsCore_SetNlpLevel(VekAecAnsCore* core, int level) {
  if (!core)
    return;
  if (level != core->nlp_level)
    VekPostFilter_Reset(core->post_filter);
  core->nlp_level = level;
  VekPostFilter_SetAecMode(core->post_filter, level);
}

int VekAecAnsCore_GetNlpLevel(const VekAecAnsCore* core) {
  return core ? core->nlp_level : -1;
}

void VekAecAnsCore_SetConvergenceMuteEnabled(VekAecAnsCore* core, int enabled) {
  if (core)
    core->convergence_mute_enabled = enabled;
}

int VekAecAnsCore_GetConvergenceMuteEnabled(const VekAecAnsCore* core) {
  return core ? core->convergence_mute_enabled : 0;
}

void VekAecAnsCore_SetNsLevel(VekAecAnsCore* core, int level) {
  if (core)
    VekPostFilter_SetAnsLevel(core->post_filter, level);
}

void VekAecAnsCore_SetAiNsLevel(VekAecAnsCore* core, int level) {
  if (!core)
    return;
  core->ai_ns_level = level;
  for (int i = 0; i < kVekCoreAinsHolders; ++i)
    VekAinsProcessor_SetMode(core->ains[i], level == 6 + i);
  VekPostFilter_SetAinsType(core->post_filter, level);
}

void VekAecAnsCore_SetAinsAdaptive(VekAecAnsCore* core, int adaptive) {
  if (core)
    VekPostFilter_SetAinsAdaptive(core->post_filter, adaptive);
}

void VekAecAnsCore_SetAiNsModel(VekAecAnsCore* core, int level,
                                const char* proto, const char* model) {
  if (!core)
    return;
  if (level == 5)
    VekPostFilter_SetDccrnModel(core->post_filter, proto, model);
  else if (level == 6)  // one model file, which the filter reads
    VekAinsProcessor_SetModelFilePath(core->ains[0], model, "");
  else if (level == 7 || level == 8)
    VekAinsProcessor_SetModelFilePath(core->ains[level - 6], model, proto);
}

void VekAecAnsCore_SetFarFieldThreshold(VekAecAnsCore* core, float threshold) {
  if (core)
    VekPostFilter_SetDccrnFarFieldThreshold(core->post_filter, threshold);
}

void VekAecAnsCore_GetDccrnInfo(VekAecAnsCore* core, float* farfield_threshold,
                                int32_t* weak_suppress) {
  if (core)
    VekPostFilter_GetDccrnInfo(core->post_filter, farfield_threshold,
                               weak_suppress);
}

void VekAecAnsCore_SetWeakSuppress(VekAecAnsCore* core, int value) {
  if (!core)
    return;
  VekPostFilter_SetWeakSuppress(core->post_filter, value);
  VekAinsProcessor_SetWeakSuppress(core->ains[2], value);
}

void VekAecAnsCore_SetAiecModel(VekAecAnsCore* core, const char* proto,
                                const char* model, int version) {
  if (core)
    VekPostFilter_SetAiecModel(core->post_filter, version, proto, model);
}

void VekAecAnsCore_GetAiecTime(const VekAecAnsCore* core, int32_t* ms) {
  if (core)
    VekPostFilter_GetAiecTime(core->post_filter, ms);
}

void VekAecAnsCore_SetComfortNoise(VekAecAnsCore* core, int on) {
  if (core)
    VekPostFilter_SetComfortNoise(core->post_filter, on);
}

int VekAecAnsCore_GetComfortNoise(const VekAecAnsCore* core) {
  return core ? VekPostFilter_GetComfortNoise(core->post_filter) : 0;
}

void VekAecAnsCore_SetAmdfAi(VekAecAnsCore* core, int on) {
  if (core)
    core->amdf_ai = on;
}

void VekAecAnsCore_SetDelayState(VekAecAnsCore* core, int stable) {
  if (core)
    core->delay_state = stable;
}

void VekAecAnsCore_SetMusicProbability(VekAecAnsCore* core, float probability) {
  if (!core)
    return;
  VekPostFilter_SetMusicProbability(core->post_filter, probability);
  VekAinsProcessor_SetMusicProbability(core->ains[2], probability);
}

void VekAecAnsCore_SetHeardNoiseLevel(VekAecAnsCore* core, float db) {
  if (core)
    VekPostFilter_SetHeardNoiseLevel(core->post_filter, db);
}

void VekAecAnsCore_GetNoiseLevel(const VekAecAnsCore* core, float* db) {
  if (core)
    VekPostFilter_GetNoiseLevel(core->post_filter, db);
}

void VekAecAnsCore_SetAiNsOff(VekAecAnsCore* core, int off) {
  if (!core)
    return;
  core->ai_ns_off = off;
  VekPostFilter_SetAiOff(core->post_filter, off);
}

void VekAecAnsCore_MarkDelayKnown(VekAecAnsCore* core, int known) {
  if (core && known == 1 && core->convergence_start == -1)
    core->convergence_start = core->frame_counter;
}

void VekAecAnsCore_SetDelayChangedState(VekAecAnsCore* core, int changed) {
  if (!core || changed != 1)
    return;
  VEK_LOG(kVekLogEchoFilterReset,
          "delay compenstate: pts %d ms, reset linear filter because of delay "
          "change/compensate",
          core->frame_counter * 20);
  ResetFilter(core);
  VekEchoCoherence_Restart(core->coherence);
  // A hold decided against the old path's far end says nothing of the new
  // one: echo at a lag the filter no longer follows looks like a talker.
  ClearHold(core);
  core->reconverge_start = core->frame_counter;
  core->reconverge_credit = core->far_credit;
}

void VekAecAnsCore_SetDelayJitterState(VekAecAnsCore* core, int jitter) {
  if (!core)
    return;
  const int state =
      jitter == 1 && VekPostFilter_GetNearActive(core->post_filter) == 1 &&
      (core->amdf_ai == 1 || VekPostFilter_GetFarActive(core->post_filter) == 1);
  if (state == core->jitter_state)
    return;
  VEK_LOG(kVekLogDelayJitter, "delay compenstate: pts %d ms, %s delay jitter",
          core->frame_counter * 20, state ? "start" : "stop");
  core->jitter_state = state;
}

void VekAecAnsCore_SetAiecFilter(VekAecAnsCore* core, int slot,
                                 AiecFilter* filter) {
  if (core)
    VekPostFilter_SetAiecFilter(core->post_filter, slot, filter);
}

void VekAecAnsCore_SetAinsFilter(VekAecAnsCore* core, int level,
                                 AinsFilter* filter) {
  if (core && level >= 6 && level <= 8)
    VekAinsProcessor_SetFilter(core->ains[level - 6], filter);
}

VekPostFilter* VekAecAnsCore_GetPostFilter(VekAecAnsCore* core) {
  return core ? core->post_filter : nullptr;
}
