// The half-precision convolution kernels: the portable half kernel
// transform and input packing everywhere; on processors with half
// arithmetic (arm64 under qemu -cpu max) the blocked direct convolution,
// the input transforms and the multiply against twins that round every
// half operation from exact double arithmetic, exact integer results and
// double references within stated bounds.
#include "qvex/layer/arm/convolution_half_kernels.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/winograd_kernels.h"

namespace qvex {
namespace {

using testing::ExactBuffer;
using testing::ExactTensor;
using testing::HalfNearest;
using testing::HalfToFloat;

// Half operations: exact in double, then rounded once.
uint16_t H(double v) { return HalfNearest(v); }
// Halves, their sums and their products all fit a double exactly, so the add, subtract and
// multiply helpers below round once, in H.
double D(uint16_t h) { return HalfToFloat(h); }
uint16_t HAdd(uint16_t a, uint16_t b) { return H(D(a) + D(b)); }
uint16_t HSub(uint16_t a, uint16_t b) { return H(D(a) - D(b)); }
uint16_t HMul(uint16_t a, uint16_t b) { return H(D(a) * D(b)); }
// acc + x * c with one rounding (the product of two halves is exact in
// double, and so is its sum with a half of nearby scale).
uint16_t HFma(uint16_t acc, uint16_t x, uint16_t c) {
  return H(fma(D(x), D(c), D(acc)));
}

// Splits n the way the kernels block their rows, columns and channels: the widest size as often as
// it fits, then each smaller power of two at most once. Blocks(23, 12) gives 12, 8, 2, 1 and
// Blocks(15, 8) gives 8, 4, 2, 1. One of each is enough because less than one widest block is left
// over. Zero gives an empty list.
std::vector<int> Blocks(int n, int widest) {
  std::vector<int> b;
  for (; n >= widest; n -= widest)
    b.push_back(widest);
  for (int s : {8, 4, 2, 1})
    if (s < widest && n >= s) {
      b.push_back(s);
      n -= s;
    }
  return b;
}

// Two conditions must hold: the table exists, and the processor running the test has the
// instructions. Callers use the result without a null test, so a test body has to pass the skip
// macro below first.
const ConvolutionHalfKernels* HalfKernels() {
  const ConvolutionHalfKernels* k = convolution_half_kernels();
  return k && cpu_support_arm_fp16() ? k : nullptr;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in. It
// has to come before the first kernel call of a test.
#define SKIP_WITHOUT_HALF_ARITHMETIC()                      \
  if (!HalfKernels()) {                                     \
    GTEST_SKIP() << "no half-precision arithmetic";         \
  }

// ---------------------------------------------------------------------------
// Portable members.

TEST(WinogradKernelTransformFp16Test, CentreTapOfF23) {
  // With the centre tap alone, the transform reduces to the product of the middle column of the
  // F(2,3) matrix with itself. That column is 0, 0.5, -0.5, 0, so the border of the 4 x 4 result
  // is zero and the inside is plus or minus 0.25.
  float g[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  uint16_t u[16];
  transform_winograd_kernel_fp16(g, u, 4);
  for (int b = 0; b < 4; b++)
    for (int a = 0; a < 4; a++) {
      const double want = (a == 0 || a == 3 || b == 0 || b == 3)
                              ? 0.0
                              : ((a == 1) ? 0.5 : -0.5) * ((b == 1) ? 0.5 : -0.5);
      EXPECT_EQ(D(u[b * 4 + a]), want) << "a " << a << " b " << b;
    }
  // The same four inner values again as literals, independent of the formula above: index 5 is b
  // 1, a 1 and index 6 is b 1, a 2.
  EXPECT_EQ(D(u[5]), 0.25);
  EXPECT_EQ(D(u[6]), -0.25);
  EXPECT_EQ(D(u[9]), -0.25);
  EXPECT_EQ(D(u[10]), 0.25);
}

// Single precision in the stated order, rounded once: bit for bit with a
// float twin, and within half an ulp (plus the float error) of G g G^T.
TEST(WinogradKernelTransformFp16Test, SinglePrecisionRoundedOnce) {
  const float G23[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
  const float G43[6][3] = {{1, 0, 0},
                           {-0.6666667f, -0.47140452f, -0.33333334f},
                           {-0.6666667f, 0.47140452f, -0.33333334f},
                           {0.16666667f, 0.23570226f, 0.33333334f},
                           {0.16666667f, -0.23570226f, 0.33333334f},
                           {0, 0, 1}};
  const float G63[8][3] = {{1, 0, 0},
                           {-0.22222222f, -0.22222222f, -0.22222222f},
                           {-0.22222222f, 0.22222222f, -0.22222222f},
                           {0.011111111f, 0.022222223f, 0.044444446f},
                           {0.011111111f, -0.022222223f, 0.044444446f},
                           {0.022222223f, 0.011111111f, 0.0055555557f},
                           {0.022222223f, -0.011111111f, 0.0055555557f},
                           {0, 0, 1}};
  const std::vector<float> g = testing::Uniform(9 * 20, -2, 2, 8);
  for (int T : {4, 6, 8}) {
    const float(*G)[3] = T == 4 ? G23 : T == 6 ? G43 : G63;
    // One matrix row applied to three taps. The first and last rows copy a tap without arithmetic.
    // The others add from left to right, and that order matters: float addition is not
    // associative, so another grouping could change the last half bit and fail the exact
    // comparison.
    auto row = [&](int a, const float* v) {
      if (a == 0)
        return v[0];
      if (a == T - 1)
        return v[2];
      const float p0 = v[0] * G[a][0], p1 = v[1] * G[a][1], p2 = v[2] * G[a][2];
      return (p0 + p1) + p2;
    };
    for (int n = 0; n < 20; n++) {
      const float* k = g.data() + 9 * n;
      uint16_t u[64];
      transform_winograd_kernel_fp16(k, u, T);
      // First pass along x: t[b][y] is kernel row y reduced to coefficient b. The second pass runs
      // down y and gives a, so b is the horizontal index and a the vertical one in u[b * T + a].
      // The intermediate stays in float; rounding it to half would be a second rounding.
      float t[8][3];
      for (int y = 0; y < 3; y++)
        for (int b = 0; b < T; b++)
          t[b][y] = row(b, k + 3 * y);
      for (int b = 0; b < T; b++)
        for (int a = 0; a < T; a++) {
          const float twin = row(a, t[b]);
          ASSERT_EQ(u[b * T + a], HalfNearest(twin)) << "T " << T << " a " << a << " b " << b;
          double exact = 0;
          for (int y = 0; y < 3; y++)
            for (int x = 0; x < 3; x++)
              exact += static_cast<double>(G[a][y]) * k[3 * y + x] * G[b][x];
          // Rounding to half costs at most about 4.9e-4 of a normal value, so 1e-3 leaves room for
          // the float error. The absolute 1e-5 covers results near zero, where taps cancel and a
          // relative bound shrinks to nothing.
          ASSERT_NEAR(D(u[b * T + a]), exact, fabs(exact) * 1e-3 + 1e-5);
        }
    }
  }
}

TEST(PackWinogradInputTilesFp16Test, FormatFromThePositionRule) {
  // The sizes take the blocks apart in different ways: 11 tiles are 8 + 2 + 1, 23 are 12 + 8 + 2 +
  // 1, 30 are 12 + 12 + 4 + 2; 5 channels are 4 + 1 and 16 are 8 + 8.
  for (int J : {1, 11, 23, 30})
    for (int Q : {1, 5, 16}) {
      const int B = 16;
      const size_t n = static_cast<size_t>(B) * J * Q;
      ExactBuffer<uint16_t> scratch(n);
      // The largest case has 16 * 30 * 16 = 7680 entries, so i * 3 + 1 stays below 65536 and each
      // entry is distinct. A value in the wrong place therefore cannot pass for the right one.
      for (size_t i = 0; i < n; i++)
        scratch.data()[i] = static_cast<uint16_t>(i * 3 + 1);
      ExactBuffer<uint16_t> btile(n, J * Q, B);
      pack_winograd_input_tiles_fp16(scratch.t, btile.t, B, J, Q);
      // The source has the channel block outermost, then element, tile and lane; the packed tile
      // has the element outermost, then tile block, channel and tile. For J 23, Q 5, e 1, tile 13
      // and channel 4, the tile block starts at 12 with S 8 and the channel block at 4 with W 1:
      // entry 16 * 23 * 4 + 36 = 1508 moves to 115 + 60 + 32 + 1 = 208.
      for (int e = 0; e < B; e++) {
        int u0 = 0;
        for (int S : Blocks(J, 12)) {
          int c0 = 0;
          for (int W : Blocks(Q, 8)) {
            for (int v = 0; v < W; v++)
              for (int u = u0; u < u0 + S; u++)
                ASSERT_EQ(btile.data()[static_cast<size_t>(e) * J * Q + u0 * Q +
                                       (c0 + v) * S + (u - u0)],
                          scratch.data()[static_cast<size_t>(B) * J * c0 +
                                         (static_cast<size_t>(e) * J + u) * W + v])
                    << "J " << J << " Q " << Q << " e " << e << " u " << u;
            c0 += W;
          }
          u0 += S;
        }
      }
    }
}

// ---------------------------------------------------------------------------
// Blocked direct convolution.

struct Geometry {
  // Field order matters, since the tables of shapes fill this by position. ep and op are the
  // channels interleaved in one element of the input and the output; cin must be a multiple of ep
  // and cout of op.
  int cin, cout, ep, op, kw, kh, dx, dy, sx, sy, ow, oh;
  // The smallest input that yields ow outputs without padding, so a kernel has no spare column to
  // read. With ow 3, stride 2, width 3 and dilation 2 it is 4 + 4 + 1 = 9.
  int W() const { return (ow - 1) * sx + (kw - 1) * dx + 1; }
  int H() const { return (oh - 1) * sy + (kh - 1) * dy + 1; }
  int ks() const { return kw * kh; }
};

// Builds the weight layout of the blocked kernel from plain [p][q][t] order. Each block of outputs
// gets its own channel; inside it the input groups follow one another, and inside a group the
// kernel positions, each with gs * B coefficients.
ExactTensor PackWeights(const Geometry& g, const std::vector<float>& w) {
  const std::vector<int> out_blocks = Blocks(g.cout, 8), in_groups = Blocks(g.cin, 8);
  // Gives the first, and so largest, size that Blocks(n, 8) would return. The tensor is sized for
  // that block in both directions; narrower blocks leave the end of their rows or channel unused.
  auto widest = [](int n) { return n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1; };
  ExactTensor t(3, g.ks() * widest(g.cout) * widest(g.cin),
                static_cast<int>(in_groups.size()), static_cast<int>(out_blocks.size()), 2u, 1);
  int p0 = 0;
  for (size_t b = 0; b < out_blocks.size(); b++) {
    const int B = out_blocks[b];
    uint16_t* base = t.t.channel_ptr<uint16_t>(static_cast<int>(b));
    int q0 = 0;
    for (int gs : in_groups) {
      for (int tt = 0; tt < g.ks(); tt++)
        for (int o = 0; o < B; o++)
          for (int i = 0; i < gs; i++) {
            // Normally the B outputs of one input lie side by side. For a pair of outputs with 4
            // or 8 inputs the order is turned round, and each output has its inputs in one run.
            // With gs 4, o 1 and i 2 the place is 1 * 4 + 2 = 6 rather than 2 * 2 + 1 = 5.
            const int c = (B == 2 && gs >= 4) ? o * gs + i : i * B + o;
            // The input groups before q0 hold q0 * ks * B coefficients whatever their widths, so
            // the start of a group needs no running offset.
            base[static_cast<size_t>(q0) * g.ks() * B + static_cast<size_t>(tt) * gs * B + c] =
                H(w[(static_cast<size_t>(p0 + o) * g.cin + q0 + i) * g.ks() + tt]);
          }
      q0 += gs;
    }
    p0 += B;
  }
  return t;
}

// Channel q goes to lane q % ep of packed channel q / ep. Values are rounded to half here, so a
// caller that compares with unrounded data compares slightly different inputs unless the data is
// exact in half.
ExactTensor MakeInput(const Geometry& g, const std::vector<float>& in) {
  ExactTensor t(3, g.W(), g.H(), g.cin / g.ep, 2u * g.ep, g.ep);
  for (int q = 0; q < g.cin; q++)
    for (int y = 0; y < g.H(); y++)
      for (int x = 0; x < g.W(); x++)
        t.t.channel_ptr<uint16_t>(q / g.ep)[(static_cast<size_t>(y) * g.W() + x) * g.ep + q % g.ep] =
            H(in[(static_cast<size_t>(q) * g.H() + y) * g.W() + x]);
  return t;
}

// The activations whose half results are exact functions of their
// arithmetic (ReLU, leaky ReLU, clip, hard swish), vector and scalar forms.
uint16_t ExactActivation(int act, bool vector, uint16_t x) {
  // These must agree with ParamsFor, rounded to half. 0.125, -6, 11 and 0.5 are exact; 1/6 becomes
  // 1365 / 8192 = 0.1666259765625, which shifts the ends of the hard swish ramp a little.
  const uint16_t slope = H(0.125), lo = H(-6.0), hi = H(11.0);
  const uint16_t alpha = H(1.0 / 6), beta = H(0.5);
  switch (act) {
    case 1:
      return D(x) > 0 ? x : H(0.0);
    case 2:
      return D(x) > 0 ? x : HMul(x, slope);
    case 3:
      return D(x) < D(lo) ? lo : D(x) > D(hi) ? hi : x;
    case 6:
      if (vector) {
        // The vector form has no thresholds: it computes the gate with one fused step, clamps it
        // to 0..1 and rounds the product with x once more.
        double gate = D(HFma(beta, x, alpha));
        gate = gate < 0 ? 0 : gate > 1 ? 1 : gate;
        return H(D(x) * gate);
      } else {
        const float a = static_cast<float>(D(alpha)), b = static_cast<float>(D(beta));
        const float xf = static_cast<float>(D(x));
        // The scalar form compares x with limits that are themselves rounded to half. -0.5 /
        // 0.16662598 is -3.00073, which rounds to -3; 1 / 0.16662598 - 3 is 3.00147, which rounds
        // to 3.00195. Between them the ramp is computed in float and rounded once, so its bits can
        // differ from the vector form.
        const float lower = static_cast<float>(D(HalfNearest(-b / a)));
        if (xf < lower)
          return H(0.0);
        const float upper = static_cast<float>(D(HalfNearest(1.f / a + lower)));
        if (xf > upper)
          return x;
        return HalfNearest((xf * a + b) * xf);
      }
    default:
      return x;
  }
}

// Parameters stay in float, unlike the weights and the bias. An empty list, for the other
// activation numbers, makes RunDirect pass a default Tensor.
std::vector<float> ParamsFor(int act) {
  return act == 2 ? std::vector<float>{0.125f, 0.f}
         : act == 3 ? std::vector<float>{-6.f, 11.f}
         : act == 6 ? std::vector<float>{1.f / 6, 0.5f}
                    : std::vector<float>{};
}

// Runs the kernel on plain float data: rounds and packs input and weights, then calls it with the
// output the caller has sized. An empty bias means no bias tensor.
void RunDirect(const Geometry& g, const std::vector<float>& in, const std::vector<float>& w,
               const std::vector<float>& bias, int act, ExactTensor* out) {
  ExactTensor input = MakeInput(g, in);
  ExactTensor weights = PackWeights(g, w);
  // The tensors for bias and parameters are made on the storage of bias_h and params, so both
  // vectors must stay alive and unchanged until the kernel call returns.
  std::vector<uint16_t> bias_h;
  for (float b : bias)
    bias_h.push_back(H(b));
  Tensor bias_t;
  if (!bias.empty())
    bias_t = Tensor::create_external(bias_h.data(), 1, g.cout, 1, 1, 1, 2u, 1);
  std::vector<float> params = ParamsFor(act);
  Tensor params_t;
  if (!params.empty())
    params_t = Tensor::create_external(params.data(), 1, 2, 1, 1, 1, 4u, 1);
  HalfKernels()->direct_conv_blocked_fp16(input.t, out->t, weights.t, bias_t, g.kw, g.kh, g.dx,
                                          g.dy, g.sx, g.sy, act, params_t);
}

// The reference convolution for output channel p at row i, column j, summed in double from the
// plain arrays. It uses the values as given, so tests with random data round them to half
// beforehand.
double NaiveSum(const Geometry& g, const std::vector<float>& in, const std::vector<float>& w,
                const std::vector<float>& bias, int p, int i, int j) {
  double s = bias.empty() ? 0.0 : bias[p];
  for (int q = 0; q < g.cin; q++)
    for (int ky = 0; ky < g.kh; ky++)
      for (int kx = 0; kx < g.kw; kx++)
        s += static_cast<double>(w[((static_cast<size_t>(p) * g.cin + q) * g.kh + ky) * g.kw + kx]) *
             in[(static_cast<size_t>(q) * g.H() + i * g.sy + ky * g.dy) * g.W() + j * g.sx + kx * g.dx];
  return s;
}

// Reads output channel p from the packed result: lane p % op of channel p / op.
uint16_t Output(const Geometry& g, const ExactTensor& out, int p, int i, int j) {
  return out.t.channel_ptr<const uint16_t>(p / g.op)
      [(static_cast<size_t>(i) * g.ow + j) * g.op + p % g.op];
}

// Integer data with sums below 2048: every half step is exact, so the
// results equal the double convolution after the activation's own rounding.
TEST(DirectConvBlockedFp16Test, IntegerDataBitForBit) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  std::mt19937 rng(77);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Chosen for the block mixes: 13 outputs are 8 + 4 + 1, 15 are 8 + 4 + 2 + 1, and 17 inputs are
  // two groups of 8 and one single. They also cover packed input with unpacked output and a stride
  // or dilation in one direction only.
  const Geometry fixed[] = {
      {16, 16, 8, 8, 3, 3, 1, 1, 1, 1, 3, 2}, {16, 16, 8, 4, 3, 3, 2, 1, 1, 2, 2, 2},
      {8, 13, 8, 1, 2, 2, 1, 1, 1, 1, 3, 2},  {12, 12, 4, 4, 3, 3, 1, 1, 1, 1, 2, 2},
      {15, 15, 1, 1, 3, 3, 1, 1, 1, 1, 2, 2}, {3, 6, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2},
      {17, 1, 1, 1, 2, 3, 1, 2, 2, 1, 2, 2},  {24, 8, 8, 8, 1, 1, 1, 1, 1, 1, 4, 1},
  };
  std::vector<Geometry> shapes(std::begin(fixed), std::end(fixed));
  for (int n = 0; n < 60; n++) {
    Geometry g;
    const int eps[] = {1, 4, 8};
    g.ep = eps[pick(0, 2)];
    g.op = eps[pick(0, 2)];
    // A packed layout needs a whole number of packs, so for ep 8 the count is 8 or 16. Unpacked
    // channels run up to 17, which reaches two full groups and a leftover.
    g.cin = g.ep == 1 ? pick(1, 17) : g.ep * pick(1, 16 / g.ep);
    g.cout = g.op == 1 ? pick(1, 17) : g.op * pick(1, 16 / g.op);
    g.kw = pick(1, 5);
    g.kh = pick(1, 5);
    g.dx = pick(1, 2);
    g.dy = pick(1, 2);
    g.sx = pick(1, 3);
    g.sy = pick(1, 3);
    g.ow = pick(1, 3);
    g.oh = pick(1, 3);
    shapes.push_back(g);
  }
  int n = 0;
  for (const Geometry& g : shapes) {
    // 7 has no case in ExactActivation and no parameters, so it is expected to leave the sum as it
    // is, like 0.
    for (int act : {0, 1, 2, 3, 6, 7}) {
      // Every third run goes without bias. With six activations to a shape these are the runs with
      // activation 0 and 3. n has already been advanced when it is used in the seeds below, so
      // each run draws other data.
      const bool with_bias = (n++ % 3) != 0;
      SCOPED_TRACE(::testing::Message() << "cin " << g.cin << " cout " << g.cout << " ep " << g.ep
                                        << " op " << g.op << " k " << g.kw << "x" << g.kh << " d "
                                        << g.dx << "," << g.dy << " s " << g.sx << "," << g.sy
                                        << " act " << act << " bias " << with_bias);
      const std::vector<float> in =
          testing::SmallIntegers(static_cast<size_t>(g.cin) * g.W() * g.H(), 2, 3 + n);
      // Taking 2 and 9 as the largest magnitudes, the worst shape is 17 inputs with a 5 x 5
      // kernel: 17 * 25 * 4 + 9 = 1709. Half holds all integers up to 2048, so partial sums are
      // exact in whatever order they are formed. Larger data or shapes would break the bit
      // comparison.
      const std::vector<float> w =
          testing::SmallIntegers(static_cast<size_t>(g.cout) * g.cin * g.ks(), 2, 4 + n);
      std::vector<float> bias;
      if (with_bias)
        bias = testing::SmallIntegers(g.cout, 9, 5 + n);
      ExactTensor out(3, g.ow, g.oh, g.cout / g.op, 2u * g.op, g.op);
      RunDirect(g, in, w, bias, act, &out);
      for (int p = 0; p < g.cout; p++)
        for (int i = 0; i < g.oh; i++)
          for (int j = 0; j < g.ow; j++) {
            const uint16_t sum = H(NaiveSum(g, in, w, bias, p, i, j));
            // Outputs in blocks of 8 or 4 take the vector form of the activation, the last one to
            // three the scalar form. Of 13 outputs, 0 to 11 are vector and 12 is scalar.
            const uint16_t want = ExactActivation(act, p < g.cout / 4 * 4, sum);
            ASSERT_EQ(Output(g, out, p, i, j), want) << "output " << p << " at " << i << "," << j;
          }
    }
  }
}

// The summation order in scalar form, every half step rounded from exact
// arithmetic: bit for bit with the kernel on random values.
struct HalfTwin {
  // The members are references, so the geometry and the three vectors must outlive the twin. All
  // data here is in plain order and already in half.
  const Geometry& g;
  const std::vector<uint16_t>& in;  // [q][y][x]
  const std::vector<uint16_t>& w;   // [p][q][t]
  const std::vector<uint16_t>& bias;
  uint16_t x(int q, int i, int j, int t) const {
    const int ky = t / g.kw, kx = t % g.kw;
    return in[(static_cast<size_t>(q) * g.H() + i * g.sy + ky * g.dy) * g.W() + j * g.sx +
              kx * g.dx];
  }
  uint16_t wt(int p, int q, int t) const {
    return w[(static_cast<size_t>(p) * g.cin + q) * g.ks() + t];
  }
  // Outputs from blocks of 8 or 4. Input lane l adds to accumulator l & 3, so in a group of 8
  // lanes 0 and 4 share one, lane 0 first. The bias starts in accumulator 0, and the four are
  // added in pairs at the end. Changing any of this changes the roundings.
  uint16_t Vector(int p, int i, int j) const {
    uint16_t acc[4] = {bias.empty() ? H(0.0) : bias[p], H(0.0), H(0.0), H(0.0)};
    int q = 0;
    for (int gs : Blocks(g.cin, 8)) {
      for (int t = 0; t < g.ks(); t++)
        for (int l = 0; l < gs; l++)
          acc[l & 3] = HFma(acc[l & 3], wt(p, q + l, t), x(q + l, i, j, t));
      q += gs;
    }
    return HAdd(HAdd(acc[0], acc[1]), HAdd(acc[2], acc[3]));
  }
  // Leftover outputs, summed across the inputs instead. Groups of 8 and 4 go to eight separate
  // lanes, while groups of 2 and 1 go straight into r, which already holds the bias. With 15
  // inputs, the first 12 are in the lanes and the last three in r.
  uint16_t Scalar(int p, int i, int j) const {
    uint16_t lanes[8];
    for (uint16_t& v : lanes)
      v = H(0.0);
    uint16_t r = bias.empty() ? H(0.0) : bias[p];
    int q = 0;
    for (int gs : Blocks(g.cin, 8)) {
      for (int t = 0; t < g.ks(); t++)
        for (int l = 0; l < gs; l++) {
          if (gs >= 4) {
            lanes[l] = HFma(lanes[l], wt(p, q + l, t), x(q + l, i, j, t));
          } else {
            // The product of two halves has at most 22 significant bits and is exact in float; the
            // sum is rounded to float and then to half. That is not the same operation as the
            // fused step above, so the two must not be exchanged.
            const float sum = static_cast<float>(D(r)) +
                              static_cast<float>(D(x(q + l, i, j, t))) *
                                  static_cast<float>(D(wt(p, q + l, t)));
            r = HalfNearest(sum);
          }
        }
      q += gs;
    }
    uint16_t v[4];
    // Folds the upper four lanes onto the lower four, adds those in pairs, and adds r last.
    for (int l = 0; l < 4; l++)
      v[l] = HAdd(lanes[l], lanes[l + 4]);
    return HAdd(r, HAdd(HAdd(v[0], v[1]), HAdd(v[2], v[3])));
  }
};

TEST(DirectConvBlockedFp16Test, SummationOrderMatchesAHalfTwin) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  const Geometry shapes[] = {
      {16, 16, 8, 8, 3, 3, 1, 1, 1, 1, 3, 2}, {12, 12, 4, 4, 3, 3, 1, 1, 1, 1, 2, 2},
      {15, 15, 1, 1, 3, 3, 1, 1, 1, 1, 3, 2}, {19, 13, 1, 1, 2, 2, 2, 1, 1, 2, 2, 2},
      {24, 7, 8, 1, 1, 1, 1, 1, 1, 1, 4, 1},
  };
  for (const Geometry& g : shapes) {
    SCOPED_TRACE(::testing::Message() << "cin " << g.cin << " cout " << g.cout << " ep " << g.ep);
    std::vector<float> in = testing::Uniform(static_cast<size_t>(g.cin) * g.W() * g.H(), -1, 1, 41);
    std::vector<float> w = testing::Uniform(static_cast<size_t>(g.cout) * g.cin * g.ks(), -1, 1, 42);
    std::vector<float> bias = testing::Uniform(g.cout, -1, 1, 43);
    std::vector<uint16_t> in_h, w_h, bias_h;
    // The twin takes the half bits and RunDirect takes floats, so the floats are replaced by their
    // rounded values. Rounding those again changes nothing, and both sides work on the same bits.
    for (float& v : in) {
      in_h.push_back(H(v));
      v = static_cast<float>(D(H(v)));
    }
    for (float& v : w) {
      w_h.push_back(H(v));
      v = static_cast<float>(D(H(v)));
    }
    for (float& v : bias) {
      bias_h.push_back(H(v));
      v = static_cast<float>(D(H(v)));
    }
    ExactTensor out(3, g.ow, g.oh, g.cout / g.op, 2u * g.op, g.op);
    RunDirect(g, in, w, bias, 0, &out);
    const HalfTwin twin{g, in_h, w_h, bias_h};
    for (int p = 0; p < g.cout; p++)
      for (int i = 0; i < g.oh; i++)
        for (int j = 0; j < g.ow; j++) {
          // The same split as for the activation: whole fours use four accumulators, the rest the
          // lane sums.
          const uint16_t want = p < g.cout / 4 * 4 ? twin.Vector(p, i, j) : twin.Scalar(p, i, j);
          ASSERT_EQ(Output(g, out, p, i, j), want) << "output " << p << " at " << i << "," << j;
        }
  }
}

// A 3 x 3 layer of 16 -> 16 channels packed by 8 on 18 x 18: integer data,
// exact.
TEST(DirectConvBlockedFp16Test, PackedLayerBitForBit) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  // With stride 1 a 16 x 16 output needs 15 + 2 + 1 = 18 input rows and columns, which gives the
  // 18 * 18 below.
  const Geometry g{16, 16, 8, 8, 3, 3, 1, 1, 1, 1, 16, 16};
  const std::vector<float> in = testing::SmallIntegers(16 * 18 * 18, 2, 1);
  const std::vector<float> w = testing::SmallIntegers(16 * 16 * 9, 2, 2);
  const std::vector<float> bias = testing::SmallIntegers(16, 9, 3);
  ExactTensor out(3, 16, 16, 2, 16u, 8);
  RunDirect(g, in, w, bias, 1, &out);
  for (int p = 0; p < 16; p++)
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++)
        ASSERT_EQ(Output(g, out, p, i, j), ExactActivation(1, true, H(NaiveSum(g, in, w, bias, p, i, j))));
}

// Random values: within the bound that half sums allow of the double
// convolution, sigmoid and mish included.
TEST(DirectConvBlockedFp16Test, RandomDataWithinBound) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  const Geometry shapes[] = {
      {16, 16, 8, 8, 3, 3, 1, 1, 1, 1, 3, 3}, {12, 15, 4, 1, 3, 3, 1, 1, 1, 1, 2, 2},
      {15, 7, 1, 1, 3, 2, 2, 1, 1, 1, 3, 2},
  };
  for (const Geometry& g : shapes)
    for (int act : {0, 4, 5}) {
      SCOPED_TRACE(::testing::Message() << "cin " << g.cin << " cout " << g.cout << " act " << act);
      std::vector<float> in = testing::Uniform(static_cast<size_t>(g.cin) * g.W() * g.H(), -1, 1, 1);
      std::vector<float> w = testing::Uniform(static_cast<size_t>(g.cout) * g.cin * g.ks(), -1, 1, 2);
      std::vector<float> bias = testing::Uniform(g.cout, -1, 1, 3);
      // Rounded first, so that the double reference starts from the values the kernel sees and the
      // difference holds only the rounding inside the kernel.
      for (float& x : in)
        x = static_cast<float>(D(H(x)));
      for (float& x : w)
        x = static_cast<float>(D(H(x)));
      for (float& x : bias)
        x = static_cast<float>(D(H(x)));
      ExactTensor out(3, g.ow, g.oh, g.cout / g.op, 2u * g.op, g.op);
      RunDirect(g, in, w, bias, act, &out);
      for (int p = 0; p < g.cout; p++)
        for (int i = 0; i < g.oh; i++)
          for (int j = 0; j < g.ow; j++) {
            const double s = NaiveSum(g, in, w, bias, p, i, j);
            const double want = act == 4 ? 1 / (1 + exp(-s))
                                : act == 5 ? s * tanh(log1p(exp(s)))
                                           : s;
            // Half rounding of up to cin * ks terms of magnitude <= 1.
            const double bound = 2e-3 * g.cin * g.ks() * (act == 0 ? 1.0 : 1.5) + 4e-3;
            ASSERT_NEAR(D(Output(g, out, p, i, j)), want, bound) << "output " << p;
          }
    }
}

