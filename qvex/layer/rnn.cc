/*
 * Runs a tanh recurrence over the rows of a sequence. Loading the parameters must come first,
 * because the weight shapes are derived from them. Both forward methods only check that weights
 * exist and wrap rnn_direction_pass in a callback; recurrent_forward receives that callback with
 * the layer's sizes, and each call of it handles one direction with that direction's weight
 * channel and running state.
 */
#include "qvex/layer/rnn.h"

#include <math.h>

#include "qvex/layer/recurrent.h"

namespace qvex {

RNN::RNN() : output_size(0), input_weight_count(0), direction_mode(0) {
  one_blob_only = false;
  support_inplace = false;
}

int RNN::direction_count() const { return recurrent_direction_count(direction_mode); }

int RNN::input_size() const {
  // The input width is not a parameter but follows from the weight count: 24 weights, 2 directions
  // and 4 outputs give 24 / 2 / 4 = 3.
  return recurrent_div(recurrent_div(input_weight_count, direction_count()), output_size);
}

int RNN::load_param(const ParamDict& pd) {
  output_size = pd.get_int(0, 0);
  input_weight_count = pd.get_int(1, 0);
  direction_mode = pd.get_int(2, 0);
  if (direction_mode < 0 || direction_mode > 2)
    return -1;
  return 0;
}

int RNN::load_model(const ModelBin& mb) {
  const int N = output_size, I = input_size(), D = direction_count();
  if (N <= 0 || I <= 0)
    return -100;
  // The blobs are read in this order, which the model data must follow. Channel d of each tensor
  // belongs to direction d.
  Tensor* fields[3] = {&input_weights, &biases, &recurrent_weights};
  const int shapes[3][2] = {{I, N}, {N, 1}, {N, N}};
  for (int k = 0; k < 3; k++) {
    *fields[k] = mb.load_3d(shapes[k][0], shapes[k][1], D, 0);
    if (fields[k]->empty())
      return -100;
    // An 8-bit blob cannot stand in for single-precision weights.
    if (fields[k]->elemsize != 4u)
      return -1;
  }
  return 0;
}

int rnn_direction_pass(const Tensor& input, Tensor& output, int reverse,
                       const float* wx, const float* b, const float* wh,
                       float* hidden_state, const Option& opt) {
  const int T = input.h, I = input.w, N = output.w;
  Tensor scratch;
  scratch.create_1d(N, 4u, opt.workspace_allocator);
  if (scratch.empty())
    return -100;
  float* act = scratch.ptr<float>();
  for (int t = 0; t < T; t++) {
    // A reverse pass over 3 rows visits 2, 1, 0 and writes each result to the row it read, so
    // output rows stay aligned with input rows.
    const int r = reverse ? T - 1 - t : t;
    const float* x = input.ptr<const float>() + static_cast<size_t>(r) * I;
    for (int q = 0; q < N; q++) {
      const float* w = wx + static_cast<size_t>(q) * I;
      const float* u = wh + static_cast<size_t>(q) * N;
      float s = b[q];
      for (int i = 0; i < I; i++)
        s = s + w[i] * x[i];
      for (int j = 0; j < N; j++)
        s = s + u[j] * hidden_state[j];
      // The new value waits in act because later units of this step still read the previous
      // hidden_state; storing it there directly would mix two time steps.
      act[q] = tanhf(s);
    }
    float* o = output.ptr<float>() + static_cast<size_t>(r) * N;
    for (int q = 0; q < N; q++) {
      // After the last step the caller's buffer holds the final state; for a reverse pass that is
      // the value written to row 0.
      hidden_state[q] = act[q];
      o[q] = act[q];
    }
  }
  return 0;
}

namespace {

RecurrentRun Run(const RNN& l) {
  return {l.input_size(), l.output_size, l.direction_mode, 1, {l.output_size, 0}, 4u,
          StateStorage::kFloat32};
}

}  // namespace

int RNN::forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
                 const Option& opt) const {
  // These weights are loaded last, so on a fresh layer this also catches a load that stopped at an
  // earlier blob.
  if (recurrent_weights.empty())
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return rnn_direction_pass(in, out, reverse, input_weights.channel_ptr<const float>(d),
                              biases.channel_ptr<const float>(d),
                              recurrent_weights.channel_ptr<const float>(d),
                              states[0].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blobs, top_blobs, opt, true, pass);
}

int RNN::forward(const Tensor& bottom_blob, Tensor& top_blob, const Option& opt) const {
  if (recurrent_weights.empty())
    return -100;
  auto pass = [&](const Tensor& in, Tensor& out, int reverse, int d, Tensor* states) {
    return rnn_direction_pass(in, out, reverse, input_weights.channel_ptr<const float>(d),
                              biases.channel_ptr<const float>(d),
                              recurrent_weights.channel_ptr<const float>(d),
                              states[0].ptr<float>(), opt);
  };
  return recurrent_forward(Run(*this), bottom_blob, top_blob, opt, pass);
}

}  // namespace qvex
