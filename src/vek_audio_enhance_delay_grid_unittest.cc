// The handle across a grid of echo scenes whose bulk delay changes, judged
// per 0.5 s window over the 3 s after each change: echo removed (ERLE)
// after two changes of every gap and direction, with and without a fan
// (and the longer 2 s apart in a second room);
// after a change that makes the echo louder, under drifting pink noise;
// and a near talker kept (least-squares gain) while the handle follows a
// change, also one well above the echo who already speaks as its estimate
// moves. Every filter type, 16 and 48 kHz.
//
// Each cell's figures are kept in
// test/vek_audio_enhance_delay_grid_baseline.txt: a window more than 1 dB
// from its baseline fails, below it as a loss, above it as a gain the
// baseline must take in the same change (run with
// NUVELA_DELAY_GRID_OUT=<file> to have every cell's "now" line written
// there). The file also holds the figures of the tree before the talker
// hold after a delay change, which set floors: 20 dB in every window from
// 0.5 s after a change where that tree reached 20 dB, and the Kalman
// filter's talker no more than 1 dB under what it kept. The windows this
// tree still misses are listed as "short"; one that meets its floor fails
// until it is taken off the list.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"
#include "src/vek_audio_enhance.h"

namespace {

// Where ERLE stops meaning anything: the output is the handle's own floor.
constexpr double kErleCap = 60.0;
// A talker this far down is gone, however far.
constexpr double kGainFloor = -60.0;
constexpr double kFirstChangeS = 10.0;
constexpr double kWindowS = 0.5;
constexpr double kAfterS = 3.0;

struct HandleDeleter {
  void operator()(VekAudioEnhance* h) const { VekAudioEnhance_Free(h); }
};
using Handle = std::unique_ptr<VekAudioEnhance, HandleDeleter>;

std::vector<int16_t> Process(int filter_type, int rate,
                             const std::vector<int16_t>& near,
                             const std::vector<int16_t>& far) {
  Handle h(VekAudioEnhance_Create(0, filter_type, 0));
  if (!h)
    return {};
  const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAec, &aec);
  const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAns, &ans);
  const size_t frame = static_cast<size_t>(rate / 50);
  std::vector<int16_t> out = near;
  for (size_t at = 0; at + frame <= near.size(); at += frame) {
    VekAudioEnhance_PushFarend(h.get(), far.data() + at, rate, 1, rate / 50);
    VekAudioEnhance_Process(h.get(), out.data() + at, rate, 1, rate / 50);
  }
  return out;
}

int16_t Saturate(float v) {
  return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
}

// The far talker's sentence, repeated to |n| samples at -20 dBFS.
std::vector<float> FarSpeech(int rate, size_t n) {
  static std::map<int, std::vector<float>> sentences;
  std::vector<float>& sentence = sentences[rate];
  if (sentence.empty())
    sentence = SpeakAt("en-us",
                       "The quick brown fox jumps over the lazy dog. Echo "
                       "cancellation keeps a call clear.",
                       rate, -20.0);
  std::vector<float> far(n);
  for (size_t i = 0; i < n && !sentence.empty(); ++i)
    far[i] = sentence[i % sentence.size()];
  return sentence.empty() ? std::vector<float>() : far;
}

// The echo of |far| through one room whose bulk delay takes delays[k] from
// starts[k], its level gains_db[k] (relative to the room's own -6 dB).
std::vector<float> ChangingEcho(const std::vector<float>& far, int rate,
                                const std::vector<double>& delays,
                                const std::vector<size_t>& starts,
                                const std::vector<double>& gains_db,
                                double decay_ms, uint32_t seed) {
  std::vector<float> echo(far.size(), 0.0f);
  for (size_t k = 0; k < delays.size(); ++k) {
    const std::vector<float> part = Convolve(
        far, RoomResponse(rate, delays[k], decay_ms, -6.0 + gains_db[k], seed));
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : far.size();
    std::copy(part.begin() + starts[k], part.begin() + end,
              echo.begin() + starts[k]);
  }
  return echo;
}

