// The deployment value of the online synthesis engine, the service's
// "host[:port]", in one record so that tests can point the engine at a
// loopback server. The engine reads it at each request; production code
// never changes it.
//
//   OnlineTtsSeams seams = GetOnlineTtsSeams();
//   seams.host = "127.0.0.1:" + std::to_string(server.port());
//   SetOnlineTtsSeamsForTesting(seams);
//   ...
//   ResetOnlineTtsSeamsForTesting();
//
// Threading: any thread; the record is copied under a lock.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_

#include <string>

namespace nuvela {
namespace voxcore {
namespace tts {

struct OnlineTtsSeams {
  // Reached as "https://" host "/tts?contenttype=json".
  std::string host = "tts.voxcore.nuvela.com";
};

OnlineTtsSeams GetOnlineTtsSeams();
void SetOnlineTtsSeamsForTesting(const OnlineTtsSeams& seams);
void ResetOnlineTtsSeamsForTesting();

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
