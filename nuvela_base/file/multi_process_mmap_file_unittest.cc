/*
 * These tests drive the memory-mapped record file, its lock file and the age-based clean-up
 * against real files in a temporary directory. Records are appended as a four-byte length and the
 * payload, then checked through the reader, the write offset and the raw bytes on disk. Many cases
 * close and reopen a file, because opening is where the write offset is found again, the lock is
 * taken and leftovers of ended owners are merged. The last tests fork, since an owner that dies
 * without closing, or lives on elsewhere, needs a second process.
 */
#include "nuvela_base/file/multi_process_mmap_file.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using base::FilePath;
using Access = base::MemoryMappedFile::Access;
constexpr Access kExtend = base::MemoryMappedFile::kReadWriteExtend;

// Reads through the file system and not through a mapping, so a comparison covers the bytes that
// another opener would find.
std::string ReadAll(const FilePath& path) {
  std::string contents;
  base::ReadFileToString(path, &contents);
  return contents;
}

// Drains the reader: ReadNext moves on by one record per call and returns a null pointer at the
// end. The bytes are copied into strings, so the result stays usable after the file is closed or
// mapped again.
std::vector<std::string> ReadRecords(MultiProcessSafetyMmapFile* file) {
  std::vector<std::string> records;
  for (;;) {
    auto record = file->ReadNext();
    if (!record.first)
      return records;
    records.emplace_back(reinterpret_cast<const char*>(record.first),
                         record.second);
  }
}

void AppendText(MultiProcessSafetyMmapFile* file, const std::string& text) {
  file->Append(text.data(), text.size());
}

// Builds the length field as stored on disk, least significant byte first: 40000 is 0x9C40 and
// gives the bytes 40 9C 00 00.
std::string LengthPrefix(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

class MultiProcessMmapFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  FilePath Path(const std::string& name) const {
    return dir_.GetPath().Append(name);
  }
  // Destroyed after the test body's local files, so their mappings and locks are gone before the
  // directory is removed.
  base::ScopedTempDir dir_;
};

TEST_F(MultiProcessMmapFileTest, OpenCreatesZeroedFileAndLock) {
  // The length is the next multiple of 32768 strictly above the requested size: 32767 gives 32768,
  // but 32768 already gives 65536. At least one zero byte therefore lies beyond the requested
  // size.
  struct Case {
    int64_t size, expected;
  } cases[] = {{0, 32768}, {1, 32768}, {32767, 32768}, {32768, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The "sub" directory does not exist before the first case, so Open has to create the parent
    // as well as the file.
    const FilePath path = Path("sub/r" + std::to_string(c.size) + ".mmap");
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(path, kExtend, c.size));
    EXPECT_EQ(path.value(), file.path().value());
    EXPECT_EQ(c.expected, file.Length());
    EXPECT_EQ(0, file.write_offset());
    EXPECT_EQ(std::string(c.expected, '\0'), ReadAll(path));
    EXPECT_TRUE(base::PathExists(FilePath(path.value() + ".lock")));
  }
}

TEST_F(MultiProcessMmapFileTest, SecondOwnerInProcessTakesNextName) {
  // The three objects stay open together. Each holds the lock of its own name, which pushes the
  // next Open to a higher number even within one process.
  MultiProcessSafetyMmapFile first, second, third;
  ASSERT_TRUE(first.Open(Path("r.mmap"), kExtend, 0));
  ASSERT_TRUE(second.Open(Path("r.mmap"), kExtend, 0));
  ASSERT_TRUE(third.Open(Path("r.mmap"), kExtend, 0));
  EXPECT_EQ(Path("r_1.mmap").value(), second.path().value());
  EXPECT_EQ(Path("r_2.mmap").value(), third.path().value());
  // A closed name is free again.
  second.Close();
  MultiProcessSafetyMmapFile fourth;
  // The search takes the lowest free number: r_1 is reused although r_2 is still held by the third
  // file.
  ASSERT_TRUE(fourth.Open(Path("r.mmap"), kExtend, 0));
  EXPECT_EQ(Path("r_1.mmap").value(), fourth.path().value());
}

TEST(CandidateNameTest, OnlyTheNameAndItsNumberedNames) {
  // Accepted are the plain name and suffixes 1 to 4095 written without leading zeros, with the
  // same extension. Hence 0, 01 and 4096 fail, and so does anything before or after the number
  // that is not part of the pattern.
  const struct {
    const char* candidate;
    bool expected;
  } cases[] = {
      {"report.mmap", true},          {"report_1.mmap", true},
      {"report_4095.mmap", true},     {"report_4096.mmap", false},
      {"report_0.mmap", false},       {"report_01.mmap", false},
      {"report_12345678.mmap", false}, {"report_ab12cd34.mmap", false},
      {"report_1x.mmap", false},      {"report_.mmap", false},
      {"report_1.cache", false},      {"report_1.mmap.lock", false},
      {"reportx.mmap", false},        {"report.mmap.tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(c.expected,
              IsCandidateName(FilePath("report.mmap"), FilePath(c.candidate)));
  }
}

