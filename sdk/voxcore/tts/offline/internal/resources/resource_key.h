// The keys of the enciphered offline resource files. The program builds
// each key and nonce at run time from data it carries; anyone with the
// binary can rebuild them, so this obscures the resources and does not
// protect them. Index 1 is the common resource pack's.
//
//   ResourceKey key;
//   if (GetResourceKey(1, &key)) { /* key.key, key.nonce */ }
//
// Every file of one index shares its nonce: GCM's security does not hold
// across such files, which is acceptable only because of the above.
//
// Stateless; callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_RESOURCE_KEY_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_RESOURCE_KEY_H_

#include <stdint.h>

#include <array>

namespace voxcore {
namespace offline {

struct ResourceKey {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
};

// Key indexes 0, 1 and 2 exist.
constexpr int kResourceKeyCount = 3;
// The index of "common_resources.bin".
constexpr int kCommonResourceKeyIndex = 1;

// Builds the key and nonce of |index|; false for an unknown index.
bool GetResourceKey(int index, ResourceKey* key);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_RESOURCE_KEY_H_
