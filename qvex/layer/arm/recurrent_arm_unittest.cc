// RNNArm, LSTMArm and GRUArm: bit for bit against scalar twins that follow
// the kernels' order of operations (fmaf where the kernels fuse, vec_tanh
// and vec_sigmoid for full blocks of four units), bit for bit against the
// generic layers where no block forms, within the approximations' bound of
// them elsewhere; the packed layouts; the bfloat16 path.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/gru_arm.h"
#include "qvex/layer/arm/lstm_arm.h"
#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/rnn_arm.h"
#include "qvex/layer/arm/vec_math.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/layer/recurrent_testing.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/forced_fp16.h"

namespace qvex {
namespace {

using namespace recurrent_testing;  // NOLINT

// ---- Scalar twins of the optimised passes, on the plain weights ----------

float Trunc16(float v) {
  // Clearing the low half of the bit pattern gives the value that Bf16Storage::narrow followed by
  // load1 gives. It truncates toward zero and does not round to nearest.
  uint32_t u;
  memcpy(&u, &v, 4);
  u &= 0xffff0000u;
  memcpy(&v, &u, 4);
  return v;
}

// The twins call the kernels' own vector approximation here, since tanhf would differ in the last
// bits. The load finishes before the store, so in and out may be the same array, as most callers
// pass them.
void Tanh4(const float* in, float* out) { vst1q_f32(out, vec_tanh(vld1q_f32(in))); }
void Sigmoid4(const float* in, float* out) { vst1q_f32(out, vec_sigmoid(vld1q_f32(in))); }
// Used for units left over after the blocks of four. Its bits can differ from Sigmoid4, so a twin
// has to choose between the two exactly where the kernel does.
float ScalarSigmoid(float v) { return 1.f / (expf(-v) + 1.f); }

// Sum of |n| terms w(i) * v[i] into four partial sums of one lane: groups
// of four fused, the rest with the product rounded first into the first.
template <typename W>
float Partial(float start, int n, const float* v, W w) {
  // With n = 6, terms 0 to 3 go to a[0] to a[3] with one rounding each, and terms 4 and 5 are then
  // added to a[0] with two roundings each.
  float a[4] = {start, 0.f, 0.f, 0.f};
  int i = 0;
  for (; i + 3 < n; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = fmaf(w(i + m), v[i + m], a[m]);
  for (; i < n; i++)
    a[0] = a[0] + w(i) * v[i];
  // Same pairing as recurrent_sum. Floating-point addition is not associative, so adding the four
  // from left to right could change the last bit.
  return (a[0] + a[1]) + (a[2] + a[3]);
}

// Two partial sums over the same groups (input terms, then recurrent ones).
// |g_fused_tail|: the terms past the last group of four are fused as well
// (the half-precision storage passes of RNN and LSTM).
bool g_fused_tail = false;

// One set of four accumulators runs through both ranges, and the tail of the first range lands in
// a[0] before the second begins. With n1 = 5 and n2 = 6, a[0] collects start, input terms 0 and 4,
// then recurrent terms 0, 4 and 5, while a[1] gets term 1 of each range.
template <typename W1, typename W2>
float Partial2(float start, int n1, const float* v1, W1 w1, int n2, const float* v2, W2 w2) {
  float a[4] = {start, 0.f, 0.f, 0.f};
  int i = 0;
  for (; i + 3 < n1; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = fmaf(w1(i + m), v1[i + m], a[m]);
  for (; i < n1; i++)
    a[0] = g_fused_tail ? fmaf(w1(i), v1[i], a[0]) : a[0] + w1(i) * v1[i];
  i = 0;
  for (; i + 3 < n2; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = fmaf(w2(i + m), v2[i + m], a[m]);
  for (; i < n2; i++)
    a[0] = g_fused_tail ? fmaf(w2(i), v2[i], a[0]) : a[0] + w2(i) * v2[i];
  return (a[0] + a[1]) + (a[2] + a[3]);
}

// out holds T rows of N * D values, hidden D rows of N, and cell D rows of units(). For RNN and
// GRU the cell comes back as it went in, because TwinDirection writes c in its LSTM branch alone.
struct TwinResult {
  std::vector<float> out, hidden, cell;
};

// One direction of the twin over rows |x| (T x I) from states |h|, |c|;
// writes output rows (stride |ostride|, offset |ooff|).
void TwinDirection(const Shape& s, const Weights& w, int d, bool reverse,
                   const std::vector<float>& x, int T, float* h, float* c, float* out,
                   int ostride) {
  // Plain weights are ordered by direction, gate, unit and then column. GRU biases have four rows
  // per direction although its weights have three gates, because the candidate's recurrent sum
  // starts from a bias row of its own.
  const int N = s.N, I = s.I, U = s.units(), G = s.gates();
  const float* wx = w.wx.data() + static_cast<size_t>(d) * G * U * I;
  const float* wh = w.wh.data() + static_cast<size_t>(d) * G * U * N;
  const float* b = w.bias.data() + static_cast<size_t>(d) * (s.kind == kGRU ? 4 : G) * U;
  // WX(row) yields a function of the column, with row = gate * units + unit. The inner lambda
  // captures by copy, so it stays valid after the outer call returns and can be handed to
  // Partial2.
  auto WX = [&](int row) { return [=](int i) { return wx[static_cast<size_t>(row) * I + i]; }; };
  auto WH = [&](int row) { return [=](int i) { return wh[static_cast<size_t>(row) * N + i]; }; };
  for (int step = 0; step < T; step++) {
    // step counts in processing order while t names the row. A reverse pass starts at row T - 1
    // but still writes its result to row t, so both directions line up with the input rows.
    const int t = reverse ? T - 1 - step : step;
    const float* xt = x.data() + static_cast<size_t>(t) * I;
    // New states are collected apart from h, because each unit's sum reads the whole previous
    // state; writing into h at once would feed later units values of the current step.
    std::vector<float> hn(N);
    if (s.kind == kRNN) {
      const int B = N / 4;
      for (int q = 0; q < N; q++) {
        // With N = 6, B is 1: units 0 to 3 use four partial sums each and get their tanh after the
        // loop, while units 4 and 5 take the scalar path below.
        if (q < 4 * B) {
          hn[q] = Partial2(b[q], I, xt, WX(q), N, h, WH(q));
          continue;
        }
        // A leftover unit has a single accumulator, adds inputs before states, and rounds each
        // product before the addition. g_fused_tail has no effect here.
        float v = b[q];
        for (int i = 0; i < I; i++)
          v = v + WX(q)(i) * xt[i];
        for (int j = 0; j < N; j++)
          v = v + WH(q)(j) * h[j];
        hn[q] = tanhf(v);
      }
      for (int k = 0; k < B; k++)
        Tanh4(&hn[4 * k], &hn[4 * k]);
    } else if (s.kind == kGRU) {
      // M is the number of units in full blocks; N = 7 gives M = 4 and three scalar units.
      const int M = 4 * (N / 4);
      std::vector<float> r(N), u(N), n(N);
      for (int q = 0; q < N; q++) {
        if (q < M) {
          // For blocked units r and u hold raw sums at this point. The sigmoid is applied block by
          // block further down, before anything reads them as gates.
          r[q] = Partial2(b[q], I, xt, WX(q), N, h, WH(q));
          u[q] = Partial2(b[N + q], I, xt, WX(N + q), N, h, WH(N + q));
        } else {
          float rr = b[q], uu = b[N + q];
          for (int i = 0; i < I; i++) {
            rr = rr + WX(q)(i) * xt[i];
            uu = uu + WX(N + q)(i) * xt[i];
          }
          for (int i = 0; i < N; i++) {
            rr = rr + WH(q)(i) * h[i];
            uu = uu + WH(N + q)(i) * h[i];
          }
          r[q] = ScalarSigmoid(rr);
          u[q] = ScalarSigmoid(uu);
          // The reset gate scales the finished recurrent sum, bias row 3 included, and not the
          // state before the matrix product. Bias row 2 is added after that scaling, and the input
          // terms come last.
          float cc = b[3 * N + q];
          for (int i = 0; i < N; i++)
            cc = cc + WH(2 * N + q)(i) * h[i];
          float nn = r[q] * cc + b[2 * N + q];
          for (int i = 0; i < I; i++)
            nn = nn + WX(2 * N + q)(i) * xt[i];
          n[q] = tanhf(nn);
        }
      }
      // The candidate of a block needs its activated reset gate, so this loop runs after the raw
      // sums are complete and applies the sigmoid first.
      for (int g = 0; g < M / 4; g++) {
        Sigmoid4(&r[4 * g], &r[4 * g]);
        Sigmoid4(&u[4 * g], &u[4 * g]);
        for (int k = 0; k < 4; k++) {
          const int q = 4 * g + k;
          // Partial rounds the products of its tail separately whatever g_fused_tail says, and the
          // candidate is built from two such sums: the recurrent one, and the input one that
          // starts from the scaled result of the first.
          const float cc = Partial(b[3 * N + q], N, h, WH(2 * N + q));
          n[q] = Partial(r[q] * cc + b[2 * N + q], I, xt, WX(2 * N + q));
        }
        Tanh4(&n[4 * g], &n[4 * g]);
      }
      // u weighs the old state: u = 1 keeps h unchanged and u = 0 takes the candidate n. h still
      // holds the previous step here.
      for (int q = 0; q < N; q++)
        hn[q] = (1.f - u[q]) * n[q] + u[q] * h[q];
    } else {
      // sums keeps the four gate sums of one unit side by side. Unlike RNN and GRU, leftover LSTM
      // units also go through Partial2, so only their activations are scalar.
      std::vector<float> sums(4 * U), y(U);
      for (int q = 0; q < U; q++)
        for (int k = 0; k < 4; k++)
          sums[4 * q + k] =
              Partial2(b[k * U + q], I, xt, WX(k * U + q), N, h, WH(k * U + q));
      int q = 0;
      for (; q + 3 < U; q += 4) {
        float g[4][4], a[4][4];
        // Turns the per-unit order into one vector per gate. With q = 4, unit lane l = 1 and gate
        // k = 2, the value comes from sums[4 * 5 + 2] = sums[22].
        for (int k = 0; k < 4; k++)
          for (int l = 0; l < 4; l++)
            g[k][l] = sums[4 * (q + l) + k];
        Sigmoid4(g[0], a[0]);
        Sigmoid4(g[1], a[1]);
        Sigmoid4(g[2], a[2]);
        Tanh4(g[3], a[3]);
        float c2[4], tc[4];
        // Gate 1 scales the old cell, and gate 0 scales the tanh of gate 3. Both products are
        // rounded before the addition, and the new cell passes through Tanh4 before gate 2 scales
        // it into the output.
        for (int l = 0; l < 4; l++)
          c2[l] = a[1][l] * c[q + l] + a[0][l] * a[3][l];
        Tanh4(c2, tc);
        for (int l = 0; l < 4; l++) {
          c[q + l] = c2[l];
          y[q + l] = a[2][l] * tc[l];
        }
      }
      // With U = 6 this handles units 4 and 5. c[q] is updated first because the output on the
      // next line takes the tanh of the new cell, not of the old one.
      for (; q < U; q++) {
        const float* sq = &sums[4 * q];
        const float ig = ScalarSigmoid(sq[0]), fg = ScalarSigmoid(sq[1]),
                    og = ScalarSigmoid(sq[2]), gg = tanhf(sq[3]);
        c[q] = ig * gg + fg * c[q];
        y[q] = og * tanhf(c[q]);
      }
      // Without projection the unit outputs are the state. Otherwise each of the N state values is
      // a plain in-order sum over all U outputs, starting from zero, with one projection row of U
      // weights.
      if (N == U) {
        hn = y;
      } else {
        const float* p = w.proj.data() + static_cast<size_t>(d) * N * U;
        for (int j = 0; j < N; j++) {
          float v = 0.f;
          for (int k = 0; k < U; k++)
            v = v + y[k] * p[static_cast<size_t>(j) * U + k];
          hn[j] = v;
        }
      }
    }
    // The state is replaced only after all units of the step are done. ostride is N * D, so with
    // two directions each one fills its own N columns of the shared row.
    for (int j = 0; j < N; j++) {
      h[j] = hn[j];
      out[static_cast<size_t>(t) * ostride + j] = hn[j];
    }
  }
}

// The twin of a blob-vector forward with states |h0| (and |c0|), D rows.
TwinResult Twin(const Shape& s, const Weights& w, const std::vector<float>& x, int T,
                std::vector<float> h0, std::vector<float> c0) {
  // h0 and c0 are taken by value because TwinDirection advances them in place; after the loop
  // these copies are the final states that the result returns.
  const int D = s.D();
  TwinResult r;
  r.out.assign(static_cast<size_t>(T) * s.N * D, 0.f);
  // An empty vector stands for a zero start, so callers with no initial state, or no cell at all,
  // pass {}.
  if (h0.empty())
    h0.assign(static_cast<size_t>(s.N) * D, 0.f);
  if (c0.empty())
    c0.assign(static_cast<size_t>(s.units()) * D, 0.f);
  // With two directions the second runs in reverse. With one, mode 1 alone means reverse.
  // Direction d starts at column d * N of rows that are N * D wide.
  for (int d = 0; d < D; d++)
    TwinDirection(s, w, d, D == 2 ? d == 1 : s.mode == 1, x, T, &h0[d * s.N],
                  &c0[d * s.units()], r.out.data() + d * s.N, s.N * D);
  r.hidden = h0;
  r.cell = c0;
  return r;
}

Weights Truncated(Weights w) {
  // The projection weights are left in full precision, matching the layer, which keeps
  // projection_weights beside its packed tensors.
  for (auto* v : {&w.wx, &w.bias, &w.wh})
    for (float& f : *v)
      f = Trunc16(f);
  return w;
}

// ---- Tensors --------------------------------------------------------------

Tensor Bf16Tensor(const std::vector<float>& v, int w, int h) {
  // Fills the tensor as one flat run of w * h values, so v must hold no more than that. The
  // narrowing keeps the upper 16 bits, as Bf16Storage does.
  Tensor t;
  t.create_2d(w, h, 2u, nullptr);
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t u;
    memcpy(&u, &v[i], 4);
    t.ptr<uint16_t>()[i] = static_cast<uint16_t>(u >> 16);
  }
  return t;
}

// Widening is exact, so comparing the widened floats loses nothing of the 16-bit results.
std::vector<float> FromBf16(const Tensor& t) {
  std::vector<float> v(static_cast<size_t>(t.w) * t.h);
  for (size_t i = 0; i < v.size(); i++) {
    const uint32_t u = static_cast<uint32_t>(t.ptr<uint16_t>()[i]) << 16;
    memcpy(&v[i], &u, 4);
  }
  return v;
}

// Compares with ==, so nonzero finite values must agree to the last bit, while +0 and -0 count as
// equal. A failed ASSERT returns from this helper alone; the calling test goes on.
void ExpectBits(const std::vector<float>& got, const std::vector<float>& want,
                const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], want[i]) << what << " [" << i << "]";
}

std::string Name(const Shape& s, int T) {
  return std::string(TypeName(s.kind)) + " N=" + std::to_string(s.N) +
         " H=" + std::to_string(s.H) + " I=" + std::to_string(s.I) +
         " mode=" + std::to_string(s.mode) + " T=" + std::to_string(T);
}

std::vector<Shape> DifferentialShapes() {
  std::vector<Shape> shapes;
  const int units[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16};
  const int inputs[] = {1, 2, 3, 4, 5, 8};
  // n moves on once per unit count and mode, 30 times per kind. As 30 is a multiple of 6, the
  // three kinds get the same inputs: u = 1 is paired with I = 1, 2, 3, u = 2 with 4, 5, 8, u = 3
  // with 1, 2, 3 again.
  int n = 0;
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    for (int u : units) {
      for (int mode = 0; mode < 3; mode++) {
        const int I = inputs[(n++) % 6];
        shapes.push_back({k, u, u, I, mode});
        // Here u serves as an index as well as a size: u = 16 with mode 0 gives units[16 % 10] =
        // 7, a layer of 16 units projected to 7 outputs. u = 1 with mode 0 gives 2 outputs from 1
        // unit, so projections that widen are covered too.
        if (k == kLSTM)
          shapes.push_back({k, units[(u + mode) % 10], u, I, mode});  // P != H
      }
    }
  }
  shapes.push_back({kGRU, 64, 64, 8, 0});
  // The shape a speech stream runs (128 units over 64 features).
  shapes.push_back({kGRU, 128, 128, 64, 0});
  return shapes;
}

Option Fp32Option() {
  // With both 16-bit storages off, recurrent_pipeline_layout picks single precision on any
  // processor, so the tests using this option do not depend on what the machine supports.
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_bf16_storage = false;
  return opt;
}

// Every optimised class against its twin (bits) and its generic class
// (bits where no block forms, else the approximations' bound), both
// forwards, states in and out.
TEST(RecurrentArmTest, Fp32MatchesTwinAndGenericLayer) {
  for (const Shape& s : DifferentialShapes()) {
    const Weights w = MakeWeights(s, 77 + s.N * 13 + s.I);
    // Both layers load the same image, so a difference in their results comes from the passes and
    // not from the weights.
    const std::string image = WeightImage(s, w);
    LoadedLayer arm = Build(s, image, true);
    LoadedLayer generic = Build(s, image, false);
    ASSERT_TRUE(arm && generic);
    const Option opt = Fp32Option();
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    const bool exact_generic =
        s.kind == kLSTM ? (s.I < 4 && s.N < 4 && s.H < 4) : s.N < 4;
    for (int T : {1, 2, 5}) {
      // The 64 and 128 unit shapes run with the longest sequence only, which keeps the test short.
      if (s.N >= 64 && T != 5)
        continue;
      SCOPED_TRACE(Name(s, T));
      const std::vector<float> x = Seq(T * s.I, T * 31 + s.N);
      const Tensor in = ToTensor(x, s.I, T);
      Tensor out_arm, out_generic;
      ASSERT_EQ(arm->forward(in, out_arm, opt), 0);
      ASSERT_EQ(generic->forward(in, out_generic, opt), 0);
      // The single-blob form starts both directions from zeros: the twin
      // with zero states gives the same rows.
      ExpectBits(FromTensor(out_arm), Twin(s, w, x, T, {}, {}).out, "single blob vs twin");
      const std::vector<float> a = FromTensor(out_arm), g = FromTensor(out_generic);
      for (size_t i = 0; i < a.size(); i++) {
        if (exact_generic) {
          ASSERT_EQ(a[i], g[i]) << i;
        } else {
          // The allowance grows with the value: about 0.00024 near zero and 0.00049 where the
          // generic result is 1.
          ASSERT_NEAR(a[i], g[i], 4.0 / 16384 * (1 + fabs(g[i]))) << i;
        }
      }

      const int S = s.kind == kLSTM ? 3 : 2;
      const std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f);
      const std::vector<float> c0 = Seq(s.units() * s.D(), 4, 0.7f);
      std::vector<Tensor> bottoms = {in, ToTensor(h0, s.N, s.D())};
      if (S == 3)
        bottoms.push_back(ToTensor(c0, s.units(), s.D()));
      // The caller sizes tops, since recurrent_arm_forward returns -1 when it is empty. LSTM has
      // three outputs, the others two.
      std::vector<Tensor> tops(S);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      const TwinResult twin = Twin(s, w, x, T, h0, S == 3 ? c0 : std::vector<float>());
      ExpectBits(FromTensor(tops[0]), twin.out, "blob vectors vs twin");
      ExpectBits(FromTensor(tops[1]), twin.hidden, "hidden state vs twin");
      if (S == 3)
        ExpectBits(FromTensor(tops[2]), twin.cell, "cell state vs twin");
    }
  }
}

