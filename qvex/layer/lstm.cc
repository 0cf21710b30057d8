/*
 * Runs the recurrence row by row, computing four gate sums per unit and folding them into a cell
 * state and a hidden state. Parameters must be loaded before weights, since the weight shapes are
 * derived from them. Both forward methods bind one direction's weights into a pass and leave the
 * sequencing of directions and states to recurrent_forward, which receives that pass as a callback
 * to lstm_pass.
 */
#include "qvex/layer/lstm.h"

#include <math.h>

#include "qvex/layer/recurrent.h"

namespace qvex {

LSTM::LSTM()
    : output_size(0), input_weight_count(0), direction_mode(0), cell_size(0) {
  one_blob_only = false;
  support_inplace = false;
}

int LSTM::direction_count() const { return recurrent_direction_count(direction_mode); }

// Solves count = I * 4H * D for I. With a count of 1600, two directions and H = 20, the steps are
// 1600 / 2 = 800, 800 / 20 = 40 and 40 / 4 = 10.
int LSTM::input_size() const {
  return recurrent_div(
      recurrent_div(recurrent_div(input_weight_count, direction_count()), cell_size), 4);
}

int LSTM::load_param(const ParamDict& pd) {
  output_size = pd.get_int(0, 0);
  input_weight_count = pd.get_int(1, 0);
  direction_mode = pd.get_int(2, 0);
  cell_size = pd.get_int(3, output_size);
  if (direction_mode < 0 || direction_mode > 2)
    return -1;
  return 0;
}

int LSTM::load_model(const ModelBin& mb) {
  const int P = output_size, H = cell_size, I = input_size(), D = direction_count();
  if (P <= 0 || H <= 0 || I <= 0)
    return -100;
  Tensor* fields[4] = {&input_weights, &gate_bias, &recurrent_weights, &projection_weights};
  const int shapes[4][2] = {{I, 4 * H}, {H, 4}, {P, 4 * H}, {H, P}};
  // The blobs are read in this order. The projection is requested only when P and H differ; asking
  // for it otherwise would consume a blob that belongs to something else.
  for (int k = 0; k < (P != H ? 4 : 3); k++) {
    *fields[k] = mb.load_3d(shapes[k][0], shapes[k][1], D, 0);
    if (fields[k]->empty())
      return -100;
    // An 8-bit blob cannot stand in for single-precision weights.
    if (fields[k]->elemsize != 4u)
      return -1;
  }
  return 0;
}

// The new cell value is stored before the output is formed, so the output sees the updated cell.
// With four zero sums and a cell of 1, i, f and o are 0.5 and g is 0: the cell becomes 0.5 and the
// result is 0.5 * tanh(0.5), about 0.231.
float lstm_unit_update(const float* s, float* c) {
  const float i = 1.f / (expf(-s[0]) + 1.f);
  const float f = 1.f / (expf(-s[1]) + 1.f);
  const float o = 1.f / (expf(-s[2]) + 1.f);
  const float g = tanhf(s[3]);
  *c = i * g + f * *c;
  return o * tanhf(*c);
}

int lstm_pass(const Tensor& input, Tensor& output, int reverse, const LstmWeights& w,
              int cell_size, float* hidden_state, float* cell_state,
              const Option& opt) {
  const int T = input.h, I = input.w, P = output.w, H = cell_size;
  Tensor gate_buffer, cell_output;
  gate_buffer.create_2d(4, H, 4u, opt.workspace_allocator);
  if (gate_buffer.empty())
    return -100;
  // With a projection, each hidden value needs all H cell outputs, so these are collected first.
  if (w.projection) {
    cell_output.create_1d(H, 4u, opt.workspace_allocator);
    if (cell_output.empty())
      return -100;
  }
  float* g = gate_buffer.ptr<float>();
  for (int t = 0; t < T; t++) {
    // A reverse pass reads the last row first but writes its result at the same row s, which keeps
    // outputs aligned with inputs.
    const int s = reverse ? T - 1 - t : t;
    const float* x = input.ptr<const float>() + static_cast<size_t>(s) * I;
    float* out = output.ptr<float>() + static_cast<size_t>(s) * P;
    // All gate sums are finished before any unit is updated. They read the previous step's hidden
    // state, which the next loop overwrites.
    for (int q = 0; q < H; q++) {
      for (int k = 0; k < 4; k++) {
        // Weight rows are grouped by gate, then unit: with H = 20, gate 2 of unit 3 uses row 43.
        // The buffer is ordered the other way, so that a unit's four sums lie together for
        // lstm_unit_update.
        const size_t row = static_cast<size_t>(k) * H + q;
        const float* wx = w.wx + row * I;
        const float* wh = w.wh + row * P;
        float sum = w.bias[static_cast<size_t>(k) * H + q];
        for (int i = 0; i < I; i++)
          sum = sum + x[i] * wx[i];
        for (int j = 0; j < P; j++)
          sum = sum + hidden_state[j] * wh[j];
        g[4 * q + k] = sum;
      }
    }
    for (int q = 0; q < H; q++) {
      const float y = lstm_unit_update(g + 4 * q, cell_state + q);
      if (w.projection) {
        cell_output.ptr<float>()[q] = y;
      } else {
        hidden_state[q] = y;
        out[q] = y;
      }
    }
    if (w.projection) {
      const float* r = cell_output.ptr<const float>();
      for (int j = 0; j < P; j++) {
        const float* pw = w.projection + static_cast<size_t>(j) * H;
        float v = 0.f;
        for (int q = 0; q < H; q++)
          v = v + r[q] * pw[q];
        hidden_state[j] = v;
        out[j] = v;
      }
    }
  }
  return 0;
}

namespace {

// The state sizes are listed as hidden, then cell, the order in which the passes read states[0]
// and states[1].
RecurrentRun Run(const LSTM& l) {
  return {l.input_size(), l.output_size, l.direction_mode, 2,
          {l.output_size, l.cell_size}, 4u, StateStorage::kFloat32};
}

}  // namespace

int LSTM::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                  const Option& opt) const {
  // Empty recurrent weights mean that load_model has not got this far, so the layer cannot run.
  if (recurrent_weights.empty())
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    const LstmWeights w = {
        input_weights.channel_ptr<const float>(d), gate_bias.channel_ptr<const float>(d),
        recurrent_weights.channel_ptr<const float>(d),
        output_size != cell_size ? projection_weights.channel_ptr<const float>(d) : nullptr};
    return lstm_pass(in, out, reverse, w, cell_size, states[0].ptr<float>(),
                     states[1].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blobs, top_blobs, opt, true, pass);
}

int LSTM::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
  if (recurrent_weights.empty())
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    const LstmWeights w = {
        input_weights.channel_ptr<const float>(d), gate_bias.channel_ptr<const float>(d),
        recurrent_weights.channel_ptr<const float>(d),
        output_size != cell_size ? projection_weights.channel_ptr<const float>(d) : nullptr};
    return lstm_pass(in, out, reverse, w, cell_size, states[0].ptr<float>(),
                     states[1].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blob, top_blob, opt, pass);
}

}  // namespace qvex
