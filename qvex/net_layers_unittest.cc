// Every layer type with a class, inside a loaded network, under the option
// sets a device runs with (half-precision storage and arithmetic, bfloat16
// storage, packing, each on and off), against the same network built from
// the generic classes in single precision with elempack 1. Each layer sits
// between two half-precision-capable layers, so that it receives packed
// 16-bit data and hands its result on, as inside a real model.
//
// Two processor profiles: as detected, and with half-precision arithmetic
// reported where the build has no half-arithmetic kernels to execute (x86),
// so that the x86 builds take the packing and storage decisions of a recent
// device. The arm64 lane runs the detected profile under qemu -cpu max and
// -cpu cortex-a53.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer_registry.h"
#include "qvex/net.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::ParamWriter;
using testing::WeightWriter;

struct Shape {
  int dims, w, h, c;  // unpacked; unused extents 1
};

// Entry counts (channels, rows or elements) that are multiples of 8, of 4
// only, and of neither, so every packing decision is taken.
const Shape kShapes[] = {
    {3, 5, 3, 16}, {3, 3, 2, 12}, {3, 4, 1, 6}, {2, 7, 8, 1}, {1, 24, 1, 1},
};

// The outermost axis in use decides: 5x3x16 gives 16 channels, 7x8 gives 8 rows, a vector of 24
// gives 24 elements. Expand puts this number in for $E and BuildModel hands it to the weight
// writers, so announced sizes and written arrays agree.
int Entries(const Shape& s) {
  return s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
}

// |n| values spread over [lo, hi], the same for every run.
std::vector<float> Spread(int n, float lo, float hi) {
  std::vector<float> v(static_cast<size_t>(n));
  // Since 7 and 11 share no factor, the index visits 0 to 10 in mixed order and repeats after 11
  // entries. Spread(16, 0.5f, 2.f) begins 0.95, 2.0, 1.4. Neighbours differ, so a value applied in
  // the wrong packed lane changes the result.
  for (int i = 0; i < n; i++)
    v[static_cast<size_t>(i)] = lo + (hi - lo) * static_cast<float>((i * 7 + 3) % 11) / 10.f;
  return v;
}

// An int32 input reaches the layer without a leading ReLU; kNone builds a graph that has no Input
// layer at all.
enum class In { kFloat, kInt32, kNone };
enum class Out { kFloat, kInt8 };
// Bit d - 1 stands for d dimensions.
constexpr unsigned kD1 = 1, kD2 = 2, kD3 = 4, kAllDims = kD1 | kD2 | kD3;

using WeightsFn = void (*)(WeightWriter& w, const Shape& s, int entries);

struct LayerCase {
  const char* name;  // test name
  const char* type;
  // Parameter text; $E is the shape's entry count, $W its width, $S its
  // extents as ids 0, 1 and 2.
  const char* params;
  // Writes the arrays in the order in which the layer reads them; their lengths must agree with
  // the counts in params.
  WeightsFn weights;
  unsigned dims;
  In in;
  Out out;
  int tops;
  // Widens the tolerances where the layer divides by statistics of its
  // input, which magnifies the rounding of what it was given and of the
  // statistics, gathered in another order when packed.
  double tolerance_scale;
};

void NoWeights(WeightWriter&, const Shape&, int) {}

// GoogleTest prints parameters through this operator; without it a case would appear as the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const LayerCase& c) {
  return os << c.name;
}

