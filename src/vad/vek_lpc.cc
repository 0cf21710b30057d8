#include "src/vad/vek_lpc.h"

#include "src/common/vek_lanes.h"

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

// Lags k to k + 2 kPairs - 1 together: for each of the four partial sums
// a register holds two neighbouring lags, so that one load of x serves
// them all and the chains of additions overlap. Each lag keeps its own
// order of additions.
template <int kPairs>
void LagGroup(const double* x, int n, int k, double* r) {
  constexpr int kLags = 2 * kPairs;
  VekPair acc[4][kPairs] = {};
  const int blocks = (n - k - (kLags - 1)) / 4;  // of the last lag's count
  for (int b = 0; b < blocks; ++b) {
    const double* xb = x + 4 * b;
    for (int l = 0; l < 4; ++l) {
      const VekPair v = {xb[l], xb[l]};
      for (int p = 0; p < kPairs; ++p)
        acc[l][p] += v * VekLoadPair(xb + l + k + 2 * p);
    }
  }
  const int done = blocks > 0 ? 4 * blocks : 0;
  for (int q = 0; q < kLags; ++q) {
    double s[4];
    for (int l = 0; l < 4; ++l)
      s[l] = acc[l][q / 2][q % 2];
    r[k + q] = FinishLag(x, n, k + q, done, s);
  }
}

}  // namespace

void VekLpc_AutoCorr(double* r, const double* x, int n, int order) {
  int k = 0;
  for (; k + 3 <= order; k += 4)
    LagGroup<2>(x, n, k, r);
  for (; k + 1 <= order; k += 2)
    LagGroup<1>(x, n, k, r);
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

void VekLpc_LevinsonDurbin3(double* const* a, double* const* k,
                            const double* const* r, int order) {
  constexpr int kN = 3;
  if (!(r[0][0] >= 1e-10 && r[1][0] >= 1e-10 && r[2][0] >= 1e-10) ||
      order < 1 || order > 24) {
    for (int q = 0; q < kN; ++q)
      VekLpc_LevinsonDurbin(a[q], k[q], r[q], order);
    return;
  }
  double e[kN];
  for (int q = 0; q < kN; ++q) {
    a[q][0] = 1.0;
    a[q][1] = k[q][0] = -r[q][1] / r[q][0];
    e[q] = r[q][0] + r[q][1] * k[q][0];
  }
  for (int m = 1; m < order; ++m) {
    double s[kN];
    for (int q = 0; q < kN; ++q)
      s[q] = r[q][m + 1];
    for (int i = 0; i < m; ++i)
      for (int q = 0; q < kN; ++q)
        s[q] += a[q][i + 1] * r[q][m - i];
    for (int q = 0; q < kN; ++q) {
      k[q][m] = -s[q] / e[q];
      e[q] += k[q][m] * s[q];
    }
    for (int i = 0; i < (m + 1) / 2; ++i) {
      for (int q = 0; q < kN; ++q) {
        const double lo = a[q][i + 1];
        const double hi = a[q][m - i];
        a[q][i + 1] = lo + k[q][m] * hi;
        a[q][m - i] = hi + k[q][m] * lo;
      }
    }
    for (int q = 0; q < kN; ++q)
      a[q][m + 1] = k[q][m];
  }
}
