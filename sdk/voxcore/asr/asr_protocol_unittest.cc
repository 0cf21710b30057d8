/*
 * Checks the query building, the reply parsing and the nonces against exact expected values,
 * mostly through tables of cases that one loop runs. The nonce seeding cannot be checked inside
 * one process, so EachProcessDrawsItsOwnNonces starts this same program twice through
 * FirstNonceOfANewProcess. Each child runs only FirstNonceOfAProcess, which hands its nonce back
 * in a file named by an environment variable. The remaining tests call the functions directly and
 * need no order among themselves.
 */
#include "sdk/voxcore/asr/asr_protocol.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

extern "C" char** environ;

constexpr char kNonceFileVariable[] = "ASR_FIRST_NONCE_FILE";

// Run in a new process by the test below: writes that process's first
// nonce into the named file.
TEST(AsrNonceTest, FirstNonceOfAProcess) {
  const char* file = getenv(kNonceFileVariable);
  // The variable doubles as the switch: in an ordinary run it is not set and the test is skipped.
  if (!file)
    GTEST_SKIP() << "runs in a process of its own";
  // The temporary stream is closed at the end of this statement, so the number is in the file
  // before the process exits.
  std::ofstream(file) << NextAsrNonce();
}

// This program run again for the test above; the first nonce of that
// process, or -1.
int64_t FirstNonceOfANewProcess(const std::string& file) {
  // |env| and |argv| hold bare pointers into these strings and arrays, so they must all stay alive
  // until posix_spawn returns.
  std::string variable = std::string(kNonceFileVariable) + "=" + file;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    env.push_back(*e);
  env.push_back(variable.data());
  // The environment array has no length; a null pointer marks its end.
  env.push_back(nullptr);
  // Limits the child to the one test. Without the filter it would also run the test that starts
  // children.
  std::string filter = "--gtest_filter=AsrNonceTest.FirstNonceOfAProcess";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  // The child's own test report stays out of this one's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                   0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, self, &quiet, nullptr, argv, env.data());
  // Released before the result is looked at, so the failure path frees it as well.
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0)
    return -1;
  int status = 0;
  // A child that was killed by a signal or had a failing test counts as a failure, and its file is
  // not read.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  // If the file cannot be opened or is empty, -1 stays, which the caller's check for at least 1
  // refuses.
  int64_t nonce = -1;
  std::ifstream(file) >> nonce;
  return nonce;
}

TEST(AsrNonceTest, EachProcessDrawsItsOwnNonces) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/asr_nonce_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string first_file = std::string(dir) + "/1";
  const std::string second_file = std::string(dir) + "/2";
  // Two processes are needed: two draws from one generator would differ even with a fixed seed.
  const int64_t first = FirstNonceOfANewProcess(first_file);
  const int64_t second = FirstNonceOfANewProcess(second_file);
  // Cleaning up comes before the assertions, because a failing ASSERT leaves the test at once. The
  // files go first, as rmdir needs an empty directory.
  unlink(first_file.c_str());
  unlink(second_file.c_str());
  rmdir(dir);
  ASSERT_GE(first, 1);
  ASSERT_GE(second, 1);
  EXPECT_LE(first, 1000000000);
  EXPECT_LE(second, 1000000000);
  // One in a billion equal by chance; an unseeded generator always is.
  EXPECT_NE(first, second);
  // The unseeded C library's first draw, modulo 10^9, plus 1.
  EXPECT_NE(804289384, first);
}

TEST(AsrNonceTest, NoncesStayInRange) {
  for (int i = 0; i < 10000; ++i) {
    int64_t nonce = NextAsrNonce();
    ASSERT_GE(nonce, 1);
    ASSERT_LE(nonce, 1000000000);
  }
}

TEST(AsrProtocolTest, EndpointChoice) {
  // The numbers sit on both edges: 1399999999 is just too low, 4294967295 is the largest 32-bit
  // value and 4294967296 no longer fits. A leading "+" is accepted, while a minus sign or a space
  // on either side is not.
  const std::pair<const char*, bool> cases[] = {
      {"1400000000", true},
      {"4294967295", true},
      {"+1400000000", true},
      {"1399999999", false},
      {"abc", false},
      {"99999999999", false},
      {"", false},
      {"-1400000000", false},
      {" 1400000000", false},
      {"1400000000 ", false},
      {"4294967296", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, UsesPrimaryAsrEndpoint(c.first));
  }
}

