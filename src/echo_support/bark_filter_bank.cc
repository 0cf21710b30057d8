/*
 * Builds a table that gives each bin two neighbouring bands and two weights adding up to 1, then
 * applies it in both directions. Creation turns a bin's frequency into a Bark value and divides it
 * by the band spacing: the whole part picks the left band and the remainder becomes the right
 * weight. Folding and spreading only read the table, so they can be called in any order once
 * creation has succeeded.
 */
#include "src/echo_support/bark_filter_bank.h"

#include <math.h>
#include <stdlib.h>

namespace {

// z(f) with the products in single precision and the sum in double;
// |f_squared| is passed in so that the Nyquist value can use its 32-bit
// integer square.
float Bark(float f, float f_squared) {
  const float a = 0.00074f * f;
  const float b = 1.85e-8f * f_squared;
  const float c = 0.0001f * f;
  const double sum = 13.1 * atan(static_cast<double>(a)) +
                     2.24 * atan(static_cast<double>(b)) + c;
  return static_cast<float>(sum);
}

}  // namespace

float VekBarkFilterBank_Bark(float hz) {
  return Bark(hz, hz * hz);
}

VekBarkFilterBank* VekBarkFilterBank_Create(int band_count, int rate,
                                            int bin_count) {
  if (band_count < 2 || rate < 2 || bin_count < 1)
    return nullptr;
  VekBarkFilterBank* bank =
      static_cast<VekBarkFilterBank*>(calloc(1, sizeof(VekBarkFilterBank)));
  if (!bank)
    return nullptr;
  // Zeroed arrays matter: a bin the mapping loop does not reach still has a valid band index, adds
  // nothing when folding and reads back as 0.
  bank->left_band = static_cast<int32_t*>(calloc(bin_count, sizeof(int32_t)));
  bank->right_band = static_cast<int32_t*>(calloc(bin_count, sizeof(int32_t)));
  bank->left_weight = static_cast<float*>(calloc(bin_count, sizeof(float)));
  bank->right_weight = static_cast<float*>(calloc(bin_count, sizeof(float)));
  if (!bank->left_band || !bank->right_band || !bank->left_weight ||
      !bank->right_weight) {
    // The struct was zeroed, so arrays that failed to allocate are null and free ignores them.
    VekBarkFilterBank_Free(bank);
    return nullptr;
  }
  bank->band_count = band_count;
  bank->bin_count = bin_count;

  const int nyquist = rate / 2;
  // The square as a 32-bit integer, as the mapping has always computed it
  // (exact for every rate up to 92 kHz).
  const int32_t nyquist_squared = static_cast<int32_t>(
      static_cast<uint32_t>(nyquist) * static_cast<uint32_t>(nyquist));
  const float zmax = Bark(static_cast<float>(nyquist),
                          static_cast<float>(nyquist_squared));
  // The bands sit at 0, interval, 2 x interval and so on up to zmax, which makes one gap fewer
  // than bands. At least two bands keeps the divisor above zero.
  const float interval = zmax / static_cast<float>(band_count - 1);
  const float df = static_cast<float>(rate / (2 * bin_count));
  for (int i = 0; i < bin_count; ++i) {
    const float f = static_cast<float>(i) * df;
    const float z = Bark(f, f * f);
    // The Bark value grows with frequency, so once one bin lies past the top, all later ones do
    // too.
    if (z > zmax)
      break;
    int id = static_cast<int>(floorf(z / interval));
    float v;
    // A bin right at zmax would get the last band as its left one and an index past the end as its
    // right. With 16 bands, id 15 becomes 14 with v = 1, which puts the whole bin in band 15.
    if (id > band_count - 2) {
      id = band_count - 2;
      v = 1.0f;
    } else {
      v = (z - static_cast<float>(id) * interval) / interval;
    }
    bank->left_band[i] = id;
    bank->left_weight[i] = 1.0f - v;
    bank->right_band[i] = id + 1;
    bank->right_weight[i] = v;
  }
  return bank;
}

void VekBarkFilterBank_Free(VekBarkFilterBank* bank) {
  if (!bank)
    return;
  free(bank->left_band);
  free(bank->right_band);
  free(bank->left_weight);
  free(bank->right_weight);
  free(bank);
}

void VekBarkFilterBank_BinsToBands(const VekBarkFilterBank* bank,
                                   const float* bins, float* bands) {
  if (!bank || !bins || !bands)
    return;
  // Cleared before any bin is read, so the two arrays must not overlap.
  for (int b = 0; b < bank->band_count; ++b)
    bands[b] = 0.0f;
  for (int i = 0; i < bank->bin_count; ++i) {
    // A bin of power 8 with v = 0.25 adds 6 to its left band and 2 to its right, so the total
    // power of mapped bins is kept, up to rounding.
    bands[bank->left_band[i]] += bank->left_weight[i] * bins[i];
    bands[bank->right_band[i]] += bank->right_weight[i] * bins[i];
  }
}

void VekBarkFilterBank_BandsToBins(const VekBarkFilterBank* bank,
                                   const float* bands, float* bins) {
  if (!bank || !bins || !bands)
    return;
  // This is linear interpolation between two band values: equal gains in all bands give every
  // mapped bin that same gain.
  for (int i = 0; i < bank->bin_count; ++i)
    bins[i] = bank->left_weight[i] * bands[bank->left_band[i]] +
              bank->right_weight[i] * bands[bank->right_band[i]];
}
