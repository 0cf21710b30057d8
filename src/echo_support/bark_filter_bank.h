// VekBarkFilterBank: folds FFT bin powers into bands spaced evenly on the
// Bark scale with triangular weights (each bin shares itself between two
// neighbouring bands) and spreads band values back to the bins with the same
// weights. The bank is not normalised: bins to bands to bins of a flat
// spectrum gives a smooth, not a flat, one.
//
//   VekBarkFilterBank* bank = VekBarkFilterBank_Create(16, 16000, 257);
//   VekBarkFilterBank_BinsToBands(bank, bin_power, band_power);   // 257 -> 16
//   VekBarkFilterBank_BandsToBins(bank, band_gain, bin_gain);     // 16 -> 257
//   VekBarkFilterBank_Free(bank);
//
// Bins are spaced rate / (2 n) Hz (integer division) from 0 Hz. Read-only
// after creation; any thread.
#ifndef SRC_ECHO_SUPPORT_BARK_FILTER_BANK_H_
#define SRC_ECHO_SUPPORT_BARK_FILTER_BANK_H_

#include <stdint.h>

struct VekBarkFilterBank {
  int32_t* left_band;    // per bin
  int32_t* right_band;   // left + 1
  float* left_weight;    // 1 - v
  float* right_weight;   // v
  int32_t band_count;    // B
  int32_t bin_count;     // n
};

// Null when B < 2, rate < 2, n < 1, or an allocation fails (nothing stays
// allocated). Bins above the top band's Bark value keep band 0 and weights 0.
VekBarkFilterBank* VekBarkFilterBank_Create(int band_count, int rate,
                                            int bin_count);
void VekBarkFilterBank_Free(VekBarkFilterBank* bank);
// bands[0..B-1] = sum over bins of their weighted powers.
void VekBarkFilterBank_BinsToBands(const VekBarkFilterBank* bank,
                                   const float* bins, float* bands);
// bins[i] = left weight x bands[left] + right weight x bands[right].
void VekBarkFilterBank_BandsToBins(const VekBarkFilterBank* bank,
                                   const float* bands, float* bins);
// The Bark value of |hz| as the bank computes it.
float VekBarkFilterBank_Bark(float hz);

#endif  // SRC_ECHO_SUPPORT_BARK_FILTER_BANK_H_
