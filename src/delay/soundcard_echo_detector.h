// VekSoundcardModeEchoDetector: decides whether a sound-card path carries
// echo at all. Once a 20 ms frame the delay estimator's stable flag and
// quality are pushed; a frame with a stable delay of quality 0.15 or more is
// a hit, and 30 hits within the last 150 frames (3 s) latch the flag for the
// detector's life.
//
//   VekSoundcardModeEchoDetector* det = VekSoundcardModeEchoDetector_Create();
//   VekSoundcardModeEchoDetector_PushDelayInfo(det, stable, quality);
//   uint8_t echo = 0;
//   VekSoundcardModeEchoDetector_IsEchoDetected(det, &echo);  // 0 or 1
//   VekSoundcardModeEchoDetector_Free(det);
//
// Null pointers make every call a no-op. Nothing is allocated after
// creation. Threads: one detector per processing thread.
#ifndef SRC_DELAY_SOUNDCARD_ECHO_DETECTOR_H_
#define SRC_DELAY_SOUNDCARD_ECHO_DETECTOR_H_

#include <stdint.h>

struct VekSoundcardModeEchoDetector;

// Null when an allocation fails; nothing is left allocated.
VekSoundcardModeEchoDetector* VekSoundcardModeEchoDetector_Create();
void VekSoundcardModeEchoDetector_Free(VekSoundcardModeEchoDetector* detector);
void VekSoundcardModeEchoDetector_PushDelayInfo(
    VekSoundcardModeEchoDetector* detector,
    int stable,
    float quality);
// *detected = 1 once echo has been seen, else 0.
void VekSoundcardModeEchoDetector_IsEchoDetected(
    const VekSoundcardModeEchoDetector* detector,
    uint8_t* detected);

#endif  // SRC_DELAY_SOUNDCARD_ECHO_DETECTOR_H_