TEST(AsrProtocolTest, PercentEncoding) {
  // The row with a zero byte passes its length, since a string built from the bare literal would
  // end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {"Az09-._~", "Az09-._~"},
      {"a b+c/d=e&f", "a%20b%2Bc%2Fd%3De%26f"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(c.second, PercentEncodeQueryValue(c.first));
  }
}

TEST(AsrProtocolTest, SplitsQueries) {
  // The empty pieces at the start, middle and end vanish, "flag" gets an empty value, "b=x=y" is
  // cut at its first "=" and "=v" keeps an empty key. The extra parentheses stop the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ((Pairs{{"a", "1"}, {"flag", ""}, {"b", "x=y"}, {"", "v"}}),
            SplitQueryPairs("&a=1&&flag&b=x=y&=v&"));
  EXPECT_TRUE(SplitQueryPairs("").empty());
  EXPECT_TRUE(SplitQueryPairs("&&&").empty());
}

TEST(AsrProtocolTest, BaseQueryHasThePairsInOrder) {
  AsrQueryFields f;
  f.sdk_app_id = "1400000001";
  f.user_sig = "s/g+==";
  f.voice_id = "\xE4\xB8\xAD";
  f.source_language = "zh";
  f.timestamp = 1700000000;
  f.nonce = 1000000000;
  // The whole text is compared, so a change in the order of the pairs fails here, as does a
  // missing encoding of the "/", "+" and "=" in the signature.
  EXPECT_EQ(
      "platform=ios&version=13.6.0.243&secretid=1400000001&"
      "timestamp=1700000000&expired=1700086400&nonce=1000000000&"
      "signature=s%2Fg%2B%3D%3D&voice_format=1&voice_id=%E4%B8%AD&"
      "language=zh&engine_model_type=bigmodel&needvad=1",
      BuildAsrBaseQuery(f));
  f.source_language.clear();
  EXPECT_EQ(std::string::npos, BuildAsrBaseQuery(f).find("language="));
}