// A new row needs a type whose registry entry has a creator, and a dims mask that the layer
// accepts. In the masked row, 31=6 is 0x02 | 0x04, which clears fp16 storage, fp16 packing and
// bf16 storage for that layer while its neighbours may keep them, so data has to be converted on
// both sides of it.
const LayerCase kCases[] = {
    {"AbsVal", "AbsVal", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"BatchNorm", "BatchNorm", "0=$E 1=1.0e-3",
     [](WeightWriter& w, const Shape&, int e) {
       w.AddRaw(Spread(e, 0.5f, 2.f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
       w.AddRaw(Spread(e, 0.5f, 2.f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
     },
     kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Bias", "Bias", "0=$E",
     [](WeightWriter& w, const Shape&, int e) { w.AddRaw(Spread(e, -1.f, 1.f)); },
     kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"BNLL", "BNLL", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Crop", "Crop", "-23309=1,1 -23310=1,3 -23311=1,-1", NoWeights, kAllDims, In::kFloat,
     Out::kFloat, 1, 1},
    {"Dropout", "Dropout", "0=0.5", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"ELU", "ELU", "0=0.3", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Exp", "Exp", "0=-1.0 1=0.5 2=0.1", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Flatten", "Flatten", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Log", "Log", "0=-1.0 1=0.5 2=2.0", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"LRNAcross", "LRN", "0=0 1=3 2=0.5 3=0.75 4=1.0", NoWeights, kD3, In::kFloat,
     Out::kFloat, 1, 1},
    {"LRNWithin", "LRN", "0=1 1=3 2=0.5 3=0.75 4=1.0", NoWeights, kD3, In::kFloat,
     Out::kFloat, 1, 1},
    {"MemoryData", "MemoryData", "$S",
     [](WeightWriter& w, const Shape& s, int) { w.AddRaw(Spread(s.w * s.h * s.c, -1.f, 1.f)); },
     kAllDims, In::kNone, Out::kFloat, 1, 1},
    {"MVN", "MVN", "0=1 1=0 2=1.0e-4", NoWeights, kD3, In::kFloat, Out::kFloat, 1, 4},
    {"MVNAcross", "MVN", "0=1 1=1 2=1.0e-4", NoWeights, kD3, In::kFloat, Out::kFloat, 1, 4},
    {"Power", "Power", "0=2.0 1=0.5 2=1.0", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"PReLU", "PReLU", "0=$E",
     [](WeightWriter& w, const Shape&, int e) { w.AddRaw(Spread(e, 0.05f, 0.5f)); },
     kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"ReLU", "ReLU", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"LeakyReLU", "ReLU", "0=0.1", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    // A feature mask that switches 16-bit storage off for this layer only.
    {"LeakyReLUMasked", "ReLU", "0=0.1 31=6", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1,
     1},
    {"Scale", "Scale", "0=$E",
     [](WeightWriter& w, const Shape&, int e) { w.AddRaw(Spread(e, 0.25f, 2.f)); },
     kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"ScaleBias", "Scale", "0=$E 1=1",
     [](WeightWriter& w, const Shape&, int e) {
       w.AddRaw(Spread(e, 0.25f, 2.f));
       w.AddRaw(Spread(e, -1.f, 1.f));
     },
     kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Sigmoid", "Sigmoid", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Softmax", "Softmax", "0=0 1=1", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"SoftmaxAxis1", "Softmax", "0=1 1=1", NoWeights, kD2 | kD3, In::kFloat, Out::kFloat, 1, 1},
    {"Split", "Split", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 2, 1},
    {"TanH", "TanH", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Threshold", "Threshold", "0=0.3", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Padding", "Padding", "0=1 1=1 2=1 3=2 4=0 5=0.5", NoWeights, kAllDims, In::kFloat,
     Out::kFloat, 1, 1},
    {"Normalize", "Normalize", "0=0 1=0 2=1.0e-4 3=$E 4=1",
     [](WeightWriter& w, const Shape&, int e) { w.AddRaw(Spread(e, 0.5f, 2.f)); }, kD3,
     In::kFloat, Out::kFloat, 1, 4},
    {"InstanceNorm", "InstanceNorm", "0=$E 1=1.0e-3 2=1",
     [](WeightWriter& w, const Shape&, int e) {
       w.AddRaw(Spread(e, 0.5f, 1.5f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
     },
     kD3, In::kFloat, Out::kFloat, 1, 4},
    {"Clip", "Clip", "0=-0.5 1=0.75", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Quantize", "Quantize", "0=$E",
     [](WeightWriter& w, const Shape&, int e) { w.AddRaw(Spread(e, 20.f, 60.f)); },
     kAllDims, In::kFloat, Out::kInt8, 1, 1},
    {"Dequantize", "Dequantize", "0=$E 1=$E",
     [](WeightWriter& w, const Shape&, int e) {
       w.AddRaw(Spread(e, 1e-3f, 4e-3f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
     },
     kAllDims, In::kInt32, Out::kFloat, 1, 1},
    {"Packing", "Packing", "0=4", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Requantize", "Requantize", "0=$E 1=$E 2=$E 3=1",
     [](WeightWriter& w, const Shape&, int e) {
       // At the extremes 2000 * 1e-2 * 5 = 100, which leaves room below 127. Results stuck at the
       // int8 limit would hide differences.
       w.AddRaw(Spread(e, 5e-3f, 1e-2f));
       w.AddRaw(Spread(e, 1.f, 5.f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
     },
     kAllDims, In::kInt32, Out::kInt8, 1, 1},
    {"HardSigmoid", "HardSigmoid", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"SELU", "SELU", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"HardSwish", "HardSwish", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Noop", "Noop", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"DeepCopy", "DeepCopy", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Mish", "Mish", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Swish", "Swish", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"GroupNorm", "GroupNorm", "0=2 1=$E 2=1.0e-3 3=1",
     [](WeightWriter& w, const Shape&, int e) {
       w.AddRaw(Spread(e, 0.5f, 1.5f));
       w.AddRaw(Spread(e, -0.5f, 0.5f));
     },
     kAllDims, In::kFloat, Out::kFloat, 1, 4},
    {"LayerNorm", "LayerNorm", "0=$W 1=1.0e-3 2=1",
     [](WeightWriter& w, const Shape& s, int) {
       // Sized by the width, as $W in the parameters is, and not by the entry count.
       w.AddRaw(Spread(s.w, 0.5f, 1.5f));
       w.AddRaw(Spread(s.w, -0.5f, 0.5f));
     },
     kAllDims, In::kFloat, Out::kFloat, 1, 4},
    {"Softplus", "Softplus", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"GELU", "GELU", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"GELUTanh", "GELU", "0=1", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"GLU", "GLU", "0=0", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Erf", "Erf", "", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"CELU", "CELU", "0=0.7", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
    {"Shrink", "Shrink", "0=0.1 1=0.4", NoWeights, kAllDims, In::kFloat, Out::kFloat, 1, 1},
};

struct OptionSet {
  const char* name;
  int fp16;  // 0 off, 1 storage, 2 storage and arithmetic
  bool bf16;
  bool packing;
};

// The full product of three fp16 levels, bf16 on or off and packing on or off: 3 * 2 * 2 = 12
// sets. These names go into SCOPED_TRACE and not into test names, so they may contain spaces.
const OptionSet kOptionSets[] = {
    {"plain", 0, false, false},          {"packed", 0, false, true},
    {"fp16 storage", 1, false, false},   {"fp16 storage packed", 1, false, true},
    {"fp16", 2, false, false},           {"fp16 packed (default)", 2, false, true},
    {"bf16", 0, true, false},            {"bf16 packed", 0, true, true},
    {"bf16 fp16 storage", 1, true, false}, {"bf16 fp16 storage packed", 1, true, true},
    {"bf16 fp16", 2, true, false},       {"bf16 fp16 packed", 2, true, true},
};

// For 5x3x16, "0=$E 1=1.0e-3" becomes "0=16 1=1.0e-3". A $ before an unknown letter is dropped
// together with that letter.
std::string Expand(const char* text, const Shape& s) {
  std::string out;
  for (const char* p = text; *p; p++) {
    // A $ at the very end is copied as it is. Stepping over it would put p on the terminator, and
    // the loop's own p++ would then run past the string.
    if (*p != '$' || !p[1]) {
      out += *p;
      continue;
    }
    p++;
    if (*p == 'E') {
      out += std::to_string(Entries(s));
    } else if (*p == 'W') {
      out += std::to_string(s.w);
    } else if (*p == 'S') {
      // Extents beyond dims are left out: "0=5 1=3 2=16" for three dimensions, "0=7 1=8" for two,
      // "0=24" for one.
      out += "0=" + std::to_string(s.w);
      if (s.dims >= 2)
        out += " 1=" + std::to_string(s.h);
      if (s.dims >= 3)
        out += " 2=" + std::to_string(s.c);
    }
  }
  return out;
}

// The readers in LoadAndExtract point into these strings, so a Model has to outlive each load. The
// test builds one per shape and loads it into the reference net and then into all twelve
// configured nets.
struct Model {
  std::string text, weights;
};

// Input -> leaky ReLU -> the layer -> leaky ReLU -> "out". The ReLUs halve
// negative values, exact in every storage.
Model BuildModel(const LayerCase& lc, const Shape& s) {
  ParamWriter p;
  std::string into = "x";
  if (lc.in != In::kNone) {
    p.AddLayer("Input", "in", {}, {"x"});
    // The ReLU computes on floats and would misread int32 bits, so only float cases get one ahead
    // of the layer.
    if (lc.in == In::kFloat) {
      p.AddLayer("ReLU", "pre", {"x"}, {"pre"}, "0=0.5");
      into = "pre";
    }
  }
  std::vector<std::string> tops = {"mid"};
  if (lc.tops == 2)
    tops.push_back("mid2");
  const std::string params = Expand(lc.params, s);
  if (lc.in == In::kNone)
    p.AddLayer(lc.type, "layer", {}, tops, params);
  else
    p.AddLayer(lc.type, "layer", {into}, tops, params);
  // An int8 result must not pass through a float ReLU either, so a Noop hands it on unchanged.
  if (lc.out == Out::kFloat)
    p.AddLayer("ReLU", "post", {"mid"}, {"out"}, "0=0.5");
  else
    p.AddLayer("Noop", "post", {"mid"}, {"out"});
  WeightWriter w;
  lc.weights(w, s, Entries(s));
  return {p.Text(), w.Bytes()};
}

Tensor MakeInput(const LayerCase& lc, const Shape& s) {
  Tensor t;
  if (s.dims == 1)
    t.create_1d(s.w, 4u, nullptr);
  else if (s.dims == 2)
    t.create_2d(s.w, s.h, 4u, nullptr);
  else
    t.create_3d(s.w, s.h, s.c, 4u, nullptr);
  // For one and two dimensions this covers the whole tensor, as t.c is 1 and the outer loop runs
  // once. Going through channel_ptr avoids assuming that channels lie back to back.
  const int per_channel = s.dims == 3 ? s.w * s.h : s.dims == 2 ? s.w * s.h : s.w;
  for (int q = 0; q < t.c; q++)
    for (int i = 0; i < per_channel; i++) {
      // k covers 0 to 24, so the floats lie between -1.5 and 1.5; channel 0 starts -1.5, -0.125,
      // 1.25. Once the leading ReLU has halved the negatives, the tested layer sees -0.75 to 1.5.
      const int k = (q * 37 + i * 11) % 25;
      if (lc.in == In::kInt32)
        t.channel_ptr<int32_t>(q)[i] = (q * 977 + i * 313) % 4001 - 2000;
      else
        t.channel_ptr<float>(q)[i] = static_cast<float>(k - 12) / 8.f;  // exact in 8 bits
    }
  return t;
}

// Loads |m| and extracts "out" as plain single precision; 0 on success.
int LoadAndExtract(Net& net, const Model& m, const LayerCase& lc, const Tensor& in, Tensor& out) {
  // The parameter text goes first, because it creates the layers that load_model then fills. Codes
  // -1, -2 and -3 tell the failed stage, but the extractor's result is passed on unchanged and can
  // itself be -1.
  const unsigned char* tp = reinterpret_cast<const unsigned char*>(m.text.data());
  DataReaderFromMemory dr(tp, m.text.size());
  if (net.load_param(dr) != 0)
    return -1;
  const unsigned char* wp = reinterpret_cast<const unsigned char*>(m.weights.data());
  DataReaderFromMemory wr(wp, m.weights.size());
  if (net.load_model(wr) != 0)
    return -2;
  Extractor ex = net.create_extractor();
  if (lc.in != In::kNone && ex.input("x", in) != 0)
    return -3;
  return ex.extract("out", out, 0);
}

enum class Profile { kDetected, kHalfArithmetic };

// Puts the reported processor features into the state the profile asks for before the body creates
// its nets, and restores them afterwards, since later tests in the process would otherwise inherit
// them.
class NetLayersTest : public ::testing::TestWithParam<std::tuple<LayerCase, Profile>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam()) == Profile::kHalfArithmetic) {
      // This has to be asked before the override below, which would make the answer true
      // everywhere.
      if (cpu_support_arm_fp16())
        GTEST_SKIP() << "the processor has half-precision arithmetic: the detected profile";
      if (half_arithmetic_kernels())
        GTEST_SKIP() << "the half-arithmetic kernels would run instructions the processor lacks";
      fp16_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16", 1);
      redetect_cpu_for_testing();
    }
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skip in SetUp too; fp16_ is null then, as in the detected
    // profile, and nothing needs restoring. The override is removed before detection runs again,
    // or the forced feature would be detected once more.
    if (fp16_) {
      fp16_.reset();
      redetect_cpu_for_testing();
    }
  }

 private:
  std::unique_ptr<ScopedSysctlOverride> fp16_;
};

// Computes one reference per fitting shape and compares the twelve option sets with it. The checks
// are ASSERTs, so the first mismatch ends the case instead of printing a line per element.
TEST_P(NetLayersTest, MatchesGenericSinglePrecision) {
  const LayerCase& lc = std::get<0>(GetParam());
  for (const Shape& s : kShapes) {
    // MVN has kD3 = 4, so it runs where 1u << (dims - 1) is 4, on the three shapes with channels.
    if (!(lc.dims & (1u << (s.dims - 1))))
      continue;
    SCOPED_TRACE(::testing::Message() << lc.name << " dims " << s.dims << " w " << s.w << " h "
                                      << s.h << " c " << s.c);
    const Model model = BuildModel(lc, s);
    const Tensor in = MakeInput(lc, s);

    // The reference: generic classes, nothing but single precision.
    Tensor expect;
    {
      testing::LogCapture log;  // each registration logs the overwrite
      Net net;
      // The wrapping ReLU and Noop must be generic as well. Registration comes before loading,
      // since load_param creates the layers. When the tested type is itself ReLU or Noop, it is
      // registered twice, which replaces the entry with the same creator.
      for (const char* type : {lc.type, "ReLU", "Noop"}) {
        const LayerRegistryEntry& e = layer_registry()[layer_to_index(type)];
        ASSERT_TRUE(e.creator) << type;
        net.register_custom_layer(type, e.creator, nullptr, nullptr);
      }
      // Option's defaults turn packing and the three fp16 switches on, so they have to be cleared,
      // and before the extractor copies the options.
      net.opt.use_packing_layout = false;
      net.opt.use_fp16_storage = false;
      net.opt.use_fp16_arithmetic = false;
      net.opt.use_fp16_packed = false;
      net.opt.use_bf16_storage = false;
      ASSERT_EQ(LoadAndExtract(net, model, lc, in, expect), 0);
    }
    ASSERT_EQ(expect.elemsize, 4u);
    double sum_squares = 0;
    for (int q = 0; q < expect.c; q++)
      for (size_t i = 0; i < static_cast<size_t>(expect.w) * expect.h * expect.d; i++)
        sum_squares += static_cast<double>(expect.channel_ptr<float>(q)[i]) *
                       expect.channel_ptr<float>(q)[i];
    // The RMS ties the tolerance to the scale of the whole output. Under a purely relative bound
    // an expected 0 would allow no error, though rounding of larger terms can leave a small
    // remainder there.
    const double rms = sqrt(sum_squares / static_cast<double>(expect.total()));

    for (const OptionSet& os : kOptionSets) {
      SCOPED_TRACE(os.name);
      Net net;
      net.opt.use_packing_layout = os.packing;
      net.opt.use_fp16_storage = os.fp16 >= 1;
      net.opt.use_fp16_packed = os.fp16 >= 1;
      net.opt.use_fp16_arithmetic = os.fp16 == 2;
      net.opt.use_bf16_storage = os.bf16;
      Tensor got;
      ASSERT_EQ(LoadAndExtract(net, model, lc, in, got), 0);
      // The extents must agree before the loop below indexes expect by the extents of got.
      ASSERT_EQ(got.dims, expect.dims);
      ASSERT_EQ(got.w, expect.w);
      ASSERT_EQ(got.h, expect.h);
      ASSERT_EQ(got.d, expect.d);
      ASSERT_EQ(got.c, expect.c);
      ASSERT_EQ(got.elempack, 1);
      ASSERT_EQ(got.elemsize, 4u);

      // One unit in the last place of the narrowest storage in play, a few
      // roundings deep; int8 results may round the other way by one.
      const bool sixteen_bit = os.bf16 || (os.fp16 && cpu_support_arm_fp16());
      // bf16 stores 7 fraction bits (1/128) and fp16 stores 10 (1/1024); with both on, the coarser
      // bf16 decides. The last unit, 2^-20, is eight times the 2^-23 of single precision.
      const double unit = os.bf16 ? 1.0 / 128 : os.fp16 && cpu_support_arm_fp16() ? 1.0 / 1024
                                                                                 : 1.0 / (1 << 20);
      // For bf16 this is 4 / 128 = 0.03125, so an expected 1.0 with an RMS of 0.6 may be off by
      // 0.05. A tolerance_scale of 4 raises the factor to 0.125.
      const double tolerance = 4 * unit * lc.tolerance_scale;
      for (int q = 0; q < got.c; q++)
        for (size_t i = 0; i < static_cast<size_t>(got.w) * got.h * got.d; i++) {
          const double g = got.channel_ptr<float>(q)[i];
          const double e = expect.channel_ptr<float>(q)[i];
          // Without 16-bit data in play, an int8 result has to match exactly.
          const double bound = lc.out == Out::kInt8 ? (sixteen_bit ? 1.0 : 0.0)
                                                    : tolerance * (fabs(e) + rms);
          ASSERT_LE(fabs(g - e), bound)
              << "channel " << q << " index " << i << ": " << g << " against " << e;
        }
    }
  }
}

// GoogleTest requires unique names made of letters, digits and underscores, so LayerCase::name
// must keep to that; a result is "MVN_Detected".
std::string CaseName(const ::testing::TestParamInfo<std::tuple<LayerCase, Profile>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Profile::kDetected ? "_Detected" : "_HalfArithmetic");
}

INSTANTIATE_TEST_SUITE_P(AllLayers, NetLayersTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Profile::kDetected,
                                                              Profile::kHalfArithmetic)),
                         CaseName);

}  // namespace
}  // namespace qvex
