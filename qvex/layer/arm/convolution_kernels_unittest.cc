// The blocked direct convolutions against a plain convolution in double
// (bit for bit on integer-valued data, every storage form), the weight
// layout read back from literal positions, a scalar twin of the summation
// order on random data, the vector activation's edge cases and the tile
// choosers against hand-computed sizes.
#include "qvex/layer/arm/convolution_kernels.h"

#include <math.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

using testing::Bf16ToFloat;
using testing::Bf16Truncated;
using testing::Bits;
using testing::CpuProfile;
using testing::ExactTensor;
using testing::HalfNearest;
using testing::HalfToFloat;

enum class Member { kFp32, kBf16, kFp16Storage };

const char* Name(Member m) {
  return m == Member::kFp32 ? "fp32" : m == Member::kBf16 ? "bf16" : "fp16s";
}

size_t ElementSize(Member m) { return m == Member::kFp32 ? 4 : 2; }

// Storage of one value and what the member reads back.
void Put(Member m, void* base, size_t index, float v) {
  if (m == Member::kFp32)
    static_cast<float*>(base)[index] = v;
  else if (m == Member::kBf16)
    static_cast<uint16_t*>(base)[index] = Bf16Truncated(v);
  else
    static_cast<uint16_t*>(base)[index] = HalfNearest(v);
}

// The stored bits of a result, as the member must store it.
uint32_t Stored(Member m, float v) {
  if (m == Member::kFp32)
    return Bits(v);
  return m == Member::kBf16 ? Bf16Truncated(v) : HalfNearest(v);
}

uint32_t Read(Member m, const void* base, size_t index) {
  if (m == Member::kFp32)
    return Bits(static_cast<const float*>(base)[index]);
  return static_cast<const uint16_t*>(base)[index];
}

struct Geometry {
  int cin, cout, ep, op, kw, kh, dx, dy, sx, sy, ow, oh;
  int W() const { return (ow - 1) * sx + (kw - 1) * dx + 1; }
  int H() const { return (oh - 1) * sy + (kh - 1) * dy + 1; }
  int ks() const { return kw * kh; }
};

// The widths of the blocks of |n| channels: 8 while 8 remain, then 4, 2, 1.
std::vector<int> Blocks(int n) {
  std::vector<int> b;
  for (; n >= 8; n -= 8)
    b.push_back(8);
  for (int s : {4, 2, 1})
    if (n >= s) {
      b.push_back(s);
      n -= s;
    }
  return b;
}

int Widest(int n) { return n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1; }

// The blocked weight tensor, written from the position rule: block output
// o, group input i, position t at q0 * ks * B + t * g * B + c.
// |w| is [P][Q][ky][kx].
ExactTensor PackWeights(Member m, const Geometry& g,
                        const std::vector<float>& w) {
  const std::vector<int> out_blocks = Blocks(g.cout), in_groups = Blocks(g.cin);
  ExactTensor t(3, g.ks() * Widest(g.cout) * Widest(g.cin),
                static_cast<int>(in_groups.size()),
                static_cast<int>(out_blocks.size()), ElementSize(m), 1);
  int p0 = 0;
  for (size_t b = 0; b < out_blocks.size(); b++) {
    const int B = out_blocks[b];
    void* base = t.t.channel_ptr<unsigned char>(static_cast<int>(b));
    int q0 = 0;
    for (int gs : in_groups) {
      for (int tt = 0; tt < g.ks(); tt++)
        for (int o = 0; o < B; o++)
          for (int i = 0; i < gs; i++) {
            const int c = (B == 2 && gs >= 4) ? o * gs + i : i * B + o;
            const size_t at = static_cast<size_t>(q0) * g.ks() * B +
                              static_cast<size_t>(tt) * gs * B + c;
            Put(m, base, at,
                w[(static_cast<size_t>(p0 + o) * g.cin + q0 + i) * g.ks() + tt]);
          }
      q0 += gs;
    }
    p0 += B;
  }
  return t;
}

