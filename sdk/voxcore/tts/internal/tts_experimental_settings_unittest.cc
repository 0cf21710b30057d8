/*
 * Drives the settings through Apply and the getters alone. A table of single calls, each made on
 * new settings with known values, checks the resulting state and the logged line; another test
 * looks at settings that no call has touched, and a threaded one reads while a second thread
 * writes. State joins all four getters into one string, so a call that also disturbs some other
 * setting fails the comparison.
 */
#include "sdk/voxcore/tts/internal/tts_experimental_settings.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// Nested(2) is "[[]]". The text has no spaces, so it serves both as input and as the expected
// output of the JSON writer.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class TTSExperimentalSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines the tests look for print even when logged before.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }

  // The settings as one comparable line.
  static std::string State(const TTSExperimentalSettings& settings) {
    // Stays empty for a null value, so settings never given parameters show "extra=" while an
    // empty dictionary shows "extra={}".
    std::string extra;
    const base::Value params = settings.online_extra_params();
    if (params.type() != base::Value::Type::NONE) {
      EXPECT_TRUE(base::WriteJson(params, &extra, base::kJsonMaxDepth));
    }
    std::string delimiters;
    // The brackets mark where each entry ends: "x" and "yz" give <x><yz>, and an empty string let
    // through by mistake would show as <>.
    for (const std::string& d : settings.extra_sentence_delimiters())
      delimiters += "<" + d + ">";
    return "common=" + settings.offline_common_resource_path() +
           " voice=" + settings.offline_voice_resource_path() +
           " extra=" + extra + " delimiters=" + delimiters;
  }
};

