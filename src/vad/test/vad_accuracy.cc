/*
 * Builds a labelled speech signal and measures how well two voice detectors follow the labels.
 * Both scoring functions feed 160-sample chunks, 10 ms at 16000 Hz, and collect one value per
 * chunk, which Score pairs by index with the labels. A tail shorter than a chunk is dropped.
 */
#include "src/vad/test/vad_accuracy.h"

#include "src/vad/test/vad_test_support.h"
#include "src/vad/vek_vad.h"
#include "src/vad/webrtc_vad.h"

namespace vad_test {

void SpeechFixture(std::vector<int16_t>* clean, std::vector<int>* labels) {
  static const char* const kVoices[] = {"en-us", "en-us+f3"};
  static const char* const kTexts[] = {
      "The weather will be cold and windy for the rest of the week",
      "Please call me back when you get this message",
      "Seven hundred people came to hear the concert in the park"};
  clean->assign(8000, 0);
  for (const char* voice : kVoices) {
    for (const char* text : kTexts) {
      const std::vector<int16_t> s = Speak(voice, text);
      // One failed utterance empties both outputs, so a caller never gets a partial signal and can
      // test for empty.
      if (s.empty()) {
        clean->clear();
        labels->clear();
        return;
      }
      clean->insert(clean->end(), s.begin(), s.end());
      clean->insert(clean->end(), 8000, 0);
    }
  }
  *labels = LabelChunks(*clean);
}

namespace {

// For p = 0.9, 0.2, 0.6 and labels 1, 0, 0 the accuracy is 2/3, the speech mean 0.9 and the other
// mean 0.4.
Scores Score(const std::vector<float>& p, const std::vector<int>& labels) {
  Scores s = {0.0, 0.0, 0.0};
  size_t speech = 0, other = 0, right = 0;
  for (size_t i = 0; i < p.size() && i < labels.size(); ++i) {
    if (labels[i]) {
      s.speech_mean += p[i];
      ++speech;
    } else {
      s.other_mean += p[i];
      ++other;
    }
    // Exactly 0.5 counts as no speech.
    right += (p[i] > 0.5f) == (labels[i] != 0);
  }
  s.accuracy = static_cast<double>(right) / (speech + other);
  // A class without chunks keeps a mean of 0 instead of dividing by zero.
  s.speech_mean /= speech ? speech : 1;
  s.other_mean /= other ? other : 1;
  return s;
}

}  // namespace

Scores ScoreDetector(const std::vector<int16_t>& pcm,
                     const std::vector<int>& labels, int mode) {
  VekVad* vad = VekVad_Create(mode);
  std::vector<float> p;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
    p.push_back(VekVad_Process(vad, pcm.data() + at, 16000, 1, 160));
  VekVad_Free(vad);
  return Score(p, labels);
}

Scores ScoreFrameDecision(const std::vector<int16_t>& pcm,
                          const std::vector<int>& labels, int mode) {
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, mode);
  std::vector<float> p;
  // Chunks 0 and 1 count as speech, since no full frame has been decided yet.
  float last = 1.0f;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    // Every third chunk completes a 480-sample frame. Chunk 2 decides samples 0 to 479, and that
    // result stands for chunks 2 to 4 until chunk 5 decides 480 to 959.
    if (at >= 320 && (at / 160) % 3 == 2)
      last = static_cast<float>(
          WebRtcVad_Process(vad, 16000, pcm.data() + at - 320, 480));
    p.push_back(last);
  }
  WebRtcVad_Free(vad);
  return Score(p, labels);
}

}  // namespace vad_test
