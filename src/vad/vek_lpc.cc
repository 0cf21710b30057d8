#include "src/vad/vek_lpc.h"

void VekLpc_AutoCorr(double* r, const double* x, int n, int order) {
  for (int k = 0; k <= order; ++k) {
    // Four partial sums let the products run in parallel.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const int count = n - k;
    int j = 0;
    for (; j + 4 <= count; j += 4) {
      s0 += x[j] * x[j + k];
      s1 += x[j + 1] * x[j + 1 + k];
      s2 += x[j + 2] * x[j + 2 + k];
      s3 += x[j + 3] * x[j + 3 + k];
    }
    for (; j < count; ++j)
      s0 += x[j] * x[j + k];
    r[k] = (s0 + s1) + (s2 + s3);
  }
}

double VekLpc_LevinsonDurbin(double* a, double* k, const double* r,
                             int order) {
  a[0] = 1.0;
  if (r[0] < 1e-10) {
    for (int i = 1; i <= order; ++i)
      a[i] = 0.0;
    for (int i = 0; i < order; ++i)
      k[i] = 0.0;
    return 0.0;
  }
  a[1] = k[0] = -r[1] / r[0];
  double e = r[0] + r[1] * k[0];
  for (int m = 1; m < order; ++m) {
    double s = r[m + 1];
    for (int i = 0; i < m; ++i)
      s += a[i + 1] * r[m - i];
    k[m] = -s / e;
    e += k[m] * s;
    for (int i = 0; i < (m + 1) / 2; ++i) {
      const double lo = a[i + 1];
      const double hi = a[m - i];
      a[i + 1] = lo + k[m] * hi;
      a[m - i] = hi + k[m] * lo;
    }
    a[m + 1] = k[m];
  }
  return e;
}