// ERLE of each 0.5 s window in [from, to), capped.
std::vector<double> ErlePerWindow(const std::vector<int16_t>& near,
                                  const std::vector<int16_t>& out, int rate,
                                  size_t from, size_t to) {
  const size_t window = static_cast<size_t>(kWindowS * rate);
  const size_t latency = static_cast<size_t>(rate) * 12 / 1000;
  std::vector<double> erle;
  for (size_t at = from; at + window <= to; at += window)
    erle.push_back(std::min(kErleCap, ErleDb(near, out, {{at, at + window}},
                                             latency)));
  return erle;
}

// The talker's least-squares gain in |out|, his samples [from, to) spoken
// from |at| and heard |latency| later, dB.
double TalkerGainDb(const std::vector<float>& talker,
                    const std::vector<int16_t>& out, size_t at,
                    size_t latency, size_t from, size_t to) {
  double dot = 0.0, energy = 1e-3;
  for (size_t i = from; i < to; ++i) {
    dot += talker[i] * out[at + i + latency];
    energy += static_cast<double>(talker[i]) * talker[i];
  }
  return std::max(kGainFloor, 20.0 * log10(std::max(dot / energy, 1e-9)));
}

// The lag under 30 ms that best matches the talker at |at| in |out|.
size_t TalkerLatency(const std::vector<float>& talker,
                     const std::vector<int16_t>& out, size_t at, int rate) {
  size_t latency = 0;
  double best = -1e300;
  for (size_t lag = 0; lag < static_cast<size_t>(rate) * 30 / 1000; ++lag) {
    double dot = 0.0;
    for (size_t i = 0; i < talker.size(); ++i)
      dot += talker[i] * out[at + i + lag];
    if (dot > best) {
      best = dot;
      latency = lag;
    }
  }
  return latency;
}

// One cell: its name and its figures, one per 0.5 s window.
struct Cell {
  std::string name;
  std::vector<double> figures;
  bool erle = true;  // else a talker's gain
  // Windows that start 0.5 s or more after a change (ERLE cells).
  std::vector<bool> settled;
};

// The baseline file, a line per cell and kind: "now", the figures this
// tree reaches; "prev", those of the tree before the talker hold, where
// they set a floor (every echo cell; the Kalman filter's talker); "short",
// the windows still under that floor.
struct Baseline {
  std::map<std::string, std::vector<double>> now, prev, short_of;
};

const Baseline& LoadBaseline() {
  static const Baseline baseline = [] {
    Baseline b;
    std::ifstream in(NUVELA_DELAY_GRID_BASELINE);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream fields(line);
      std::string name, kind;
      fields >> name >> kind;
      std::vector<double> figures;
      double v;
      while (fields >> v)
        figures.push_back(v);
      if (kind == "prev")
        b.prev[name] = figures;
      else if (kind == "short")
        b.short_of[name] = figures;
      else
        b.now[name] = figures;
    }
    return b;
  }();
  return baseline;
}

std::string Row(const std::vector<double>& figures) {
  std::string row;
  for (double v : figures) {
    char cell[16];
    snprintf(cell, sizeof(cell), " %.1f", v);
    row += cell;
  }
  return row;
}

