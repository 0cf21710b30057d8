// The five entry points of WebRTC's voice activity detector that Debian's
// webrtc-audio-processing library exports without installing a header for
// them (its own interface: a handle per detector, 16-bit mono frames of
// 10, 20 or 30 ms at 8, 16, 32 or 48 kHz).
//
//   VadInst* vad = WebRtcVad_Create();
//   WebRtcVad_Init(vad);          // 0, or -1
//   WebRtcVad_set_mode(vad, 1);   // 0 (least aggressive) to 3; -1 outside
//   WebRtcVad_Process(vad, 16000, frame, 480);  // 1 speech, 0 noise, -1
//   WebRtcVad_Free(vad);
//
// Threads: one handle per caller; handles share nothing.
#ifndef SRC_VAD_WEBRTC_VAD_H_
#define SRC_VAD_WEBRTC_VAD_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct WebRtcVadInst VadInst;

VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame,
                      size_t frame_length);

}  // extern "C"

#endif  // SRC_VAD_WEBRTC_VAD_H_
