// The echo and noise core across a delay change on echo scenes: after the
// aligner reports a change the linear filter starts from nothing, and the
// core must tell the echo of the new path from a near talker. A louder echo
// (the loudspeaker turned up, the device moved) and keyboard clicks are
// echo and room sound to remove or pass, not a talker to hold for; a talker
// entering right after the change keeps his level. Each scene is checked
// over the whole 3 s after the change.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/aec_ans_core.h"
#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"

namespace {

struct CoreDeleter {
  void operator()(VekAecAnsCore* core) const { VekAecAnsCore_Free(core); }
};
using CorePtr = std::unique_ptr<VekAecAnsCore, CoreDeleter>;

constexpr double kChangeSeconds = 9.0;  // well past the first converging window
constexpr double kAfterSeconds = 3.0;
constexpr size_t kSettledSeconds = 6;
constexpr double kWindowSeconds = 0.5;

enum ChangeKind { kLouderEcho, kClicks, kTalker };

struct ChangeCase {
  const char* name;
  int rate;
  int type;
  ChangeKind kind;
  double boost_db;  // of the echo from the change on
  bool fan;         // room noise 25 dB below the far end's echo
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Keyboard clicks close to the microphone: 6 ms bursts decaying with a
// 1.2 ms time constant, 30 ms apart at least and 180 ms on average, of
// varying strength, most of them clipping.
std::vector<float> Clicks(int rate, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::exponential_distribution<double> gap(1.0 / (0.15 * rate));
  std::uniform_real_distribution<float> strength(0.5f, 1.0f);
  std::vector<float> x(n, 0.0f);
  const size_t length = static_cast<size_t>(rate * 6 / 1000);
  const float decay = rate * 0.0012f;
  for (double at = gap(rng); at < n; at += gap(rng) + 0.03 * rate) {
    const float s = 30000.0f * strength(rng);
    for (size_t j = 0; j < length && at + j < n; ++j)
      x[static_cast<size_t>(at) + j] += s * g(rng) * expf(-static_cast<float>(j) / decay);
  }
  return x;
}

struct ChangeScene {
  std::vector<int16_t> far, near;
  std::vector<float> clicks;  // what the near end holds besides echo and noise
  std::vector<float> talker;
  size_t change = 0;          // sample at which the path changes
  size_t before_at = 0, after_at = 0;  // where the talker starts
};

int16_t Saturate(float v) {
  return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
}

// The far end's sentence at -20 dBFS and 2.5 s of a talker at -26 dBFS, made
// once per rate (empty when espeak-ng fails).
struct Voices {
  std::vector<float> sentence, talker;
};

const Voices& VoicesAt(int rate) {
  static std::map<int, Voices> voices;
  auto found = voices.find(rate);
  if (found != voices.end())
    return found->second;
  Voices& v = voices[rate];
  v.sentence = SpeakAt(
      "en-us",
      "The quick brown fox jumps over the lazy dog. Echo cancellation keeps "
      "a call clear.",
      rate, -20.0);
  v.talker = SpeakAt(
      "en-gb",
      "Hello, can you hear me now? I am speaking from the kitchen and the "
      "window is open.",
      rate, -26.0);
  const size_t talk = static_cast<size_t>(2.5 * rate);
  if (v.talker.size() >= talk)
    v.talker.resize(talk);
  return v;
}

// The far end repeats one sentence at -20 dBFS through a room (12 ms, -6 dB)
// until the change, then through another (20 ms) |boost_db| louder. A
// talker's 2.5 s start 0.1 s after the change and, over the same far
// speech, once before it with the filter settled.
const ChangeScene& MakeChangeScene(int rate, ChangeKind kind, double boost_db,
                                   bool fan) {
  static std::map<std::tuple<int, int, int, bool>, ChangeScene> scenes;
  const auto key = std::make_tuple(rate, static_cast<int>(kind),
                                   static_cast<int>(boost_db), fan);
  auto found = scenes.find(key);
  if (found != scenes.end())
    return found->second;
  ChangeScene& scene = scenes[key];
  const Voices& voices = VoicesAt(rate);
  const std::vector<float>& sentence = voices.sentence;
  const std::vector<float>& talker = voices.talker;
  const size_t talk = static_cast<size_t>(2.5 * rate);
  if (sentence.empty() || talker.size() != talk)
    return scene;
  const size_t period = sentence.size();
  // The change on a frame boundary, past the first converging window and,
  // with a talker, late enough that the earlier one meets a settled filter
  // one far-end sentence before the later one.
  const size_t frame = rate / 50;
  size_t change = static_cast<size_t>(kChangeSeconds * rate);
  if (kind == kTalker)
    change = std::max(change, kSettledSeconds * rate + period);
  change = change / frame * frame;
  const size_t n = change + static_cast<size_t>(kAfterSeconds * rate);
  const size_t after_at = change + rate / 10;
  const size_t before_at = after_at - std::min(after_at, period);
  if (kind == kTalker && before_at + talk > change)
    return scene;
  std::vector<float> far(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = sentence[i % period];
  const std::vector<float> early =
      Convolve(far, RoomResponse(rate, 12.0, 100.0, -6.0, 1));
  const std::vector<float> late =
      Convolve(far, RoomResponse(rate, 20.0, 100.0, -6.0 + boost_db, 2));
  std::vector<float> noise(n, 0.0f);
  if (fan) {
    noise = RoomNoise(kFanNoise, rate, n, 77);
    ScaleTo(&noise, -51.0);
  }
  scene.clicks.assign(n, 0.0f);
  if (kind == kClicks)
    scene.clicks = Clicks(rate, n, 5);
  scene.far.resize(n);
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene.far[i] = Saturate(far[i]);
    float v = (i < change ? early[i] : late[i]) + noise[i] + scene.clicks[i];
    if (kind == kTalker) {
      if (i >= before_at && i < before_at + talk)
        v += talker[i - before_at];
      if (i >= after_at && i < after_at + talk)
        v += talker[i - after_at];
    }
    scene.near[i] = Saturate(v);
  }
  scene.change = change;
  scene.before_at = before_at;
  scene.after_at = after_at;
  if (kind == kTalker)
    scene.talker = talker;
  return scene;
}

// The core as the handle drives it, told of the delay change at the frame
// the path changes.
std::vector<int16_t> RunThroughChange(const ChangeScene& scene, int rate,
                                      int type) {
  CorePtr core(VekAecAnsCore_Create(0, type));
  if (!core)
    return {};
  VekAecAnsCore_SetAecEnabled(core.get(), 1);
  VekAecAnsCore_SetNlpLevel(core.get(), 1);
  VekAecAnsCore_SetNsLevel(core.get(), 2);
  const size_t frame = rate / 50;
  std::vector<int16_t> out(scene.near.size(), 0);
  for (size_t at = 0; at + frame <= scene.near.size(); at += frame) {
    if (at == scene.change)
      VekAecAnsCore_SetDelayChangedState(core.get(), 1);
    VekAecAnsCore_CountFrame(core.get());
    VekAecAnsCore_Process(core.get(), &scene.near[at], rate, 1,
                          static_cast<int>(frame), &scene.far[at], rate, 1,
                          static_cast<int>(frame), &out[at]);
  }
  return out;
}

// Input over output energy in dB over [from, to), the output read |latency|
// samples later, leaving out every 20 ms frame that holds a click (a near
// sound the core may pass).
double EchoErleDb(const ChangeScene& scene, const std::vector<int16_t>& out,
                  size_t from, size_t to, size_t latency, int rate) {
  const size_t frame = rate / 50;
  double in_energy = 1e-3, out_energy = 1e-3;
  for (size_t at = from; at + frame <= to; at += frame) {
    bool click = false;
    // The post-filter spreads a click over its 32 ms window.
    for (size_t i = at >= 3 * frame ? at - 3 * frame : 0;
         i < at + 2 * frame && i < scene.clicks.size(); ++i)
      click |= scene.clicks[i] != 0.0f;
    if (click)
      continue;
    for (size_t i = at; i < at + frame && i + latency < out.size(); ++i) {
      in_energy += static_cast<double>(scene.near[i]) * scene.near[i];
      out_energy += static_cast<double>(out[i + latency]) * out[i + latency];
    }
  }
  return 10.0 * log10(in_energy / out_energy);
}

class AecAnsCoreDelayChangeTest : public testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    if (!EspeakAvailable())
      GTEST_SKIP() << "espeak-ng is not installed";
  }
  VekLogCapture log_;
};

