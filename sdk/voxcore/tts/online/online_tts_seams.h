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
  // Reached as "https://" host "/tts?contenttype=json". The built-in name is
  // a reserved one that never resolves: a request that still has it fails
  // at once with "no service endpoint configured".
  std::string host = "tts.voxcore.nuvela.invalid";
};

OnlineTtsSeams GetOnlineTtsSeams();
void SetOnlineTtsSeamsForTesting(const OnlineTtsSeams& seams);
void ResetOnlineTtsSeamsForTesting();

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
