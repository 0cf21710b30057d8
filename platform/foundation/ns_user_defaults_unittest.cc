/*
 * Runs the user defaults against real files under a sandbox root made for each fixture test, and
 * checks both what the objects answer and what bytes lie on disk. Most tests follow one path: make
 * a suite to learn its file path, let that object go, plant or damage files, then open the suite
 * again and look. Letting go matters, because a suite reads its file only when its first object is
 * made. Child processes, exhausted descriptors and a blocked temporary name stand for crashes and
 * failing writes. Two plain tests cover integer parsing and the process name.
 */
#include "platform/foundation/ns_user_defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Gives an empty string for a file that cannot be opened, so a missing file and an empty one look
// the same here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. Directories are not created and errors are not reported.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class NSUserDefaultsTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its sandbox.
  void SetUp() override { ASSERT_TRUE(sandbox_.IsValid()); }

  ScopedSandboxRoot sandbox_;
  // Must stay declared after sandbox_: members are initialized in declaration order and this one
  // calls it.
  const std::string& root_ = sandbox_.path();
};

TEST_F(NSUserDefaultsTest, ValuesOutliveTheObjectsOfTheirSuite) {
  std::string path;
  {
    auto defaults = NSUserDefaults::initWithSuiteName("app-com.nuvela.x/1");
    path = defaults->filePath();
    // The slash in the suite name is written as %2F, so it stays part of the file name and does
    // not open a subdirectory.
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
  // All 64 bits are set, which reads as -1 when signed and as 2^64 - 1 in the decimal text.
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
  // These bytes are the header at 0-11, record "n" at 12-25 (kind 12, key length 13-16, key 17,
  // number 18-25), record "s" at 26-38 and the digest at 39-70. The offsets below rely on this
  // layout.
  const std::string good = NuvelaSerializeUserDefaults(values);
  std::string flipped = good;
  // Byte 20 is the third byte of the number, so 5 becomes 65541: still a well-formed record, which
  // only the checksum can refuse.
  flipped[20] ^= 1;  // inside a record
  std::string bad_kind = NuvelaSerializeUserDefaults({{"n", NSNumber{5}}});
  // Byte 12 is the kind of the first record. The digest is now stale too, yet kMalformed is
  // expected, so the structure has to be judged before the checksum.
  bad_kind[12] = 9;
  std::string bad_version = good;
  bad_version[4] = 2;
  std::string long_count = good;
  long_count[8] = 3;
  std::string extra = NuvelaSerializeUserDefaults({});
  // The header promises no records, so the byte put between it and the digest belongs to nothing.
  extra.insert(12, "x");
  // Two records of one key, correctly signed.
  std::string twice = NuvelaSerializeUserDefaults({{"k", NSNumber{1}}});
  // Dropping the digest leaves 26 bytes, a header and one 14-byte record. Appending that record
  // again gives 40, the count becomes 2, and a new digest is taken so that the repeated key is the
  // only thing wrong.
  twice.resize(twice.size() - SHA256_DIGEST_LENGTH);
  twice += twice.substr(12);
  twice[8] = 2;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(twice.data()), twice.size(),
         digest);
  twice.append(reinterpret_cast<const char*>(digest), sizeof(digest));

  // Several cases are wrong in more than one way, so the expected reasons also fix the order of
  // the checks: size before magic (a run of 'N' is no header), magic before length ("hello, world"
  // is also too short), and records before checksum.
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
    // Starts with an entry so that the emptiness check below proves the parser clears the map on
    // error.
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
    // The suite is still open here: the file can be checked at once because setObject writes it
    // before returning.
    EXPECT_EQ(NSUserDefaultsLoadError::kNone,
              NuvelaParseUserDefaults(ReadAll(path), &reread));
    EXPECT_EQ(1u, reread.size());
  }
  NuvelaUserDefaultsMap parsed;
  // The undamaged bytes must parse, which shows that the refusals above come from the damage and
  // not from the sample.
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
  // The name must be the very one this process writes to. A directory cannot be opened for
  // writing, so this blocks the write even for root, which changed permissions would not.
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
  // An absent key would be inserted here as the number 0, which differs from the string, so the
  // check still fails properly.
  EXPECT_EQ(NSDefaultsObject(std::string("newer")), reread["k"]);
}

// Opening the store fails while every descriptor is taken; a valid store
// must survive that, and the changes made meanwhile land on top of it.
TEST_F(NSUserDefaultsTest, AnUnopenableStoreIsKeptAndReadOnTheNextAccess) {
  NuvelaUserDefaultsMap stored;
  for (int i = 0; i < 64; ++i)
    stored["k" + std::to_string(i)] = NSNumber{static_cast<uint64_t>(i)};
  std::string path = NSUserDefaults::initWithSuiteName("busy")->filePath();
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  const std::string bytes = NuvelaSerializeUserDefaults(stored);
  WriteAll(path, bytes);

  std::shared_ptr<NSUserDefaults> defaults;
  {
    rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
    rlimit low = old_limit;
    // Only the soft limit is lowered, which keeps the loop below short and lets the old limit be
    // restored without privileges.
    low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      taken.push_back(fd);
    defaults = NSUserDefaults::initWithSuiteName("busy");
    // Results are kept in variables and checked after the descriptors are closed and the limit
    // restored; a fatal check in between would leave the process starved for later tests.
    const NSUserDefaultsLoadError error = defaults->loadError();
    defaults->setObject(std::string("new"), "added");
    defaults->removeObjectForKey("k0");
    const bool synchronized = defaults->synchronize();
    for (int fd : taken)
      close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old_limit));
    EXPECT_EQ(NSUserDefaultsLoadError::kUnreadable, error);
    EXPECT_FALSE(synchronized);
  }
  EXPECT_EQ(bytes, ReadAll(path));  // neither moved aside nor replaced
  EXPECT_FALSE(Exists(path + ".corrupt"));

  // Descriptors are back: the next access reads the store and keeps both.
  std::map<std::string, NSDefaultsObject> all =
      defaults->dictionaryRepresentation();
  EXPECT_EQ(NSUserDefaultsLoadError::kNone, defaults->loadError());
  EXPECT_TRUE(defaults->synchronize());
  // 64 stored, plus "added", less "k0".
  EXPECT_EQ(64u, all.size());
  EXPECT_EQ("new", defaults->stringForKey("added"));
  EXPECT_FALSE(defaults->objectForKey("k0"));
  EXPECT_EQ("63", defaults->stringForKey("k63"));
  NuvelaUserDefaultsMap reread;
  ASSERT_EQ(NSUserDefaultsLoadError::kNone,
            NuvelaParseUserDefaults(ReadAll(path), &reread));
  EXPECT_EQ(all, reread);
}

