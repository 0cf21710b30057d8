/*
 * Drives VoiceModelConfig::Load against voice directories written to a temporary folder, then
 * checks the values it parsed or the error it logged. A VoiceConfigSpec goes through
 * WriteVoiceDirectory to become files, or raw JSON replaces config.json, and Load fills the
 * fixture's config_ and symbols_. The failure tests capture the log and match message text, which
 * pins the wording, the byte offsets and the order of the loader's checks. The last test covers
 * the path, suffix and file-reading helpers without the fixture.
 */
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

#include <functional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/voice_directory_writer.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;
using test::VoiceConfigSpec;

// Google Test builds a fresh fixture for each TEST_F, but within one test config_ and symbols_
// carry over from load to load, so a later check can see what an earlier load left behind.
class VoiceModelConfigTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  // A subdirectory that SetUp() does not create: tests can delete the voice or find it missing
  // while temp_ itself stays.
  std::string Dir() const { return temp_.GetPath().value() + "/voice"; }

  // Writes |spec| as the voice and loads it.
  int Load(const VoiceConfigSpec& spec, int32_t rate = 0) {
    // EXPECT rather than ASSERT, since ASSERT_* returns without a value and does not compile in a
    // function returning int.
    EXPECT_TRUE(test::WriteVoiceDirectory(Dir(), spec, rate));
    return VoiceModelConfig::Load(Dir(), &config_, &symbols_, rate);
  }
  // Writes |json| as the configuration of a voice with graph files.
  int LoadText(const std::string& json) {
    // Writes a complete default voice first so that the graph files exist; the next step then
    // overwrites its config.json. Rate 0 keeps that name unsuffixed.
    EXPECT_TRUE(test::WriteVoiceDirectory(Dir(), VoiceConfigSpec(), 0));
    EXPECT_EQ(static_cast<int>(json.size()),
              base::WriteFile(base::FilePath(Dir() + "/config.json"),
                              json.data(), static_cast<int>(json.size())));
    return VoiceModelConfig::Load(Dir(), &config_, &symbols_, 0);
  }

  base::ScopedTempDir temp_;
  VoiceModelConfig config_;
  PhonemeSymbolTable symbols_;
};

