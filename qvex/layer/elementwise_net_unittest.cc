// The element-wise layers inside a loaded network: Input, BinaryOp,
// UnaryOp, Eltwise and Reduction written as parameter text and run through
// the Extractor, whose packing and storage conversion choose the optimised
// classes' paths; results against a double-precision reference.
#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer/arm/binary_op_arm.h"
#include "qvex/layer/arm/eltwise_arm.h"
#include "qvex/layer/arm/unary_op_arm.h"
#include "qvex/layer/reduction.h"
#include "qvex/layer_registry.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

// Eight channels divide evenly into groups of four for packing, while a 5 x 3 plane holds 15
// elements, a count no vector width divides.
constexpr int kW = 5, kH = 3, kC = 8;

// Computes, for every channel q, the sum over the plane of 2 tanh(a b[q]) + 0.5 a through five
// kinds of layer, then repeats the same graph under each storage choice.
TEST(ElementwiseNetTest, BinaryUnaryEltwiseReduction) {
  testing::ParamWriter p;
  p.AddLayer("Input", "a", {}, {"a"});
  p.AddLayer("Input", "b", {}, {"b"});
  // Both the product and the later sum read a, so it is split into two named blobs, one for each
  // consumer.
  p.AddLayer("Split", "split", {"a"}, {"a0", "a1"});
  // a0 * b per channel (b holds one value per channel).
  p.AddLayer("BinaryOp", "mul", {"a0", "b"}, {"prod"}, "0=2");
  p.AddLayer("UnaryOp", "tanh", {"prod"}, {"t"}, "0=16");
  // Array parameter 1 is written under the key -23301, with its length first: 2 values, 2.0 and
  // 0.5, giving s = 2 t + 0.5 a1.
  p.AddLayer("Eltwise", "sum", {"t", "a1"}, {"s"}, "0=1 -23301=2,2.0,0.5");
  // Sum over h and w of every channel.
  p.AddLayer("Reduction", "red", {"s"}, {"out"}, "0=0 1=0 -23303=2,1,2 5=1");
  const std::string text = p.Text();

  Tensor a, b;
  a.create_3d(kW, kH, kC, 4u, nullptr);
  b.create_1d(kC, 4u, nullptr);
  for (int q = 0; q < kC; q++) {
    // The factors run from -1 to 0.75 in steps of 0.25, so both signs occur and channel 4 is
    // multiplied by exactly 0.
    b.ptr<float>()[q] = 0.25f * static_cast<float>(q) - 1.f;
    for (int i = 0; i < kW * kH; i++)
      a.channel_ptr<float>(q)[i] = static_cast<float>((q * 5 + i * 3) % 13) / 6.f - 1.f;
  }
  std::vector<double> expect(kC, 0.0);
  for (int q = 0; q < kC; q++)
    for (int i = 0; i < kW * kH; i++) {
      const double x = a.channel_ptr<float>(q)[i];
      // The reference is summed in double from the same float inputs, so what differs is the
      // rounding inside the net.
      expect[q] += 2.0 * std::tanh(x * b.ptr<float>()[q]) + 0.5 * x;
    }

  struct Case {
    // Tolerances are absolute and apply to a sum of 15 elements; they widen for the 16-bit
    // storages, which keep fewer mantissa bits.
    const char* what;
    bool packing, bf16, fp16;
    double tolerance;
  } cases[] = {
      {"plain", false, false, false, 1e-4},
      {"packed", true, false, false, 1e-4},
      {"packed bf16", true, true, false, 0.25},
      {"packed fp16", true, false, true, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fp16 && !cpu_support_arm_fp16())
      continue;  // the layers refuse half precision on this processor
    // A fresh net is built for each case, with its options set before load_param and before the
    // extractor is created.
    Net net;
    net.opt.use_packing_layout = c.packing;
    net.opt.use_bf16_storage = c.bf16;
    net.opt.use_fp16_storage = c.fp16;
    net.opt.use_fp16_arithmetic = c.fp16;
    net.opt.use_fp16_packed = c.fp16;
    const unsigned char* tc = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tc, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("a", a), 0);
    ASSERT_EQ(ex.input("b", b), 0);
    Tensor out;
    // The checks below read plain floats and expect w 8, so the packed and 16-bit cases must also
    // hand back an unpacked float tensor.
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    ASSERT_EQ(out.dims, 1);
    ASSERT_EQ(out.w, kC);
    for (int q = 0; q < kC; q++) {
      EXPECT_NEAR(out.ptr<float>()[q], expect[q], c.tolerance) << q;
    }
  }
}

// Ties each type name to its numeric index and, for four of them, to the C++ class; ArgMax and
// CumulativeSum are checked by index alone.
TEST(ElementwiseNetTest, RegistryCreatesTheOptimisedClasses) {
  struct Case {
    const char* type;
    int index;
  } cases[] = {{"ArgMax", 1},     {"Eltwise", 10},  {"Reduction", 25},
               {"BinaryOp", 40},  {"UnaryOp", 41},  {"CumulativeSum", 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Layer* layer = create_layer_by_name(c.type);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->typeindex, c.index);
    if (c.index == 10) {
      EXPECT_NE(dynamic_cast<EltwiseArm*>(layer), nullptr);
    }
    if (c.index == 40) {
      EXPECT_NE(dynamic_cast<BinaryOpArm*>(layer), nullptr);
    }
    if (c.index == 41) {
      EXPECT_NE(dynamic_cast<UnaryOpArm*>(layer), nullptr);
    }
    if (c.index == 25) {
      EXPECT_NE(dynamic_cast<Reduction*>(layer), nullptr);
    }
    // The created layer belongs to the caller, so each pass deletes its own.
    delete layer;
  }
}

}  // namespace
}  // namespace qvex
