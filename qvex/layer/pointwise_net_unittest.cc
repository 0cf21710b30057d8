// The pointwise layers inside a loaded network: parameter text and weights
// written by the test, run through the Extractor with its automatic packing
// and storage conversion choosing the optimised paths the options allow.
#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

// Eight channels divide evenly into packs of 4 and of 8.
constexpr int kW = 5, kH = 3, kC = 8;

struct OptionCase {
  const char* what;
  bool packing, bf16, fp16;
  // Allowed absolute error. It grows as storage narrows: bf16 keeps 7 fraction bits and fp16 keeps
  // 10, against 23 in single precision.
  double tolerance;
};

TEST(PointwiseNetTest, ScaleReLUSoftmaxAndBatchNormSigmoid) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Scale", "scale", {"data"}, {"scaled"}, "0=8 1=1");
  p.AddLayer("ReLU", "relu", {"scaled"}, {"rect"}, "0=1.000000e-01");
  p.AddLayer("Softmax", "prob", {"rect"}, {"prob"}, "0=0 1=1");
  // Parameter 1, the epsilon, is 0, so the deviation is exactly sqrt(4) = 2, the divisor in the
  // reference below.
  p.AddLayer("BatchNorm", "bn", {"prob"}, {"bn"}, "0=8 1=0");
  p.AddLayer("Sigmoid", "sig", {"bn"}, {"out"});
  std::vector<float> scales, biases, gamma, mean, var, beta;
  for (int q = 0; q < kC; q++) {
    scales.push_back(0.5f + q * 0.25f);
    biases.push_back(q % 3 - 1.f);
    gamma.push_back(2.f);
    mean.push_back(0.1f);
    var.push_back(4.f);
    beta.push_back(q * 0.1f);
  }
  // The raw stream carries no names, so the vectors must follow the order in which the layers read
  // them: scales and biases for Scale, then gamma, mean, variance and beta for BatchNorm.
  testing::WeightWriter wr;
  wr.AddRaw(scales);
  wr.AddRaw(biases);
  for (const auto* v : {&gamma, &mean, &var, &beta})
    wr.AddRaw(*v);
  // Text and weights are kept in named strings because the readers below take raw pointers into
  // them.
  const std::string text = p.Text();
  const std::string bytes = wr.Bytes();

  Tensor in;
  in.create_3d(kW, kH, kC, 4u, nullptr);
  // Values run from -5 to 5, so the leaky slope of ReLU is exercised as well as the identity.
  for (int q = 0; q < kC; q++)
    for (int i = 0; i < kW * kH; i++)
      in.channel_ptr<float>(q)[i] = static_cast<float>((q * 7 + i * 3) % 11) - 5.f;

  // Reference in double precision.
  std::vector<double> expect(static_cast<size_t>(kW) * kH * kC);
  // Softmax runs over the channels, so the reference handles one pixel at a time with all its
  // channels together. The maximum is subtracted before exp, which leaves the ratios unchanged.
  for (int i = 0; i < kW * kH; i++) {
    double r[kC], m = -1e300, sum = 0;
    for (int q = 0; q < kC; q++) {
      double v = in.channel_ptr<float>(q)[i] * scales[q] + biases[q];
      r[q] = v < 0 ? v * 0.1 : v;
      m = fmax(m, r[q]);
    }
    for (int q = 0; q < kC; q++)
      sum += exp(r[q] - m);
    for (int q = 0; q < kC; q++) {
      const double prob = exp(r[q] - m) / sum;
      const double bn = beta[q] + gamma[q] * (prob - mean[q]) / 2.0;
      expect[static_cast<size_t>(q) * kW * kH + i] = 1 / (1 + exp(-bn));
    }
  }

  const OptionCase cases[] = {
      {"plain", false, false, false, 1e-5},
      {"packed", true, false, false, 1e-4},
      {"packed bf16", true, true, false, 2e-2},
      {"packed fp16", true, false, true, 4e-3},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fp16 && !cpu_support_arm_fp16())
      continue;  // the layers refuse half precision on this processor
    Net net;
    // The options are set before loading, so that load_param and load_model already see them; each
    // case therefore builds its own Net.
    net.opt.use_packing_layout = c.packing;
    net.opt.use_bf16_storage = c.bf16;
    net.opt.use_fp16_storage = c.fp16;
    net.opt.use_fp16_arithmetic = c.fp16;
    net.opt.use_fp16_packed = c.fp16;
    const unsigned char* tc = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tc, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const unsigned char* bc = reinterpret_cast<const unsigned char*>(bytes.data());
    DataReaderFromMemory mr(bc, bytes.size());
    ASSERT_EQ(net.load_model(mr), 0);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    Tensor out;
    // Whatever packing and storage the layers used inside, the result must come back as unpacked
    // 32-bit values, which the next assertions check before it is read as float.
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    ASSERT_EQ(out.elempack, 1);
    ASSERT_EQ(out.elemsize, 4u);
    ASSERT_EQ(out.c, kC);
    for (int q = 0; q < kC; q++)
      for (int i = 0; i < kW * kH; i++)
        ASSERT_NEAR(out.channel_ptr<float>(q)[i],
                    expect[static_cast<size_t>(q) * kW * kH + i], c.tolerance)
            << "channel " << q << " index " << i;
  }
}

}  // namespace
}  // namespace qvex
