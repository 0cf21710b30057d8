/*
 * Compares the compressor with two reference models, one in 64-bit C++ integers below and one in
 * Python run as a child process, and then checks single rules such as the decay ranges and the
 * treatment of short or refused frames. The input is random but seeded. Envelopes, gate memory and
 * gain carry over between frames, so handle and model have to get the same frames and
 * probabilities in the same order; the comparison covers this state after each frame as well as
 * the samples.
 */
#include "src/agc/agc_fixed.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The compressor in plain integers (64-bit, so nothing here can wrap),
// written from the description step by step.
struct FixedModel {
  FixedModel() {
    const double g = 25, t = -4, r = 8, k = 0.2, d = g - t;
    for (int i = 0; i < 32; ++i) {
      const double level = 10 * log10(pow(2.0, 1 - i));
      const float s = static_cast<float>(level * (r - 1) / r);
      const double a = exp(k * s), b = exp(-k * d);
      const double gain_db = t + d * (log(a + b) - log(b + 1)) / log(1 / (exp(k * d) + 1));
      const float linear =
          65536.0f * static_cast<float>(pow(10.0, static_cast<float>(gain_db) / 20.0f));
      table[i] = static_cast<int64_t>(floorf(fabsf(linear) + 0.5f)) * (linear < 0 ? -1 : 1);
    }
  }

  // The loop needs a v from 1 to 2^32 - 1, otherwise it would not find a bit; 0 gives 31, the same
  // as 1.
  static int64_t Clz(int64_t v) {
    if (v == 0)
      return 31;
    int64_t z = 0;
    while (!(v & (int64_t{1} << (31 - z))))
      ++z;
    return z;
  }
  static int64_t Q16(int64_t a, int64_t b) {
    // In 64 bits this is exactly a x b / 65536 rounded down, for a negative a too.
    return (b >> 16) * a + (((b & 0xFFFF) * a) >> 16);
  }
  static int64_t Clamp16(int64_t v) { return std::min<int64_t>(32767, std::max<int64_t>(-32768, v)); }

  int64_t Decay() const {
    // NaN fails both comparisons and becomes 0, whose logarithm, minus infinity, is then held at
    // -2048.
    double p = probability > 0.99f ? 0.99f : (probability > 0 ? probability : 0.0f);
    double ratio = 1024 * log(p / (1 - p));
    int64_t q = static_cast<int64_t>(std::round(std::max(-2048.0, std::min(2048.0, ratio))));
    if (q > 1024) return -65;
    if (q < 0) return 0;
    return (-65 * q) >> 10;
  }

  void Process(std::vector<int16_t>* samples) {
    std::vector<int16_t>& x = *samples;
    const int n = static_cast<int>(x.size());
    // The tests that use this model send at least 160 samples, so count is 10 or more.
    const int count = n / 16, rest = n % 16;
    std::vector<int64_t> env(count), g(count + 1);
    const int64_t decay = Decay();
    for (int k = 0; k < count; ++k) {
      env[k] = 0;
      for (int j = 0; j < 16; ++j)
        env[k] = std::max<int64_t>(env[k], int64_t{x[16 * k + j]} * x[16 * k + j]);
    }
    g[0] = gain;
    int64_t z = 31, f = 0;
    for (int k = 0; k < count; ++k) {
      // A rise shows at once, while a fall is spread out: -1000/65536 is about 1.5% per sub-frame.
      fast = std::max(fast + Q16(-1000, fast), env[k]);
      slow = env[k] > slow ? slow + Q16(500, env[k] - slow) : slow + Q16(decay, slow);
      const int64_t level = std::max(fast, slow);
      z = Clz(level);
      f = ((level << z) >> 19) & 0xFFF;
      g[k + 1] = table[z] + (((table[z - 1] - table[z]) * f) >> 12);
    }
    const int64_t zl = 512 * z - (f >> 3);
    const int64_t fz = Clz(fast);
    const int64_t zf = 512 * fz - (((fast << fz) >> 22) & 0x1FF);
    int64_t gate = 1000 + zf - zl;
    if (gate < 0) {
      memory = 0;
    } else {
      gate = (gate + 7 * memory) >> 3;
      memory = gate;
    }
    const int64_t factor = gate >= 2500 ? 178 : 178 + ((2500 - gate) >> 5);
    // g[0] is left out: it is the end gain of the frame before and was already pulled there.
    for (int k = 1; k <= count; ++k) {
      const int64_t d = g[k] - table[0];
      g[k] = table[0] + (d > 8388608 ? (d >> 8) * factor : (d * factor) >> 8);
    }
    // The look-ahead compares with the neighbour's value before any reduction. The copy secures
    // that here; VekAgcFixed_Process gets the same by walking upwards, where gains[k + 1] is still
    // unchanged when it is read.
    const std::vector<int64_t> before = g;
    for (int k = 1; k < count; ++k)
      g[k] = std::min(g[k], before[k + 1]);
    if (count > 0)
      gain = g[count];
    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < 16; ++j) {
        // Worked out from j instead of summed up, so a ramp step lost on a clipped sample in
        // VekAgcFixed_Process would show as a difference.
        const int64_t g16 = 16 * g[k] + j * (g[k + 1] - g[k]);
        const int64_t s = x[16 * k + j];
        int64_t out = ((g16 >> 4) * s) >> 16;
        if (k == 0) {
          // Unity is 8192 on this scale, and 8192 x 32768 = 268435456 is the first product that no
          // longer fits a positive sample.
          const int64_t t = ((g16 + 127) >> 7) * s;
          if (t > 268435455)
            out = 32767;
          else if (t < -268435456)
            out = -32768;
        }
        x[16 * k + j] = static_cast<int16_t>(Clamp16(out));
      }
    }
    const int64_t tail = count > 0 ? g[count - 1] : gain;
    for (int i = 0; i < rest; ++i)
      x[16 * count + i] = static_cast<int16_t>(Clamp16((tail * x[16 * count + i]) >> 16));
  }

  int64_t table[32];
  // The same start values as VekAgcFixed_Reset, so that both sides begin in step.
  int64_t gain = 65536, fast = 0, slow = 0, memory = 0;
  float probability = 1.0f;
};

