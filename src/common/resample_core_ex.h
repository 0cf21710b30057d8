// Rate and channel conversion of interleaved 16-bit PCM.
//
// ResampleCoreEx converts between rates with a SpeexDSP resampler and
// between one and two channels. The resampler is made on the first call that
// needs it and kept while the rates and its channel count stay the same, so
// its filter state carries from frame to frame.
//
//   ResampleCoreEx* core = ResampleCoreEx_Create();
//   int16_t out[2 * 321];
//   ResampleCoreEx_Process(core, in, 48000, 2, 960, 16000, 1, out);  // ~320
//   ResampleCoreEx_Free(core);
//
// ResampleMixer is the far-end input stage of the delay aligner: it folds up
// to eight channels to stereo with fixed surround weights, resamples, and
// down-mixes stereo to mono with a StereoDownmixer when mono is wanted.
//
// Output capacity: |out| must hold out_channels x (frames x output rate /
// input rate + 1) samples (integer division). Both Process calls return the
// frames written per channel, 0 for arguments they refuse (null pointers,
// non-positive rates or frames, channel counts out of range). Rates are in
// Hz; frames are 20 ms at the callers' rates (160 to 1920 per channel).
//
// Threads: each object belongs to one stage and is used on its thread.
// Buffers grow only when a call needs more than any earlier one.
#ifndef SRC_COMMON_RESAMPLE_CORE_EX_H_
#define SRC_COMMON_RESAMPLE_CORE_EX_H_

#include <stdint.h>

struct ResampleCoreEx;
struct ResampleMixer;

// Null when an allocation fails.
ResampleCoreEx* ResampleCoreEx_Create();
void ResampleCoreEx_Free(ResampleCoreEx* core);
// Clears the resampler's history, keeping the resampler (no allocation), so
// that the same frames convert as from a new one.
void ResampleCoreEx_Reset(ResampleCoreEx* core);
// Channels are 1 or 2. Equal rates copy, duplicate mono into both channels
// or average stereo ((L + R) / 2, truncated) and return |frames|. Different
// rates resample: SpeexDSP quality 3 when the rate falls, 0 when it rises.
int ResampleCoreEx_Process(ResampleCoreEx* core, const int16_t* in,
                           int in_rate, int in_channels, int frames,
                           int out_rate, int out_channels, int16_t* out);

// Null when an allocation fails; nothing is left allocated.
ResampleMixer* ResampleMixer_Create();
void ResampleMixer_Free(ResampleMixer* mixer);
// Resets the down-mixer; the resampler keeps its state.
void ResampleMixer_Reset(ResampleMixer* mixer);
// |in_channels| 1 to 8 (3 to 8 folded to stereo first); |out_channels| 1, or
// 2 when the input has two or more channels.
int ResampleMixer_Process(ResampleMixer* mixer, const int16_t* in, int in_rate,
                          int in_channels, int frames, int out_rate,
                          int out_channels, int16_t* out);

#endif  // SRC_COMMON_RESAMPLE_CORE_EX_H_
