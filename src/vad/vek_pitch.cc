#include "src/vad/vek_pitch.h"

#include <math.h>
#include <string.h>

#include <type_traits>

#include "src/common/vek_lanes.h"
#include "src/vad/vek_lpc.h"

namespace {

constexpr int kWhitenedLength = kVekPitchFrame + kVekPitchLookahead;  // 264
constexpr int kSubframe = kVekPitchFrame / kVekPitchSubframes;       // 60
constexpr int kRows = 23;
constexpr int kColumns = 69;
constexpr int kMaxPeaks = 10;

// Gain-fluctuation weights: row and column 0 for the previous frame's gain.
constexpr double kGainWeights[5][5] = {
    {0.29714285714286, -0.30857142857143, -0.05714285714286,
     0.05142857142857, 0.01714285714286},
    {-0.30857142857143, 0.67428571428571, -0.27142857142857,
     -0.14571428571429, 0.05142857142857},
    {-0.05714285714286, -0.27142857142857, 0.65714285714286,
     -0.27142857142857, -0.05714285714286},
    {0.05142857142857, -0.14571428571429, -0.27142857142857,
     0.67428571428571, -0.30857142857143},
    {0.01714285714286, 0.05142857142857, -0.05714285714286,
     -0.30857142857143, 0.29714285714286}};

constexpr double kDamping[5] = {-0.07, 0.25, 0.64, 0.25, -0.07};

constexpr double kInterpolation[8][9] = {
    {-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125,
     0.64671399919202, -0.20249000396417, 0.09926548334755, -0.04765933793109,
     0.01754159521746},
    {-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643,
     0.79117042386876, -0.20266133815188, 0.09585268418555, -0.04533310458084,
     0.01654127246314},
    {-0.01463300534216, 0.0422988847506, -0.09897034715253, 0.28284326017787,
     0.90385267956632, -0.16976950138649, 0.07704272393639, -0.03584218578311,
     0.01295781500709},
    {-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393,
     0.97545011664662, -0.10177807997561, 0.04400901776474, -0.02010737175166,
     0.00719783432422},
    {0, 0, -1e-14, 1e-14, 0.99999999999999, 1e-14, -1e-14, 0, 0},
    {0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562,
     0.97545011664663, 0.13083306574393, -0.0498556105728, 0.02184035544377,
     -0.00764851320885},
    {0.0129578150071, -0.03584218578312, 0.0770427239364, -0.1697695013865,
     0.90385267956634, 0.28284326017785, -0.09897034715252, 0.04229888475059,
     -0.01463300534216},
    {0.01654127246315, -0.04533310458085, 0.09585268418557, -0.2026613381519,
     0.79117042386878, 0.4456041814764, -0.13991265473712, 0.05816126837865,
     -0.01985640750433}};

constexpr double kHalfSample[8] = {
    -0.0006755602864, 0.02184247643159, -0.12203175715679, 0.6008648410116,
    0.6008648410116,  -0.12203175715679, 0.02184247643159, -0.0006755602864};

// First-order all-pass section: out = s + c in; s = in - c out.
template <typename T>
T AllPass(T in, T c, T* s) {
  const T out = *s + c * in;
  *s = in - c * out;
  return out;
}

}  // namespace

void VekHalfBandSplit_Init(VekHalfBandSplit* split) {
  memset(split, 0, sizeof(*split));
}

void VekHalfBandSplit_Split(VekHalfBandSplit* split, const float* in,
                            double* low) {
  VekHalfBandSplit state = *split;
  for (int k = 0; k < kVekPitchFrame; ++k)
    low[k] = VekHalfBandSplit_Pair(&state, in[2 * k], in[2 * k + 1]);
  *split = state;
}

void VekPitchAnalysis_Init(VekPitchAnalysis* state) {
  memset(state, 0, sizeof(*state));
  state->filter.lag = 50.0;
  for (int k = 0; k < kVekPitchFrame; ++k) {
    const double t = k + 0.5;
    const double s = sin(3.14159265 * (0.3 * t / 240.0 +
                                       0.7 * t * t / (240.0 * 240.0)));
    state->weighting.window[k] = s * s;
  }
}

void VekPitchAnalysis_Highpass(const double* in, double* out, double* states,
                               int n) {
  double s[2] = {states[0], states[1]};
  for (int i = 0; i < n; ++i)
    out[i] = VekPitchAnalysis_HighpassSample(s, in[i]);
  states[0] = s[0];
  states[1] = s[1];
}