// From 1 s after the change every 0.5 s window keeps the echo of the new
// path, louder or not, at least 20 dB down (clicks aside), as the settled
// filter did before the change.
TEST_P(AecAnsCoreDelayChangeTest, EchoOfTheNewPathIsRemovedFromOneSecondOn) {
  const ChangeCase c = GetParam();
  const ChangeScene& scene = MakeChangeScene(c.rate, c.kind, c.boost_db, c.fan);
  ASSERT_FALSE(scene.near.empty());
  const std::vector<int16_t> out = RunThroughChange(scene, c.rate, c.type);
  ASSERT_EQ(scene.near.size(), out.size());
  const size_t latency = static_cast<size_t>(c.rate) * 12 / 1000;
  const size_t window = static_cast<size_t>(kWindowSeconds * c.rate);
  const double settled =
      EchoErleDb(scene, out, scene.change - 2 * c.rate, scene.change, latency, c.rate);
  std::string cells;
  for (size_t from = scene.change; from + window <= scene.near.size(); from += window) {
    const double erle = EchoErleDb(scene, out, from, from + window, latency, c.rate);
    char cell[16];
    snprintf(cell, sizeof(cell), " %.1f", erle);
    cells += cell;
    if (from >= scene.change + static_cast<size_t>(c.rate)) {
      EXPECT_GE(erle, 20.0) << (from - scene.change) * 1000 / c.rate
                            << " ms after the change";
    }
  }
  printf("%s: ERLE %.1f dB settled; per 0.5 s after the change:%s\n", c.name,
         settled, cells.c_str());
  EXPECT_GE(settled, 30.0);
}

