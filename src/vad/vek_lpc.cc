#include "src/vad/vek_lpc.h"

namespace {

// Lag k as four partial sums, lane l taking the products j = l mod 4, the
// tail in lane 0; |from| blocks of four are already summed into |s|.
double FinishLag(const double* x, int n, int k, int from, double* s) {
  const int count = n - k;
  int j = from;
  for (; j + 4 <= count; j += 4)
    for (int l = 0; l < 4; ++l)
      s[l] += x[j + l] * x[j + l + k];
  for (; j < count; ++j)
    s[0] += x[j] * x[j + k];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

void VekLpc_AutoCorr(double* r, const double* x, int n, int order) {
  int k = 0;
  // Two lags at a time share the loads, and their four chains of vector
  // additions overlap; each lag keeps its own order of additions.
  for (; k + 1 <= order; k += 2) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    const double* y = x + k;
    const double* z = x + k + 1;
    const int shared = n - k - 1;  // the second lag's count
    int j = 0;
    for (; j + 4 <= shared; j += 4) {
      for (int l = 0; l < 4; ++l) {
        s[l] += x[j + l] * y[j + l];
        t[l] += x[j + l] * z[j + l];
      }
    }
    r[k] = FinishLag(x, n, k, j, s);
    r[k + 1] = FinishLag(x, n, k + 1, j, t);
  }
  for (; k <= order; ++k) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    r[k] = FinishLag(x, n, k, 0, s);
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