void VekPitchAnalysis_WeightingFilter(const double* in, double* weighted,
                                      double* whitened,
                                      VekWeightingFilterState* state) {
  double buffer[2 * kVekPitchFrame];
  memcpy(buffer, state->input, sizeof(state->input));
  memcpy(buffer + kVekPitchFrame, in, kVekPitchFrame * sizeof(double));
  memcpy(state->input, in, kVekPitchFrame * sizeof(double));

  // Weighted outputs with the 6 before them, for the all-pole recursion.
  double out[6 + kVekPitchFrame];
  memcpy(out, state->weighted, sizeof(state->weighted));
  for (int n = 0; n < kVekPitchSubframes; ++n) {
    double e[kVekPitchFrame];
    const double* segment = buffer + kSubframe * (n + 1);
    for (int k = 0; k < kVekPitchFrame; ++k)
      e[k] = state->window[k] * segment[k];
    double r[7], a[7], refl[6], expanded[7];
    VekLpc_AutoCorr(r, e, kVekPitchFrame, 6);
    r[0] = 1.01 * r[0] + 1.0;
    VekLpc_LevinsonDurbin(a, refl, r, 6);
    double factor = 1.0;
    for (int k = 0; k <= 6; ++k) {
      expanded[k] = a[k] * factor;
      factor *= 0.9;
    }
    // The all-pole recursion keeps its last six outputs in registers
    // rather than reloading each from the store just made.
    double past[7];  // past[k]: the output k samples back
    for (int k = 1; k <= 6; ++k)
      past[k] = out[6 + kSubframe * n - k];
    // The all-zero filters A and A_rho side by side in one register.
    VekPair both[7];
    for (int k = 0; k <= 6; ++k)
      both[k] = VekPair{a[k], expanded[k]};
    for (int i = 0; i < kSubframe; ++i) {
      const int p = kVekPitchFrame + kSubframe * n + i;
      VekPair sums = {0.0, 0.0};
      for (int k = 0; k <= 6; ++k)
        sums += both[k] * VekPair{buffer[p - k], buffer[p - k]};
      const double zero = sums[0];
      const double white = sums[1];
      double y = zero;
      for (int k = 1; k <= 6; ++k)
        y -= expanded[k] * past[k];
      for (int k = 6; k > 1; --k)
        past[k] = past[k - 1];
      past[1] = y;
      out[6 + kSubframe * n + i] = y;
      weighted[kSubframe * n + i] = y;
      whitened[kSubframe * n + i] = white;
    }
  }
  memcpy(state->weighted, out + kVekPitchFrame, sizeof(state->weighted));
  memcpy(state->whitened, whitened + kVekPitchFrame - 6,
         sizeof(state->whitened));
}

void VekPitchFilter_LagPosition(double lag, int* offset, int* fraction) {
  const int t = static_cast<int>(floor(lag + 2.499999999999));
  int f = static_cast<int>(floor(8.0 * (t - (lag + 1.5)) - 1e-12));
  if (f < 0)
    f = 0;
  if (f > 7)
    f = 7;
  *offset = t;
  *fraction = f;
}

