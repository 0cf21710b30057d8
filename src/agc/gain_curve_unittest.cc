// Settled input-output curves of the gain controls over -70..0 dBFS of a
// steady speech-like signal (a vowel: harmonics of 150 Hz under two
// formants) flagged as voice. Prints the table it checks.
#include <math.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/agc/agc_adaptive.h"
#include "src/agc/agc_ebur128.h"
#include "src/agc/agc_fixed.h"
#include "src/agc/agc_limiter.h"

namespace {

// One 20 ms period of the vowel at |rate| (its harmonics are multiples of
// 50 Hz).
std::vector<double> VowelPeriod(int rate) {
  const int n = rate / 50;
  std::vector<double> x(n, 0.0);
  for (int h = 1; h * 150 < 4000; ++h) {
    const double f = h * 150.0;
    const double weight = 1.0 / (1 + pow((f - 700) / 150, 2)) + 0.5 / (1 + pow((f - 1200) / 200, 2));
    for (int i = 0; i < n; ++i)
      x[i] += weight * sin(2 * M_PI * f * i / rate + h * h * 0.7);
  }
  return x;
}

// |n| samples of the vowel from sample |start|.
std::vector<double> Vowel(int rate, long start, int n) {
  static const std::vector<double> at16 = VowelPeriod(16000);
  static const std::vector<double> at48 = VowelPeriod(48000);
  const std::vector<double>& period = rate == 16000 ? at16 : at48;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = period[(start + i) % period.size()];
  return x;
}

double VowelRms() {
  const std::vector<double> x = Vowel(48000, 0, 48000);
  double sum = 0;
  for (double v : x)
    sum += v * v;
  return sqrt(sum / x.size());
}

std::vector<int16_t> Scaled(const std::vector<double>& x, double rms_db, double unit) {
  const double scale = 32768 * pow(10.0, rms_db / 20) / unit;
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, x[i] * scale)));
  return y;
}

double RmsDb(const std::vector<int16_t>& x) {
  double sum = 0;
  for (int16_t v : x)
    sum += static_cast<double>(v) * v;
  return sum > 0 ? 10 * log10(sum / x.size() / (32768.0 * 32768.0)) : -200;
}

// BS.1770 K-weighting (48 kHz biquads) in double, for the loudness check.
struct KWeight {
  double Filter(double x) {
    const double y1 = 1.53512485958697 * x + s[0];
    s[0] = -2.69169618940638 * x + 1.69065929318241 * y1 + s[1];
    s[1] = 1.19839281085285 * x - 0.73248077421585 * y1;
    const double y2 = y1 + s[2];
    s[2] = -2.0 * y1 + 1.99004745483398 * y2 + s[3];
    s[3] = y1 - 0.99007225036621 * y2;
    return y2;
  }
  double s[4] = {0, 0, 0, 0};
};

