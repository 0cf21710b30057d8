/*
 * Checks the text side of the online synthesis protocol with no connection: what is sent and how
 * the answers are read. Request bodies are built from a credential, a request record and free-form
 * extra parameters, then parsed again with nlohmann::json, so the checks do not depend on key
 * order or spacing. In the other direction, literal JSON goes into the parsers and the resulting
 * codes, messages and event fields are compared. Malformed or mistyped input is expected to give
 * defaults or an invalid event.
 */
#include "sdk/voxcore/tts/online/online_tts_protocol.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

using Json = nlohmann::json;

OnlineTTSCredential Credential() {
  OnlineTTSCredential credential;
  credential.app_id = 1400000001;
  credential.user_id = "user-1";
  credential.user_sig = "the-signature";
  credential.voice_name = "voice-a";
  return credential;
}

// Bad JSON marks the test failed but does not end it; the caller then works on with a
// default-constructed value.
base::Value ParseValue(const std::string& json) {
  std::optional<base::Value> value =
      base::ParseJson(json.data(), json.size(), 0, base::kJsonMaxDepth);
  EXPECT_TRUE(value);
  return value ? std::move(*value) : base::Value();
}

// Every test starts with every log site forgotten: a line the test looks
// for prints even when an earlier test (or repetition) logged it with the
// same values.
class OnlineTtsProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
};

TEST_F(OnlineTtsProtocolTest, RequestIdIsAVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = MakeTtsRequestId();
    ASSERT_EQ(36u, id.size());
    for (size_t k = 0; k < id.size(); ++k) {
      // 32 hex digits in groups of 8-4-4-4-12 plus four hyphens make 36 characters, which puts the
      // hyphens at 8, 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ('-', id[k]) << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') ||
                    (id[k] >= 'a' && id[k] <= 'f'))
            << id;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top
    // two bits are 10 in this UUID variant, leaving 8, 9, a or b.
    EXPECT_EQ('4', id[14]) << id;
    EXPECT_NE(std::string::npos, std::string("89ab").find(id[19])) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave fewer than 200.
  EXPECT_EQ(200u, seen.size());
}

TEST_F(OnlineTtsProtocolTest, BodyCarriesTheRequestOverTheExtraParameters) {
  OnlineSynthesisRequest request;
  request.text = "hello \"world\"";
  request.speed = 1.25f;
  // VoiceId, Text, UserSig and Action collide with fields the builder sets itself and must lose;
  // Emotion and Codec collide with nothing and must survive.
  request.extra_params = ParseValue(
      R"({"Voice":{"VoiceId":"theirs","Emotion":"happy"},"Codec":"x",)"
      R"("Text":"not this","UserSig":"nor this","Action":"no"})");
  std::string logged;
  const std::string body = BuildTtsRequest(
      Credential(), request, "0d5e4a5c-ffff-4fff-bfff-000000000000", &logged);
  const Json sent = Json::parse(body);
  EXPECT_EQ("TextToSpeechSSE", sent["Action"]);
  EXPECT_EQ("2019-07-22", sent["Version"]);
  EXPECT_EQ("0d5e4a5c-ffff-4fff-bfff-000000000000", sent["RequestId"]);
  EXPECT_EQ("hello \"world\"", sent["Text"]);
  EXPECT_EQ("voice-a", sent["Voice"]["VoiceId"]);
  // 1.25 has an exact binary form, so widening the float to a double adds no rounding error.
  EXPECT_DOUBLE_EQ(1.25, sent["Voice"]["Speed"].get<double>());
  EXPECT_EQ("happy", sent["Voice"]["Emotion"]);
  // VoiceId, Speed and Emotion: the two Voice dictionaries are merged key by key, not replaced as
  // a whole.
  EXPECT_EQ(3u, sent["Voice"].size());
  EXPECT_EQ("x", sent["Codec"]);
  EXPECT_EQ(1400000001u, sent["SdkAppId"].get<uint64_t>());
  EXPECT_EQ("user-1", sent["UserID"]);
  EXPECT_EQ("the-signature", sent["UserSig"]);
  EXPECT_EQ("opus", sent["AudioFormat"]["Format"]);
  EXPECT_EQ(16000, sent["AudioFormat"]["SampleRate"]);
  EXPECT_EQ(1, sent["AlignmentMode"]);
  // Ten fields of the builder plus Codec. The count catches a stray field that the checks above
  // would not notice.
  EXPECT_EQ(11u, sent.size());

  // Putting the signature back must make both bodies equal, which proves that the mask is the sole
  // difference. The 13-byte text is short enough to be logged whole.
  Json masked = Json::parse(logged);
  EXPECT_EQ("***", masked["UserSig"]);
  masked["UserSig"] = "the-signature";
  EXPECT_EQ(sent, masked);
  EXPECT_EQ(std::string::npos, logged.find("the-signature"));
}