TEST_F(VoiceModelConfigTest, LoadsEveryFieldAndTheSymbolTable) {
  VoiceConfigSpec spec;
  spec.symbols = {"_", "^", "$", "a", "EN:AA1"};
  spec.hidden_channels = "96";
  spec.long_pad_threshold_frames = "40";
  spec.long_pad_target_frames = "30";
  spec.noise_w = "1e-1";
  spec.speaker_id_map = "{\"x\\u00e9\\ud83d\\ude00\": 3}";
  // An unknown member holding an array, an object, null, true, a negative number with exponent and
  // a string: the reader must step over each kind without failing.
  spec.extra_members = {"\"other\": [1, {\"a\": null}, true, -2.5e3, \"s\"]"};
  ASSERT_EQ(0, Load(spec));
  EXPECT_EQ("mixed", config_.phoneme_type);
  EXPECT_EQ(16000, config_.sample_rate);
  EXPECT_EQ(5, config_.num_symbols);
  EXPECT_EQ(1, config_.num_speakers);
  EXPECT_EQ(96, config_.hidden_channels);
  EXPECT_EQ(256, config_.hop_length);
  EXPECT_EQ(40, config_.long_pad_threshold_frames);
  EXPECT_EQ(30, config_.long_pad_target_frames);
  EXPECT_FLOAT_EQ(0.667f, config_.noise_scale);
  EXPECT_FLOAT_EQ(1.0f, config_.length_scale);
  EXPECT_FLOAT_EQ(0.1f, config_.noise_w);
  // The surrogate pair combines into U+1F600, written as UTF-8.
  ASSERT_EQ(1u, config_.speaker_id_map.size());
  EXPECT_EQ(3, config_.speaker_id_map.at("x\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(5u, symbols_.Size());
  EXPECT_EQ(0, symbols_.PadId());
  EXPECT_EQ(1, symbols_.BosId());
  EXPECT_EQ(2, symbols_.EosId());
  EXPECT_EQ(4, symbols_.IdOf("EN:AA1"));
  EXPECT_EQ(-1, symbols_.IdOf("b"));
}

TEST_F(VoiceModelConfigTest, SuffixedFileNamesFollowTheModelRate) {
  for (int32_t rate : {16000, 22050}) {
    SCOPED_TRACE(rate);
    // Clears the files of the previous rate; otherwise leftovers could satisfy a load that asked
    // for the wrong names.
    base::DeleteRecursively(base::FilePath(Dir()));
    ASSERT_EQ(0, Load(VoiceConfigSpec(), rate));
    // With no plain config.json present, the successful load must have read the suffixed file.
    EXPECT_FALSE(ResourceFileExists(Dir() + "/config.json"));
  }
  // At 22050 the missing flow-decoder bin is named with its path.
  ASSERT_TRUE(base::DeleteFile(
      base::FilePath(Dir() + "/flowdec_22k.qvex.nuvelabin"), false));
  OfflineLogCapture log;
  EXPECT_EQ(-1, VoiceModelConfig::Load(Dir(), &config_, &symbols_, 22050));
  EXPECT_TRUE(log.Contains("missing flow-decoder bin: " + Dir() +
                           "/flowdec_22k.qvex.nuvelabin"))
      << log.Text();
  // The loop's last load had filled symbols_, so a size of 0 means the failed load emptied it
  // rather than leaving the old table.
  EXPECT_EQ(0u, symbols_.Size());
}

// Each validation message, in the order the loader checks them: every
// variant also breaks every later rule, so the first failure must win.
TEST_F(VoiceModelConfigTest, ValidationMessagesInOrder) {
  struct Case {
    const char* message;
    std::function<void(VoiceConfigSpec*)> edit;
  };
  // The edits that call reset() stand for an absent member. The struct's defaults (sample_rate and
  // num_speakers 0, noise_scale -1) lie outside the accepted ranges, so absence gets the same
  // message as a bad value.
  const std::vector<Case> cases = {
      {"phoneme_type must be 'mixed'",
       [](VoiceConfigSpec* s) { s->phoneme_type = "\"zh\""; }},
      {"sample_rate is invalid", [](VoiceConfigSpec* s) { s->sample_rate = "384001"; }},
      {"sample_rate is invalid", [](VoiceConfigSpec* s) { s->sample_rate.reset(); }},
      {"hop_length is invalid", [](VoiceConfigSpec* s) { s->hop_length = "8193"; }},
      {"symbol count must be positive",
       [](VoiceConfigSpec* s) { s->num_symbols = "0"; }},
      {"hidden channel count must be positive",
       [](VoiceConfigSpec* s) { s->hidden_channels = "0"; }},
      {"long PAD trim configuration is invalid",
       [](VoiceConfigSpec* s) {
         s->long_pad_threshold_frames = "30";
         s->long_pad_target_frames = "40";
       }},
      {"long PAD trim configuration is invalid",
       [](VoiceConfigSpec* s) { s->long_pad_target_frames = "10"; }},
      {"offline mixed model requires num_speakers=1",
       [](VoiceConfigSpec* s) { s->num_speakers = "2"; }},
      {"offline mixed model requires num_speakers=1",
       [](VoiceConfigSpec* s) { s->num_speakers.reset(); }},
      {"speaker_id_map must not be empty",
       [](VoiceConfigSpec* s) { s->speaker_id_map = "{}"; }},
      {"inference.noise_scale is invalid",
       [](VoiceConfigSpec* s) { s->noise_scale = "-0.1"; }},
      {"inference.noise_scale is invalid",
       [](VoiceConfigSpec* s) {
         s->noise_scale.reset();
         s->length_scale.reset();
         s->noise_w.reset();
       }},
      {"inference.length_scale is invalid",
       [](VoiceConfigSpec* s) { s->length_scale = "0"; }},
      {"inference.noise_w is invalid", [](VoiceConfigSpec* s) { s->noise_w = "-1"; }},
      {"phoneme_id_map must not be empty",
       [](VoiceConfigSpec* s) { s->phoneme_id_map = "{}"; }},
      {"phoneme_id_map does not cover num_symbols",
       [](VoiceConfigSpec* s) { s->num_symbols = "5"; }},
      {"phoneme_id_map contains an invalid entry",
       [](VoiceConfigSpec* s) {
         s->phoneme_id_map = "{\"_\": [0], \"^\": [1], \"$\": [2], \"a\": [4]}";
       }},
      {"phoneme_id_map contains an invalid entry",
       [](VoiceConfigSpec* s) {
         s->phoneme_id_map = "{\"_\": 0, \"^\": 1, \"$\": 2, \"\": 3}";
       }},
      {"phoneme_id_map does not cover every symbol ID",
       [](VoiceConfigSpec* s) {
         // Five entries satisfy num_symbols = 5, but "$" and "a" share id 2 and nothing has id 3,
         // so the failure is the gap, not the count.
         s->phoneme_id_map = "{\"_\": 0, \"^\": 1, \"$\": 2, \"a\": 2, \"b\": 4}";
         s->num_symbols = "5";
       }},
      {"phoneme_id_map is missing ^, $ or _",
       [](VoiceConfigSpec* s) { s->symbols = {"_", "^", "x", "a"}; }},
  };
  // Breaks every rule after the one under test.
  auto break_later = [](size_t from, VoiceConfigSpec* s) {
    // Entry i breaks the rule named by order[i] below, so the two lists must keep the same length
    // and sequence. The phoneme_id_map rules have no entry.
    const std::vector<std::function<void(VoiceConfigSpec*)>> later = {
        [](VoiceConfigSpec* s) { s->phoneme_type = "\"x\""; },
        [](VoiceConfigSpec* s) { s->sample_rate = "0"; },
        [](VoiceConfigSpec* s) { s->hop_length = "0"; },
        [](VoiceConfigSpec* s) { s->num_symbols = "0"; },
        [](VoiceConfigSpec* s) { s->hidden_channels = "-1"; },
        [](VoiceConfigSpec* s) { s->long_pad_threshold_frames = "-1"; },
        [](VoiceConfigSpec* s) { s->num_speakers = "0"; },
        [](VoiceConfigSpec* s) { s->speaker_id_map = "{}"; },
        [](VoiceConfigSpec* s) { s->noise_scale = "-1"; },
        [](VoiceConfigSpec* s) { s->length_scale = "-1"; },
        [](VoiceConfigSpec* s) { s->noise_w = "-1"; },
    };
    for (size_t i = from; i < later.size(); ++i)
      later[i](s);
  };
  // Substrings that identify the rule within a message. The phoneme_id_map messages contain none
  // of them; "symbol count", for example, does not match their "symbol ID".
  const char* const order[] = {
      "phoneme_type", "sample_rate", "hop_length", "symbol count", "hidden",
      "long PAD", "num_speakers", "speaker_id_map", "noise_scale",
      "length_scale", "noise_w"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    VoiceConfigSpec spec;
    c.edit(&spec);
    size_t rank = std::size(order);
    for (size_t i = 0; i < std::size(order); ++i) {
      if (std::string(c.message).find(order[i]) != std::string::npos) {
        rank = i;
        break;
      }
    }
    // Starts one past the case's own rule so that its edit survives: the sample_rate case has rank
    // 1, and breaking from index 2 leaves its 384001 in place. Starting at rank would overwrite it
    // with 0. The phoneme_id_map cases match nothing and keep only their own edit.
    if (rank < std::size(order))
      break_later(rank + 1, &spec);
    OfflineLogCapture log;
    EXPECT_EQ(-1, Load(spec));
    // Exactly one error, even when several rules are broken: the loader has to stop at the first.
    EXPECT_EQ(1, log.ErrorCount()) << log.Text();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

TEST_F(VoiceModelConfigTest, AcceptedEdgeValues) {
  struct Case {
    const char* name;
    std::function<void(VoiceConfigSpec*)> edit;
  };
  const std::vector<Case> cases = {
      {"long pad 0/0",
       [](VoiceConfigSpec* s) {
         s->long_pad_threshold_frames = "0";
         s->long_pad_target_frames = "0";
       }},
      {"long pad 30/30",
       [](VoiceConfigSpec* s) {
         // The boundary of threshold >= target: equal values pass, while 30/40 in the test above
         // is refused.
         s->long_pad_threshold_frames = "30";
         s->long_pad_target_frames = "30";
       }},
      {"array tail ignored",
       [](VoiceConfigSpec* s) {
         // Only the first element of an array is the id; 99 would be far out of range if it were
         // read as one.
         s->phoneme_id_map =
             "{\"_\": [0], \"^\": [1], \"$\": [2], \"a\": [3, 99]}";
       }},
      {"shared id", [](VoiceConfigSpec* s) {
         // More entries than num_symbols is fine as long as ids 0 to 3 each occur: "a" and "b"
         // both map to 3.
         s->phoneme_id_map = "{\"_\": 0, \"^\": 1, \"$\": 2, \"a\": 3, \"b\": 3}";
         s->num_symbols = "4";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceConfigSpec spec;
    c.edit(&spec);
    EXPECT_EQ(0, Load(spec));
    EXPECT_EQ(2, symbols_.EosId());
  }
}

// Reader errors at the byte where reading stopped.
TEST_F(VoiceModelConfigTest, ReaderErrorsNameTheByte) {
  const std::string valid = test::VoiceConfigJson(VoiceConfigSpec());
  const std::string body = valid.substr(1);  // after "{"
  struct Case {
    std::string json;
    std::string message;
  };
  // Offsets count from 0 and mark where the reader gave up, not always the start of the value. The
  // "." of 256.0 is byte 18; for 2147483648, one above the int32 maximum, byte 26 is just past the
  // last digit. The first nested "[" is byte 6, so the 65th, one level too deep, is byte 70. A
  // duplicate map key is caught right after its colon, at byte 32, before the second value is
  // read.
  const std::vector<Case> cases = {
      {"\xef\xbb\xbf" + valid, "config.json at byte 0: expected root object"},
      {"[]", "config.json at byte 0: expected root object"},
      {"{\"hop_length\": 256.0}",
       "config.json at byte 18: hop_length must be an integer"},
      {"{\"num_symbols\": 2147483648}",
       "config.json at byte 26: num_symbols must be an integer"},
      {"{\"num_speakers\": -2147483649}",
       "config.json at byte 28: num_speakers must be an integer"},
      {"{\"hidden_channels\": 1e2}",
       "config.json at byte 21: hidden_channels must be an integer"},
      {"{\"speaker_id_map\": {\"a\": 0, \"a\": 1}}",
       "config.json at byte 32: invalid speaker_id_map"},
      {"{\"speaker_id_map\": {\"a\": -1}}",
       "config.json at byte 27: invalid speaker_id_map"},
      {"{\"phoneme_id_map\": {\"_\": 0, \"_\": 1}}",
       "config.json at byte 32: invalid phoneme_id_map"},
      {"{\"phoneme_type\": \"\\udc00\"}",
       "config.json at byte 24: phoneme_type must be a string"},
      {"{\"phoneme_type\": \"\\ud800x\"}",
       "config.json at byte 24: phoneme_type must be a string"},
      {"{\"phoneme_type\": \"a\tb\"}",
       "config.json at byte 19: phoneme_type must be a string"},
      {"{\"phoneme_type\": \"\\x\"}",
       "config.json at byte 20: phoneme_type must be a string"},
      {"{\"audio\": {\"sample_rate\": 1.5}}",
       "config.json at byte 27: invalid audio object"},
      {"{\"inference\": {\"noise_w\": 1e39}}",
       "config.json at byte 30: invalid inference object"},
      {"{\"inference\": {\"noise_w\": .5}}",
       "config.json at byte 26: invalid inference object"},
      {"{\"x\": " + std::string(65, '[') + std::string(65, ']') + "}",
       "config.json at byte 70: invalid JSON value"},
      {"{\"x\": tru}", "config.json at byte 6: invalid JSON value"},
      {"{1: 2}", "config.json at byte 1: expected root member name"},
      {"{\"a\" 2}", "config.json at byte 5: expected ':' after root member name"},
      {"{\"a\": 2 \"b\": 3}",
       "config.json at byte 8: expected ',' between root members"},
      {"{\"a\": 2} x", "config.json at byte 9: unexpected trailing data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    OfflineLogCapture log;
    EXPECT_EQ(-1, LoadText(c.json));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  // 64 levels below a skipped value are fine; the parse goes on to fail
  // validation instead.
  OfflineLogCapture log;
  EXPECT_EQ(-1, LoadText("{\"x\": " + std::string(64, '[') +
                         std::string(64, ']') + "}"));
  // phoneme_type is the first member validated and is absent from this text, so seeing its message
  // means the nested arrays were parsed.
  EXPECT_TRUE(log.Contains("phoneme_type must be 'mixed'")) << log.Text();
  // An unknown root member ahead of an otherwise valid configuration changes nothing: it is
  // skipped and the load succeeds.
  EXPECT_EQ(0, LoadText("{\"skip\": {\"a\": [1, 2]}, " + body));
}

TEST_F(VoiceModelConfigTest, MissingDirectoryAndFile) {
  OfflineLogCapture log;
  EXPECT_EQ(-1, VoiceModelConfig::Load(Dir() + "/none", &config_, &symbols_, 0));
  EXPECT_TRUE(log.Contains("model directory does not exist: " + Dir() + "/none"));
  // An empty directory gets the load past the existence check, so the next failure is the
  // unreadable config_16k.json.
  ASSERT_TRUE(base::CreateDirectoryWithParents(base::FilePath(Dir())));
  EXPECT_EQ(-1, VoiceModelConfig::Load(Dir(), &config_, &symbols_, 16000));
  EXPECT_TRUE(log.Contains("failed to read file: " + Dir() + "/config_16k.json"));
  EXPECT_EQ(-1, VoiceModelConfig::Load(Dir(), nullptr, &symbols_, 0));
  EXPECT_TRUE(log.Contains("model config output must not be null"));
}

TEST(FileResourceReaderTest, Helpers) {
  struct Join {
    const char* dir;
    const char* name;
    const char* joined;
  };
  // A trailing slash is not doubled, an absolute name replaces the directory, and an empty side
  // yields the other side unchanged.
  for (const Join& j : std::vector<Join>{{"voice", "config.json", "voice/config.json"},
                                         {"voice/", "config.json", "voice/config.json"},
                                         {"voice", "/abs/file", "/abs/file"},
                                         {"", "config.json", "config.json"},
                                         {"voice", "", "voice"}}) {
    EXPECT_EQ(j.joined, JoinResourcePath(j.dir, j.name)) << j.dir << "+" << j.name;
  }
  struct Suffix {
    const char* name;
    int32_t rate;
    const char* result;
  };
  // The suffix goes before the first dot, not the last, which keeps a double extension like
  // ".qvex.nuvelabin" whole. Without a dot it is appended, and rates such as 24000 or 0 leave the
  // name alone.
  for (const Suffix& s : std::vector<Suffix>{
           {"flowdec.qvex.nuvelabin", 16000, "flowdec_16k.qvex.nuvelabin"},
           {"config.json", 22050, "config_22k.json"},
           {"notes", 22050, "notes_22k"},
           {"config.json", 24000, "config.json"},
           {"config.json", 0, "config.json"}}) {
    EXPECT_EQ(s.result, AppendModelSampleRateSuffix(s.name, s.rate))
        << s.name << "@" << s.rate;
  }
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::string dir = temp.GetPath().value();
  // The explicit length 3 carries the embedded NUL, so the read below proves that content is not
  // cut at a zero byte.
  ASSERT_EQ(3, base::WriteFile(base::FilePath(dir + "/f.txt"), "a\0b", 3));
  EXPECT_TRUE(ResourceFileExists(dir + "/f.txt"));
  EXPECT_FALSE(ResourceFileExists(dir));
  EXPECT_FALSE(ResourceFileExists(""));
  EXPECT_FALSE(ResourceFileExists(dir + "/none"));
  EXPECT_TRUE(ResourceDirectoryExists(dir));
  EXPECT_FALSE(ResourceDirectoryExists(dir + "/f.txt"));
  EXPECT_FALSE(ResourceDirectoryExists(""));
  std::string text = "old";
  EXPECT_EQ(0, ReadResourceTextFile(dir, "f.txt", &text));
  EXPECT_EQ(std::string("a\0b", 3), text);
  OfflineLogCapture log;
  EXPECT_EQ(-1, ReadResourceTextFile(dir, "none", &text));
  // text still held the three bytes of the previous read; a failed read clears it.
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(log.Contains("failed to read file: " + dir + "/none"));
  EXPECT_EQ(-1, ReadResourceTextFile(dir, "f.txt", nullptr));
  EXPECT_TRUE(log.Contains("text output must not be null"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
