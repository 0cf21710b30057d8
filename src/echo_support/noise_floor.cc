/*
 * Tracks a noise floor per bin as a recent minimum of the smoothed power and derives from it how
 * far each bin stands above the noise. Both update functions first run the same smoothing and
 * minimum step, then write their own measure into the shared presence array. They also share the
 * frame counter but restart the minimum every 200 and every 50 frames, so mixing them on one
 * tracker would mix the two windows.
 */
#include "src/echo_support/noise_floor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/echo_support/vek_vec.h"

namespace {

constexpr float kInitialPower = 100.0f;
constexpr int kRelativeLevelWindow = 200;
constexpr int kHighSnrWindow = 50;
constexpr double kFloorMinimum = 0.1;

void CommonUpdate(VekNoiseFloor* t, const float* p, int n, int window) {
  for (int i = 0; i < n; ++i)
    t->smoothed[i] = (t->smoothed[i] + p[i]) * 0.5f;
  ++t->frame_counter;
  // A lower power reaches the floor at once, a higher one only through restarts. With a window of
  // 50, noise that steps up at frame 60 is missed by the restart at frame 100, whose candidate
  // still holds the quiet frames before 60, and raises the floor at frame 150.
  if (t->frame_counter % window != 0) {
    for (int i = 0; i < n; ++i) {
      t->floor[i] = std::min(t->floor[i], t->smoothed[i]);
      t->candidate[i] = std::min(t->candidate[i], t->smoothed[i]);
    }
  } else {
    // Restarting from the candidate lets the floor rise to the minimum of
    // the last window.
    for (int i = 0; i < n; ++i) {
      t->floor[i] = std::min(t->candidate[i], t->smoothed[i]);
      t->candidate[i] = t->smoothed[i];
    }
  }
}

// A spectrum shorter than the tracker is accepted; the bins from n up then keep their old state.
bool Usable(const VekNoiseFloor* t, const float* p, int n) {
  return t && p && n >= 1 && n <= t->bins;
}

}  // namespace

VekNoiseFloor* VekNoiseFloor_Create(int bins) {
  if (bins < 1 || bins > kVekNoiseFloorMaxBins)
    return nullptr;
  VekNoiseFloor* t = static_cast<VekNoiseFloor*>(calloc(1, sizeof(VekNoiseFloor)));
  if (!t)
    return nullptr;
  t->select_work = VekVec_SelectWork_Create();
  if (!t->select_work) {
    free(t);
    return nullptr;
  }
  t->bins = bins;
  VekNoiseFloor_Reset(t);
  return t;
}

void VekNoiseFloor_Free(VekNoiseFloor* t) {
  if (!t)
    return;
  VekVec_SelectWork_Free(t->select_work);
  free(t);
}

void VekNoiseFloor_Reset(VekNoiseFloor* t) {
  if (!t)
    return;
  t->frame_counter = 0;
  // Until the first restart the candidate cannot exceed this starting power, so louder noise lifts
  // the floor only at the second.
  for (int i = 0; i < kVekNoiseFloorMaxBins; ++i) {
    t->smoothed[i] = kInitialPower;
    t->floor[i] = kInitialPower;
    t->candidate[i] = kInitialPower;
    t->presence[i] = 0.0f;
  }
}

float VekNoiseFloor_UpdateRelativeLevel(VekNoiseFloor* t, const float* p,
                                        int n) {
  if (!Usable(t, p, n))
    return 0.0f;
  CommonUpdate(t, p, n, kRelativeLevelWindow);
  // A middle value of the floors, not their mean, so a few loud bins hardly move the level. It
  // takes in a tenth of the new value per frame.
  t->noise_level = 0.9f * t->noise_level +
                   0.1f * VekVec_KthSmallest(t->select_work, t->floor, n, n / 2);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    // Reaches 1 when the smoothed power is 100 times the floor; 50 times gives 0.5, which moves a
    // presence of 0 to 0.25. The lower bound on the floor prevents a division by zero.
    const double ratio =
        0.01 * t->smoothed[i] / std::max<double>(t->floor[i], kFloorMinimum);
    t->presence[i] =
        (static_cast<float>(std::min(ratio, 1.0)) + t->presence[i]) * 0.5f;
    sum += t->smoothed[i];
  }
  const double level =
      0.01 * sum / std::max<double>(t->noise_level, kFloorMinimum) / n;
  return static_cast<float>(std::min(level, 1.0));
}

float VekNoiseFloor_UpdateHighSnrFraction(VekNoiseFloor* t, const float* p,
                                          int n) {
  if (!Usable(t, p, n))
    return 0.0f;
  CommonUpdate(t, p, n, kHighSnrWindow);
  double total = 0.0;
  for (int i = 0; i < n; ++i)
    total += p[i];
  // The frame's own mean power scales the ratio below: a mean of 512 gives f = 1 and a bin must
  // exceed 20 times its floor, while at 1024 more than 10 times is enough.
  const double f = total / n / 512.0;
  // The bins up to 6 kHz when n bins cover 8 kHz; at least one, so a
  // one-bin spectrum does not divide by zero.
  const int c = std::max(n * 6000 / 8000, 1);
  double sum = 0.0;
  for (int i = 0; i < c; ++i) {
    const double snr =
        f * t->smoothed[i] / std::max<double>(t->floor[i], kFloorMinimum);
    // A bin over the limit in every frame climbs 0.5, 0.75, 0.875 towards 1, and halves with each
    // frame under it. For n = 257, c is 192, so bins 192 to 256 are left as they were.
    t->presence[i] = 0.5f * t->presence[i] + (snr > 20.0 ? 0.5f : 0.0f);
    sum += t->presence[i];
  }
  return static_cast<float>(sum / c);
}

int VekNoiseFloor_GetPresence(const VekNoiseFloor* t, float* out, int n) {
  if (!t || !out)
    return -1;
  // Elements of out past the tracker's bins stay unwritten, and an n of zero or less copies
  // nothing yet still returns 0.
  n = std::min(n, static_cast<int>(t->bins));
  if (n > 0)
    memcpy(out, t->presence, sizeof(float) * n);
  return 0;
}