// The padded input, scalar channel q at (y, x) = in[(q * H + y) * W + x].
ExactTensor MakeInput(Member m, const Geometry& g, const std::vector<float>& in) {
  ExactTensor t(3, g.W(), g.H(), g.cin / g.ep, ElementSize(m) * g.ep, g.ep);
  for (int q = 0; q < g.cin; q++)
    for (int y = 0; y < g.H(); y++)
      for (int x = 0; x < g.W(); x++)
        Put(m, t.t.channel_ptr<unsigned char>(q / g.ep),
            (static_cast<size_t>(y) * g.W() + x) * g.ep + q % g.ep,
            in[(static_cast<size_t>(q) * g.H() + y) * g.W() + x]);
  return t;
}

// The plain convolution in double, before activation.
double NaiveSum(const Geometry& g, const std::vector<float>& in,
                const std::vector<float>& w, const std::vector<float>& bias,
                int p, int i, int j) {
  double s = bias.empty() ? 0.0 : bias[p];
  for (int q = 0; q < g.cin; q++)
    for (int ky = 0; ky < g.kh; ky++)
      for (int kx = 0; kx < g.kw; kx++) {
        const int y = i * g.sy + ky * g.dy, x = j * g.sx + kx * g.dx;
        s += static_cast<double>(
                 w[((static_cast<size_t>(p) * g.cin + q) * g.kh + ky) * g.kw + kx]) *
             in[(static_cast<size_t>(q) * g.H() + y) * g.W() + x];
      }
  return s;
}

// The activation each output channel gets: the vector form in blocks of 8
// and 4 (channels below Cout rounded down to 4), the scalar one elsewhere.
float Activate(int act, const float* params, int p, int cout, float v) {
  if (p < cout / 4 * 4)
    return vgetq_lane_f32(activate_vec4(act, params, vdupq_n_f32(v)), 0);
  return apply_fused_activation(act, params, v);
}

void Run(Member m, const Tensor& in, Tensor& out, const Tensor& w,
         const Tensor& bias, const Geometry& g, int act, const Tensor& params) {
  auto f = m == Member::kFp32   ? direct_conv_blocked_fp32
           : m == Member::kBf16 ? direct_conv_blocked_bf16
                                : direct_conv_blocked_fp16_storage;
  f(in, out, w, bias, g.kw, g.kh, g.dx, g.dy, g.sx, g.sy, act, params);
}

Tensor Params(std::vector<float>& storage, int act) {
  storage = act == 2 ? std::vector<float>{0.125f, 0.f}
            : act == 3 ? std::vector<float>{-6.f, 11.f}
            : act == 6 ? std::vector<float>{1.f / 6, 0.5f}
                       : std::vector<float>{};
  if (storage.empty())
    return Tensor();
  return Tensor::create_external(storage.data(), 1,
                                 static_cast<int>(storage.size()), 1, 1, 1, 4u, 1);
}