// alpha 1/6 rounds to 0.16662598 in half, so x = -3 is just inside the
// ramp: both forms give a small non-zero value. Mish of large negatives is
// never NaN.
TEST(DirectConvBlockedFp16Test, HalfActivationEdges) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  // 8 outputs go through the vector form and a single one through the scalar form.
  for (int cout : {8, 1}) {
    const Geometry g{1, cout, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ExactTensor out(3, 1, 1, cout, 2u, 1);
    // One input, a weight of 1 and no bias, so the activation receives x itself.
    RunDirect(g, {-3.f}, std::vector<float>(cout, 1.f), {}, 6, &out);
    const double y = D(Output(g, out, 0, 0, 0));
    EXPECT_NE(y, 0.0) << "cout " << cout;
    // 3 * 0.16662598 is 0.49987794, so the gate is about 0.000122 and the result about -0.000366.
    EXPECT_NEAR(y, -3 * (0.5 - 3 * 0.16662598), 1e-5) << "cout " << cout;
    // -60000 is still finite in half, whose largest value is 65504. Mish tends to zero from below
    // here, so the result must be tiny as well as not NaN.
    for (float x : {-20.f, -100.f, -60000.f}) {
      ExactTensor m(3, 1, 1, cout, 2u, 1);
      RunDirect(g, {x}, std::vector<float>(cout, 1.f), {}, 5, &m);
      EXPECT_FALSE(isnan(D(Output(g, m, 0, 0, 0)))) << x << " cout " << cout;
      EXPECT_LE(fabs(D(Output(g, m, 0, 0, 0))), 1e-3) << x << " cout " << cout;
    }
  }
}