TEST_F(OnlineTtsProtocolTest, LoggedBodyShowsAShortPrefixOfTheText) {
  OnlineSynthesisRequest request;
  request.text = "Meet me by the old bridge at noon.";
  std::string logged;
  const std::string body =
      BuildTtsRequest(Credential(), request, "id", &logged);
  EXPECT_EQ(request.text, Json::parse(body)["Text"]);
  // The first 16 bytes end at the "o" of "old"; the number in parentheses is the length of the
  // whole text, 34.
  EXPECT_EQ("Meet me by the o...(34 bytes)", Json::parse(logged)["Text"]);
  EXPECT_EQ(std::string::npos, logged.find("bridge"));
}

TEST_F(OnlineTtsProtocolTest, LargeApplicationIdStaysPositive) {
  OnlineTTSCredential credential = Credential();
  // Above 2147483647, the largest signed 32-bit value: passed through an int it would come out as
  // -1294967296.
  credential.app_id = 3000000000u;
  OnlineSynthesisRequest request;
  // Extra parameters that are not a dictionary are not used.
  request.extra_params = ParseValue(R"(["a"])");
  const Json sent =
      Json::parse(BuildTtsRequest(credential, request, "id", nullptr));
  ASSERT_TRUE(sent["SdkAppId"].is_number_unsigned());
  EXPECT_EQ(3000000000u, sent["SdkAppId"].get<uint64_t>());
  // The same fields as in the merge test without Codec, since the array adds nothing.
  EXPECT_EQ(10u, sent.size());
}