// The talker's least-squares gain per 0.5 s after the change against the
// same talker over the same far speech before it: within 3 dB for the
// filters that hold their step while he speaks (types 0 and 2), and never
// below -15 dB for the Kalman filter, whose converging window suppresses
// more.
class AecAnsCoreTalkerAfterChangeTest : public AecAnsCoreDelayChangeTest {};

TEST_P(AecAnsCoreTalkerAfterChangeTest, KeepsHisLevel) {
  const ChangeCase c = GetParam();
  const ChangeScene& scene = MakeChangeScene(c.rate, c.kind, c.boost_db, c.fan);
  ASSERT_FALSE(scene.near.empty());
  const std::vector<int16_t> out = RunThroughChange(scene, c.rate, c.type);
  ASSERT_EQ(scene.near.size(), out.size());
  const std::vector<float>& talker = scene.talker;
  const size_t talk = talker.size();
  size_t latency = 0;
  double best = -1e300;
  for (size_t lag = 0; lag < static_cast<size_t>(c.rate) * 30 / 1000; ++lag) {
    double dot = 0.0;
    for (size_t i = 0; i < talk; ++i)
      dot += talker[i] * out[scene.before_at + i + lag];
    if (dot > best) {
      best = dot;
      latency = lag;
    }
  }
  auto gain_db = [&](size_t at, size_t from, size_t to) {
    double dot = 0.0, energy = 1e-3;
    for (size_t i = from; i < to; ++i) {
      dot += talker[i] * out[at + i + latency];
      energy += static_cast<double>(talker[i]) * talker[i];
    }
    return 20.0 * log10(std::max(dot / energy, 1e-6));
  };
  std::string cells;
  const size_t window = static_cast<size_t>(kWindowSeconds * c.rate);
  for (size_t from = 0; from + window <= talk; from += window) {
    const double before = gain_db(scene.before_at, from, from + window);
    const double after = gain_db(scene.after_at, from, from + window);
    char cell[32];
    snprintf(cell, sizeof(cell), " %.1f/%.1f", before, after);
    cells += cell;
    if (c.type == 1) {
      EXPECT_GE(after, -15.0) << from * 1000 / c.rate << " ms into the talk";
    } else {
      EXPECT_GE(after, before - 3.0) << from * 1000 / c.rate << " ms into the talk";
    }
  }
  printf("%s: talker gain per 0.5 s, dB, before/after the change:%s\n", c.name,
         cells.c_str());
}