// Checks |cell| against the baseline and the floors, prints it, and
// writes it where NUVELA_DELAY_GRID_OUT says.
void Judge(const Cell& cell) {
  SCOPED_TRACE(cell.name);
  printf("%-40s%s\n", cell.name.c_str(), Row(cell.figures).c_str());
  if (const char* path = getenv("NUVELA_DELAY_GRID_OUT")) {
    std::ofstream out(path, std::ios::app);
    out << cell.name << " now" << Row(cell.figures) << "\n";
  }
  const Baseline& baseline = LoadBaseline();
  const auto now = baseline.now.find(cell.name);
  ASSERT_NE(baseline.now.end(), now) << "no baseline";
  ASSERT_EQ(now->second.size(), cell.figures.size());
  const auto prev = baseline.prev.find(cell.name);
  const auto short_of = baseline.short_of.find(cell.name);
  for (size_t w = 0; w < cell.figures.size(); ++w) {
    const double v = cell.figures[w];
    EXPECT_GE(v, now->second[w] - 1.0)
        << "window " << w << " below its baseline";
    EXPECT_LE(v, now->second[w] + 1.0)
        << "window " << w << " better than its baseline: raise it";
    if (prev == baseline.prev.end() || w >= prev->second.size())
      continue;
    const double before = prev->second[w];
    // Echo that the earlier tree removed 0.5 s after a change stays
    // removed; the talker it kept stays kept.
    double floor = before - 1.0;
    if (cell.erle) {
      if (!cell.settled[w] || before < 20.0)
        continue;
      floor = 20.0;
    }
    const bool known_short =
        short_of != baseline.short_of.end() &&
        std::find(short_of->second.begin(), short_of->second.end(),
                  static_cast<double>(w)) != short_of->second.end();
    if (known_short) {
      EXPECT_LT(v, floor) << "window " << w
                          << " meets the earlier tree's floor now: take it "
                             "off the short list";
    } else {
      EXPECT_GE(v, floor) << "window " << w << ", the earlier tree " << before;
    }
  }
}

// A talker's cell: his gain per 0.5 s in |out|, the windows he spoke from
// |before_at| (before the change) first, then those from |after_at|.
Cell TalkerCell(const std::string& name, const std::vector<float>& talker,
                const std::vector<int16_t>& out, size_t before_at,
                size_t after_at, int rate) {
  const size_t latency = TalkerLatency(talker, out, before_at, rate);
  const size_t window = static_cast<size_t>(kWindowS * rate);
  Cell cell;
  cell.name = name;
  cell.erle = false;
  for (size_t at : {before_at, after_at}) {
    for (size_t from = 0; from + window <= talker.size(); from += window)
      cell.figures.push_back(
          TalkerGainDb(talker, out, at, latency, from, from + window));
  }
  return cell;
}

std::string Rate(int rate) { return rate == 48000 ? "48k" : "16k"; }

class DelayChangeGrid : public testing::TestWithParam<std::pair<int, int>> {
 protected:
  void SetUp() override {
    if (!EspeakAvailable())
      GTEST_SKIP() << "espeak-ng is not installed";
  }
  int type() const { return GetParam().first; }
  int rate() const { return GetParam().second; }
  VekLogCapture log_;  // keeps the handle's lines off the output
};

std::string GridName(const testing::TestParamInfo<std::pair<int, int>>& info) {
  return "Type" + std::to_string(info.param.first) + "At" +
         Rate(info.param.second);
}

