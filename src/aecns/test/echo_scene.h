// Echo scenes for the tests and benchmarks of the echo and noise core and
// of the library built on it: a far-end voice through a seeded room
// response, a near-end voice and seeded noise at a chosen SNR, laid out in
// labelled segments (far only, near only, double talk, silence).
//
//   EchoSceneSettings settings;
//   settings.rate = 16000;
//   settings.segments = {{kFarOnly, 6.0}, {kDoubleTalk, 3.0}};
//   EchoScene scene = MakeEchoScene(settings);   // empty when espeak-ng fails
//   // scene.near = scene.echo + scene.voice + scene.noise, 16-bit saturated
//   double erle = ErleDb(scene.near, output, scene.Range(kFarOnly, 3.0), 192);
//
// Voices are espeak-ng speech rendered at test time and resampled with
// SpeexDSP (or seeded white noise when asked); room responses decay by
// 60 dB in the chosen time. Everything is deterministic for given settings.
#ifndef SRC_AECNS_TEST_ECHO_SCENE_H_
#define SRC_AECNS_TEST_ECHO_SCENE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum EchoSegmentKind { kSilence, kFarOnly, kNearOnly, kDoubleTalk };
enum EchoNoiseKind { kNoNoise, kWhiteNoise, kPinkNoise, kFanNoise, kBabbleNoise };

struct EchoSegment {
  EchoSegmentKind kind;
  double seconds;
};

struct EchoSceneSettings {
  int rate = 16000;  // 16000, 32000, 44100 or 48000
  uint32_t seed = 1;
  std::vector<EchoSegment> segments = {{kFarOnly, 6.0}};
  bool far_speech = true;      // espeak-ng, else white noise
  double far_level_db = -20;   // RMS of the active far end, dBFS
  double echo_delay_ms = 10;   // before the response starts
  double decay_ms = 100;       // 60 dB decay, 60 to 150
  double echo_gain_db = -6;    // response energy relative to the far end
  double near_level_db = -26;  // RMS of the active near voice, dBFS
  EchoNoiseKind noise = kNoNoise;
  double snr_db = 10;          // near voice over noise
};

struct EchoScene {
  int rate = 0;
  std::vector<int16_t> far;
  std::vector<int16_t> near;   // echo + voice + noise
  std::vector<float> echo;
  std::vector<float> voice;
  std::vector<float> noise;
  std::vector<EchoSegmentKind> labels;  // per sample

  bool empty() const { return near.empty(); }
  // [begin, end) sample pairs of every segment of |kind|, each starting
  // |skip_seconds| after its segment begins (or after the scene begins,
  // when |from_start| is set).
  std::vector<std::pair<size_t, size_t>> Range(EchoSegmentKind kind,
                                               double skip_seconds,
                                               bool from_start = false) const;
};

// |n| samples of room noise at |rate|, seeded, of no particular level: fan
// (rumble, a 100 Hz hum with harmonics and a blade-pass flutter) or babble
// (five espeak-ng voices over each other; empty when espeak-ng fails).
std::vector<float> RoomNoise(EchoNoiseKind kind, int rate, size_t n,
                             uint32_t seed);

// Root mean square of |x| (0 when empty), and |x| scaled to |level_db|
// RMS in dBFS (left as it is when silent).
double Rms(const std::vector<float>& x);
void ScaleTo(std::vector<float>* x, double level_db);

bool EspeakAvailable();
// |text| in espeak-ng's |voice| at |rate| Hz, scaled to |level_db| RMS.
std::vector<float> SpeakAt(const std::string& voice, const std::string& text,
                           int rate, double level_db);
EchoScene MakeEchoScene(const EchoSceneSettings& settings);

// A room response at |rate|: |delay_ms| of silence, then seeded Gaussian
// taps decaying 60 dB over |decay_ms|, scaled to energy 10^(gain_db / 10).
std::vector<float> RoomResponse(int rate, double delay_ms, double decay_ms,
                                double gain_db, uint32_t seed);

// The first x.size() samples of |x| convolved with |h|: the direct sum
// within float rounding, in O(n log n).
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h);

// Echo return loss enhancement: input over output energy in dB across the
// ranges; the output is read |latency| samples later.
double ErleDb(const std::vector<int16_t>& input, const std::vector<int16_t>& output,
              const std::vector<std::pair<size_t, size_t>>& ranges, size_t latency);

// Noise attenuation minus speech attenuation, in dB, for a noisy voice
// through a suppressor: 10 ms chunks where the clean voice is silent count
// as noise, those within 20 dB of its loudest as speech.
double SnrImprovementDb(const std::vector<float>& voice,
                        const std::vector<int16_t>& input,
                        const std::vector<int16_t>& output, int rate,
                        size_t latency);

#endif  // SRC_AECNS_TEST_ECHO_SCENE_H_
