/*
 * Delays the far-end signal so that it lines up with its echo in the near-end signal. Far and near
 * audio is converted to 48 kHz mono and written to two rings; once both hold enough, equal lengths
 * are taken from them and passed to one of two delay estimators. The estimate, rounded to whole
 * frames, becomes the compensation, which picks the far frame returned with each near frame. Both
 * input paths share one conversion buffer and the far ring without a lock, so calls on one aligner
 * must not overlap. Far audio has to be pushed before the near frame that needs it.
 */
#include "src/delay/delay_aligner.h"

#include <stdlib.h>

#include <algorithm>

#include "src/common/audio_ring_buffer.h"
#include "src/common/resample_core_ex.h"
#include "src/common/vek_log.h"
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gcc_phat.h"

namespace {

constexpr int kRate = 48000;
constexpr int kRingSamples = kRate * 3 / 2 + 128;  // 72128
constexpr int kMinEstimation = kRate / 1000 * 20;  // 960
// 768 ms at 48 kHz, the longest stretch passed to an estimator at once.
constexpr int kEstimationSamples = 36864;
constexpr int kConvertedCapacity = kEstimationSamples + 1;
constexpr float kFingerprintLatencyMs = 15.0f;

}  // namespace

// Exactly one of gcc_phat and afp is set, chosen by low_power at creation. Reset and free pass
// both handles on, so the estimators' functions have to accept null.
struct VekDelayAligner {
  int32_t rate;
  int32_t channels;
  int32_t near_frames;
  // Counts accepted pushes over the aligner's life; a reset leaves it alone.
  int32_t far_pushes;
  VekRingBuffer* far_ring;
  VekRingBuffer* near_ring;
  int32_t low_power;
  VekDelayEstimatorGccPhat* gcc_phat;
  VekDelayEstimatorAfp* afp;
  int32_t min_estimation;
  int32_t compensation;
  int32_t delay_changed;
  int32_t lack_play_data;
  int32_t abnormal;
  ResampleCoreEx* near_converter;
  ResampleMixer* far_converter;
  int32_t exact_compensation;
  // Start of one allocation that also holds near_scratch and converted. Those two are pointers
  // into it, so only this one is freed.
  int16_t* far_scratch;  // kEstimationSamples
  int16_t* near_scratch;
  int16_t* converted;  // kConvertedCapacity
};

namespace {

// Whether a 48 kHz mono conversion of |samples| frames at |rate| fits the
// conversion buffer.
bool Fits(int rate, int samples) {
  // The product is taken in 64 bits because samples x 48000 passes the int32 range from 44740
  // samples on. At 16 kHz the largest accepted frame is 12288 samples: 36864 converted plus one
  // spare.
  return static_cast<int64_t>(samples) * kRate / rate + 1 <= kConvertedCapacity;
}

}  // namespace

VekDelayAligner* VekDelayAligner_Create(int rate, int channels, int low_power) {
  // These arguments describe the internal format, which is fixed; the push and process calls take
  // other input rates and channel counts.
  if (rate != kRate || channels != 1)
    return nullptr;
  VekDelayAligner* aligner =
      static_cast<VekDelayAligner*>(calloc(1, sizeof(VekDelayAligner)));
  if (!aligner)
    return nullptr;
  aligner->rate = rate;
  aligner->channels = channels;
  aligner->low_power = low_power ? 1 : 0;
  aligner->far_ring = VekRingBuffer_Create(kRingSamples, sizeof(int16_t));
  aligner->near_ring = VekRingBuffer_Create(kRingSamples, sizeof(int16_t));
  if (aligner->low_power)
    aligner->afp = VekDelayEstimatorAfp_Create();
  else
    aligner->gcc_phat = VekDelayEstimatorGccPhat_Create();
  aligner->near_converter = ResampleCoreEx_Create();
  aligner->far_converter = ResampleMixer_Create();
  aligner->far_scratch = static_cast<int16_t*>(
      calloc(2 * static_cast<size_t>(kEstimationSamples) + kConvertedCapacity,
             sizeof(int16_t)));
  // calloc left every handle null, so the free function can be run on a partly built aligner. The
  // scratch pointers are derived only after this check.
  if (!aligner->far_ring || !aligner->near_ring ||
      (!aligner->afp && !aligner->gcc_phat) || !aligner->near_converter ||
      !aligner->far_converter || !aligner->far_scratch) {
    VekDelayAligner_Free(aligner);
    return nullptr;
  }
  aligner->near_scratch = aligner->far_scratch + kEstimationSamples;
  aligner->converted = aligner->near_scratch + kEstimationSamples;
  VEK_LOG(kVekLogDiagnostic,
          "[addr=%p] VekDelayAligner_Create: tdc %p, tdc_afp %p, "
          "x_ringbuffer %p, d_ringbuffer %p",
          static_cast<void*>(aligner), static_cast<void*>(aligner->gcc_phat),
          static_cast<void*>(aligner->afp),
          static_cast<void*>(aligner->far_ring),
          static_cast<void*>(aligner->near_ring));
  // Needed for more than clearing: min_estimation gets its value only in the reset.
  VekDelayAligner_Reset(aligner, 1);
  return aligner;
}

