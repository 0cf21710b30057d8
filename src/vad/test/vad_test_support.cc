/*
 * Drives python3 and espeak-ng through the shell and computes synthetic signals for the tests. A
 * Reference needs a fixed order of calls: Command any number of times, Run once, then one Answer
 * per command. The commands collect in a temporary file, which Run closes and hands to the model
 * as standard input, and Answer reads the model's pipe line by line. On the audio side,
 * LabelChunks cuts clean speech into 160-sample chunks, and Mix uses those labels to decide which
 * chunks set the speech power.
 */
#include "src/vad/test/vad_test_support.h"

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "src/common/resample_core_ex.h"

namespace vad_test {

Reference::Reference() {
  char path[] = "/tmp/vek_vad_reference_XXXXXX";
  // mkstemp writes the final name into the array, so path_ is copied only afterwards; it stays
  // empty on failure, which tells the destructor there is no file to remove.
  const int fd = mkstemp(path);
  if (fd >= 0) {
    path_ = path;
    input_ = fdopen(fd, "w");
  }
}

Reference::~Reference() {
  // Still open only if Run was not called, since Run closes it and sets it to null.
  if (input_)
    fclose(input_);
  if (output_)
    pclose(output_);
  if (!path_.empty())
    unlink(path_.c_str());
}

bool Reference::Available() {
  // The status is zero only if the interpreter starts and the import succeeds; a missing
  // interpreter makes the shell return a nonzero status too.
  return system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

void Reference::Command(const std::string& name,
                        const std::vector<double>& values) {
  fprintf(input_, "%s", name.c_str());
  // %a prints a double in hexadecimal without rounding, so the model gets the exact bits.
  for (double v : values)
    fprintf(input_, " %a", v);
  fprintf(input_, "\n");
}

bool Reference::Run() {
  // Closing flushes the buffered commands to disk before the child reads the file.
  fclose(input_);
  input_ = nullptr;
  const std::string command = std::string("/usr/bin/python3 ") +
                              VEK_VAD_TEST_DIR "/vad_reference.py < " + path_;
  output_ = popen(command.c_str(), "r");
  // popen succeeds as soon as a shell starts, so a script that fails later shows up as empty
  // answers, not as false here.
  return output_ != nullptr;
}

// Blocks until the model has written a full line or ended. At the end of its output the result is
// empty, so callers check the size.
std::vector<double> Reference::Answer() {
  std::string line;
  for (int c; (c = fgetc(output_)) != EOF && c != '\n';)
    line.push_back(static_cast<char>(c));
  std::istringstream in(line);
  std::vector<double> values;
  std::string token;
  // strtod also accepts hexadecimal floats, inf and nan.
  while (in >> token)
    values.push_back(strtod(token.c_str(), nullptr));
  return values;
}

bool EspeakAvailable() {
  return system("espeak-ng --version >/dev/null 2>&1") == 0;
}

std::vector<int16_t> Speak(const std::string& voice, const std::string& text) {
  // Both strings stand in single quotes, so neither may contain an apostrophe.
  const std::string command =
      "espeak-ng -v '" + voice + "' --stdout '" + text + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return {};
  std::vector<unsigned char> bytes;
  unsigned char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  pclose(pipe);
  // A streamed WAV: 44-byte header (sizes unset), 16-bit mono.
  if (bytes.size() < 44)
    return {};
  // The sample rate is little-endian at byte 24: 0x22 0x56 0 0 gives 34 + 86 * 256 = 22050.
  const int rate = bytes[24] | bytes[25] << 8 | bytes[26] << 16 | bytes[27] << 24;
  // The length comes from the bytes received, as the header's sizes are unset.
  std::vector<int16_t> pcm((bytes.size() - 44) / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
  if (rate == 16000)
    return pcm;
  ResampleCoreEx* core = ResampleCoreEx_Create();
  std::vector<int16_t> out;
  // At 22050 Hz a chunk is 220 samples and the buffer holds 159 + 2 = 161. Input after the last
  // whole chunk is dropped.
  const int chunk_frames = rate / 100;
  std::vector<int16_t> buffer(chunk_frames * 16000 / rate + 2);
  for (size_t at = 0; at + chunk_frames <= pcm.size(); at += chunk_frames) {
    const int n = ResampleCoreEx_Process(core, pcm.data() + at, rate, 1,
                                         chunk_frames, 16000, 1, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ResampleCoreEx_Free(core);
  return out;
}

namespace {

double ChunkPower(const int16_t* x, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return sum / n;
}

}  // namespace

// Two passes, because the threshold depends on the loudest chunk. Samples after the last whole
// chunk get no label.
std::vector<int> LabelChunks(const std::vector<int16_t>& clean) {
  const size_t chunks = clean.size() / 160;
  std::vector<double> power(chunks);
  double loudest = 0.0;
  for (size_t c = 0; c < chunks; ++c) {
    power[c] = ChunkPower(clean.data() + 160 * c, 160);
    loudest = std::max(loudest, power[c]);
  }
  std::vector<int> labels(chunks, 0);
  int hold = 0;
  for (size_t c = 0; c < chunks; ++c) {
    // 35 dB in power is 10^-3.5, or 3.16e-4. A lone loud chunk 10 sets hold to 4 and so labels
    // chunks 10 to 13.
    if (power[c] > loudest * 3.16e-4 && power[c] > 0.0)  // within 35 dB
      hold = 4;
    if (hold > 0) {
      labels[c] = 1;
      --hold;
    }
  }
  return labels;
}

// The labels must not cover more chunks than |clean| holds, and |noise| must not be empty unless
// |clean| is.
std::vector<int16_t> Mix(const std::vector<int16_t>& clean,
                         const std::vector<int>& labels,
                         const std::vector<double>& noise, double snr_db) {
  double speech = 0.0;
  size_t speech_chunks = 0;
  for (size_t c = 0; c < labels.size(); ++c) {
    if (labels[c]) {
      speech += ChunkPower(clean.data() + 160 * c, 160);
      ++speech_chunks;
    }
  }
  // Without any labelled chunk the speech power stays 0, so the scale is 0 and the clean signal
  // comes back unchanged.
  speech /= std::max<size_t>(speech_chunks, 1);
  double noise_power = 0.0;
  for (double v : noise)
    noise_power += v * v;
  noise_power /= std::max<size_t>(noise.size(), 1);
  // The root turns a power ratio into an amplitude factor: speech 4e6, noise 1e6 and 20 dB give
  // sqrt(4 * 0.01) = 0.2, which leaves noise power 4e4, a hundredth of the speech.
  const double scale =
      noise_power > 0.0 ? sqrt(speech / noise_power * pow(10.0, -snr_db / 10.0))
                        : 0.0;
  std::vector<int16_t> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const double v = clean[i] + scale * noise[i % noise.size()];
    // Clamped before the cast, since converting an out-of-range double to int16_t is undefined.
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, round(v))));
  }
  return out;
}

std::vector<double> WhiteNoise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1000.0);
  std::vector<double> out(n);
  for (double& v : out)
    v = normal(rng);
  return out;
}