// ---------------------------------------------------------------------------
// Input transforms.

const double kBT43_1 = -1.4140625, kBT43_3 = -0.70703125;

using TransformFn = void (*)(const Tensor&, Tensor&, int, int, int, int);
// T is the tile side: 4, 6, or else 8. The table pointer is used without a test, so call this only
// after the skip macro.
TransformFn TransformOf(int T) {
  const ConvolutionHalfKernels* k = HalfKernels();
  return T == 4 ? k->transform_winograd23_input_fp16
         : T == 6 ? k->transform_winograd43_input_fp16
                  : k->transform_winograd63_input_fp16;
}

// The one-dimensional transforms of the 8- and 4-channel blocks, every half
// step rounded from exact double arithmetic.
void VectorTwin(int T, const uint16_t* d, uint16_t* r) {
  const uint16_t s = H(1.4140625), h = H(0.70703125);
  auto c = [](double v) { return H(v); };
  if (T == 4) {
    r[0] = HSub(d[0], d[2]);
    r[1] = HAdd(d[1], d[2]);
    r[2] = HSub(d[2], d[1]);
    r[3] = HSub(d[3], d[1]);
  } else if (T == 6) {
    // The inner coefficients come in pairs: a part from the even taps plus and minus a part from
    // the odd taps. Each part is rounded to half before the pair is formed, so both members of a
    // pair carry the same errors.
    r[0] = HFma(HAdd(d[0], d[4]), d[2], c(-2.5));
    const uint16_t alpha = HFma(d[4], d[2], c(-2));
    // Two roundings: the product with s first, then the fused step. Starting from the d[3] term
    // would give other bits.
    const uint16_t beta = HFma(HMul(d[1], s), d[3], H(-D(h)));
    r[1] = HSub(alpha, beta);
    r[2] = HAdd(alpha, beta);
    const uint16_t gamma = HFma(d[4], d[2], c(-0.5));
    const uint16_t delta = HFma(HMul(d[3], s), d[1], H(-D(h)));
    r[3] = HAdd(gamma, delta);
    r[4] = HSub(gamma, delta);
    r[5] = HFma(HAdd(d[1], d[5]), d[3], c(-2.5));
  } else {
    r[0] = HFma(HSub(d[0], d[6]), HSub(d[4], d[2]), c(5.25));
    const uint16_t alpha = HFma(HAdd(d[2], d[6]), d[4], c(-4.25));
    const uint16_t beta = HFma(HAdd(d[1], d[5]), d[3], c(-4.25));
    r[1] = HAdd(alpha, beta);
    r[2] = HSub(alpha, beta);
    const uint16_t gamma = HFma(HFma(d[6], d[2], c(0.25)), d[4], c(-1.25));
    const uint16_t delta = HFma(HFma(HMul(d[1], c(0.5)), d[3], c(-2.5)), d[5], c(2));
    r[3] = HAdd(gamma, delta);
    r[4] = HSub(gamma, delta);
    // Computed as d6 + 4 * (d2 - 1.25 * d4), with the inner step rounded on its own. The scalar
    // twin uses 4 * d2 - 5 * d4 + d6, equal on paper but not bit for bit.
    const uint16_t epsilon = HFma(d[6], HFma(d[2], d[4], c(-1.25)), c(4));
    const uint16_t zeta = HFma(HFma(HMul(d[1], c(2)), d[3], c(-2.5)), d[5], c(0.5));
    r[5] = HAdd(epsilon, zeta);
    r[6] = HSub(epsilon, zeta);
    r[7] = HFma(HSub(d[7], d[1]), HSub(d[3], d[5]), c(5.25));
  }
}