void VekDelayAligner_Free(VekDelayAligner* aligner) {
  if (!aligner)
    return;
  VekRingBuffer_Free(aligner->far_ring);
  VekRingBuffer_Free(aligner->near_ring);
  VekDelayEstimatorGccPhat_Free(aligner->gcc_phat);
  VekDelayEstimatorAfp_Free(aligner->afp);
  ResampleCoreEx_Free(aligner->near_converter);
  ResampleMixer_Free(aligner->far_converter);
  free(aligner->far_scratch);
  free(aligner);
}

// Drops buffered audio and restarts the estimator. With reset_compensation at 0 the current
// compensation survives, so the output keeps its offset until a new estimate moves it.
// lack_play_data and exact_compensation are kept in either case.
void VekDelayAligner_Reset(VekDelayAligner* aligner, int reset_compensation) {
  if (!aligner)
    return;
  aligner->near_frames = 0;
  ResampleMixer_Reset(aligner->far_converter);
  VekRingBuffer_Clear(aligner->far_ring);
  VekRingBuffer_Clear(aligner->near_ring);
  VekDelayEstimatorGccPhat_Reset(aligner->gcc_phat, reset_compensation);
  VekDelayEstimatorAfp_Reset(aligner->afp, reset_compensation);
  aligner->min_estimation = kMinEstimation;
  aligner->delay_changed = 0;
  aligner->abnormal = 0;
  if (reset_compensation)
    aligner->compensation = 0;
}

void VekDelayAligner_PushFarend(VekDelayAligner* aligner,
                                const int16_t* pcm,
                                int rate,
                                int channels,
                                int samples) {
  if (!aligner || !pcm || rate < 1 || channels < 1 || channels > 8 ||
      samples < 1 || !Fits(rate, samples))
    return;
  ++aligner->far_pushes;
  const int n =
      ResampleMixer_Process(aligner->far_converter, pcm, rate, channels,
                            samples, kRate, 1, aligner->converted);
  const size_t written =
      VekRingBuffer_WriteAudioData(aligner->far_ring, aligner->converted, n);
  // Until the near end starts, the far end has nothing to align with.
  if (aligner->near_frames == 0)
    VekRingBuffer_MoveReadPointer(aligner->far_ring,
                                  static_cast<ptrdiff_t>(written));
}

