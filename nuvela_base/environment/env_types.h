// Service environment types and the helpers that turn built-in endpoint
// texts into addresses.
//
//   EnvTypeFromString("Development");         // 1
//   EnvTypeFromString("{\"mova_env\":{}}");    // 6, "Custom"
//   EnvTypeToString(7);                       // "NewGDPR"
//   ToLiveEnvType(5);                         // 7
//   DecodeEnvText("aHR0cHM6Ly9h");            // "https://a"
//   MakeAppScopedUrl(primary, alternative);   // "https://<16 hex>.<host/path>"
//
// Pure functions; any thread.
#ifndef NUVELA_BASE_ENVIRONMENT_ENV_TYPES_H_
#define NUVELA_BASE_ENVIRONMENT_ENV_TYPES_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {

// The service environments; the values are stored and compared as numbers.
using MovaEnvType = int32_t;
constexpr MovaEnvType kMovaEnvDefault = 0;
constexpr MovaEnvType kMovaEnvDevelopment = 1;
constexpr MovaEnvType kMovaEnvExperience = 2;
constexpr MovaEnvType kMovaEnvPstn = 3;
constexpr MovaEnvType kMovaEnvDefaultOld = 4;
constexpr MovaEnvType kMovaEnvGdpr = 5;
constexpr MovaEnvType kMovaEnvCustom = 6;
constexpr MovaEnvType kMovaEnvNewGdpr = 7;
constexpr MovaEnvType kMovaEnvIot = 8;

// The type named exactly |name| ("default", "Development", "Experience",
// "PSTN", "default_old", "GDPR", "Custom", "NewGDPR", "IoT"); any other text
// gives kMovaEnvCustom.
MovaEnvType EnvTypeFromString(const std::string& name);

// The name of |type|; "Custom" for values outside 0 to 8.
std::string EnvTypeToString(MovaEnvType type);

// The live environment type of |type|: 1 for 1, 7 for 5 and 7, 6 for 6, 0
// for every other value.
int32_t ToLiveEnvType(MovaEnvType type);

// The bytes that the base64 |text| encodes (unknown characters skipped);
// empty for an empty or undecodable text.
std::string DecodeEnvText(const std::string& text);
std::vector<std::string> DecodeEnvTexts(const std::vector<std::string>& texts);

// A URL under a host private to the application: "https://", the first 16
// lower-case hex digits of the MD5 of the bundle identifier, ".", and the
// decoded |primary| without its "https://". The decoded |alternative| when
// there is no bundle identifier or |primary| does not decode to an https
// URL.
std::string MakeAppScopedUrl(const std::string& primary,
                             const std::string& alternative);

// Whether |text| is a whole JSON document (depth at most 200) whose root is
// an object. False for an empty text.
bool IsJsonObjectText(const std::string& text);

}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_ENV_TYPES_H_