// bfloat16: truncated weights and inputs, single-precision arithmetic and
// state within the call, outputs and returned states truncated.
TEST(RecurrentArmTest, Bf16MatchesTruncatedTwin) {
  const Shape shapes[] = {{kRNN, 6, 6, 3, 2},  {kRNN, 9, 9, 5, 0},  {kLSTM, 5, 5, 4, 2},
                          {kLSTM, 3, 6, 2, 1}, {kGRU, 7, 7, 5, 2},  {kGRU, 2, 2, 3, 0},
                          {kGRU, 16, 16, 8, 1}};
  // Half-precision storage must be off, because recurrent_input_layout tests it first and would
  // claim 16-bit input on a processor that supports it.
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_bf16_storage = true;
  for (const Shape& s : shapes) {
    const Weights w = MakeWeights(s, 5 + s.N);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_TRUE(arm);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    // The layer is given the full weights and truncates them while packing; the twin gets the
    // truncated copy, so a wrong narrowing in create_pipeline would show up here.
    Weights tw = Truncated(w);
    for (int T : {1, 5}) {
      SCOPED_TRACE(Name(s, T));
      // The inputs are truncated here as well as in Bf16Tensor, so the twin reads the very values
      // the layer gets.
      std::vector<float> x = Seq(T * s.I, 9 + T);
      for (float& f : x)
        f = Trunc16(f);
      const int S = s.kind == kLSTM ? 3 : 2;
      std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f), c0 = Seq(s.units() * s.D(), 4, 0.7f);
      for (float& f : h0)
        f = Trunc16(f);
      for (float& f : c0)
        f = Trunc16(f);
      std::vector<Tensor> bottoms = {Bf16Tensor(x, s.I, T), Bf16Tensor(h0, s.N, s.D())};
      if (S == 3)
        bottoms.push_back(Bf16Tensor(c0, s.units(), s.D()));
      std::vector<Tensor> tops(S);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      ASSERT_EQ(tops[0].elemsize, 2u);
      ASSERT_EQ(tops[1].elemsize, 2u);
      const TwinResult twin = Twin(s, tw, x, T, h0, S == 3 ? c0 : std::vector<float>());
      // Truncation comes after the twin has run all steps. Truncating the state between steps
      // would give other results at T = 5, because the layer carries it in single precision.
      std::vector<float> want = twin.out;
      for (float& f : want)
        f = Trunc16(f);
      ExpectBits(FromBf16(tops[0]), want, "output");
      std::vector<float> hw = twin.hidden;
      for (float& f : hw)
        f = Trunc16(f);
      ExpectBits(FromBf16(tops[1]), hw, "hidden state");
      // The returned state must have its own storage and not share the caller's input state.
      EXPECT_NE(tops[1].data, bottoms[1].data);
    }
  }
}