// The 2- and 1-channel blocks: terms in single precision rounded to half,
// r0 and r(T-1) in single precision rounded once; F(2,3) in half.
void ScalarTwin(int T, const uint16_t* dh, uint16_t* r) {
  // For T 4 each coefficient is one addition or subtraction, so the half twin serves here too.
  if (T == 4) {
    VectorTwin(4, dh, r);
    return;
  }
  float d[8];
  for (int i = 0; i < T; i++)
    d[i] = static_cast<float>(D(dh[i]));
  // Rounds to half and widens again: the paired terms are held in half between the two float
  // steps. Without it the sums would keep bits that the half result does not have.
  auto h = [](float v) { return static_cast<float>(D(HalfNearest(v))); };
  const float s = 1.4140625f, hs = 0.70703125f;
  if (T == 6) {
    r[0] = HalfNearest((d[0] + d[4]) - 2.5f * d[2]);
    const float alpha = h(d[4] - 2.f * d[2]), beta = h(s * d[1] - hs * d[3]);
    r[1] = HalfNearest(alpha - beta);
    r[2] = HalfNearest(alpha + beta);
    const float gamma = h(d[4] - 0.5f * d[2]), delta = h(s * d[3] - hs * d[1]);
    r[3] = HalfNearest(gamma + delta);
    r[4] = HalfNearest(gamma - delta);
    r[5] = HalfNearest((d[1] + d[5]) - 2.5f * d[3]);
  } else {
    r[0] = HalfNearest((d[0] - d[6]) + 5.25f * (d[4] - d[2]));
    const float alpha = h((d[2] + d[6]) - 4.25f * d[4]);
    const float beta = h((d[1] + d[5]) - 4.25f * d[3]);
    r[1] = HalfNearest(alpha + beta);
    r[2] = HalfNearest(alpha - beta);
    const float gamma = h((d[6] + 0.25f * d[2]) - 1.25f * d[4]);
    const float delta = h((0.5f * d[1] - 2.5f * d[3]) + 2.f * d[5]);
    r[3] = HalfNearest(gamma + delta);
    r[4] = HalfNearest(gamma - delta);
    const float epsilon = h((4.f * d[2] - 5.f * d[4]) + d[6]);
    const float zeta = h((2.f * d[1] - 2.5f * d[3]) + 0.5f * d[5]);
    r[5] = HalfNearest(epsilon + zeta);
    r[6] = HalfNearest(epsilon - zeta);
    r[7] = HalfNearest((d[7] - d[1]) + 5.25f * (d[3] - d[5]));
  }
}

