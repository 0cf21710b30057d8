// The file name under which the synthesis pipeline dumps received audio at
// the debug dump point "tts_receive": the text id, "_", the sample rate,
// "-", the channel count and ".pcm".
//
//   TtsReceiveDumpFileName("t1", 16000, 1);        // "t1_16000-1.pcm"
//   TtsReceiveDumpFileName("../etc/x", 48000, 2);  // "___etc_x_48000-2.pcm"
//
// The text id is the application's and may hold anything: every byte other
// than an ASCII letter, digit, "-", "_" or a "." without another "." beside
// it becomes "_", so the name never leaves the dump directory or names a
// directory, and ids longer than kMaxDumpTextIdBytes are cut.
#ifndef SDK_VOXCORE_TTS_INTERNAL_TTS_RECEIVE_DUMP_H_
#define SDK_VOXCORE_TTS_INTERNAL_TTS_RECEIVE_DUMP_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace nuvela {
namespace voxcore {
namespace tts {

// The dump point of received synthesis audio.
inline constexpr char kTtsReceiveDumpPoint[] = "tts_receive";
// Leaves room for the suffix within a 255-byte file name.
inline constexpr size_t kMaxDumpTextIdBytes = 200;

std::string TtsReceiveDumpFileName(const std::string& text_id,
                                   int32_t sample_rate,
                                   int32_t channels);

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_TTS_RECEIVE_DUMP_H_