// Covers both error codes: -100 while nothing is packed, and -1 when input and packing disagree.
// The layout is chosen from the option and the width of the input together, so the bfloat16 layer
// refuses 32-bit input even when the option still allows bfloat16.
TEST(RecurrentArmTest, StorageOfTheInputMustMatchThePacking) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    SCOPED_TRACE(TypeName(k));
    const Shape s{k, 5, 5, 3, 0};
    const Weights w = MakeWeights(s, 1);
    LoadedLayer fp32 = Build(s, WeightImage(s, w), true);
    LoadedLayer bf16 = Build(s, WeightImage(s, w), true);
    const Tensor in32 = ToTensor(Seq(6, 1), 3, 2);
    const Tensor in16 = Bf16Tensor(Seq(6, 1), 3, 2);
    // o16 starts from the single-precision option, so half precision stays off and 16-bit values
    // can only select bfloat16.
    Option o32 = Fp32Option(), o16 = Fp32Option();
    o16.use_bf16_storage = true;
    Tensor out;
    EXPECT_EQ(fp32->forward(in32, out, o32), -100) << "no pipeline yet";
    ASSERT_EQ(fp32->create_pipeline(o32), 0);
    ASSERT_EQ(bf16->create_pipeline(o16), 0);
    EXPECT_EQ(fp32->forward(in16, out, o16), -1);
    EXPECT_EQ(bf16->forward(in32, out, o32), -1);
    EXPECT_EQ(bf16->forward(in32, out, o16), -1);
    EXPECT_EQ(fp32->forward(in32, out, o32), 0);
    EXPECT_EQ(bf16->forward(in16, out, o16), 0);
    EXPECT_EQ(fp32->support_fp16_storage, cpu_support_arm_fp16() != 0);
    EXPECT_TRUE(fp32->support_bf16_storage);
  }
}

