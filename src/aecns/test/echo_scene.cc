/*
 * Builds synthetic echo recordings and measures how well a processor did on them. MakeEchoScene
 * expands the segments into one label per sample, and the labels gate the far and near sources.
 * The far end, already reduced to 16 bits, is convolved with a random room response; echo, voice
 * and noise are then summed into the near signal. A failed speech synthesis travels up as an empty
 * vector and ends in an empty scene. The two measures compare input with output read |latency|
 * samples later.
 */
#include "src/aecns/test/echo_scene.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <kissfft/kissfft.hh>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <complex>
#include <random>

namespace {

// The rate taken for espeak-ng's output; it sets both the resampler's input rate and the
// half-second minimum in SpeakAt.
constexpr int kEspeakRate = 22050;

const char* const kFarText =
    "The quick brown fox jumps over the lazy dog. Echo cancellation keeps a "
    "call clear when the loudspeaker is loud. Please read the numbers again "
    "slowly, one after the other.";
const char* const kNearText =
    "Hello, can you hear me now? I am speaking from the kitchen and the "
    "window is open. Let us meet tomorrow at nine in the morning.";

std::vector<float> Gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x)
    v = g(rng);
  return x;
}

// Paul Kellet's economy filter: white noise to a -3 dB/octave spectrum.
std::vector<float> Pink(size_t n, uint32_t seed) {
  std::vector<float> x = Gaussian(n, seed);
  // State of three one-pole low-pass filters run in parallel. Their sum plus a little of the
  // direct input gives the slope, so the states must carry over from sample to sample.
  float b0 = 0, b1 = 0, b2 = 0;
  for (float& v : x) {
    b0 = 0.99765f * b0 + v * 0.0990460f;
    b1 = 0.96300f * b1 + v * 0.2965164f;
    b2 = 0.57000f * b2 + v * 1.0526913f;
    v = b0 + b1 + b2 + v * 0.1848f;
  }
  return x;
}

// |source| repeated to |n| samples, played only where |active| is set.
std::vector<float> Gate(const std::vector<float>& source, size_t n,
                        const std::vector<EchoSegmentKind>& labels,
                        bool far) {
  std::vector<float> out(n, 0.0f);
  // Position in |source|, moved on only by active samples. Speech therefore pauses in a gap and
  // resumes where it stopped: with labels on, off, on the output is source[0], 0, source[1].
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const EchoSegmentKind k = labels[i];
    const bool on = far ? (k == kFarOnly || k == kDoubleTalk)
                        : (k == kNearOnly || k == kDoubleTalk);
    if (on && !source.empty()) {
      out[i] = source[at % source.size()];
      ++at;
    }
  }
  return out;
}

// |x| repeated to |n| samples, starting |offset| samples in.
std::vector<float> Repeat(const std::vector<float>& x, size_t n, size_t offset) {
  std::vector<float> out(n, 0.0f);
  for (size_t i = 0; i < n && !x.empty(); ++i)
    out[i] = x[(i + offset) % x.size()];
  return out;
}

}  // namespace

double Rms(const std::vector<float>& x) {
  double e = 0.0;
  for (float v : x)
    e += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : sqrt(e / x.size());
}

void ScaleTo(std::vector<float>* x, double level_db) {
  const double rms = Rms(*x);
  if (rms <= 0.0)
    return;
  // Full scale is 32768, so -20 dB asks for an RMS of 3276.8; a signal with RMS 1 is multiplied by
  // that figure.
  const float g = static_cast<float>(32768.0 * pow(10.0, level_db / 20.0) / rms);
  for (float& v : *x)
    v *= g;
}

