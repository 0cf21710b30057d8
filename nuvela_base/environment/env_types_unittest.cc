/*
 * Checks the name and type mappings, the text decoding, the application-scoped URL and the JSON
 * object test, mostly with tables of cases run in a loop. SCOPED_TRACE names the failing row. The
 * URL test changes the process-wide bundle identifier and empties it again at the end, so the
 * other tests see the usual state.
 */
#include "nuvela_base/environment/env_types.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/environment/impl/bundle_id.h"

namespace nuvela {
namespace {

// The last six rows differ from a real name by case, a leading space or their whole content, and
// must all come out as Custom (6).
TEST(EnvTypesTest, NamesMapToTypesExactly) {
  struct Case {
    const char* name;
    MovaEnvType type;
  } cases[] = {
      {"default", 0},     {"Development", 1}, {"Experience", 2},
      {"PSTN", 3},        {"default_old", 4}, {"GDPR", 5},
      {"Custom", 6},      {"NewGDPR", 7},     {"IoT", 8},
      {"development", 6}, {"Default", 6},     {" default", 6},
      {"iot", 6},         {"", 6},            {"{\"mova_env\":{}}", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type, EnvTypeFromString(c.name));
  }
}

TEST(EnvTypesTest, TypesMapToNamesAndLiveTypes) {
  struct Case {
    MovaEnvType type;
    const char* name;
    int32_t live;
  } cases[] = {
      {0, "default", 0},     {1, "Development", 1}, {2, "Experience", 0},
      {3, "PSTN", 0},        {4, "default_old", 0}, {5, "GDPR", 7},
      {6, "Custom", 6},      {7, "NewGDPR", 7},     {8, "IoT", 0},
      {9, "Custom", 0},      {1000, "Custom", 0},   {-1, "Custom", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.name, EnvTypeToString(c.type));
    EXPECT_EQ(c.live, ToLiveEnvType(c.type));
    // The round trip holds only for 0 to 8: a value such as 9 is named "Custom", which reads back
    // as 6.
    if (c.type >= 0 && c.type <= 8) {
      EXPECT_EQ(c.type, EnvTypeFromString(EnvTypeToString(c.type)));
    }
  }
}

TEST(EnvTypesTest, DecodeEnvTextsKeepsOrderAndEmptiesBadTexts) {
  EXPECT_EQ("", DecodeEnvText(""));
  EXPECT_EQ("https://a", DecodeEnvText("aHR0cHM6Ly9h"));
  EXPECT_EQ("", DecodeEnvText("aHR0cHM6Ly9"));  // not whole base64
  // The bad text in the middle becomes an empty string instead of being dropped, so positions in
  // the result still match those in the input.
  EXPECT_EQ((std::vector<std::string>{"hi", "", "https://a"}),
            DecodeEnvTexts({"aGk=", "@@", "aHR0cHM6Ly9h"}));
}

TEST(EnvTypesTest, AppScopedUrlNeedsABundleAndAnHttpsPrimary) {
  const char kPrimary[] = "aHR0cHM6Ly9ldmVudHMuZXhhbXBsZS5jb20vdjE=";
  const char kAlternative[] = "aHR0cHM6Ly9hbHQuZXhhbXBsZS5jb20veA==";
  const char kHttpPrimary[] = "aHR0cDovL3BsYWluLmV4YW1wbGUuY29t";
  // Only the first row meets both conditions; the others lack the bundle, the https scheme or the
  // primary itself, and get the alternative.
  struct Case {
    const char* bundle;
    const char* primary;
    const char* url;
  } cases[] = {
      {"com.example.app", kPrimary,
       "https://a163ec9b9996caee.events.example.com/v1"},
      {"", kPrimary, "https://alt.example.com/x"},
      {"com.example.app", kHttpPrimary, "https://alt.example.com/x"},
      {"com.example.app", "", "https://alt.example.com/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " " + c.primary);
    env_internal::SetMainBundleIdForTesting(c.bundle);
    EXPECT_EQ(c.url, MakeAppScopedUrl(c.primary, kAlternative));
  }
  env_internal::SetMainBundleIdForTesting("");
}

TEST(EnvTypesTest, JsonObjectTextOnlyForWholeObjects) {
  std::string deep_ok;
  std::string too_deep;
  for (int i = 0; i < 150; ++i)
    deep_ok += "{\"a\":";
  // 150 wrappers around an inner object make 151 levels, below the limit of 200; the 300 wrappers
  // of the other text exceed it.
  deep_ok += "{}" + std::string(150, '}');
  for (int i = 0; i < 300; ++i)
    too_deep += "{\"a\":";
  too_deep += "{}" + std::string(300, '}');
  struct Case {
    std::string text;
    bool object;
  } cases[] = {
      {"", false},           {"{}", true},          {"{\"a\":1}", true},
      {"[]", false},         {"1", false},          {"\"{}\"", false},
      {"{", false},          {"{}x", false},        {"{\"a\":}", false},
      {deep_ok, true},       {too_deep, false},     {"default", false},
  };
  for (const Case& c : cases) {
    // The deep texts run to hundreds of characters, so the trace shows only the first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(c.object, IsJsonObjectText(c.text));
  }
}

}  // namespace
}  // namespace nuvela