TEST(AsrProtocolTest, MergesExtraParameters) {
  AsrQueryFields f;
  f.sdk_app_id = "1400000001";
  f.voice_id = "v";
  f.timestamp = 10;
  f.nonce = 7;
  std::string base = BuildAsrBaseQuery(f);
  std::vector<std::string> ignored;
  // Four cases in one text: "needvad" replaces the base pair and moves to the end, "foo" is new
  // and gets encoded, "secretid" is refused, and "flag" without "=" becomes "flag=". The empty
  // signature of this base must survive the split and join as "signature=".
  std::string merged = MergeExtraRequestParams(
      base, "needvad=0&foo=a b&secretid=1&flag", &ignored);
  EXPECT_EQ(
      "platform=ios&version=13.6.0.243&secretid=1400000001&timestamp=10&"
      "expired=86410&nonce=7&signature=&voice_format=1&voice_id=v&"
      "engine_model_type=bigmodel&needvad=0&foo=a%20b&flag=",
      merged);
  EXPECT_EQ((std::vector<std::string>{"secretid"}), ignored);

  struct Case {
    const char* extra;
    const char* expected_tail;
    std::vector<std::string> ignored;
  };
  // The base ends in "needvad=1", so that tail alone means nothing was appended. Overriding
  // "engine_model_type" moves it from before "needvad" to after it. "language" is refused although
  // this base has no such pair.
  const Case cases[] = {
      {"", "needvad=1", {}},
      {"a=1&a=2", "needvad=1&a=1&a=2", {}},
      {"engine_model_type=x", "needvad=1&engine_model_type=x", {}},
      {"signature=x&voice_id=y&language=z&platform=a&version=b&timestamp=1&"
       "expired=2&nonce=3&voice_format=4",
       "needvad=1",
       {"signature", "voice_id", "language", "platform", "version", "timestamp",
        "expired", "nonce", "voice_format"}},
      {"&&", "needvad=1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    std::vector<std::string> keys;
    std::string out = MergeExtraRequestParams(base, c.extra, &keys);
    std::string tail = c.expected_tail;
    // Guards the subtraction below, which would wrap around if the output were shorter than the
    // tail.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_EQ(c.ignored, keys);
    EXPECT_NE(std::string::npos, out.find("secretid=1400000001"));
  }
}

TEST(AsrProtocolTest, MasksTheSignatureForLogs) {
  EXPECT_EQ("a=1&signature=***&b=2",
            MaskQuerySignature("a=1&signature=secret%2B&b=2"));
  EXPECT_EQ("a=1", MaskQuerySignature("a=1"));
}

TEST(AsrProtocolTest, DumpFileNameCannotLeaveTheDumpDirectory) {
  // Each refused byte becomes one "_": "../../" gives six, and the three bytes of the UTF-8
  // character give three, followed by the one that starts the suffix.
  const std::pair<std::string, std::string> cases[] = {
      {"voice-7_a", "voice-7_a_16000-1.pcm"},
      {"../../etc/passwd", "______etc_passwd_16000-1.pcm"},
      {"a b\\c\n", "a_b_c__16000-1.pcm"},
      {"\xE4\xB8\xAD", "____16000-1.pcm"},
      {"", "_16000-1.pcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, AsrDumpFileName(c.first));
  }
}

TEST(AsrProtocolTest, ParsesResults) {
  // The segment list mixes a full object, the number 7 and an empty object, and must still yield
  // three segments.
  AsrReply r = ParseAsrReply(
      "{\"code\":0,\"message\":\"ok\",\"final\":1,\"result\":{\"index\":3,"
      "\"slice_type\":2,\"start_time\":10,\"end_time\":900,"
      "\"voice_text_str\":\"hi\",\"speaker_segments\":[{\"speaker_id\":4,"
      "\"start_time\":10,\"end_time\":400,\"text\":\"h\"},7,{}],"
      "\"word_list\":[{\"w\":\"hi\"}]}}");
  ASSERT_EQ(AsrReply::Kind::kOk, r.kind);
  EXPECT_TRUE(r.final);
  // The lines below dereference the optional, so the test has to stop here when it is empty.
  ASSERT_TRUE(r.result);
  EXPECT_EQ(3, r.result->index);
  EXPECT_TRUE(r.result->is_final());
  EXPECT_EQ(10, r.result->start_time);
  EXPECT_EQ(900, r.result->end_time);
  EXPECT_EQ("hi", r.result->text);
  ASSERT_TRUE(r.result->has_speaker_segments);
  ASSERT_EQ(3u, r.result->speaker_segments.size());
  EXPECT_EQ(4, r.result->speaker_segments[0].speaker_id);
  EXPECT_EQ(400, r.result->speaker_segments[0].end_time);
  EXPECT_EQ("h", r.result->speaker_segments[0].text);
  // Elements that are not objects, or empty ones, keep their place.
  EXPECT_EQ(-1, r.result->speaker_segments[1].speaker_id);
  EXPECT_EQ("", r.result->speaker_segments[2].text);
  EXPECT_EQ("[{\"w\":\"hi\"}]", r.result->word_list_json);

  // An empty result object still counts as a result, with each field at its default.
  AsrReply defaults = ParseAsrReply("{\"code\":0,\"result\":{}}");
  ASSERT_TRUE(defaults.result);
  EXPECT_EQ(0, defaults.result->index);
  EXPECT_FALSE(defaults.result->is_final());
  EXPECT_EQ(-1, defaults.result->start_time);
  EXPECT_EQ(-1, defaults.result->end_time);
  EXPECT_EQ("", defaults.result->text);
  EXPECT_FALSE(defaults.result->has_speaker_segments);
  EXPECT_FALSE(defaults.final);
}

TEST(AsrProtocolTest, ClassifiesReplies) {
  // The brackets are balanced, so the depth of 250 is the only reason for the parser to refuse
  // this text.
  std::string deep;
  for (int i = 0; i < 250; ++i)
    deep += "[";
  for (int i = 0; i < 250; ++i)
    deep += "]";
  struct Case {
    const char* name;
    std::string text;
    AsrReply::Kind kind;
    int32_t code;
    std::string message;
    bool has_result;
  };
  // 4294967296 is 2^32; cut to 32 bits it would be 0 and read as a success, so it has to give -1.
  // The "no code" row shows that the message is still read then. A byte that is not valid UTF-8
  // makes the whole reply kNotJson, not just its field.
  const Case cases[] = {
      {"error code", "{\"code\":4008,\"message\":\"x\"}",
       AsrReply::Kind::kError, 4008, "x", false},
      {"no code", "{\"message\":\"m\"}", AsrReply::Kind::kError, -1, "m",
       false},
      {"code of the wrong type", "{\"code\":\"0\"}", AsrReply::Kind::kError, -1,
       "", false},
      {"code beyond 32 bits", "{\"code\":4294967296}", AsrReply::Kind::kError,
       -1, "", false},
      {"message of the wrong type", "{\"code\":5,\"message\":3}",
       AsrReply::Kind::kError, 5, "", false},
      {"not an object", "[1,2]", AsrReply::Kind::kError, -1, "", false},
      {"not JSON", "hello", AsrReply::Kind::kNotJson, -1, "", false},
      {"empty", "", AsrReply::Kind::kNotJson, -1, "", false},
      {"nesting over 200", deep, AsrReply::Kind::kNotJson, -1, "", false},
      {"truncated", "{\"code\":0,", AsrReply::Kind::kNotJson, -1, "", false},
      {"result of the wrong type", "{\"code\":0,\"result\":[]}",
       AsrReply::Kind::kOk, 0, "", false},
      {"invalid UTF-8 text",
       "{\"code\":0,\"result\":{\"voice_text_str\":\"\xFF\"}}",
       AsrReply::Kind::kNotJson, -1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsrReply r = ParseAsrReply(c.text);
    EXPECT_EQ(c.kind, r.kind);
    // For text that is not JSON the kind alone is checked; the code and message in those rows are
    // not compared.
    if (c.kind != AsrReply::Kind::kNotJson) {
      EXPECT_EQ(c.code, r.code);
      EXPECT_EQ(c.message, r.message);
    }
    EXPECT_EQ(c.has_result, r.result.has_value());
  }
}

TEST(AsrProtocolTest, AHugeTextIsKeptWhole) {
  std::string text;
  // Six bytes per round make 600000 in all. The space after \xAD also ends the hex escape, which
  // would otherwise take in the "ab".
  for (int i = 0; i < 100000; ++i)
    text += "\xE4\xB8\xAD ab";
  AsrReply r = ParseAsrReply(
      "{\"code\":0,\"result\":{\"slice_type\":2,\"voice_text_str\":\"" +
      text + "\"}}");
  ASSERT_EQ(AsrReply::Kind::kOk, r.kind);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.result->is_final());
  // A plain comparison keeps a failure from printing both long strings.
  EXPECT_TRUE(text == r.result->text);
}

TEST(AsrProtocolTest, WrongTypesInsideAResultTakeTheirDefaults) {
  // Every value here has a type its reader does not take: 2.5 is not rounded to 2, so the result
  // is not final, and "final" as the string "1" does not count as 1. None of this turns the reply
  // into an error, because the code is a proper 0.
  AsrReply r = ParseAsrReply(
      "{\"code\":0,\"final\":\"1\",\"result\":{\"index\":\"2\",\"slice_type\":"
      "2.5,\"start_time\":null,\"voice_text_str\":5,\"speaker_segments\":{},"
      "\"word_list\":\"w\"}}");
  ASSERT_EQ(AsrReply::Kind::kOk, r.kind);
  EXPECT_FALSE(r.final);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(0, r.result->index);
  EXPECT_FALSE(r.result->is_final());
  EXPECT_EQ(-1, r.result->start_time);
  EXPECT_EQ("", r.result->text);
  EXPECT_FALSE(r.result->has_speaker_segments);
  EXPECT_EQ("[]", r.result->word_list_json);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
