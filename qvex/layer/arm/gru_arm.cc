#include "qvex/layer/arm/gru_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/recurrent.h"

namespace qvex {

GRUArm::GRUArm() {
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

namespace {

// Packs one weight tensor (3H rows of |w| values per channel).
template <typename E>
bool PackWeights(const Tensor& src, int w, int H, int D, Tensor& dst) {
  using T = typename E::T;
  const int G = H / 4, M = 4 * G;
  dst.create_3d(12 * w, G + H % 4, D, sizeof(T), nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    auto at = [&](int row, int i) { return E::narrow(s[static_cast<size_t>(row) * w + i]); };
    for (int g = 0; g < G; g++) {
      T* p = dst.channel_ptr<T>(d) + static_cast<size_t>(g) * dst.w;
      for (int i = 0; i < w; i++) {
        for (int k = 0; k < 4; k++) {
          p[8 * i + k] = at(4 * g + k, i);
          p[8 * i + 4 + k] = at(H + 4 * g + k, i);
          p[8 * w + 4 * i + k] = at(2 * H + 4 * g + k, i);
        }
      }
    }
    for (int q = M; q < H; q++) {
      T* p = dst.channel_ptr<T>(d) + static_cast<size_t>(G + q - M) * dst.w;
      for (int i = 0; i < w; i++) {
        p[2 * i] = at(q, i);
        p[2 * i + 1] = at(H + q, i);
        p[2 * w + i] = at(2 * H + q, i);
      }
    }
  }
  return true;
}

template <typename E>
bool PackBiases(const Tensor& src, int H, int D, Tensor& dst) {
  using T = typename E::T;
  const int M = 4 * (H / 4);
  dst.create_3d_packed(H, 1, D, 4 * sizeof(T), 4, nullptr);
  if (dst.empty())
    return false;
  // Rows in the order the passes use them: reset, update, candidate
  // recurrent side, candidate input side.
  const int order[4] = {0, 1, 3, 2};
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    T* o = dst.channel_ptr<T>(d);
    for (int g = 0; g < M / 4; g++)
      for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
          o[16 * g + 4 * r + k] = E::narrow(s[static_cast<size_t>(order[r]) * H + 4 * g + k]);
    for (int q = M; q < H; q++)
      for (int r = 0; r < 4; r++)
        o[4 * q + r] = E::narrow(s[static_cast<size_t>(order[r]) * H + q]);
  }
  return true;
}

// Multiply-adds of four consecutive inputs (or state values) |v| into the
// reset and update sums of a block: weights |w| hold per value reset[4]
// then update[4]. Partial sum k takes value k, as the tail-free order of
// the generic sums requires. |w| moves past the weights read.
template <typename E, typename L>
inline void GruResetUpdate4(const L& v, const typename E::T*& w, float32x4_t* R,
                            float32x4_t* U) {
  float32x4_t a[4], b[4];
  recurrent_load_advance<E, 4>(w, a);
  recurrent_load_advance<E, 4>(w, b);
  R[0] = v.template fma<0>(R[0], a[0]);
  U[0] = v.template fma<0>(U[0], a[1]);
  R[1] = v.template fma<1>(R[1], a[2]);
  U[1] = v.template fma<1>(U[1], a[3]);
  R[2] = v.template fma<2>(R[2], b[0]);
  U[2] = v.template fma<2>(U[2], b[1]);
  R[3] = v.template fma<3>(R[3], b[2]);
  U[3] = v.template fma<3>(U[3], b[3]);
}

// The candidate's input sums of four inputs but the first: partial sum 0
// starts from the reset-scaled recurrent sum, which needs the whole state
// pass first, while sums 1 to 3 start from zero and can run with the reset
// and update sums. The weights of input 0 are loaded with the others (one
// multiple-register load that advances |w|) and left unused.
template <typename E, typename L>
inline void GruCandidateInput123(const L& v, const typename E::T*& w, float32x4_t* A) {
  float32x4_t c[4];
  recurrent_load_advance<E, 4>(w, c);
  A[1] = v.template fma<1>(A[1], c[1]);
  A[2] = v.template fma<2>(A[2], c[2]);
  A[3] = v.template fma<3>(A[3], c[3]);
}

// The same for one gate whose weights hold four values per input.
template <typename E, typename L>
inline void GruGate4(const L& v, const typename E::T*& w, float32x4_t* A) {
  float32x4_t c[4];
  recurrent_load_advance<E, 4>(w, c);
  A[0] = v.template fma<0>(A[0], c[0]);
  A[1] = v.template fma<1>(A[1], c[1]);
  A[2] = v.template fma<2>(A[2], c[2]);
  A[3] = v.template fma<3>(A[3], c[3]);
}

// Per block of four units, the gate buffer holds the update gate and the
// candidate the state update reads, and in between the sums the
// activations wait for: reset, update and candidate recurrent sums (the
// latter scaled and biased into candidate input sum 0 once the reset is
// known), candidate input sum 1, and sums 2 + 3. Past the blocks a row
// holds a unit's update gate and candidate in its first two values.
constexpr int kGruBlockFloats = 28;
constexpr int kGruUpdate = 0, kGruCandidate = 4, kGruResetSum = 8, kGruUpdateSum = 12,
              kGruCandidateSum = 16, kGruInputSum1 = 20, kGruInputSums23 = 24;

// Candidate input sum 0 of |n| (1 or 4) consecutive blocks side by side:
// each starts from the reset-scaled recurrent sum and takes input 0 of
// every group of four (|x0|: those inputs gathered, |J| of them), then the
// inputs past the last group; the candidate is the tanh of the four
// partial sums. |w| points at the first block's candidate input weights,
// the others follow |stride| values apart.
template <typename E, int n>
inline void GruCandidates(const float* x0, int J, const typename E::T* x, int S,
                          const typename E::T* w, size_t stride, float* buf) {
  using T = typename E::T;
  const T* w1 = w + (n > 1 ? stride : 0);
  const T* w2 = w + (n > 1 ? 2 * stride : 0);
  const T* w3 = w + (n > 1 ? 3 * stride : 0);
  float32x4_t d0 = vld1q_f32(buf + kGruResetSum), d1 = d0, d2 = d0, d3 = d0;
  if (n > 1) {
    d1 = vld1q_f32(buf + kGruBlockFloats + kGruResetSum);
    d2 = vld1q_f32(buf + 2 * kGruBlockFloats + kGruResetSum);
    d3 = vld1q_f32(buf + 3 * kGruBlockFloats + kGruResetSum);
  }
  int j = 0;
  for (; j + 3 < J; j += 4, w += 64, w1 += 64, w2 += 64, w3 += 64) {
    const RecurrentLanes<Fp32Storage> v(x0 + j);
    d0 = v.template fma<0>(d0, E::load4(w));
    if (n > 1) {
      d1 = v.template fma<0>(d1, E::load4(w1));
      d2 = v.template fma<0>(d2, E::load4(w2));
      d3 = v.template fma<0>(d3, E::load4(w3));
    }
    d0 = v.template fma<1>(d0, E::load4(w + 16));
    if (n > 1) {
      d1 = v.template fma<1>(d1, E::load4(w1 + 16));
      d2 = v.template fma<1>(d2, E::load4(w2 + 16));
      d3 = v.template fma<1>(d3, E::load4(w3 + 16));
    }
    d0 = v.template fma<2>(d0, E::load4(w + 32));
    if (n > 1) {
      d1 = v.template fma<2>(d1, E::load4(w1 + 32));
      d2 = v.template fma<2>(d2, E::load4(w2 + 32));
      d3 = v.template fma<2>(d3, E::load4(w3 + 32));
    }
    d0 = v.template fma<3>(d0, E::load4(w + 48));
    if (n > 1) {
      d1 = v.template fma<3>(d1, E::load4(w1 + 48));
      d2 = v.template fma<3>(d2, E::load4(w2 + 48));
      d3 = v.template fma<3>(d3, E::load4(w3 + 48));
    }
  }
  for (; j < J; j++, w += 16, w1 += 16, w2 += 16, w3 += 16) {
    d0 = recurrent_fma(d0, E::load4(w), x0[j]);
    if (n > 1) {
      d1 = recurrent_fma(d1, E::load4(w1), x0[j]);
      d2 = recurrent_fma(d2, E::load4(w2), x0[j]);
      d3 = recurrent_fma(d3, E::load4(w3), x0[j]);
    }
  }
  for (int i = 4 * J; i < S; i++, w += 4, w1 += 4, w2 += 4, w3 += 4) {
    const float v = E::load1(x + i);
    d0 = recurrent_mla(d0, E::load4(w), v);
    if (n > 1) {
      d1 = recurrent_mla(d1, E::load4(w1), v);
      d2 = recurrent_mla(d2, E::load4(w2), v);
      d3 = recurrent_mla(d3, E::load4(w3), v);
    }
  }
  const float32x4_t d[4] = {d0, d1, d2, d3};
  float32x4_t sums[n];
  for (int k = 0; k < n; k++) {
    const float* o = buf + k * kGruBlockFloats;
    sums[k] = vaddq_f32(vaddq_f32(d[k], vld1q_f32(o + kGruInputSum1)),
                        vld1q_f32(o + kGruInputSums23));
  }
  vec_tanh_n<n>(sums);
  for (int k = 0; k < n; k++)
    vst1q_f32(buf + k * kGruBlockFloats + kGruCandidate, sums[k]);
}

template <typename E>
int GruPass(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
         const Tensor& bias, const Tensor& wh, float* h, const Option& opt) {
  using T = typename E::T;
  using HLanes = RecurrentLanes<Fp32Storage>;
  const int S = input.w, T_ = input.h, H = output.w, G = H / 4, M = 4 * G;
  // Full groups of four inputs and of four state values.
  const int S4 = S & ~3, H4 = H & ~3;
  Tensor gate_buffer;
  gate_buffer.create_2d(kGruBlockFloats, G + H % 4, 4u, opt.workspace_allocator);
  if (gate_buffer.empty())
    return -100;
  float* gb = gate_buffer.ptr<float>();
  // Input 0 of every group of four inputs, widened: the candidate chains
  // read them four at a time.
  const int J = S4 / 4;
  Tensor firsts;
  firsts.create_1d(J > 0 ? J : 1, 4u, opt.workspace_allocator);
  if (firsts.empty())
    return -100;
  float* x0 = firsts.ptr<float>();
  const T* B = bias.ptr<const T>();
  const float32x4_t zero = vdupq_n_f32(0.f);
  for (int t = 0; t < T_; t++) {
    const int s = reverse ? T_ - 1 - t : t;
    const T* x = input.ptr<const T>() + static_cast<size_t>(s) * S;
    // The sums of every block first: the activations of one block then no
    // longer wait on its last multiply-add, and those of all blocks run
    // side by side.
    for (int g = 0; g < G; g++) {
      const T* px = wx.ptr<const T>() + static_cast<size_t>(g) * wx.w;
      const T* ph = wh.ptr<const T>() + static_cast<size_t>(g) * wh.w;
      const T* bg = B + 16 * static_cast<size_t>(g);
      float* buf = gb + kGruBlockFloats * g;
      float32x4_t R[4] = {E::load4(bg), zero, zero, zero};
      float32x4_t U[4] = {E::load4(bg + 4), zero, zero, zero};
      float32x4_t Dn[4] = {zero, zero, zero, zero};
      const T* w = px;
      const T* wn = px + 8 * static_cast<size_t>(S);
      // The loops end on the value pointer, so that the weight pointers
      // are free to advance with their loads.
      for (const T* xi = x, *end = x + S4; xi < end; xi += 4) {
        const RecurrentLanes<E> v(xi);
        GruResetUpdate4<E>(v, w, R, U);
        GruCandidateInput123<E>(v, wn, Dn);
      }
      for (int i = S4; i < S; i++, w += 8) {
        const float v = E::load1(x + i);
        R[0] = recurrent_mla(R[0], E::load4(w), v);
        U[0] = recurrent_mla(U[0], E::load4(w + 4), v);
      }
      // The candidate's recurrent sum reads the same state values: one
      // pass over h feeds all three gates.
      float32x4_t C[4] = {E::load4(bg + 8), zero, zero, zero};
      const T* wc = ph + 8 * static_cast<size_t>(H);
      w = ph;
      for (const float* hi = h, *end = h + H4; hi < end; hi += 4) {
        const HLanes v(hi);
        GruResetUpdate4<E>(v, w, R, U);
        GruGate4<E>(v, wc, C);
      }
      for (int i = H4; i < H; i++, w += 8, wc += 4) {
        R[0] = recurrent_mla(R[0], E::load4(w), h[i]);
        U[0] = recurrent_mla(U[0], E::load4(w + 4), h[i]);
        C[0] = recurrent_mla(C[0], E::load4(wc), h[i]);
      }
      vst1q_f32(buf + kGruResetSum, recurrent_sum(R));
      vst1q_f32(buf + kGruUpdateSum, recurrent_sum(U));
      vst1q_f32(buf + kGruCandidateSum, recurrent_sum(C));
      vst1q_f32(buf + kGruInputSum1, Dn[1]);
      vst1q_f32(buf + kGruInputSums23, vaddq_f32(Dn[2], Dn[3]));
    }
    for (int g = 0; g < G; g++) {
      float* buf = gb + kGruBlockFloats * g;
      // Reset and update gates side by side (vec_math.h).
      float32x4_t gates[2] = {vld1q_f32(buf + kGruResetSum), vld1q_f32(buf + kGruUpdateSum)};
      vec_sigmoid_n<2>(gates);
      vst1q_f32(buf + kGruUpdate, gates[1]);
      vst1q_f32(buf + kGruResetSum,
                vaddq_f32(vmulq_f32(gates[0], vld1q_f32(buf + kGruCandidateSum)),
                          E::load4(B + 16 * static_cast<size_t>(g) + 12)));
    }
    // Candidate input sum 0 is one chain of multiply-adds per block: four
    // blocks at a time keep four chains in flight.
    for (int j = 0; j < J; j++)
      x0[j] = E::load1(x + 4 * j);
    {
      const size_t stride = static_cast<size_t>(wx.w);
      const T* wn = wx.ptr<const T>() + 8 * static_cast<size_t>(S);
      int g = 0;
      for (; g + 3 < G; g += 4)
        GruCandidates<E, 4>(x0, J, x, S, wn + g * stride, stride, gb + kGruBlockFloats * g);
      for (; g < G; g++)
        GruCandidates<E, 1>(x0, J, x, S, wn + g * stride, stride, gb + kGruBlockFloats * g);
    }
    for (int q = M; q < H; q++) {
      const int row = G + q - M;
      const T* px = wx.ptr<const T>() + static_cast<size_t>(row) * wx.w;
      const T* ph = wh.ptr<const T>() + static_cast<size_t>(row) * wh.w;
      float r = E::load1(B + 4 * q), u = E::load1(B + 4 * q + 1);
      for (int i = 0; i < S; i++) {
        const float v = E::load1(x + i);
        r = r + E::load1(px + 2 * i) * v;
        u = u + E::load1(px + 2 * i + 1) * v;
      }
      for (int i = 0; i < H; i++) {
        r = r + E::load1(ph + 2 * i) * h[i];
        u = u + E::load1(ph + 2 * i + 1) * h[i];
      }
      const float reset = 1.f / (expf(-r) + 1.f);
      const float update = 1.f / (expf(-u) + 1.f);
      float c = E::load1(B + 4 * q + 2);
      for (int i = 0; i < H; i++)
        c = c + E::load1(ph + 2 * H + i) * h[i];
      float n = reset * c + E::load1(B + 4 * q + 3);
      for (int i = 0; i < S; i++)
        n = n + E::load1(px + 2 * S + i) * E::load1(x + i);
      gb[kGruBlockFloats * row] = update;
      gb[kGruBlockFloats * row + 1] = tanhf(n);
    }
    T* o = output.ptr<T>() + static_cast<size_t>(s) * H;
    const float32x4_t one = vdupq_n_f32(1.f);
    for (int g = 0; g < G; g++) {
      const float* buf = gb + kGruBlockFloats * g;
      const float32x4_t u = vld1q_f32(buf + kGruUpdate), n = vld1q_f32(buf + kGruCandidate);
      const float32x4_t v =
          vaddq_f32(vmulq_f32(vsubq_f32(one, u), n), vmulq_f32(u, vld1q_f32(h + 4 * g)));
      vst1q_f32(h + 4 * g, v);
      E::store4(o + 4 * g, v);
    }
    for (int q = M; q < H; q++) {
      const float* gq = gb + kGruBlockFloats * (G + q - M);
      const float v = (1.f - gq[0]) * gq[1] + gq[0] * h[q];
      h[q] = v;
      E::store1(o + q, v);
    }
  }
  return 0;
}

template <typename E>
int GruPack(GRUArm& l) {
  const int H = l.output_size, S = l.input_size(), D = l.direction_count();
  if (!PackWeights<E>(l.input_weights, S, H, D, l.input_weights_packed) ||
      !PackBiases<E>(l.biases, H, D, l.biases_packed) ||
      !PackWeights<E>(l.recurrent_weights, H, H, D, l.recurrent_weights_packed))
    return -100;
  l.input_weights.release();
  l.biases.release();
  l.recurrent_weights.release();
  return 0;
}

#if defined(QVEX_RECURRENT_X86_FMA)
template <typename E>
QVEX_RECURRENT_FMA_TARGET int GruPassFma(const Tensor& input, Tensor& output, int reverse,
                                     const Tensor& wx, const Tensor& b, const Tensor& wh,
                                     float* h, const Option& opt) {
  return GruPass<E>(input, output, reverse, wx, b, wh, h, opt);
}
#endif

template <typename E>
int GruDispatch(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
             const Tensor& b, const Tensor& wh, float* h, const Option& opt) {
#if defined(QVEX_RECURRENT_X86_FMA)
  if (recurrent_x86_has_fma())
    return GruPassFma<E>(input, output, reverse, wx, b, wh, h, opt);
#endif
  return GruPass<E>(input, output, reverse, wx, b, wh, h, opt);
}

}  // namespace

int gru_direction_pass_fp32(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt) {
  return GruDispatch<Fp32Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

int gru_direction_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse,
                                    const Tensor& wx, const Tensor& b, const Tensor& wh,
                                    float* hidden_state, const Option& opt) {
  return GruDispatch<Fp16Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

int gru_direction_pass_bf16(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt) {
  return GruDispatch<Bf16Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

int GRUArm::create_pipeline(const Option& opt) {
  if (layout_ != PackedLayout::kNone)
    return 0;
  if (input_weights.empty() || biases.empty() || recurrent_weights.empty() ||
      input_weights.elemsize != 4u || recurrent_weights.elemsize != 4u)
    return -100;
  const PackedLayout layout = recurrent_pipeline_layout(support_fp16_storage, opt);
  if (layout == PackedLayout::kFp16)
    return create_pipeline_fp16(opt);
  if (layout == PackedLayout::kBf16)
    return create_pipeline_bf16(opt);
  const int ret = GruPack<Fp32Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kFp32;
  return ret;
}

int GRUArm::create_pipeline_fp16(const Option&) {
  const int ret = GruPack<Fp16Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kFp16;
  return ret;
}

int GRUArm::create_pipeline_bf16(const Option&) {
  const int ret = GruPack<Bf16Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kBf16;
  return ret;
}

template <typename E>
int GRUArm::run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                const Option& opt, bool blob_vector) const {
  const RecurrentRun r = {input_size(), output_size, direction_mode, 1, {output_size, 0},
                          sizeof(typename E::T), recurrent_state_storage<E>()};
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return GruDispatch<E>(in, out, reverse, input_weights_packed.channel(d), biases_packed.channel(d),
                   recurrent_weights_packed.channel(d), states[0].ptr<float>(), opt);
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

int GRUArm::forward_fp16_arithmetic(const std::vector<Tensor>& bottoms,
                                    std::vector<Tensor>& tops, const Option& opt,
                                    bool blob_vector) const {
  const RecurrentHalfKernels* kernels = recurrent_half_kernels();
  // The state goes back in single precision: narrowing it would lose what
  // the next chunk's first step reads.
  const RecurrentRun r = {input_size(), output_size, direction_mode, 1, {output_size, 0}, 2u,
                          StateStorage::kFloat16InFloat32Out};
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    const int H = out.w;
    Tensor gate_buffer, hidden_half;
    gate_buffer.create_2d(8, H / 4 + H % 4, 4u, opt.workspace_allocator);
    if (gate_buffer.empty())
      return -100;
    hidden_half.create_1d(H, 2u, opt.workspace_allocator);
    if (hidden_half.empty())
      return -100;
    const Tensor wx = input_weights_packed.channel(d), b = biases_packed.channel(d),
                 wh = recurrent_weights_packed.channel(d);
    const GruHalfPass p = {in.ptr<const uint16_t>(),  out.ptr<uint16_t>(),
                           in.h,
                           in.w,
                           H,
                           reverse,
                           wx.ptr<const uint16_t>(),  static_cast<size_t>(wx.w),
                           b.ptr<const uint16_t>(),   wh.ptr<const uint16_t>(),
                           static_cast<size_t>(wh.w), states[0].ptr<float>(),
                           hidden_half.ptr<uint16_t>(), gate_buffer.ptr<float>()};
    kernels->gru_pass(p);
    return 0;
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

int GRUArm::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                    const Option& opt) const {
  if (uses_half_arithmetic(bottom_blobs, opt))
    return forward_fp16_arithmetic(bottom_blobs, top_blobs, opt, true);
  return recurrent_arm_forward(
      layout_, support_fp16_storage, bottom_blobs, top_blobs, opt,
      [&](auto e, const std::vector<Tensor>& b, std::vector<Tensor>& t) {
        return run<decltype(e)>(b, t, opt, true);
      });
}

int GRUArm::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
  std::vector<Tensor> bottoms(1, bottom_blob);
  std::vector<Tensor> tops(1);
  int ret;
  if (uses_half_arithmetic(bottoms, opt)) {
    ret = forward_fp16_arithmetic(bottoms, tops, opt, false);
  } else {
    ret = recurrent_arm_forward(
        layout_, support_fp16_storage, bottoms, tops, opt,
        [&](auto e, const std::vector<Tensor>& b, std::vector<Tensor>& t) {
          return run<decltype(e)>(b, t, opt, false);
        });
  }
  top_blob = tops[0];
  return ret;
}

bool GRUArm::uses_half_arithmetic(const std::vector<Tensor>& bottoms,
                                  const Option& opt) const {
  return layout_ == PackedLayout::kFp16 && opt.use_fp16_arithmetic &&
         recurrent_half_kernels() != nullptr && !bottoms.empty() &&
         recurrent_check_layout(layout_, support_fp16_storage, opt, bottoms[0].elembits()) == 0;
}

}  // namespace qvex
