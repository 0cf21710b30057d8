/*
 * Converts 16-bit interleaved audio in two layers. The lower one keeps a SpeexDSP resampler whose
 * rates and channel count act as a cache key, and orders its work so that the filter runs on one
 * channel unless both sides are stereo. The upper one chains fold, resample and down-mix, each
 * stage reading the buffer the stage before it filled. Work buffers live in the objects and grow
 * on demand, so a call overwrites what the last one left there, while the resampler's history and
 * the down-mixer's state carry over between calls.
 */
#include "src/common/resample_core_ex.h"

#include <speex/speex_resampler.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/stereo_downmixer.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

// In samples, not frames. A 960-frame stereo fold needs exactly 1920 and fits, but resampling 320
// stereo frames from 16 to 48 kHz asks for 2 x 961 = 1922 and makes the buffer grow once.
constexpr int kInitialCapacity = 1920;
constexpr int kQualityDown = 3;
constexpr int kQualityUp = 0;
constexpr int kMaxMixerChannels = 8;

// Frees and reallocates |*buffer| when |size| samples exceed |*capacity|. On
// failure the buffer is gone and the capacity 0.
bool recreate_buffer_if_needed(int16_t** buffer, int32_t* capacity,
                               int64_t size) {
  // |size| counts samples over all channels. After a failed call the capacity is 0, so the next
  // positive size tries to allocate again.
  if (size <= *capacity)
    return true;
  // Freed before the new allocation, so old contents are lost; callers must fill the buffer after
  // this call, not before.
  free(*buffer);
  *buffer = size <= INT32_MAX
                ? static_cast<int16_t*>(malloc(size * sizeof(int16_t)))
                : nullptr;
  if (!*buffer) {
    *capacity = 0;
    VEK_LOG(kVekLogDiagnostic,
            "ResampleCoreEx: failed to allocate buffer %p, size: %d",
            static_cast<void*>(nullptr), static_cast<int>(size));
    return false;
  }
  *capacity = static_cast<int32_t>(size);
  return true;
}

// Holds the checks both Process functions share. The upper limit on input channels and the output
// channel rule differ between them, so each tests those itself.
bool ValidFormat(const int16_t* in, int in_rate, int in_channels, int frames,
                 int out_rate, const int16_t* out) {
  return in && out && in_rate > 0 && out_rate > 0 && frames > 0 &&
         in_channels > 0;
}

// Frames per channel, with one added for the part the division drops: 441 frames from 44100 to
// 48000 give 480 + 1 = 481. The product is taken in 64 bits because 32 would overflow at 48 kHz
// from about 44740 frames. |in_rate| must already be known to be positive.
int64_t OutputCapacity(int frames, int in_rate, int out_rate) {
  return static_cast<int64_t>(frames) * out_rate / in_rate + 1;
}

}  // namespace

// The two rates and |resampler_channels| describe the live |resampler| and are all 0 while there
// is none. |scratch| holds mono samples only, either before or after resampling.
struct ResampleCoreEx {
  int32_t in_rate;
  int32_t out_rate;
  int32_t resampler_channels;
  int32_t scratch_capacity;
  int16_t* scratch;
  SpeexResamplerState* resampler;
};

ResampleCoreEx* ResampleCoreEx_Create() {
  ResampleCoreEx* core =
      static_cast<ResampleCoreEx*>(calloc(1, sizeof(ResampleCoreEx)));
  if (!core)
    return nullptr;
  core->scratch =
      static_cast<int16_t*>(calloc(kInitialCapacity, sizeof(int16_t)));
  if (!core->scratch) {
    free(core);
    return nullptr;
  }
  core->scratch_capacity = kInitialCapacity;
  return core;
}

void ResampleCoreEx_Free(ResampleCoreEx* core) {
  if (!core)
    return;
  if (core->resampler)
    speex_resampler_destroy(core->resampler);
  free(core->scratch);
  free(core);
}

namespace {

// Makes sure the resampler converts |in_rate| to |out_rate| over |channels|.
bool PrepareResampler(ResampleCoreEx* core, int in_rate, int out_rate,
                      int channels) {
  // A match on all three values keeps the filter history, which is what lets consecutive frames
  // join without a break.
  if (core->resampler && core->in_rate == in_rate &&
      core->out_rate == out_rate && core->resampler_channels == channels) {
    return true;
  }
  // Any change of format drops the old history, so switching away and back starts again from an
  // empty filter.
  if (core->resampler)
    speex_resampler_destroy(core->resampler);
  int error = 0;
  core->resampler = speex_resampler_init(
      static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
      static_cast<spx_uint32_t>(out_rate),
      out_rate < in_rate ? kQualityDown : kQualityUp, &error);
  // The pointer is null here, and clearing the key with it keeps the two in step; the next call
  // tries to create the resampler anew.
  if (!core->resampler) {
    core->in_rate = core->out_rate = core->resampler_channels = 0;
    return false;
  }
  core->in_rate = in_rate;
  core->out_rate = out_rate;
  core->resampler_channels = channels;
  return true;
}

// SpeexDSP takes both lengths per channel and overwrites them with the frames it consumed and
// produced. |out_length| therefore goes in as the room available and comes out as the result.
int Resample(ResampleCoreEx* core, const int16_t* in, int frames,
             int16_t* out, int64_t capacity) {
  spx_uint32_t in_length = static_cast<spx_uint32_t>(frames);
  spx_uint32_t out_length = static_cast<spx_uint32_t>(capacity);
  speex_resampler_process_interleaved_int(core->resampler, in, &in_length, out,
                                          &out_length);
  return static_cast<int>(out_length);
}

}  // namespace

