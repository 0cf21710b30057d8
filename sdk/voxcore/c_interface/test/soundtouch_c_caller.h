// Calls of the pitch/tempo C interface made from a translation unit
// compiled as C, so that the public header is checked as C code.
#ifndef SDK_VOXCORE_C_INTERFACE_TEST_SOUNDTOUCH_C_CALLER_H_
#define SDK_VOXCORE_C_INTERFACE_TEST_SOUNDTOUCH_C_CALLER_H_

#ifdef __cplusplus
extern "C" {
#endif

// What every function answers for a NULL instance, packed as in the C file.
struct SoundtouchNullResults {
  int create_null_out;
  int destroy;
  int put;
  int set_setting;
  int get_setting;
  unsigned unprocessed;
  unsigned received_from_buf;
  unsigned received;
  unsigned samples;
  int is_empty;
  int channel_null;
  int channel_any;
  int sderror_null;
  int sderror_any;
};
void SoundtouchCallWithNull(struct SoundtouchNullResults* results);

// Runs |frames| stereo frames of |in| through an instance at 48 kHz with
// |semitones| of pitch change, flushes, and receives into |out| (room for
// |room| stereo frames) |chunk| frames per call; returns the frames
// received, or -1 when creation failed.
int SoundtouchShiftStereo(const float* in, unsigned frames, int semitones,
                          unsigned chunk, float* out, unsigned room);

#ifdef __cplusplus
}
#endif

#endif  // SDK_VOXCORE_C_INTERFACE_TEST_SOUNDTOUCH_C_CALLER_H_