// Names that only begin like this one's belong to other files (another
// URL's cache, say): opening adopts its own numbered leftovers, not those.
TEST_F(MultiProcessMmapFileTest, OpenAdoptsOnlyNumberedLeftovers) {
  for (const char* name :
       {"r_2.mmap", "r_ab12cd34.mmap", "r_12345678.mmap", "r_x.mmap"}) {
    MultiProcessSafetyMmapFile other;
    ASSERT_TRUE(other.Open(Path(name), kExtend, 0));
    AppendText(&other, name);
    other.Close();  // unlocked, as an ended owner leaves it
  }
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path("r.mmap"), kExtend, 0));
  // Only r_2 fits the numbered pattern, so its record is now in r.mmap and its own file is gone.
  // The other three must keep both their names and their records, which the loop below checks.
  EXPECT_EQ((std::vector<std::string>{"r_2.mmap"}), ReadRecords(&file));
  EXPECT_FALSE(base::PathExists(Path("r_2.mmap")));
  for (const char* name : {"r_ab12cd34.mmap", "r_12345678.mmap", "r_x.mmap"}) {
    SCOPED_TRACE(name);
    MultiProcessSafetyMmapFile other;
    ASSERT_TRUE(other.Open(Path(name), kExtend, 0));
    EXPECT_EQ(Path(name).value(), other.path().value());
    EXPECT_EQ((std::vector<std::string>{name}), ReadRecords(&other));
  }
}

TEST_F(MultiProcessMmapFileTest, AppendGrowsAndReadsBack) {
  // A record takes 4 + length bytes and must leave a zero byte behind it. 32763 + 4 = 32767 fits
  // in 32768, while 32764 + 4 = 32768 does not and grows the file to 65536. The largest payload
  // accepted is 524288, which needs 524292 bytes and so 17 blocks; one byte more is dropped and
  // leaves the file as it was.
  struct Case {
    size_t length;
    bool stored;
    int64_t file_length;
  } cases[] = {
      {0, false, 32768},          {1, true, 32768},       {40000, true, 65536},
      {32763, true, 32768},  // leaves exactly one zero byte
      {32764, true, 65536},  // would end exactly at the end: grows
      {524288, true, 17 * 32768}, {524289, false, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A directory per case keeps the records and the grown length of one case out of the next.
    base::ScopedTempDir dir;
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    const FilePath path = dir.GetPath().Append("r.mmap");
    const std::string payload(c.length, 'x');
    {
      // This scope must end before the reopening below. While the first object held the lock, a
      // second Open of the same path would be given r_1.mmap and find no records.
      MultiProcessSafetyMmapFile file;
      ASSERT_TRUE(file.Open(path, kExtend, 0));
      file.Append(payload.data(), payload.size());
      EXPECT_EQ(c.file_length, file.Length());
      EXPECT_EQ(c.stored ? static_cast<int64_t>(c.length + 4) : 0,
                file.write_offset());
    }
    // Reopened: the record survives and the write offset follows it.
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(path, kExtend, 0));
    std::vector<std::string> records = ReadRecords(&file);
    ASSERT_EQ(c.stored ? 1u : 0u, records.size());
    if (c.stored) {
      EXPECT_EQ(payload, records[0]);
    }
  }
}

