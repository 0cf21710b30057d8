/*
 * Runs a tanh recurrent layer over weights repacked so that several units are computed side by
 * side. create_pipeline regroups the weights once, in single precision, bfloat16 or half
 * precision, releases the plain ones and records the choice in layout_. Both forward overloads
 * then branch on layout_: the half-arithmetic layout goes to the kernels behind
 * recurrent_half_kernels, and the others reach RnnPass through run and RnnDispatch, one call per
 * direction. The packing functions and the passes must agree on the row order, so a change to one
 * needs the same change in the other.
 */
#include "qvex/layer/arm/rnn_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/recurrent.h"

namespace qvex {

// bfloat16 storage is offered everywhere, half precision only where the processor reports it.
// support_fp16_storage is read again when the layout is chosen and when forward checks its input.
RNNArm::RNNArm() {
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

namespace {

// Packs |src| (rows of |w| values, N units, D channels) into blocks of four
// units; false when the packed tensor cannot be allocated.
template <typename E>
bool PackUnits(const Tensor& src, int w, int N, int D, Tensor& dst) {
  // Rows are 4 * w wide even for the N % 4 single units, which fill only their first w values.
  // With N = 10 there are 2 block rows and 2 single rows.
  const int B = N / 4;
  dst.create_3d(4 * w, B + N % 4, D, sizeof(typename E::T), nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    for (int k = 0; k < B; k++) {
      typename E::T* row = dst.channel_ptr<typename E::T>(d) + static_cast<size_t>(k) * dst.w;
      // Interleaves the four units so that one four-lane load yields the same input's weight for
      // each of them. For k = 1, i = 2, j = 3, weight 2 of unit 7 lands at row[11].
      for (int i = 0; i < w; i++)
        for (int j = 0; j < 4; j++)
          row[4 * i + j] = E::narrow(s[static_cast<size_t>(4 * k + j) * w + i]);
    }
    for (int q = 4 * B; q < N; q++) {
      // q / 4 equals B here and q % 4 counts the units past the blocks, so with N = 10 units 8 and
      // 9 take rows 2 and 3. RnnPass finds them by the same formula.
      typename E::T* row =
          dst.channel_ptr<typename E::T>(d) + static_cast<size_t>(q / 4 + q % 4) * dst.w;
      for (int i = 0; i < w; i++)
        row[i] = E::narrow(s[static_cast<size_t>(q) * w + i]);
    }
  }
  return true;
}

// The half-arithmetic layout: blocks of eight units (eight halves per
// input), one block of four when N mod 8 >= 4, then one row per single
// unit with its |w| weights first.
bool PackUnitsByEight(const Tensor& src, int w, int N, int D, Tensor& dst) {
  // N = 14 gives one block of eight, one of four and two single rows, four rows in all. N % 4
  // counts the singles in either case, since the block of four takes the other part of N % 8.
  const int B8 = N / 8, E = N % 8 >= 4 ? 1 : 0;
  dst.create_3d(8 * w, B8 + E + N % 4, D, 2u, nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    uint16_t* base = dst.channel_ptr<uint16_t>(d);
    for (int k = 0; k < B8 + E; k++) {
      // The block of four can only be the last one, k == B8, so 8 * k is still its first unit. It
      // interleaves by 4 and fills half of the row width.
      const int lanes = k < B8 ? 8 : 4;
      uint16_t* row = base + static_cast<size_t>(k) * dst.w;
      for (int i = 0; i < w; i++)
        for (int j = 0; j < lanes; j++)
          row[lanes * i + j] = Fp16Storage::narrow(s[static_cast<size_t>(8 * k + j) * w + i]);
    }
    for (int q = 4 * (N / 4); q < N; q++) {
      // Skips the blocks of eight, then the block of four if there is one, then the earlier single
      // units. With N = 14, unit 13 gives 1 + 1 + 1 = row 3.
      uint16_t* row = base + static_cast<size_t>(q / 8 + (q % 8) / 4 + q % 4) * dst.w;
      for (int i = 0; i < w; i++)
        row[i] = Fp16Storage::narrow(s[static_cast<size_t>(q) * w + i]);
    }
  }
  return true;
}

// Computes h = tanh(b + Wx * x + Wh * h) for each time step of one direction. h enters as the
// initial state and leaves as the state after the last step processed; it must hold N floats.
// Returns -100 with h and output untouched if the scratch allocation fails.
template <typename E>
int RnnPass(const Tensor& input, Tensor& output, int reverse, const Tensor& wx_packed,
         const Tensor& b_packed, const Tensor& wh_packed, float* h, const Option& opt) {
  using T = typename E::T;
  const int T_ = input.h, I = input.w, N = output.w, B = N / 4;
  Tensor scratch;
  scratch.create_1d(N, 4u, opt.workspace_allocator);
  if (scratch.empty())
    return -100;
  // New activations collect here because each unit of a step reads all N values of the previous h.
  // Writing into h directly would feed later units the current step's values.
  float* act = scratch.ptr<float>();
  const T* b = b_packed.ptr<const T>();
  for (int t = 0; t < T_; t++) {
    // A reverse pass reads the last row first and writes its result to the same row r, so output
    // rows stay aligned with input rows. With T_ = 3 the order is 2, 1, 0.
    const int r = reverse ? T_ - 1 - t : t;
    const T* x = input.ptr<const T>() + static_cast<size_t>(r) * I;
    for (int k = 0; k < B; k++) {
      const T* p = wx_packed.ptr<const T>() + static_cast<size_t>(k) * wx_packed.w;
      // Only a[0] starts from the bias, so that it is counted once when the four partial sums are
      // added.
      float32x4_t a[4] = {E::load4(b + 4 * k), vdupq_n_f32(0.f), vdupq_n_f32(0.f),
                          vdupq_n_f32(0.f)};
      int i = 0;
      // Input i goes to partial sum i % 4, and the inputs past the last group of four go to a[0]:
      // with I = 6, inputs 4 and 5 both do. Regrouping the terms would change the rounding of the
      // result.
      for (; i + 3 < I; i += 4)
        for (int j = 0; j < 4; j++)
          a[j] = recurrent_fma(a[j], E::load4(p + 4 * (i + j)), E::load1(x + i + j));
      for (; i < I; i++)
        a[0] = E::kFusedTail ? recurrent_fma(a[0], E::load4(p + 4 * i), E::load1(x + i))
                             : recurrent_mla(a[0], E::load4(p + 4 * i), E::load1(x + i));
      const T* u = wh_packed.ptr<const T>() + static_cast<size_t>(k) * wh_packed.w;
      int j = 0;
      // The recurrent terms continue on the same four partial sums. j runs over all N units,
      // including those past the last block, whose state feeds the blocks too.
      for (; j + 3 < N; j += 4)
        for (int m = 0; m < 4; m++)
          a[m] = recurrent_fma(a[m], E::load4(u + 4 * (j + m)), h[j + m]);
      for (; j < N; j++)
        a[0] = E::kFusedTail ? recurrent_fma(a[0], E::load4(u + 4 * j), h[j])
                             : recurrent_mla(a[0], E::load4(u + 4 * j), h[j]);
      vst1q_f32(act + 4 * k, vec_tanh(recurrent_sum(a)));
    }
    for (int q = 4 * B; q < N; q++) {
      const int row = q / 4 + q % 4;
      const T* p = wx_packed.ptr<const T>() + static_cast<size_t>(row) * wx_packed.w;
      const T* u = wh_packed.ptr<const T>() + static_cast<size_t>(row) * wh_packed.w;
      // A single unit adds its terms strictly in order: bias, inputs, then recurrent terms.
      float s = E::load1(b + q);
      for (int i = 0; i < I; i++)
        s = s + E::load1(p + i) * E::load1(x + i);
      for (int j = 0; j < N; j++)
        s = s + E::load1(u + j) * h[j];
      act[q] = tanhf(s);
    }
    T* o = output.ptr<T>() + static_cast<size_t>(r) * N;
    int q = 0;
    for (; q < 4 * B; q += 4) {
      const float32x4_t v = vld1q_f32(act + q);
      // The state keeps the full single-precision activation while the output gets the value in
      // E's storage format, so narrowing errors in the output do not feed into the next step.
      vst1q_f32(h + q, v);
      E::store4(o + q, v);
    }
    for (; q < N; q++) {
      h[q] = act[q];
      E::store1(o + q, act[q]);
    }
  }
  return 0;
}

#if defined(QVEX_RECURRENT_X86_FMA)
template <typename E>
QVEX_RECURRENT_FMA_TARGET int RnnPassFma(const Tensor& input, Tensor& output, int reverse,
                                     const Tensor& wx, const Tensor& b, const Tensor& wh,
                                     float* h, const Option& opt) {
  return RnnPass<E>(input, output, reverse, wx, b, wh, h, opt);
}
#endif

template <typename E>
int RnnDispatch(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
             const Tensor& b, const Tensor& wh, float* h, const Option& opt) {
#if defined(QVEX_RECURRENT_X86_FMA)
  // The test is made at run time because FMA instructions fault on an x86 processor that lacks
  // them.
  if (recurrent_x86_has_fma())
    return RnnPassFma<E>(input, output, reverse, wx, b, wh, h, opt);
#endif
  return RnnPass<E>(input, output, reverse, wx, b, wh, h, opt);
}

}  // namespace

int rnn_direction_pass_fp32(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt) {
  return RnnDispatch<Fp32Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

int rnn_direction_pass_bf16(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt) {
  return RnnDispatch<Bf16Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

// Expects the four-unit rows of PackUnits. The eight-unit blocks of PackUnitsByEight interleave
// differently and would be misread here.
int rnn_direction_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse,
                                    const Tensor& wx, const Tensor& b, const Tensor& wh,
                                    float* hidden_state, const Option& opt) {
  return RnnDispatch<Fp16Storage>(input, output, reverse, wx, b, wh, hidden_state, opt);
}

int RNNArm::create_pipeline(const Option& opt) {
  // A repeated call keeps the first packing, whatever its options, since the plain weights are
  // gone by then.
  if (layout_ != PackedLayout::kNone)
    return 0;
  if (input_weights.empty() || biases.empty() || recurrent_weights.empty())
    return -100;
  const PackedLayout layout = recurrent_pipeline_layout(support_fp16_storage, opt);
  if (layout == PackedLayout::kFp16)
    return create_pipeline_fp16(opt);
  if (layout == PackedLayout::kBf16)
    return create_pipeline_bf16(opt);
  const int N = output_size, I = input_size(), D = direction_count();
  if (!PackUnits<Fp32Storage>(input_weights, I, N, D, input_weights_packed) ||
      !PackUnits<Fp32Storage>(recurrent_weights, N, N, D, recurrent_weights_packed))
    return -100;
  // The biases need no regrouping: a block loads its four consecutive values at b + 4 * k.
  biases_packed = biases;
  // The plain weights are released only once both packings have succeeded. After a failure they
  // are still there and layout_ is still kNone, so the call can be repeated.
  input_weights.release();
  biases.release();
  recurrent_weights.release();
  layout_ = PackedLayout::kFp32;
  return 0;
}

template <typename E>
int RNNArm::pack_16bit(const Option& opt, int bias_type, PackedLayout layout) {
  const int N = output_size, I = input_size(), D = direction_count();
  // PackUnitsByEight always narrows to half precision, so E has no effect in this branch.
  if (layout == PackedLayout::kFp16Arithmetic) {
    if (!PackUnitsByEight(input_weights, I, N, D, input_weights_packed) ||
        !PackUnitsByEight(recurrent_weights, N, N, D, recurrent_weights_packed))
      return -100;
  } else if (!PackUnits<E>(input_weights, I, N, D, input_weights_packed) ||
             !PackUnits<E>(recurrent_weights, N, N, D, recurrent_weights_packed)) {
    return -100;
  }
  // The biases through the cast rules (for half precision the Cast layer's,
  // whose last count mod 4 values per channel are truncated).
  Option pipeline_opt = opt;
  // biases_packed lives on in the layer after this call, so it is not drawn from the caller's blob
  // allocator; the packed weights are created with nullptr likewise.
  pipeline_opt.blob_allocator = nullptr;
  recurrent_cast_state(1, bias_type, biases, biases_packed, pipeline_opt);
  if (biases_packed.empty())
    return -100;
  input_weights.release();
  biases.release();
  recurrent_weights.release();
  layout_ = layout;
  return 0;
}

int RNNArm::create_pipeline_bf16(const Option& opt) {
  return pack_16bit<Bf16Storage>(opt, 4, PackedLayout::kBf16);
}

int RNNArm::create_pipeline_fp16(const Option& opt) {
  // The layout follows the option at this call; every forward then runs the
  // passes of this layout.
  const bool arithmetic = opt.use_fp16_arithmetic && recurrent_half_kernels() != nullptr;
  return pack_16bit<Fp16Storage>(
      opt, 2, arithmetic ? PackedLayout::kFp16Arithmetic : PackedLayout::kFp16);
}

int RNNArm::forward_fp16_arithmetic(const std::vector<Tensor>& bottoms,
                                    std::vector<Tensor>& tops, const Option& opt,
                                    bool blob_vector) const {
  // Used without a null test: layout_ becomes kFp16Arithmetic only when create_pipeline_fp16 has
  // found these kernels.
  const RecurrentHalfKernels* kernels = recurrent_half_kernels();
  const RecurrentRun r = {input_size(), output_size, direction_mode, 1, {output_size, 0}, 2u,
                          StateStorage::kFloat16};
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    const int N = out.w;
    Tensor gate_buffer, hidden_half;
    gate_buffer.create_1d(N, 4u, opt.workspace_allocator);
    if (gate_buffer.empty())
      return -100;
    hidden_half.create_1d(N, 2u, opt.workspace_allocator);
    if (hidden_half.empty())
      return -100;
    const Tensor wx = input_weights_packed.channel(d), b = biases_packed.channel(d),
                 wh = recurrent_weights_packed.channel(d);
    // p carries raw pointers, so the two buffers and the channel tensors above must stay in scope
    // until rnn_pass returns. wx_w and wh_w are the row strides counted in halves, not the number
    // of weights used per row.
    RnnHalfPass p;
    p.input = in.ptr<const uint16_t>();
    p.output = out.ptr<uint16_t>();
    p.T = in.h;
    p.I = in.w;
    p.N = N;
    p.reverse = reverse;
    p.wx = wx.ptr<const uint16_t>();
    p.wx_w = static_cast<size_t>(wx.w);
    p.bias = b.ptr<const uint16_t>();
    p.wh = wh.ptr<const uint16_t>();
    p.wh_w = static_cast<size_t>(wh.w);
    p.hidden = states[0].ptr<float>();
    p.hidden_half = hidden_half.ptr<uint16_t>();
    p.gate_buffer = gate_buffer.ptr<float>();
    kernels->rnn_pass(p);
    return 0;
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

template <typename E>
int RNNArm::run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                const Option& opt, bool blob_vector) const {
  const RecurrentRun r = {input_size(), output_size, direction_mode, 1, {output_size, 0},
                          sizeof(typename E::T), recurrent_state_storage<E>()};
  // Narrows the packed tensors to direction d and hands over the first state, which RnnPass
  // updates in place. E must match the type the weights were packed with.
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return RnnDispatch<E>(in, out, reverse, input_weights_packed.channel(d), biases_packed.channel(d),
                   recurrent_weights_packed.channel(d), states[0].ptr<float>(), opt);
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

int RNNArm::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                    const Option& opt) const {
  if (layout_ == PackedLayout::kFp16Arithmetic) {
    // The empty test comes first because the storage check reads bottom_blobs[0]. The check has to
    // precede the pass, which reads the input as 16-bit values.
    const int ret = bottom_blobs.empty() ? -1
                                         : recurrent_check_layout(layout_, support_fp16_storage,
                                                                  opt, bottom_blobs[0].elembits());
    return ret != 0 ? ret : forward_fp16_arithmetic(bottom_blobs, top_blobs, opt, true);
  }
  return recurrent_arm_forward(
      layout_, support_fp16_storage, bottom_blobs, top_blobs, opt,
      [&](auto e, const std::vector<Tensor>& b, std::vector<Tensor>& t) {
        return run<decltype(e)>(b, t, opt, true);
      });
}

int RNNArm::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
  // Wraps the single tensor in one-element vectors to share the code of the other overload;
  // blob_vector = false tells recurrent_forward which form was called.
  std::vector<Tensor> bottoms(1, bottom_blob);
  std::vector<Tensor> tops(1);
  int ret;
  if (layout_ == PackedLayout::kFp16Arithmetic) {
    ret = recurrent_check_layout(layout_, support_fp16_storage, opt, bottom_blob.elembits());
    if (ret == 0)
      ret = forward_fp16_arithmetic(bottoms, tops, opt, false);
  } else {
    ret = recurrent_arm_forward(
        layout_, support_fp16_storage, bottoms, tops, opt,
        [&](auto e, const std::vector<Tensor>& b, std::vector<Tensor>& t) {
          return run<decltype(e)>(b, t, opt, false);
        });
  }
  // Assigned on failure too, so top_blob does not keep its earlier content when ret is nonzero.
  top_blob = tops[0];
  return ret;
}

}  // namespace qvex
