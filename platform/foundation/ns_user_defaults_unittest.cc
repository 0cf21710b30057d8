#include "platform/foundation/ns_user_defaults.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "gtest/gtest.h"
#include "platform/test/scoped_sandbox_root.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class NSUserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.IsValid()); }

  ScopedSandboxRoot sandbox_;
  const std::string& root_ = sandbox_.path();
};

TEST_F(NSUserDefaultsTest, ValuesOutliveTheObjectsOfTheirSuite) {
  std::string path;
  {
    auto defaults = NSUserDefaults::initWithSuiteName("app-com.nuvela.x/1");
    path = defaults->filePath();
    EXPECT_EQ(root_ +
                  "/Library/Preferences/app-com.nuvela.x%2F1.nvdefaults",
              path);
    defaults->setObject(NSNumber::numberWithUnsignedLongLong(~0ull), "wide");
    defaults->setObject(NSNumber::numberWithUnsignedInt(7), "small");
    defaults->setObject(std::string("text"), "s");
    defaults->setObject(std::string("gone"), "g");
    defaults->removeObjectForKey("g");
    EXPECT_TRUE(defaults->synchronize());
  }
  // The last object is gone: the next one reads the file afresh.
  auto defaults = NSUserDefaults::initWithSuiteName("app-com.nuvela.x/1");
  EXPECT_EQ(NSUserDefaultsLoadError::kNone, defaults->loadError());
  std::map<std::string, NSDefaultsObject> all =
      defaults->dictionaryRepresentation();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(-1, std::get<NSNumber>(all["wide"]).integerValue());
  EXPECT_EQ("18446744073709551615", defaults->stringForKey("wide"));
  EXPECT_EQ("7", defaults->stringForKey("small"));
  EXPECT_EQ("text", defaults->stringForKey("s"));
  EXPECT_FALSE(defaults->objectForKey("g"));
  EXPECT_FALSE(Exists(path + ".tmp" + std::to_string(getpid())));
}

TEST_F(NSUserDefaultsTest, SuitesAreApartAndObjectsOfOneSuiteShare) {
  auto a1 = NSUserDefaults::initWithSuiteName("a");
  auto a2 = NSUserDefaults::initWithSuiteName("a");
  auto b = NSUserDefaults::initWithSuiteName("b");
  a1->setObject(std::string("1"), "k");
  EXPECT_EQ("1", a2->stringForKey("k"));
  EXPECT_FALSE(b->objectForKey("k"));
}