void ResampleCoreEx_Reset(ResampleCoreEx* core) {
  if (!core || !core->resampler)
    return;
  speex_resampler_reset_mem(core->resampler);
}

int ResampleCoreEx_Process(ResampleCoreEx* core, const int16_t* in,
                           int in_rate, int in_channels, int frames,
                           int out_rate, int out_channels, int16_t* out) {
  if (!core || !ValidFormat(in, in_rate, in_channels, frames, out_rate, out) ||
      in_channels > 2 || out_channels < 1 || out_channels > 2) {
    return 0;
  }
  // Returns before the resampler is touched, so its history stays as the last rate-changing call
  // left it.
  if (in_rate == out_rate) {
    if (in_channels == out_channels)
      memcpy(out, in, static_cast<size_t>(frames) * in_channels * sizeof(int16_t));
    else if (in_channels == 1)
      VekMath_MonoToStereo(out, in, frames);
    else
      VekMath_StereoToMono(out, in, frames);
    return frames;
  }

  // Two channels are filtered only for stereo to stereo. The other combinations need a single
  // pass, since mono input or output carries just one signal.
  const int channels = in_channels == 2 && out_channels == 2 ? 2 : 1;
  if (!PrepareResampler(core, in_rate, out_rate, channels))
    return 0;
  const int64_t capacity = OutputCapacity(frames, in_rate, out_rate);

  if (in_channels == 2 && out_channels == 1) {
    // Averaging comes before the filter, so scratch is sized by input frames: 960 for a 20 ms
    // frame at 48 kHz.
    if (!recreate_buffer_if_needed(&core->scratch, &core->scratch_capacity,
                                   frames)) {
      return 0;
    }
    VekMath_StereoToMono(core->scratch, in, frames);
    return Resample(core, core->scratch, frames, out, capacity);
  }
  if (in_channels == 1 && out_channels == 2) {
    // Here scratch receives the resampler's output, so it is sized by |capacity| and not by
    // |frames|: 320 frames from 16 to 48 kHz need 961 samples.
    if (!recreate_buffer_if_needed(&core->scratch, &core->scratch_capacity,
                                   capacity)) {
      return 0;
    }
    const int produced = Resample(core, in, frames, core->scratch, capacity);
    VekMath_MonoToStereo(out, core->scratch, produced);
    return produced;
  }
  return Resample(core, in, frames, out, capacity);
}

// |fold| and |resample| are separate because one call may read the first while writing the second.
// Both capacities count samples, not frames.
struct ResampleMixer {
  ResampleCoreEx* core;
  StereoDownmixer* downmixer;
  int32_t fold_capacity;
  int16_t* fold;
  int32_t resample_capacity;
  int16_t* resample;
};

