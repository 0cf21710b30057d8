/*
 * Translates environment names to numbers and on to live types through one table, and turns base64
 * endpoint texts into addresses. The table position is the environment number, so rows must stay
 * in the order of the kMovaEnv constants. MakeAppScopedUrl builds on DecodeEnvText and the bundle
 * identifier, and has a second text to fall back on.
 */
#include "nuvela_base/environment/env_types.h"

#include <optional>

#include "base/json/json_reader.h"
#include "base/values.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/environment/impl/bundle_id.h"

namespace nuvela {
namespace {

struct EnvTypeRow {
  const char* name;
  int32_t live_type;
};

// Indexed by MovaEnvType.
constexpr EnvTypeRow kEnvTypes[] = {
    {"default", 0}, {"Development", 1}, {"Experience", 0},
    {"PSTN", 0},    {"default_old", 0}, {"GDPR", 7},
    {"Custom", 6},  {"NewGDPR", 7},     {"IoT", 0},
};
constexpr int32_t kEnvTypeCount =
    static_cast<int32_t>(sizeof(kEnvTypes) / sizeof(kEnvTypes[0]));

constexpr char kHttps[] = "https://";
// Leaves out the terminating NUL, which gives 8.
constexpr size_t kHttpsLength = sizeof(kHttps) - 1;

}  // namespace

MovaEnvType EnvTypeFromString(const std::string& name) {
  for (int32_t type = 0; type < kEnvTypeCount; ++type) {
    if (name == kEnvTypes[type].name)
      return type;
  }
  // JSON text passed as a name also ends here, which is how callers recognise a custom
  // environment.
  return kMovaEnvCustom;
}

std::string EnvTypeToString(MovaEnvType type) {
  if (type < 0 || type >= kEnvTypeCount)
    return kEnvTypes[kMovaEnvCustom].name;
  return kEnvTypes[type].name;
}

int32_t ToLiveEnvType(MovaEnvType type) {
  // Types 0 and 8 stop here too; their rows hold 0, so the answer agrees with the table.
  if (type < 1 || type > 7)
    return 0;
  return kEnvTypes[type].live_type;
}

std::string DecodeEnvText(const std::string& text) {
  if (text.empty())
    return std::string();
  return PlatformBase64Decode(text);
}

std::vector<std::string> DecodeEnvTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> decoded;
  decoded.reserve(texts.size());
  for (const std::string& text : texts)
    decoded.push_back(DecodeEnvText(text));
  return decoded;
}

std::string MakeAppScopedUrl(const std::string& primary,
                             const std::string& alternative) {
  std::string bundle_id = env_internal::GetMainBundleId();
  if (bundle_id.empty())
    return DecodeEnvText(alternative);
  std::string url = DecodeEnvText(primary);
  // An undecodable primary is an empty string here; it compares unequal and leads to the
  // alternative.
  if (url.compare(0, kHttpsLength, kHttps) != 0)
    return DecodeEnvText(alternative);
  return kHttps + Md5LowerHex(bundle_id).substr(0, 16) + "." +
         url.substr(kHttpsLength);
}

bool IsJsonObjectText(const std::string& text) {
  if (text.empty())
    return false;
  std::optional<base::Value> root =
      base::ParseJson(text.data(), text.size(), 0, base::kJsonMaxDepth);
  return root && root->type() == base::Value::Type::DICTIONARY;
}

}  // namespace nuvela