TEST(AgcFixedTest, TableMatchesTheModel) {
  VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
  ASSERT_NE(nullptr, agc);
  FixedModel model;
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(model.table[i], agc->gain_table[i]) << "entry " << i;
  // 25 dB for quiet input, -4 dB at the curve's 0 dB point.
  EXPECT_NEAR(25.0, 20 * log10(agc->gain_table[31] / 65536.0), 0.01);
  // Entry 1 is 65536 x 10^(-4/20), about 41350.
  EXPECT_NEAR(-4.0, 20 * log10(agc->gain_table[1] / 65536.0), 0.01);
  EXPECT_EQ(65536, agc->gain);
  EXPECT_EQ(1.0f, agc->voice_probability);
  VekAgcFixed_Free(agc);
}

// Random frames of 160 to 1920 samples (remainders included), random levels
// and voice probabilities, bit for bit against the model.
TEST(AgcFixedTest, FramesMatchTheIntegerModel) {
  for (int seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
    ASSERT_NE(nullptr, agc);
    FixedModel model;
    for (int frame = 0; frame < 300; ++frame) {
      // 160 to 1920 samples, which makes 10 to 120 sub-frames with remainders from 0 to 15.
      const int n = 160 + rng() % 1761;
      const double level = pow(10.0, -std::uniform_real_distribution<double>(0, 80)(rng) / 20);
      std::vector<int16_t> x(n);
      const int kind = rng() % 4;
      for (int i = 0; i < n; ++i) {
        double v = 32768 * level * sin(0.03 * (frame * 2000 + i) + seed);
        if (kind == 1)
          v = 32768 * level * std::normal_distribution<double>(0, 1)(rng);
        if (kind == 2)
          v = (i / 40) % 2 ? 32767 : -32768;  // full-scale square
        // Noise can exceed the 16-bit range, and converting such a double without the limits would
        // be undefined.
        x[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
      }
      // Reaches past 0 and 1, so both limits in the decay calculation come into play.
      const float probability = std::uniform_real_distribution<float>(-0.5f, 1.5f)(rng);
      VekAgcFixed_SetVoiceProbability(agc, probability);
      model.probability = probability;
      std::vector<int16_t> want = x;
      model.Process(&want);
      ASSERT_EQ(0, VekAgcFixed_Process(agc, x.data(), n));
      ASSERT_EQ(want, x) << "frame " << frame << " n " << n;
      // A difference in the state may take some frames to reach the samples, so the state is
      // compared directly. ASSERT stops at the first one, since later frames build on it.
      ASSERT_EQ(model.gain, agc->gain);
      ASSERT_EQ(model.slow, agc->slow_envelope);
      ASSERT_EQ(model.fast, agc->fast_envelope);
      ASSERT_EQ(model.memory, agc->gate_memory);
      ASSERT_EQ(n / 16, agc->sub_frame_count);
      ASSERT_EQ(n % 16, agc->remainder);
    }
    VekAgcFixed_Free(agc);
  }
}

// The same over random frames against the Python model of the steps
// (test/fixed_agc_model.py), run as a child process.
TEST(AgcFixedTest, FramesMatchThePythonIntegerModel) {
  // A missing interpreter fails the test instead of skipping it.
  if (system("/usr/bin/python3 -c 'pass' >/dev/null 2>&1") != 0)
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  char input_path[] = "/tmp/vek_agc_fixed_frames_XXXXXX";
  // mkstemp writes the final name into this array, so it has to be writable.
  const int fd = mkstemp(input_path);
  ASSERT_GE(fd, 0);
  FILE* input = fdopen(fd, "w");
  ASSERT_NE(nullptr, input);
  std::mt19937 rng(77);
  std::vector<std::vector<int16_t>> frames;
  std::vector<float> probabilities;
  for (int frame = 0; frame < 200; ++frame) {
    const int n = 160 + rng() % 1761;
    const double level = pow(10.0, -std::uniform_real_distribution<double>(0, 90)(rng) / 20);
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; ++i) {
      const double v = frame % 9 == 4 ? ((i / 30) % 2 ? 32767.0 : -32768.0)
                                      : 32768 * level * std::normal_distribution<double>(0, 1)(rng);
      x[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    const float p = frame % 13 == 0 ? NAN : std::uniform_real_distribution<float>(-0.2f, 1.2f)(rng);
    // %a prints the exact binary value, so no decimal rounding can shift the probability that the
    // Python side works with.
    fprintf(input, "%a", static_cast<double>(p));
    for (int16_t v : x)
      fprintf(input, " %d", v);
    fprintf(input, "\n");
    frames.push_back(x);
    probabilities.push_back(p);
  }
  // Closed before the model starts, so that all buffered lines have reached the file.
  fclose(input);
  const std::string command =
      std::string("/usr/bin/python3 ") + VEK_AGC_TEST_DIR "/fixed_agc_model.py < " + input_path;
  FILE* model = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, model);
  // Reads character by character, so a line can have any length; a full frame has 1924 numbers.
  // Returns false at the end of the output and for an empty line.
  auto read_line = [model](std::vector<long>* values) {
    values->clear();
    std::string line;
    for (int c; (c = fgetc(model)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    std::istringstream in(line);
    for (long v; in >> v;)
      values->push_back(v);
    return !line.empty();
  };
  VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
  ASSERT_NE(nullptr, agc);
  std::vector<long> values;
  // Read before the unlink but asserted after it, so the temporary file is removed even when the
  // model gave no answer.
  const bool started = read_line(&values);
  unlink(input_path);  // the model has its input open once it has answered
  ASSERT_TRUE(started);
  ASSERT_EQ(32u, values.size());
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(values[i], agc->gain_table[i]) << "entry " << i;
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<int16_t>& x = frames[f];
    VekAgcFixed_SetVoiceProbability(agc, probabilities[f]);
    ASSERT_EQ(0, VekAgcFixed_Process(agc, x.data(), static_cast<int>(x.size())));
    ASSERT_TRUE(read_line(&values)) << "frame " << f;
    // Behind the samples each line carries the gain, the slow envelope, the fast envelope and the
    // gate memory.
    ASSERT_EQ(x.size() + 4, values.size());
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(values[i], x[i]) << "frame " << f << " sample " << i;
    ASSERT_EQ(values[x.size()], agc->gain);
    ASSERT_EQ(values[x.size() + 1], agc->slow_envelope);
    ASSERT_EQ(values[x.size() + 2], agc->fast_envelope);
    ASSERT_EQ(values[x.size() + 3], agc->gate_memory);
  }
  // pclose waits for the child and returns its exit status, so a model that ends with an error
  // fails the test too.
  EXPECT_EQ(0, pclose(model));
  VekAgcFixed_Free(agc);
}

// The slow envelope decays by 0 (no speech), by (-65 x logratio) >> 10 in
// between, and by -65/1024 with clear speech, per sub-frame.
TEST(AgcFixedTest, DecayHasThreeRanges) {
  struct Case {
    float probability;
    int32_t decay;
  };
  // 1024 ln(0.6 / 0.4) = 415.2 -> 415; (-65 x 415) >> 10 = -27.
  const Case cases[] = {{0.0f, 0}, {-3.0f, 0}, {NAN, 0}, {0.3f, 0}, {0.5f, 0},
                        {0.6f, -27}, {0.7f, -56}, {0.73f, -65}, {0.95f, -65}, {1.0f, -65}, {7.0f, -65}};
  // 0.73 still lies in the middle range: q is about 1018, and -64.6 is rounded down to -65.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probability);
    VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
    ASSERT_NE(nullptr, agc);
    std::vector<int16_t> loud(16, 10000), quiet(16, 0);
    // Lifts the slow envelope from 0 to (500 x 10^8) >> 16 = 762939. A rise does not use the
    // decay, so the probability only matters in the quiet call, where -65 takes off 757 and leaves
    // 762182.
    VekAgcFixed_Process(agc, loud.data(), 16);
    VekAgcFixed_SetVoiceProbability(agc, c.probability);
    const int64_t slow = agc->slow_envelope;
    VekAgcFixed_Process(agc, quiet.data(), 16);
    const int64_t expected = slow + (slow >> 16) * c.decay + (((slow & 0xFFFF) * c.decay) >> 16);
    EXPECT_EQ(expected, agc->slow_envelope);
    VekAgcFixed_Free(agc);
  }
}

TEST(AgcFixedTest, FullScaleNeverWraps) {
  VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
  ASSERT_NE(nullptr, agc);
  std::mt19937 rng(9);
  // Gain at its highest after silence, then full scale at once.
  for (int frame = 0; frame < 100; ++frame) {
    std::vector<int16_t> x(320);
    // After 51 silent frames the gain is between 15 and 16 times unity, so the first full-scale
    // samples would come out near 500000 without saturation.
    if (frame > 50)
      for (int i = 0; i < 320; ++i)
        x[i] = (rng() % 2) ? 32767 : -32768;
    const std::vector<int16_t> in = x;
    ASSERT_EQ(0, VekAgcFixed_Process(agc, x.data(), 320));
    for (int i = 0; i < 320; ++i) {
      // A wrapped product would come out with the opposite sign, which is what this looks for.
      ASSERT_FALSE((in[i] > 0 && x[i] < 0) || (in[i] < 0 && x[i] > 0)) << "frame " << frame << " sample " << i;
      if (frame == 0) {
        ASSERT_EQ(0, x[i]);  // silence stays silent
      }
    }
  }
  VekAgcFixed_Free(agc);
}

TEST(AgcFixedTest, FrameOf882HasFiftyFiveSubFramesAndTwoScaledSamples) {
  VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
  ASSERT_NE(nullptr, agc);
  std::vector<int16_t> x(882, 1000);
  ASSERT_EQ(0, VekAgcFixed_Process(agc, x.data(), 882));
  EXPECT_EQ(55, agc->sub_frame_count);
  EXPECT_EQ(2, agc->remainder);
  // The two samples left over take the gain at the start of the last sub-frame (index 54), while
  // gains[55] is what the next frame starts from.
  EXPECT_EQ((int64_t{agc->gains[54]} * 1000) >> 16, x[880]);
  EXPECT_EQ((int64_t{agc->gains[54]} * 1000) >> 16, x[881]);
  VekAgcFixed_Free(agc);
}

TEST(AgcFixedTest, BadFramesAreRefused) {
  VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
  ASSERT_NE(nullptr, agc);
  // Long enough that even the refused length of 1921 lies inside the buffer.
  std::vector<int16_t> x(1921, 123);
  EXPECT_EQ(-1, VekAgcFixed_Process(agc, x.data(), 1921));
  EXPECT_EQ(-1, VekAgcFixed_Process(agc, x.data(), 0));
  EXPECT_EQ(-1, VekAgcFixed_Process(agc, nullptr, 160));
  EXPECT_EQ(-1, VekAgcFixed_Process(nullptr, x.data(), 160));
  EXPECT_EQ(std::vector<int16_t>(1921, 123), x);
  // Shorter than a sub-frame: the stored gain, nothing else changes.
  EXPECT_EQ(0, VekAgcFixed_Process(agc, x.data(), 7));
  EXPECT_EQ(123, x[0]);
  EXPECT_EQ(0, agc->fast_envelope);
  VekAgcFixed_SetVoiceProbability(nullptr, 1.0f);
  VekAgcFixed_Reset(nullptr);
  VekAgcFixed_Free(nullptr);
  VekAgcFixed_Free(agc);
}

}  // namespace