// far_out must have room for the near frame's length at 48 kHz, for example 960 samples for 20 ms.
// On rejected arguments or an empty conversion the outputs are left untouched.
void VekDelayAligner_Process(VekDelayAligner* aligner,
                             const int16_t* near,
                             int rate,
                             int channels,
                             int samples,
                             int16_t* far_out,
                             int* out_rate,
                             int* out_channels,
                             int* out_samples) {
  if (!aligner || !near || rate < 1 || channels < 1 || channels > 2 ||
      samples < 1 || !far_out || !out_rate || !out_channels || !out_samples ||
      !Fits(rate, samples))
    return;
  ++aligner->near_frames;
  const int e =
      ResampleCoreEx_Process(aligner->near_converter, near, rate, channels,
                             samples, kRate, 1, aligner->converted);
  // Also protects the divisions by e further down.
  if (e < 1)
    return;
  const size_t written =
      VekRingBuffer_WriteAudioData(aligner->near_ring, aligner->converted, e);
  // Before the first far push there is nothing to compare with, so near samples are skipped and do
  // not pile up for estimation.
  if (aligner->far_pushes == 0)
    VekRingBuffer_MoveReadPointer(aligner->near_ring,
                                  static_cast<ptrdiff_t>(written));

  aligner->delay_changed = 0;
  bool short_estimation = false;
  const size_t near_available =
      VekRingBuffer_AvailableToRead(aligner->near_ring);
  const size_t far_available = VekRingBuffer_AvailableToRead(aligner->far_ring);
  if (near_available >= static_cast<size_t>(aligner->min_estimation) &&
      far_available >= static_cast<size_t>(aligner->min_estimation)) {
    // Both rings give up the same length, which keeps their read positions in step; the alignment
    // below depends on that.
    const int len =
        static_cast<int>(std::min(std::min(near_available, far_available),
                                  static_cast<size_t>(kEstimationSamples)));
    const size_t far_read = VekRingBuffer_ReadAudioData(
        aligner->far_ring, aligner->far_scratch, len);
    const size_t near_read = VekRingBuffer_ReadAudioData(
        aligner->near_ring, aligner->near_scratch, len);
    short_estimation = far_read < static_cast<size_t>(len) ||
                       near_read < static_cast<size_t>(len);
    const int changed =
        aligner->low_power
            ? VekDelayEstimatorAfp_Process(aligner->afp, aligner->far_scratch,
                                           aligner->near_scratch, kRate, 1, len)
            : VekDelayEstimatorGccPhat_Process(
                  aligner->gcc_phat, aligner->far_scratch,
                  aligner->near_scratch, kRate, 1, len);
    if (changed == 1)
      aligner->delay_changed = 1;
  }

  const float delay_ms = VekDelayAligner_GetEstimatedDelayMs(aligner);
  const int r = static_cast<int>(kRate * 0.001f * delay_ms);
  // Rounds the delay down to whole frames and, unless exact compensation is on, takes off one more
  // frame as margin. For 105 ms and e = 480, r is 5040 and r % e is 240, so t is 4320 (90 ms), or
  // 4800 in exact mode.
  const int t =
      std::max(r - (aligner->exact_compensation == 1 ? 0 : e) - r % e, 0);
  const bool suspect = t % e != 0 || r - t < 0 || r - t > kRate / 25;
  const int u = aligner->compensation;
  const int pts = aligner->near_frames * 20;
  // A decrease is taken at once, since too much compensation would deliver far samples later than
  // their echo. An increase must reach 1920 samples (40 ms): from 4320, a t of 5760 is ignored and
  // 6240 is adopted. This keeps small estimate changes from shifting the output.
  if (t < u || t - u >= kRate / 25) {
    aligner->compensation = t;
    aligner->delay_changed = 1;
    VEK_LOG(kVekLogDelayCompensation,
            "[addr=%p] delay compenstate: pts %d ms, compenstated_ms %f -> %f",
            static_cast<void*>(aligner), pts, u * 1000.0 / kRate,
            t * 1000.0 / kRate);
  }

  // Offset, from the shared read position, of the end of the far frame that matches the newest
  // near frame. With 480 unread near samples and a compensation of 960 it is -480, so the frame
  // comes from history.
  const ptrdiff_t a = static_cast<ptrdiff_t>(
                          VekRingBuffer_AvailableToRead(aligner->near_ring)) -
                      aligner->compensation;
  const ptrdiff_t b =
      static_cast<ptrdiff_t>(VekRingBuffer_AvailableToRead(aligner->far_ring));
  ptrdiff_t position = a;
  // The wanted frame would end beyond the newest far sample, so the latest far audio is used
  // instead. The state is raised only with a nonzero compensation, and logged only when it
  // changes.
  if (a > b) {
    if (aligner->compensation >= 1 && aligner->lack_play_data == 0) {
      VEK_LOG(kVekLogFarEndMissing,
              "[addr=%p] delay compensate: pts %d ms, lack play data state "
              "0 -> 1",
              static_cast<void*>(aligner), pts);
      aligner->lack_play_data = 1;
    }
    position = b;
  } else if (aligner->lack_play_data == 1) {
    VEK_LOG(kVekLogFarEndBack,
            "[addr=%p] delay compensate: pts %d ms, lack play data state "
            "1 -> 0",
            static_cast<void*>(aligner), pts);
    aligner->lack_play_data = 0;
  }

  // Read the frame that ends |position| samples after the read position,
  // then put the read position back where it was.
  const size_t before = VekRingBuffer_AvailableToRead(aligner->far_ring);
  const ptrdiff_t moved =
      VekRingBuffer_MoveReadPointer(aligner->far_ring, position - e);
  const size_t read =
      VekRingBuffer_ReadAudioData(aligner->far_ring, far_out, e);
  // Undoes the distance really moved and read, which may be less than requested, so the next
  // estimation still finds its unread far samples.
  VekRingBuffer_MoveReadPointer(aligner->far_ring,
                                -(moved + static_cast<ptrdiff_t>(read)));
  *out_rate = kRate;
  *out_channels = 1;
  *out_samples = e;

  // Collects signs that the returned frame may not line up: a read position not restored, a short
  // read, an implausible remaining delay, or unread far audio that is not a whole number of
  // frames.
  const int abnormal =
      (VekRingBuffer_AvailableToRead(aligner->far_ring) != before ||
       read < static_cast<size_t>(e) || short_estimation || suspect ||
       before % static_cast<size_t>(e) != 0)
          ? 1
          : 0;
  if (abnormal != aligner->abnormal) {
    VEK_LOG(kVekLogAlignmentAbnormal,
            "[addr=%p] delay compenstate: pts %d ms, align play data abnormal "
            "state %d -> %d",
            static_cast<void*>(aligner), pts, aligner->abnormal, abnormal);
    aligner->abnormal = abnormal;
  }
}