TEST_F(TTSExperimentalSettingsTest, AppliesCallsAndRefusesBadOnes) {
  struct Case {
    std::string json;
    std::string state;  // after the call, on top of the set-up below
    std::string log;    // a line that must have been logged
  };
  // What the four set-up calls in the loop below leave behind; rows for refused calls expect
  // exactly this.
  const std::string unchanged =
      "common=/c voice=/v extra={\"k\":1} delimiters=<,>";
  // An empty log field means that no line is looked for. The two NUL rows pass length 12 to keep
  // the NUL: in the first it follows 11 characters of complete JSON and makes the text invalid, in
  // the second it lies inside the string. In the depth rows the root and "params" take one level
  // each, so Nested(197) reaches 199 levels and Nested(198) reaches 200.
  const Case cases[] = {
      {R"({"api":"setOfflineCommonResourcePath","params":{"path":"/new"}})",
       "common=/new voice=/v extra={\"k\":1} delimiters=<,>",
       "[voxcore-tts]setOfflineCommonResourcePath path=/new"},
      {R"({"api":"setOfflineVoiceResourcePath","params":{"path":""}})",
       "common=/c voice= extra={\"k\":1} delimiters=<,>",
       "[voxcore-tts]setOfflineVoiceResourcePath path="},
      {R"({"api":"setOnlineTTSExtraParams","params":{"a":[1,{"b":"c"}]}})",
       "common=/c voice=/v extra={\"a\":[1,{\"b\":\"c\"}]} delimiters=<,>",
       ""},
      {R"({"api":"setOnlineTTSExtraParams","params":{}})",
       "common=/c voice=/v extra={} delimiters=<,>", ""},
      {R"({"api":"setExtraSentenceDelimiters",)"
       R"("params":{"delimiters":["x","",3,null,"yz",["w"]]}})",
       "common=/c voice=/v extra={\"k\":1} delimiters=<x><yz>",
       "[voxcore-tts]setExtraSentenceDelimiters count=2"},
      {R"({"api":"setExtraSentenceDelimiters","params":{}})",
       "common=/c voice=/v extra={\"k\":1} delimiters=",
       "[voxcore-tts]setExtraSentenceDelimiters clear all extra delimiters"},
      {R"({"api":"setExtraSentenceDelimiters","params":{"delimiters":"x"}})",
       "common=/c voice=/v extra={\"k\":1} delimiters=",
       "[voxcore-tts]setExtraSentenceDelimiters clear all extra delimiters"},
      {"", unchanged, "[voxcore-tts]callExperimentalAPI null jsonParams"},
      {"{", unchanged, "[voxcore-tts]callExperimentalAPI invalid json: {"},
      {std::string("{\"api\":\"x\"}\0", 12), unchanged,
       "[voxcore-tts]callExperimentalAPI invalid json"},
      // A raw NUL inside a string is JSON; the call then lacks "params".
      {std::string("{\"api\":\"x\0\"}", 12), unchanged, "missing 'params'"},
      {"\"\xFF\"", unchanged, "[voxcore-tts]callExperimentalAPI invalid json"},
      {"[1]", unchanged, "[voxcore-tts]callExperimentalAPI missing 'api': [1]"},
      {R"({"api":7,"params":{}})", unchanged,
       "[voxcore-tts]callExperimentalAPI missing 'api'"},
      {R"({"api":"setOfflineVoiceResourcePath"})", unchanged,
       "[voxcore-tts]setOfflineVoiceResourcePath missing 'params': {"},
      {R"({"api":"setOnlineTTSExtraParams","params":[1]})", unchanged,
       "[voxcore-tts]setOnlineTTSExtraParams missing 'params'"},
      {R"({"api":"setOfflineCommonResourcePath","params":{"path":5}})",
       unchanged, "[voxcore-tts]setOfflineCommonResourcePath missing 'path'"},
      {R"({"api":"setOfflineVoiceResourcePath","params":{}})", unchanged,
       "[voxcore-tts]setOfflineVoiceResourcePath missing 'path'"},
      {R"({"api":"reboot","params":{}})", unchanged,
       "[voxcore-tts]callExperimentalAPI unknown api: reboot"},
      // Nesting to the reader's limit is read, one level more is not.
      {R"({"api":"setOnlineTTSExtraParams","params":{"n":)" + Nested(197) +
           "}}",
       "common=/c voice=/v extra={\"n\":" + Nested(197) +
           "} delimiters=<,>",
       ""},
      {R"({"api":"setOnlineTTSExtraParams","params":{"n":)" + Nested(198) +
           "}}",
       unchanged, "[voxcore-tts]callExperimentalAPI invalid json"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, since the deep nesting rows would fill the trace with brackets.
    SCOPED_TRACE(c.json.substr(0, 120));
    // Each setting gets a value first, so that a refused call which clears or overwrites one is
    // noticed.
    TTSExperimentalSettings settings;
    settings.Apply(R"({"api":"setOfflineCommonResourcePath",)"
                   R"("params":{"path":"/c"}})");
    settings.Apply(R"({"api":"setOfflineVoiceResourcePath",)"
                   R"("params":{"path":"/v"}})");
    settings.Apply(R"({"api":"setOnlineTTSExtraParams","params":{"k":1}})");
    settings.Apply(R"({"api":"setExtraSentenceDelimiters",)"
                   R"("params":{"delimiters":[","]}})");
    // The set-up calls may have logged from the same places as the call under test, so these are
    // forgotten once more. The capture starts only now, which keeps the set-up's own lines from
    // satisfying the count.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    settings.Apply(c.json);
    EXPECT_EQ(State(settings), c.state);
    if (!c.log.empty()) {
      EXPECT_GE(log.Count(c.log), 1) << testing::PrintToString(log.lines());
    }
  }
}

TEST_F(TTSExperimentalSettingsTest, FreshSettingsAreEmpty) {
  TTSExperimentalSettings settings;
  EXPECT_EQ(State(settings), "common= voice= extra= delimiters=");
  // The type is checked directly too, because a null value and an empty dictionary mean different
  // things to a reader: never set, and set to nothing.
  EXPECT_EQ(settings.online_extra_params().type(), base::Value::Type::NONE);
}

// The application sets delimiters and paths on its thread while
// "nuvela_main" reads them: each read sees one whole call's result.
TEST(TTSExperimentalSettingsThreadedTest, ReadersSeeWholeSettings) {
  TTSExperimentalSettings settings;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each round writes its number twice into the delimiters, so a list mixed from two rounds
    // would show unequal entries. The three settings change in separate calls, so a reader may see
    // them from different rounds; the checks below therefore look at each setting by itself.
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      settings.Apply(R"({"api":"setExtraSentenceDelimiters","params":)"
                     R"({"delimiters":[")" + n + R"(",")" + n + R"("]}})");
      settings.Apply(R"({"api":"setOfflineVoiceResourcePath","params":)"
                     R"({"path":"/v/)" + n + R"("}})");
      settings.Apply(R"({"api":"setOnlineTTSExtraParams","params":{"i":)" +
                     n + "}}");
    }
    done = true;
  });
  int reads = 0;
  // The second condition forces one pass even when the writer finishes before this loop starts.
  while (!done || reads == 0) {
    const std::vector<std::string> delimiters =
        settings.extra_sentence_delimiters();
    // Empty only until the writer's first call; from then on Apply replaces one finished list of
    // two with another under the lock.
    if (!delimiters.empty()) {
      ASSERT_EQ(delimiters.size(), 2u);
      EXPECT_EQ(delimiters[0], delimiters[1]);
    }
    const std::string path = settings.offline_voice_resource_path();
    EXPECT_TRUE(path.empty() || path.rfind("/v/", 0) == 0) << path;
    const base::Value extra = settings.online_extra_params();
    // Null until the first parameters arrive; any dictionary seen later must carry "i".
    if (extra.type() != base::Value::Type::NONE) {
      EXPECT_TRUE(extra.FindIntKey("i").has_value());
    }
    ++reads;
  }
  writer.join();
  // After the join no write is pending, so the values of the last round, i = 299, must remain.
  EXPECT_THAT(settings.extra_sentence_delimiters(),
              testing::ElementsAre("299", "299"));
  EXPECT_EQ(settings.offline_voice_resource_path(), "/v/299");
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
