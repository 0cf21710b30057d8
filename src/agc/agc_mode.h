// The library's gain-control algorithms, by the mode number of its AGC
// setting (any other mode runs none).
#ifndef SRC_AGC_AGC_MODE_H_
#define SRC_AGC_AGC_MODE_H_

enum VekAgcMode : int {
  VekAgcModeAdaptive = 0,  // agc_adaptive.h
  VekAgcModeFixed = 1,     // agc_fixed.h
  VekAgcModeEbuR128 = 2,   // agc_ebur128.h
};

// The longest frame any gain control accepts, in samples of all channels
// together (20 ms at 96 kHz mono, or 48 kHz stereo).
constexpr int kVekAgcMaxFrameSamples = 1920;

#endif  // SRC_AGC_AGC_MODE_H_
