// Linear prediction helpers of the classic voice detector's features and
// pitch analysis: autocorrelation and the Levinson-Durbin recursion, in
// double. Reentrant.
//
//   double r[3], a[3], k[2];
//   VekLpc_AutoCorr(r, x, 240, 2);
//   VekLpc_LevinsonDurbin(a, k, r, 2);  // a[0] = 1, a[1], a[2]
#ifndef SRC_VAD_VEK_LPC_H_
#define SRC_VAD_VEK_LPC_H_

// r[k] = sum over j < n - k of x[j] x[j + k], for k = 0 .. order.
void VekLpc_AutoCorr(double* r, const double* x, int n, int order);
// Prediction polynomial a[0 .. order] (a[0] = 1) and reflection coefficients
// k[0 .. order - 1] of the autocorrelation r; all zero (but a[0]) when
// r[0] < 1e-10. Returns the final prediction error energy.
double VekLpc_LevinsonDurbin(double* a, double* k, const double* r,
                             int order);
// Three independent recursions (a[q], k[q] from r[q]) in lockstep, each
// with the arithmetic of VekLpc_LevinsonDurbin: the chains of one overlap
// the others'. Order at most 24.
void VekLpc_LevinsonDurbin3(double* const* a, double* const* k,
                            const double* const* r, int order);

#endif  // SRC_VAD_VEK_LPC_H_