// Integer-valued data: every sum is exact in single precision, so the
// results match the double reference bit for bit after the same activation
// and store conversion.
void CheckAgainstNaive(Member m, const Geometry& g, int act, bool with_bias,
                       unsigned seed) {
  SCOPED_TRACE(::testing::Message()
               << Name(m) << " cin " << g.cin << " cout " << g.cout << " ep "
               << g.ep << " op " << g.op << " k " << g.kw << "x" << g.kh
               << " d " << g.dx << "," << g.dy << " s " << g.sx << "," << g.sy
               << " out " << g.ow << "x" << g.oh << " act " << act << " bias "
               << with_bias);
  const std::vector<float> in = testing::SmallIntegers(
      static_cast<size_t>(g.cin) * g.W() * g.H(), 3, seed);
  const std::vector<float> w = testing::SmallIntegers(
      static_cast<size_t>(g.cout) * g.cin * g.ks(), 2, seed + 1);
  std::vector<float> bias;
  if (with_bias)
    bias = testing::SmallIntegers(g.cout, 9, seed + 2);
  ExactTensor input = MakeInput(m, g, in);
  ExactTensor weights = PackWeights(m, g, w);
  ExactTensor output(3, g.ow, g.oh, g.cout / g.op, ElementSize(m) * g.op, g.op);
  Tensor bias_t;
  if (with_bias)
    bias_t = Tensor::create_external(bias.data(), 1, g.cout, 1, 1, 1, 4u, 1);
  std::vector<float> param_storage;
  const Tensor params = Params(param_storage, act);
  Run(m, input.t, output.t, weights.t, bias_t, g, act, params);

  int mismatches = 0;
  for (int p = 0; p < g.cout && mismatches < 5; p++)
    for (int i = 0; i < g.oh; i++)
      for (int j = 0; j < g.ow; j++) {
        const float sum = static_cast<float>(NaiveSum(g, in, w, bias, p, i, j));
        const float expected = Activate(act, params.empty() ? nullptr : param_storage.data(),
                                        p, g.cout, sum);
        const uint32_t got =
            Read(m, output.t.channel_ptr<unsigned char>(p / g.op),
                 (static_cast<size_t>(i) * g.ow + j) * g.op + p % g.op);
        if (got != Stored(m, expected)) {
          ADD_FAILURE() << "output " << p << " at (" << i << ", " << j
                        << "): got bits 0x" << std::hex << got << ", want 0x"
                        << Stored(m, expected) << std::dec << " (" << expected
                        << ")";
          mismatches++;
        }
      }
}

TEST(DirectConvBlockedTest, KernelOffsetsOfADilatedKernel) {
  std::vector<int> offsets;
  build_kernel_offsets(offsets, 3, 3, 2, 2, 10, 4);
  EXPECT_EQ(offsets, (std::vector<int>{0, 8, 16, 80, 88, 96, 160, 168, 176}));
  build_kernel_offsets(offsets, 2, 1, 3, 1, 7, 1);
  EXPECT_EQ(offsets, (std::vector<int>{0, 3}));
}

