/*
 * Checks both voiceprint processors against an engine whose speaker similarities come from a
 * script, so target and non-target stretches fall at known stream times. The test sets
 * similarities in the shared script, frames or direct engine calls make the engine judge them, and
 * the assertions look at the resulting audio, labels, kept text or log lines. The realtime tests
 * cover delay and muting; the timeline tests cover label dating, pruning and word filtering. Both
 * processors are expected to date decisions 600 ms before the incoming frame.
 */
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/voiceprint_denoise/test/scripted_embedder.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::EmbedderScript;
using test::ScriptedEmbedder;

// An engine over the scripted embedder; |ready| delivers the model, and a
// voiceprint file then makes its decisions follow the script.
std::shared_ptr<SpeakerVerificationEngine> MakeEngine(
    std::shared_ptr<EmbedderScript> script,
    bool ready) {
  SpeakerVerificationEngine::Settings settings;
  std::shared_ptr<std::weak_ptr<ModelFileObserver>> observer =
      std::make_shared<std::weak_ptr<ModelFileObserver>>();
  // The request only stores the observer. The test itself reports the model through
  // OnModelFileCompleted below, so nothing arrives unless |ready| asks for it.
  settings.request_model = [observer](std::weak_ptr<ModelFileObserver> o) {
    *observer = o;
  };
  settings.embedder = std::make_unique<ScriptedEmbedder>(script);
  settings.dumping_enabled = [] { return false; };
  // With voice detection off, a decision depends on the scripted similarity and not on whether a
  // synthetic ramp or a block of zeros passes for speech.
  settings.use_vad = false;
  auto engine = SpeakerVerificationEngine::Create(std::move(settings));
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = "/x/me.wav";
  engine->SetConfig(config);
  // When |ready| is false the engine stays without a model and keeps its fail-open decision,
  // target, whatever the script holds.
  if (ready) {
    engine->OnModelFileCompleted(42, true, false, base::FilePath("/m"), "1");
  }
  return engine;
}

// 20 ms at |rate| with |channels| channels; sample j of frame |index| of a
// ramp that never repeats within the test.
AudioFrame RampFrame(int32_t rate, int32_t channels, int index) {
  // Samples per channel in 20 ms: 960 at 48 kHz, 320 at 16 kHz.
  const int32_t n = rate / 50;
  std::vector<int16_t> pcm(static_cast<size_t>(n * channels));
  for (int32_t j = 0; j < n; ++j) {
    // All channels carry the same value. The modulo keeps it within int16 and the +1 keeps it from
    // being 0, so a zero sample in a test can only come from the delay line's initial silence or
    // from muting.
    for (int32_t c = 0; c < channels; ++c)
      pcm[j * channels + c] = static_cast<int16_t>((index * n + j) % 30000 + 1);
  }
  AudioFrame frame;
  frame.SetData(pcm.data(), pcm.size() * 2);
  frame.set_sample_rate(rate);
  frame.set_channels(channels);
  return frame;
}

// Clears the log filter's memory before each test, so that the exact log counts below don't depend
// on what earlier tests logged. The script is shared with the engine's embedder, which lets a test
// change similarities after the engine is built; it does so under the script's mutex.
class VoiceprintProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
  std::shared_ptr<EmbedderScript> script_ = std::make_shared<EmbedderScript>();
};

TEST_F(VoiceprintProcessorTest, RealtimeDelaysBySixHundredMilliseconds) {
  // No model: fail-open, every frame passes, delayed.
  auto processor = std::make_shared<VoiceprintDenoiseRealtimeProcessor>(
      MakeEngine(script_, false));
  EXPECT_FALSE(processor->NeedsWordInfo());
  processor->StartDetection();
  constexpr int kDelayFrames = 30;  // 600 ms of 20 ms frames
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    AudioFrame frame = RampFrame(48000, 2, i);
    processor->Process(&frame, i * 20);
    // 600 ms at 48 kHz is 28800 samples per channel; times 2 channels and 2 bytes gives 115200.
    // The line is sized on the first frame, hence the check at i == 0.
    if (i == 0)
      EXPECT_EQ(processor->delay_line_bytes(), 115200u);
    const int16_t* pcm = frame.data();
    const size_t n = frame.size() / 2;
    if (i < kDelayFrames) {
      EXPECT_TRUE(std::all_of(pcm, pcm + n, [](int16_t s) { return s == 0; }));
    } else {
      // Frame 30 must come out as frame 0, frame 39 as frame 9.
      const AudioFrame expected = RampFrame(48000, 2, i - kDelayFrames);
      EXPECT_TRUE(std::equal(pcm, pcm + n, expected.data()));
    }
  }
  // A new channel count rebuilds a silent line.
  AudioFrame mono = RampFrame(48000, 1, 50);
  processor->Process(&mono, 1000);
  // Half the stereo size: 28800 samples of 2 bytes. The silence checked next shows that no stereo
  // audio left in the old line leaks into the new format.
  EXPECT_EQ(processor->delay_line_bytes(), 57600u);
  EXPECT_TRUE(std::all_of(mono.data(), mono.data() + mono.size() / 2,
                          [](int16_t s) { return s == 0; }));
  std::string out;
  // An absent word list must not matter here: the realtime processor has already gated the audio,
  // so the text passes whole.
  EXPECT_TRUE(processor->FilterText("", 0, 100, 0, true, "keep me", &out));
  EXPECT_EQ(out, "keep me");
}

