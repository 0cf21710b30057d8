/*
 * The pitch/tempo interface: plain C functions over a SoundTouch engine,
 * for applications that change the pitch, tempo or rate of their own
 * 32-bit float audio (-1.0 .. 1.0).
 *
 *   void* st = NULL;
 *   createSoundtouchInst(&st);                    // 0
 *   soundtouchSetSampleRate(st, 48000);
 *   soundtouchSetChannels(st, 2);
 *   soundtouchSetPitchSemiTonesByInt(st, 12);     // one octave up
 *   soundtouchputSamples(st, in, 480);            // 480 sample frames
 *   unsigned n = soundtouchreceiveSamplesFromBuf(st, out, 480);
 *   destroySoundtouchInst(st);
 *
 * Counts of soundtouchputSamples and the receive functions are sample
 * frames (one value per channel each). Samples pass through a 16-bit
 * buffer of the instance: value x 32768, rounded half away from zero and
 * limited to -32768..32767, on the way in; value / 32768 on the way out.
 * A call moving more than 1920 values is split into several engine calls.
 * A NULL instance makes a function do nothing and return the value its
 * comment gives.
 *
 * Threading: one instance is used by one thread at a time; different
 * instances may be used on different threads. putSamples and
 * receiveSamplesFromBuf take a process-wide lock for their conversions.
 */
#ifndef SDK_VOXCORE_INCLUDE_ZR_SOUNDTOUCH_H_
#define SDK_VOXCORE_INCLUDE_ZR_SOUNDTOUCH_H_

#include "zr_voxcore_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes an instance into *inst: 0, or -1 (nothing made) for a NULL inst. */
ZR_VOXCORE_EXPORT int createSoundtouchInst(void** inst);
/* Destroys it: 0, or -1 for NULL. The handle is invalid afterwards. */
ZR_VOXCORE_EXPORT int destroySoundtouchInst(void* inst);

/* Playback rate (pitch and tempo together); 1.0 unchanged. */
ZR_VOXCORE_EXPORT void soundtouchSetRate(void* inst, float rate);
/* Tempo without pitch; 1.0 unchanged. */
ZR_VOXCORE_EXPORT void soundtouchSetTempo(void* inst, float tempo);
/* Rate = 1 + percent / 100. */
ZR_VOXCORE_EXPORT void soundtouchSetRateChange(void* inst, float percent);
/* Tempo = 1 + percent / 100. */
ZR_VOXCORE_EXPORT void soundtouchSetTempoChange(void* inst, float percent);
/* Pitch as a factor; 1.0 unchanged. */
ZR_VOXCORE_EXPORT void soundtouchSetPitch(void* inst, float pitch);
ZR_VOXCORE_EXPORT void soundtouchSetPitchOctaves(void* inst, float octaves);
/* Pitch in semitones (12 = one octave up). */
ZR_VOXCORE_EXPORT void soundtouchSetPitchSemiTonesByInt(void* inst,
                                                        int semitones);
ZR_VOXCORE_EXPORT void soundtouchSetPitchSemiTonesByFloat(void* inst,
                                                          float semitones);
/* 1..16 channels (others are ignored). */
ZR_VOXCORE_EXPORT void soundtouchSetChannels(void* inst, unsigned channels);
ZR_VOXCORE_EXPORT void soundtouchSetSampleRate(void* inst, unsigned rate);
/* Makes the samples still inside the engine available. */
ZR_VOXCORE_EXPORT void soundtouchflush(void* inst);
/* Feeds |count| sample frames of |samples|; 0. */
ZR_VOXCORE_EXPORT int soundtouchputSamples(void* inst,
                                           const float* samples,
                                           unsigned count);
/* Drops every sample inside. */
ZR_VOXCORE_EXPORT void soundtouchclear(void* inst);
/* SoundTouch's setting ids (0 anti-alias filter, 1 its length, 2 quick
 * seek, 3 sequence ms, 4 seek window ms, 5 overlap ms): non-zero when the
 * id is known; 0 for NULL. */
ZR_VOXCORE_EXPORT int soundtouchsetSetting(void* inst, int setting, int value);
/* The setting's value; -1 for NULL. */
ZR_VOXCORE_EXPORT int soundtouchgetSetting(void* inst, int setting);
/* Sample frames not yet processed; 0 for NULL. */
ZR_VOXCORE_EXPORT unsigned soundtouchnumUnprocessedSamples(void* inst);
/* Receives up to |max| sample frames into |output|; the count received,
 * 0 for NULL. */
ZR_VOXCORE_EXPORT unsigned soundtouchreceiveSamplesFromBuf(void* inst,
                                                           float* output,
                                                           unsigned max);
/* Drops up to |max| processed sample frames; the count dropped, 0 for
 * NULL. */
ZR_VOXCORE_EXPORT unsigned soundtouchreceiveSamples(void* inst, unsigned max);
/* Processed sample frames ready; 0 for NULL. */
ZR_VOXCORE_EXPORT unsigned soundtouchnumSamples(void* inst);
/* Non-zero when nothing is ready; 1 for NULL. */
ZR_VOXCORE_EXPORT int soundtouchisEmpty(void* inst);
/* 1 for a non-NULL pointer, -1 for NULL. */
ZR_VOXCORE_EXPORT int soundtouchgetTransposerBaseChannel(void* any);
/* 0 for a non-NULL pointer, -1 for NULL. */
ZR_VOXCORE_EXPORT int soundtouchgetTransposerBaseSderror(void* any);

#ifdef __cplusplus
}
#endif

#endif /* SDK_VOXCORE_INCLUDE_ZR_SOUNDTOUCH_H_ */