// ---- Half precision ------------------------------------------------------

// Round to nearest even, written from the binary16 format (not the
// runtime's conversions).
uint16_t ToHalf(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7fffffffu;
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. Ties go to even, so
  // 65520 itself already becomes infinity.
  if (x >= 0x477ff000u)  // rounds to 65536 or beyond
    return sign | 0x7c00u;
  // Scaling by 2^24 turns the value into a count of subnormal steps, which nearbyintf rounds with
  // ties to even: 3 * 2^-25 is 1.5 steps and gives 2. A result of 1024 needs no special case, as
  // that bit pattern is the smallest normal half.
  if (x < 0x38800000u) {  // below 2^-14: a multiple of 2^-24
    float a;
    memcpy(&a, &x, 4);
    return sign | static_cast<uint16_t>(nearbyintf(a * 16777216.f));
  }
  // The dropped 13 bits are rounded by adding just under half a step, plus one if the lowest kept
  // bit is odd, so a tie carries only when that makes the result even. Subtracting 0x38000000
  // moves the exponent bias from 127 to 15: 1.0 is 0x3f800000 and ends as 0x3c00.
  x += 0xfffu + ((x >> 13) & 1u);
  return sign | static_cast<uint16_t>((x - 0x38000000u) >> 13);
}

float FromHalf(uint16_t h) {
  // Exponent field 0 holds multiples of 2^-24; otherwise the hidden bit is added. For 0x3c00, e =
  // 15 and m = 0 give 1024 * 2^-10 = 1.
  const int e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? ldexpf(static_cast<float>(m), -24)
                         : ldexpf(static_cast<float>(1024 + m), e - 25);
  return (h & 0x8000u) ? -v : v;
}

// The round trip marks the places where the kernels hold a value in half precision; the twins
// themselves compute in float.
float RoundHalf(float f) { return FromHalf(ToHalf(f)); }

Tensor HalfTensor(const std::vector<float>& v, int w, int h) {
  Tensor t;
  t.create_2d(w, h, 2u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<uint16_t>()[i] = ToHalf(v[i]);
  return t;
}

std::vector<float> FromHalfTensor(const Tensor& t) {
  std::vector<float> v(static_cast<size_t>(t.w) * t.h);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = FromHalf(t.ptr<uint16_t>()[i]);
  return v;
}

class RecurrentFp16Test : public ForcedFp16Test {};

// Half-precision storage: weights and inputs rounded to nearest even, sums
// in single precision (RNN and LSTM fuse every term), outputs rounded to
// nearest even; the returned states narrowed by the cast helper.
TEST_F(RecurrentFp16Test, StorageMatchesHalfTwin) {
  const Shape shapes[] = {{kRNN, 6, 6, 3, 2},  {kRNN, 9, 9, 5, 0},  {kRNN, 2, 2, 2, 1},
                          {kLSTM, 5, 5, 4, 2}, {kLSTM, 3, 6, 2, 1}, {kLSTM, 8, 8, 7, 0},
                          {kGRU, 7, 7, 5, 2},  {kGRU, 2, 2, 3, 0},  {kGRU, 16, 16, 8, 1}};
  // Storage on and arithmetic off selects the passes that read and write halves but add in single
  // precision.
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  for (const Shape& s : shapes) {
    const Weights w = MakeWeights(s, 15 + s.N);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_TRUE(arm);
    ASSERT_TRUE(arm->support_fp16_storage);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    Weights hw = w;
    for (auto* v : {&hw.wx, &hw.bias, &hw.wh})
      for (float& f : *v)
        f = RoundHalf(f);
    if (s.kind == kRNN) {
      // The biases went through the Cast layer, whose channel tail
      // truncates: take them as packed, but check the blocks rounded.
      const Tensor& b = static_cast<const RNNArm*>(arm.get())->biases_packed;
      ASSERT_EQ(b.elemsize, 2u);
      // Each direction has its own bias channel. The twin then continues with the packed values,
      // so the units past the last block are compared using the biases the layer really has.
      for (int d = 0; d < s.D(); d++)
        for (int q = 0; q < s.N; q++) {
          const float packed = FromHalf(b.channel_ptr<const uint16_t>(d)[q]);
          if (q < 4 * (s.N / 4)) {
            ASSERT_EQ(packed, hw.bias[d * s.N + q]) << q;
          }
          hw.bias[d * s.N + q] = packed;
        }
    }
    // Partial2 reads this global, so it has to be set before Twin runs and cleared after each
    // shape; the single-precision and bfloat16 tests rely on false.
    g_fused_tail = s.kind != kGRU;
    for (int T : {1, 5}) {
      SCOPED_TRACE(Name(s, T));
      std::vector<float> x = Seq(T * s.I, 9 + T);
      for (float& f : x)
        f = RoundHalf(f);
      const int S = s.kind == kLSTM ? 3 : 2;
      std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f), c0 = Seq(s.units() * s.D(), 4, 0.7f);
      for (float& f : h0)
        f = RoundHalf(f);
      for (float& f : c0)
        f = RoundHalf(f);
      std::vector<Tensor> bottoms = {HalfTensor(x, s.I, T), HalfTensor(h0, s.N, s.D())};
      if (S == 3)
        bottoms.push_back(HalfTensor(c0, s.units(), s.D()));
      std::vector<Tensor> tops(S);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      ASSERT_EQ(tops[0].elemsize, 2u);
      const TwinResult twin = Twin(s, hw, x, T, h0, S == 3 ? c0 : std::vector<float>());
      std::vector<float> want = twin.out;
      for (float& f : want)
        f = RoundHalf(f);
      ExpectBits(FromHalfTensor(tops[0]), want, "output");
      // The expected states go through the same cast helper as the layer's and not through
      // RoundHalf, whose rounding can differ from the cast's in a channel tail.
      Tensor state_want;
      cast_float32_to_float16(ToTensor(twin.hidden, s.N, s.D()), state_want, Option());
      ASSERT_EQ(tops[1].elemsize, 2u);
      ExpectBits(FromHalfTensor(tops[1]), FromHalfTensor(state_want), "hidden state");
      if (S == 3) {
        cast_float32_to_float16(ToTensor(twin.cell, s.units(), s.D()), state_want, Option());
        ExpectBits(FromHalfTensor(tops[2]), FromHalfTensor(state_want), "cell state");
      }
      Tensor single;
      // The single-blob form takes no states, so it must match a twin that starts from zeros.
      ASSERT_EQ(arm->forward(bottoms[0], single, opt), 0);
      std::vector<float> want0 = Twin(s, hw, x, T, {}, {}).out;
      for (float& f : want0)
        f = RoundHalf(f);
      ExpectBits(FromHalfTensor(single), want0, "single blob");
    }
    g_fused_tail = false;
  }
}