TEST_F(MultiProcessMmapFileTest, ReplacedRecordsAreTheWholeContents) {
  const FilePath path = Path("r.mmap");
  const FilePath staging(path.value() + ".tmp");
  // Stands for a replacement that was cut short: its staging file is left behind beside the data
  // file.
  ASSERT_EQ(5, base::WriteFile(staging, "stale", 5));
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(path, kExtend, 0));
  EXPECT_FALSE(base::PathExists(staging));  // a killed owner's, removed
  AppendText(&file, "old-1");
  AppendText(&file, "old-2");
  const std::string big(40000, 'b'), small = "s";
  const std::string too_big(MultiProcessSafetyMmapFile::kMaxRecordLength + 1,
                            'x');
  // Records that cannot be stored are left out without failing the call: here the one over the
  // limit and the empty one. The two kept need 4 + 40000 + 4 + 1 = 40009 bytes, so the file
  // becomes 65536 long and the write offset 40009.
  ASSERT_TRUE(file.ReplaceRecords({{big.data(), big.size()},
                                   {too_big.data(), too_big.size()},
                                   {small.data(), 0},
                                   {small.data(), small.size()}}));
  EXPECT_FALSE(base::PathExists(staging));
  EXPECT_EQ(65536, file.Length());
  EXPECT_EQ(static_cast<int64_t>(4 + big.size() + 4 + 1),
            file.write_offset());
  // The file on disk holds the records in the mapped format, zeros after.
  const std::string expected =
      LengthPrefix(40000) + big + LengthPrefix(1) + small;
  EXPECT_EQ(expected + std::string(65536 - expected.size(), '\0'),
            ReadAll(path));
  // Read without reopening, so the object's own mapping must show the new contents too, with
  // nothing left of old-1 and old-2.
  EXPECT_EQ((std::vector<std::string>{big, small}), ReadRecords(&file));
  // Appends go on after the replaced records.
  AppendText(&file, "next");
  file.Close();
  MultiProcessSafetyMmapFile reopened;
  ASSERT_TRUE(reopened.Open(path, kExtend, 0));
  EXPECT_EQ((std::vector<std::string>{big, small, "next"}),
            ReadRecords(&reopened));
  // An empty list is valid: it clears the records and shrinks the file to the minimum of one
  // block.
  ASSERT_TRUE(reopened.ReplaceRecords({}));
  EXPECT_EQ(32768, reopened.Length());
  EXPECT_TRUE(ReadRecords(&reopened).empty());
}

TEST_F(MultiProcessMmapFileTest, NullPayloadIsIgnored) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path("r.mmap"), kExtend, 0));
  // The length is not trusted without a pointer: no length field is written, so the offset stays
  // 0.
  file.Append(nullptr, 10);
  EXPECT_EQ(0, file.write_offset());
  MultiProcessSafetyMmapFile closed;
  closed.Append("abc", 3);  // not open: nothing happens
  EXPECT_FALSE(closed.IsValid());
  EXPECT_EQ(nullptr, closed.ReadNext().first);
}

TEST_F(MultiProcessMmapFileTest, DamagedFilesReadUpToTheDamage) {
  const std::string ab = LengthPrefix(2) + "ab";
  // Each case gives the raw bytes, the records a reader returns and the offset that Open finds by
  // scanning. The scan stops before the first record that is empty or does not fit, so the offset
  // is 6 after the intact "ab" (4 + 2). In the case ending at 13, the second record adds 4 + 3.
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> records;
    int64_t write_offset;
  } cases[] = {
      {"empty records end at zero length",
       ab + LengthPrefix(0) + "zz",
       {"ab"},
       6},
      {"length past the end", ab + LengthPrefix(1000) + "cd", {"ab"}, 6},
      {"huge length", ab + LengthPrefix(0xFFFFFFFF), {"ab"}, 6},
      {"fills to one byte short of the end",
       ab + LengthPrefix(3) + "cde" + std::string(1, '\0'),
       {"ab", "cde"},
       13},
      // Counted by the scan, refused by the reader: no zero byte follows.
      {"ends exactly at the end", ab + LengthPrefix(2) + "cd", {"ab"}, 12},
      {"shorter than a length field", std::string("\x02\x00", 2), {}, 0},
      {"length field only", LengthPrefix(5), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedTempDir dir;
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    const FilePath path = dir.GetPath().Append("r.mmap");
    ASSERT_EQ(static_cast<int>(c.contents.size()),
              base::WriteFile(path, c.contents.data(), c.contents.size()));
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(file.Open(path, kExtend, 0));
    // An existing file keeps its odd length on opening; it is not rounded up to a block.
    EXPECT_EQ(static_cast<int64_t>(c.contents.size()), file.Length());
    EXPECT_EQ(c.records, ReadRecords(&file));
    EXPECT_EQ(c.write_offset, file.write_offset());
    // Appending after damage keeps every readable record and adds the new.
    AppendText(&file, "new");
    file.Close();
    // Reopening reads from the first record again. The append went to the scanned offset, so it
    // overwrote the damaged tail instead of landing behind it, where the reader would not get to
    // it.
    ASSERT_TRUE(file.Open(path, kExtend, 0));
    std::vector<std::string> expected = c.records;
    // Offset 12 occurs in one case only, the record that ends exactly at the end, so it serves to
    // pick that case out.
    if (c.write_offset == 12)
      expected.push_back("cd");  // now followed by a record, so readable
    expected.push_back("new");
    EXPECT_EQ(expected, ReadRecords(&file));
  }
}