std::vector<double> Babble(size_t n) {
  static const char* const kVoices[] = {"en-us", "en-us+f3", "en+m3",
                                        "en-us+f2", "en+m7", "en+f4",
                                        "en-us+m2", "en+f1"};
  static const char* const kTexts[] = {
      "People were talking all at once about the weather and the trains",
      "She said that the meeting would start a little later than planned",
      "Numbers and letters went by on the board faster than anyone could read",
      "After lunch the whole group walked slowly back towards the office",
      "Nobody remembered who had left the window open during the storm"};
  std::vector<double> out(n, 0.0);
  for (int v = 0; v < 8; ++v) {
    const std::vector<int16_t> s = Speak(kVoices[v], kTexts[v % 5]);
    if (s.empty())
      continue;
    // Voices 0 and 5 share a sentence; different starting points (voice 5 begins 6185 samples in)
    // keep such pairs from lining up.
    const size_t offset = 1237 * v;
    for (size_t i = 0; i < n; ++i)
      out[i] += s[(i + offset) % s.size()];
  }
  return out;
}

std::vector<int16_t> VoicedPulses(double period, int rate, size_t n,
                                  double amplitude) {
  // Two resonators in cascade, as a crude open vowel.
  const double pi = 3.14159265358979323846;
  auto coefficients = [&](double f, double bw, double* a1, double* a2) {
    // The pole radius r is below 1 for a positive bandwidth, so the filter is stable: 700 Hz and
    // 130 Hz at 16 kHz give r = 0.975, a1 = 1.876, a2 = -0.950.
    const double r = exp(-pi * bw / rate);
    *a1 = 2.0 * r * cos(2.0 * pi * f / rate);
    *a2 = -r * r;
  };
  double a1, a2, b1, b2;
  coefficients(700.0, 130.0, &a1, &a2);
  coefficients(1200.0, 150.0, &b1, &b2);
  std::vector<double> y(n);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double next_pulse = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double e = 0.0;
    // Adding the unrounded period keeps the average spacing exact: a period of 2.5 puts pulses at
    // 0, 3, 5, 8 and 10.
    if (i >= next_pulse) {
      e = 1.0;
      next_pulse += period;
    }
    const double u = e + a1 * x1 + a2 * x2;
    x2 = x1;
    x1 = u;
    const double v = u + b1 * y1 + b2 * y2;
    y2 = y1;
    y1 = v;
    y[i] = v;
  }
  // Measured over the second half, after the filter has built up; an earlier, larger sample is
  // caught by the clamp below.
  double peak = 0.0;
  for (size_t i = n / 2; i < n; ++i)
    peak = std::max(peak, fabs(y[i]));
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(
        std::max(-32768.0, std::min(32767.0, round(y[i] * amplitude / peak))));
  return out;
}

}  // namespace vad_test
