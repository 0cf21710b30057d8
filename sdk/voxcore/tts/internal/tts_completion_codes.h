// The completion codes that the synthesis pipeline reports for its
// engines' answers, and the text id that carries a request's turn through
// the offline engine.
//
//   MapOfflineStatus(1);                 // 101
//   MapOnlineCode(3);                    // 1
//   EncodeOfflineTextId(7, "t1");        // "7#t1"
//   int32_t turn; std::string id;
//   ParseOfflineTextId("7#t1", &turn, &id);  // true, 7, "t1"
//
// All functions are pure and may be called on any thread.
#ifndef SDK_VOXCORE_TTS_INTERNAL_TTS_COMPLETION_CODES_H_
#define SDK_VOXCORE_TTS_INTERNAL_TTS_COMPLETION_CODES_H_

#include <stdint.h>

#include <string>

namespace nuvela {
namespace voxcore {
namespace tts {

// Offline engine status -> completion code: 0 -> 0, 1 -> 101, 2 -> 2,
// 3 -> 102, 4 -> 103, 5 -> 104, 6 -> 105, anything else -> 100.
int32_t MapOfflineStatus(int32_t status);
// Online engine code -> completion code: 0 -> 0, 1 -> 200, 2 -> 2, 3 -> 1,
// 4 -> 203, 5 -> 201, 6 -> 202, anything else -> 200.
int32_t MapOnlineCode(int32_t code);

// The turn in decimal, "#", then the application's text id.
std::string EncodeOfflineTextId(int32_t turn, const std::string& text_id);
// Reads optional leading white space, an optional sign and at least one
// decimal digit (the low 32 bits of the number count), then "#" right
// after; |text_id| gets the rest. False, leaving both outputs alone, for
// anything else.
bool ParseOfflineTextId(const std::string& encoded,
                        int32_t* turn,
                        std::string* text_id);

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_TTS_COMPLETION_CODES_H_
