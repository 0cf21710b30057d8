// A recording stand-in for the library's VekAudioEnhance_* routines, linked
// into the wrapper's unit tests instead of the library. Every request is
// recorded with its record copied (paths as strings); GetConfig answers from
// what the test scripts. Request 300 installs the log delegate as the
// library does, and request 303's objects are owned (replaced, freed) as the
// library's holders own them.
//
//   FakeAudioEnhance& fake = FakeAudioEnhance::Get();
//   fake.Clear();
//   ... drive a VekWrapper ...
//   EXPECT_EQ(101, fake.requests.back().request);
//
// Single-threaded; one fake per process.
#ifndef VEK_WRAPPER_TEST_FAKE_AUDIO_ENHANCE_H_
#define VEK_WRAPPER_TEST_FAKE_AUDIO_ENHANCE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "src/vek_audio_enhance.h"

struct FakeRequest {
  int request = 0;
  bool with_handle = false;
  VekDelayConfig delay = {};
  VekAecConfig aec = {};
  VekAnsConfig ans = {};
  VekAgcConfig agc = {};
  VekLogDelegateConfig log = {};
  VekAiVadConfig vad = {};
  VekAiChannelConfig channel = {};
  VekAiFilterObjects objects = {};
  VekMusicDetectConfig music = {};
  VekKwsConfig kws = {};
  // Copies of the record's paths ("<null>" for a null pointer).
  std::string proto, model;
};

struct FakeAudioEnhance {
  static FakeAudioEnhance& Get();
  // Forgets the record and the script (not the live handles).
  void Clear();
  // Requests other than 302, which the wrapper sends every frame.
  std::vector<FakeRequest> Config() const;
  // Requests of one number.
  std::vector<FakeRequest> Of(int request) const;

  // Script.
  bool fail_create = false;
  VekStatusSnapshot snapshot = {};
  VekDelayConfig delay = {0.0f, 0.0f};
  // Run inside each Process (log lines, clock steps, snapshot changes).
  std::function<void()> on_process;
  // What VekAudioEnhance_GetInferenceFailures answers.
  uint32_t inference_failures = 0;

  // Record.
  std::vector<FakeRequest> requests;
  int creates = 0, frees = 0, processes = 0, farends = 0, resets = 0;
  int last_reset_flag = 0;
  int live_filters = 0;
  VekAecConfig applied_aec = {};
  VekAnsConfig applied_ans = {};
  VekAgcConfig applied_agc = {};
};

#endif  // VEK_WRAPPER_TEST_FAKE_AUDIO_ENHANCE_H_
