#include "src/vad/vek_rdft.h"

#include <math.h>
#include <string.h>

#include "src/common/vek_lanes.h"

namespace {

// Builds the twiddle table: the n / 8 complex factors e^(i 2 pi q / (n / 2))
// of the first quadrant, in bit-reversed order.
void MakeTwiddles(int nw, intptr_t* ip, float* w) {
  ip[0] = nw;
  ip[1] = 1;
  if (nw <= 2)
    return;
  const int nwh = nw >> 1;
  const double delta = atan(1.0) / nwh;
  w[0] = 1.0f;
  w[1] = 0.0f;
  w[nwh] = static_cast<float>(cos(delta * nwh));
  w[nwh + 1] = w[nwh];
  if (nwh > 2) {
    for (int j = 2; j < nwh; j += 2) {
      const float x = static_cast<float>(cos(delta * j));
      const float y = static_cast<float>(sin(delta * j));
      w[j] = x;
      w[j + 1] = y;
      w[nw - j] = y;
      w[nw - j + 1] = x;
    }
    VekRdft_BitReverse(nw, ip + 2, w);
  }
}

// Builds the cosine table of the real step, halved.
void MakeCosines(int nc, intptr_t* ip, float* c) {
  ip[1] = nc;
  if (nc <= 1)
    return;
  const int nch = nc >> 1;
  const double delta = atan(1.0) / nch;
  c[0] = static_cast<float>(cos(delta * nch));
  c[nch] = 0.5f * c[0];
  for (int j = 1; j < nch; ++j) {
    c[j] = static_cast<float>(0.5 * cos(delta * j));
    c[nc - j] = static_cast<float>(0.5 * sin(delta * j));
  }
}

// Bit reversal of 0 .. 255 in 8 bits.
struct ReversedBytes {
  unsigned char v[256];
  constexpr ReversedBytes() : v() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        r |= ((i >> b) & 1) << (7 - b);
      v[i] = static_cast<unsigned char>(r);
    }
  }
};
constexpr ReversedBytes kReversedBytes;

int ReverseBits(int value, int bits) {
  if (bits <= 8)
    return kReversedBytes.v[value] >> (8 - bits);
  int r = 0;
  for (int b = 0; b < bits; ++b) {
    r = (r << 1) | (value & 1);
    value >>= 1;
  }
  return r;
}

// e^(sign i 2 pi t / points) for 0 <= t < points, from the quadrant table.
inline void Twiddle(int t, int points, const float* w, int sign, float* re,
                    float* im) {
  // |points| is a power of two, and so is |quarter|.
  const int quarter = points >= 4 ? points / 4 : 1;
  const int bits = __builtin_ctz(static_cast<unsigned>(quarter));
  const int quadrant = t >> bits;
  const int r = t & (quarter - 1);
  float c = 1.0f;
  float s = 0.0f;
  if (r != 0) {
    const int slot = ReverseBits(r, bits);
    c = w[2 * slot];
    s = w[2 * slot + 1];
  }
  // Multiplied by i once per quadrant.
  switch (quadrant & 3) {
    case 1: {
      const float t0 = c;
      c = -s;
      s = t0;
      break;
    }
    case 2:
      c = -c;
      s = -s;
      break;
    case 3: {
      const float t0 = c;
      c = s;
      s = -t0;
      break;
    }
    default:
      break;
  }
  *re = c;
  *im = sign >= 0 ? s : -s;
}

// Joins two transforms of |half| complex points per block.
void Radix2Stage(int n, float* a, const float* w, int sign) {
  const int points = n / 2;
  const int half = points / 2;
  for (int k = 0; k < half; ++k) {
    float wr, wi;
    Twiddle(k, points, w, sign, &wr, &wi);
    float* x = a + 2 * k;
    float* y = a + 2 * (k + half);
    const float yr = wr * y[0] - wi * y[1];
    const float yi = wr * y[1] + wi * y[0];
    y[0] = x[0] - yr;
    y[1] = x[1] - yi;
    x[0] += yr;
    x[1] += yi;
  }
}

void ComplexTransform(int n, float* a, const float* w, int sign) {
  const int points = n / 2;
  if (points < 2)
    return;
  if (points < 4) {
    Radix2Stage(n, a, w, sign);
    return;
  }
  VekRdft_FirstStage(n, a, w, sign);
  int span = 4;  // complex points per finished transform
  while (span * 4 <= points) {
    VekRdft_MiddleStage(n, 2 * span, a, w, sign);
    span *= 4;
  }
  if (span < points)
    Radix2Stage(n, a, w, sign);
}

}  // namespace