namespace {

// The gain derivatives, sample-major so the four gains run side by side,
// behind a zero history as long as the longest lag: a derivative before
// the call is zero. Sample n's derivatives are row kZeroHistory + n.
constexpr int kZeroHistory = 144;
using GainDerivatives = double[kZeroHistory + kWhitenedLength]
                              [kVekPitchSubframes];

// Damping inputs as linear histories instead of shifted registers: the
// input of sample i sits at kDamped + i, the state's four newest before.
constexpr int kDamped = 4;

// The arrays of one pre-filter run, indexed by the sample i of the call.
struct FilterArrays {
  const double* in;  // in[i]
  double* out;       // out[i]
  double* b;         // kVekPitchBuffer + i: filter history, then input + output
  double* z;         // kDamped + i: damping input
  double (*dt)[kVekPitchSubframes];  // kZeroHistory + i: gain derivatives
  double (*zd)[kVekPitchSubframes];  // kDamped + i: their damping inputs
};

// Samples |begin| to |begin| + |count| at one lag position and gain. With
// |kGains|, the derivatives of the first |kActive| gains, those that have
// begun (their subframe or an earlier one has); the others' are zero, and
// stored as such for the samples that read them later.
template <bool kGains, int kActive>
void FilterBlock(const FilterArrays& a, int begin, int count, int offset,
                 const double* f, double gamma, const double* mu_in) {
  const double* __restrict in = a.in;
  double* __restrict out = a.out;
  double* __restrict b = a.b;
  double* __restrict z = a.z;
  double mu[kActive > 0 ? kActive : 1];
  for (int j = 0; j < kActive; ++j)
    mu[j] = mu_in[j];
  VekPair taps[9];
  for (int c = 0; c < 9; ++c)
    taps[c] = VekPair{f[c], f[c]};
  const VekPair damping[5] = {
      {kDamping[0], kDamping[0]}, {kDamping[1], kDamping[1]},
      {kDamping[2], kDamping[2]}, {kDamping[3], kDamping[3]},
      {kDamping[4], kDamping[4]}};
  const VekPair gammas = {gamma, gamma};
  // The four newest damping inputs, held in registers.
  double z1 = z[kDamped + begin - 1];
  double z2 = z[kDamped + begin - 2];
  double z3 = z[kDamped + begin - 3];
  double z4 = z[kDamped + begin - 4];
  // Two samples at a time, side by side: every value a sample of the block
  // reads from |b| and the derivatives was made before the block (lags are
  // at least 20), so the two run together, each with its own arithmetic.
  // Blocks are of 12 samples and the lookahead's 24.
  static_assert(kVekPitchLookahead % 2 == 0, "blocks of whole pairs");
  for (int i = begin, end = begin + count; i < end; i += 2) {
    const double* bq = b + kVekPitchBuffer + i - offset;
    VekPair v = {0.0, 0.0};
    for (int c = 0; c < 9; ++c)
      v += VekLoadPair(bq + c) * taps[c];
    if constexpr (kGains) {
      for (int h = 0; h < 2; ++h) {
        const int ih = i + h;
        const double* past = a.dt[kZeroHistory + ih - offset];
        double vj[kActive] = {};
        for (int c = 0; c < 9; ++c)
          for (int j = 0; j < kActive; ++j)
            vj[j] += past[kVekPitchSubframes * c + j] * taps[c][0];
        double* zdi = a.zd[kDamped + ih];
        for (int j = 0; j < kActive; ++j)
          zdi[j] = mu[j] * v[h] + gamma * vj[j];
        double d[kActive] = {};
        for (int c = 0; c < 5; ++c)
          for (int j = 0; j < kActive; ++j)
            d[j] += a.zd[kDamped + ih - c][j] * kDamping[c];
        double* dti = a.dt[kZeroHistory + ih];
        for (int j = 0; j < kActive; ++j)
          dti[j] = -d[j];
        for (int j = kActive; j < kVekPitchSubframes; ++j) {
          zdi[j] = 0.0;
          dti[j] = 0.0;
        }
      }
    }
    const VekPair z0 = gammas * v;
    VekStorePair(z + kDamped + i, z0);
    VekPair damped = {0.0, 0.0};
    damped += z0 * damping[0];
    damped += VekPair{z1, z0[0]} * damping[1];
    damped += VekPair{z2, z1} * damping[2];
    damped += VekPair{z3, z2} * damping[3];
    damped += VekPair{z4, z3} * damping[4];
    z4 = z2;
    z3 = z1;
    z2 = z0[0];
    z1 = z0[1];
    const VekPair x = VekLoadPair(in + i);
    const VekPair o = x - damped;
    VekStorePair(out + i, o);
    VekStorePair(b + kVekPitchBuffer + i, x + o);
  }
}

// Zeroes the history the gain derivatives are read through, as far back
// as runs with lags up to |longest| reach (offsets are at most its floor
// plus 3). A run writes only the rows after it, so one zeroing serves every
// run on the array with such lags.
void ClearGainHistory(GainDerivatives& dt, double longest) {
  int rows = kZeroHistory;
  if (longest >= 0.0 && longest < kZeroHistory - 4)
    rows = static_cast<int>(longest) + 4;
  memset(dt[kZeroHistory - rows], 0, sizeof(dt[0]) * rows);
}

// The longest lag a run starting from |state| with |lags| interpolates.
double LongestLag(const VekPitchFilterState* state, const double* lags) {
  double longest = state->lag;
  for (int m = 0; m < kVekPitchSubframes; ++m)
    longest = lags[m] > longest ? lags[m] : longest;
  return longest;
}

// The pre-filter of both modes. Without |gain_mode| it is the plain filter
// over 240 samples and the state advances; otherwise it also runs the 24
// lookahead samples and the gain derivatives into |dt_area| (its history
// zeroed by ClearGainHistory), leaving the state.
void PitchFilter(const double* in, double* out, GainDerivatives& dt_area,
                 bool gain_mode, const VekPitchFilterState* state_in,
                 VekPitchFilterState* state_out, const double* lags,
                 const double* gains) {
  GainDerivatives& dt = dt_area;
  // Every sample read from |b| past the state was written earlier in the
  // call (lags are at least 20), so only the state part is initialised.
  double b[kVekPitchBuffer + kWhitenedLength];
  memcpy(b, state_in->buffer, sizeof(state_in->buffer));
  double z[kDamped + kWhitenedLength];
  for (int c = 0; c < kDamped; ++c)
    z[kDamped - 1 - c] = state_in->damping[c];
  double zd[kDamped + kWhitenedLength][kVekPitchSubframes];
  double mu[kVekPitchSubframes] = {0};
  if (gain_mode)
    memset(zd, 0, sizeof(zd[0]) * kDamped);

  double lag0 = state_in->lag;
  double gain0 = state_in->gain;
  if (lags[0] > 1.5 * lag0 || lags[0] < 0.67 * lag0) {
    lag0 = lags[0];
    gain0 = gains[0];
    if (gain_mode)
      mu[0] = 1.0;
  }

  const FilterArrays arrays = {in, out, b, z, dt, zd};
  int i = 0;
  double lambda = lag0;
  double gamma = gain0;
  int offset = 0;
  int fraction = 0;
  auto filter_samples = [&](int count, auto active) {
    const double* f = kInterpolation[fraction];
    if (gain_mode)
      FilterBlock<true, decltype(active)::value>(arrays, i, count, offset, f,
                                                 gamma, mu);
    else
      FilterBlock<false, 0>(arrays, i, count, offset, f, gamma, mu);
    i += count;
  };
  using TwoGains = std::integral_constant<int, 2>;
  using AllGains = std::integral_constant<int, kVekPitchSubframes>;

  for (int m = 0; m < kVekPitchSubframes; ++m) {
    const double step_lag = (lags[m] - lag0) / 5.0;
    const double step_gain = (gains[m] - gain0) / 5.0;
    lambda = lag0;
    gamma = gain0;
    lag0 = lags[m];
    gain0 = gains[m];
    for (int s = 0; s < 5; ++s) {
      gamma += step_gain;
      lambda += step_lag;
      VekPitchFilter_LagPosition(lambda, &offset, &fraction);
      if (gain_mode) {
        mu[m] = mu[m] + 0.2 < 1.0 ? mu[m] + 0.2 : 1.0;
        if (m > 0)
          mu[m - 1] -= 0.2;
      }
      if (m < 2)
        filter_samples(12, TwoGains());
      else
        filter_samples(12, AllGains());
    }
  }
  if (gain_mode) {
    filter_samples(kVekPitchLookahead, AllGains());
    return;
  }
  memcpy(state_out->buffer, b + kVekPitchFrame, sizeof(state_out->buffer));
  for (int c = 0; c < 5; ++c)
    state_out->damping[c] = z[kDamped + kVekPitchFrame - 1 - c];
  state_out->lag = lag0;
  state_out->gain = gain0;
}

// Solves H x = rhs for the symmetric 4 x 4 matrix given by its lower
// triangle, by an LDL^T factorisation without pivoting.
void SolveLdl(const double h[4][4], const double* rhs, double* x) {
  double l[4][4] = {{0}};
  double d[4];
  for (int j = 0; j < 4; ++j) {
    double dj = h[j][j];
    for (int k = 0; k < j; ++k)
      dj -= l[j][k] * l[j][k] * d[k];
    d[j] = dj;
    l[j][j] = 1.0;
    for (int i = j + 1; i < 4; ++i) {
      double v = h[i][j];
      for (int k = 0; k < j; ++k)
        v -= l[i][k] * l[j][k] * d[k];
      l[i][j] = v / dj;
    }
  }
  double y[4];
  for (int i = 0; i < 4; ++i) {
    double v = rhs[i];
    for (int k = 0; k < i; ++k)
      v -= l[i][k] * y[k];
    y[i] = v;
  }
  for (int i = 3; i >= 0; --i) {
    double v = y[i] / d[i];
    for (int k = i + 1; k < 4; ++k)
      v -= l[k][i] * x[k];
    x[i] = v;
  }
}

}  // namespace

