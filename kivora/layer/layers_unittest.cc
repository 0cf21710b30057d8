// The three layer types run through the engine against plain double
// references, over several frames so that their state is exercised.

#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivora/kivora_inference_engine.h"
#include "kivora/kivora_types.h"
#include "kivora/test/model_writer.h"

namespace kivora {
namespace {

using test::KivoraLayerSpec;
using test::KivoraModelSpec;
using test::RandomValues;

// Serializes the spec in memory and parses it back, so the reader is tested along with the layers.
// Stderr is captured to put the loader's log into the failure message. The result is returned so
// that a test can ASSERT on it and stop before running an engine that did not load.
bool Load(KivoraInferenceEngine* engine, const KivoraModelSpec& spec) {
  const std::vector<uint8_t> bytes = test::WriteKivoraModel(spec);
  BinaryReader reader(bytes.data(), bytes.size());
  testing::internal::CaptureStderr();
  const bool ok = engine->LoadModelInternal(&reader);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok) << log;
  return ok;
}

// Runs one frame and returns the first output. The checks are EXPECT because gtest's ASSERT macros
// return without a value and so fit only void functions; an engine that gives no output yields an
// empty vector.
std::vector<float> RunFrame(KivoraInferenceEngine* engine,
                       const std::vector<float>& input) {
  KivoraTensor in(1, 1, static_cast<int32_t>(input.size()));
  in.data = input;
  std::vector<KivoraTensor> outputs;
  EXPECT_TRUE(engine->Inference(in, &outputs));
  EXPECT_EQ(1u, outputs.size());
  return outputs.empty() ? std::vector<float>() : outputs[0].data;
}

double Sigmoid(double x) { return 1.0 / (1.0 + exp(-x)); }

// out[i] = b[i] + sum_j W[j * stride + offset + i] x[j]
std::vector<double> Affine(const std::vector<float>& w, int offset, int stride,
                           const std::vector<double>& x, int rows,
                           const float* b) {
  std::vector<double> out(rows);
  for (int i = 0; i < rows; ++i) {
    // A null |b| means no bias, which the GRU reference uses for recurrent products whose bias is
    // added elsewhere or absent.
    out[i] = b ? b[i] : 0.0;
    for (size_t j = 0; j < x.size(); ++j)
      out[i] += static_cast<double>(w[j * stride + offset + i]) * x[j];
  }
  return out;
}

// Widens the inputs so that the references accumulate in double and their own rounding stays far
// below the tolerances.
std::vector<double> ToDouble(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

TEST(DenseLayerTest, MatchesReferenceWithActivationsInOrder) {
  // 34 outputs make the kernel take one block of 32 and then two single rows.
  const int in = 70, out = 34;
  const std::vector<float> w = RandomValues(in * out, 1);
  const std::vector<float> b = RandomValues(out, 2);
  KivoraModelSpec spec;
  spec.outputs = {0};
  spec.layers.push_back(test::DenseLayerSpec(
      {-1}, in, out, w, b, {kActivationTanh, kActivationRelu}));
  KivoraInferenceEngine engine;
  ASSERT_TRUE(Load(&engine, spec));
  for (int frame = 0; frame < 3; ++frame) {
    const std::vector<float> x = RandomValues(in, 10 + frame, 2.0f);
    const std::vector<double> expected = Affine(w, 0, out, ToDouble(x), out, b.data());
    const std::vector<float> y = RunFrame(&engine, x);
    ASSERT_EQ(static_cast<size_t>(out), y.size());
    // The reference for tanh followed by relu: a sum of 0.5 gives about 0.462, a sum of -0.5 gives
    // 0.
    for (int i = 0; i < out; ++i)
      ASSERT_NEAR(fmax(tanh(expected[i]), 0.0), y[i], 1e-5) << i;
  }
}

TEST(Convolution1dLayerTest, CausalWindowOverFrames) {
  // Kernel 1 keeps no history, while kernel 5 needs four earlier frames. Eight frames therefore
  // cover both the zero-padded start and windows made only of real frames.
  for (int kernel : {1, 2, 3, 5}) {
    SCOPED_TRACE(kernel);
    const int in = 6, out = 5;
    const std::vector<float> w = RandomValues(kernel * in * out, kernel);
    const std::vector<float> b = RandomValues(out, 20);
    KivoraModelSpec spec;
    spec.outputs = {0};
    KivoraLayerSpec layer;
    layer.type = kLayerTypeConv1d;
    layer.data = test::Conv1dData(in, out, kernel, w, b);
    spec.layers.push_back(layer);
    // A new engine for each kernel size, so no history from the previous size is left.
    KivoraInferenceEngine engine;
    ASSERT_TRUE(Load(&engine, spec));

    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 8; ++t) {
      frames.push_back(RandomValues(in, 100 + t, 1.0f));
      // The window: kernel - 1 earlier frames (zeros before the first), then
      // the current one.
      std::vector<double> window;
      // Oldest frame first, the order the weights expect. At t = 1 with kernel 3 the sources are
      // -1, 0 and 1: six zeros, then frames 0 and 1.
      for (int k = kernel - 1; k >= 0; --k) {
        const int source = t - k;
        for (int c = 0; c < in; ++c)
          window.push_back(source >= 0 ? frames[source][c] : 0.0);
      }
      const std::vector<double> expected =
          Affine(w, 0, out, window, out, b.data());
      const std::vector<float> y = RunFrame(&engine, frames[t]);
      for (int i = 0; i < out; ++i)
        ASSERT_NEAR(expected[i], y[i], 1e-5) << "frame " << t << " output " << i;
    }
  }
}

// The parameter is the reset-after flag, which changes both the bias length and the candidate
// formula.
class GruLayerTest : public testing::TestWithParam<bool> {};

TEST_P(GruLayerTest, MatchesReferenceOverFrames) {
  const bool reset_after = GetParam();
  const int in = 7, hidden = 37;  // odd sizes reach every kernel tail
  const int gates = 3 * hidden;
  const std::vector<float> w = RandomValues(in * gates, 3);
  const std::vector<float> r = RandomValues(hidden * gates, 4);
  const std::vector<float> b = RandomValues((reset_after ? 2 : 1) * gates, 5);
  KivoraModelSpec spec;
  spec.outputs = {0};
  KivoraLayerSpec layer;
  layer.type = kLayerTypeGru;
  layer.activations = {kActivationTanh};
  layer.data = test::GruData(in, hidden, reset_after, w, r, b);
  spec.layers.push_back(layer);
  KivoraInferenceEngine engine;
  ASSERT_TRUE(Load(&engine, spec));

  // The reference starts from a zero state, so the first frame also checks that the engine does.
  std::vector<double> h(hidden, 0.0);
  const std::vector<float> x_same = RandomValues(in, 77, 1.0f);
  std::vector<float> previous;
  for (int t = 0; t < 6; ++t) {
    const std::vector<double> x = ToDouble(x_same);
    // Input part and first bias only; the recurrent products are kept apart and added just before
    // the sigmoid.
    std::vector<double> z = Affine(w, 0, gates, x, hidden, b.data());
    std::vector<double> rg = Affine(w, hidden, gates, x, hidden, b.data() + hidden);
    const std::vector<double> rz = Affine(r, 0, gates, h, hidden, nullptr);
    const std::vector<double> rr = Affine(r, hidden, gates, h, hidden, nullptr);
    for (int i = 0; i < hidden; ++i) {
      // The recurrent biases begin at index 111 for hidden 37: z at 111, r at 148 and the
      // candidate at 185.
      if (reset_after) {
        z[i] += b[gates + i];
        rg[i] += b[gates + hidden + i];
      }
      z[i] = Sigmoid(z[i] + rz[i]);
      rg[i] = Sigmoid(rg[i] + rr[i]);
    }
    std::vector<double> n =
        Affine(w, 2 * hidden, gates, x, hidden, b.data() + 2 * hidden);
    // With reset-after, r scales the recurrent product together with its bias; without it, r
    // scales the state before the product is taken. The two differ because the matrix mixes the
    // units.
    if (reset_after) {
      const std::vector<double> t_h = Affine(r, 2 * hidden, gates, h, hidden,
                                             b.data() + gates + 2 * hidden);
      for (int i = 0; i < hidden; ++i)
        n[i] += rg[i] * t_h[i];
    } else {
      std::vector<double> reset_h(hidden);
      for (int i = 0; i < hidden; ++i)
        reset_h[i] = rg[i] * h[i];
      const std::vector<double> rn = Affine(r, 2 * hidden, gates, reset_h, hidden, nullptr);
      for (int i = 0; i < hidden; ++i)
        n[i] += rn[i];
    }
    for (int i = 0; i < hidden; ++i) {
      n[i] = tanh(n[i]);
      // Safe to overwrite in place, since the products that read the old h have been computed by
      // now.
      h[i] = n[i] + z[i] * (h[i] - n[i]);
    }

    // The same input every frame: only the state moves the output.
    const std::vector<float> y = RunFrame(&engine, x_same);
    // Engine and reference each carry their own state, so a rounding error in one frame feeds into
    // the next; the tolerance has to cover six frames of that.
    for (int i = 0; i < hidden; ++i)
      ASSERT_NEAR(h[i], y[i], 2e-5) << "frame " << t << " unit " << i;
    // The first frame has nothing to compare with. Later ones must differ in at least one unit,
    // which fails if the state stops being carried over.
    if (!previous.empty()) {
      EXPECT_NE(previous, y);
    }
    previous = y;
  }
}

// Bool() supplies false and true, so the test runs once for each form.
INSTANTIATE_TEST_SUITE_P(ResetAfter, GruLayerTest, testing::Bool());

}  // namespace
}  // namespace kivora