TEST(GainCurveTest, SettledCurves) {
  const double unit = VowelRms();
  struct Row {
    double in_db, limiter_peak, limiter_rms, fixed_rms, adaptive[3], in_level[3], loudness,
        in_loudness, in_peak;
  };
  std::vector<Row> rows;
  for (int level = -70; level <= 0; level += 5) {
    Row row = {static_cast<double>(level), 0, 0, 0, {0, 0, 0}, {0, 0, 0}, 0, 0, 0};
    // Limiter, 16 kHz, 2 s: the output peak of the last 0.5 s.
    {
      VekAgcLimiter* limiter = VekAgcLimiter_Create();
      ASSERT_NE(nullptr, limiter);
      double peak = 0, sum = 0;
      for (int block = 0; block < 200; ++block) {
        const std::vector<int16_t> in = Scaled(Vowel(16000, block * 160L, 160), level, unit);
        std::vector<float> x(in.begin(), in.end());
        VekAgcLimiter_Process(limiter, x.data(), 16000, 160, x.data());
        if (block >= 150)
          for (float v : x) {
            peak = std::max(peak, fabs(static_cast<double>(v)));
            sum += static_cast<double>(v) * v;
          }
      }
      row.limiter_peak = peak > 0 ? 20 * log10(peak / 32768) : -200;
      row.limiter_rms = 10 * log10(sum / (50 * 160) / (32768.0 * 32768.0));
      VekAgcLimiter_Free(limiter);
    }
    // Fixed AGC, 16 kHz, 20 ms frames, 3 s: RMS of the last second.
    {
      VekAgcFixed* agc = VekAgcFixed_CreateGainTable();
      ASSERT_NE(nullptr, agc);
      std::vector<int16_t> tail;
      for (int frame = 0; frame < 150; ++frame) {
        std::vector<int16_t> x = Scaled(Vowel(16000, frame * 320L, 320), level, unit);
        VekAgcFixed_SetVoiceProbability(agc, 0.9f);
        ASSERT_EQ(0, VekAgcFixed_Process(agc, x.data(), 320));
        if (frame >= 100)
          tail.insert(tail.end(), x.begin(), x.end());
      }
      row.fixed_rms = RmsDb(tail);
      VekAgcFixed_Free(agc);
    }
    // Adaptive AGC, each preset, 16 kHz, 15 s: the measured level of the
    // last call (the AGC's own rule: larger of RMS and mean envelope).
    for (int preset = 0; preset < 3; ++preset) {
      VekAgcAdaptive* agc = VekAgcAdaptive_Create();
      ASSERT_NE(nullptr, agc);
      ASSERT_EQ(0, VekAgcAdaptive_SetLevel(agc, preset));
      // The level as the AGC measures it, before and after the AGC.
      struct Meter {
        double Measure(const std::vector<int16_t>& x) {
          double sum = 0;
          for (int16_t v : x) {
            const double a = fabs(static_cast<double>(v));
            envelope = std::max(a > 0 ? 20 * log10(a / 32768) : -90.3, envelope - 0.015);
            sum += envelope;
          }
          return std::max(RmsDb(x), sum / x.size());
        }
        double envelope = -90;
      } in_meter, out_meter;
      double level_db = 0, in_level = 0;
      for (int call = 0; call < 1500; ++call) {
        std::vector<int16_t> x = Scaled(Vowel(16000, call * 160L, 160), level, unit);
        in_level = in_meter.Measure(x);
        VekAgcAdaptive_SetVoiceProbability(agc, 0.9f);
        ASSERT_EQ(0, update_gain(agc, x.data(), 16000, 1, 160));
        level_db = out_meter.Measure(x);
      }
      row.adaptive[preset] = level_db;
      row.in_level[preset] = in_level;
      VekAgcAdaptive_Free(agc);
    }
    // Loudness AGC, 48 kHz mono, 10 s: the loudness of the last 2 s.
    {
      VekAgcEbuR128* agc = VekAgcEbuR128_Create();
      ASSERT_NE(nullptr, agc);
      KWeight k, k_in;
      double energy = 0, energy_in = 0, peak = 0;
      long count = 0;
      for (int frame = 0; frame < 500; ++frame) {
        std::vector<int16_t> x = Scaled(Vowel(48000, frame * 960L, 960), level, unit);
        for (int16_t v : x) {
          const double y = k_in.Filter(v / 32768.0);
          peak = std::max(peak, fabs(static_cast<double>(v)));
          if (frame >= 400)
            energy_in += y * y;
        }
        VekAgcEbuR128_SetVoiceProbability(agc, 0.9f);
        ASSERT_EQ(0, VekAgcEbuR128_Process(agc, x.data(), 48000, 1, 960));
        for (int16_t v : x) {
          const double y = k.Filter(v / 32768.0);
          if (frame >= 400) {
            energy += y * y;
            ++count;
          }
        }
      }
      row.loudness = energy > 0 ? -0.691 + 10 * log10(energy / count) : -200;
      row.in_loudness = energy_in > 0 ? -0.691 + 10 * log10(energy_in / count) : -200;
      row.in_peak = peak;
      VekAgcEbuR128_Free(agc);
    }
    rows.push_back(row);
  }

  printf("  in dBFS | limiter peak / RMS | fixed RMS | adaptive L p0 / p1 / p2 | in LUFS -> loudness LUFS\n");
  for (const Row& r : rows)
    printf("  %7.1f | %6.2f / %6.2f | %9.2f | %7.2f / %6.2f / %6.2f | %7.2f -> %7.2f\n", r.in_db,
           r.limiter_peak, r.limiter_rms, r.fixed_rms, r.adaptive[0], r.adaptive[1], r.adaptive[2],
           r.in_loudness, r.loudness);

  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].in_db);
    EXPECT_GT(rows[i].limiter_rms, rows[i - 1].limiter_rms);
    EXPECT_GT(rows[i].fixed_rms, rows[i - 1].fixed_rms);
  }
  const struct {
    double upper, lower, max_db, min_db;
  } presets[3] = {{-9, -12, 4, -6}, {-5.5, -9, 16, -8}, {-4, -8, 10, 0}};
  int checked = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in_db);
    for (int p = 0; p < 3; ++p) {
      // Gains that would put the level in the band, against the preset's.
      const double low = std::max(presets[p].lower - r.in_level[p], presets[p].min_db);
      const double high = std::min(presets[p].upper - r.in_level[p], presets[p].max_db);
      if (high - low < 0.5)
        continue;
      ++checked;
      EXPECT_GT(r.adaptive[p], presets[p].lower) << "preset " << p;
      EXPECT_LT(r.adaptive[p], presets[p].upper) << "preset " << p;
    }
    // The loudness AGC wakes only for peaks 9 dB over its -40 dBFS floor
    // (923), and never attenuates.
    const double needed = -14.0 - r.in_loudness;
    if (needed >= 0 && needed <= 30 && r.in_peak > 923) {
      ++checked;
      EXPECT_NEAR(-14.0, r.loudness, 1.0);
    }
    if (needed < 0) {  // not raised (the limiter may take loud peaks down)
      EXPECT_LT(r.loudness, r.in_loudness + 0.1);
    }
  }
  EXPECT_GE(checked, 12);
}

}  // namespace