// A processor without half-precision arithmetic: the layers never take the
// half-precision path, whatever the option asks for.
TEST(RecurrentArmTest, WithoutHalfArithmeticHalfStorageIsNotUsed) {
  std::vector<float> results[2];
  for (int fp16 : {0, 1}) {
    ScopedSysctlOverride feature("hw.optional.arm.FEAT_FP16", fp16);
    // Support is cached, so detection has to run again after the override and before Build,
    // because the layer sets support_fp16_storage when it is made.
    redetect_cpu_for_testing();
    const Shape s{kGRU, 6, 6, 3, 0};
    const Weights w = MakeWeights(s, 8);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    EXPECT_EQ(arm->support_fp16_storage, fp16 == 1);
    Option opt;
    opt.use_fp16_storage = true;
    // The processor may not have what the override reports.
    opt.use_fp16_arithmetic = false;
    opt.use_bf16_storage = false;
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    const std::vector<float> x = Seq(12, 2);
    Tensor out;
    // The option asks for half storage in both rounds. Without processor support the layer has to
    // pack single precision, four bytes per weight, and take ordinary 32-bit input.
    if (fp16 == 0) {
      ASSERT_EQ(arm->forward(ToTensor(x, 3, 4), out, opt), 0);
      ASSERT_EQ(out.elemsize, 4u);
      EXPECT_EQ(static_cast<const GRUArm*>(arm.get())->input_weights_packed.elemsize, 4u);
      EXPECT_EQ(arm->forward(HalfTensor(x, 3, 4), out, opt), -1);
    } else {
      ASSERT_EQ(arm->forward(HalfTensor(x, 3, 4), out, opt), 0);
      ASSERT_EQ(out.elemsize, 2u);
      EXPECT_EQ(static_cast<const GRUArm*>(arm.get())->input_weights_packed.elemsize, 2u);
      EXPECT_EQ(arm->forward(ToTensor(x, 3, 4), out, opt), -1);
    }
  }
  // By now the override of the last round has gone out of scope, so this brings back the real
  // processor features for the tests that follow.
  redetect_cpu_for_testing();
}

// Half-precision operations as the processor rounds them: the exact result
// (exact in double for these magnitudes) rounded once to nearest even.
float HalfOp(double exact) {
  if (exact == 0)
    return static_cast<float>(exact);
  // A half has 11 significant bits, so the spacing is 2^(e - 11), but never finer than the
  // subnormal step 2^-24. For 1 + 2^-11, e is 1 and the spacing 2^-10; the quotient 1024.5 rounds
  // to the even 1024 and the result is 1.
  int e;
  frexp(exact, &e);  // |exact| in [2^(e-1), 2^e)
  const double ulp = ldexp(1.0, std::max(e - 11, -24));
  const double r = nearbyint(exact / ulp) * ulp;
  // r is already rounded, so near the limit it is either 65504 or 65536; the comparison with 65520
  // separates the two.
  return fabs(r) >= 65520 ? static_cast<float>(r > 0 ? INFINITY : -INFINITY)
                          : static_cast<float>(r);
}
// Product and sum are formed in double and rounded once. Going through float first could round
// twice and miss the fused instruction's result.
float HFma(float a, float b, float c) { return HalfOp(static_cast<double>(a) * b + c); }
float HAdd(float a, float b) { return HalfOp(static_cast<double>(a) + b); }

// Four partial sums in half precision, every term fused, start in a0.
template <typename W1, typename W2>
float HalfSum(float start, int n1, const float* v1, W1 w1, int n2, const float* v2, W2 w2) {
  float a[4] = {start, 0.f, 0.f, 0.f};
  int i = 0;
  for (; i + 3 < n1; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = HFma(w1(i + m), v1[i + m], a[m]);
  for (; i < n1; i++)
    a[0] = HFma(w1(i), v1[i], a[0]);
  i = 0;
  for (; i + 3 < n2; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = HFma(w2(i + m), v2[i + m], a[m]);
  for (; i < n2; i++)
    a[0] = HFma(w2(i), v2[i], a[0]);
  // Each of the three additions rounds to half, so the pairing matters even more than in single
  // precision.
  return HAdd(HAdd(a[0], a[1]), HAdd(a[2], a[3]));
}

// The GRU half-arithmetic pass, one direction, weights |w| already halves.
void HalfGruDirection(const Shape& s, const Weights& w, int d, bool reverse,
                      const std::vector<float>& x, int T, float* h, float* out, int ostride) {
  const int N = s.N, I = s.I, M = 4 * (N / 4);
  const float* wx = w.wx.data() + static_cast<size_t>(d) * 3 * N * I;
  const float* wh = w.wh.data() + static_cast<size_t>(d) * 3 * N * N;
  const float* b = w.bias.data() + static_cast<size_t>(d) * 4 * N;
  auto WX = [&](int row) { return [=](int i) { return wx[static_cast<size_t>(row) * I + i]; }; };
  auto WH = [&](int row) { return [=](int i) { return wh[static_cast<size_t>(row) * N + i]; }; };
  const float* none = nullptr;
  auto zero = [](int) { return 0.f; };
  for (int step = 0; step < T; step++) {
    const int t = reverse ? T - 1 - step : step;
    const float* xt = x.data() + static_cast<size_t>(t) * I;
    // The sums read hh, the state rounded to half, while the blend at the end of the step reads
    // the unrounded h. U and C likewise stay in single precision.
    std::vector<float> hh(N), U(N), C(N);
    for (int k = 0; k < N; k++)
      hh[k] = RoundHalf(h[k]);
    for (int g = 0; g < M / 4; g++) {
      float r[4], u[4], n[4];
      for (int k = 0; k < 4; k++) {
        const int q = 4 * g + k;
        r[k] = HalfSum(b[q], I, xt, WX(q), N, hh.data(), WH(q));
        u[k] = HalfSum(b[N + q], I, xt, WX(N + q), N, hh.data(), WH(N + q));
      }
      float R[4];
      Sigmoid4(r, R);
      Sigmoid4(u, &U[4 * g]);
      for (int k = 0; k < 4; k++) {
        const int q = 4 * g + k;
        // The recurrent sum starts from bias row 3, is scaled by the reset gate and joined with
        // bias row 2 in one fused step, and the result seeds the input sum.
        const float hn = HalfSum(b[3 * N + q], N, hh.data(), WH(2 * N + q), 0, none, zero);
        // R is rounded first because the half-precision multiply takes half operands. U is not
        // rounded, as it is used in the single-precision blend.
        const float m0 = HFma(hn, RoundHalf(R[k]), b[2 * N + q]);
        n[k] = HalfSum(m0, I, xt, WX(2 * N + q), 0, none, zero);
      }
      Tanh4(n, &C[4 * g]);
    }
    // Leftover units add one term at a time and round twice, to float at the addition and then to
    // half. HFma rounds once, so the two paths may differ in the last bit and cannot stand in for
    // each other.
    for (int q = M; q < N; q++) {
      auto term = [](float wv, float xv, float acc) {
        return RoundHalf(wv * xv + acc);  // the product is exact in float
      };
      float r = b[q], u = b[N + q];
      for (int i = 0; i < I; i++) {
        r = term(WX(q)(i), xt[i], r);
        u = term(WX(N + q)(i), xt[i], u);
      }
      for (int i = 0; i < N; i++) {
        r = term(WH(q)(i), hh[i], r);
        u = term(WH(N + q)(i), hh[i], u);
      }
      const float R = 1.f / (expf(-r) + 1.f);
      float n = b[3 * N + q];
      for (int i = 0; i < N; i++)
        n = term(WH(2 * N + q)(i), hh[i], n);
      n = term(RoundHalf(R), n, b[2 * N + q]);
      for (int i = 0; i < I; i++)
        n = term(WX(2 * N + q)(i), xt[i], n);
      U[q] = 1.f / (expf(-u) + 1.f);
      C[q] = tanhf(n);
    }
    for (int q = 0; q < N; q++) {
      // The state carried to the next step keeps single precision and only the output row is
      // rounded, which is why the returned state below has four-byte elements.
      h[q] = (1.f - U[q]) * C[q] + U[q] * h[q];
      out[static_cast<size_t>(t) * ostride + q] = RoundHalf(h[q]);
    }
  }
}

class RecurrentHalfArithmeticTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no half-arithmetic pass starts on a
  // machine that cannot execute it.
  void SetUp() override {
    if (!recurrent_half_kernels() || !cpu_support_arm_fp16())
      GTEST_SKIP() << "no half-precision arithmetic";
  }
};

// GRU with use_fp16_arithmetic: half sums bit for bit against the twin; the
// returned state is the single-precision state itself.
TEST_F(RecurrentHalfArithmeticTest, GruMatchesHalfTwin) {
  // The shapes cover blocks with leftovers (7, 5, 9), leftovers alone (2) and blocks alone (16).
  // With I = 1 no input group of four forms, so each input term lands in the first partial sum.
  const Shape shapes[] = {{kGRU, 7, 7, 5, 2}, {kGRU, 2, 2, 3, 0}, {kGRU, 16, 16, 8, 1},
                          {kGRU, 5, 5, 4, 0}, {kGRU, 9, 9, 1, 2}};
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  opt.use_bf16_storage = false;
  for (const Shape& s : shapes) {
    const Weights w = MakeWeights(s, 25 + s.N);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_TRUE(arm);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    Weights hw = w;
    for (auto* v : {&hw.wx, &hw.bias, &hw.wh})
      for (float& f : *v)
        f = RoundHalf(f);
    for (int T : {1, 5}) {
      SCOPED_TRACE(Name(s, T));
      std::vector<float> x = Seq(T * s.I, 9 + T);
      for (float& f : x)
        f = RoundHalf(f);
      std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f);
      for (float& f : h0)
        f = RoundHalf(f);
      std::vector<Tensor> bottoms = {HalfTensor(x, s.I, T), HalfTensor(h0, s.N, s.D())};
      std::vector<Tensor> tops(2);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      std::vector<float> want(static_cast<size_t>(T) * s.N * s.D());
      std::vector<float> h = h0;
      for (int d = 0; d < s.D(); d++)
        HalfGruDirection(s, hw, d, s.D() == 2 ? d == 1 : s.mode == 1, x, T, &h[d * s.N],
                         want.data() + d * s.N, s.N * s.D());
      ExpectBits(FromHalfTensor(tops[0]), want, "output");
      // The input state was half precision, but the output state has to be single.
      ASSERT_EQ(tops[1].elemsize, 4u);
      ExpectBits(FromTensor(tops[1]), h, "hidden state");
    }
  }
}

