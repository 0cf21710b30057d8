// The residual echo suppressor on seeded spectra: the estimate's bounds in
// every mode, the floor factor after far-end onset, the overdrive while the
// far end was never active, and the near-speech value's range.
#include "src/aecns/residual_echo_suppressor.h"

#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace residual_echo_test {

// One frame of seeded spectra: far X, echo Y = 0.5 X plus a distortion,
// near D = Y + speech, error E = D - 0.9 Y; powers and echo samples to match.
class Frame {
 public:
  Frame(int bins, int hop) : bins_(bins) {
    for (auto* v : {&xr_, &xi_, &dr_, &di_, &er_, &ei_, &yr_, &yi_, &x2_, &d2_,
                    &e2_, &y2_, &noise_})
      v->assign(bins, 0.0f);
    samples_.assign(hop, 0.0f);
  }

  // |far| and |near| are amplitudes per bin (0 for silence); |scale| can
  // push values to extremes.
  const VekResidualEchoFrame& Make(std::mt19937* rng, float far, float near,
                                   int far_active, float far_ratio) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int k = 0; k < bins_; ++k) {
      xr_[k] = far * g(*rng);
      xi_[k] = k == 0 || k == bins_ - 1 ? 0.0f : far * g(*rng);
      yr_[k] = 0.5f * xr_[k] + 0.05f * far * g(*rng);
      yi_[k] = 0.5f * xi_[k];
      dr_[k] = yr_[k] + near * g(*rng);
      di_[k] = yi_[k] + near * g(*rng);
      er_[k] = dr_[k] - 0.9f * yr_[k];
      ei_[k] = di_[k] - 0.9f * yi_[k];
      x2_[k] = xr_[k] * xr_[k] + xi_[k] * xi_[k];
      y2_[k] = yr_[k] * yr_[k] + yi_[k] * yi_[k];
      d2_[k] = dr_[k] * dr_[k] + di_[k] * di_[k];
      e2_[k] = er_[k] * er_[k] + ei_[k] * ei_[k];
      noise_[k] = 0.01f * e2_[k];
    }
    for (float& s : samples_)
      s = 40.0f * far * g(*rng);
    x_ = {xr_.data(), xi_.data(), bins_, 0};
    d_ = {dr_.data(), di_.data(), bins_, 0};
    e_ = {er_.data(), ei_.data(), bins_, 0};
    y_ = {yr_.data(), yi_.data(), bins_, 0};
    frame_ = {&x_, &d_, &e_, &y_, x2_.data(), d2_.data(), e2_.data(), y2_.data(),
              far_ratio, noise_.data(), samples_.data(), far_active};
    return frame_;
  }
  const std::vector<float>& error_power() const { return e2_; }

 private:
  int bins_;
  std::vector<float> xr_, xi_, dr_, di_, er_, ei_, yr_, yi_, x2_, d2_, e2_, y2_, noise_;
  std::vector<float> samples_;
  VekComplexBuffer x_, d_, e_, y_;
  VekResidualEchoFrame frame_;
};

struct Geometry {
  int hop;
  int rate;
  int size;
};
constexpr Geometry kGeometries[] = {{320, 16000, 512}, {640, 32000, 1024}};

TEST(ResidualEchoSuppressorTest, RefusesGeometriesWithoutABandLayout) {
  EXPECT_EQ(nullptr, VekResidualEchoSuppressor_Create(320, 16000, 256, 129));
  EXPECT_EQ(nullptr, VekResidualEchoSuppressor_Create(320, 16000, 512, 256));
  EXPECT_EQ(nullptr, VekResidualEchoSuppressor_Create(600, 16000, 512, 257));
}

