// What the recurrent layers (RNN, LSTM, GRU and their optimised classes)
// share: the derived sizes, the checks of what a model file and a graph hand
// them, and the forward driver that allocates states and outputs, runs one
// direction pass per direction and interleaves two directions.
//
//   RecurrentRun run = {input_size, output_size, direction_mode, 1,
//                       {output_size, 0}, 4u, StateStorage::kFloat32};
//   return recurrent_forward(run, bottoms, tops, opt, false,
//       [&](const Tensor& in, Tensor& out, int reverse, int dir, Tensor* st) {
//         return my_pass(in, out, reverse, dir, st[0], opt);
//       });
//
// Sequence: input 0 has one row of input_size values per time step; output
// 0 one row of output_size x direction_count values per step (forward pass
// first, then the reverse pass, both for the same input row). States are
// single precision inside a call; the storage decides how state blobs come
// in and go out. Everything runs on the caller's thread.
#ifndef QVEX_LAYER_RECURRENT_H_
#define QVEX_LAYER_RECURRENT_H_

#include <stddef.h>
#include <string.h>

#include <vector>

#include "qvex/layer.h"

namespace qvex {

inline int recurrent_direction_count(int direction_mode) {
  return direction_mode == 2 ? 2 : 1;
}

// a / b truncated, 0 for a zero b.
inline int recurrent_div(int a, int b) { return b == 0 ? 0 : a / b; }

// How state blobs cross a forward call: single-precision clones; bfloat16
// or half-precision blobs widened on the way in and narrowed on the way out;
// half precision in and the single-precision state itself out.
enum class StateStorage { kFloat32, kBfloat16, kFloat16, kFloat16InFloat32Out };

struct RecurrentRun {
  int input_size;
  int output_size;
  int direction_mode;  // 0, 1 or 2 (load_param refuses others)
  int state_count;     // 1 (hidden) or 2 (hidden, cell)
  int state_width[2];  // values per direction of each state
  size_t elemsize;     // bytes per value of input 0 and output 0: 4 or 2
  StateStorage storage;
};

// A 2-D single-row header over row |r| of |t| (no reference of its own).
inline Tensor recurrent_row(const Tensor& t, int r) {
  return Tensor::create_external(
      static_cast<unsigned char*>(t.data) + static_cast<size_t>(r) * t.w * t.elemsize,
      2, t.w, 1, 1, 1, t.elemsize, 1);
}

// Converts a tensor of elempack 1 between single precision (type 1), half
// precision (2, the Cast layer's rules) and bfloat16 (4, by truncation)
// into storage from the option's blob_allocator; |dst| is empty on failure.
void recurrent_cast_state(int from_type, int to_type, const Tensor& src,
                          Tensor& dst, const Option& opt);

// 0 when |in| is a sequence of |input_size| values per row in |elemsize|
// bytes each, else -1.
inline int recurrent_check_sequence(const Tensor& in, int input_size,
                                    size_t elemsize) {
  if (in.dims < 1 || in.dims > 2 || in.elempack != 1 || in.elemsize != elemsize ||
      in.w != input_size)
    return -1;
  return 0;
}

// Runs the passes. |pass|(in, out, reverse, direction, states) computes one
// direction over every row of |in| into |out| (w output_size), updating
// |states|[0 .. state_count) in place; it returns 0 or a failure code.
// |blob_vector| selects the form with optional state blobs.
template <typename Pass>
int recurrent_forward(const RecurrentRun& run, const std::vector<Tensor>& bottoms,
                      std::vector<Tensor>& tops, const Option& opt,
                      bool blob_vector, Pass pass) {
  if (bottoms.empty() || tops.empty())
    return -1;
  const Tensor& in = bottoms[0];
  if (recurrent_check_sequence(in, run.input_size, run.elemsize) != 0)
    return -1;
  const int D = recurrent_direction_count(run.direction_mode);
  const int N = run.output_size;
  const int T = in.h;
  const size_t state_count = static_cast<size_t>(run.state_count);
  const bool states_in = blob_vector && bottoms.size() == state_count + 1;
  const bool states_out = blob_vector && tops.size() == state_count + 1;
  const size_t state_in_elemsize = run.storage == StateStorage::kFloat32 ? 4u : 2u;
  if (states_in) {
    for (size_t k = 0; k < state_count; k++) {
      const Tensor& s = bottoms[k + 1];
      if (s.dims < 1 || s.dims > 2 || s.elempack != 1 ||
          s.elemsize != state_in_elemsize || s.w < run.state_width[k] || s.h < D)
        return -1;
    }
  }

  Allocator* state_allocator = states_out ? opt.blob_allocator : opt.workspace_allocator;
  Option state_opt = opt;
  state_opt.blob_allocator = state_allocator;
  Tensor states[2];
  for (size_t k = 0; k < state_count; k++) {
    if (states_in) {
      if (run.storage == StateStorage::kFloat32)
        states[k] = bottoms[k + 1].clone(state_allocator);
      else
        recurrent_cast_state(run.storage == StateStorage::kBfloat16 ? 4 : 2, 1,
                             bottoms[k + 1], states[k], state_opt);
      if (states[k].empty() || states[k].elemsize != 4u)
        return -100;
    } else {
      if (blob_vector)
        states[k].create_2d(run.state_width[k], D, 4u, state_allocator);
      else
        states[k].create_1d(run.state_width[k], 4u, opt.workspace_allocator);
      if (states[k].empty())
        return -100;
      memset(states[k].data, 0, states[k].total() * 4u);
    }
  }

  Tensor& out = tops[0];
  out.create_2d(N * D, T, run.elemsize, opt.blob_allocator);
  if (out.empty())
    return -100;

  if (D == 1) {
    const int ret = pass(in, out, run.direction_mode, 0, states);
    if (ret != 0)
      return ret;
  } else {
    Tensor forward_out, reverse_out;
    forward_out.create_2d(N, T, run.elemsize, opt.workspace_allocator);
    if (forward_out.empty())
      return -100;
    reverse_out.create_2d(N, T, run.elemsize, opt.workspace_allocator);
    if (reverse_out.empty())
      return -100;
    Tensor rows[2];
    for (int dir = 0; dir < 2; dir++) {
      if (blob_vector) {
        for (size_t k = 0; k < state_count; k++)
          rows[k] = recurrent_row(states[k], dir);
      } else {
        // The single-blob form starts every direction from zeros.
        for (size_t k = 0; k < state_count; k++) {
          if (dir == 1)
            memset(states[k].data, 0, states[k].total() * 4u);
          rows[k] = states[k];
        }
      }
      const int ret = pass(in, dir == 0 ? forward_out : reverse_out, dir, dir, rows);
      if (ret != 0)
        return ret;
    }
    const size_t half_row = static_cast<size_t>(N) * run.elemsize;
    for (int t = 0; t < T; t++) {
      unsigned char* o = out.ptr<unsigned char>() + 2 * half_row * t;
      memcpy(o, forward_out.ptr<unsigned char>() + half_row * t, half_row);
      memcpy(o + half_row, reverse_out.ptr<unsigned char>() + half_row * t, half_row);
    }
  }

  if (states_out) {
    for (size_t k = 0; k < state_count; k++) {
      if (run.storage == StateStorage::kFloat32 ||
          run.storage == StateStorage::kFloat16InFloat32Out) {
        tops[k + 1] = states[k];
        continue;
      }
      tops[k + 1].release();
      recurrent_cast_state(1, run.storage == StateStorage::kBfloat16 ? 4 : 2,
                           states[k], tops[k + 1], opt);
      if (tops[k + 1].empty())
        return -100;
    }
  }
  return 0;
}

// The single-blob form: zero states, none returned.
template <typename Pass>
int recurrent_forward(const RecurrentRun& run, const Tensor& in, Tensor& out,
                      const Option& opt, Pass pass) {
  std::vector<Tensor> bottoms(1, in);
  std::vector<Tensor> tops(1);
  const int ret = recurrent_forward(run, bottoms, tops, opt, false, pass);
  out = tops[0];
  return ret;
}

}  // namespace qvex

#endif  // QVEX_LAYER_RECURRENT_H_