// Two changes in a reverberant room (60 dB in 300 ms, |room| its seed):
// 40 -> 120 ms, then |gap| s later to |second_ms|, with or without a fan at
// -50 dBFS. The windows run from the first change to the second (at most
// 3 s), then over the 3 s after the second. The cell's name ends in |tag|.
void JudgeTwoChanges(int type, int rate, bool fan, double gap,
                     double second_ms, uint32_t room, const char* tag) {
  const size_t frame = rate / 50;
  const size_t first = static_cast<size_t>(kFirstChangeS * rate);
  const size_t second =
      static_cast<size_t>((kFirstChangeS + gap) * rate) / frame * frame;
  const size_t n = second + static_cast<size_t>(kAfterS * rate);
  const std::vector<float> far = FarSpeech(rate, n);
  ASSERT_EQ(n, far.size());
  std::vector<float> near =
      ChangingEcho(far, rate, {40.0, 120.0, second_ms}, {0, first, second},
                   {0.0, 0.0, 0.0}, 300.0, room);
  if (fan) {
    std::vector<float> noise = RoomNoise(kFanNoise, rate, n, 77);
    ScaleTo(&noise, -50.0);
    for (size_t i = 0; i < n; ++i)
      near[i] += noise[i];
  }
  std::vector<int16_t> near_pcm(n), far_pcm(n);
  for (size_t i = 0; i < n; ++i) {
    near_pcm[i] = Saturate(near[i]);
    far_pcm[i] = Saturate(far[i]);
  }
  const std::vector<int16_t> out = Process(type, rate, near_pcm, far_pcm);
  ASSERT_EQ(n, out.size());
  Cell cell;
  char name[96];
  snprintf(name, sizeof(name), "changes/t%d/%s/%s/gap%.1f/%s%s", type,
           Rate(rate).c_str(), fan ? "fan" : "quiet", gap,
           second_ms < 120.0 ? "shorter" : "longer", tag);
  cell.name = name;
  const std::vector<double> a = ErlePerWindow(
      near_pcm, out, rate, first,
      std::min(second, first + static_cast<size_t>(kAfterS * rate)));
  const std::vector<double> b = ErlePerWindow(near_pcm, out, rate, second, n);
  cell.figures = a;
  cell.figures.insert(cell.figures.end(), b.begin(), b.end());
  for (size_t w = 0; w < a.size(); ++w)
    cell.settled.push_back(w >= 1);
  for (size_t w = 0; w < b.size(); ++w)
    cell.settled.push_back(w >= 1);
  Judge(cell);
}

// 0.5 to 3 s apart, shorter (60 ms) or longer (200 ms), with and without
// the fan.
TEST_P(DelayChangeGrid, EchoAfterTwoChanges) {
  for (bool fan : {false, true}) {
    for (double gap : {0.5, 1.0, 2.0, 3.0}) {
      for (double second_ms : {60.0, 200.0})
        JudgeTwoChanges(type(), rate(), fan, gap, second_ms, 4, "");
    }
  }
}

// Another room of the same decay, in the fan, the longer change 2 s after
// the first: the share takes longer there to find the echo at its new lag
// before the aligner follows.
TEST_P(DelayChangeGrid, EchoAfterTwoChangesInAnotherRoom) {
  JudgeTwoChanges(type(), rate(), true, 2.0, 200.0, 35, "/room35");
}

// A change 40 -> 120 ms that makes the echo 6 or 12 dB louder (a 100 ms
// room), under pink noise at -50 dBFS whose level drifts 3 dB either way
// over 7 s. At 16 kHz the change also comes half a second earlier: the
// aligner then follows it as the far talker starts a word, and the new
// path's louder echo is the first thing the fresh filter hears.
TEST_P(DelayChangeGrid, LouderEchoAfterAChange) {
  const int rate = GetParam().second;
  std::vector<double> changes_s = {kFirstChangeS};
  if (rate == 16000)
    changes_s.push_back(kFirstChangeS - 0.5);
  for (double change_s : changes_s) {
    const size_t first = static_cast<size_t>(change_s * rate);
    const size_t n = first + static_cast<size_t>(kAfterS * rate);
    const std::vector<float> far = FarSpeech(rate, n);
    ASSERT_EQ(n, far.size());
    std::vector<float> noise = RoomNoise(kPinkNoise, rate, n, 5);
    ScaleTo(&noise, -50.0);
    for (size_t i = 0; i < n; ++i)
      noise[i] *= static_cast<float>(
          pow(10.0, 3.0 * sin(2.0 * M_PI * i / (7.0 * rate)) / 20.0));
    for (double louder : {6.0, 12.0}) {
      const std::vector<float> echo = ChangingEcho(
          far, rate, {40.0, 120.0}, {0, first}, {0.0, louder}, 100.0, 2);
      std::vector<int16_t> near_pcm(n), far_pcm(n);
      for (size_t i = 0; i < n; ++i) {
        near_pcm[i] = Saturate(echo[i] + noise[i]);
        far_pcm[i] = Saturate(far[i]);
      }
      const std::vector<int16_t> out =
          Process(type(), rate, near_pcm, far_pcm);
      ASSERT_EQ(n, out.size());
      Cell cell;
      char name[96];
      snprintf(name, sizeof(name), "louder/t%d/%s/pink/plus%.0fdB", type(),
               Rate(rate).c_str(), louder);
      cell.name = name;
      if (change_s != kFirstChangeS) {
        char at[16];
        snprintf(at, sizeof(at), "/at%.1fs", change_s);
        cell.name += at;
      }
      cell.figures = ErlePerWindow(near_pcm, out, rate, first, n);
      for (size_t w = 0; w < cell.figures.size(); ++w)
        cell.settled.push_back(w >= 1);
      Judge(cell);
    }
  }
}

