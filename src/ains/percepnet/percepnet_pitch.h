// The PercepNet filter's pitch analysis, after the CELT codec's: a 2:1
// decimated, LPC-whitened signal is searched coarse to fine for its period,
// and the period is then checked against its submultiples so that a pitch
// is not mistaken for its double.
//
//   float lp[288];
//   PercepnetPitchDownsample(buffer, 576, lp);      // decimate and whiten
//   PercepnetPitchResult r = PercepnetPitchSearch(lp + 128, lp, 320, 196);
//   int period = 256 - r.index;                   // full-rate period
//   float gain = PercepnetRemoveDoubling(lp, 256, 20, 320, &period,
//                                        last_period, last_gain);
//
// Periods and lengths are at the full rate; the routines work on the
// decimated signal internally. All of them allocate nothing.
#ifndef SRC_AINS_PERCEPNET_PERCEPNET_PITCH_H_
#define SRC_AINS_PERCEPNET_PERCEPNET_PITCH_H_

struct PercepnetPitchResult {
  int index;  // full-rate lag of the best match
  float correlation;  // 2 sum(xy) / (1 + sum(x^2) + sum(y^2)) at that lag
};

// Halves |length| samples of |x| into |lp| (length / 2 values, at most 288)
// and whitens them with an order-4 LPC filter.
void PercepnetPitchDownsample(const float* x, int length, float* lp);

// Searches |frame| (length / 2 decimated values) against |history|
// (length / 2 + max_pitch / 2 values) for lags below |max_pitch| / 2;
// |length| at most 320, |max_pitch| at most 196.
PercepnetPitchResult PercepnetPitchSearch(const float* frame,
                                          const float* history, int length,
                                          int max_pitch);

// Replaces |*period| by the submultiple whose correlation holds up best and
// returns its gain in [0, 1]; |history| holds max_period / 2 decimated
// values before a frame of length / 2 (max_period at most 256).
float PercepnetRemoveDoubling(const float* history, int max_period,
                              int min_period, int length, int* period,
                              int previous_period, float previous_gain);

#endif  // SRC_AINS_PERCEPNET_PERCEPNET_PITCH_H_