void VekRdft_BitReverse(int n, intptr_t* ip, float* a) {
  // ip[0 .. m - 1] are the bit-reversed offsets (in floats) of the high
  // halves; the pairs are swapped block by block.
  ip[0] = 0;
  int l = n;
  int m = 1;
  while ((m << 3) < l) {
    l >>= 1;
    for (int j = 0; j < m; ++j)
      ip[m + j] = ip[j] + l;
    m <<= 1;
  }
  const int m2 = 2 * m;
  auto swap = [a](intptr_t j1, intptr_t k1) {
    const float xr = a[j1];
    const float xi = a[j1 + 1];
    a[j1] = a[k1];
    a[j1 + 1] = a[k1 + 1];
    a[k1] = xr;
    a[k1 + 1] = xi;
  };
  if ((m << 3) == l) {
    for (int k = 0; k < m; ++k) {
      for (int j = 0; j < k; ++j) {
        intptr_t j1 = 2 * j + ip[k];
        intptr_t k1 = 2 * k + ip[j];
        swap(j1, k1);
        j1 += m2;
        k1 += 2 * m2;
        swap(j1, k1);
        j1 += m2;
        k1 -= m2;
        swap(j1, k1);
        j1 += m2;
        k1 += 2 * m2;
        swap(j1, k1);
      }
      const intptr_t j1 = 2 * k + m2 + ip[k];
      swap(j1, j1 + m2);
    }
  } else {
    for (int k = 1; k < m; ++k) {
      for (int j = 0; j < k; ++j) {
        intptr_t j1 = 2 * j + ip[k];
        intptr_t k1 = 2 * k + ip[j];
        swap(j1, k1);
        j1 += m2;
        k1 += m2;
        swap(j1, k1);
      }
    }
  }
}

void VekRdft_FirstStage(int n, float* a, const float*, int sign) {
  // Blocks of four complex points: bit-reversed input puts x0, x2, x1, x3.
  const float s = sign >= 0 ? 1.0f : -1.0f;
  for (int b = 0; b < n; b += 8) {
    float* x = a + b;
    const float a0r = x[0] + x[2], a0i = x[1] + x[3];  // even pair sum
    const float a1r = x[0] - x[2], a1i = x[1] - x[3];
    const float b0r = x[4] + x[6], b0i = x[5] + x[7];  // odd pair sum
    const float b1r = x[4] - x[6], b1i = x[5] - x[7];
    x[0] = a0r + b0r;
    x[1] = a0i + b0i;
    x[4] = a0r - b0r;
    x[5] = a0i - b0i;
    // (a1) +/- (s i)(b1)
    x[2] = a1r - s * b1i;
    x[3] = a1i + s * b1r;
    x[6] = a1r + s * b1i;
    x[7] = a1i - s * b1r;
  }
}

namespace {

// (re, im) pairs to (-im, re): each times i.
VekQuad TimesI(VekQuad v) {
  const VekQuad flip = {-1.0f, 1.0f, -1.0f, 1.0f};
  return __builtin_shufflevector(v, v, 1, 0, 3, 2) * flip;
}

// The pairs of |q| times (wr + i wi), lane by lane: (wr re - wi im,
// wr im + wi re), each product and sum rounded as the scalar code does.
VekQuad Rotate(VekQuad wr, VekQuad wi, VekQuad q) {
  return wr * q + wi * TimesI(q);
}

// The three twiddles of the k whose first twiddle sits in slot |slot| of
// the quadrant table: the k are taken in the table's order, whose slot j
// holds the first twiddle of k = rev(j) (t = k points / 4m is below a
// quarter turn); the second, of 2t, is slot j / 2, a quarter turn on when j
// is odd.
struct StageTwiddles {
  float w1r, w1i, w2r, w2i, w3r, w3i;
  int k;
};

inline __attribute__((always_inline)) StageTwiddles SlotTwiddles(int slot, int m, int m_bits, int points,
                           const float* w, int sign) {
  StageTwiddles tw;
  tw.k = ReverseBits(slot, m_bits);
  const int t = tw.k * (points / (4 * m));
  tw.w1r = w[2 * slot];
  tw.w1i = w[2 * slot + 1];
  tw.w2r = w[2 * (slot >> 1)];
  tw.w2i = w[2 * (slot >> 1) + 1];
  if (slot & 1) {
    const float t0 = tw.w2r;
    tw.w2r = -tw.w2i;
    tw.w2i = t0;
  }
  if (sign < 0) {
    tw.w1i = -tw.w1i;
    tw.w2i = -tw.w2i;
  }
  Twiddle(3 * t, points, w, sign, &tw.w3r, &tw.w3i);
  return tw;
}

}  // namespace