void VekPitchFilter_Pre(const double* in, double* out,
                        VekPitchFilterState* state, const double* lags,
                        const double* gains) {
  GainDerivatives unused;
  PitchFilter(in, out, unused, false, state, state, lags, gains);
}

void VekPitchFilter_PreGains(const double* in, double* out,
                             double (*derivatives)[kWhitenedLength],
                             const VekPitchFilterState* state,
                             const double* lags, const double* gains) {
  GainDerivatives dt;
  ClearGainHistory(dt, LongestLag(state, lags));
  PitchFilter(in, out, dt, true, state, nullptr, lags, gains);
  for (int j = 0; j < kVekPitchSubframes; ++j)
    for (int n = 0; n < kWhitenedLength; ++n)
      derivatives[j][n] = dt[kZeroHistory + n][j];
}

void VekPitchAnalysis_Analyze(VekPitchAnalysis* state, const double* in,
                              double* lags, double* gains) {
  double filtered[kVekPitchFrame];
  VekPitchAnalysis_Highpass(in, filtered, state->highpass, kVekPitchFrame);
  VekPitchAnalysis_AnalyzeFiltered(state, filtered, lags, gains);
}

void VekPitchAnalysis_AnalyzeFiltered(VekPitchAnalysis* state,
                                      const double* filtered, double* lags,
                                      double* gains) {
  double s[kWhitenedLength];
  double weighted[kVekPitchFrame];
  memcpy(s, state->whitened_tail, sizeof(state->whitened_tail));
  VekPitchAnalysis_WeightingFilter(filtered, weighted, s + kVekPitchLookahead,
                                   &state->weighting);
  memcpy(state->whitened_tail, s + kVekPitchFrame,
         sizeof(state->whitened_tail));

  VekPitchAnalysis_InitialLags(weighted, state->filter.lag, state->filter.gain,
                               state, lags);

  double energy = 0.0;
  for (int n = 0; n < kWhitenedLength; ++n)
    energy += s[n] * s[n];
  for (int k = 0; k < kVekPitchSubframes; ++k)
    gains[k] = 0.27;
  const double g0 = state->filter.gain;

  GainDerivatives dt;
  ClearGainHistory(dt, LongestLag(&state->filter, lags));
  for (int iteration = 0; iteration < 2; ++iteration) {
    double out[kWhitenedLength];
    PitchFilter(s, out, dt, true, &state->filter, nullptr, lags, gains);
    // The 4 gradient and 10 Hessian sums in one pass over the sample-major
    // derivatives: each sum keeps its own order of additions, and those of
    // one row run side by side in vector registers.
    double gs[4] = {0.0, 0.0, 0.0, 0.0};
    double r0[4] = {0.0, 0.0, 0.0, 0.0};  // d0 d0, d0 d1, d0 d2, d0 d3
    double r1[4] = {0.0, 0.0, 0.0, 0.0};  // d1 d0 (unused), d1 d1 .. d1 d3
    double r2[2] = {0.0, 0.0};            // d2 d2, d2 d3
    double h33 = 0.0;
    for (int n = 0; n < kWhitenedLength; ++n) {
      const double o = out[n];
      const double* dn = dt[kZeroHistory + n];
      for (int j = 0; j < 4; ++j)
        gs[j] += o * dn[j];
      for (int j = 0; j < 4; ++j)
        r0[j] += dn[0] * dn[j];
      for (int j = 0; j < 4; ++j)
        r1[j] += dn[1] * dn[j];
      for (int j = 0; j < 2; ++j)
        r2[j] += dn[2] * dn[2 + j];
      h33 += dn[3] * dn[3];
    }
    const double g0s = gs[0], g1s = gs[1], g2s = gs[2], g3s = gs[3];
    const double h00 = r0[0], h10 = r0[1], h20 = r0[2], h30 = r0[3];
    const double h11 = r1[1], h21 = r1[2], h31 = r1[3];
    const double h22 = r2[0], h32 = r2[1];
    double grad[4] = {g0s / energy, g1s / energy, g2s / energy, g3s / energy};
    double h[4][4] = {{h00 / energy, 0.0, 0.0, 0.0},
                      {h10 / energy, h11 / energy, 0.0, 0.0},
                      {h20 / energy, h21 / energy, h22 / energy, 0.0},
                      {h30 / energy, h31 / energy, h32 / energy, h33 / energy}};
    for (int k = 0; k < 4; ++k) {
      double w = kGainWeights[k + 1][0] * g0;
      for (int m = 0; m < 4; ++m)
        w += kGainWeights[k + 1][m + 1] * gains[m];
      grad[k] += 3.0 * w;
      for (int m = 0; m <= k; ++m)
        h[k][m] += 3.0 * kGainWeights[k + 1][m + 1];
    }
    for (int k = 0; k < 4; ++k) {
      const double t = 1.0 / (1.0 - gains[k]);
      const double scale = k < 3 ? 1.0 : 1.33;
      grad[k] += scale * 0.005 * t * t;
      h[k][k] += 2.0 * scale * 0.005 * t * t * t;
    }
    double rhs[4];
    for (int k = 0; k < 4; ++k)
      rhs[k] = -grad[k];
    double delta[4];
    SolveLdl(h, rhs, delta);
    for (int k = 0; k < 4; ++k) {
      const double g = gains[k] + delta[k];
      gains[k] = g > 0.45 ? 0.45 : (g >= 0.0 ? g : 0.0);  // NaN gives 0
    }
  }
  double out[kVekPitchFrame];
  VekPitchFilter_Pre(s, out, &state->filter, lags, gains);
}

