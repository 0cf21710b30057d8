/*
 * Runs LSTM layers on weights repacked so that the four gate values of a unit lie side by side and
 * one vector accumulates all four sums. create_pipeline chooses a storage layout, packs into it,
 * releases the plain weights and records the choice in layout_; the forwards read that field to
 * pick the matching pass, so the pipeline has to be created first. A pass goes through the time
 * steps in order, carrying hidden and cell state in single precision whatever the storage. Half
 * arithmetic has its own layout, two units to a row, and its own kernel.
 */
#include "qvex/layer/arm/lstm_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/recurrent.h"

namespace qvex {

LSTMArm::LSTMArm() {
  support_bf16_storage = true;
  // The same flag goes to the layout choice in create_pipeline and to the layout check in forward,
  // so both see one answer about the processor.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

namespace {

// Interleaves the four gate rows of every unit: |src| holds 4H rows of |w|
// values per channel; |dst| gets H rows of |w| four-lane elements.
template <typename E>
bool PackGates(const Tensor& src, int w, int H, int D, Tensor& dst) {
  using T = typename E::T;
  dst.create_3d_packed(w, H, D, 4 * sizeof(T), 4, nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    for (int q = 0; q < H; q++) {
      T* row = dst.channel_ptr<T>(d) + static_cast<size_t>(q) * w * 4;
      // With w = 2 and H = 3, gate 2 of unit 1 for input 0 is read from s[(2 * 3 + 1) * 2 + 0] =
      // s[14] and written to lane 2 of the unit's first element.
      for (int i = 0; i < w; i++)
        for (int k = 0; k < 4; k++)
          row[4 * i + k] = E::narrow(s[(static_cast<size_t>(k) * H + q) * w + i]);
    }
  }
  return true;
}

// Same gate order as PackGates, one element per unit: with H = 3, unit 1 collects s[1], s[4], s[7]
// and s[10] into o[4] to o[7].
template <typename E>
bool PackBias(const Tensor& src, int H, int D, Tensor& dst) {
  using T = typename E::T;
  dst.create_3d_packed(H, 1, D, 4 * sizeof(T), 4, nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    T* o = dst.channel_ptr<T>(d);
    for (int q = 0; q < H; q++)
      for (int k = 0; k < 4; k++)
        o[4 * q + k] = E::narrow(s[static_cast<size_t>(k) * H + q]);
  }
  return true;
}

// Runs one direction over the whole sequence. |h| holds output.w floats and |c| holds H; both are
// read as the starting state and left as the final one. Without a projection output.w must equal
// H, because H outputs are then written straight to |h| and to the output row. Allocation comes
// first, so a return of -100 leaves the states untouched.
template <typename E>
int LstmPass(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
         const Tensor& bias, const Tensor& wh, const float* projection, int H, float* h,
         float* c, const Option& opt) {
  using T = typename E::T;
  const int T_ = input.h, I = input.w, P = output.w;
  Tensor gate_buffer, cell_output;
  gate_buffer.create_2d(4, H, 4u, opt.workspace_allocator);
  if (gate_buffer.empty())
    return -100;
  if (projection) {
    cell_output.create_1d(H, 4u, opt.workspace_allocator);
    if (cell_output.empty())
      return -100;
  }
  float* g = gate_buffer.ptr<float>();
  // A projection reads all H cell outputs to form each hidden value, so they need a buffer of
  // their own; otherwise the cell output is the hidden state.
  float* y_out = projection ? cell_output.ptr<float>() : h;
  for (int t = 0; t < T_; t++) {
    // Reversal changes only the order of the steps: with T_ = 5 the first one reads row 4 and also
    // writes row 4, so outputs stay aligned with their inputs.
    const int s = reverse ? T_ - 1 - t : t;
    const T* x = input.ptr<const T>() + static_cast<size_t>(s) * I;
    T* out = output.ptr<T>() + static_cast<size_t>(s) * P;
    for (int q = 0; q < H; q++) {
      // Four partial sums, each with one lane per gate. The bias enters a[0] only, so that it
      // counts once when recurrent_sum joins them.
      float32x4_t a[4] = {E::load4(bias.ptr<const T>() + 4 * q), vdupq_n_f32(0.f),
                          vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
      const T* w = wx.ptr<const T>() + static_cast<size_t>(q) * I * 4;
      int i = 0;
      for (; i + 3 < I; i += 4)
        for (int j = 0; j < 4; j++)
          a[j] = recurrent_fma(a[j], E::load4(w + 4 * (i + j)), E::load1(x + i + j));
      // Leftover inputs all go to a[0]: with I = 6, inputs 0 to 3 are spread over a[0] to a[3],
      // and 4 and 5 join a[0]. The storage type decides whether this tail is fused, which affects
      // rounding.
      for (; i < I; i++)
        a[0] = E::kFusedTail ? recurrent_fma(a[0], E::load4(w + 4 * i), E::load1(x + i))
                             : recurrent_mla(a[0], E::load4(w + 4 * i), E::load1(x + i));
      const T* u = wh.ptr<const T>() + static_cast<size_t>(q) * P * 4;
      int j = 0;
      for (; j + 3 < P; j += 4)
        for (int m = 0; m < 4; m++)
          a[m] = recurrent_fma(a[m], E::load4(u + 4 * (j + m)), h[j + m]);
      for (; j < P; j++)
        a[0] = E::kFusedTail ? recurrent_fma(a[0], E::load4(u + 4 * j), h[j])
                             : recurrent_mla(a[0], E::load4(u + 4 * j), h[j]);
      // The sums are parked instead of being applied at once, because every unit must read the
      // previous step's |h|, which the update below may overwrite.
      vst1q_f32(g + 4 * q, recurrent_sum(a));
    }
    int q = 0;
    for (; q + 3 < H; q += 4) {
      // The load separates the gates again: val[0] to val[3] hold the input, forget and output
      // gates and the candidate of four units. This relies on the order k = 0 to 3 used in
      // packing.
      const float32x4x4_t sums = vld4q_f32(g + 4 * q);  // lane l: unit q + l
      const float32x4_t ig = vec_sigmoid(sums.val[0]);
      const float32x4_t cg = vec_tanh(sums.val[3]);
      const float32x4_t fg = vec_sigmoid(sums.val[1]);
      const float32x4_t og = vec_sigmoid(sums.val[2]);
      // The new cell value is forget * old + input * candidate. The output is taken from this new
      // value, not from the old one.
      const float32x4_t c2 =
          vaddq_f32(vmulq_f32(fg, vld1q_f32(c + q)), vmulq_f32(ig, cg));
      const float32x4_t y = vmulq_f32(og, vec_tanh(c2));
      vst1q_f32(c + q, c2);
      vst1q_f32(y_out + q, y);
      if (!projection)
        E::store4(out + q, y);
    }
    // Units beyond the last group of four: with H = 6, units 4 and 5 are updated one at a time,
    // from the same sums and cell state.
    for (; q < H; q++) {
      const float y = lstm_unit_update(g + 4 * q, c + q);
      y_out[q] = y;
      if (!projection)
        E::store1(out + q, y);
    }
    if (projection) {
      const float* r = cell_output.ptr<const float>();
      // |h| can be overwritten here because this step's gate sums are finished and the projection
      // reads only the separate cell outputs. Its weights are plain rows of H floats in each
      // storage format.
      for (int jj = 0; jj < P; jj++) {
        const float* pw = projection + static_cast<size_t>(jj) * H;
        float v = 0.f;
        for (int k = 0; k < H; k++)
          v = v + r[k] * pw[k];
        h[jj] = v;
        E::store1(out + jj, v);
      }
    }
  }
  return 0;
}

#if defined(QVEX_RECURRENT_X86_FMA)
// The same pass built under the FMA target attribute. LstmDispatch enters it only after
// recurrent_x86_has_fma() returns true.
template <typename E>
QVEX_RECURRENT_FMA_TARGET int LstmPassFma(const Tensor& input, Tensor& output, int reverse,
                                          const Tensor& wx, const Tensor& bias,
                                          const Tensor& wh, const float* projection, int H,
                                          float* h, float* c, const Option& opt) {
  return LstmPass<E>(input, output, reverse, wx, bias, wh, projection, H, h, c, opt);
}
#endif

template <typename E>
int LstmDispatch(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                 const Tensor& bias, const Tensor& wh, const float* projection, int H,
                 float* h, float* c, const Option& opt) {
#if defined(QVEX_RECURRENT_X86_FMA)
  if (recurrent_x86_has_fma())
    return LstmPassFma<E>(input, output, reverse, wx, bias, wh, projection, H, h, c, opt);
#endif
  return LstmPass<E>(input, output, reverse, wx, bias, wh, projection, H, h, c, opt);
}

}  // namespace

// The weights must already be in the four-lane order of PackGates and PackBias and belong to a
// single direction. In this variant input, output and weights are all single precision.
int lstm_pass_packed(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                     const Tensor& bias, const Tensor& wh, const float* projection,
                     int cell_size, float* hidden_state, float* cell_state,
                     const Option& opt) {
  return LstmDispatch<Fp32Storage>(input, output, reverse, wx, bias, wh, projection, cell_size,
                           hidden_state, cell_state, opt);
}

// Input, output, weights and bias are 16-bit here, while both states and the projection stay
// float.
int lstm_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                           const Tensor& bias, const Tensor& wh, const float* projection,
                           int cell_size, float* hidden_state, float* cell_state,
                           const Option& opt) {
  return LstmDispatch<Fp16Storage>(input, output, reverse, wx, bias, wh, projection, cell_size,
                                   hidden_state, cell_state, opt);
}

int lstm_pass_bf16(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                   const Tensor& bias, const Tensor& wh, const float* projection,
                   int cell_size, float* hidden_state, float* cell_state, const Option& opt) {
  return LstmDispatch<Bf16Storage>(input, output, reverse, wx, bias, wh, projection, cell_size,
                           hidden_state, cell_state, opt);
}

namespace {

// The half-arithmetic layout: a pair of units per row, eight halves per
// input (the four gates of unit 2p, then of 2p + 1); the last unit of an odd
// count alone in the last row, four halves per input.
bool PackGatePairs(const Tensor& src, int w, int H, int D, Tensor& dst) {
  // An odd count rounds up: H = 5 gives three rows, the last one for unit 4 alone.
  dst.create_3d_packed(w, H / 2 + H % 2, D, 16u, 8, nullptr);
  if (dst.empty())
    return false;
  for (int d = 0; d < D; d++) {
    const float* s = src.channel_ptr<const float>(d);
    for (int q = 0; q < H; q++) {
      uint16_t* row = dst.channel_ptr<uint16_t>(d) + static_cast<size_t>(q / 2) * w * 8;
      // With H = 5 and w = 3, unit 3 fills lanes 4 to 7 of each input in row 1. Unit 4 packs its
      // inputs densely, using the first 12 of the 24 halves in row 2; the rest stay unwritten.
      const bool alone = q == H - 1 && H % 2;
      for (int i = 0; i < w; i++)
        for (int k = 0; k < 4; k++)
          row[(alone ? 4 * i : 8 * i + 4 * (q % 2)) + k] =
              Fp16Storage::narrow(s[(static_cast<size_t>(k) * H + q) * w + i]);
    }
  }
  return true;
}

int LstmPackHalfArithmetic(LSTMArm& l) {
  const int P = l.output_size, H = l.cell_size, I = l.input_size(), D = l.direction_count();
  // The bias keeps four halves per unit even though the weights are paired. Nothing is released
  // until all three tensors are packed, so after a failure the plain weights remain and
  // create_pipeline can be called again.
  if (!PackGatePairs(l.input_weights, I, H, D, l.input_weights_packed) ||
      !PackBias<Fp16Storage>(l.gate_bias, H, D, l.gate_bias_packed) ||
      !PackGatePairs(l.recurrent_weights, P, H, D, l.recurrent_weights_packed))
    return -100;
  l.input_weights.release();
  l.gate_bias.release();
  l.recurrent_weights.release();
  return 0;
}

template <typename E>
int LstmPack(LSTMArm& l) {
  const int P = l.output_size, H = l.cell_size, I = l.input_size(), D = l.direction_count();
  // Recurrent rows are output_size wide, not cell_size, since they weigh the projected hidden
  // state. The projection weights are not packed; the passes read them as they are.
  if (!PackGates<E>(l.input_weights, I, H, D, l.input_weights_packed) ||
      !PackBias<E>(l.gate_bias, H, D, l.gate_bias_packed) ||
      !PackGates<E>(l.recurrent_weights, P, H, D, l.recurrent_weights_packed))
    return -100;
  l.input_weights.release();
  l.gate_bias.release();
  l.recurrent_weights.release();
  return 0;
}

}  // namespace

int LSTMArm::create_pipeline(const Option& opt) {
  // A second call has to stop here: the plain weights are gone after the first success, and the
  // check below would report -100 for a layer that is ready.
  if (layout_ != PackedLayout::kNone)
    return 0;
  if (input_weights.empty() || gate_bias.empty() || recurrent_weights.empty())
    return -100;
  const PackedLayout layout = recurrent_pipeline_layout(support_fp16_storage, opt);
  if (layout == PackedLayout::kFp16)
    return create_pipeline_fp16(opt);
  if (layout == PackedLayout::kBf16)
    return create_pipeline_bf16(opt);
  const int ret = LstmPack<Fp32Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kFp32;
  return ret;
}

int LSTMArm::create_pipeline_fp16(const Option& opt) {
  // The layout follows the option at this call; every forward then runs the
  // passes of this layout.
  if (opt.use_fp16_arithmetic && recurrent_half_kernels()) {
    const int ret = LstmPackHalfArithmetic(*this);
    if (ret == 0)
      layout_ = PackedLayout::kFp16Arithmetic;
    return ret;
  }
  const int ret = LstmPack<Fp16Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kFp16;
  return ret;
}

int LSTMArm::forward_fp16_arithmetic(const std::vector<Tensor>& bottoms,
                                     std::vector<Tensor>& tops, const Option& opt,
                                     bool blob_vector) const {
  // Not tested for null: layout_ becomes kFp16Arithmetic only after create_pipeline_fp16 has
  // obtained a table.
  const RecurrentHalfKernels* kernels = recurrent_half_kernels();
  // Two states per direction, hidden of output_size and cell of cell_size values, in the order the
  // pass reads them as states[0] and states[1].
  const RecurrentRun r = {input_size(), output_size, direction_mode, 2,
                          {output_size, cell_size}, 2u, StateStorage::kFloat16};
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    const int N = out.w, C = cell_size;
    Tensor gate_buffer, hidden_half, cell_output;
    gate_buffer.create_2d(4, C, 2u, opt.workspace_allocator);
    if (gate_buffer.empty())
      return -100;
    hidden_half.create_1d(N, 2u, opt.workspace_allocator);
    if (hidden_half.empty())
      return -100;
    const bool project = output_size != cell_size;
    if (project) {
      cell_output.create_1d(C, 4u, opt.workspace_allocator);
      if (cell_output.empty())
        return -100;
    }
    // The kernel receives bare pointers, so these tensors and the buffers above must stay alive
    // until lstm_pass returns.
    const Tensor wx = input_weights_packed.channel(d), b = gate_bias_packed.channel(d),
                 wh = recurrent_weights_packed.channel(d);
    LstmHalfPass p;
    p.input = in.ptr<const uint16_t>();
    p.output = out.ptr<uint16_t>();
    p.T = in.h;
    p.I = in.w;
    p.N = N;
    p.C = C;
    p.reverse = reverse;
    p.wx = wx.ptr<const uint16_t>();
    // Row stride in halves, matching PackGatePairs: eight per input. The lone last row also starts
    // at this stride, though it uses only four halves per input.
    p.wx_w = static_cast<size_t>(wx.w) * 8;
    p.bias = b.ptr<const uint16_t>();
    p.wh = wh.ptr<const uint16_t>();
    p.wh_w = static_cast<size_t>(wh.w) * 8;
    p.projection = project ? projection_weights.channel_ptr<const float>(d) : nullptr;
    p.hidden = states[0].ptr<float>();
    p.cell = states[1].ptr<float>();
    p.hidden_half = hidden_half.ptr<uint16_t>();
    p.gate_buffer = gate_buffer.ptr<uint16_t>();
    p.cell_output = project ? cell_output.ptr<float>() : nullptr;
    // The kernel's result is not inspected, so -100 from the allocations above is the only failure
    // this pass reports.
    kernels->lstm_pass(p);
    return 0;
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

int LSTMArm::create_pipeline_bf16(const Option&) {
  const int ret = LstmPack<Bf16Storage>(*this);
  if (ret == 0)
    layout_ = PackedLayout::kBf16;
  return ret;
}

template <typename E>
int LSTMArm::run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                 const Option& opt, bool blob_vector) const {
  const RecurrentRun r = {input_size(), output_size, direction_mode, 2,
                          {output_size, cell_size}, sizeof(typename E::T),
                          recurrent_state_storage<E>()};
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    // Null when the sizes agree, which is what tells LstmPass to write its cell outputs directly
    // as hidden state.
    const float* projection =
        output_size != cell_size ? projection_weights.channel_ptr<const float>(d) : nullptr;
    return LstmDispatch<E>(in, out, reverse, input_weights_packed.channel(d),
                   gate_bias_packed.channel(d), recurrent_weights_packed.channel(d),
                   projection, cell_size, states[0].ptr<float>(), states[1].ptr<float>(),
                   opt);
  };
  return recurrent_forward(r, bottoms, tops, opt, blob_vector, pass);
}

int LSTMArm::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                     const Option& opt) const {
  // Paired weights do not fit LstmPass, so this layout bypasses the storage-type dispatch below.
  // An empty input list gives -1 before its first element is read.
  if (layout_ == PackedLayout::kFp16Arithmetic) {
    const int ret = bottom_blobs.empty() ? -1
                                         : recurrent_check_layout(layout_, support_fp16_storage,
                                                                  opt, bottom_blobs[0].elembits());
    return ret != 0 ? ret : forward_fp16_arithmetic(bottom_blobs, top_blobs, opt, true);
  }
  return recurrent_arm_forward(
      layout_, support_fp16_storage, bottom_blobs, top_blobs, opt,
      [&](auto e, const std::vector<Tensor>& b, std::vector<Tensor>& t) {
        // |e| serves only as a type tag: its type selects the instance of run for the storage
        // format.
        return run<decltype(e)>(b, t, opt, true);
      });
}

int LSTMArm::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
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
  // Assigned whatever the outcome, so after an error top_blob no longer holds its earlier value;
  // callers should look at the return code first.
  top_blob = tops[0];
  return ret;
}

}  // namespace qvex