void VekRdft_MiddleStage(int n, int l, float* a, const float* w, int sign) {
  const int points = n / 2;
  const int m = l / 2;  // complex points per joined transform
  const float s = sign >= 0 ? 1.0f : -1.0f;
  const int m_bits = __builtin_ctz(static_cast<unsigned>(m));
  if (m >= 2) {
    // Neighbouring k = rev(j) and k + 1 = rev(j + m / 2) side by side, the
    // twiddles fetched once for every block.
    const VekQuad vs = {s, s, s, s};
    for (int slot = 0; slot < m / 2; ++slot) {
      const StageTwiddles e = SlotTwiddles(slot, m, m_bits, points, w, sign);
      const StageTwiddles o =
          SlotTwiddles(slot + m / 2, m, m_bits, points, w, sign);
      const VekQuad w1r = {e.w1r, e.w1r, o.w1r, o.w1r};
      const VekQuad w1i = {e.w1i, e.w1i, o.w1i, o.w1i};
      const VekQuad w2r = {e.w2r, e.w2r, o.w2r, o.w2r};
      const VekQuad w2i = {e.w2i, e.w2i, o.w2i, o.w2i};
      const VekQuad w3r = {e.w3r, e.w3r, o.w3r, o.w3r};
      const VekQuad w3i = {e.w3i, e.w3i, o.w3i, o.w3i};
      for (int block = 0; block < points; block += 4 * m) {
        float* q0 = a + 2 * (block + e.k);
        float* q1 = q0 + 2 * m;  // x = 2 mod 4
        float* q2 = q1 + 2 * m;  // x = 1 mod 4
        float* q3 = q2 + 2 * m;  // x = 3 mod 4
        const VekQuad a0 = VekLoadQuad(q0);
        const VekQuad a1 = Rotate(w2r, w2i, VekLoadQuad(q1));
        const VekQuad b0 = Rotate(w1r, w1i, VekLoadQuad(q2));
        const VekQuad b1 = Rotate(w3r, w3i, VekLoadQuad(q3));
        const VekQuad sa = a0 + a1;
        const VekQuad da = a0 - a1;
        const VekQuad sb = b0 + b1;
        const VekQuad idb = TimesI(b0 - b1);
        VekStoreQuad(q0, sa + sb);
        VekStoreQuad(q2, sa - sb);
        VekStoreQuad(q1, da + vs * idb);
        VekStoreQuad(q3, da - vs * idb);
      }
    }
    return;
  }
  for (int slot = 0; slot < m; ++slot) {
    const StageTwiddles tw = SlotTwiddles(slot, m, m_bits, points, w, sign);
    for (int block = 0; block < points; block += 4 * m) {
      float* q0 = a + 2 * (block + tw.k);
      float* q1 = q0 + 2 * m;  // x = 2 mod 4
      float* q2 = q1 + 2 * m;  // x = 1 mod 4
      float* q3 = q2 + 2 * m;  // x = 3 mod 4
      const float a0r = q0[0], a0i = q0[1];
      const float a1r = tw.w2r * q1[0] - tw.w2i * q1[1];
      const float a1i = tw.w2r * q1[1] + tw.w2i * q1[0];
      const float b0r = tw.w1r * q2[0] - tw.w1i * q2[1];
      const float b0i = tw.w1r * q2[1] + tw.w1i * q2[0];
      const float b1r = tw.w3r * q3[0] - tw.w3i * q3[1];
      const float b1i = tw.w3r * q3[1] + tw.w3i * q3[0];
      const float sar = a0r + a1r, sai = a0i + a1i;
      const float dar = a0r - a1r, dai = a0i - a1i;
      const float sbr = b0r + b1r, sbi = b0i + b1i;
      const float dbr = b0r - b1r, dbi = b0i - b1i;
      q0[0] = sar + sbr;
      q0[1] = sai + sbi;
      q2[0] = sar - sbr;
      q2[1] = sai - sbi;
      q1[0] = dar - s * dbi;
      q1[1] = dai + s * dbr;
      q3[0] = dar + s * dbi;
      q3[1] = dai - s * dbr;
    }
  }
}

void VekRdft_ComplexForward(int n, float* a, const float* w) {
  ComplexTransform(n, a, w, 1);
}