// at() gives zero to the right of and below the plane, which is how tiles that overhang the edge
// are filled. It does not test for negative coordinates; callers pass none.
struct HalfPlanes {
  int w, h, c;
  std::vector<uint16_t> v;  // [c][y][x]
  uint16_t at(int q, int y, int x) const {
    return (y < h && x < w) ? v[(static_cast<size_t>(q) * h + y) * w + x] : 0;
  }
};

// Packs the planes by ep without changing a bit. c must be a multiple of ep.
ExactTensor MakeHalfInput(const HalfPlanes& p, int ep) {
  ExactTensor t(3, p.w, p.h, p.c / ep, 2u * ep, ep);
  for (int q = 0; q < p.c; q++)
    for (int y = 0; y < p.h; y++)
      for (int x = 0; x < p.w; x++)
        t.t.channel_ptr<uint16_t>(q / ep)[(static_cast<size_t>(y) * p.w + x) * ep + q % ep] =
            p.at(q, y, x);
  return t;
}

void TwinTile(int T, int m, bool vector, const HalfPlanes& p, int q, int tile, uint16_t* V) {
  // A tile yields m = T - 2 outputs a side and neighbours overlap by two inputs, so tw is (w - 2)
  // / m rounded up. For w 11 and m 4 there are 3 tiles to a row, and tile 4 starts at row 4,
  // column 4.
  const int tw = (p.w - 2 + m - 1) / m;
  const int y0 = tile / tw * m, x0 = tile % tw * m;
  auto run = vector ? VectorTwin : ScalarTwin;
  // Rows are transformed first and stored turned, so the second pass reads each column as one run.
  // Both passes round, so swapping them could change bits. The result index b * T + a has b
  // horizontal and a vertical, as in the kernel transform.
  uint16_t rows[8][8];
  for (int y = 0; y < T; y++) {
    uint16_t d[8], r[8];
    for (int x = 0; x < T; x++)
      d[x] = p.at(q, y0 + y, x0 + x);
    run(T, d, r);
    for (int b = 0; b < T; b++)
      rows[b][y] = r[b];
  }
  for (int b = 0; b < T; b++) {
    uint16_t r[8];
    run(T, rows[b], r);
    for (int a = 0; a < T; a++)
      V[b * T + a] = r[a];
  }
}

