/*
 * Tests the English OOV model with weights chosen per test: generated ones compared with a second
 * implementation in double precision, and mostly zero ones whose result can be worked out by hand.
 * PredictWord attaches the resources to a fresh model and runs one word, so no state passes from
 * one word to the next. ReferenceGru treats the same word as an encoder over its bytes and a
 * greedy decoder that share one hidden state. The remaining tests cover failure returns with their
 * log messages, overflow, and the rounding of RowDot.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_oov_model.h"

#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OovTensor;
using test::ZeroOovResources;

struct Prediction {
  std::vector<uint16_t> ids;
  bool predicted = false;
};

// The outputs start with stale values, id 99 and true, so a Predict that returns 0 without setting
// them shows up in the callers that expect other ids or none. The flag must agree with the ids:
// set exactly when there are some.
Prediction PredictWord(const EnglishOovResources& res, const std::string& word) {
  EnglishOovModel model;
  EXPECT_EQ(0, model.Attach(res));
  Prediction p;
  p.ids = {99};
  p.predicted = true;
  EXPECT_EQ(0, model.Predict(word, &p.ids, &p.predicted));
  EXPECT_EQ(p.predicted, !p.ids.empty());
  return p;
}

// The network in double precision, written from the model's description.
class ReferenceGru {
 public:
  explicit ReferenceGru(EnglishOovResources* res) : res_(res) {}

  std::vector<uint16_t> Predict(const std::string& word) {
    std::vector<double> h(256, 0.0);
    // One pass more than the word has bytes: the last one feeds the end marker, so "ab" becomes
    // the ids 3, 4, 2.
    for (size_t t = 0; t <= word.size(); ++t) {
      int id = 2;
      if (t < word.size())
        id = word[t] >= 'a' && word[t] <= 'z' ? word[t] - 'a' + 3 : 1;
      Step(Row("enc_emb", id), "enc", &h);
    }
    std::vector<uint16_t> out;
    int s = 2;
    // Decoding starts from "<s>" (2) and the encoder's final state, and each choice is the next
    // input. After 20 steps without "</s>" the ids so far are the result.
    for (int step = 0; step < 20; ++step) {
      Step(Row("dec_emb", s), "dec", &h);
      int best = 0;
      double best_logit = -1e300;
      for (int k = 0; k < 74; ++k) {
        double logit = OovTensor(res_, "fc_b")[k];
        const float* w = OovTensor(res_, "fc_w") + k * 256;
        for (int j = 0; j < 256; ++j)
          logit += double{w[j]} * h[j];
        // The strict comparison, with ids in rising order, leaves a tie with the smaller id.
        if (logit > best_logit) {
          best = k;
          best_logit = logit;
        }
      }
      if (best == 3)
        return out;
      // Id 3 has already returned above, so this catches 0 to 2 and drops the ids collected so
      // far.
      if (best < 4)
        return {};
      out.push_back(static_cast<uint16_t>(best));
      s = best;
    }
    return out;
  }

 private:
  std::vector<double> Row(const char* name, int row) {
    const float* p = OovTensor(res_, name) + row * 256;
    return std::vector<double>(p, p + 256);
  }
  // One GRU step that replaces |*h|. The 768 rows are three blocks of 256: reset gate, update gate
  // and candidate. The input and hidden products stay apart in gi and gh because the reset gate
  // scales only the hidden one.
  void Step(const std::vector<double>& x, const std::string& prefix,
            std::vector<double>* h) {
    const float* w_ih = OovTensor(res_, (prefix + "_w_ih").c_str());
    const float* w_hh = OovTensor(res_, (prefix + "_w_hh").c_str());
    const float* b_ih = OovTensor(res_, (prefix + "_b_ih").c_str());
    const float* b_hh = OovTensor(res_, (prefix + "_b_hh").c_str());
    std::vector<double> gi(768), gh(768);
    for (int i = 0; i < 768; ++i) {
      gi[i] = b_ih[i];
      gh[i] = b_hh[i];
      for (int j = 0; j < 256; ++j) {
        gi[i] += double{w_ih[i * 256 + j]} * x[j];
        gh[i] += double{w_hh[i * 256 + j]} * (*h)[j];
      }
    }
    std::vector<double> next(256);
    for (int i = 0; i < 256; ++i) {
      double r = 1 / (1 + exp(-(gi[i] + gh[i])));
      double z = 1 / (1 + exp(-(gi[256 + i] + gh[256 + i])));
      // The reset gate scales the hidden product after the matrix and its bias. Scaling h before
      // the product would be a different network.
      double n = tanh(gi[512 + i] + r * gh[512 + i]);
      next[i] = (1 - z) * n + z * (*h)[i];
    }
    *h = next;
  }

  EnglishOovResources* res_;
};

// Generated weights, scaled so that the decoder makes real choices.
EnglishOovResources RandomResources(uint32_t seed) {
  // Only the tensor data is replaced, and by index, so both lists must hold the tensors in the
  // same order.
  EnglishOovResources res = ZeroOovResources();
  std::vector<test::EnglishResourceData::Tensor> t = test::GenerateOovTensors(seed);
  for (size_t i = 0; i < t.size(); ++i) {
    res.tensors[i].data = t[i].data;
    for (float& v : res.tensors[i].data)
      v *= 4.0f;
  }
  return res;
}

// The ids must match exactly, so single-precision rounding may not change a choice for these
// words. The apostrophe, the hyphen and the capitals go through id 1.
TEST(EnglishOovModelTest, MatchesADoublePrecisionReference) {
  for (uint32_t seed : {3u, 11u}) {
    EnglishOovResources res = RandomResources(seed);
    ReferenceGru reference(&res);
    size_t predicted = 0;
    for (const char* word : {"blorp", "zyx", "qua'ntum", "a", "interstellar",
                             "Mixed-Case"}) {
      SCOPED_TRACE(std::string(word) + " seed " + std::to_string(seed));
      Prediction p = PredictWord(res, word);
      EXPECT_EQ(reference.Predict(word), p.ids);
      predicted += p.predicted;
    }
    // The comparison means something only if some words were predicted.
    EXPECT_GT(predicted, 0u);
  }
}

TEST(EnglishOovModelTest, SteeredDecisions) {
  EnglishOovResources res = ZeroOovResources();
  // "<unk>" (1) drives hidden unit 0 and the end marker "</s>" (2) unit 1.
  OovTensor(&res, "enc_emb")[1 * 256 + 0] = 1.0f;
  OovTensor(&res, "enc_emb")[2 * 256 + 1] = 1.0f;
  // Row 512 is the candidate row of unit 0. With zero gate weights the update gate is 0.5, so a
  // "<unk>" input adds about 0.5 * tanh(10) = 0.5 to half the old value, and any other input just
  // halves it.
  OovTensor(&res, "enc_w_ih")[512 * 256 + 0] = 10.0f;
  OovTensor(&res, "enc_w_ih")[513 * 256 + 1] = 10.0f;
  OovTensor(&res, "fc_w")[4 * 256 + 0] = 100.0f;
  OovTensor(&res, "fc_w")[5 * 256 + 1] = 10.0f;
  // This bias is the level the falling scores must beat. For "ab", id 5 scores 2.5, then 1.25,
  // then 0.625, so "</s>" wins the third step.
  OovTensor(&res, "fc_b")[3] = 1.0f;
  // The end marker alone: unit 1 is 0.5 after it, 0.25 after the first
  // decoder step, so "AA1" (5) wins twice before "</s>".
  EXPECT_EQ((std::vector<uint16_t>{5, 5}), PredictWord(res, "ab").ids);
  // "'", "-" and capitals feed "<unk>": "AA0" (4) wins three times.
  for (const char* word : {"a'b", "a-b", "aBc"}) {
    // Unit 0 is 0.125 after the end marker and is halved before each choice, so id 4 scores 6.25,
    // 3.125, 1.5625 and then 0.78, below the bias of 1.
    SCOPED_TRACE(word);
    EXPECT_EQ((std::vector<uint16_t>{4, 4, 4}), PredictWord(res, word).ids);
  }
  // A special other than "</s>" as the best discards what came before.
  OovTensor(&res, "fc_b")[3] = 0.0f;
  // Id 4 still wins the first three steps; then "<unk>" wins with 1 against 0.78.
  OovTensor(&res, "fc_b")[1] = 1.0f;
  EXPECT_FALSE(PredictWord(res, "a'b").predicted);
}

// With all other weights zero the hidden state stays 0 and the scores equal fc_b at each step, so
// the same id wins until "</s>" or the limit of 20.
TEST(EnglishOovModelTest, BiasOnlyDecoder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> bias;
    std::string word;
    std::vector<uint16_t> ids;
  };
  // The two long words mark the length limit: 64 bytes still give ids, while 65 give none, though
  // PredictWord expects a return of 0 for both.
  const std::vector<Case> cases = {
      {"first choice </s>", {{3, 1.0f}}, "word", {}},
      {"never </s>", {{7, 1.0f}}, "word", std::vector<uint16_t>(20, 7)},
      {"tie takes the smaller id", {{9, 1.0f}, {8, 1.0f}}, "tie",
       std::vector<uint16_t>(20, 8)},
      {"<pad> best", {{0, 1.0f}}, "pad", {}},
      {"<s> best", {{2, 1.0f}}, "start", {}},
      {"64 bytes", {{7, 1.0f}}, std::string(64, 'a'),
       std::vector<uint16_t>(20, 7)},
      {"65 bytes", {{7, 1.0f}}, std::string(65, 'a'), {}},
      {"empty", {{7, 1.0f}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a bias left from the case before could win.
    EnglishOovResources res = ZeroOovResources();
    for (auto [k, v] : c.bias)
      OovTensor(&res, "fc_b")[k] = v;
    Prediction p = PredictWord(res, c.word);
    EXPECT_EQ(c.ids, p.ids);
    EXPECT_EQ(!c.ids.empty(), p.predicted);
  }
}

TEST(EnglishOovModelTest, ErrorsAndNonFiniteValues) {
  test::OfflineLogCapture log;
  EnglishOovModel model;
  std::vector<uint16_t> ids;
  bool predicted = true;
  EXPECT_EQ(-1, model.Predict("a", &ids, &predicted));
  EXPECT_TRUE(log.Contains("English OOV model is not initialized"));
  EXPECT_FALSE(predicted);

  EnglishOovResources res = ZeroOovResources();
  OovTensor(&res, "dec_w_hh")[1000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(-1, model.Attach(res));
  EXPECT_TRUE(log.Contains("English OOV tensor contains NaN or infinity"));
  OovTensor(&res, "dec_w_hh")[1000] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(-1, model.Attach(res));
  // Starts from zero resources again, so that the infinity is gone and the short vocabulary is the
  // only fault.
  res = ZeroOovResources();
  res.graphemes.pop_back();
  EXPECT_EQ(-1, model.Attach(res));
  EXPECT_TRUE(log.Contains("English OOV resources are incomplete"));

  res = ZeroOovResources();
  ASSERT_EQ(0, model.Attach(res));
  EXPECT_EQ(-1, model.Predict("a", nullptr, &predicted));
  EXPECT_EQ(-1, model.Predict("a", &ids, nullptr));
  EXPECT_TRUE(log.Contains("English OOV outputs must not be null"));
  // Renamed after Attach, so the expected failure shows that Predict looks tensors up in the
  // caller's object. That object must therefore outlive the model's use of it.
  res.tensors[10].name = "fc_weight";
  EXPECT_EQ(-1, model.Predict("a", &ids, &predicted));
  EXPECT_TRUE(log.Contains("English OOV tensor lookup failed"));

  // An overflowing state ends the prediction quietly.
  res = ZeroOovResources();
  OovTensor(&res, "fc_b")[7] = 1.0f;
  // Units 0 and 1 reach about 0.5 after the first decoder step and 0.75 after the second. Id 7
  // then scores about 3e38, still a finite float, and next 4.5e38, which is past the float limit
  // of about 3.4e38.
  OovTensor(&res, "fc_w")[7 * 256] = 3e38f;
  OovTensor(&res, "fc_w")[7 * 256 + 1] = 3e38f;
  OovTensor(&res, "dec_b_ih")[512] = 5.0f;
  OovTensor(&res, "dec_b_ih")[513] = 5.0f;
  Prediction p = PredictWord(res, "x");
  EXPECT_FALSE(p.predicted);
}

TEST(EnglishOovModelTest, RowDotIsAFusedChain) {
  // (1 + 2^-23)^2 - (1 + 2^-22) is 2^-46: only a fused multiply-add of the
  // square into the accumulator keeps it; a rounded product gives 0.
  const float a = 1.0f + ldexpf(1.0f, -23);
  // The first product is exact, so the accumulator holds -(1 + 2^-22) when the square of |a| is
  // added.
  const float row[2] = {-1.0f, a};
  const float v[2] = {1.0f + ldexpf(1.0f, -22), a};
  // A double has 53 significant bits, enough to hold the square, 1 + 2^-22 + 2^-46, without
  // rounding.
  const double exact = double{a} * a - (1.0 + ldexp(1.0, -22));
  EXPECT_EQ(static_cast<float>(exact), RowDot(row, v, 2));
  EXPECT_NE(0.0f, RowDot(row, v, 2));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
