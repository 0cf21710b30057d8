// The half-precision arithmetic kernels of the recurrent layers: code built
// with half-precision vector arithmetic exists only in arm64 builds
// (gru_arm_fp16.cc, lstm_arm_fp16.cc and rnn_arm_fp16.cc, compiled for armv8.2-a+fp16); elsewhere the table is
// null and the layers keep their half-precision sums in single precision.
//
//   const qvex::RecurrentHalfKernels* k = qvex::recurrent_half_kernels();
//   if (k && qvex::cpu_support_arm_fp16()) k->gru_pass(...);
//
// Calling a kernel on a processor without half arithmetic is an illegal
// instruction. Kernels take pointers and counts and never fail.
#ifndef QVEX_LAYER_ARM_RECURRENT_FP16_H_
#define QVEX_LAYER_ARM_RECURRENT_FP16_H_

#include <stddef.h>
#include <stdint.h>

namespace qvex {

// One GRU direction over |T| rows of |S| halves (GRUArm's packed layout,
// rows of |wx_w| and |wh_w| halves, 4H bias halves); |hidden| holds H
// single-precision values, read and updated; |hidden_half| (H halves) and
// |gate_buffer| (8 x (H / 4 + H % 4) floats) are scratch. Block sums in
// half-precision fused multiply-add (the state narrowed before each use),
// the units past the last block in half precision rounded after every
// term; activations, update and state in single precision; outputs rounded
// to nearest even.
struct GruHalfPass {
  const uint16_t* input;
  uint16_t* output;
  int T, S, H;
  int reverse;
  const uint16_t* wx;
  size_t wx_w;
  const uint16_t* bias;
  const uint16_t* wh;
  size_t wh_w;
  float* hidden;
  uint16_t* hidden_half;
  float* gate_buffer;
};

// One RNN direction over RNNArm's half-arithmetic layout: rows of |wx_w|
// and |wh_w| halves, blocks of eight units (eight halves per input), then
// one block of four when N mod 8 >= 4, then single units at the row start;
// N bias halves. |hidden| (N floats) is read and updated; |hidden_half| (N
// halves) and |gate_buffer| (N floats) are scratch. Block sums in
// half-precision fused multiply-add, single units rounded to half after
// every term; tanh and the state in single precision; outputs rounded to
// nearest even.
struct RnnHalfPass {
  const uint16_t* input;
  uint16_t* output;
  int T, I, N;
  int reverse;
  const uint16_t* wx;
  size_t wx_w;
  const uint16_t* bias;
  const uint16_t* wh;
  size_t wh_w;
  float* hidden;
  uint16_t* hidden_half;
  float* gate_buffer;
};

// One LSTM direction over LSTMArm's half-arithmetic layout: rows of
// |wx_w| and |wh_w| halves, a pair of units per row (eight halves per
// input: four gates of unit 2p, then of 2p + 1), the last unit of an odd C
// alone (four halves per input); 4C bias halves. |hidden| (N floats) and
// |cell| (C floats) are read and updated; |projection| (N rows of C
// floats) is null when N == C. |hidden_half| (N halves), |gate_buffer| (4C
// halves) and |cell_output| (C floats) are scratch. Gate sums in half-
// precision fused multiply-add; cell update, projection and states in
// single precision; outputs rounded to nearest even.
struct LstmHalfPass {
  const uint16_t* input;
  uint16_t* output;
  int T, I, N, C;
  int reverse;
  const uint16_t* wx;
  size_t wx_w;
  const uint16_t* bias;
  const uint16_t* wh;
  size_t wh_w;
  const float* projection;
  float* hidden;
  float* cell;
  uint16_t* hidden_half;
  uint16_t* gate_buffer;
  float* cell_output;
};

struct RecurrentHalfKernels {
  void (*gru_pass)(const GruHalfPass& p);
  void (*rnn_pass)(const RnnHalfPass& p);
  void (*lstm_pass)(const LstmHalfPass& p);
};

// The kernels themselves (arm64 builds only).
void gru_direction_pass_fp16_arithmetic(const GruHalfPass& p);
void rnn_direction_pass_fp16_arithmetic(const RnnHalfPass& p);
void lstm_pass_fp16_arithmetic(const LstmHalfPass& p);

// Null in builds without half-precision arithmetic.
const RecurrentHalfKernels* recurrent_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_RECURRENT_FP16_H_