TEST_F(VoiceprintProcessorTest, RealtimeMutesNonTargetSpeech) {
  auto processor = std::make_shared<VoiceprintDenoiseRealtimeProcessor>(
      MakeEngine(script_, true));
  processor->StartDetection();
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->similarities = {0.1f};
  }
  nuvela::test::LogCapture log;
  for (int i = 0; i < 60; ++i) {
    AudioFrame frame = RampFrame(16000, 1, i);
    processor->Process(&frame, i * 20);
    // The first 30 frames would be zeros from the delay alone, so the muted flag is what proves
    // the gating there; from frame 30 on, the zero samples prove it too.
    EXPECT_TRUE(frame.muted()) << i;
    EXPECT_TRUE(std::all_of(frame.data(), frame.data() + frame.size() / 2,
                            [](int16_t s) { return s == 0; }));
  }
  // The first frame, at 0 ms, is dated 0 - 600 = -600. The processor starts out assuming a target,
  // so the first judgement is a switch; the 59 frames after it keep the same side and must log
  // nothing.
  EXPECT_EQ(log.Count("Realtime switch at out_t=-600ms -> is_target=0"), 1);
  // Not running: frames pass untouched.
  processor->StopDetection();
  AudioFrame frame = RampFrame(16000, 1, 3);
  processor->Process(&frame, 0);
  EXPECT_FALSE(frame.muted());
  // Sample 0 of frame 3 is 3 * 320 + 1 = 961; getting it back at once shows that a stopped
  // processor neither delays nor mutes.
  EXPECT_EQ(frame.data()[0], RampFrame(16000, 1, 3).data()[0]);
}

TEST_F(VoiceprintProcessorTest, TimelineLabelsStartAtZeroAndArePruned) {
  auto engine = MakeEngine(script_, false);
  VoiceprintDenoiseTimelineProcessor timeline(engine);
  EXPECT_TRUE(timeline.NeedsWordInfo());
  timeline.StartDetection();
  AudioFrame frame = RampFrame(48000, 2, 0);
  timeline.Process(&frame, 5000);
  std::deque<VoiceprintDenoiseTimelineProcessor::Label> labels =
      timeline.labels();
  ASSERT_EQ(labels.size(), 1u);
  // The first label reaches back to 0 although the first frame arrives at 5000 ms, so words spoken
  // before any decision still fall in a range.
  EXPECT_EQ(labels[0].start_ms, 0);
  EXPECT_EQ(labels[0].end_ms, 5000 - 600);
  EXPECT_TRUE(labels[0].is_target);
  // The frame itself is not changed.
  EXPECT_EQ(frame.data()[0], RampFrame(48000, 2, 0).data()[0]);
  // 200 s of labels, switching side every 30 s: only ~120 s stay.
  VoiceprintDenoiseTimelineProcessor lines(MakeEngine(script_, true));
  lines.StartDetection();
  {
    // 300 equal values make up one 30 s side, so each value covers 100 ms and 2000 of them last
    // the 200 s fed below. The first side is non-target.
    std::lock_guard<std::mutex> lock(script_->mutex);
    for (int i = 0; i < 2000; ++i)
      script_->similarities.push_back((i / 300) % 2 ? 0.9f : -0.9f);
  }
  for (int64_t t = 0; t < 200000; t += 20) {
    AudioFrame f = RampFrame(16000, 1, 1);
    lines.Process(&f, t);
  }
  labels = lines.labels();
  ASSERT_GT(labels.size(), 1u);
  // Pruning goes by a label's end: one that ends within the last 120 s stays whole, even if it
  // began earlier.
  EXPECT_GE(labels.front().end_ms, labels.back().end_ms - 120000);
  // Labels must leave no gap or overlap, and neighbours must differ, since a repeated decision
  // extends the last label and doesn't start another.
  for (size_t i = 1; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].start_ms, labels[i - 1].end_ms);
    EXPECT_NE(labels[i].is_target, labels[i - 1].is_target);
  }
}