// Describes the latest Process call that converted any samples; set by an estimator change or by a
// new compensation.
int VekDelayAligner_GetDelayChanged(const VekDelayAligner* aligner) {
  return aligner ? aligner->delay_changed : 0;
}

float VekDelayAligner_GetEstimatedDelayMs(const VekDelayAligner* aligner) {
  if (!aligner)
    return 0.0f;
  // The fingerprint estimate has a fixed 15 ms taken off and is floored at 0: 60 ms becomes 45, 12
  // ms becomes 0. Process builds the compensation from this corrected value.
  if (aligner->low_power)
    return std::max(
        VekDelayEstimatorAfp_GetDelayMs(aligner->afp) - kFingerprintLatencyMs,
        0.0f);
  return VekDelayEstimatorGccPhat_GetDelayMs(aligner->gcc_phat);
}

float VekDelayAligner_GetEstimateQuality(const VekDelayAligner* aligner) {
  if (!aligner)
    return 0.0f;
  return aligner->low_power
             ? VekDelayEstimatorAfp_GetQuality(aligner->afp)
             : VekDelayEstimatorGccPhat_GetQuality(aligner->gcc_phat);
}

int VekDelayAligner_GetStable(const VekDelayAligner* aligner) {
  if (!aligner)
    return 0;
  return aligner->low_power
             ? VekDelayEstimatorAfp_GetStable(aligner->afp)
             : VekDelayEstimatorGccPhat_GetStable(aligner->gcc_phat);
}

int VekDelayAligner_GetJitter(const VekDelayAligner* aligner) {
  if (!aligner)
    return -13;
  return aligner->low_power
             ? 0
             : VekDelayEstimatorGccPhat_GetJitter(aligner->gcc_phat);
}

int VekDelayAligner_GetCompensation(const VekDelayAligner* aligner) {
  return aligner ? aligner->compensation : 0;
}

int VekDelayAligner_GetExactCompensation(const VekDelayAligner* aligner) {
  return aligner ? aligner->exact_compensation : 0;
}

// Process tests for exactly 1; any other value keeps the extra frame of margin.
void VekDelayAligner_SetExactCompensation(VekDelayAligner* aligner, int on) {
  if (aligner)
    aligner->exact_compensation = on;
}

void VekDelayAligner_SetAmdfAi(VekDelayAligner* aligner, int flag) {
  if (aligner)
    VekDelayEstimatorGccPhat_SetAmdfAi(aligner->gcc_phat, flag);
}

void VekDelayAligner_SeedDelay(VekDelayAligner* aligner, float delay_ms) {
  // The comparison also rejects NaN. In low-power mode the handle passed on is null.
  if (aligner && delay_ms >= 0.0f)
    VekDelayEstimatorGccPhat_Seed(aligner->gcc_phat, delay_ms);
}

int VekDelayAligner_GetLackPlayData(const VekDelayAligner* aligner) {
  return aligner ? aligner->lack_play_data : 0;
}

int VekDelayAligner_GetAbnormal(const VekDelayAligner* aligner) {
  return aligner ? aligner->abnormal : 0;
}