namespace {

// Decimation by 2 into out[0 .. count / 2 - 1]. With |kSmooth| each output
// is then low-passed in place as it is made, out[n] += 0.75 out[n - 1] -
// 0.25 out[n - 2], the two before out[0] read from out[-2] and out[-1]: the
// two recursions overlap, with the values of running them one by one.
template <bool kSmooth>
void Decimate(const double* in, double* states, int count, double* out) {
  // v[0] is the previous block's last sample, v[1 ..] the block.
  double previous = states[4];
  double s[4] = {states[0], states[1], states[2], states[3]};
  double d1 = 0.0, d2 = 0.0;
  if (kSmooth) {
    d1 = out[-1];
    d2 = out[-2];
  }
  for (int n = 0; n < count / 2; ++n) {
    const double lower_in = n == 0 ? previous : in[2 * n - 1];
    const double upper_in = in[2 * n];
    double u = AllPass(upper_in, 0.0347, &s[0]);
    u = AllPass(u, 0.3826, &s[1]);
    double l = AllPass(lower_in, 0.1544, &s[2]);
    l = AllPass(l, 0.744, &s[3]);
    double d = l + u;
    if (kSmooth) {
      d += 0.75 * d1 - 0.25 * d2;
      d2 = d1;
      d1 = d;
    }
    out[n] = d;
  }
  for (int k = 0; k < 4; ++k)
    states[k] = s[k];
  states[4] = in[count - 1];
}

}  // namespace