TEST_F(MultiProcessMmapFileTest, ResizeAndReset) {
  MultiProcessSafetyMmapFile file;
  // 98303 lies just below three blocks, so the file starts at 98304 bytes, well above the size
  // asked for next.
  ASSERT_TRUE(file.Open(Path("r.mmap"), kExtend, 98303));
  ASSERT_EQ(98304, file.Length());
  AppendText(&file, "keep");
  // Within the slack: no change, records kept.
  EXPECT_TRUE(file.Resize(60000));
  EXPECT_EQ(98304, file.Length());
  EXPECT_EQ(std::vector<std::string>{"keep"}, ReadRecords(&file));
  // A real shrink discards the records: the file is one block of zeros and writing starts at 0
  // again. Unlike the call with 60000, this cannot be used to trim a file while keeping its
  // contents.
  EXPECT_TRUE(file.Resize(0));
  EXPECT_EQ(32768, file.Length());
  EXPECT_EQ(0, file.write_offset());
  EXPECT_EQ(std::string(32768, '\0'), ReadAll(Path("r.mmap")));
  AppendText(&file, "again");
  file.Reset(0);
  EXPECT_EQ(0, file.write_offset());
  EXPECT_TRUE(ReadRecords(&file).empty());
}

TEST_F(MultiProcessMmapFileTest, DeleteFilesRemovesDataAndLock) {
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(Path("r.mmap"), kExtend, 0));
  // Also closes the object, so it must be opened again before further use.
  file.DeleteFiles();
  EXPECT_FALSE(file.IsValid());
  EXPECT_FALSE(base::PathExists(Path("r.mmap")));
  EXPECT_FALSE(base::PathExists(Path("r.mmap.lock")));
}

TEST_F(MultiProcessMmapFileTest, LockFileMoveAndRefusal) {
  const FilePath path = Path("x.lock");
  LockFile first(path);
  ASSERT_TRUE(first.IsLocked());
  // The lock excludes a second holder even in the same process. The refused temporary is destroyed
  // at once and must not disturb the lock that the first object holds.
  EXPECT_FALSE(LockFile(path).IsLocked());  // held by this process
  LockFile moved(std::move(first));
  EXPECT_FALSE(first.IsLocked());
  EXPECT_TRUE(moved.IsLocked());
  EXPECT_EQ(4, moved.Write("data", 4));
  EXPECT_EQ(4, moved.GetLength());
  // Writing left the position at 4, so the read has to go back to the start to find the data.
  EXPECT_EQ(0, moved.Seek(SEEK_SET, 0));
  char buffer[4];
  EXPECT_EQ(4, moved.Read(buffer, 4));
  LockFile other(Path("y.lock"));
  other = std::move(moved);  // releases y.lock, takes x.lock
  EXPECT_TRUE(other.IsLocked());
  // This succeeds only because the move assignment gave up y.lock; the temporary then releases it
  // again.
  EXPECT_TRUE(LockFile(Path("y.lock")).IsLocked());
  other.DeleteAndUnlock();
  EXPECT_FALSE(other.IsLocked());
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_FALSE(LockFile(FilePath()).IsLocked());
}

TEST_F(MultiProcessMmapFileTest, DeleteExpiredFilesByAge) {
  const base::Time now = base::Time::Now();
  // The limit passed below is 864000 s, ten of these days, so entries of 11 days fall on one side
  // and the one of 9 days on the other.
  const base::TimeDelta day = base::TimeDelta::FromSeconds(86400);
  struct Entry {
    const char* name;
    int days_old;
    bool kept;
  } entries[] = {
      {"Exception_1_1.info", 11, false},
      {"Exception_2_2.info", 9, true},
      {"nested/deep/Exception_3_3.info", 11, false},
      {"other.txt", 30, true},  // does not match the pattern
  };
  for (const Entry& e : entries) {
    const FilePath path = Path(e.name);
    ASSERT_TRUE(base::CreateDirectoryWithParents(path.DirName()));
    ASSERT_EQ(1, base::WriteFile(path, "x", 1));
    base::File file(path, base::File::kOpenExisting | base::File::kWrite);
    // The age comes from the file's times, which are set back after the write, since writing would
    // make the file new again.
    ASSERT_TRUE(file.SetTimes(now - day * e.days_old, now - day * e.days_old));
  }
  DeleteExpiredFiles(dir_.GetPath(), "Exception_*.info", 864000);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.kept, base::PathExists(Path(e.name)));
  }
  EXPECT_FALSE(base::PathExists(Path("nested")));  // emptied chain removed

  // With a maximum age of 0 and a pattern that matches any name, the two files kept so far go as
  // well.
  DeleteExpiredFiles(dir_.GetPath(), "*", 0);
  EXPECT_FALSE(base::PathExists(dir_.GetPath()));  // the root goes too
  DeleteExpiredFiles(dir_.GetPath(), "*", 0);      // missing: nothing happens
  EXPECT_EQ(0, GetFileSizeOrZero(dir_.GetPath()));
}