// Writers killed at random points of their writes: the next process finds a
// whole store and none of their temporary files.
TEST_F(NSUserDefaultsTest, WritersKilledMidWriteLeaveNoTemporaries) {
  const std::string path =
      NSUserDefaults::initWithSuiteName("killed")->filePath();
  const std::string directory =
      std::filesystem::path(path).parent_path().string();
  // Counts the temporaries of any process in the directory, not just those of the latest child.
  auto temporaries_left = [&] {
    size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      left += entry.path().filename().string().find(".tmp") != std::string::npos;
    return left;
  };
  // At least 12 kills, and more until one struck mid-write: on a loaded
  // machine a writer may finish its file between the look and the kill.
  int temporaries_seen = 0;
  size_t left = 0;
  for (int round = 0; round < 300 && (round < 12 || left == 0); ++round) {
    // The child sends a byte once its first setObject has returned, so no kill comes before a
    // whole store exists.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto mine = NSUserDefaults::initWithSuiteName("killed");
      // A large value makes each write last longer, which gives the kill a better chance to land
      // inside one.
      std::string big(64 * 1024, 'x');
      for (uint64_t i = 0;; ++i) {
        mine->setObject(big + std::to_string(i), "big");
        if (i == 0)
          (void)!write(ready[1], "r", 1);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 and the test fail instead of hang.
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    // Kill it as soon as a temporary file of its exists.
    const std::string temporary = path + ".tmp" + std::to_string(child);
    for (int spin = 0; spin < 100000 && !Exists(temporary); ++spin) {
    }
    temporaries_seen += Exists(temporary);
    kill(child, SIGKILL);
    int status = 0;
    // Reaping matters: until then the killed child is a zombie and its pid still exists.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    left = temporaries_left();
  }
  EXPECT_GT(temporaries_seen, 0);  // the kills did strike mid-write
  // Without a leftover here, the search for temporaries at the end would prove nothing.
  EXPECT_GT(left, 0u);

  auto defaults = NSUserDefaults::initWithSuiteName("killed");
  EXPECT_EQ(NSUserDefaultsLoadError::kNone, defaults->loadError());
  ASSERT_TRUE(defaults->stringForKey("big"));
  EXPECT_EQ(0u, defaults->stringForKey("big")->find(std::string(64, 'x')));
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    EXPECT_EQ(std::string::npos,
              entry.path().filename().string().find(".tmp"))
        << entry.path();
}

// Only dead writers' files go: a live process may be mid-write.
TEST_F(NSUserDefaultsTest, LiveWritersTemporariesAreLeftAlone) {
  const std::string path =
      NSUserDefaults::initWithSuiteName("alive")->filePath();
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  const pid_t parent = getppid();  // alive while this test runs
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  // _exit skips the exit handlers and stdio buffers inherited from the test process. Once reaped,
  // the child leaves a pid that names no process.
  if (dead == 0)
    _exit(0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  const std::string live_file = path + ".tmp" + std::to_string(parent);
  const std::string dead_file = path + ".tmp" + std::to_string(dead);
  // Shares the path as a prefix, but an "x" comes before ".tmp", so matching the prefix alone
  // would wrongly delete it.
  const std::string other_suite = path + "x.tmp" + std::to_string(dead);
  const std::string not_a_pid = path + ".tmp12ab";
  for (const std::string& file : {live_file, dead_file, other_suite, not_a_pid})
    WriteAll(file, "partial");
  auto defaults = NSUserDefaults::initWithSuiteName("alive");
  EXPECT_TRUE(Exists(live_file));
  EXPECT_FALSE(Exists(dead_file));
  EXPECT_TRUE(Exists(other_suite));
  EXPECT_TRUE(Exists(not_a_pid));
}

TEST(NSStringIntegerValueTest, ReadsLikeFoundation) {
  // The limits are tried on both sides: 9223372036854775808 is one above the maximum and
  // saturates, while its negative is exactly the minimum.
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
  // Holds only while the test executable runs under this name.
  EXPECT_EQ("platform_unittests", NSProcessInfoProcessName());
}

// Writers of one suite on several threads: every value lands, and the file
// left behind is whole.
TEST_F(NSUserDefaultsTest, ConcurrentWritersLeaveAWholeFile) {
  // Kept alive throughout, so the objects the threads make join one suite and contend for its
  // lock.
  auto defaults = NSUserDefaults::initWithSuiteName("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captured by value, since the loop changes t while the thread runs.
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
  // Each thread has a key of its own and writes 0 to 24 in order, so after 100 rewrites the file
  // must hold 24 under all four keys.
  for (const auto& [key, value] : reread)
    EXPECT_EQ(24u, std::get<NSNumber>(value).bits) << key;
}

}  // namespace
