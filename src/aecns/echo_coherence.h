// VekEchoCoherence: how much of the microphone the far end explains, for
// telling echo from a near talker when the echo filter cannot (it has just
// started from nothing). Echo is the far end through a linear path, so at
// the path's lag each frequency of the microphone follows the far end's;
// a talker, room noise or a click does not. The measure is the share of the
// microphone's 150 Hz - 3.8 kHz power that the far end at the best of its
// lags (0 to 120 ms, in 10 ms steps) predicts, bin by bin, over the last
// few hundred ms: near 1 for echo alone (less in a long reverberant tail),
// near 0 for a talker alone, between for both.
//
//   VekEchoCoherence* c = VekEchoCoherence_Create(320);  // 16 kHz frames
//   // per 20 ms frame:
//   VekEchoCoherence_PushFar(c, far, 320);               // each frame
//   float share = VekEchoCoherence_Analyse(c, near, 320); // when needed
//   // share < 0: too few frames analysed since the restart
//   VekEchoCoherence_Free(c);
//
// Frames are 20 ms of floats at the filter rate (320 or 640 samples).
// Pushing the far end costs two real transforms of four frames, an
// analysis one more and a pass over 13 lags of 150 bins. Frames whose power
// sits in a few ms (a click), and frames while the far end is 30 dB under
// its recent peak (when only the room and the echo's tail past the lags
// remain), leave the averages as they are; the far end's first sound after
// a restart that it met silent starts them again. One object per channel,
// driven by one thread; nothing allocates after Create.
#ifndef SRC_AECNS_ECHO_COHERENCE_H_
#define SRC_AECNS_ECHO_COHERENCE_H_

#include "src/common/vek_fft.h"

// Far-end lags tried, half a frame apart.
constexpr int kVekCoherenceLags = 13;
// Frames in the analysis window: an echo path 5 ms off the nearest lag
// still matches most of a window this long.
constexpr int kVekCoherenceWindowFrames = 4;
// Frames after a restart from which the window at every lag holds only
// far-end samples pushed since.
constexpr int kVekCoherenceFillFrames =
    kVekCoherenceWindowFrames + (kVekCoherenceLags - 1) / 2;

struct VekEchoCoherence {
  int frame;        // samples per 20 ms
  int size;         // analysis window, four frames
  int bins;         // size / 2 + 1
  int low, high;    // bins of the measured band, [low, high)
  int analysed;     // frames analysed since the restart
  int since_restart;  // frames given since the restart
  int click_frames;  // analyses whose window still holds a click
  float share;      // the last share computed
  float far_peak;   // the far window's band power, its recent peak
  int unjudged;     // see VekEchoCoherence_Unjudged
  float rise;       // see VekEchoCoherence_Rise
  int lag;          // the lag of the last share
  VekFft* fft;
  float* far_history;   // the last size + (lags - 1) * frame / 2 samples
  float* near_history;  // the last size samples
  int newest;           // slot of lag 0's far spectrum
  float* far_re;        // per slot: the window's spectrum at some lag
  float* far_im;
  float* cross_re;      // smoothed far x conj(near), per lag
  float* cross_im;
  float* far_power;     // smoothed, per lag
  float* near_power;    // smoothed
  float* near_re;       // the frame's spectrum
  float* near_im;
};

// |frame| samples per 20 ms (an even count); null when it is not one or an
// allocation fails.
VekEchoCoherence* VekEchoCoherence_Create(int frame);
void VekEchoCoherence_Free(VekEchoCoherence* c);
// Clears the histories and the averages.
void VekEchoCoherence_Reset(VekEchoCoherence* c);
// Starts the averages again (the histories stay): the next analyses
// describe only what comes after.
void VekEchoCoherence_Restart(VekEchoCoherence* c);
// The far end's frame, |n| = frame samples (other lengths are ignored).
void VekEchoCoherence_PushFar(VekEchoCoherence* c, const float* far, int n);
// The microphone's frame (after the far end's of the same frame): the share
// of its power the far end explains, in [0, 1], or -1 until
// kVekCoherenceWarmUp frames were analysed after a restart, and for a wrong
// length. Only far-end samples pushed since the restart count (the aligner
// may have moved the far end then). Call it on consecutive frames: the
// averages assume no gap.
float VekEchoCoherence_Analyse(VekEchoCoherence* c, const float* near, int n);

// Frames analysed (from the kVekCoherenceFillFrames-th after a restart on,
// leaving out silent frames and clicks) before the share means something.
constexpr int kVekCoherenceWarmUp = 5;
// Frames analysed after which the share, not yet settled, already reads
// echo alone near 1 and a talker well under it.
constexpr int kVekCoherenceEarly = 4;

// The last analysed frame's share once kVekCoherenceEarly frames were
// analysed since the restart, -1 before: a reading for the warm-up, when
// Analyse does not give one yet.
float VekEchoCoherence_EarlyShare(const VekEchoCoherence* c);

// 1 when the last frame analysed was left out of the averages as the far
// end was quiet, although it sounded at one of the longer lags: the share
// (the last one computed) says nothing of that frame.
int VekEchoCoherence_Unjudged(const VekEchoCoherence* c);

// How much the last analysed frame raised the share: 0 before the share is
// known.
float VekEchoCoherence_Rise(const VekEchoCoherence* c);

// The lag, in half frames, at which the far end explained most of the
// last analysed frame.
int VekEchoCoherence_Lag(const VekEchoCoherence* c);

#endif  // SRC_AECNS_ECHO_COHERENCE_H_