TEST(WinogradInputTransformFp16Test, MatchesHalfTwinsEveryLayout) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  struct Case {
    // j and J are the first tile and the number of tiles, k and C the first channel and the number
    // of channels. A start other than zero checks that a call handles part of an image.
    int w, h, c, ep, j, J, k, C;
  };
  const Case cases[] = {
      {8, 4, 5, 1, 0, 3, 0, 5},    {11, 9, 16, 4, 1, 5, 4, 12}, {13, 10, 15, 1, 2, 7, 0, 15},
      {9, 8, 16, 8, 0, 4, 8, 8},   {16, 14, 24, 8, 3, 6, 0, 24}, {10, 5, 11, 1, 0, 4, 1, 10},
  };
  for (int T : {4, 6, 8})
    for (const Case& c : cases) {
      const int m = T - 2, tw = (c.w - 2 + m - 1) / m, th = (c.h - 2 + m - 1) / m;
      if (c.j + c.J > tw * th)
        continue;
      SCOPED_TRACE(::testing::Message() << "T " << T << " w " << c.w << " ep " << c.ep << " C " << c.C);
      HalfPlanes p{c.w, c.h, c.c, {}};
      for (float x : testing::Uniform(static_cast<size_t>(c.w) * c.h * c.c, -2, 2, 12))
        p.v.push_back(H(x));
      ExactTensor in = MakeHalfInput(p, c.ep);
      ExactBuffer<uint16_t> out(static_cast<size_t>(T * T) * c.J * c.C);
      TransformOf(T)(in.t, out.t, c.j, c.J, c.k, c.C);
      int c0 = 0;
      for (int W : Blocks(c.C, 8)) {
        // Blocks of 8 and 4 channels follow the vector twin, narrower ones the scalar twin. The
        // output is in the order the packing step reads: channel block, element, tile, lane. With
        // T 6, J 5, c0 8 and W 4, element 7 of tile 2 in lane 3 is at 1440 + 37 * 4 + 3 = 1591.
        for (int ch = 0; ch < W; ch++)
          for (int u = 0; u < c.J; u++) {
            uint16_t V[64];
            TwinTile(T, m, W >= 4, p, c.k + c0 + ch, c.j + u, V);
            for (int e = 0; e < T * T; e++)
              ASSERT_EQ(out.data()[static_cast<size_t>(T * T) * c.J * c0 +
                                   (static_cast<size_t>(e) * c.J + u) * W + ch],
                        V[e])
                  << "channel " << c0 + ch << " tile " << u << " element " << e;
          }
        c0 += W;
      }
    }
}

// Only d[1][1] = 1: V[a][b] = BT[a][1] * BT[b][1] rounded to half, with the
// half constants; V[1][1] = 1.99951171875 rounds to 2.
TEST(WinogradInputTransformFp16Test, SingleTapOfF43) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  // What each of the six coefficients takes from tap 1, using the constants as half holds them. A
  // tap at row 1, column 1 therefore gives the products of this column with itself.
  const double col1[6] = {0, kBT43_1, 1.4140625, kBT43_3, 0.70703125, 1};
  for (int C : {8, 1}) {
    HalfPlanes p{6, 6, C, std::vector<uint16_t>(36 * C, 0)};
    for (int q = 0; q < C; q++)
      p.v[q * 36 + 1 * 6 + 1] = H(1.0);
    ExactTensor in = MakeHalfInput(p, C == 8 ? 8 : 1);
    ExactBuffer<uint16_t> out(36 * C);
    TransformOf(6)(in.t, out.t, 0, 1, 0, C);
    // With one tile, (b * 6 + a) * C is lane 0 of the element, so only the first channel is
    // compared.
    for (int a = 0; a < 6; a++)
      for (int b = 0; b < 6; b++)
        EXPECT_EQ(D(out.data()[(b * 6 + a) * C]), D(H(col1[a] * col1[b]))) << "a " << a << " b " << b;
    EXPECT_EQ(D(out.data()[(1 * 6 + 1) * C]), 2.0);
  }
}

// ---------------------------------------------------------------------------
// Multiply.

struct HalfGemm {
  // Data for one multiply: B elements, each a P x Q matrix U times a Q x J matrix V. U and V keep
  // the plain order for the twin; a and b hold the same values in the packed order the kernel
  // reads.
  int B, P, J, Q;
  std::vector<uint16_t> U, V;  // [e][o][q], [e][q][u]
  ExactBuffer<uint16_t> a, b;
  HalfGemm(int B_, int P_, int J_, int Q_, bool integers, unsigned seed)
      : B(B_), P(P_), J(J_), Q(Q_), a(static_cast<size_t>(B_) * P_ * Q_, P_ * Q_, B_),
        b(static_cast<size_t>(B_) * J_ * Q_, J_ * Q_, B_) {
    // Integers of size 3 at most give sums of no more than 9 * Q, exact in half; random values
    // bring out the roundings and their order.
    auto values = [&](size_t n, unsigned s) {
      std::vector<uint16_t> v;
      for (float x : integers ? testing::SmallIntegers(n, 3, s) : testing::Uniform(n, -1, 1, s))
        v.push_back(H(x));
      return v;
    };
    U = values(static_cast<size_t>(B) * P * Q, seed);
    V = values(static_cast<size_t>(B) * Q * J, seed + 1);
    for (int e = 0; e < B; e++) {
      // Per element, each block of R outputs is stored channel by channel with its R values
      // together. For e 0, P 13, Q 2, output 9 and channel 1 the block starts at 8 with R 4, so
      // the place is 16 + 4 + 1 = 21. b is built alike with tile blocks of up to 12.
      int o0 = 0;
      for (int R : Blocks(P, 8)) {
        for (int q = 0; q < Q; q++)
          for (int o = o0; o < o0 + R; o++)
            a.data()[static_cast<size_t>(e) * P * Q + o0 * Q + q * R + (o - o0)] = u(e, o, q);
        o0 += R;
      }
      int u0 = 0;
      for (int S : Blocks(J, 12)) {
        for (int q = 0; q < Q; q++)
          for (int t = u0; t < u0 + S; t++)
            b.data()[static_cast<size_t>(e) * J * Q + u0 * Q + q * S + (t - u0)] = v(e, q, t);
        u0 += S;
      }
    }
  }
  uint16_t u(int e, int o, int q) const { return U[(static_cast<size_t>(e) * P + o) * Q + q]; }
  uint16_t v(int e, int q, int t) const { return V[(static_cast<size_t>(e) * Q + q) * J + t]; }
  // The sums have the output block outermost and the element inside it, unlike a and b. With B 16,
  // P 13, J 23, output 9, element 1 and tile 2 this gives 8 * 16 * 23 + 25 * 4 + 1 = 3045. The
  // final return is reached only for o outside 0..P-1.
  size_t at(int o, int e, int t) const {
    int o0 = 0;
    for (int R : Blocks(P, 8)) {
      if (o < o0 + R)
        return static_cast<size_t>(o0) * B * J + (static_cast<size_t>(e) * J + t) * R + (o - o0);
      o0 += R;
    }
    return 0;
  }
  // One sum per value, steps in order; corners in single precision.
  uint16_t twin(int R, int S, int e, int o, int t, uint16_t start) const {
    uint16_t acc = start;
    for (int q = 0; q < Q; q++) {
      // Only when both the row block and the column block are 2 or 1 wide is the step done in
      // float and then rounded; all other shapes use the fused half step.
      if (R <= 2 && S <= 2) {
        const float sum = static_cast<float>(D(acc)) +
                          static_cast<float>(D(u(e, o, q))) * static_cast<float>(D(v(e, q, t)));
        acc = HalfNearest(sum);
      } else {
        acc = HFma(acc, u(e, o, q), v(e, q, t));
      }
    }
    return acc;
  }
};

void CheckHalfGemm(int B, int P, int J, int Q, bool integers) {
  SCOPED_TRACE(::testing::Message() << "B " << B << " P " << P << " J " << J << " Q " << Q
                                    << (integers ? " integers" : " random"));
  HalfGemm g(B, P, J, Q, integers, 7u * P + J);
  const size_t n = static_cast<size_t>(P) * B * J;
  for (bool split : {false, true}) {
    ExactBuffer<uint16_t> sums(n), again(n);
    for (size_t i = 0; i < n; i++)
      sums.data()[i] = 0x7e00;  // NaN: k0 0 must not read it
    HalfKernels()->winograd_gemm_fp16(g.a.t, g.b.t, sums.t, B, P, J, 0, Q, split);
    // The second call works on a copy of the first result with a non-zero k0, so it has to add the
    // same products on top. The twin continues from the first sum in the same way.
    for (size_t i = 0; i < n; i++)
      again.data()[i] = sums.data()[i];
    HalfKernels()->winograd_gemm_fp16(g.a.t, g.b.t, again.t, B, P, J, 8, Q, split);
    // Width of the block that each row and column belongs to, which decides the arithmetic of the
    // twin. P 13 gives eight 8s, four 4s and one 1.
    std::vector<int> rows, cols;
    for (int R : Blocks(P, 8))
      rows.insert(rows.end(), R, R);
    for (int S : Blocks(J, 12))
      cols.insert(cols.end(), S, S);
    for (int e = 0; e < B; e++)
      for (int o = 0; o < P; o++)
        for (int t = 0; t < J; t++) {
          const size_t at = g.at(o, e, t);
          const uint16_t want = g.twin(rows[o], cols[t], e, o, t, 0);
          ASSERT_EQ(sums.data()[at], want) << "o " << o << " e " << e << " t " << t << " split " << split;
          ASSERT_EQ(again.data()[at], g.twin(rows[o], cols[t], e, o, t, want));
          if (integers) {
            double exact = 0;
            for (int q = 0; q < Q; q++)
              exact += D(g.u(e, o, q)) * D(g.v(e, q, t));
            ASSERT_EQ(D(sums.data()[at]), exact);
            ASSERT_EQ(D(again.data()[at]), 2 * exact);  // k0 != 0 doubles
          }
        }
  }
}