// The RNN half-arithmetic pass, one direction; |b| the packed half biases.
void HalfRnnDirection(const Shape& s, const Weights& w, const float* b, int d, bool reverse,
                      const std::vector<float>& x, int T, float* h, float* out, int ostride) {
  // The caller passes b already moved to direction d, while the weight pointers are moved here.
  const int N = s.N, I = s.I;
  const float* wx = w.wx.data() + static_cast<size_t>(d) * N * I;
  const float* wh = w.wh.data() + static_cast<size_t>(d) * N * N;
  auto WX = [&](int q) { return [=](int i) { return wx[static_cast<size_t>(q) * I + i]; }; };
  auto WH = [&](int q) { return [=](int i) { return wh[static_cast<size_t>(q) * N + i]; }; };
  for (int step = 0; step < T; step++) {
    const int t = reverse ? T - 1 - step : step;
    const float* xt = x.data() + static_cast<size_t>(t) * I;
    std::vector<float> hh(N), act(N);
    for (int k = 0; k < N; k++)
      hh[k] = RoundHalf(h[k]);
    const int blocked = 4 * (N / 4);
    for (int q = 0; q < blocked; q++)
      act[q] = HalfSum(b[q], I, xt, WX(q), N, hh.data(), WH(q));
    for (int g = 0; g < blocked / 4; g++)
      Tanh4(&act[4 * g], &act[4 * g]);
    // As in the GRU twin, leftover units use one accumulator that is rounded to float and then to
    // half after each term.
    for (int q = blocked; q < N; q++) {
      float acc = b[q];
      for (int i = 0; i < I; i++)
        acc = RoundHalf(WX(q)(i) * xt[i] + acc);
      for (int j = 0; j < N; j++)
        acc = RoundHalf(WH(q)(j) * hh[j] + acc);
      act[q] = tanhf(acc);
    }
    for (int q = 0; q < N; q++) {
      // h keeps the unrounded activation. The next step rounds it into hh, and the caller narrows
      // the last one for the returned state.
      h[q] = act[q];
      out[static_cast<size_t>(t) * ostride + q] = RoundHalf(act[q]);
    }
  }
}

// The sizes cover the packed blocks: 16 is two blocks of eight, 12 is 8 + 4, 13 is 8 + 4 + 1, 9 is
// 8 + 1, 6 is 4 + 2, and 3 has no block. The twin groups by four throughout, since each unit has
// its own partial sums and the block width does not enter them.
TEST_F(RecurrentHalfArithmeticTest, RnnMatchesHalfTwin) {
  const Shape shapes[] = {{kRNN, 12, 12, 5, 2}, {kRNN, 13, 13, 3, 0}, {kRNN, 6, 6, 4, 1},
                          {kRNN, 3, 3, 2, 0},   {kRNN, 16, 16, 8, 2}, {kRNN, 9, 9, 1, 0}};
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  opt.use_bf16_storage = false;
  for (const Shape& s : shapes) {
    const Weights w = MakeWeights(s, 35 + s.N);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_TRUE(arm);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    Weights hw = w;
    for (auto* v : {&hw.wx, &hw.wh})
      for (float& f : *v)
        f = RoundHalf(f);
    // The biases are read back from the layer and not rounded here, because the cast that packs
    // them may truncate in its channel tail.
    const Tensor& bp = static_cast<const RNNArm*>(arm.get())->biases_packed;
    std::vector<float> b(static_cast<size_t>(s.N) * s.D());
    for (int d = 0; d < s.D(); d++)
      for (int q = 0; q < s.N; q++)
        b[d * s.N + q] = FromHalf(bp.channel_ptr<const uint16_t>(d)[q]);
    for (int T : {1, 5}) {
      SCOPED_TRACE(Name(s, T));
      std::vector<float> x = Seq(T * s.I, 9 + T);
      for (float& f : x)
        f = RoundHalf(f);
      std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f);
      for (float& f : h0)
        f = RoundHalf(f);
      std::vector<Tensor> bottoms = {HalfTensor(x, s.I, T), HalfTensor(h0, s.N, s.D())};
      std::vector<Tensor> tops(2);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      std::vector<float> want(static_cast<size_t>(T) * s.N * s.D());
      std::vector<float> h = h0;
      for (int d = 0; d < s.D(); d++)
        HalfRnnDirection(s, hw, &b[d * s.N], d, s.D() == 2 ? d == 1 : s.mode == 1, x, T,
                         &h[d * s.N], want.data() + d * s.N, s.N * s.D());
      ExpectBits(FromHalfTensor(tops[0]), want, "output");
      Tensor state_want;
      cast_float32_to_float16(ToTensor(h, s.N, s.D()), state_want, Option());
      ASSERT_EQ(tops[1].elemsize, 2u);
      ExpectBits(FromHalfTensor(tops[1]), FromHalfTensor(state_want), "hidden state");
      // The layout was fixed at create_pipeline: a forward asking for
      // storage arithmetic still runs the half-arithmetic pass.
      Option storage = opt;
      storage.use_fp16_arithmetic = false;
      std::vector<Tensor> tops2(2);
      ASSERT_EQ(arm->forward(bottoms, tops2, storage), 0);
      ExpectBits(FromHalfTensor(tops2[0]), want, "output, other option");
    }
  }
}