// One transform of both signals (x in the real part, h in the imaginary
// part) and one inverse. A direct loop over a 48 kHz scene and a 150 ms
// response is billions of multiply-adds, minutes in the sanitizer builds;
// double precision keeps the sum within float rounding of the direct one.
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  if (x.empty() || h.empty())
    return y;
  // The transform is circular, so n must hold the whole linear result or its tail would wrap onto
  // the start. Lengths 5 and 3 give 7 samples and n = 8. A power of two is also what the index
  // mask below relies on.
  size_t n = 1;
  while (n < x.size() + h.size() - 1)
    n <<= 1;
  using Complex = std::complex<double>;
  std::vector<Complex> z(n);
  for (size_t i = 0; i < x.size(); ++i)
    z[i].real(x[i]);
  for (size_t i = 0; i < h.size(); ++i)
    z[i].imag(h[i]);
  std::vector<Complex> spectrum(n);
  kissfft<double>(n, false).transform(z.data(), spectrum.data());
  // The two real signals' spectra from the one transform, multiplied.
  for (size_t k = 0; k < n; ++k) {
    // With X and H the spectra of the two real signals, a = X + iH, and by conjugate symmetry b =
    // X - iH. Half the sum is X, and the difference times -i/2 is H. The mask maps k = 0 to bin 0
    // rather than to n, which is out of bounds.
    const Complex a = spectrum[k];
    const Complex b = std::conj(spectrum[(n - k) & (n - 1)]);
    z[k] = ((a + b) * 0.5) * ((a - b) * Complex(0.0, -0.5));
  }
  // The inverse is unnormalized, hence the division by n below. |z| now holds the product and
  // |spectrum| is reused for the result.
  kissfft<double>(n, true).transform(z.data(), spectrum.data());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = static_cast<float>(spectrum[i].real() / static_cast<double>(n));
  return y;
}

// Finds runs of equal labels and keeps those of |kind|. Neighbouring segments of the same kind
// form one run, so the skip applies to them once. For a run from second 5 to second 9 and a skip
// of 3, the range starts at second 8, or at second 5 with |from_start|. A run no longer than its
// skip yields nothing.
std::vector<std::pair<size_t, size_t>> EchoScene::Range(EchoSegmentKind kind,
                                                        double skip_seconds,
                                                        bool from_start) const {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t skip = static_cast<size_t>(skip_seconds * rate);
  size_t begin = 0;
  // Goes one past the last label so that the final run is closed too; the bounds test comes first
  // to keep labels[i] from being read there.
  for (size_t i = 1; i <= labels.size(); ++i) {
    if (i < labels.size() && labels[i] == labels[begin])
      continue;
    if (labels[begin] == kind) {
      const size_t first = from_start ? std::max(begin, skip) : begin + skip;
      if (first < i)
        ranges.push_back({first, i});
    }
    begin = i;
  }
  return ranges;
}

bool EspeakAvailable() {
  return system("espeak-ng --version >/dev/null 2>&1") == 0;
}

std::vector<float> SpeakAt(const std::string& voice, const std::string& text,
                           int rate, double level_db) {
  const std::string command =
      "espeak-ng --stdout -s 160 -v " + voice + " '" + text + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return {};
  std::vector<int16_t> wav;
  char header[44];
  // The header is read and dropped, leaving the samples that follow. If the command fails, the
  // read comes up short, |wav| stays empty and the length check below turns that into an empty
  // result.
  if (fread(header, 1, sizeof(header), pipe) == sizeof(header)) {
    int16_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
      wav.insert(wav.end(), buffer, buffer + got);
  }
  pclose(pipe);
  // popen succeeds even when the shell can't find the command, so failure shows as too little
  // audio: under 11025 samples, half a second.
  if (wav.size() < kEspeakRate / 2)
    return {};
  // Room for the rate change plus a margin: 44100 samples taken to 16000 Hz need 32000, and 32064
  // are reserved.
  std::vector<int16_t> resampled(wav.size() * static_cast<size_t>(rate) / kEspeakRate + 64);
  int error = 0;
  SpeexResamplerState* rs = speex_resampler_init(1, kEspeakRate, rate, 8, &error);
  if (!rs)
    return {};
  // Both lengths go in as capacities and come back as the samples consumed and written, so
  // |out_len| decides below how much is kept.
  spx_uint32_t in_len = wav.size();
  spx_uint32_t out_len = resampled.size();
  speex_resampler_process_int(rs, 0, wav.data(), &in_len, resampled.data(), &out_len);
  speex_resampler_destroy(rs);
  std::vector<float> x(resampled.begin(), resampled.begin() + out_len);
  ScaleTo(&x, level_db);
  return x;
}

