/*
 * Loads GRU weights as floats and runs them over a sequence one direction at a time. Loading
 * settles the shapes from the parameters and turns 8-bit weights into floats, so a single float
 * kernel, gru_direction_pass, serves both encodings. Both forward overloads hand recurrent_forward
 * a small callback that picks the weight channel of direction d and the state to update.
 * load_param has to come before load_model, which derives each blob's shape from the parameters.
 */
#include "qvex/layer/gru.h"

#include <math.h>
#include <stdint.h>

#include "qvex/layer/recurrent.h"

namespace qvex {

GRU::GRU() : output_size(0), input_weight_count(0), direction_mode(0), int8_weights(0) {}

int GRU::direction_count() const { return recurrent_direction_count(direction_mode); }

int GRU::input_size() const {
  return recurrent_div(
      recurrent_div(recurrent_div(input_weight_count, direction_count()), output_size), 3);
}

int GRU::load_param(const ParamDict& pd) {
  output_size = pd.get_int(0, 0);
  input_weight_count = pd.get_int(1, 0);
  direction_mode = pd.get_int(2, 0);
  int8_weights = pd.get_int(8, 0);
  if (direction_mode < 0 || direction_mode > 2)
    return -1;
  return 0;
}

namespace {

// (1 / scale) x q row by row; a zero scale zeroes its row instead of giving
// infinities and NaN.
Tensor DequantizeRows(const Tensor& q8, const Tensor& scales, int w, int rows, int D) {
  Tensor out;
  out.create_3d(w, rows, D, 4u, nullptr);
  if (out.empty())
    return out;
  for (int d = 0; d < D; d++) {
    // Scales hold one row per direction, so the step is scales.w (3H), while the weights of
    // direction d are reached through their channel pointer.
    const float* s = scales.ptr<const float>() + static_cast<size_t>(d) * scales.w;
    for (int j = 0; j < rows; j++) {
      const float b = s[j] == 0.f ? 0.f : 1.f / s[j];
      const int8_t* src = q8.channel_ptr<const int8_t>(d) + static_cast<size_t>(j) * w;
      float* dst = out.channel_ptr<float>(d) + static_cast<size_t>(j) * w;
      for (int i = 0; i < w; i++)
        dst[i] = b * static_cast<float>(src[i]);
    }
  }
  return out;
}

}  // namespace

// Reads the blobs in file order: input weights, biases, recurrent weights, then the two scale
// blobs for 8-bit weights. Reordering the loads would give blobs the wrong contents.
int GRU::load_model(const ModelBin& mb) {
  const int H = output_size, I = input_size(), D = direction_count();
  if (H <= 0 || I <= 0)
    return -100;
  const size_t weight_elemsize = int8_weights ? 1u : 4u;
  input_weights = mb.load_3d(I, 3 * H, D, 0);
  if (input_weights.empty())
    return -100;
  if (input_weights.elemsize != weight_elemsize)
    return -1;
  // Biases stay 4-byte floats even when the weights are 8-bit.
  biases = mb.load_3d(H, 4, D, 0);
  if (biases.empty())
    return -100;
  if (biases.elemsize != 4u)
    return -1;
  recurrent_weights = mb.load_3d(H, 3 * H, D, 0);
  if (recurrent_weights.empty())
    return -100;
  if (recurrent_weights.elemsize != weight_elemsize)
    return -1;
  if (!int8_weights)
    return 0;

  input_weight_scales = mb.load_2d(3 * H, D, 1);
  if (input_weight_scales.empty())
    return -100;
  recurrent_weight_scales = mb.load_2d(3 * H, D, 1);
  if (recurrent_weight_scales.empty())
    return -100;
  // Both conversions finish before either member is replaced. If one fails, the members keep their
  // 8-bit data and forward refuses them by element size.
  Tensor x = DequantizeRows(input_weights, input_weight_scales, I, 3 * H, D);
  Tensor h = DequantizeRows(recurrent_weights, recurrent_weight_scales, H, 3 * H, D);
  if (x.empty() || h.empty())
    return -100;
  input_weights = x;
  recurrent_weights = h;
  return 0;
}

// Each time step has two phases: first the update gate and candidate of every unit go to scratch,
// then the state is advanced. The state left after the last step stays in hidden_state for the
// caller.
int gru_direction_pass(const Tensor& input, Tensor& output, int reverse,
                       const float* wx, const float* b, const float* wh,
                       float* hidden_state, const Option& opt) {
  const int S = input.w, T = input.h, H = output.w;
  Tensor gate_buffer;
  gate_buffer.create_2d(2, H, 4u, opt.workspace_allocator);
  if (gate_buffer.empty())
    return -100;
  float* g = gate_buffer.ptr<float>();
  for (int t = 0; t < T; t++) {
    // The reverse pass reads the last row first and writes its result to that same row, so outputs
    // stay aligned with inputs: with T 5, step 0 uses row 4.
    const int s = reverse ? T - 1 - t : t;
    const float* x = input.ptr<const float>() + static_cast<size_t>(s) * S;
    // hidden_state must not change in this loop, because every unit reads all H values of the
    // previous step.
    for (int q = 0; q < H; q++) {
      const float* xr = wx + static_cast<size_t>(q) * S;
      const float* xu = wx + static_cast<size_t>(H + q) * S;
      const float* xn = wx + static_cast<size_t>(2 * H + q) * S;
      const float* hr = wh + static_cast<size_t>(q) * H;
      const float* hu = wh + static_cast<size_t>(H + q) * H;
      const float* hn = wh + static_cast<size_t>(2 * H + q) * H;
      float r = b[q], u = b[H + q];
      for (int i = 0; i < S; i++) {
        r = r + xr[i] * x[i];
        u = u + xu[i] * x[i];
      }
      for (int i = 0; i < H; i++) {
        r = r + hr[i] * hidden_state[i];
        u = u + hu[i] * hidden_state[i];
      }
      const float R = 1.f / (expf(-r) + 1.f);
      const float U = 1.f / (expf(-u) + 1.f);
      // The reset gate scales the recurrent sum together with its own bias (row 3). The input-side
      // bias (row 2) and the input terms are added afterwards and are not gated.
      float n = b[3 * H + q];
      for (int i = 0; i < H; i++)
        n = n + hn[i] * hidden_state[i];
      n = R * n + b[2 * H + q];
      for (int i = 0; i < S; i++)
        n = n + xn[i] * x[i];
      g[2 * q] = U;
      g[2 * q + 1] = tanhf(n);
    }
    float* o = output.ptr<float>() + static_cast<size_t>(s) * H;
    for (int q = 0; q < H; q++) {
      const float U = g[2 * q], N = g[2 * q + 1];
      // U is the share of the old state that is kept: U 0.75, N 1 and an old value of 0 give 0.25.
      const float v = (1.f - U) * N + U * hidden_state[q];
      hidden_state[q] = v;
      o[q] = v;
    }
  }
  return 0;
}

namespace {

// A GRU carries one state of H floats, the states[0] that the callbacks below pass on.
RecurrentRun Run(const GRU& l) {
  return {l.input_size(), l.output_size, l.direction_mode, 1, {l.output_size, 0}, 4u,
          StateStorage::kFloat32};
}

}  // namespace

int GRU::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                 const Option& opt) const {
  // The kernel reads weights as floats, so empty or still 8-bit recurrent weights stop here.
  if (recurrent_weights.empty() || recurrent_weights.elemsize != 4u)
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return gru_direction_pass(in, out, reverse, input_weights.channel_ptr<const float>(d),
                              biases.channel_ptr<const float>(d),
                              recurrent_weights.channel_ptr<const float>(d),
                              states[0].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blobs, top_blobs, opt, true, pass);
}

// Same kernel and weight check as the vector overload, but with no place for an initial state or a
// final state output.
int GRU::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
  if (recurrent_weights.empty() || recurrent_weights.elemsize != 4u)
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return gru_direction_pass(in, out, reverse, input_weights.channel_ptr<const float>(d),
                              biases.channel_ptr<const float>(d),
                              recurrent_weights.channel_ptr<const float>(d),
                              states[0].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blob, top_blob, opt, pass);
}

}  // namespace qvex
