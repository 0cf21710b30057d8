// VekOnsetDetector: tells the echo canceller when the far-end (reference)
// signal has really started, so that it can end its convergence mute. It
// follows the reference's envelope block by block and latches once six
// strong blocks have been clearly active; from then on it reports 1 until
// reset.
//
//   VekOnsetDetector* onset = VekOnsetDetector_Create();
//   int started = VekOnsetDetector_Process(onset, reference, 160);  // 0 or 1
//   VekOnsetDetector_Free(onset);
//
// Samples are float in 16-bit units (full scale 32768), one low-band block
// per call. One detector per echo core, on its processing thread.
#ifndef SRC_ECHO_SUPPORT_ONSET_DETECTOR_H_
#define SRC_ECHO_SUPPORT_ONSET_DETECTOR_H_

#include <stdint.h>

struct VekOnsetDetector {
  float peak_decay;      // 0.999
  float envelope_decay;  // 0.996101
  float floor_rise;      // 0.999908
  float on_factor;       // 2.0
  float off_factor;      // 1.414
  float offset;          // 104.8544
  float peak;            // P, 0 after reset
  float envelope;        // E, 3276.7 after reset
  float floor;           // F, 3276.7 after reset
  int32_t active;        // sample-level state with hysteresis; kept by reset
  int32_t armed;         // set by the first strong block
  int32_t detected;      // the latch
  int32_t on_count;      // strong active blocks counted
  int32_t off_run;       // consecutive blocks that did not qualify
};

// Null when allocation fails.
VekOnsetDetector* VekOnsetDetector_Create();
void VekOnsetDetector_Reset(VekOnsetDetector* detector);
void VekOnsetDetector_Free(VekOnsetDetector* detector);
// 1 once the onset has been detected, else 0 (also for a null detector or
// samples). Samples that are not finite count as silence.
int VekOnsetDetector_Process(VekOnsetDetector* detector, const float* samples,
                             int n);

#endif  // SRC_ECHO_SUPPORT_ONSET_DETECTOR_H_