// One 1 x 1 pixel per input channel, one-hot: output o reads the weight the
// literal layout puts at (o, i).
TEST(DirectConvBlockedTest, ReadsTheLiteralWeightLayout) {
  struct Case {
    int cout, cin;
    // Channel and element of the weight of output o, input i.
    std::pair<int, int> (*where)(int o, int i);
  };
  const Case cases[] = {
      // Channel 0: input 0 of outputs 0-7, then inputs 1, 2 (24 values);
      // channel 1: (input 0: outputs 8, 9), (input 1: ...), (input 2: ...).
      {10, 3, [](int o, int i) {
         return o < 8 ? std::make_pair(0, i * 8 + o) : std::make_pair(1, i * 2 + o - 8);
       }},
      // Output 0's eight inputs, then output 1's.
      {2, 8, [](int o, int i) { return std::make_pair(0, o * 8 + i); }},
      // A block of 4 (channel 0), then one of 2 (channel 1) from a group of 4.
      {6, 4, [](int o, int i) {
         return o < 4 ? std::make_pair(0, i * 4 + o) : std::make_pair(1, (o - 4) * 4 + i);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cout " << c.cout << " cin " << c.cin);
    ExactTensor weights(3, 64, 1, 2, 4u, 1);
    for (int o = 0; o < c.cout; o++)
      for (int i = 0; i < c.cin; i++) {
        const auto at = c.where(o, i);
        weights.t.channel_ptr<float>(at.first)[at.second] =
            static_cast<float>(100 * o + i + 1);
      }
    for (int hot = 0; hot < c.cin; hot++) {
      ExactTensor in(3, 1, 1, c.cin, 4u, 1);
      in.t.channel_ptr<float>(hot)[0] = 1.f;
      ExactTensor out(3, 1, 1, c.cout, 4u, 1);
      direct_conv_blocked_fp32(in.t, out.t, weights.t, Tensor(), 1, 1, 1, 1, 1,
                               1, 0, Tensor());
      for (int o = 0; o < c.cout; o++)
        EXPECT_EQ(out.t.channel_ptr<float>(o)[0], 100.f * o + hot + 1)
            << "output " << o << " input " << hot;
    }
  }
}

TEST(DirectConvBlockedTest, EdgeShapesEveryMember) {
  // cin, cout, ep, op, kw, kh, dx, dy, sx, sy, ow, oh
  const Geometry shapes[] = {
      {3, 1, 1, 1, 3, 3, 1, 1, 1, 1, 4, 3},    // one block of 1
      {3, 6, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2},    // blocks 4, 2; groups 2, 1
      {12, 12, 4, 4, 3, 3, 1, 1, 1, 1, 3, 3},  // groups 8 + 4; packed 0, 1, 2
      {12, 12, 4, 1, 2, 3, 2, 1, 2, 1, 3, 2},  // packed in, scalar out
      {8, 16, 1, 4, 3, 3, 2, 2, 1, 1, 2, 2},   // plain in, packed out
      {17, 15, 1, 1, 3, 2, 1, 2, 3, 2, 3, 2},  // every group and block
      {4, 4, 4, 4, 7, 7, 1, 1, 1, 1, 2, 1},    // kernel 7
      {16, 8, 4, 4, 3, 3, 2, 2, 1, 1, 4, 4},   // dilation 2 with ep 4
  };
  for (Member m : {Member::kFp32, Member::kBf16, Member::kFp16Storage})
    for (const Geometry& g : shapes)
      for (int act : {0, 1, 4, 6})
        for (bool bias : {true, false})
          CheckAgainstNaive(m, g, act, bias, 17u * g.cin + act);
}

// A 3 x 3 layer of 16 -> 16 channels packed by 4 on 18 x 18 (also the
// input of the instruction counts).
TEST(DirectConvBlockedTest, PackedLayerBitForBit) {
  const Geometry g{16, 16, 4, 4, 3, 3, 1, 1, 1, 1, 16, 16};
  CheckAgainstNaive(Member::kFp32, g, 1, true, 9);
}

// Sizes 1-17, kernels 1-7, strides 1-3, dilations 1-2, activations 0-7 and
// both packings, drawn from a fixed seed.
TEST(DirectConvBlockedTest, RandomGeometriesMatchTheNaiveConvolution) {
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  for (Member m : {Member::kFp32, Member::kBf16, Member::kFp16Storage})
    for (int n = 0; n < 120; n++) {
      Geometry g;
      g.ep = pick(0, 1) ? 4 : 1;
      g.op = pick(0, 1) ? 4 : 1;
      g.cin = g.ep == 4 ? 4 * pick(1, 4) : pick(1, 17);
      g.cout = g.op == 4 ? 4 * pick(1, 4) : pick(1, 17);
      g.kw = pick(1, 7);
      g.kh = pick(1, 7);
      g.dx = pick(1, 2);
      g.dy = pick(1, 2);
      g.sx = pick(1, 3);
      g.sy = pick(1, 3);
      g.ow = pick(1, 4);
      g.oh = pick(1, 3);
      CheckAgainstNaive(m, g, pick(0, 7), pick(0, 3) != 0, 1000u + n);
    }
}

// The summation order written out in scalar form with std::fma where the
// kernel fuses: bit for bit with the kernel on random values.
struct Twin {
  const Geometry& g;
  const std::vector<float>& in;  // [q][y][x]
  const std::vector<float>& w;   // [p][q][t]
  const std::vector<float>& bias;

  float x(int q, int i, int j, int t) const {
    const int ky = t / g.kw, kx = t % g.kw;
    return in[(static_cast<size_t>(q) * g.H() + i * g.sy + ky * g.dy) * g.W() +
              j * g.sx + kx * g.dx];
  }
  float wt(int p, int q, int t) const {
    return w[(static_cast<size_t>(p) * g.cin + q) * g.ks() + t];
  }

  float Vector(int p, int i, int j) const {
    float acc[4] = {bias.empty() ? 0.f : bias[p], 0.f, 0.f, 0.f};
    int q = 0;
    for (int gs : Blocks(g.cin)) {
      for (int t = 0; t < g.ks(); t++)
        for (int l = 0; l < gs; l++)
          acc[l & 3] = std::fma(wt(p, q + l, t), x(q + l, i, j, t), acc[l & 3]);
      q += gs;
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }

  float Scalar(int p, int i, int j) const {
    float s8a[4] = {}, s8b[4] = {}, s4[4] = {};
    int q = 0;
    float r = 0.f;
    bool reduced = false;
    for (int gs : Blocks(g.cin)) {
      if (gs <= 2 && !reduced) {
        r = Reduce(p, s8a, s8b, s4);
        reduced = true;
      }
      for (int t = 0; t < g.ks(); t++)
        for (int l = 0; l < gs; l++) {
          if (gs == 8) {
            float* s = l < 4 ? s8a : s8b;
            s[l & 3] = std::fma(x(q + l, i, j, t), wt(p, q + l, t), s[l & 3]);
          } else if (gs == 4) {
            s4[l] = std::fma(x(q + l, i, j, t), wt(p, q + l, t), s4[l]);
          } else {
            const float product = x(q + l, i, j, t) * wt(p, q + l, t);
            r = r + product;
          }
        }
      q += gs;
    }
    return reduced ? r : Reduce(p, s8a, s8b, s4);
  }

  float Reduce(int p, const float* a, const float* b, const float* c) const {
    float v[4];
    for (int l = 0; l < 4; l++)
      v[l] = a[l] + b[l];
    float r = (bias.empty() ? 0.f : bias[p]) + ((v[0] + v[1]) + (v[2] + v[3]));
    return r + ((c[0] + c[1]) + (c[2] + c[3]));
  }
};

TEST(DirectConvBlockedTest, SummationOrderMatchesAScalarTwin) {
  const Geometry shapes[] = {
      {15, 15, 1, 1, 3, 3, 1, 1, 1, 1, 3, 2},
      {12, 12, 4, 4, 3, 3, 1, 1, 1, 1, 2, 2},
      {24, 7, 4, 1, 2, 2, 2, 2, 2, 1, 3, 2},
      {19, 13, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1},
  };
  for (const Geometry& g : shapes)
    for (int act : {0, 5}) {
      SCOPED_TRACE(::testing::Message() << "cin " << g.cin << " cout " << g.cout
                                      << " ep " << g.ep << " act " << act);
      const std::vector<float> in = testing::Uniform(
          static_cast<size_t>(g.cin) * g.W() * g.H(), -1.f, 1.f, 5);
      const std::vector<float> w = testing::Uniform(
          static_cast<size_t>(g.cout) * g.cin * g.ks(), -1.f, 1.f, 6);
      const std::vector<float> bias = testing::Uniform(g.cout, -1.f, 1.f, 7);
      ExactTensor input = MakeInput(Member::kFp32, g, in);
      ExactTensor weights = PackWeights(Member::kFp32, g, w);
      ExactTensor output(3, g.ow, g.oh, g.cout / g.op, 4u * g.op, g.op);
      Tensor bias_t = Tensor::create_external(const_cast<float*>(bias.data()), 1,
                                              g.cout, 1, 1, 1, 4u, 1);
      direct_conv_blocked_fp32(input.t, output.t, weights.t, bias_t, g.kw, g.kh,
                               g.dx, g.dy, g.sx, g.sy, act, Tensor());
      const Twin twin{g, in, w, bias};
      for (int p = 0; p < g.cout; p++)
        for (int i = 0; i < g.oh; i++)
          for (int j = 0; j < g.ow; j++) {
            const bool vector = p < g.cout / 4 * 4;
            const float sum = vector ? twin.Vector(p, i, j) : twin.Scalar(p, i, j);
            const float want = Activate(act, nullptr, p, g.cout, sum);
            const float got = output.t.channel_ptr<float>(p / g.op)
                                  [(static_cast<size_t>(i) * g.ow + j) * g.op + p % g.op];
            ASSERT_EQ(Bits(got), Bits(want)) << "output " << p << " at " << i << "," << j;
            // And within rounding of the double reference.
            ASSERT_NEAR(sum, NaiveSum(g, in, w, bias, p, i, j), 1e-4);
          }
    }
}

// Truncation, not rounding: 1.0078123807907104 keeps its upper half, 1.0.
TEST(DirectConvBlockedTest, Bf16StoreTruncates) {
  const Geometry g{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  ExactTensor in(3, 1, 1, 1, 2u, 1);
  ExactTensor w(3, 1, 1, 1, 2u, 1);
  ExactTensor out(3, 1, 1, 1, 2u, 1);
  float bias = 1.0078123807907104f;
  ASSERT_EQ(Bits(bias), 0x3F80FFFFu);
  Tensor bias_t = Tensor::create_external(&bias, 1, 1, 1, 1, 1, 4u, 1);
  direct_conv_blocked_bf16(in.t, out.t, w.t, bias_t, 1, 1, 1, 1, 1, 1, 0, Tensor());
  EXPECT_EQ(out.t.ptr<uint16_t>()[0], 0x3F80u);
  (void)g;
  // Half storage rounds to nearest instead: 1 + 2^-11 + 2^-12 -> 1 + 2^-10.
  ExactTensor half_in(3, 1, 1, 1, 2u, 1);
  ExactTensor half_out(3, 1, 1, 1, 2u, 1);
  float half_bias = 1.f + 1.f / 2048 + 1.f / 4096;
  Tensor half_bias_t = Tensor::create_external(&half_bias, 1, 1, 1, 1, 1, 4u, 1);
  direct_conv_blocked_fp16_storage(half_in.t, half_out.t, w.t, half_bias_t, 1, 1,
                                   1, 1, 1, 1, 0, Tensor());
  EXPECT_EQ(half_out.t.ptr<uint16_t>()[0], 0x3C01u);
}

float Lane0(int act, const float* params, float x) {
  return vgetq_lane_f32(activate_vec4(act, params, vdupq_n_f32(x)), 0);
}

TEST(ActivateVec4Test, EdgeCases) {
  const float params[2] = {1.f / 6, 0.5f};
  for (float x : {-1e30f, -3.5f, -0.f, 0.f, 1e-7f, 2.25f, 1e30f}) {
    EXPECT_EQ(Bits(Lane0(0, params, x)), Bits(x));
    EXPECT_EQ(Bits(Lane0(7, params, x)), Bits(x));
  }
  // The reciprocal estimate of 2 is 0.4990234375; one refinement step.
  EXPECT_EQ(Lane0(4, nullptr, 0.f), 0.4999980926513672f);
  EXPECT_EQ(apply_fused_activation(4, nullptr, 0.f), 0.5f);
  const float low = Lane0(4, nullptr, -1000.f), high = Lane0(4, nullptr, 1000.f);
  EXPECT_TRUE(isfinite(low));
  EXPECT_GE(low, 0.f);
  EXPECT_LT(low, 1e-30f);
  EXPECT_NEAR(high, 1.f, 1e-5f);  // one refinement step: ~2^-18
  // Mish of large negatives: exp + 1 never drops below 1, so no NaN.
  for (float x : {-20.f, -88.f, -100.f, -1000.f, -1e30f}) {
    const float y = Lane0(5, nullptr, x);
    EXPECT_FALSE(isnan(y)) << x;
    EXPECT_LE(fabsf(y), 1e-6f) << x;
  }
  // Hard swish with alpha 1/6, beta 0.5: 0 up to -3, x from 3.
  for (float x : {-3.f, -4.f, -100.f}) {
    EXPECT_EQ(Lane0(6, params, x), 0.f) << x;
    EXPECT_EQ(apply_fused_activation(6, params, x), 0.f) << x;
  }
  for (float x : {3.f, 4.f, 100.f}) {
    EXPECT_EQ(Lane0(6, params, x), x) << x;
    EXPECT_EQ(apply_fused_activation(6, params, x), x) << x;
  }
}

// tanh through mish's pieces is not reachable alone; the vector tanh the
// activation uses is checked at its thresholds here.
TEST(ActivateVec4Test, TanhThresholds) {
  for (float x : {9.9e-5f, -5e-5f, 1e-20f, -0.f}) {
    const float y = vgetq_lane_f32(vec_tanh(vdupq_n_f32(x)), 0);
    EXPECT_EQ(Bits(y), Bits(x)) << x;
  }
  const float at9 = vgetq_lane_f32(vec_tanh(vdupq_n_f32(9.f)), 0);
  for (float x : {9.5f, 20.f, 1e30f}) {
    EXPECT_EQ(vgetq_lane_f32(vec_tanh(vdupq_n_f32(x)), 0), at9) << x;
    EXPECT_EQ(vgetq_lane_f32(vec_tanh(vdupq_n_f32(-x)), 0), -at9) << x;
  }
  EXPECT_NEAR(at9, tanh(9.0), 1e-6);
}

struct TileCase {
  const char* name;
  void (*choose)(int, int, int, int&, int&, int&, int);
  int m, n, k;  // expected tiles
};

TEST(ChooseTilesTest, HandComputedSizes) {
  const int kOneThread[][3] = {{8, 1000, 64},  {32, 500, 64}, {32, 1000, 64},
                               {8, 1000, 64},  {32, 1000, 64}, {8, 1000, 64},
                               {64, 1000, 64}};
  const int kFourThreads[][3] = {{8, 392, 2304}, {32, 392, 2304},
                                 {32, 784, 2304}, {8, 784, 2304},
                                 {32, 1568, 2304}, {8, 784, 2304},
                                 {64, 784, 2304}};
  struct Member {
    const char* name;
    void (*choose)(int, int, int, int&, int&, int&, int);
  };
  const Member members[] = {
      {"winograd", choose_winograd_tiles},
      {"conv_gemm", choose_conv_gemm_tiles},
      {"conv_gemm_bf16", choose_conv_gemm_tiles_bf16},
      {"winograd_int8", choose_winograd_tiles_int8},
      {"conv_gemm_int8", choose_conv_gemm_tiles_int8},
      {"winograd_fp16", choose_winograd_tiles_fp16},
      {"conv_gemm_fp16", choose_conv_gemm_tiles_fp16},
  };
  {
    CpuProfile cpu(262144, 4);
    for (int i = 0; i < 7; i++) {
      SCOPED_TRACE(members[i].name);
      int tm = -1, tn = -1, tk = -1;
      members[i].choose(64, 1000, 64, tm, tn, tk, 1);
      EXPECT_EQ(tm, kOneThread[i][0]);
      EXPECT_EQ(tn, kOneThread[i][1]);
      EXPECT_EQ(tk, kOneThread[i][2]);
    }
    // M x K beyond the budget: N tile 4 (and 24 for the byte budget).
    int tm, tn, tk;
    choose_conv_gemm_tiles(64, 1000, 4608, tm, tn, tk, 1);
    EXPECT_EQ(tm, 32);
    EXPECT_EQ(tn, 4);
    EXPECT_EQ(tk, 4608);
    choose_conv_gemm_tiles_int8(64, 1000, 4608, tm, tn, tk, 1);
    EXPECT_EQ(tm, 32);
    EXPECT_EQ(tn, 24);
    EXPECT_EQ(tk, 4608);
    // The largest K tiles: 5456 (4-byte), 10920 (2-byte), 32764 (bytes).
    choose_winograd_tiles(8, 0, 2 * 5456, tm, tn, tk, 1);
    EXPECT_EQ(tk, 5456);
    choose_winograd_tiles_fp16(8, 0, 3 * 10920, tm, tn, tk, 1);
    EXPECT_EQ(tk, 10920);
    choose_conv_gemm_tiles_bf16(8, 0, 2 * 10920, tm, tn, tk, 1);
    EXPECT_EQ(tk, 10920);
    choose_conv_gemm_tiles_int8(8, 0, 2 * 32764, tm, tn, tk, 1);
    EXPECT_EQ(tk, 32764);
  }
  {
    CpuProfile cpu(4194304, 6);
    for (int i = 0; i < 7; i++) {
      SCOPED_TRACE(members[i].name);
      int tm = -1, tn = -1, tk = -1;
      members[i].choose(256, 3136, 2304, tm, tn, tk, 4);
      EXPECT_EQ(tm, kFourThreads[i][0]);
      EXPECT_EQ(tn, kFourThreads[i][1]);
      EXPECT_EQ(tk, kFourThreads[i][2]);
    }
  }
  {
    // N 0 leaves the N tile alone; M 5, K 13 -> 8 and 16 everywhere.
    CpuProfile cpu(262144, 2);
    for (const Member& member : members) {
      SCOPED_TRACE(member.name);
      int tm = -1, tn = -7, tk = -1;
      member.choose(5, 0, 13, tm, tn, tk, 0);
      EXPECT_EQ(tm, 8);
      EXPECT_EQ(tn, -7);
      EXPECT_EQ(tk, 16);
    }
  }
}

// Properties over a sweep: granules, M and K tiles independent of N, and
// the partial-sum term when K is split.
TEST(ChooseTilesTest, GranulesAndIndependenceOfN) {
  struct Member {
    void (*choose)(int, int, int, int&, int&, int&, int);
    int k_granule, partial_weight, unit;
  };
  const Member members[] = {
      {choose_winograd_tiles, 8, 1, 4},      {choose_conv_gemm_tiles, 8, 1, 4},
      {choose_conv_gemm_tiles_bf16, 8, 2, 2}, {choose_winograd_tiles_int8, 8, 2, 2},
      {choose_conv_gemm_tiles_int8, 4, 4, 1}, {choose_winograd_tiles_fp16, 8, 1, 2},
      {choose_conv_gemm_tiles_fp16, 8, 1, 2},
  };
  for (int l2 : {65536, 262144, 1048576}) {
    CpuProfile cpu(l2, 3);
    for (int mi = 0; mi < 7; mi++) {
      const Member& member = members[mi];
      for (int threads : {1, 2, 4})
        for (int M : {1, 7, 64, 300})
          for (int K : {1, 9, 200, 5000, 40000}) {
            SCOPED_TRACE(::testing::Message() << "member " << mi << " l2 " << l2
                                            << " t " << threads << " M " << M << " K " << K);
            int tm0 = 0, tn0 = 0, tk0 = 0;
            member.choose(M, 0, K, tm0, tn0, tk0, threads);
            EXPECT_EQ(tm0 % 8, 0);
            EXPECT_GE(tm0, 8);
            EXPECT_EQ(tk0 % member.k_granule, 0);
            for (int N : {1, 5, 100, 3000}) {
              int tm, tn, tk;
              member.choose(M, N, K, tm, tn, tk, threads);
              ASSERT_EQ(tm, tm0);
              ASSERT_EQ(tk, tk0);
              EXPECT_EQ(tn % 4, 0);
              EXPECT_GE(tn, 4);
              // The N budget, with the partial sums when K is split.
              const int budget = l2 / member.unit - tm * tk;
              const int divisor = tk < K ? tk + member.partial_weight * tm : tk;
              const int nmax = std::max(budget / divisor / 4 * 4, 4);
              EXPECT_LE(tn, nmax);
              EXPECT_EQ(tn, std::min((((N + (N + nmax - 1) / nmax - 1) /
                                        ((N + nmax - 1) / nmax)) + 3) / 4 * 4,
                                     nmax));
            }
          }
    }
  }
}

}  // namespace
}  // namespace qvex
