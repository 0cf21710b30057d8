/*
 * Checks the cache file against real files in a temporary directory, comparing both the records
 * read back and the raw bytes on disk. Record and LengthOnly build the format by hand, so a
 * mistake shared by the class's reader and writer would still show. Ownership is tested with
 * several objects in one process and with forked children, where pipes fix the order in which
 * parent and child take names.
 */
#include "nuvela_base/data_report/https/report_cache_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"

namespace nuvela {
namespace {

// Encodes a whole record without the class under test: "abc" becomes 03, seven zero bytes and the
// three letters, 11 bytes in all.
std::string Record(const std::string& payload) {
  std::string out;
  uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i, n >>= 8)
    out += static_cast<char>(n & 0xFF);
  return out + payload;
}

// A length with no payload, for building records whose length does not match what follows.
std::string LengthOnly(uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i, n >>= 8)
    out += static_cast<char>(n & 0xFF);
  return out;
}

int64_t SizeOf(const base::FilePath& path) {
  int64_t size = -1;
  base::GetFileSize(path, &size);
  return size;
}

// Reads from the current position, not from the start. The last call, which fails, is also the one
// that cuts off a damaged tail.
std::vector<std::string> ReadAll(ReportCacheFile* cache) {
  std::vector<std::string> out;
  std::string record;
  while (cache->ReadRecord(&record))
    out.push_back(record);
  return out;
}

class ReportCacheFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    path_ = dir_.GetPath().Append("events.cache");
  }

  void WriteRaw(const base::FilePath& path, const std::string& bytes) {
    ASSERT_EQ(static_cast<int>(bytes.size()),
              base::WriteFile(path, bytes.data(),
                              static_cast<int>(bytes.size())));
  }

  base::ScopedTempDir dir_;
  base::FilePath path_;
};

TEST_F(ReportCacheFileTest, AppendThenReadBack) {
  ReportCacheFile cache;
  ASSERT_TRUE(cache.Open(path_));
  EXPECT_EQ(path_, cache.path());
  EXPECT_TRUE(cache.AppendRecord("one", 3));
  EXPECT_TRUE(cache.AppendRecord("second", 6));
  EXPECT_FALSE(cache.AppendRecord("", 0));
  // No rewind is needed: appending left the position at 0, where Open had put it.
  EXPECT_EQ((std::vector<std::string>{"one", "second"}), ReadAll(&cache));
  cache.Clear();
  EXPECT_TRUE(ReadAll(&cache).empty());
  EXPECT_EQ(0, SizeOf(path_));
}