// The LSTM half-arithmetic pass, one direction, weights already halves.
void HalfLstmDirection(const Shape& s, const Weights& w, int d, bool reverse,
                       const std::vector<float>& x, int T, float* h, float* c, float* out,
                       int ostride) {
  const int N = s.N, I = s.I, U = s.H;
  const float* wx = w.wx.data() + static_cast<size_t>(d) * 4 * U * I;
  const float* wh = w.wh.data() + static_cast<size_t>(d) * 4 * U * N;
  const float* b = w.bias.data() + static_cast<size_t>(d) * 4 * U;
  auto WX = [&](int row) { return [=](int i) { return wx[static_cast<size_t>(row) * I + i]; }; };
  auto WH = [&](int row) { return [=](int i) { return wh[static_cast<size_t>(row) * N + i]; }; };
  for (int step = 0; step < T; step++) {
    const int t = reverse ? T - 1 - step : step;
    const float* xt = x.data() + static_cast<size_t>(t) * I;
    std::vector<float> hh(N), sums(4 * U), y(U), hn(N);
    for (int k = 0; k < N; k++)
      hh[k] = RoundHalf(h[k]);
    // The sums are half precision, and units past the last block use the same four partial sums as
    // the others. From the activations on, the arithmetic is single precision.
    for (int q = 0; q < U; q++)
      for (int k = 0; k < 4; k++)
        sums[4 * q + k] =
            HalfSum(b[k * U + q], I, xt, WX(k * U + q), N, hh.data(), WH(k * U + q));
    int q = 0;
    for (; q + 3 < U; q += 4) {
      float g[4][4], a[4][4], c2[4], tc[4];
      for (int k = 0; k < 4; k++)
        for (int l = 0; l < 4; l++)
          g[k][l] = sums[4 * (q + l) + k];
      Sigmoid4(g[0], a[0]);
      Sigmoid4(g[1], a[1]);
      Sigmoid4(g[2], a[2]);
      Tanh4(g[3], a[3]);
      for (int l = 0; l < 4; l++)
        c2[l] = a[1][l] * c[q + l] + a[0][l] * a[3][l];
      Tanh4(c2, tc);
      for (int l = 0; l < 4; l++) {
        c[q + l] = c2[l];
        y[q + l] = a[2][l] * tc[l];
      }
    }
    // c[q] is written before y[q] reads it. The cell is never rounded within the call, unlike the
    // state, which the sums read through hh.
    for (; q < U; q++) {
      const float* sq = &sums[4 * q];
      c[q] = ScalarSigmoid(sq[0]) * tanhf(sq[3]) + ScalarSigmoid(sq[1]) * c[q];
      y[q] = ScalarSigmoid(sq[2]) * tanhf(c[q]);
    }
    if (N == U) {
      hn = y;
    } else {
      // The projection runs in single precision with unrounded weights; the test rounds wx, bias
      // and wh but leaves proj alone.
      const float* pw = w.proj.data() + static_cast<size_t>(d) * N * U;
      for (int j = 0; j < N; j++) {
        float v = 0.f;
        for (int k = 0; k < U; k++)
          v = v + y[k] * pw[static_cast<size_t>(j) * U + k];
        hn[j] = v;
      }
    }
    for (int j = 0; j < N; j++) {
      // The state stays in single precision between steps while the output row takes the rounded
      // value.
      h[j] = hn[j];
      out[static_cast<size_t>(t) * ostride + j] = RoundHalf(hn[j]);
    }
  }
}

TEST_F(RecurrentHalfArithmeticTest, LstmMatchesHalfTwin) {
  const Shape shapes[] = {{kLSTM, 5, 5, 4, 2}, {kLSTM, 3, 6, 2, 1}, {kLSTM, 8, 8, 7, 0},
                          {kLSTM, 7, 3, 5, 0}, {kLSTM, 1, 1, 1, 2}, {kLSTM, 9, 9, 8, 1}};
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  opt.use_bf16_storage = false;
  for (const Shape& s : shapes) {
    const Weights w = MakeWeights(s, 45 + s.N);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_TRUE(arm);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    const LSTMArm* lstm = static_cast<const LSTMArm*>(arm.get());
    // One packed element holds eight values, the four gates of two units. An odd last unit gets a
    // row of its own: H = 5 gives 5 / 2 + 1 = 3 rows.
    ASSERT_EQ(lstm->input_weights_packed.elempack, 8);
    ASSERT_EQ(lstm->input_weights_packed.h, s.H / 2 + s.H % 2);
    Weights hw = w;
    for (auto* v : {&hw.wx, &hw.bias, &hw.wh})
      for (float& f : *v)
        f = RoundHalf(f);
    for (int T : {1, 5}) {
      SCOPED_TRACE(Name(s, T));
      std::vector<float> x = Seq(T * s.I, 9 + T);
      for (float& f : x)
        f = RoundHalf(f);
      std::vector<float> h0 = Seq(s.N * s.D(), 3, 0.7f), c0 = Seq(s.H * s.D(), 4, 0.7f);
      for (float& f : h0)
        f = RoundHalf(f);
      for (float& f : c0)
        f = RoundHalf(f);
      std::vector<Tensor> bottoms = {HalfTensor(x, s.I, T), HalfTensor(h0, s.N, s.D()),
                                     HalfTensor(c0, s.H, s.D())};
      std::vector<Tensor> tops(3);
      ASSERT_EQ(arm->forward(bottoms, tops, opt), 0);
      std::vector<float> want(static_cast<size_t>(T) * s.N * s.D());
      std::vector<float> h = h0, c = c0;
      for (int d = 0; d < s.D(); d++)
        HalfLstmDirection(s, hw, d, s.D() == 2 ? d == 1 : s.mode == 1, x, T, &h[d * s.N],
                          &c[d * s.H], want.data() + d * s.N, s.N * s.D());
      ExpectBits(FromHalfTensor(tops[0]), want, "output");
      Tensor state_want;
      cast_float32_to_float16(ToTensor(h, s.N, s.D()), state_want, Option());
      ASSERT_EQ(tops[1].elemsize, 2u);
      ExpectBits(FromHalfTensor(tops[1]), FromHalfTensor(state_want), "hidden state");
      cast_float32_to_float16(ToTensor(c, s.H, s.D()), state_want, Option());
      ASSERT_EQ(tops[2].elemsize, 2u);
      ExpectBits(FromHalfTensor(tops[2]), FromHalfTensor(state_want), "cell state");
    }
  }
}

