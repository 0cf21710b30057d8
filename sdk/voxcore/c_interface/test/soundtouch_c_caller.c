/*
 * Drives the pitch/tempo C interface in two ways: once with NULL for the instance, storing what
 * the value-returning calls answer, and once as a full create, configure, feed, flush, drain and
 * destroy cycle on stereo audio.
 */
#include "sdk/voxcore/c_interface/test/soundtouch_c_caller.h"

#include <stddef.h>

#include "sdk/voxcore/include/zr_soundtouch.h"

void SoundtouchCallWithNull(struct SoundtouchNullResults* r) {
  /* Room for the two stereo frames that the put and receive calls name. */
  float samples[4] = {0};
  int any = 0;
  r->create_null_out = createSoundtouchInst(NULL);
  r->destroy = destroySoundtouchInst(NULL);
  soundtouchSetRate(NULL, 1.5f);
  soundtouchSetTempo(NULL, 1.5f);
  soundtouchSetRateChange(NULL, 10.0f);
  soundtouchSetTempoChange(NULL, 10.0f);
  soundtouchSetPitch(NULL, 2.0f);
  soundtouchSetPitchOctaves(NULL, 1.0f);
  soundtouchSetPitchSemiTonesByInt(NULL, 12);
  soundtouchSetPitchSemiTonesByFloat(NULL, 12.0f);
  soundtouchSetChannels(NULL, 2);
  soundtouchSetSampleRate(NULL, 48000);
  soundtouchflush(NULL);
  soundtouchclear(NULL);
  r->put = soundtouchputSamples(NULL, samples, 2);
  r->set_setting = soundtouchsetSetting(NULL, 0, 1);
  r->get_setting = soundtouchgetSetting(NULL, 0);
  r->unprocessed = soundtouchnumUnprocessedSamples(NULL);
  r->received_from_buf = soundtouchreceiveSamplesFromBuf(NULL, samples, 2);
  r->received = soundtouchreceiveSamples(NULL, 2);
  r->samples = soundtouchnumSamples(NULL);
  r->is_empty = soundtouchisEmpty(NULL);
  r->channel_null = soundtouchgetTransposerBaseChannel(NULL);
  /* A non-null pointer that no create call returned, to set beside the NULL answer. */
  r->channel_any = soundtouchgetTransposerBaseChannel(&any);
  r->sderror_null = soundtouchgetTransposerBaseSderror(NULL);
  r->sderror_any = soundtouchgetTransposerBaseSderror(&any);
}

int SoundtouchShiftStereo(const float* in, unsigned frames, int semitones,
                          unsigned chunk, float* out, unsigned room) {
  void* st = NULL;
  unsigned got = 0;
  unsigned n;
  unsigned at;
  if (createSoundtouchInst(&st) != 0)
    return -1;
  soundtouchSetSampleRate(st, 48000);
  soundtouchSetChannels(st, 2);
  soundtouchSetPitchSemiTonesByInt(st, semitones);
  /* |chunk| must be above 0, or the loop never advances. 1000 frames in chunks of 480 go in as
     480, 480 and 40; offsets double because left and right interleave. */
  for (at = 0; at < frames; at += chunk) {
    n = frames - at < chunk ? frames - at : chunk;
    soundtouchputSamples(st, in + 2 * at, n);
  }
  soundtouchflush(st);
  /* Stops when |out| is full or a call yields nothing; frames beyond |room| are dropped with the
     instance. */
  while (got < room) {
    n = room - got < chunk ? room - got : chunk;
    n = soundtouchreceiveSamplesFromBuf(st, out + 2 * got, n);
    if (n == 0)
      break;
    got += n;
  }
  destroySoundtouchInst(st);
  return (int)got;
}