// Runs |child| in a forked process; it reports through the returned exit
// status. Name suites using it *DeathTest: forking is kept out of TSan runs.
template <class F>
int RunInChild(F child) {
  const pid_t pid = fork();
  // The child must not return into the test runner, which would then go on in two processes. _exit
  // also skips exit handlers and buffered output inherited from the parent.
  if (pid == 0)
    _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a crash cannot pass for a status of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using MultiProcessMmapFileDeathTest = MultiProcessMmapFileTest;

TEST_F(MultiProcessMmapFileDeathTest, DeadOwnersNameIsTakenWithItsRecords) {
  const FilePath path = Path("r.mmap");
  ASSERT_EQ(0, RunInChild([&] {
              // On the heap because a local object would be destroyed, and so closed, when the
              // lambda returns. The process must end with the file still open.
              auto* file = new MultiProcessSafetyMmapFile();  // never closed
              if (!file->Open(path, kExtend, 0))
                return 1;
              AppendText(file, "one");
              AppendText(file, "two");
              return 0;
            }));
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(path, kExtend, 0));
  EXPECT_EQ(path.value(), file.path().value());
  // Two records of 4 + 3 bytes. They outlive the child because the mapping is shared with the
  // file, with no closing step needed.
  EXPECT_EQ(14, file.write_offset());
  AppendText(&file, "three");
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}),
            ReadRecords(&file));
}

TEST_F(MultiProcessMmapFileDeathTest, LiveOwnerElsewhereGivesNextName) {
  const FilePath path = Path("r.mmap");
  // Two pipes order the processes: the child reports on the first that it owns the file, then
  // waits on the second, so it is still alive while the parent opens the same path.
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t pid = fork();
  if (pid == 0) {
    MultiProcessSafetyMmapFile file;
    const char ok = file.Open(path, kExtend, 0) ? 1 : 0;
    // Written before the child reports, so the live file already holds a record that the parent
    // could wrongly adopt.
    AppendText(&file, "theirs");
    if (write(ready[1], &ok, 1) != 1)
      _exit(2);
    char go;
    // Returns when the parent writes or exits.
    if (read(release[0], &go, 1) < 0)
      _exit(3);
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has opened the file; without this wait the parent could take r.mmap
  // first.
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ(1, ok);
  {
    MultiProcessSafetyMmapFile mine;
    ASSERT_TRUE(mine.Open(path, kExtend, 0));
    EXPECT_EQ(Path("r_1.mmap").value(), mine.path().value());
    EXPECT_TRUE(ReadRecords(&mine).empty());  // the live file is not adopted
  }
  ASSERT_EQ(1, write(release[1], "g", 1));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]})
    close(fd);
}

TEST_F(MultiProcessMmapFileDeathTest, AbandonedSiblingIsMergedAndDeleted) {
  const FilePath path = Path("r.mmap");
  ASSERT_EQ(0, RunInChild([&] {
              auto* a = new MultiProcessSafetyMmapFile();
              auto* b = new MultiProcessSafetyMmapFile();
              // Both are open at once, so the second gets r_1.mmap. When the child ends, both
              // files are left unlocked.
              if (!a->Open(path, kExtend, 0) || !b->Open(path, kExtend, 0))
                return 1;
              AppendText(a, "a1");
              AppendText(b, "b1");
              AppendText(b, "b2");
              return 0;
            }));
  // Shows that the sibling existed before the merge, without which its absence below would prove
  // nothing.
  ASSERT_TRUE(base::PathExists(Path("r_1.mmap")));
  MultiProcessSafetyMmapFile file;
  ASSERT_TRUE(file.Open(path, kExtend, 0));
  EXPECT_EQ(path.value(), file.path().value());
  // The file's own records come first, then the sibling's in the order they were appended.
  EXPECT_EQ((std::vector<std::string>{"a1", "b1", "b2"}), ReadRecords(&file));
  EXPECT_FALSE(base::PathExists(Path("r_1.mmap")));
  EXPECT_FALSE(base::PathExists(Path("r_1.mmap.lock")));
}

}  // namespace
}  // namespace nuvela