TEST_F(OnlineTtsProtocolTest, BusinessCodes) {
  // The family before the dot does not settle the code: InvalidParameter gives 2 for a bad voice
  // setting but 4 for a signature problem, and InternalError gives 6 alone but 3 under
  // UnsupportedOperation. The lower-case row shows that matching is case-sensitive; unlisted codes
  // fall to 6.
  const std::pair<const char*, int> rows[] = {
      {"InvalidParameter.VoiceId", 2},
      {"InvalidParameter.Language", 2},
      {"InvalidParameter.Model", 2},
      {"InvalidParameter.Pitch", 2},
      {"InvalidParameter.PronunciationDict", 2},
      {"InvalidParameter.SampleRate", 2},
      {"InvalidParameter.Speed", 2},
      {"InvalidParameter.TextLength", 2},
      {"InvalidParameter.Volume", 2},
      {"MissingParameter.APIKey", 2},
      {"InvalidParameter.UserSigExpired", 4},
      {"InvalidParameter.UserSigParseFailed", 4},
      {"InvalidParameter.UserSigVerifyFailed", 4},
      {"InvalidParameter.UserSigIdentifierMismatch", 4},
      {"InvalidParameter.UserSigSdkAppIdMismatch", 4},
      {"InvalidParameter.UserSigPublicKeyNotFound", 4},
      {"InvalidParameter.UserSigSdkAppIdNotFound", 4},
      {"InvalidParameter.UserSigRateLimit", 4},
      {"LimitExceeded.ConcurrencyLimit", 3},
      {"UnsupportedOperation.InternalError", 3},
      {"UnsupportedOperation.NotAllowed", 3},
      {"InternalError", 6},
      {"invalidparameter.voiceid", 6},
      {"", 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    EXPECT_EQ(row.second, BusinessCodeOf(std::string(row.first)));
  }
  // An absent code counts like an unknown one.
  EXPECT_EQ(6, BusinessCodeOf(std::nullopt));
}

TEST_F(OnlineTtsProtocolTest, NonEventStreamAnswers) {
  // The error may sit under Response.Error, under Error or at the top level. The message reads
  // "Code: Message (RequestId: id)", and a missing part takes its punctuation with it. The fifth
  // row takes the id from Response and the code from the top level; the sixth shows that values of
  // the wrong type count as missing.
  struct Row {
    const char* body;
    int code;
    const char* message;
  } rows[] = {
      {R"({"Response":{"Error":{"Code":"InvalidParameter.UserSigExpired",)"
       R"("Message":"expired"},"RequestId":"r-1"}})",
       4, "InvalidParameter.UserSigExpired: expired (RequestId: r-1)"},
      {R"({"Error":{"Code":"LimitExceeded.ConcurrencyLimit"},"RequestId":"r2"})",
       3, "LimitExceeded.ConcurrencyLimit (RequestId: r2)"},
      {R"({"Code":"InvalidParameter.Speed","Message":"m"})", 2,
       "InvalidParameter.Speed: m"},
      {R"({"Message":"only a message"})", 6, "only a message"},
      {R"({"Response":{"RequestId":"r3"},"Code":"Other"})", 6,
       "Other (RequestId: r3)"},
      {R"({"Code":5,"Message":["x"]})", 6, ""},
      {R"([1,2])", 6, ""},
      {"not json", 6, ""},
      {"", 6, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // The status is 200 in every row, so the differing codes come from the body.
    const TtsCompletion completion = ParseNonEventStreamResponse(200, row.body);
    EXPECT_EQ(row.code, completion.code);
    EXPECT_EQ(row.message, completion.message);
  }
  test::LogCapture log;
  ParseNonEventStreamResponse(418, "teapot");
  EXPECT_EQ(1, log.Count("[voxcore-tts][online]OnSseFinish unexpected "
                         "non-event-stream response, http_status=418 "
                         "body=teapot"));
}

TEST_F(OnlineTtsProtocolTest, Events) {
  TtsEvent audio = ParseTtsEvent(
      R"({"Type":"audio","Seq":3,"IsEnd":true,"ChunkId":"c","Audio":"AAAA"})");
  EXPECT_EQ(TtsEvent::kAudio, audio.type);
  EXPECT_EQ(3, audio.seq);
  EXPECT_TRUE(audio.is_end);
  EXPECT_EQ("c", audio.chunk_id.value_or(""));
  EXPECT_EQ("AAAA", audio.audio);

  // Just the JSON literal true ends the audio; a string, a number or null does not. These events
  // also omit the other fields, which shows their defaults: -1, unset and empty.
  for (const char* is_end : {R"("true")", "1", "false", "null"}) {
    SCOPED_TRACE(is_end);
    TtsEvent event = ParseTtsEvent(std::string(R"({"Type":"audio","IsEnd":)") +
                                   is_end + "}");
    EXPECT_EQ(TtsEvent::kAudio, event.type);
    EXPECT_FALSE(event.is_end);
    EXPECT_EQ(-1, event.seq);
    EXPECT_FALSE(event.chunk_id);
    EXPECT_TRUE(event.audio.empty());
  }

  TtsEvent error =
      ParseTtsEvent(R"({"Type":"error","Error":{"Code":"C","Message":"M"}})");
  EXPECT_EQ(TtsEvent::kError, error.type);
  EXPECT_EQ("C", error.error_code.value_or(""));
  EXPECT_EQ("M", error.error_message.value_or(""));
  EXPECT_EQ("C: M", ComposeServiceError(error.error_code, error.error_message));

  // An object whose Type is unfamiliar or not a string is unknown; text that is no object or does
  // not parse is invalid.
  EXPECT_EQ(TtsEvent::kUnknown, ParseTtsEvent(R"({"Type":"ping"})").type);
  EXPECT_EQ(TtsEvent::kUnknown, ParseTtsEvent(R"({"Type":7})").type);
  EXPECT_EQ(TtsEvent::kInvalid, ParseTtsEvent("[]").type);
  EXPECT_EQ(TtsEvent::kInvalid, ParseTtsEvent("{").type);
  // Well-formed JSON, but 250 arrays inside the object exceed the nesting the parser accepts, so
  // the event is refused despite its valid Type.
  const std::string deep = std::string(250, '[') + std::string(250, ']');
  EXPECT_EQ(TtsEvent::kInvalid,
            ParseTtsEvent(R"({"Type":"audio","x":)" + deep + "}").type);
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
