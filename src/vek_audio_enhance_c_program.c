/* A C11 program over the handle's header: every record of the interface is
 * filled in C, a handle cleans a second of audio, and the mirrors read
 * back what was set. Exit status 0 when all of it holds. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "src/vek_audio_enhance.h"

/* Drives the handle through its plain C interface in the order a caller would: redirect the log,
   create, configure, push and process frames, read back, reset and free. Check records each broken
   expectation here and lets the run go on, so one run can report several; only a missing handle
   ends it early. */
static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

static void Quiet(void* user_data, int32_t level, const char* text) {
  (void)level;
  (void)text;
  /* The user data is main's line counter, so the delegate must be removed before main returns. */
  ++*(int*)user_data;
}

int main(void) {
  int lines = 0;
  const VekLogDelegateConfig log = {&Quiet, &lines};
  VekAudioEnhance_SetConfig(NULL, kVekRequestLogDelegate, &log);
  Check(strlen(VekAudioEnhance_GetVersion()) == 9, "a nine-character version");

  VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
  Check(h != NULL, "a handle");
  if (!h)
    return 1;
  const VekDelayConfig delay = {40.0f, 1.0f};
  const VekAecConfig aec = {1, 1, -1, 0, 0, 0, NULL, NULL, 0};
  const VekAnsConfig ans = {2, 1, NULL, NULL, 0.0f, 0};
  const VekAgcConfig agc = {1, 0, 0.0f};
  /* Starts the classic detector; otherwise the voice probability would stay at -1 and fail the
     range check below. */
  const VekAiVadConfig vad = {0, 2, NULL, NULL};
  const VekAiChannelConfig channel = {-1};
  VekAiFilterObjects filters;
  /* Null entries leave the handle's filters as they are, so this request changes nothing. */
  memset(&filters, 0, sizeof(filters));
  const VekMusicDetectConfig music = {-1, NULL, NULL};
  const VekKwsConfig kws = {-1, NULL, NULL};
  VekAudioEnhance_SetConfig(h, kVekRequestDelay, &delay);
  VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
  VekAudioEnhance_SetConfig(h, kVekRequestAgc, &agc);
  VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
  VekAudioEnhance_SetConfig(h, kVekRequestAiChannel, &channel);
  VekAudioEnhance_SetConfig(h, kVekRequestAiFilters, &filters);
  VekAudioEnhance_SetConfig(h, kVekRequestMusicDetect, &music);
  VekAudioEnhance_SetConfig(h, kVekRequestKws, &kws);

  /* A second of a 440 Hz tone on both ends. */
  int16_t far[320], near[320];
  for (int f = 0; f < 50; ++f) {
    for (int i = 0; i < 320; ++i) {
      /* Time runs on across frames, which keeps the tone free of phase jumps at their borders. */
      const double t = (f * 320 + i) / 16000.0;
      far[i] = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * t));
      near[i] = (int16_t)(far[i] / 4);
    }
    VekAudioEnhance_PushFarend(h, far, 16000, 1, 320);
    VekAudioEnhance_Process(h, near, 16000, 1, 320);
    Check(VekAudioEnhance_LastFrameProcessed(h) == 1, "a 20 ms frame is taken");
  }
  /* At 16000 Hz a frame must hold 16000 / 50 = 320 samples, so 319 turns the flag from 1 back to
     0. */
  VekAudioEnhance_Process(h, near, 16000, 1, 319);
  Check(VekAudioEnhance_LastFrameProcessed(h) == 0,
        "a frame a sample short is refused");

  VekAecConfig aec_back;
  memset(&aec_back, 0, sizeof(aec_back));
  VekAudioEnhance_GetConfig(h, kVekRequestAec, &aec_back);
  Check(aec_back.aec_enable == 1 && aec_back.aec_nlp_level == 1,
        "the echo settings read back");
  /* Starts from values that differ from those set, so a read that wrote nothing would be noticed. */
  VekAgcConfig agc_back = {0, -1, 0.0f};
  VekAudioEnhance_GetConfig(h, kVekRequestAgc, &agc_back);
  Check(agc_back.agc_level == 1 && agc_back.mode == 0,
        "the gain settings read back");
  /* Static because its spectra alone take 2 * 2 * 513 floats, over 8 KB of stack. */
  static VekStatusSnapshot status;
  VekAudioEnhance_GetConfig(h, kVekRequestStatus, &status);
  Check(status.voice_probability >= 0.0f && status.voice_probability <= 1.0f,
        "the classic voice detector ran");
  Check(sizeof(status.near_power[0]) == kVekSnapshotBins * sizeof(float),
        "513 bins a spectrum");

  /* The 1 also clears the delay compensation. */
  VekAudioEnhance_ResetAecAnsState(h, 1);
  VekAudioEnhance_ResetAgcState(h);
  VekAudioEnhance_Free(h);
  Check(lines > 0, "log lines reach the delegate");
  const VekLogDelegateConfig back = {NULL, NULL};
  VekAudioEnhance_SetConfig(NULL, kVekRequestLogDelegate, &back);
  return failures == 0 ? 0 : 1;
}