std::vector<float> RoomResponse(int rate, double delay_ms, double decay_ms,
                                double gain_db, uint32_t seed) {
  const size_t delay = static_cast<size_t>(delay_ms * rate / 1000.0);
  const size_t decay = static_cast<size_t>(decay_ms * rate / 1000.0);
  std::vector<float> taps = Gaussian(decay, seed);
  std::vector<float> h(delay + decay, 0.0f);
  double energy = 0.0;
  for (size_t i = 0; i < decay; ++i) {
    // The exponent runs from 0 towards -3, so the envelope falls from 1 to about 0.001, which is
    // 60 dB in amplitude.
    h[delay + i] = taps[i] * static_cast<float>(pow(10.0, -3.0 * i / decay));
    energy += static_cast<double>(h[delay + i]) * h[delay + i];
  }
  // Energy is normalized after the envelope is applied, so the gain does not depend on the seed or
  // the decay time. A gain of -6 dB gives a sum of squared taps of about 0.25.
  const float g = static_cast<float>(sqrt(pow(10.0, gain_db / 10.0) / energy));
  for (float& v : h)
    v *= g;
  return h;
}

std::vector<float> RoomNoise(EchoNoiseKind kind, int rate, size_t n,
                             uint32_t seed) {
  std::vector<float> x(n, 0.0f);
  switch (kind) {
    case kWhiteNoise:
      return Gaussian(n, seed);
    case kPinkNoise:
      return Pink(n, seed);
    case kFanNoise: {
      std::mt19937 rng(seed);
      std::normal_distribution<float> g(0.0f, 1.0f);
      // Leaky integrated noise for the rumble.
      double brown = 0.0;
      for (size_t i = 0; i < n; ++i) {
        // The leak keeps the random walk bounded: its RMS settles near 0.1 / sqrt(1 - 0.995^2),
        // about 1. Two draws are taken per sample, this one first, and changing their order
        // changes the noise for a given seed.
        brown = 0.995 * brown + 0.1 * g(rng);
        const double t = static_cast<double>(i) / rate;
        const double hum = 0.5 * sin(2 * M_PI * 100 * t) +
                           0.3 * sin(2 * M_PI * 200 * t + 1.0) +
                           0.15 * sin(2 * M_PI * 300 * t + 2.0);
        // Swings between 0.8 and 1.2 and multiplies rumble, hum and hiss together.
        const double flutter = 1.0 + 0.2 * sin(2 * M_PI * 23 * t);
        x[i] = static_cast<float>((brown + hum + 0.3 * g(rng)) * flutter);
      }
      return x;
    }
    case kBabbleNoise: {
      const char* const texts[][2] = {
          {"en-us", "Did you see the game last night? It went on for hours."},
          {"en-gb", "I would like a coffee and a small piece of cake please."},
          {"en-us+f3", "The meeting moved to Thursday, the room is booked."},
          {"en-gb+m3", "Turn left at the station and walk for five minutes."},
          {"en-us+m2", "We should order more paper before the end of month."},
      };
      int k = 0;
      for (const auto& t : texts) {
        const std::vector<float> voice = SpeakAt(t[0], t[1], rate, -26.0);
        if (voice.empty())
          return {};
        // The voices start 3217, 6434 and so on up to 16085 samples in, so their beginnings do not
        // line up.
        const std::vector<float> v = Repeat(voice, n, 3217u * ++k);
        for (size_t i = 0; i < n; ++i)
          x[i] += v[i];
      }
      return x;
    }
    case kNoNoise:
      break;
  }
  return x;
}