void VekPitchAnalysis_Decimate(const double* in, double* states, int count,
                               double* out) {
  Decimate<false>(in, states, count, out);
}

void VekPitchAnalysis_Correlate(const double* x, double* corr) {
  const double* ref = x + kVekPitchDecimatedHistory;
  double energy = 1e-13;
  for (int n = 0; n < 60; ++n)
    energy += x[n] * x[n];
  // Sixteen lags at a time, two neighbours to a register: each sum keeps
  // its own order, but the sixteen chains of additions overlap instead of
  // waiting on one another.
  double sums[kVekPitchCorrLen];
  int k = 0;
  for (; k + 16 <= kVekPitchCorrLen; k += 16) {
    VekPair s[8] = {};
    for (int n = 0; n < 60; ++n) {
      const VekPair r = {ref[n], ref[n]};
      for (int p = 0; p < 8; ++p)
        s[p] += r * VekLoadPair(x + k + 2 * p + n);
    }
    for (int p = 0; p < 8; ++p) {
      sums[k + 2 * p] = s[p][0];
      sums[k + 2 * p + 1] = s[p][1];
    }
  }
  for (; k < kVekPitchCorrLen; ++k) {
    double sum = 0.0;
    for (int n = 0; n < 60; ++n)
      sum += ref[n] * x[k + n];
    sums[k] = sum;
  }
  corr[kVekPitchCorrLen - 1] = sums[0] / sqrt(energy);
  for (k = 1; k < kVekPitchCorrLen; ++k) {
    energy = energy - x[k - 1] * x[k - 1] + x[59 + k] * x[59 + k];
    corr[kVekPitchCorrLen - 1 - k] = sums[k] / sqrt(energy);
  }
}

namespace {

struct Surface {
  double v[kRows][kColumns];