namespace {

// 1 / sqrt(2), a gain of about -3 dB.
constexpr float kW = 0.70710677f;
// Surround fold weights by input channel count (index channels - 3).
constexpr float kFoldLeft[6][kMaxMixerChannels] = {
    {1, 0, kW},
    {1, 0, kW, 0.5f},
    {1, 0, kW, 0, 0.5f},
    {1, 0, kW, 0, kW, 0},
    {1, 0, kW, 0, 0.5f, kW, 0},
    {1, 0, kW, 0, kW, 0, kW, 0},
};
// Columns are input channels, and entries left out of a row are zero. With five or more channels,
// channel 3 has weight 0 in both tables and is dropped; with four it goes to both sides at 0.5.
constexpr float kFoldRight[6][kMaxMixerChannels] = {
    {0, 1, kW},
    {0, 1, kW, 0.5f},
    {0, 1, kW, 0, 0.5f},
    {0, 1, kW, 0, 0, kW},
    {0, 1, kW, 0, 0.5f, 0, kW},
    {0, 1, kW, 0, 0, kW, 0, kW},
};

// Limits come first because converting an out-of-range float to int16_t is undefined. In range the
// fraction is dropped toward zero: 8786.8 gives 8786 and -3.9 gives -3.
int16_t ClampTruncate(float v) {
  if (v >= 32767.0f)
    return 32767;
  if (v <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(v);
}

// |channels| must be 3 to 8, since it picks the table row as channels - 3.
void FoldToStereo(const int16_t* in, int channels, int frames, int16_t* out) {
  const float* left = kFoldLeft[channels - 3];
  const float* right = kFoldRight[channels - 3];
  float left_total = 0.0f, right_total = 0.0f;
  for (int k = 0; k < channels; ++k) {
    left_total += left[k] < 0 ? -left[k] : left[k];
    right_total += right[k] < 0 ? -right[k] : right[k];
  }
  // One divisor serves both sides, which keeps the left-right balance. With six channels each side
  // sums to 1 + 0.7071 + 0.7071 = 2.4142, so 30000 on channel 2 alone becomes 30000 x 0.7071 /
  // 2.4142 = 8786.
  const float largest = left_total > right_total ? left_total : right_total;
  const float unity = largest > 1.0f ? 1.0f / largest : 1.0f;
  for (int i = 0; i < frames; ++i) {
    const int16_t* x = in + i * channels;
    float l = 0.0f, r = 0.0f;
    for (int k = 0; k < channels; ++k) {
      l += left[k] * x[k];
      r += right[k] * x[k];
    }
    out[2 * i] = ClampTruncate(unity * l);
    out[2 * i + 1] = ClampTruncate(unity * r);
  }
}

}  // namespace

ResampleMixer* ResampleMixer_Create() {
  ResampleMixer* mixer =
      static_cast<ResampleMixer*>(calloc(1, sizeof(ResampleMixer)));
  if (!mixer)
    return nullptr;
  mixer->core = ResampleCoreEx_Create();
  mixer->downmixer = StereoDownmixer_Create();
  mixer->fold =
      static_cast<int16_t*>(calloc(kInitialCapacity, sizeof(int16_t)));
  mixer->resample =
      static_cast<int16_t*>(calloc(kInitialCapacity, sizeof(int16_t)));
  if (!mixer->core || !mixer->downmixer || !mixer->fold || !mixer->resample) {
    // Free copes with a partly built mixer: calloc zeroed the struct, and the calls made there all
    // accept null.
    ResampleMixer_Free(mixer);
    return nullptr;
  }
  mixer->fold_capacity = kInitialCapacity;
  mixer->resample_capacity = kInitialCapacity;
  return mixer;
}

void ResampleMixer_Free(ResampleMixer* mixer) {
  if (!mixer)
    return;
  ResampleCoreEx_Free(mixer->core);
  StereoDownmixer_Free(mixer->downmixer);
  free(mixer->fold);
  free(mixer->resample);
  free(mixer);
}

void ResampleMixer_Reset(ResampleMixer* mixer) {
  if (mixer)
    StereoDownmixer_Reset(mixer->downmixer);
}

int ResampleMixer_Process(ResampleMixer* mixer, const int16_t* in, int in_rate,
                          int in_channels, int frames, int out_rate,
                          int out_channels, int16_t* out) {
  // Mono input with stereo output is refused here, although ResampleCoreEx_Process would accept
  // it.
  if (!mixer || !ValidFormat(in, in_rate, in_channels, frames, out_rate, out) ||
      in_channels > kMaxMixerChannels ||
      !(out_channels == 1 || (out_channels == 2 && in_channels >= 2))) {
    return 0;
  }
  if (in_rate == out_rate && in_channels == out_channels) {
    memcpy(out, in, static_cast<size_t>(frames) * in_channels * sizeof(int16_t));
    return frames;
  }

  const int16_t* source = in;
  int channels = in_channels;
  if (in_channels > 2) {
    if (!recreate_buffer_if_needed(&mixer->fold, &mixer->fold_capacity,
                                   static_cast<int64_t>(frames) * 2)) {
      return 0;
    }
    FoldToStereo(in, in_channels, frames, mixer->fold);
    source = mixer->fold;
    channels = 2;
  }

  // |channels| is now 1 or 2 and is the same on both sides of the resampler, so the core's own
  // scratch buffer is not used on this path.
  if (in_rate != out_rate) {
    // Room for every frame the resampler may produce on every channel.
    const int64_t size =
        channels * OutputCapacity(frames, in_rate, out_rate);
    if (!recreate_buffer_if_needed(&mixer->resample,
                                   &mixer->resample_capacity, size)) {
      return 0;
    }
    // |frames| becomes the count produced. If the resampler could not be made it is 0, and both
    // exits below then return 0.
    frames = ResampleCoreEx_Process(mixer->core, source, in_rate, channels,
                                    frames, out_rate, channels,
                                    mixer->resample);
    source = mixer->resample;
  }

  // Down-mixing follows resampling, so the frame limit and the phase analysis of the down-mixer
  // apply at the output rate.
  if (channels == 2 && out_channels == 1) {
    return StereoDownmixer_Process(mixer->downmixer, source, 2, frames, 1,
                                   out);
  }
  // |channels| equals |out_channels| here: stereo to mono has just returned, and mono to stereo
  // was refused at the top.
  memcpy(out, source, static_cast<size_t>(frames) * out_channels * sizeof(int16_t));
  return frames;
}