TEST(WinogradGemmFp16Test, EveryBlockShapeBothSchedules) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  for (bool integers : {true, false})
    for (int P : {1, 2, 3, 4, 8, 13, 15})
      for (int J : {1, 2, 4, 7, 8, 12, 13, 23})
        for (int Q : {1, 3, 4, 5, 9}) {
          CheckHalfGemm(16, P, J, Q, integers);
          // A failed ASSERT leaves only the helper it is in. This stops the loops, which would
          // otherwise repeat the failure for many shapes.
          if (HasFatalFailure())
            return;
        }
}

// Mostly 8 x 12 blocks, random values: both schedules give the same bits.
TEST(WinogradGemmFp16Test, SchedulesAgreeOnLargeTiles) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  // 24 rows are three blocks of 8; 37 columns are three blocks of 12 and a single one. The
  // positions sampled for the twin stay below column 36, so all lie in 8 x 12 blocks, which is why
  // it is called with 8 and 12.
  const int B = 36, P = 24, J = 37, Q = 67;
  HalfGemm g(B, P, J, Q, false, 5);
  const size_t n = static_cast<size_t>(P) * B * J;
  ExactBuffer<uint16_t> plain(n), split(n);
  HalfKernels()->winograd_gemm_fp16(g.a.t, g.b.t, plain.t, B, P, J, 0, Q, false);
  HalfKernels()->winograd_gemm_fp16(g.a.t, g.b.t, split.t, B, P, J, 0, Q, true);
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(plain.data()[i], split.data()[i]) << "at " << i;
  // And the twin, at a sample of positions.
  for (int e = 0; e < B; e += 7)
    for (int o = 0; o < 16; o += 3)
      for (int t = 0; t < 36; t += 5)
        ASSERT_EQ(plain.data()[g.at(o, e, t)], g.twin(8, 12, e, o, t, 0));
}

// P 8, J 12, Q 1, k0 0: element e's products at (e * 12 + u) * 8 + o; P 13,
// J 23: the 4-row block starts at 8 * B * 23.
TEST(WinogradGemmFp16Test, LiteralPositions) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  HalfGemm g(16, 8, 12, 1, true, 3);
  ExactBuffer<uint16_t> sums(8 * 16 * 12);
  HalfKernels()->winograd_gemm_fp16(g.a.t, g.b.t, sums.t, 16, 8, 12, 0, 1, false);
  // Positions are written out here instead of taken from at(), so an error shared by at() and the
  // packing in HalfGemm would show.
  for (int e = 0; e < 16; e++)
    for (int u = 0; u < 12; u++)
      for (int o = 0; o < 8; o++)
        ASSERT_EQ(D(sums.data()[(e * 12 + u) * 8 + o]), D(g.u(e, o, 0)) * D(g.v(e, 0, u)));
  HalfGemm h(16, 13, 23, 2, true, 4);
  ExactBuffer<uint16_t> s2(13 * 16 * 23);
  HalfKernels()->winograd_gemm_fp16(h.a.t, h.b.t, s2.t, 16, 13, 23, 0, 2, false);
  for (int e = 0; e < 16; e++)
    for (int u = 0; u < 23; u++)
      for (int o = 8; o < 12; o++)
        ASSERT_EQ(D(s2.data()[8 * 16 * 23 + (e * 23 + u) * 4 + (o - 8)]),
                  D(h.u(e, o, 0)) * D(h.v(e, 0, u)) + D(h.u(e, o, 1)) * D(h.v(e, 1, u)));
}

// ---------------------------------------------------------------------------
// The chain: half kernel transform and packing, half input transform and
// packing, half multiply, and an output transform in double give the
// convolution within the bound of half-precision sums.

double HalfChainError(int T, int M, int K, int w, int h, int ep) {
  // Runs a whole layer as tiles of outputs, image tiles and channels, and returns the largest
  // error relative to 1 plus the sum of the magnitudes of the terms.
  const int m = T - 2, B = T * T;
  HalfPlanes p{w, h, K, {}};
  for (float x : testing::Uniform(static_cast<size_t>(w) * h * K, -1, 1, 31))
    p.v.push_back(H(x));
  const std::vector<float> weights = testing::Uniform(static_cast<size_t>(M) * K * 9, -1, 1, 32);
  const int tw = (w - 2 + m - 1) / m, th = (h - 2 + m - 1) / m, N = tw * th;
  int TM, TN, TK;
  choose_winograd_tiles_fp16(M, N, K, TM, TN, TK, 1);
  // Capped so that a small layer is still cut up: with K above 8 there are at least two channel
  // tiles, and the multiply has to accumulate over several calls.
  TN = std::min(TN, 12);
  TK = std::min(TK, 8);
  const int nm = (M + TM - 1) / TM, nn = (N + TN - 1) / TN, nk = (K + TK - 1) / TK;
  std::vector<std::unique_ptr<ExactBuffer<uint16_t>>> atiles, btiles;
  for (int it = 0; it < nm; it++)
    for (int kt = 0; kt < nk; kt++) {
      // The last tile in each direction takes what is left.
      const int P = std::min(TM, M - it * TM), Q = std::min(TK, K - kt * TK);
      ExactBuffer<uint16_t> scratch(static_cast<size_t>(P) * Q * B);
      // Each 3 x 3 kernel is transformed by itself, giving scratch in the order output, channel,
      // element. The packing then puts the element outermost, as the multiply needs.
      for (int o = 0; o < P; o++)
        for (int r = 0; r < Q; r++)
          transform_winograd_kernel_fp16(
              weights.data() + (static_cast<size_t>(it * TM + o) * K + kt * TK + r) * 9,
              scratch.data() + (static_cast<size_t>(o) * Q + r) * B, T);
      atiles.emplace_back(new ExactBuffer<uint16_t>(static_cast<size_t>(B) * P * Q, P * Q, B));
      pack_winograd_kernel_tiles_16bit(scratch.t, atiles.back()->t, B, P, Q);
    }
  ExactTensor in = MakeHalfInput(p, ep);
  for (int jt = 0; jt < nn; jt++)
    for (int kt = 0; kt < nk; kt++) {
      // Tiles and channels are addressed by their first index in the whole image. The results are
      // stored jt by jt with kt inside, matching the index jt * nk + kt below.
      const int j = jt * TN, J = std::min(TN, N - j), k = kt * TK, C = std::min(TK, K - k);
      ExactBuffer<uint16_t> scratch(static_cast<size_t>(B) * J * C);
      TransformOf(T)(in.t, scratch.t, j, J, k, C);
      btiles.emplace_back(new ExactBuffer<uint16_t>(static_cast<size_t>(B) * J * C, J * C, B));
      pack_winograd_input_tiles_fp16(scratch.t, btiles.back()->t, B, J, C);
    }
  double worst = 0;
  for (int it = 0; it < nm; it++)
    for (int jt = 0; jt < nn; jt++) {
      const int P = std::min(TM, M - it * TM), j = jt * TN, J = std::min(TN, N - j);
      ExactBuffer<uint16_t> sums(static_cast<size_t>(P) * B * J);
      // Channel tiles must run upwards from 0: k0 = 0 starts the sums, which are not cleared
      // beforehand, and later calls add to them. Odd tiles use the other schedule, so both write
      // to the same sums.
      for (int kt = 0; kt < nk; kt++)
        HalfKernels()->winograd_gemm_fp16(atiles[it * nk + kt]->t, btiles[jt * nk + kt]->t,
                                          sums.t, B, P, J, kt * TK,
                                          std::min(TK, K - kt * TK), kt % 2 == 1);
      int o0 = 0;
      for (int R : Blocks(P, 8)) {
        for (int o = o0; o < o0 + R; o++)
          for (int u = 0; u < J; u++) {
            const int tile = j + u, ty = tile / tw, tx = tile % tw;
            for (int r = 0; r < m; r++)
              for (int c = 0; c < m; c++) {
                const int oy = ty * m + r, ox = tx * m + c;
                // The last tiles may reach past the output; those values come from the zero fill
                // and have no counterpart in the convolution.
                if (oy >= h - 2 || ox >= w - 2)
                  continue;
                // The output transform is done in double, so that it adds no half rounding of its
                // own. a goes with the output row r and b with the column c, matching the index b
                // * T + a.
                double y = 0;
                for (int a = 0; a < T; a++)
                  for (int b = 0; b < T; b++)
                    y += testing::WinogradAT(T, r, a) *
                         D(sums.data()[static_cast<size_t>(o0) * B * J +
                                       (static_cast<size_t>(b * T + a) * J + u) * R + (o - o0)]) *
                         testing::WinogradAT(T, c, b);
                double want = 0, scale = 0;
                for (int q = 0; q < K; q++)
                  for (int ky = 0; ky < 3; ky++)
                    for (int kx = 0; kx < 3; kx++) {
                      const double term =
                          weights[((static_cast<size_t>(it * TM + o) * K + q) * 3 + ky) * 3 + kx] *
                          D(p.at(q, oy + ky, ox + kx));
                      want += term;
                      // Dividing by the magnitudes instead of the result keeps the measure fair
                      // where terms cancel and the true sum is near zero; the added 1 keeps the
                      // divisor away from zero.
                      scale += fabs(term);
                    }
                worst = std::max(worst, fabs(y - want) / (1 + scale));
              }
          }
        o0 += R;
      }
    }
  return worst;
}