TEST_F(ReportCacheFileTest, DamagedTailIsCutAtTheBadRecord) {
  const std::string good = Record("abc") + Record("defg");
  // Each tail starts at offset 23, after records of 11 and 12 bytes. In "payload cut short" 13
  // bytes remain, so a length of 10 exceeds the 5 after the length field. The two huge values need
  // an unsigned comparison: read as signed 64-bit numbers they would be negative and pass as
  // small.
  const struct {
    const char* name;
    std::string tail;
  } cases[] = {
      {"nothing", ""},
      {"length cut short", "\x05\x00\x00"},
      {"length only", LengthOnly(3)},
      {"zero length", LengthOnly(0) + "x"},
      {"payload cut short", LengthOnly(10) + "12345"},
      {"length 2^64-1", LengthOnly(~0ull) + "zz"},
      {"length 2^63", LengthOnly(1ull << 63) + "zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(path_, good + c.tail);
    {
      ReportCacheFile cache;
      ASSERT_TRUE(cache.Open(path_));
      EXPECT_EQ((std::vector<std::string>{"abc", "defg"}), ReadAll(&cache));
      EXPECT_EQ(static_cast<int64_t>(good.size()),
                SizeOf(path_));
      // The next append follows the last good record.
      EXPECT_TRUE(cache.AppendRecord("h", 1));
    }
    // The inner scope has closed the cache by now. Comparing raw bytes proves that no piece of the
    // tail remains between the good records and the new one.
    std::string bytes;
    ASSERT_TRUE(base::ReadFileToString(path_, &bytes));
    EXPECT_EQ(good + Record("h"), bytes);
  }
}

TEST_F(ReportCacheFileTest, OpenFailsWithoutAUsablePath) {
  ReportCacheFile cache;
  EXPECT_FALSE(cache.Open(base::FilePath()));
  EXPECT_FALSE(cache.IsValid());
  // A regular file in place of a parent directory makes creating the directory fail, whatever the
  // user's permissions.
  const base::FilePath blocker = dir_.GetPath().Append("file");
  WriteRaw(blocker, "x");
  EXPECT_FALSE(cache.Open(blocker.Append("sub").Append("a.cache")));
  std::string record;
  EXPECT_FALSE(cache.ReadRecord(&record));
  EXPECT_FALSE(cache.AppendRecord("x", 1));
}

TEST_F(ReportCacheFileTest, SecondOwnerInProcessUsesTheNumberedName) {
  ReportCacheFile first;
  ASSERT_TRUE(first.Open(path_));
  ReportCacheFile second;
  ASSERT_TRUE(second.Open(path_));
  EXPECT_EQ(dir_.GetPath().Append("events_1.cache"), second.path());
  // The live owner's file is not merged.
  EXPECT_TRUE(first.AppendRecord("mine", 4));
  // Two names are now held by live objects, so the third gets the next number, and "mine" must not
  // turn up in it.
  ReportCacheFile third;
  ASSERT_TRUE(third.Open(path_));
  EXPECT_EQ(dir_.GetPath().Append("events_2.cache"), third.path());
  EXPECT_TRUE(ReadAll(&third).empty());
}

// A name that only begins like this one's is another cache's (another
// URL's channel): opening adopts the numbered leftovers alone.
TEST_F(ReportCacheFileTest, OpenAdoptsOnlyNumberedLeftovers) {
  // Each file holds its own name as payload, so the records read back tell which files were
  // merged.
  for (const char* name : {"events_3.cache", "events_ab12cd34.cache",
                           "events_12345678.cache", "events_x.cache"}) {
    WriteRaw(dir_.GetPath().Append(name), Record(name));
  }
  ReportCacheFile cache;
  ASSERT_TRUE(cache.Open(path_));
  EXPECT_EQ((std::vector<std::string>{"events_3.cache"}), ReadAll(&cache));
  EXPECT_FALSE(base::PathExists(dir_.GetPath().Append("events_3.cache")));
  for (const char* name :
       {"events_ab12cd34.cache", "events_12345678.cache", "events_x.cache"}) {
    SCOPED_TRACE(name);
    std::string contents;
    ASSERT_TRUE(base::ReadFileToString(dir_.GetPath().Append(name), &contents));
    EXPECT_EQ(Record(name), contents);
  }
}

TEST_F(ReportCacheFileTest, LiveChildHoldsTheNameAndIsMergedAfterItEnds) {
  // The child reports on |ready| once it holds the name, then blocks on |finish|, so the parent's
  // first Open surely runs while the child is alive.
  int ready[2];
  int finish[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(finish));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors: its copy of the fixture must not
  // delete the directory the parent still uses, and its cache ends without a Close, as in a killed
  // process.
  if (child == 0) {
    ReportCacheFile cache;
    const bool ok = cache.Open(path_) && cache.AppendRecord("child", 5);
    char byte = ok ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1)
      _exit(2);
    if (read(finish[0], &byte, 1) != 1)
      _exit(3);
    _exit(ok ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  ASSERT_EQ(1, byte);
  {
    ReportCacheFile cache;
    ASSERT_TRUE(cache.Open(path_));
    EXPECT_EQ(dir_.GetPath().Append("events_1.cache"), cache.path());
    EXPECT_TRUE(cache.AppendRecord("parent", 6));
  }
  // The value of the byte does not matter; its arrival lets the child exit.
  ASSERT_EQ(1, write(finish[1], &byte, 1));
  int status = 0;
  // Waiting comes before the next Open, because the child's lock lasts until it has ended.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The first name is free again and already contains "child". The parent's closed events_1.cache
  // is appended behind it, which gives the order expected below.
  ReportCacheFile cache;
  ASSERT_TRUE(cache.Open(path_));
  EXPECT_EQ(path_, cache.path());
  EXPECT_EQ((std::vector<std::string>{"child", "parent"}), ReadAll(&cache));
  EXPECT_FALSE(base::PathExists(dir_.GetPath().Append("events_1.cache")));
  for (int fd : {ready[0], ready[1], finish[0], finish[1]})
    close(fd);
}

// The contents are replaced whole, the name stays held by this owner (a
// process starting now gets the next name), and a staging file that a killed
// owner left is gone at the next open.
TEST_F(ReportCacheFileTest, ReplacedContentsKeepTheNameHeld) {
  const base::FilePath staging(path_.value() + ".tmp");
  WriteRaw(staging, "left by a killed owner");
  ReportCacheFile cache;
  ASSERT_TRUE(cache.Open(path_));
  EXPECT_FALSE(base::PathExists(staging));
  ASSERT_TRUE(cache.AppendRecord("old", 3));
  // Named variables, because the record list holds bare pointers into them. The null entry between
  // them must leave no trace in the file.
  const std::string a = "alpha", b = "beta";
  ASSERT_TRUE(cache.ReplaceRecords(
      {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}}));
  EXPECT_FALSE(base::PathExists(staging));
  EXPECT_EQ(Record("alpha") + Record("beta"), [&] {
    std::string bytes;
    base::ReadFileToString(path_, &bytes);
    return bytes;
  }());
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), ReadAll(&cache));

  int result[2];
  ASSERT_EQ(0, pipe(result));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReportCacheFile other;
    // Reports the outcome as one character: 'x' when Open failed, '0' for the parent's own name,
    // '1' for another one.
    char name = 'x';
    if (other.Open(path_))
      name = other.path() == path_ ? '0' : '1';
    _exit(write(result[1], &name, 1) == 1 ? 0 : 1);
  }
  char name = 0;
  ASSERT_EQ(1, read(result[0], &name, 1));
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  EXPECT_EQ('1', name);  // not the name this owner holds
  close(result[0]);
  close(result[1]);
}

}  // namespace
}  // namespace nuvela