TEST(ResidualEchoSuppressorTest, ModeOffGivesZerosWhateverTheInput) {
  for (const Geometry& geo : kGeometries) {
    const int bins = geo.size / 2 + 1;
    VekResidualEchoSuppressor* res =
        VekResidualEchoSuppressor_Create(geo.hop, geo.rate, geo.size, bins);
    ASSERT_NE(nullptr, res);
    VekResidualEchoSuppressor_SetMode(res, -1);
    Frame frame(bins, geo.hop);
    std::mt19937 rng(7);
    std::vector<float> r(bins, -1.0f);
    for (int i = 0; i < 40; ++i) {
      VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 100.0f, 30.0f, 1, 0.8f),
                                        r.data());
      for (int k = 0; k < bins; ++k)
        ASSERT_EQ(0.0f, r[k]) << "frame " << i << " bin " << k;
    }
    VekResidualEchoSuppressor_Free(res);
  }
}

// Every output path stays within [0, |E|^2] and finite, in every mode, with
// and without jitter and convergence, for quiet, loud and extreme inputs.
TEST(ResidualEchoSuppressorTest, EstimateNeverExceedsTheErrorPower) {
  struct Case {
    int mode;
    int jitter;
    int converging;
    float far;
    float near;
  };
  const Case cases[] = {
      {0, 0, 0, 100.0f, 10.0f},  {0, 1, 1, 3000.0f, 0.0f}, {1, 0, 1, 100.0f, 30.0f},
      {1, 1, 0, 1e4f, 1e4f},     {2, 0, 0, 100.0f, 0.0f},  {2, 1, 1, 0.0f, 50.0f},
      {2, 0, 1, 1e-3f, 1e-3f},   {1, 1, 1, 0.0f, 0.0f},
  };
  for (const Geometry& geo : kGeometries) {
    const int bins = geo.size / 2 + 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "rate " << geo.rate << " mode " << c.mode
                                      << " jitter " << c.jitter << " far " << c.far);
      VekResidualEchoSuppressor* res =
          VekResidualEchoSuppressor_Create(geo.hop, geo.rate, geo.size, bins);
      ASSERT_NE(nullptr, res);
      VekResidualEchoSuppressor_SetMode(res, c.mode);
      VekResidualEchoSuppressor_SetDelayJitter(res, c.jitter);
      VekResidualEchoSuppressor_SetConvergence(res, c.converging);
      Frame frame(bins, geo.hop);
      std::mt19937 rng(11);
      std::vector<float> r(bins);
      for (int i = 0; i < 200; ++i) {
        // The far end comes and goes so that every hold and factor moves.
        const bool on = (i / 25) % 2 == 0;
        VekResidualEchoSuppressor_Process(
            res, &frame.Make(&rng, on ? c.far : 0.0f, c.near, on, on ? 0.9f : 0.0f),
            r.data());
        const std::vector<float>& e2 = frame.error_power();
        for (int k = 0; k < bins; ++k) {
          ASSERT_TRUE(std::isfinite(r[k])) << "frame " << i << " bin " << k;
          ASSERT_GE(r[k], 0.0f) << "frame " << i << " bin " << k;
          ASSERT_LE(r[k], e2[k]) << "frame " << i << " bin " << k;
        }
      }
      VekResidualEchoSuppressor_Free(res);
    }
  }
}

TEST(ResidualEchoSuppressorTest, FloorFactorStartsAtHalfWhenTheFarEndStarts) {
  VekResidualEchoSuppressor* res = VekResidualEchoSuppressor_Create(320, 16000, 512, 257);
  ASSERT_NE(nullptr, res);
  VekResidualEchoSuppressor_SetMode(res, 1);
  Frame frame(257, 320);
  std::mt19937 rng(3);
  std::vector<float> r(257);
  for (int i = 0; i < 5; ++i)
    VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 0.0f, 10.0f, 0, 0.0f), r.data());
  EXPECT_FLOAT_EQ(0.05f, res->phi);
  // Onset: 0.5, then 0.05 less each frame (this one included) down to 0.05.
  const float expected[] = {0.45f, 0.40f, 0.35f, 0.30f, 0.25f, 0.20f,
                            0.15f, 0.10f, 0.05f, 0.05f, 0.05f};
  for (float phi : expected) {
    VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 100.0f, 10.0f, 1, 0.9f),
                                      r.data());
    EXPECT_NEAR(phi, res->phi, 1e-6f);
  }
  // A far end that stops and starts again restarts the factor.
  VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 0.0f, 10.0f, 0, 0.0f), r.data());
  VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 100.0f, 10.0f, 1, 0.9f), r.data());
  EXPECT_NEAR(0.45f, res->phi, 1e-6f);
  VekResidualEchoSuppressor_Free(res);
}

