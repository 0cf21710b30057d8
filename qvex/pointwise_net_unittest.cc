// Activation and int8 layers inside a loaded network: the extractor packs
// and converts their inputs by their flags, so the optimised classes run,
// and the results equal the generic classes run by hand.
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer/activations.h"
#include "qvex/layer/dequantize.h"
#include "qvex/layer/glu.h"
#include "qvex/layer/quantize.h"
#include "qvex/layer/requantize.h"
#include "qvex/model_bin.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::ParamWriter;
using testing::WeightWriter;

// The parameters go first, since they create the layers that the weights are then read into. A
// failed ASSERT leaves only this helper, not the test that called it.
void LoadNet(Net& net, const std::string& text, const std::string& weights) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(p, text.size());
  ASSERT_EQ(net.load_param(dr), 0);
  const unsigned char* w = reinterpret_cast<const unsigned char*>(weights.data());
  DataReaderFromMemory wr(w, weights.size());
  ASSERT_EQ(net.load_model(wr), 0);
}

// Fills each channel with multiples of scale from -20 to 20, so both signs occur. The channel term
// makes neighbouring channels differ: with i at 0, channel 0 starts at -20 and channel 1 at 17.
// Writing through channel_ptr skips the padding between channels.
Tensor Floats3d(int w, int h, int c, float scale) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<float>(q)[i] = scale * static_cast<float>((q * 37 + i * 11) % 41 - 20);
  return t;
}

// The same idea for 32-bit integers, from -2000 to 2000: channel 0 starts at -2000 and channel 1
// at -1023.
Tensor Ints3d(int w, int h, int c) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<int32_t>(q)[i] = (q * 977 + i * 313) % 4001 - 2000;
  return t;
}

// A 1-D tensor has no padding, so the values can be written through one pointer.
Tensor NetVec(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  return t;
}

// Loads a layer without a net: parameters first, then the weights in the order given. The vector
// is held by value, so the array that mb points into lives until load_model returns.
template <typename L>
void LoadLayer(L& layer, const ParamDict& pd, std::vector<Tensor> weights) {
  ASSERT_EQ(layer.load_param(pd), 0);
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  ASSERT_EQ(layer.load_model(mb), 0);
}

const std::vector<float> kScales = {0.5f, 1.f, 2.f, 4.f, 0.25f, 3.f, 1.5f, 0.75f};
const std::vector<float> kScalesOut = {2.f, 2.f, 1.f, 1.f, 0.5f, 0.5f, 4.f, 4.f};