// A near talker speaking over the far talker's echo while the handle
// follows a 40 -> 120 ms change (a 100 ms room): a quiet one (-33 dBFS)
// from 0.7 s after the change, so that the aligner switches as he speaks,
// and a louder one (-26 dBFS) from 0.1 s; with no noise and in a fan at
// -55 dBFS. His gain per 0.5 s through the switch, beside the same talker
// 4 s before the change (the first windows).
TEST_P(DelayChangeGrid, TalkerThroughTheSwitch) {
  const int rate = GetParam().second;
  struct Talker {
    const char* name;
    const char* voice;
    const char* text;
    double level_db, after_s, seconds;
  } const talkers[] = {
      {"quiet", "en-gb",
       "Hello, can you hear me now? I am speaking from the kitchen.", -33.0,
       0.7, 1.5},
      {"loud", "en-gb+m3",
       "Turn left at the station and walk for five minutes, then wait.",
       -26.0, 0.1, 2.5},
  };
  for (const Talker& t : talkers) {
    std::vector<float> talker = SpeakAt(t.voice, t.text, rate, t.level_db);
    const size_t talk = static_cast<size_t>(t.seconds * rate);
    ASSERT_GE(talker.size(), talk);
    talker.resize(talk);
    const size_t change = static_cast<size_t>(kFirstChangeS * rate);
    const size_t after_at = change + static_cast<size_t>(t.after_s * rate);
    const size_t before_at = after_at - 4 * rate;
    const size_t n = change + static_cast<size_t>(kAfterS * rate);
    ASSERT_LE(after_at + talk, n);
    const std::vector<float> far = FarSpeech(rate, n);
    ASSERT_EQ(n, far.size());
    const std::vector<float> echo = ChangingEcho(
        far, rate, {40.0, 120.0}, {0, change}, {0.0, 0.0}, 100.0, 1);
    for (bool fan : {false, true}) {
      std::vector<float> noise(n, 0.0f);
      if (fan) {
        noise = RoomNoise(kFanNoise, rate, n, 78);
        ScaleTo(&noise, -55.0);
      }
      std::vector<int16_t> near_pcm(n), far_pcm(n);
      for (size_t i = 0; i < n; ++i) {
        float v = echo[i] + noise[i];
        if (i >= before_at && i < before_at + talk)
          v += talker[i - before_at];
        if (i >= after_at && i < after_at + talk)
          v += talker[i - after_at];
        near_pcm[i] = Saturate(v);
        far_pcm[i] = Saturate(far[i]);
      }
      const std::vector<int16_t> out =
          Process(type(), rate, near_pcm, far_pcm);
      ASSERT_EQ(n, out.size());
      char name[96];
      snprintf(name, sizeof(name), "talker/t%d/%s/%s/%s", type(),
               Rate(rate).c_str(), fan ? "fan" : "quiet", t.name);
      Judge(TalkerCell(name, talker, out, before_at, after_at, rate));
    }
  }
}

