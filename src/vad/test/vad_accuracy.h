// The accuracy fixture shared by the accuracy test and the benchmark: espeak
// sentences in two voices with pauses, labelled per 10 ms from the clean
// rendering, mixed with white or babble noise.
#ifndef SRC_VAD_TEST_VAD_ACCURACY_H_
#define SRC_VAD_TEST_VAD_ACCURACY_H_

#include <stdint.h>

#include <vector>

namespace vad_test {

struct Scores {
  double accuracy;       // share of chunks where (p > 0.5) equals the label
  double speech_mean;    // mean probability over speech chunks
  double other_mean;     // mean probability over the other chunks
};

// Clean speech at 16 kHz with its chunk labels; empty without espeak-ng.
void SpeechFixture(std::vector<int16_t>* clean, std::vector<int>* labels);
// VekVad in |mode| over 10 ms chunks of |pcm|.
Scores ScoreDetector(const std::vector<int16_t>& pcm,
                     const std::vector<int>& labels, int mode);
// WebRTC's frame decision alone (30 ms frames), each chunk taking the
// decision of the last completed frame, as the detector reports.
Scores ScoreFrameDecision(const std::vector<int16_t>& pcm,
                          const std::vector<int>& labels, int mode);

}  // namespace vad_test

#endif  // SRC_VAD_TEST_VAD_ACCURACY_H_