TEST(PointwiseNetTest, Int8LayersRunPackedAndMatchTheGenericOnes) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"x"});
  p.AddLayer("Input", "acc_in", {}, {"acc"});
  // Two layers consume the accumulators, so Split gives each its own blob name.
  p.AddLayer("Split", "split", {"acc"}, {"acc_a", "acc_b"});
  p.AddLayer("Quantize", "quantize", {"x"}, {"q"}, "0=8");
  p.AddLayer("Requantize", "requantize", {"acc_a"}, {"r"}, "0=8 1=8 3=1");
  p.AddLayer("Dequantize", "dequantize", {"acc_b"}, {"f"}, "0=8 1=1");
  WeightWriter w;
  // The weights follow the order of the AddLayer calls, and Requantize takes its input scales
  // before its output scales. A swap would pair layers with the wrong scales, so this order must
  // change together with the layers above.
  w.AddRaw(kScales);      // quantize
  w.AddRaw(kScales);      // requantize in
  w.AddRaw(kScalesOut);   // requantize out
  w.AddRaw(kScales);      // dequantize
  w.AddRaw({0.125f});     // dequantize bias
  Net net;
  // 32-bit accumulators must not be taken for floats and narrowed.
  net.opt.use_fp16_storage = false;
  net.opt.use_bf16_storage = false;
  LoadNet(net, p.Text(), w.Bytes());

  const Tensor x = Floats3d(5, 3, 8, 0.37f);
  const Tensor acc = Ints3d(5, 3, 8);
  Extractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("x", x), 0);
  ASSERT_EQ(ex.input("acc", acc), 0);

  Tensor q_raw, r_raw, q, r, f;
  ASSERT_EQ(ex.extract("q", q_raw, 1), 0);
  ASSERT_EQ(ex.extract("r", r_raw, 1), 0);
  // The optimised classes ran on channels packed by 4: eight int8 lanes out.
  EXPECT_EQ(q_raw.elempack, 8);
  EXPECT_EQ(r_raw.elempack, 8);
  ASSERT_EQ(ex.extract("q", q, 0), 0);
  ASSERT_EQ(ex.extract("r", r, 0), 0);
  ASSERT_EQ(ex.extract("f", f, 0), 0);

  // The reference layers must repeat the ids and values of the parameter text above: 0=8 becomes
  // set_int(0, 8), and so on. A change on one side only makes the comparison meaningless.
  Quantize quantize;
  ParamDict qpd;
  qpd.set_int(0, 8);
  LoadLayer(quantize, qpd, {NetVec(kScales)});
  Requantize requantize;
  ParamDict rpd;
  rpd.set_int(0, 8);
  rpd.set_int(1, 8);
  rpd.set_int(3, 1);
  LoadLayer(requantize, rpd, {NetVec(kScales), NetVec(kScalesOut)});
  Dequantize dequantize;
  ParamDict dpd;
  dpd.set_int(0, 8);
  dpd.set_int(1, 1);
  LoadLayer(dequantize, dpd, {NetVec(kScales), NetVec({0.125f})});
  Tensor eq, er, ef;
  // The inputs come straight from create_3d, so these direct calls see elempack 1.
  ASSERT_EQ(quantize.forward(x, eq, Option()), 0);
  ASSERT_EQ(requantize.forward(acc, er, Option()), 0);
  ASSERT_EQ(dequantize.forward(acc, ef, Option()), 0);

  // Type 0 hands int8 back widened to float, unpacked.
  ASSERT_EQ(q.c, 8);
  ASSERT_EQ(r.c, 8);
  ASSERT_EQ(f.c, 8);
  int nonzero = 0;
  // Each channel has 5 x 3 = 15 elements. For 4-byte elements the step is 16, and the sixteenth
  // slot is padding that must not be compared.
  for (int c = 0; c < 8; c++)
    for (int i = 0; i < 15; i++) {
      SCOPED_TRACE(::testing::Message() << "channel " << c << " index " << i);
      // Every int8 value is exact as a float, so plain equality is enough here.
      EXPECT_EQ(q.channel_ptr<float>(c)[i], eq.channel_ptr<int8_t>(c)[i]);
      EXPECT_EQ(r.channel_ptr<float>(c)[i], er.channel_ptr<int8_t>(c)[i]);
      EXPECT_EQ(f.channel_ptr<float>(c)[i], ef.channel_ptr<float>(c)[i]);
      nonzero += er.channel_ptr<int8_t>(c)[i] != 0;
    }
  EXPECT_GT(nonzero, 20);  // the data exercise more than the ReLU floor
}

TEST(PointwiseNetTest, ActivationThenGluUnpacksBetweenThem) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"x"});
  p.AddLayer("HardSwish", "hswish", {"x"}, {"h"});
  // The decimal point in -1.0 matters: without it ParamDict would store an int, and get_float
  // would return that int's bits instead of -1.
  p.AddLayer("Clip", "clip", {"h"}, {"c"}, "0=-1.0 1=2.5");
  p.AddLayer("GLU", "glu", {"c"}, {"out"}, "0=0");
  Net net;
  net.opt.use_fp16_storage = false;
  net.opt.use_bf16_storage = false;
  LoadNet(net, p.Text(), std::string());
  const Tensor x = Floats3d(7, 2, 16, 0.3f);
  Extractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("x", x), 0);
  Tensor packed, out;
  ASSERT_EQ(ex.extract("c", packed, 1), 0);
  EXPECT_EQ(packed.elempack, 4);  // the optimised classes took packed data
  ASSERT_EQ(ex.extract("out", out, 0), 0);
  // GLU joins the two halves of the 16 channels, which leaves 8.
  ASSERT_EQ(out.c, 8);
  ASSERT_EQ(out.elempack, 1);

  // A deep copy is needed because the layers below work in place; a plain Tensor copy would share
  // the data and overwrite x.
  Tensor expect = x.clone(nullptr);
  HardSwish hswish;
  hswish.load_param(ParamDict());
  Clip clip;
  ParamDict cpd;
  cpd.set_float(0, -1.f);
  cpd.set_float(1, 2.5f);
  clip.load_param(cpd);
  ASSERT_EQ(hswish.forward_inplace(expect, Option()), 0);
  ASSERT_EQ(clip.forward_inplace(expect, Option()), 0);
  GLU glu;
  // The net is given 0=0 in text, while here id 0 stays unset and the layer's own default applies.
  glu.load_param(ParamDict());
  Tensor gated;
  ASSERT_EQ(glu.forward(expect, gated, Option()), 0);
  // Compares 7 x 2 = 14 elements per channel, with a small tolerance for rounding, unlike the
  // exact checks in the int8 test.
  for (int c = 0; c < 8; c++)
    for (int i = 0; i < 14; i++)
      EXPECT_NEAR(out.channel_ptr<float>(c)[i], gated.channel_ptr<float>(c)[i], 1e-6)
          << c << " " << i;
}

}  // namespace
}  // namespace qvex