// When the handle's own estimate moves, after a 40 -> 120 ms change: the
// frame its filter starts again, read from its log, or -1.
long SwitchSample(const VekLogCapture& log, int rate) {
  for (const VekLogLine& line : log.Lines()) {
    int ms = 0;
    const char* at = strstr(line.text.c_str(), "pts ");
    if (at && strstr(line.text.c_str(), "because of delay change") &&
        sscanf(at, "pts %d", &ms) == 1 && ms > kFirstChangeS * 1000.0)
      return static_cast<long>(ms) * rate / 1000;
  }
  return -1;
}

// A near talker (-33 dBFS, 1 s) over an echo 16 dB under the other scenes'
// (a 100 ms room), so that he is well above it, who starts 0.3 or 0.1 s
// before the handle's estimate moves after a 40 -> 120 ms change (where it
// moves without him): the fresh filter's first frames find him speaking.
// With no noise and in a fan at -55 dBFS. His gain per 0.5 s through the
// switch, beside the same talker 4 s before the change (the first windows).
TEST_P(DelayChangeGrid, TalkerAboveTheEchoAtTheSwitch) {
  const int rate = GetParam().second;
  std::vector<float> talker = SpeakAt(
      "en-us", "Hello, can you hear me now? I am speaking from the kitchen.",
      rate, -33.0);
  const size_t talk = static_cast<size_t>(rate);
  ASSERT_GE(talker.size(), talk);
  talker.resize(talk);
  const size_t change = static_cast<size_t>(kFirstChangeS * rate);
  const size_t n = change + static_cast<size_t>(kAfterS * rate);
  const std::vector<float> far = FarSpeech(rate, n);
  ASSERT_EQ(n, far.size());
  const std::vector<float> echo = ChangingEcho(
      far, rate, {40.0, 120.0}, {0, change}, {-16.0, -16.0}, 100.0, 1);
  std::vector<int16_t> far_pcm(n);
  for (size_t i = 0; i < n; ++i)
    far_pcm[i] = Saturate(far[i]);
  for (bool fan : {false, true}) {
    std::vector<float> noise(n, 0.0f);
    if (fan) {
      noise = RoomNoise(kFanNoise, rate, n, 78);
      ScaleTo(&noise, -55.0);
    }
    std::vector<int16_t> near_pcm(n);
    for (size_t i = 0; i < n; ++i)
      near_pcm[i] = Saturate(echo[i] + noise[i]);
    log_.Clear();
    ASSERT_EQ(n, Process(type(), rate, near_pcm, far_pcm).size());
    const long switch_at = SwitchSample(log_, rate);
    ASSERT_GT(switch_at, static_cast<long>(change));
    for (double before_s : {0.3, 0.1}) {
      const size_t after_at =
          static_cast<size_t>(switch_at - static_cast<long>(before_s * rate));
      const size_t before_at = after_at - 4 * rate;
      ASSERT_LE(after_at + talk, n);
      for (size_t i = 0; i < talk; ++i) {
        near_pcm[before_at + i] = Saturate(echo[before_at + i] +
                                           noise[before_at + i] + talker[i]);
        near_pcm[after_at + i] =
            Saturate(echo[after_at + i] + noise[after_at + i] + talker[i]);
      }
      const std::vector<int16_t> out =
          Process(type(), rate, near_pcm, far_pcm);
      ASSERT_EQ(n, out.size());
      for (size_t i = 0; i < n; ++i)
        near_pcm[i] = Saturate(echo[i] + noise[i]);
      char name[96];
      snprintf(name, sizeof(name), "above/t%d/%s/%s/lead%.1f", type(),
               Rate(rate).c_str(), fan ? "fan" : "quiet", before_s);
      Judge(TalkerCell(name, talker, out, before_at, after_at, rate));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, DelayChangeGrid,
                         testing::Values(std::make_pair(0, 16000),
                                         std::make_pair(1, 16000),
                                         std::make_pair(2, 16000),
                                         std::make_pair(0, 48000),
                                         std::make_pair(1, 48000),
                                         std::make_pair(2, 48000)),
                         GridName);

}  // namespace