  // Zero outside the surface, the value of its unfilled border.
  double At(int r, int c) const {
    if (r < 0 || r >= kRows || c < 0 || c >= kColumns)
      return 0.0;
    return v[r][c];
  }
  // The value half a column right of (r, c).
  double Half(int r, int c) const {
    double sum = 0.0;
    for (int t = 0; t < 8; ++t)
      sum += kHalfSample[t] * At(r, c - 3 + t);
    return sum;
  }
  // The value at a lag pair on the half-sample grid.
  double AtLags(double l1, double l2) const {
    const int row = static_cast<int>(lround(l1 - l2 + 11.0));
    const double col = l1 - 6.0;
    const double base = floor(col);
    if (col == base)
      return At(row, static_cast<int>(base));
    return Half(row, static_cast<int>(base));
  }
};

// log(j + 8) for the decimated lags, computed once.
const double* LogLags() {
  static const struct Table {
    double v[kVekPitchCorrLen];
    Table() {
      for (int j = 0; j < kVekPitchCorrLen; ++j)
        v[j] = log(j + 8.0);
    }
  } table;
  return table.v;
}

// The weights of the lag pairs off the surface's diagonal, computed once.
struct LagPairWeights {
  double alpha[12][kVekPitchCorrLen];  // [m][j], m = 1 .. 11
  LagPairWeights() {
    for (int m = 1; m <= 11; ++m) {
      const double phi = m == 11 ? 0.2 : (m == 10 ? 0.9 : 1.0);
      for (int j = 0; j <= kVekPitchCorrLen - 1 - m; ++j) {
        const double rho = (j + 12.0) / (j + m + 12.0);
        alpha[m][j] = phi * rho * (2.0 - rho);
      }
    }
  }
};

const LagPairWeights& Weights() {
  static const LagPairWeights weights;
  return weights;
}

double Clamp(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

}  // namespace

void VekPitchAnalysis_InitialLags(const double* weighted, double previous_lag,
                                  double previous_gain,
                                  VekPitchAnalysis* state, double* lags) {
  constexpr int kNew = kVekPitchFrame / 2;
  double d[kVekPitchDecimatedHistory + kNew];
  memcpy(d, state->decimated, sizeof(state->decimated));
  // Decimated and low-passed in one pass.
  Decimate<true>(weighted, state->decimator, kVekPitchFrame,
                 d + kVekPitchDecimatedHistory);
  memcpy(state->decimated, d + kNew, sizeof(state->decimated));

  double c1[kVekPitchCorrLen], c2[kVekPitchCorrLen];
  VekPitchAnalysis_Correlate(d, c1);
  VekPitchAnalysis_Correlate(d + 60, c2);

  const double centre = log(0.5 * previous_lag);
  const double beta = fmin(4.0 * previous_gain * previous_gain, 0.8);
  // Without a previous gain the bias is a factor of exactly 1.
  if (beta != 0.0) {
    const double* log_lags = LogLags();
    for (int j = 0; j < kVekPitchCorrLen; ++j) {
      const double dist = log_lags[j] - centre;
      c1[j] *= 1.0 + beta * exp(-5.0 * dist * dist);
    }
  }
  static constexpr double kEnds[3] = {0.2, 0.5, 0.98};
  for (int t = 0; t < 3; ++t) {
    c1[t] *= kEnds[t];
    c2[t] *= kEnds[t];
    c1[kVekPitchCorrLen - 1 - t] *= kEnds[t];
    c2[kVekPitchCorrLen - 1 - t] *= kEnds[t];
  }

  // Only the cells the fill below leaves out are zeroed: row 11 - m holds
  // columns 2 to 66 - m, row 11 + m columns m + 2 to 66. Each loop writes
  // across rows, a few cells apart, rather than short runs of a row.
  Surface s;
  for (int r = 0; r < kRows; ++r) {
    s.v[r][0] = 0.0;
    s.v[r][1] = 0.0;
    s.v[r][kColumns - 2] = 0.0;
    s.v[r][kColumns - 1] = 0.0;
  }
  for (int d = 1; d <= 11; ++d) {
    for (int m = d; m <= 11; ++m) {
      s.v[11 - m][kVekPitchCorrLen + 1 - m + d] = 0.0;  // columns 67 - m ..
      s.v[11 + m][1 + d] = 0.0;                          // columns .. m + 1
    }
  }
  for (int j = 0; j < kVekPitchCorrLen; ++j)
    s.v[11][j + 2] = c1[j] + c2[j];
  const LagPairWeights& weights = Weights();
  for (int m = 11; m >= 1; --m) {
    for (int j = 0; j <= kVekPitchCorrLen - 1 - m; ++j) {
      const double alpha = weights.alpha[m][j];
      s.v[11 - m][j + 2] = alpha * (c1[j] + c2[j + m]);
      s.v[11 + m][j + m + 2] = alpha * (c1[j + m] + c2[j]);
    }
  }
  // The best value is the first, in the order the surface was filled, to
  // reach the largest positive value. The largest comes from the rows'
  // maxima, each from four running maxima (the unfilled border is zero), so
  // that no single chain of comparisons runs through the whole surface;
  // then a search finds it. A row whose maximum does not pass the peak
  // threshold holds no peak.
  double row_max[kRows];
  for (int r = 0; r < kRows; ++r) {
    const double* row = s.v[r];
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    int c = 0;
    for (; c + 4 <= kColumns; c += 4)
      for (int l = 0; l < 4; ++l)
        lanes[l] = row[c + l] > lanes[l] ? row[c + l] : lanes[l];
    for (; c < kColumns; ++c)
      lanes[0] = row[c] > lanes[0] ? row[c] : lanes[0];
    double m = 0.0;
    for (int l = 0; l < 4; ++l)
      m = lanes[l] > m ? lanes[l] : m;
    row_max[r] = m;
  }
  double best = 0.0;
  for (int r = 0; r < kRows; ++r)
    best = row_max[r] > best ? row_max[r] : best;
  int best_row = 0;
  int best_col = 0;
  if (best > 0.0) {
    // Only rows whose maximum is the best value can hold it.
    auto search = [&]() {
      for (int j = 0; j < kVekPitchCorrLen && row_max[11] == best; ++j) {
        if (s.v[11][j + 2] == best) {
          best_row = 11;
          best_col = j + 2;
          return;
        }
      }
      for (int m = 11; m >= 1; --m) {
        if (row_max[11 - m] != best && row_max[11 + m] != best)
          continue;
        for (int j = 0; j <= kVekPitchCorrLen - 1 - m; ++j) {
          if (s.v[11 - m][j + 2] == best) {
            best_row = 11 - m;
            best_col = j + 2;
            return;
          }
          if (s.v[11 + m][j + m + 2] == best) {
            best_row = 11 + m;
            best_col = j + m + 2;
            return;
          }
        }
      }
    };
    search();
  }

  const double threshold = 0.6 * best;
  int peak_rows[kMaxPeaks];
  int peak_cols[kMaxPeaks];
  int peaks = 0;
  auto consider = [&](int r, int c) {
    const double v = s.v[r][c];
    // All five tests at once: one rarely taken branch instead of a chain
    // of unpredictable ones (every neighbour lies inside the surface).
    const bool peak = (v > threshold) & (v > s.v[r - 1][c - 1]) &
                      (v > s.v[r - 1][c]) & (v > s.v[r + 1][c]) &
                      (v > s.v[r + 1][c + 1]);
    if (peak) {
      peak_rows[peaks] = r;
      peak_cols[peaks] = c;
      ++peaks;
    }
  };
  for (int r = 1; r <= 11 && peaks < kMaxPeaks; ++r)
    if (row_max[r] > threshold)
      for (int c = 4; c <= 53 + r && peaks < kMaxPeaks; ++c)
        consider(r, c);
  for (int r = 12; r <= 21 && peaks < kMaxPeaks; ++r)
    if (row_max[r] > threshold)
      for (int c = r - 7; c <= 64 && peaks < kMaxPeaks; ++c)
        consider(r, c);

  if (peaks == 0) {
    const double l1 = best_col + 6.0;
    const double l2 = l1 + 11.0 - best_row;
    lags[0] = lags[1] = Clamp(l1, 20.0, 140.0);
    lags[2] = lags[3] = Clamp(l2, 20.0, 140.0);
    return;
  }

  double best_score = 0.0;
  double best_l1 = 0.0;
  double best_l2 = 0.0;
  for (int p = 0; p < peaks; ++p) {
    const int r = peak_rows[p];
    const int c = peak_cols[p];
    const double a = s.Half(r - 1, c - 1);
    const double b = s.Half(r, c - 1);
    const double cc = s.Half(r, c);
    const double dd = s.Half(r + 1, c);
    double l1 = c + 6.0;
    double l2 = l1 + 11.0 - r;
    const double top = fmax(fmax(a, b), fmax(cc, dd));
    if (!(s.v[r][c] > top)) {
      if (a == top) {
        l1 -= 0.5;
        l2 += 0.5;
      } else if (b == top) {
        l1 -= 0.5;
        l2 -= 0.5;
      } else if (cc == top) {
        l1 += 0.5;
        l2 += 0.5;
      } else {
        l1 += 0.5;
        l2 -= 0.5;
      }
    }
    double t[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        t[i][j] = s.AtLags(l1 + (i + j - 2) / 2.0, l2 + (i - j) / 2.0);

    const double centre_value = t[1][1];
    const double b0 = 0.5 * (t[1][2] + t[2][1] - t[0][1] - t[1][0]);
    const double b1 = 0.5 * (t[1][0] + t[2][1] - t[0][1] - t[1][2]);
    const double a01 = -0.5 * (t[0][1] + t[2][1] - t[1][0] - t[1][2]);
    const double t1 = 0.5 * (t[0][0] + t[2][2]) - centre_value;
    const double t2 = 0.5 * (t[2][0] + t[0][2]) - centre_value;
    const double e = t[0][1] + t[1][2] + t[1][0] + t[2][1] -
                     4.0 * centre_value - t1 - t2;
    const double a00 = -t1 - 0.5 * e;
    const double a11 = -t2 - 0.5 * e;
    double value = centre_value;
    if (!(a00 < 1e-7 || a00 * a11 - a01 * a01 < 1e-7)) {
      const double g00 = sqrt(a00);
      const double g01 = a01 / g00;
      const double g11 = sqrt(a11 - g01 * g01);
      const double u1 = b0 / g00;
      const double u2 = (b1 - u1 * g01) / g11;
      double d2 = u2 / g11;
      double d1 = 0.5 * (u1 - d2 * g01) / g00;
      d2 = 0.5 * d2;
      const double norm = d1 * d1 + d2 * d2;
      if (norm > 1.0) {
        d1 /= norm;
        d2 /= norm;
      }
      value = 0.5 * (b0 * d1 + b1 * d2) + centre_value;
      l1 += d1;
      l2 += d2;
    }
    // Prefers shorter lags among comparable peaks; the earliest wins ties,
    // and the first peak stands when no score is positive.
    const double score = value * pow(0.85, log(l1 + l2));
    if (p == 0 || score > best_score) {
      if (p != 0 || score > 0.0)
        best_score = score;
      best_l1 = l1;
      best_l2 = l2;
    }
  }
  lags[0] = lags[1] = Clamp(2.0 * best_l1, 20.0, 140.0);
  lags[2] = lags[3] = Clamp(2.0 * best_l2, 20.0, 140.0);
}