TEST_F(VoiceprintProcessorTest, TimelineFiltersWordsByTime) {
  auto engine = MakeEngine(script_, true);
  VoiceprintDenoiseTimelineProcessor timeline(engine);
  timeline.StartDetection();
  // Labels: [0, 1000) non-target, [1000, 2000] target.
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->similarities = {0.1f};
  }
  // 320 samples are 20 ms at the engine's 16 kHz.
  std::vector<int16_t> block(320, 0);
  engine->Switch(block.data(), 320);  // loads the voiceprint, judges
  // AddLabel records the engine's decision at the moment of the call, so a wrong side here would
  // make all the later expectations meaningless.
  ASSERT_FALSE(engine->is_target());
  // AddLabel takes off the 600 ms delay itself; adding 600 here puts the label's end at 1000.
  timeline.AddLabel(600 + 1000);
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->similarities = {0.9f};
  }
  // Five 20 ms blocks make 100 ms, enough for the engine to judge again and pick up the new
  // similarity.
  for (int i = 0; i < 5; ++i)
    engine->Switch(block.data(), 320);
  ASSERT_TRUE(engine->is_target());
  // The changed decision starts a second label at 1000; the next call, with the same decision,
  // extends it to 2000.
  timeline.AddLabel(600 + 1000);
  timeline.AddLabel(600 + 2000);

  // Word times are on the stream's time line, not relative to the segment: "a" at 600 to 900 is
  // non-target and "b" at 1600 to 1900 is target. "d" starts after the last label ends at 2000.
  const std::string words =
      "[{\"word\":\"a\",\"start_time\":600,\"end_time\":900},"
      "{\"word\":\"b\",\"start_time\":1600,\"end_time\":1900},"
      "{\"word\":\"c\",\"start_time\":1700},"
      "{\"word\":7,\"start_time\":1700,\"end_time\":1800},"
      "{\"word\":\"d\",\"start_time\":2600,\"end_time\":2700}]";
  struct Case {
    const char* name;
    std::string word_list;
    int32_t start;
    int32_t end;
    bool is_final;
    bool result;
    const char* out;
  };
  const Case cases[] = {
      {"no word list", "", 500, 3000, true, true, ""},
      {"not a list", "{\"a\":1}", 500, 3000, true, true, ""},
      {"empty list", "[]", 500, 3000, true, true, ""},
      {"non-target labels only", words, 500, 1400, false, true, ""},
      // Past the last label, words take its decision.
      {"tail", words, 500, 2500, false, true, "bd"},
      {"final tail", words, 500, 3500, true, true, "bd"},
      {"outside every label", words, 5000, 6000, true, false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset value tells a result of true with empty text, which overwrites it, from a result
    // of false, which must leave it alone. Without a usable word list the text is emptied and
    // "abcd" is not passed through.
    std::string out = "untouched";
    EXPECT_EQ(timeline.FilterText(c.word_list, c.start, c.end, 0, c.is_final,
                                  "abcd", &out),
              c.result);
    EXPECT_EQ(out, c.out);
  }
  // Capturing starts after the table, because its "tail" case makes the same call and would log
  // the same line.
  nuvela::test::LogCapture log;
  std::string out;
  timeline.FilterText(words, 500, 2500, 0, false, "abcd", &out);
  // "c" lacks its end time and the numeric word is not one: neither counts.
  EXPECT_EQ(log.Count("FilterText done: words=3 kept=2 in=\"abcd\" "
                      "out=\"bd\""),
            1);
  const std::deque<VoiceprintDenoiseTimelineProcessor::Label> labels =
      timeline.labels();
  // Filtering only reads the labels: after eight calls, final ones included, both are still there
  // with their ends unchanged.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].end_ms, 1000);
  EXPECT_EQ(labels[1].end_ms, 2000);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
