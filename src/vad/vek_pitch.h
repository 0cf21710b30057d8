// Pitch analysis of the classic voice detector: lags and gains of four
// 7.5 ms pitch subframes of each 30 ms frame.
//
// A 480-sample frame at 16 kHz is split to its 240-sample 8 kHz low band;
// the analysis high-passes it, weights it with a running LPC filter, finds
// an initial lag per half frame on a 4 kHz correlation surface over lag
// pairs, and optimises the four gains of a pitch pre-filter on the whitened
// signal with two Newton steps.
//
//   VekHalfBandSplit split;  VekHalfBandSplit_Init(&split);
//   VekPitchAnalysis pitch;  VekPitchAnalysis_Init(&pitch);
//   double low[240], lags[4], gains[4];
//   VekHalfBandSplit_Split(&split, frame16k, low);
//   VekPitchAnalysis_Analyze(&pitch, low, lags, gains);
//   // lags in 8 kHz samples within [20, 140], gains within [0, 0.45]
//
// Arithmetic is double, the split float. Threads: one state per caller.
#ifndef SRC_VAD_VEK_PITCH_H_
#define SRC_VAD_VEK_PITCH_H_

constexpr int kVekPitchFrame = 240;      // samples at 8 kHz per frame
constexpr int kVekPitchSubframes = 4;    // of 60 samples
constexpr int kVekPitchLookahead = 24;   // whitened samples past the frame
constexpr int kVekPitchBuffer = 190;     // pre-filter history
constexpr int kVekPitchCorrLen = 65;     // decimated lags 8 to 72
constexpr int kVekPitchDecimatedHistory = 72;

struct VekHalfBandSplit {
  float prefilter[2];  // w[k - 1], w[k - 2]
  float upper[2];      // all-pass sections 0.0347, 0.3826
  float lower[2];      // all-pass sections 0.1544, 0.744
};

struct VekPitchFilterState {
  double buffer[kVekPitchBuffer];
  double damping[5];
  double lag;   // previous lag, 8 kHz samples
  double gain;  // previous gain
};

struct VekWeightingFilterState {
  double input[kVekPitchFrame];  // previous frame's high-passed input
  double weighted[6];
  double whitened[6];
  double window[kVekPitchFrame];
};

struct VekPitchAnalysis {
  double decimated[kVekPitchDecimatedHistory];
  double decimator[5];
  double highpass[2];
  double whitened_tail[kVekPitchLookahead];
  VekPitchFilterState filter;
  VekWeightingFilterState weighting;
};

void VekHalfBandSplit_Init(VekHalfBandSplit* split);
// |in| 480 samples at 16 kHz; |low| 240 samples at 8 kHz.
void VekHalfBandSplit_Split(VekHalfBandSplit* split, const float* in,
                            double* low);
// The low-band sample of one 16 kHz pair (x0 the earlier), as the split
// makes each: for callers that produce the pairs as they go.
inline double VekHalfBandSplit_Pair(VekHalfBandSplit* split, float x0,
                                    float x1) {
  float y[2];
  const float x[2] = {x0, x1};
  for (int h = 0; h < 2; ++h) {
    const float w1 = split->prefilter[0];
    const float w2 = split->prefilter[1];
    y[h] = x[h] - 0.05101826f * w1 + 0.05015484f * w2;
    split->prefilter[1] = w1;
    split->prefilter[0] = x[h] + 1.9489596f * w1 - 0.9498451f * w2;
  }
  // First-order all-pass sections: out = s + c in; s = in - c out.
  const float u1 = split->upper[0] + 0.0347f * y[1];
  split->upper[0] = y[1] - 0.0347f * u1;
  const float u2 = split->upper[1] + 0.3826f * u1;
  split->upper[1] = u1 - 0.3826f * u2;
  const float l1 = split->lower[0] + 0.1544f * y[0];
  split->lower[0] = y[0] - 0.1544f * l1;
  const float l2 = split->lower[1] + 0.744f * l1;
  split->lower[1] = l1 - 0.744f * l2;
  return 0.5f * (u2 + l2);
}

// Zeroes the state, sets the previous lag to 50 and builds the window.
void VekPitchAnalysis_Init(VekPitchAnalysis* state);
void VekPitchAnalysis_Analyze(VekPitchAnalysis* state, const double* in,
                              double* lags, double* gains);
// The analysis of input already high-passed through |state|'s high-pass
// (VekPitchAnalysis_HighpassSample on state->highpass, in order).
void VekPitchAnalysis_AnalyzeFiltered(VekPitchAnalysis* state,
                                      const double* filtered, double* lags,
                                      double* gains);
void VekPitchAnalysis_Highpass(const double* in, double* out, double* states,
                               int n);
// One sample of the high-pass, as VekPitchAnalysis_Highpass makes each.
inline double VekPitchAnalysis_HighpassSample(double* states, double x) {
  const double y = x + states[1];
  states[1] = states[0] - 1.9952459171827 * x + 1.86864659625574 * y;
  states[0] = 0.996004 * x - 0.8836 * y;
  return y;
}
// |weighted| and |whitened| receive 240 samples each.
void VekPitchAnalysis_WeightingFilter(const double* in, double* weighted,
                                      double* whitened,
                                      VekWeightingFilterState* state);

// The initial lags of one weighted block: lags[0] = lags[1] for its first
// half, lags[2] = lags[3] for its second half, each within [20, 140].
void VekPitchAnalysis_InitialLags(const double* weighted, double previous_lag,
                                  double previous_gain,
                                  VekPitchAnalysis* state, double* lags);
// Decimation by two of |count| samples as the sum of two all-pass branches.
void VekPitchAnalysis_Decimate(const double* in, double* states, int count,
                               double* out);
// corr[j] compares the 60 samples at x + 72 with the 60 samples j + 8
// earlier, normalised by the earlier segment's energy.
void VekPitchAnalysis_Correlate(const double* x, double* corr);

// Plain pre-filter over 240 samples; the state advances.
void VekPitchFilter_Pre(const double* in, double* out,
                        VekPitchFilterState* state, const double* lags,
                        const double* gains);
// Pre-filter over 264 samples with the derivative of its output with
// respect to each gain (derivatives[k] holds 264 values); the state stays.
void VekPitchFilter_PreGains(const double* in, double* out,
                             double (*derivatives)[kVekPitchFrame +
                                                   kVekPitchLookahead],
                             const VekPitchFilterState* state,
                             const double* lags, const double* gains);

// Integer offset and interpolation row of a lag, as the pre-filter uses
// them (a row of -1 from rounding becomes 0).
void VekPitchFilter_LagPosition(double lag, int* offset, int* fraction);

#endif  // SRC_VAD_VEK_PITCH_H_
