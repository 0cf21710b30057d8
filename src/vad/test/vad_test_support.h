// Fixtures of the voice detector's tests and benchmark: the numpy reference
// run as a child process, espeak-ng speech rendered at test time with 10 ms
// labels from its clean level, noise at a chosen SNR, and voiced pulse
// trains of known period.
#ifndef SRC_VAD_TEST_VAD_TEST_SUPPORT_H_
#define SRC_VAD_TEST_VAD_TEST_SUPPORT_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace vad_test {

// Feeds command lines to test/vad_reference.py and reads its answers, one
// line per command, in order.
class Reference {
 public:
  Reference();
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  ~Reference();

  // False when /usr/bin/python3 with numpy is missing.
  static bool Available();
  void Command(const std::string& name, const std::vector<double>& values);
  // Runs the model over every command given so far.
  bool Run();
  std::vector<double> Answer();

 private:
  std::string path_;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

bool EspeakAvailable();
// |text| spoken by espeak-ng |voice|, at 16 kHz mono; empty on failure.
std::vector<int16_t> Speak(const std::string& voice, const std::string& text);
// 1 for each 10 ms chunk whose clean level is within 35 dB of the loudest
// one, held for 3 more chunks after each.
std::vector<int> LabelChunks(const std::vector<int16_t>& clean);
// Adds |noise| (repeated as needed) scaled to |snr_db| below the power of
// the labelled speech chunks; saturates to 16 bits.
std::vector<int16_t> Mix(const std::vector<int16_t>& clean,
                         const std::vector<int>& labels,
                         const std::vector<double>& noise, double snr_db);
std::vector<double> WhiteNoise(size_t n, uint32_t seed);
// Eight voices speaking five different sentences, summed.
std::vector<double> Babble(size_t n);

// A pulse train of |period| samples at |rate| through a two-resonance
// vowel filter (about 700 and 1200 Hz), peak near |amplitude|.
std::vector<int16_t> VoicedPulses(double period, int rate, size_t n,
                                  double amplitude);

}  // namespace vad_test

#endif  // SRC_VAD_TEST_VAD_TEST_SUPPORT_H_