EchoScene MakeEchoScene(const EchoSceneSettings& s) {
  EchoScene scene;
  scene.rate = s.rate;
  for (const EchoSegment& segment : s.segments)
    scene.labels.insert(scene.labels.end(), static_cast<size_t>(segment.seconds * s.rate),
                        segment.kind);
  const size_t n = scene.labels.size();
  std::vector<float> far_source;
  std::vector<float> near_source;
  if (s.far_speech) {
    far_source = SpeakAt("en-us", kFarText, s.rate, s.far_level_db);
  } else {
    // The far noise, the room response and the background noise get different seeds, 8, 1 and 18
    // for a scene seed of 1, so that they do not share one random sequence.
    far_source = Gaussian(n, s.seed * 7 + 1);
    ScaleTo(&far_source, s.far_level_db);
  }
  // The near voice is speech whatever |far_speech| says, so without espeak-ng the scene is empty
  // even with a white noise far end. It is also scaled before gating, which keeps silent segments
  // from diluting its level.
  near_source = SpeakAt("en-gb", kNearText, s.rate, s.near_level_db);
  if (far_source.empty() || near_source.empty())
    return EchoScene();
  const std::vector<float> far = Gate(far_source, n, scene.labels, true);
  scene.voice = Gate(near_source, n, scene.labels, false);
  scene.far.resize(n);
  for (size_t i = 0; i < n; ++i)
    scene.far[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, far[i])));
  // The echo is made from the clamped 16-bit far end, not from the float source, so that it
  // matches the reference a canceller is given.
  std::vector<float> far_played(scene.far.begin(), scene.far.end());
  scene.echo = Convolve(far_played, RoomResponse(s.rate, s.echo_delay_ms, s.decay_ms,
                                                 s.echo_gain_db, s.seed));
  scene.noise.assign(n, 0.0f);
  if (s.noise != kNoNoise) {
    scene.noise = RoomNoise(s.noise, s.rate, n, s.seed * 13 + 5);
    if (scene.noise.empty())
      return EchoScene();
    // Noise runs through the whole scene and is scaled over its full length. A near level of -26
    // dB and an SNR of 10 dB put it at -36 dB.
    ScaleTo(&scene.noise, s.near_level_db - s.snr_db);
  }
  scene.near.resize(n);
  // Just the sum is clamped; the separate parts stay in float, so they may not add up to |near|
  // where it saturates.
  for (size_t i = 0; i < n; ++i) {
    const float v = scene.echo[i] + scene.voice[i] + scene.noise[i];
    scene.near[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
  }
  return scene;
}

double ErleDb(const std::vector<int16_t>& input, const std::vector<int16_t>& output,
              const std::vector<std::pair<size_t, size_t>>& ranges, size_t latency) {
  // The small floor keeps the ratio finite: with empty ranges or silence on both sides the result
  // is 0 dB.
  double in = 1e-3;
  double out = 1e-3;
  for (const auto& r : ranges) {
    // A sample whose delayed output lies past the end is left out of both sums, which keeps the
    // comparison even. The ranges themselves must lie within |input|.
    for (size_t i = r.first; i < r.second && i + latency < output.size(); ++i) {
      in += static_cast<double>(input[i]) * input[i];
      out += static_cast<double>(output[i + latency]) * output[i + latency];
    }
  }
  return 10.0 * log10(in / out);
}

double SnrImprovementDb(const std::vector<float>& voice,
                        const std::vector<int16_t>& input,
                        const std::vector<int16_t>& output, int rate,
                        size_t latency) {
  // 160 samples at 16000 Hz, 441 at 44100 Hz. A last partial chunk is ignored.
  const size_t chunk = rate / 100;
  const size_t chunks = voice.size() / chunk;
  std::vector<double> level(chunks, 0.0);
  double loudest = 0.0;
  for (size_t c = 0; c < chunks; ++c) {
    for (size_t i = c * chunk; i < (c + 1) * chunk; ++i)
      level[c] += static_cast<double>(voice[i]) * voice[i];
    loudest = std::max(loudest, level[c]);
  }
  double noise_in = 1e-3, noise_out = 1e-3, speech_in = 1e-3, speech_out = 1e-3;
  for (size_t c = 0; c < chunks; ++c) {
    // Silence means exactly zero, as the gate writes outside the near segments. Chunks between
    // silence and 1% of the loudest energy are skipped as neither noise nor speech. If the whole
    // voice is zero both flags are true, and the sums below file the chunk under noise.
    const bool silent = level[c] == 0.0;
    const bool speech = level[c] >= loudest * 0.01;
    if (!silent && !speech)
      continue;
    double in = 0.0, out = 0.0;
    for (size_t i = c * chunk; i < (c + 1) * chunk && i + latency < output.size(); ++i) {
      in += static_cast<double>(input[i]) * input[i];
      out += static_cast<double>(output[i + latency]) * output[i + latency];
    }
    (silent ? noise_in : speech_in) += in;
    (silent ? noise_out : speech_out) += out;
  }
  if (getenv("VEK_SCENE_VERBOSE"))
    fprintf(stderr, "noise attenuation %.1f dB, speech attenuation %.1f dB\n",
            10.0 * log10(noise_in / noise_out), 10.0 * log10(speech_in / speech_out));
  // Noise lowered by 15 dB with speech lowered by 2 dB scores 13 dB; lowering both alike scores 0.
  return 10.0 * log10(noise_in / noise_out) - 10.0 * log10(speech_in / speech_out);
}
