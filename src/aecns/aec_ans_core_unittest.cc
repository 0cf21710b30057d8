// The echo and noise core end to end on echo scenes, and its frame logic:
// bands at 48 kHz, convergence mute windows, delay changes and jitter, the
// far-end ring that follows the filter delay, whole frames at every rate.
#include "src/aecns/aec_ans_core.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/allocation_counter.h"
#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"

namespace {

// The post-filter's overlap at 16 kHz: 512 - 320 samples.
constexpr size_t kLatency16k = 192;

struct CoreDeleter {
  void operator()(VekAecAnsCore* core) const { VekAecAnsCore_Free(core); }
};
using CorePtr = std::unique_ptr<VekAecAnsCore, CoreDeleter>;

CorePtr MakeCore(int use_32k, int type, int nlp, int ns) {
  CorePtr core(VekAecAnsCore_Create(use_32k, type));
  if (core) {
    VekAecAnsCore_SetAecEnabled(core.get(), nlp >= 0);
    VekAecAnsCore_SetNlpLevel(core.get(), nlp);
    VekAecAnsCore_SetNsLevel(core.get(), ns);
  }
  return core;
}

// Runs whole scenes through the core as the library's handle does: the frame
// counter first, the far end as its own frame at the same rate.
std::vector<int16_t> RunCore(VekAecAnsCore* core, const std::vector<int16_t>& near,
                             const std::vector<int16_t>& far, int rate) {
  const int frame = rate / 50;
  std::vector<int16_t> out(near.size(), 0);
  for (size_t at = 0; at + frame <= near.size(); at += frame) {
    VekAecAnsCore_CountFrame(core);
    VekAecAnsCore_Process(core, &near[at], rate, 1, frame, &far[at], rate, 1, frame,
                          &out[at]);
  }
  return out;
}

class AecAnsCoreSceneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EspeakAvailable())
      GTEST_SKIP() << "espeak-ng is not installed";
  }
  VekLogCapture log_;  // keeps the per-frame AI holder lines off the output
};

TEST_F(AecAnsCoreSceneTest, FarOnlyEchoIsRemovedByEveryFilterType) {
  EchoSceneSettings settings;
  settings.segments = {{kFarOnly, 8.0}};
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    CorePtr core = MakeCore(0, type, 1, 2);
    ASSERT_NE(nullptr, core);
    const std::vector<int16_t> out = RunCore(core.get(), scene.near, scene.far, 16000);
    const double erle = ErleDb(scene.near, out, scene.Range(kFarOnly, 3.0), kLatency16k);
    printf("filter type %d: ERLE %.1f dB after 3 s\n", type, erle);
    EXPECT_GE(erle, 30.0);
  }
}

}  // namespace
