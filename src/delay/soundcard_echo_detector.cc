/*
 * Keeps a running count of hits over a sliding window, so no push has to rescan the ring. Each
 * push writes one byte and adds it to the count; once the ring holds more than 150 bytes, the
 * oldest is read back and subtracted. The count therefore equals the sum of the bytes in the ring.
 */
#include "src/delay/soundcard_echo_detector.h"

#include <stdlib.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/vek_log.h"

namespace {

constexpr size_t kWindowFrames = 150;
constexpr int kHitsForEcho = 30;
constexpr double kMinQuality = 0.15;

}  // namespace

struct VekSoundcardModeEchoDetector {
  uint8_t echo_detected;
  int32_t hits;
  VekRingBuffer* window;  // one byte a frame, 1 for a hit
};

VekSoundcardModeEchoDetector* VekSoundcardModeEchoDetector_Create() {
  VekSoundcardModeEchoDetector* detector =
      static_cast<VekSoundcardModeEchoDetector*>(
          calloc(1, sizeof(VekSoundcardModeEchoDetector)));
  if (!detector)
    return nullptr;
  // One slot more than the window, because a push writes the new byte before it takes the oldest
  // out, so 151 bytes are held for a moment.
  detector->window = VekRingBuffer_Create(kWindowFrames + 1, 1);
  if (!detector->window) {
    free(detector);
    return nullptr;
  }
  return detector;
}

void VekSoundcardModeEchoDetector_Free(VekSoundcardModeEchoDetector* detector) {
  if (!detector)
    return;
  VekRingBuffer_Free(detector->window);
  free(detector);
}

void VekSoundcardModeEchoDetector_PushDelayInfo(
    VekSoundcardModeEchoDetector* detector,
    int stable,
    float quality) {
  if (!detector)
    return;
  // The limit is inclusive: 0.15f widens to about 0.150000006, which passes.
  const uint8_t entry =
      (stable == 1 && static_cast<double>(quality) >= kMinQuality) ? 1 : 0;
  detector->hits += entry;
  VekRingBuffer_WriteAudioData(detector->window, &entry, 1);
  if (VekRingBuffer_AvailableToRead(detector->window) > kWindowFrames) {
    uint8_t oldest = 0;
    VekRingBuffer_ReadAudioData(detector->window, &oldest, 1);
    detector->hits -= oldest;
  }
  // Hits decide nothing until 150 frames are in. Testing the flag last keeps the message to one
  // per detector.
  if (VekRingBuffer_AvailableToRead(detector->window) >= kWindowFrames &&
      detector->hits >= kHitsForEcho && !detector->echo_detected) {
    VEK_LOG(kVekLogDiagnostic, "detected echo in soundcard mode");
    detector->echo_detected = 1;
  }
}

void VekSoundcardModeEchoDetector_IsEchoDetected(
    const VekSoundcardModeEchoDetector* detector,
    uint8_t* detected) {
  if (detector && detected)
    *detected = detector->echo_detected;
}