TEST_F(RecurrentHalfArithmeticTest, RnnPacksBlocksOfEightThenFour) {
  Option opt;
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  // rows counts one row per block of eight, one for a block of four, and one per leftover unit: 13
  // = 8 + 4 + 1 takes 3 rows, and 6 = 4 + 1 + 1 takes 3 as well.
  const struct {
    int N, rows;
  } cases[] = {{12, 2}, {13, 3}, {6, 3}, {16, 2}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.N);
    const Shape s{kRNN, c.N, c.N, 2, 0};
    const Weights w = MakeWeights(s, 6);
    LoadedLayer arm = Build(s, WeightImage(s, w), true);
    ASSERT_EQ(arm->create_pipeline(opt), 0);
    const Tensor& p = static_cast<const RNNArm*>(arm.get())->input_weights_packed;
    ASSERT_EQ(p.h, c.rows);
    // A row is as wide as a block of eight needs, 8 units * 2 inputs. A block of four uses the
    // first 8 values of its row and a single unit the first 2.
    ASSERT_EQ(p.w, 16);
    ASSERT_EQ(p.elemsize, 2u);
    const uint16_t* v = p.ptr<const uint16_t>();
    auto W = [&](int q, int i) { return ToHalf(w.wx[q * 2 + i]); };
    const int B8 = c.N / 8, E = c.N % 8 >= 4;
    // Within a block the eight units' weights for one input lie together, so one vector load
    // serves one input value.
    for (int k = 0; k < B8; k++)
      for (int i = 0; i < 2; i++)
        for (int j = 0; j < 8; j++)
          EXPECT_EQ(v[k * 16 + 8 * i + j], W(8 * k + j, i));
    for (int i = 0; i < 2 && E; i++)
      for (int j = 0; j < 4; j++)
        EXPECT_EQ(v[B8 * 16 + 4 * i + j], W(8 * B8 + j, i));
    // The row of a leftover unit follows the blocks before it: q = 12 of 13 is row 12 / 8 + 4 / 4
    // + 0 = 2, and q = 5 of 6 is row 0 + 1 + 1 = 2.
    for (int q = 4 * (c.N / 4); q < c.N; q++)
      for (int i = 0; i < 2; i++)
        EXPECT_EQ(v[(q / 8 + (q % 8) / 4 + q % 4) * 16 + i], W(q, i)) << q;
  }
}

// ---- Packed layouts --------------------------------------------------------

TEST(RecurrentArmTest, RnnPacksFourUnitsPerRow) {
  const Shape s{kRNN, 6, 6, 3, 0};
  const Weights w = MakeWeights(s, 2);
  LoadedLayer l = Build(s, WeightImage(s, w), true);
  ASSERT_EQ(l->create_pipeline(Fp32Option()), 0);
  const RNNArm* rnn = static_cast<const RNNArm*>(l.get());
  const Tensor& p = rnn->input_weights_packed;
  // Four units times three inputs make a row of 12; the rows are one block and the two leftover
  // units.
  ASSERT_EQ(p.w, 12);
  ASSERT_EQ(p.h, 3);
  auto W = [&](int q, int i) { return w.wx[q * 3 + i]; };
  const float* r0 = p.ptr<const float>();
  const float want0[12] = {W(0, 0), W(1, 0), W(2, 0), W(3, 0), W(0, 1), W(1, 1),
                           W(2, 1), W(3, 1), W(0, 2), W(1, 2), W(2, 2), W(3, 2)};
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(r0[i], want0[i]) << i;
  // Rows 1 and 2 belong to units 4 and 5, whose three weights are stored in plain order at the
  // start of the row.
  for (int row = 1; row < 3; row++)
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(r0[row * 12 + i], W(3 + row, i)) << row << "," << i;
  EXPECT_EQ(rnn->recurrent_weights_packed.w, 24);
  // The plain tensors are released once packed, so the layer no longer holds the weights in their
  // loaded order.
  EXPECT_TRUE(rnn->input_weights.empty());
  EXPECT_TRUE(rnn->recurrent_weights.empty());
  EXPECT_TRUE(rnn->biases.empty());
  EXPECT_EQ(rnn->biases_packed.ptr<const float>()[5], w.bias[5]);
}

TEST(RecurrentArmTest, GruPacksBlocksAndRemainingUnits) {
  const Shape s{kGRU, 7, 7, 2, 0};
  const Weights w = MakeWeights(s, 3);
  LoadedLayer l = Build(s, WeightImage(s, w), true);
  ASSERT_EQ(l->create_pipeline(Fp32Option()), 0);
  const GRUArm* gru = static_cast<const GRUArm*>(l.get());
  const int H = 7, S = 2;
  const Tensor& px = gru->input_weights_packed;
  ASSERT_EQ(px.h, 4);
  ASSERT_EQ(px.w, 12 * S);
  auto X = [&](int row, int i) { return w.wx[row * S + i]; };
  const float* r0 = px.ptr<const float>();
  // A block row has two parts. The first 8 * S values alternate, input by input, four weights of
  // gate 0 and four of gate 1; the last 4 * S hold gate 2, which is computed in a separate pass
  // after the reset gate is known.
  for (int i = 0; i < S; i++)
    for (int k = 0; k < 4; k++) {
      EXPECT_EQ(r0[8 * i + k], X(k, i));
      EXPECT_EQ(r0[8 * i + 4 + k], X(H + k, i));
      EXPECT_EQ(r0[8 * S + 4 * i + k], X(2 * H + k, i));
    }
  for (int q = 4; q < 7; q++) {
    // Row 0 is the block, so unit q = 4 is row 1. A leftover unit uses the same split with one
    // value per gate.
    const float* r = r0 + (1 + q - 4) * px.w;
    for (int i = 0; i < S; i++) {
      EXPECT_EQ(r[2 * i], X(q, i));
      EXPECT_EQ(r[2 * i + 1], X(H + q, i));
      EXPECT_EQ(r[2 * S + i], X(2 * H + q, i));
    }
  }
  // Bias rows in the order 0, 1, 3, 2.
  const float* b = gru->biases_packed.ptr<const float>();
  // The candidate's recurrent sum starts from bias 3 and bias 2 joins later, so the packed order
  // follows the order of use. A block stores four units per bias row, while a leftover unit keeps
  // its four biases together from 4 * q.
  const int order[4] = {0, 1, 3, 2};
  for (int r = 0; r < 4; r++) {
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(b[4 * r + k], w.bias[order[r] * H + k]);
    for (int q = 4; q < 7; q++)
      EXPECT_EQ(b[4 * q + r], w.bias[order[r] * H + q]);
  }
  EXPECT_TRUE(gru->input_weights.empty());
  EXPECT_TRUE(gru->biases.empty());
}

TEST(RecurrentArmTest, LstmInterleavesGatesByUnit) {
  const Shape s{kLSTM, 3, 5, 2, 2};
  const Weights w = MakeWeights(s, 4);
  LoadedLayer l = Build(s, WeightImage(s, w), true);
  ASSERT_EQ(l->create_pipeline(Fp32Option()), 0);
  const LSTMArm* lstm = static_cast<const LSTMArm*>(l.get());
  const int H = 5, I = 2, P = 3;
  const Tensor& px = lstm->input_weights_packed;
  // One element holds the four gate weights of one unit and one input, 16 bytes in single
  // precision, and each direction has its own channel.
  ASSERT_EQ(px.elempack, 4);
  ASSERT_EQ(px.elemsize, 16u);
  ASSERT_EQ(px.c, 2);
  // Example: d = 1, q = 2, i = 1, k = 3 reads packed value (2 * 2 + 1) * 4 + 3 = 23 of channel 1,
  // which must equal plain weight (20 + 15 + 2) * 2 + 1 = 75.
  for (int d = 0; d < 2; d++)
    for (int q = 0; q < H; q++)
      for (int i = 0; i < I; i++)
        for (int k = 0; k < 4; k++)
          EXPECT_EQ(px.channel_ptr<const float>(d)[(q * I + i) * 4 + k],
                    w.wx[(d * 4 * H + k * H + q) * I + i]);
  const Tensor& pb = lstm->gate_bias_packed;
  for (int q = 0; q < H; q++)
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(pb.ptr<const float>()[4 * q + k], w.bias[k * H + q]);
  // The width counts elements and not floats: one per state value, which is the projected size 3
  // and not the 5 units.
  EXPECT_EQ(lstm->recurrent_weights_packed.w, P);
  EXPECT_TRUE(lstm->input_weights.empty());
  EXPECT_TRUE(lstm->gate_bias.empty());
  // Projection weights are not packed, so they must survive create_pipeline while the other plain
  // tensors are released.
  EXPECT_FALSE(lstm->projection_weights.empty());
}

}  // namespace
}  // namespace qvex