TEST(ResidualEchoSuppressorTest, OverdriveStaysAtSixWhileTheFarEndWasNeverActive) {
  VekResidualEchoSuppressor* res = VekResidualEchoSuppressor_Create(320, 16000, 512, 257);
  ASSERT_NE(nullptr, res);
  VekResidualEchoSuppressor_SetMode(res, 0);
  Frame frame(257, 320);
  std::mt19937 rng(5);
  std::vector<float> r(257);
  float previous = 2.0f;
  for (int i = 0; i < 100; ++i) {
    // Silence first, then a near end alone.
    const float near = i < 50 ? 0.0f : 200.0f;
    VekResidualEchoSuppressor_Process(res, &frame.Make(&rng, 0.0f, near, 0, 0.0f), r.data());
    ASSERT_EQ(1.0f, res->xd_min) << i;
    ASSERT_EQ(6.0f, res->overdrive) << i;
    // The smoothed overdrive climbs towards 6 by a tenth of the gap.
    ASSERT_NEAR(0.9f * previous + 0.6f, res->overdrive_smoothed, 1e-4f) << i;
    previous = res->overdrive_smoothed;
    // Outside the near-speech state the shape is the far end's incoherence.
    for (int k = 0; k < 257 && !res->near_state; ++k)
      ASSERT_FLOAT_EQ(std::max(1.0f - res->coherence_xd[k], 0.0f), res->shape[k]) << k;
    if (i < 50) {
      ASSERT_EQ(0, res->near_state) << i;
    }
  }
  EXPECT_NEAR(6.0f, res->overdrive_smoothed, 1e-3f);
  VekResidualEchoSuppressor_Free(res);
}

TEST(ResidualEchoSuppressorTest, NearSpeechValueStaysInTheUnitInterval) {
  for (const Geometry& geo : kGeometries) {
    const int bins = geo.size / 2 + 1;
    VekResidualEchoSuppressor* res =
        VekResidualEchoSuppressor_Create(geo.hop, geo.rate, geo.size, bins);
    ASSERT_NE(nullptr, res);
    VekResidualEchoSuppressor_SetMode(res, 1);
    Frame frame(bins, geo.hop);
    std::mt19937 rng(9);
    std::vector<float> r(bins);
    bool saw_low = false;
    bool saw_high = false;
    for (int i = 0; i < 300; ++i) {
      const float far = (i / 30) % 2 ? 300.0f : 0.0f;
      const float near = (i / 45) % 2 ? 400.0f : 0.0f;
      VekResidualEchoSuppressor_Process(
          res, &frame.Make(&rng, far, near, far > 0.0f, far > 0.0f ? 0.9f : 0.0f), r.data());
      float v = -1.0f;
      VekResidualEchoSuppressor_GetNearSpeech(res, &v);
      ASSERT_GE(v, 0.0f) << i;
      ASSERT_LE(v, 1.0f) << i;
      saw_low |= v < 0.5f;
      saw_high |= v > 0.5f;
    }
    // Both sides of the double-talk decision occur.
    EXPECT_TRUE(saw_low);
    EXPECT_TRUE(saw_high);
    VekResidualEchoSuppressor_Free(res);
  }
}

}  // namespace residual_echo_test