// A corrupt file never crashes and never passes for data: the suite starts
// empty, says why, and keeps the bad file aside.
TEST_F(NSUserDefaultsTest, DamagedFilesGiveAnEmptySuiteAndAReason) {
  NuvelaUserDefaultsMap values = {{"n", NSNumber{5}},
                                  {"s", std::string("abc")}};
  const std::string good = NuvelaSerializeUserDefaults(values);
  std::string flipped = good;
  flipped[20] ^= 1;  // inside a record
  std::string bad_kind = NuvelaSerializeUserDefaults({{"n", NSNumber{5}}});
  bad_kind[12] = 9;
  std::string bad_version = good;
  bad_version[4] = 2;
  std::string long_count = good;
  long_count[8] = 3;
  std::string extra = NuvelaSerializeUserDefaults({});
  extra.insert(12, "x");
  // Two records of one key, correctly signed.
  std::string twice = NuvelaSerializeUserDefaults({{"k", NSNumber{1}}});
  twice.resize(twice.size() - SHA256_DIGEST_LENGTH);
  twice += twice.substr(12);
  twice[8] = 2;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(twice.data()), twice.size(),
         digest);
  twice.append(reinterpret_cast<const char*>(digest), sizeof(digest));

  struct Case {
    const char* name;
    std::string bytes;
    NSUserDefaultsLoadError error;
  } cases[] = {
      {"not a suite file", "hello, world", NSUserDefaultsLoadError::kBadHeader},
      {"magic only", "NVUD", NSUserDefaultsLoadError::kTruncated},
      {"cut in the checksum", good.substr(0, good.size() - 1),
       NSUserDefaultsLoadError::kTruncated},
      {"cut in a record", good.substr(0, 20) + std::string(32, '\0'),
       NSUserDefaultsLoadError::kTruncated},
      {"flipped bit", flipped, NSUserDefaultsLoadError::kChecksum},
      {"unknown kind", bad_kind, NSUserDefaultsLoadError::kMalformed},
      {"unknown version", bad_version, NSUserDefaultsLoadError::kBadHeader},
      {"more records than bytes", long_count,
       NSUserDefaultsLoadError::kTruncated},
      {"bytes after the records", extra, NSUserDefaultsLoadError::kMalformed},
      {"one key twice", twice, NSUserDefaultsLoadError::kMalformed},
      {"too large", std::string(kNuvelaUserDefaultsMaxFileSize + 1, 'N'),
       NSUserDefaultsLoadError::kTooLarge},
  };
  int suite_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NuvelaUserDefaultsMap parsed = {{"stale", NSNumber{1}}};
    EXPECT_EQ(c.error, NuvelaParseUserDefaults(c.bytes, &parsed));
    EXPECT_TRUE(parsed.empty());

    const std::string suite = "damaged" + std::to_string(suite_number++);
    std::string path;
    {
      // Learn the path, then plant the damaged file there.
      path = NSUserDefaults::initWithSuiteName(suite)->filePath();
    }
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    WriteAll(path, c.bytes);
    auto defaults = NSUserDefaults::initWithSuiteName(suite);
    EXPECT_EQ(c.error, defaults->loadError());
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(c.bytes, ReadAll(path + ".corrupt"));
    // The suite works on: the next write makes a sound file.
    defaults->setObject(std::string("v"), "k");
    NuvelaUserDefaultsMap reread;
    EXPECT_EQ(NSUserDefaultsLoadError::kNone,
              NuvelaParseUserDefaults(ReadAll(path), &reread));
    EXPECT_EQ(1u, reread.size());
  }
  NuvelaUserDefaultsMap parsed;
  EXPECT_EQ(NSUserDefaultsLoadError::kNone,
            NuvelaParseUserDefaults(good, &parsed));
  EXPECT_EQ(values, parsed);
}

TEST_F(NSUserDefaultsTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  auto defaults = NSUserDefaults::initWithSuiteName("blocked");
  defaults->setObject(std::string("old"), "k");
  const std::string path = defaults->filePath();
  const std::string before = ReadAll(path);
  // A directory where the temporary file goes: no write gets through.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directory(temporary));
  defaults->setObject(std::string("new"), "k");
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_EQ(before, ReadAll(path));
  EXPECT_EQ("new", defaults->stringForKey("k"));  // memory still has it
  std::filesystem::remove(temporary);
  defaults->setObject(std::string("newer"), "k");
  EXPECT_TRUE(defaults->synchronize());
  NuvelaUserDefaultsMap reread;
  ASSERT_EQ(NSUserDefaultsLoadError::kNone,
            NuvelaParseUserDefaults(ReadAll(path), &reread));
  EXPECT_EQ(NSDefaultsObject(std::string("newer")), reread["k"]);
}

TEST(NSStringIntegerValueTest, ReadsLikeFoundation) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"42", 42},
      {"  -17abc", -17},
      {"+5", 5},
      {"abc", 0},
      {"", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, NSStringIntegerValue(c.text));
  }
}

TEST(NSProcessInfoTest, ProcessNameIsThisTest) {
  EXPECT_EQ("platform_unittests", NSProcessInfoProcessName());
}

// Writers of one suite on several threads: every value lands, and the file
// left behind is whole.
TEST_F(NSUserDefaultsTest, ConcurrentWritersLeaveAWholeFile) {
  auto defaults = NSUserDefaults::initWithSuiteName("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto mine = NSUserDefaults::initWithSuiteName("threads");
      for (int i = 0; i < 25; ++i)
        mine->setObject(NSNumber{static_cast<uint64_t>(i)},
                        "k" + std::to_string(t));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  NuvelaUserDefaultsMap reread;
  ASSERT_EQ(NSUserDefaultsLoadError::kNone,
            NuvelaParseUserDefaults(ReadAll(defaults->filePath()), &reread));
  ASSERT_EQ(4u, reread.size());
  for (const auto& [key, value] : reread)
    EXPECT_EQ(24u, std::get<NSNumber>(value).bits) << key;
}

}  // namespace
