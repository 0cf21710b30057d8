// The application id of the online synthesis credential, which the
// application passes as text and the service takes as a 32-bit number.
//
//   OnlineAppIdFromString("1400000001");   // 1400000001
//   OnlineAppIdFromString("  42abc");      // 42: white space, then digits
//   OnlineAppIdFromString("abc");          // 0: no leading digits
//   OnlineAppIdFromString("4294967296");   // 0: does not fit 32 bits
//
// 0 is no valid id: the online engine refuses it, so an id that does not
// fit is refused rather than wrapped into another application's.
#ifndef SDK_VOXCORE_TTS_INTERNAL_ONLINE_APP_ID_H_
#define SDK_VOXCORE_TTS_INTERNAL_ONLINE_APP_ID_H_

#include <stdint.h>

#include <string>

namespace nuvela {
namespace voxcore {
namespace tts {

// Skips leading white space and reads the decimal digits that follow; 0
// when there are none or their value exceeds 4294967295.
uint32_t OnlineAppIdFromString(const std::string& text);

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_ONLINE_APP_ID_H_
