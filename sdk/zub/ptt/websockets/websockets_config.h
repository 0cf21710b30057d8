// The config lookups of the WebSocket client, behind one seam.
//
//   std::string ca = websockets_internal::GetConfigString(kWebsocketsCaFileKey, "");
//
// Until the config centre answers them these return the value set with
// SetConfigForTesting, else the caller's default. Any thread; one lock per
// lookup, taken once per connect.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CONFIG_H_
#define SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CONFIG_H_

#include <string>

namespace nuvela {
namespace websockets_internal {

std::string GetConfigString(const std::string& key,
                            const std::string& default_value);
bool GetConfigBool(const std::string& key, bool default_value);

// Sets |key| to |value| ("true"/"false" for booleans); an empty value
// removes it. Tests only.
void SetConfigForTesting(const std::string& key, const std::string& value);

}  // namespace websockets_internal
}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_CONFIG_H_
