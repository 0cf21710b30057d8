// Real FFT of the voice activity features: Ooura's packed real transform in
// single precision, with tables the caller owns.
//
//   intptr_t ip[256] = {0};  // zero: no table built yet
//   float w[256];
//   float a[512] = {1.0f};   // an impulse
//   VekRdft_Transform(512, 1, a, ip, w);  // a[0] = a[1] = 1, a[2k] = 1
//
// Forward layout (sign >= 0), R[k] = sum a[j] cos(2 pi jk / n) and
// I[k] = sum a[j] sin(2 pi jk / n): a[0] = R[0], a[1] = R[n / 2],
// a[2k] = R[k], a[2k + 1] = I[k] for 0 < k < n / 2. Unscaled. A negative
// sign takes that packing back to n / 2 times the signal (scale by 2 / n).
//
// n is a power of two, at least 4. |ip| holds 2 + sqrt(n / 2) words (the
// twiddle size, the cosine size, then the bit-reversal offsets); |w| holds
// n / 2 floats (twiddles, then the cosine table of the real step). Tables
// are built when n is larger than the one they were built for, or after
// ip[0] and ip[1] are zeroed.
//
// Threads: reentrant; one work area and table per caller.
#ifndef SRC_VAD_VEK_RDFT_H_
#define SRC_VAD_VEK_RDFT_H_

#include <stdint.h>

void VekRdft_Transform(int n, int sign, float* a, intptr_t* ip, float* w);
// The forward transform (sign 1) of a signal whose floats from |length| on
// are zero: the first butterfly stages, which then only copy points, are
// replaced by the copies. The values equal VekRdft_Transform's, though a
// zero may differ in sign; |ip|'s bit-reversal offsets are not written.
void VekRdft_ForwardShort(int n, int length, float* a, intptr_t* ip,
                          float* w);

// Puts the n / 2 complex pairs of |a| into bit-reversed order, writing the
// offsets it uses into |ip| (ip + 2 of the work area).
void VekRdft_BitReverse(int n, intptr_t* ip, float* a);
// Complex FFT of n / 2 points held as n floats in bit-reversed order, with
// the positive exponent; result in natural order.
void VekRdft_ComplexForward(int n, float* a, const float* w);
// The same with the negative exponent.
void VekRdft_ComplexBackward(int n, float* a, const float* w);
// Radix-4 butterflies over blocks of 4 complex points (the first stage).
void VekRdft_FirstStage(int n, float* a, const float* w, int sign);
// Radix-4 butterflies that join four transforms of |l| floats into one of
// 4 l floats.
void VekRdft_MiddleStage(int n, int l, float* a, const float* w, int sign);

#endif  // SRC_VAD_VEK_RDFT_H_