TEST(WinogradChainFp16Test, GivesTheConvolution) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  // Half sums carry about 2^-11 relative error a step; the transforms of
  // F(6,3) multiply it by their constants.
  const double bound[3] = {4e-3, 1e-2, 4e-2};
  for (int T : {4, 6, 8}) {
    SCOPED_TRACE(::testing::Message() << "T " << T);
    // 13 outputs are rows of 8, 4 and 1, and the three calls also change the input packing: 8, 4
    // and 1. T / 2 - 2 maps 4, 6 and 8 to bounds 0, 1 and 2.
    EXPECT_LT(HalfChainError(T, 13, 16, 17, 11, 8), bound[T / 2 - 2]);
    EXPECT_LT(HalfChainError(T, 9, 12, 14, 9, 4), bound[T / 2 - 2]);
    EXPECT_LT(HalfChainError(T, 5, 11, 12, 10, 1), bound[T / 2 - 2]);
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// ---------------------------------------------------------------------------
// Pack-block direct convolution.

// Output (lane j of group g, pixel x, y) of the pack-block scheme: the bias,
// then one rounded fused multiply-add per input group, kernel position and
// input lane, in that order.
uint16_t PackBlockTwin(const HalfPlanes& in, const std::vector<uint16_t>& w,
                       const std::vector<uint16_t>& bias, int ep, int op,
                       int k, int s, int g, int j, int x, int y) {
  // One accumulator per output lane, so there is no final fold as in the blocked scheme, and the
  // loop order alone fixes the bits.
  uint16_t acc = bias.empty() ? 0 : bias[g * op + j];
  const size_t block = static_cast<size_t>(k) * k * ep * op;
  for (int q = 0; q < in.c / ep; q++)
    for (int t = 0; t < k * k; t++)
      for (int i = 0; i < ep; i++) {
        // Weights are ordered by output group, input group, kernel position, input lane and output
        // lane. With ep 4, op 8, k 3 and two input groups a block is 288 long; g 1, q 1, t 2, i 3,
        // j 5 is at 3 * 288 + 11 * 8 + 5 = 957.
        const uint16_t wv =
            w[(static_cast<size_t>(g) * (in.c / ep) + q) * block +
              (static_cast<size_t>(t) * ep + i) * op + j];
        acc = HFma(acc, in.at(q * ep + i, y * s + t / k, x * s + t % k), wv);
      }
  return acc;
}

// The ten specialised kernels and the plain loop (and two pairs without a
// kernel of their own) equal the twin bit for bit on random halves, over
// widths that take every pixel step and its leftovers, with and without
// bias.
TEST(PackBlockConvFp16Test, SpecialisedAndPlainEqualTheTwin) {
  SKIP_WITHOUT_HALF_ARITHMETIC();
  struct Case {
    int ep, op, k, s;
  } cases[] = {{8, 8, 3, 1}, {8, 8, 3, 2}, {8, 8, 5, 1}, {8, 8, 5, 2},
               {1, 8, 3, 1}, {1, 8, 3, 2}, {1, 8, 7, 2}, {4, 4, 3, 1},
               {1, 4, 3, 1}, {1, 4, 3, 2}, {4, 8, 3, 1}, {8, 4, 5, 2}};
  std::mt19937 rng(61);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (const Case& c : cases)
    for (int outw : {5, 7, 15}) {
        // The width of 7 runs without bias, the other two with it.
        const bool with_bias = outw != 7;
        SCOPED_TRACE(::testing::Message()
                     << c.ep << "->" << c.op << " k " << c.k << " s " << c.s
                     << " outw " << outw << " bias " << with_bias);
        const int outh = 3, cin = 2 * c.ep, cout = 2 * c.op;
        HalfPlanes in;
        // Exactly the input the outputs need, so reads past the last kernel position would leave
        // the image.
        in.w = (outw - 1) * c.s + c.k;
        in.h = (outh - 1) * c.s + c.k;
        in.c = cin;
        in.v.resize(static_cast<size_t>(in.w) * in.h * in.c);
        for (uint16_t& v : in.v)
          v = H(dist(rng));
        std::vector<uint16_t> w(static_cast<size_t>(cout) * cin * c.k * c.k);
        // A sum has at most 2 * 8 * 25 = 400 terms of up to 0.25, so with the bias it stays below
        // about 101, far from overflow in half.
        for (uint16_t& v : w)
          v = H(dist(rng) / 4);
        std::vector<uint16_t> bias;
        if (with_bias)
          for (int o = 0; o < cout; o++)
            bias.push_back(H(dist(rng)));
        const ExactTensor input = MakeHalfInput(in, c.ep);
        ExactTensor weights(3, c.k * c.k, cin / c.ep, cout / c.op,
                            2u * c.ep * c.op, c.ep * c.op);
        const size_t block = static_cast<size_t>(c.k) * c.k * c.ep * c.op;
        // w is already in the kernel's order, so each output group is copied as it stands: one
        // block per input group, two bytes a weight.
        for (int g = 0; g < cout / c.op; g++)
          memcpy(weights.t.channel_ptr<uint16_t>(g),
                 &w[static_cast<size_t>(g) * (cin / c.ep) * block],
                 2 * block * (cin / c.ep));
        ExactBuffer<uint16_t> b16(bias.size());
        if (with_bias)
          memcpy(b16.data(), bias.data(), 2 * bias.size());
        // A default Tensor stands for no bias, the same case as the empty vector in the twin.
        Tensor bias_t = with_bias ? b16.t : Tensor();
        ExactTensor fast(3, outw, outh, cout / c.op, 2u * c.op, c.op);
        ExactTensor plain(3, outw, outh, cout / c.op, 2u * c.op, c.op);
        // Both entry points get the same arguments and separate outputs. Each is compared with the
        // twin, which also shows that they agree with each other.
        HalfKernels()->convolution_pack_block_fp16(input.t, fast.t, weights.t,
                                                   bias_t, c.k, c.k, c.s, c.s);
        HalfKernels()->convolution_pack_block_fp16_plain(
            input.t, plain.t, weights.t, bias_t, c.k, c.k, c.s, c.s);
        for (int g = 0; g < cout / c.op; g++)
          for (int y = 0; y < outh; y++)
            for (int x = 0; x < outw; x++)
              for (int j = 0; j < c.op; j++) {
                // Pixels run along the row with the op lanes of the group together, so lane j of
                // pixel x, y is at (y * outw + x) * op + j.
                const size_t at = (static_cast<size_t>(y) * outw + x) * c.op + j;
                const uint16_t want =
                    PackBlockTwin(in, w, bias, c.ep, c.op, c.k, c.s, g, j, x, y);
                ASSERT_EQ(fast.t.channel_ptr<uint16_t>(g)[at], want)
                    << "g " << g << " x " << x << " y " << y << " j " << j;
                ASSERT_EQ(plain.t.channel_ptr<uint16_t>(g)[at], want)
                    << "g " << g << " x " << x << " y " << y << " j " << j;
              }
      }
}

}  // namespace
}  // namespace qvex