void VekRdft_ComplexBackward(int n, float* a, const float* w) {
  ComplexTransform(n, a, w, -1);
}

namespace {

void RealForwardStep(int n, float* a, int nc, const float* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    const float wr = 0.5f - c[nc - kk];
    const float wi = c[kk];
    const float xr = a[j] - a[k];
    const float xi = a[j + 1] + a[k + 1];
    const float yr = wr * xr - wi * xi;
    const float yi = wr * xi + wi * xr;
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

void RealBackwardStep(int n, float* a, int nc, const float* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    const float wr = 0.5f - c[nc - kk];
    const float wi = c[kk];
    const float xr = a[j] - a[k];
    const float xi = a[j + 1] + a[k + 1];
    const float yr = wr * xr + wi * xi;
    const float yi = wr * xi - wi * xr;
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

}  // namespace

namespace {

// Builds the tables when |n| is larger than the ones built; returns the
// twiddle and cosine sizes.
void EnsureTables(int n, intptr_t* ip, float* w, int* nw_out, int* nc_out) {
  int nw = static_cast<int>(ip[0]);
  if (n > (nw << 2)) {
    nw = n >> 2;
    MakeTwiddles(nw, ip, w);
  }
  int nc = static_cast<int>(ip[1]);
  if (n > (nc << 2)) {
    nc = n >> 2;
    MakeCosines(nc, ip, w + nw);
  }
  *nw_out = nw;
  *nc_out = nc;
}

}  // namespace

void VekRdft_Transform(int n, int sign, float* a, intptr_t* ip, float* w) {
  int nw = 0;
  int nc = 0;
  EnsureTables(n, ip, w, &nw, &nc);
  if (sign >= 0) {
    if (n > 4) {
      VekRdft_BitReverse(n, ip + 2, a);
      VekRdft_ComplexForward(n, a, w);
      RealForwardStep(n, a, nc, w + nw);
    } else if (n == 4) {
      VekRdft_ComplexForward(n, a, w);
    }
    const float t = a[0] - a[1];
    a[0] += a[1];
    a[1] = t;
  } else {
    a[1] = 0.5f * (a[0] - a[1]);
    a[0] -= a[1];
    if (n > 4) {
      RealBackwardStep(n, a, nc, w + nw);
      VekRdft_BitReverse(n, ip + 2, a);
      VekRdft_ComplexBackward(n, a, w);
    } else if (n == 4) {
      VekRdft_ComplexBackward(n, a, w);
    }
  }
}

void VekRdft_ForwardShort(int n, int length, float* a, intptr_t* ip,
                          float* w) {
  const int points = n / 2;
  const int nonzero = (length + 1) / 2;  // complex points, the rest zero
  constexpr int kMaxNonzero = 64;
  // Each stage up to a span of S points only copies while no S-point
  // transform holds more than its first point (nonzero <= points / S):
  // the point at bit-reversed position g S is the one of natural index
  // rev(g S), and the others of the group are at least points / S.
  int span = 4;
  while (nonzero * span * 4 <= points)
    span *= 4;
  if (n < 16 || length < 1 || nonzero > kMaxNonzero ||
      nonzero * span > points || span * 4 > points) {
    VekRdft_Transform(n, 1, a, ip, w);
    return;
  }
  int nw = 0;
  int nc = 0;
  EnsureTables(n, ip, w, &nw, &nc);
  float x[2 * kMaxNonzero];
  for (int k = 0; k < 2 * nonzero; ++k)
    x[k] = k < length ? a[k] : 0.0f;
  // What the bit reversal and the copying stages leave: each group of
  // |span| points holds its first point's value.
  const int groups = points / span;
  const int group_bits = __builtin_ctz(static_cast<unsigned>(groups));
  for (int g = 0; g < groups; ++g) {
    const int source = ReverseBits(g, group_bits);
    const float re = source < nonzero ? x[2 * source] : 0.0f;
    const float im = source < nonzero ? x[2 * source + 1] : 0.0f;
    float* group = a + 2 * span * g;
    for (int p = 0; p < span; ++p) {
      group[2 * p] = re;
      group[2 * p + 1] = im;
    }
  }
  while (span * 4 <= points) {
    VekRdft_MiddleStage(n, 2 * span, a, w, 1);
    span *= 4;
  }
  if (span < points)
    Radix2Stage(n, a, w, 1);
  RealForwardStep(n, a, nc, w + nw);
  const float t = a[0] - a[1];
  a[0] += a[1];
  a[1] = t;
}