std::string CaseName(const testing::TestParamInfo<ChangeCase>& info) {
  return std::string(info.param.name);
}

// Every filter type at 16 kHz with the echo as it was, louder, with room
// noise and with clicks (type 0, whose step follows its error, in fewer
// rows); at 48 kHz the loudest noisy echo and clicks.
INSTANTIATE_TEST_SUITE_P(
    Scenes, AecAnsCoreDelayChangeTest,
    testing::Values(ChangeCase{"Plain16000Type0", 16000, 0, kLouderEcho, 0.0, false},
                    ChangeCase{"Louder12dB16000Type0", 16000, 0, kLouderEcho, 12.0, false},
                    ChangeCase{"Louder6dBFan16000Type0", 16000, 0, kLouderEcho, 6.0, true},
                    ChangeCase{"Clicks16000Type0", 16000, 0, kClicks, 0.0, false},
                    ChangeCase{"Plain16000Type1", 16000, 1, kLouderEcho, 0.0, false},
                    ChangeCase{"Louder6dB16000Type1", 16000, 1, kLouderEcho, 6.0, false},
                    ChangeCase{"Louder12dB16000Type1", 16000, 1, kLouderEcho, 12.0, false},
                    ChangeCase{"Louder6dBFan16000Type1", 16000, 1, kLouderEcho, 6.0, true},
                    ChangeCase{"Louder12dBFan16000Type1", 16000, 1, kLouderEcho, 12.0, true},
                    ChangeCase{"Clicks16000Type1", 16000, 1, kClicks, 0.0, false},
                    ChangeCase{"Plain16000Type2", 16000, 2, kLouderEcho, 0.0, false},
                    ChangeCase{"Louder6dB16000Type2", 16000, 2, kLouderEcho, 6.0, false},
                    ChangeCase{"Louder12dB16000Type2", 16000, 2, kLouderEcho, 12.0, false},
                    ChangeCase{"Louder6dBFan16000Type2", 16000, 2, kLouderEcho, 6.0, true},
                    ChangeCase{"Louder12dBFan16000Type2", 16000, 2, kLouderEcho, 12.0, true},
                    ChangeCase{"Clicks16000Type2", 16000, 2, kClicks, 0.0, false},
                    ChangeCase{"Louder12dBFan48000Type0", 48000, 0, kLouderEcho, 12.0, true},
                    ChangeCase{"Louder12dBFan48000Type1", 48000, 1, kLouderEcho, 12.0, true},
                    ChangeCase{"Louder12dBFan48000Type2", 48000, 2, kLouderEcho, 12.0, true},
                    ChangeCase{"Clicks48000Type2", 48000, 2, kClicks, 0.0, false}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Scenes, AecAnsCoreTalkerAfterChangeTest,
    testing::Values(ChangeCase{"Talker16000Type0", 16000, 0, kTalker, 0.0, false},
                    ChangeCase{"Talker16000Type1", 16000, 1, kTalker, 0.0, false},
                    ChangeCase{"Talker16000Type2", 16000, 2, kTalker, 0.0, false},
                    ChangeCase{"TalkerFan16000Type0", 16000, 0, kTalker, 0.0, true},
                    ChangeCase{"TalkerFan16000Type1", 16000, 1, kTalker, 0.0, true},
                    ChangeCase{"TalkerFan16000Type2", 16000, 2, kTalker, 0.0, true},
                    ChangeCase{"Talker48000Type1", 48000, 1, kTalker, 0.0, false}),
    CaseName);

}  // namespace
