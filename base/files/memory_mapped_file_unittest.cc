/*
 * Runs MemoryMappedFile and its two block-allocation helpers against real files in a temporary
 * directory made anew for each test. The fixture writes a file with known contents, a test opens
 * and maps it, and the result is compared with the same bytes from the string or read back from
 * disk. Tests that write through a mapping let it go out of scope before they read the file. The
 * patterned data makes a region mapped at a wrong offset show up as different text. The last tests
 * call the internal helpers directly, so the fallback walk runs even where the platform can
 * reserve blocks itself.
 */
#include "base/files/memory_mapped_file.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"

namespace base {
namespace {

// Byte |i| of the test files: a pattern that shows misplaced offsets.
char PatternByte(int64_t i) {
  // The multiplier makes neighbours differ and the i / 256 term breaks the 26-byte period, so a
  // shift of 4096 bytes changes every letter: 4096 * 7 + 16 is 10 modulo 26. Byte 0 is 'a', byte 1
  // is 'h' and byte 256 is 'z'.
  return static_cast<char>('a' + (i * 7 + i / 256) % 26);
}

std::string PatternData(int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    data[static_cast<size_t>(i)] = PatternByte(i);
  return data;
}

// True while the page holding |address| is mapped into this process.
bool IsMapped(const void* address) {
  uintptr_t page_size = static_cast<uintptr_t>(getpagesize());
  // mincore wants a page-aligned address, so the low bits are masked off; this works because the
  // page size is a power of two.
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) &
                                       ~(page_size - 1));
  unsigned char residency;
  // ENOMEM is how mincore reports an unmapped range; any other failure is counted as mapped.
  return mincore(page, page_size, &residency) == 0 || errno != ENOMEM;
}

class MemoryMappedFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  FilePath MakeFile(const std::string& contents) {
    FilePath path = temp_dir_.GetPath().Append("data");
    EXPECT_EQ(static_cast<int>(contents.size()),
              WriteFile(path, contents.data(), contents.size()));
    return path;
  }

  File OpenFile(const FilePath& path, uint32_t access) {
    return File(path, File::kOpenExisting | access);
  }

  ScopedTempDir temp_dir_;
};

TEST_F(MemoryMappedFileTest, WholeFile) {
  // 10000 is not a multiple of the page size, so a length rounded up to whole pages would be
  // caught.
  std::string data = PatternData(10000);
  FilePath path = MakeFile(data);
  MemoryMappedFile map;
  EXPECT_FALSE(map.IsValid());
  ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead),
                             MemoryMappedFile::kWholeFile,
                             MemoryMappedFile::kReadOnly));
  EXPECT_TRUE(map.IsValid());
  ASSERT_EQ(data.size(), map.length());
  EXPECT_EQ(data,
            std::string(reinterpret_cast<char*>(map.data()), map.length()));
}

TEST_F(MemoryMappedFileTest, RegionsAtAnyOffset) {
  const int64_t page = getpagesize();
  std::string data = PatternData(4 * page);
  FilePath path = MakeFile(data);
  // On 4096-byte pages {page - 1, 2} has an in-page offset of 4095 and a span of 4097, so two
  // pages get mapped for two bytes.
  const MemoryMappedFile::Region kRegions[] = {
      {0, 100},          {page, 10},
      {5000, 100},        // In-page offset 904 on 4 KiB pages.
      {page - 1, 2},      // Straddles a page boundary.
      {1, 3 * page},      // Several pages, unaligned.
      {4 * page - 1, 1},  // The very last byte.
  };
  for (const auto& region : kRegions) {
    SCOPED_TRACE(testing::Message() << region.offset << "+" << region.size);
    MemoryMappedFile map;
    ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead), region,
                               MemoryMappedFile::kReadOnly));
    ASSERT_EQ(static_cast<size_t>(region.size), map.length());
    // mmap returns a page-aligned address, so data() must sit at the region's own offset within
    // its page.
    EXPECT_EQ(
        region.offset % page,
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(map.data()) % page));
    EXPECT_EQ(data.substr(region.offset, region.size),
              std::string(reinterpret_cast<char*>(map.data()), map.length()));
  }
}

TEST_F(MemoryMappedFileTest, ReadWriteReachesTheFile) {
  FilePath path = MakeFile(PatternData(8192));
  {
    MemoryMappedFile map;
    ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead | File::kWrite),
                               {5000, 4}, MemoryMappedFile::kReadWrite));
    memcpy(map.data(), "WXYZ", 4);
  }
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("WXYZ", contents.substr(5000, 4));
  EXPECT_EQ(PatternData(8192).substr(0, 5000), contents.substr(0, 5000));
  EXPECT_EQ(8192u, contents.size());
}

TEST_F(MemoryMappedFileTest, ReadWriteExtendGrowsTheFile) {
  FilePath path = MakeFile("abc");
  {
    MemoryMappedFile map;
    // 10000 + 6000 makes the new length 16000, so the last byte of the region, index 5999, is file
    // byte 15999.
    ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead | File::kWrite),
                               {10000, 6000},
                               MemoryMappedFile::kReadWriteExtend));
    ASSERT_EQ(6000u, map.length());
    EXPECT_EQ(0, map.data()[0]);
    map.data()[5999] = 'z';  // Inside the file now: no SIGBUS.
  }
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  ASSERT_EQ(16000u, contents.size());
  EXPECT_EQ("abc", contents.substr(0, 3));
  EXPECT_EQ('z', contents[15999]);
}

TEST_F(MemoryMappedFileTest, ReadWriteExtendKeepsALongerFile) {
  std::string data = PatternData(20000);
  FilePath path = MakeFile(data);
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead | File::kWrite),
                             {100, 100}, MemoryMappedFile::kReadWriteExtend));
  int64_t size = 0;
  ASSERT_TRUE(GetFileSize(path, &size));
  EXPECT_EQ(20000, size);
  EXPECT_EQ(data.substr(100, 100),
            std::string(reinterpret_cast<char*>(map.data()), 100));
}

TEST_F(MemoryMappedFileTest, RejectedRegionsLeaveTheFileToTheCaller) {
  FilePath path = MakeFile("abcdef");
  // The first two ends exceed the int64_t range, {1, kMax} by exactly one; the others have a
  // negative offset or size, and -4096 shows that a page-aligned offset gets no exemption.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    MemoryMappedFile::Region region;
    MemoryMappedFile::Access access;
  } kCases[] = {
      {{kMax - 10, 100}, MemoryMappedFile::kReadWriteExtend},
      {{1, kMax}, MemoryMappedFile::kReadWriteExtend},
      {{-1, 10}, MemoryMappedFile::kReadWriteExtend},
      {{-4096, 10}, MemoryMappedFile::kReadOnly},
      {{-1, 10}, MemoryMappedFile::kReadWrite},
      {{0, -1}, MemoryMappedFile::kReadOnly},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.region.offset << "+" << c.region.size
                                    << " access " << c.access);
    File file = OpenFile(path, File::kRead | File::kWrite);
    ASSERT_TRUE(file.IsValid());
    MemoryMappedFile map;
    // std::move is only a cast: the file stays here unless Initialize really moves from it, and
    // the checks below rely on that.
    EXPECT_FALSE(map.Initialize(std::move(file), c.region, c.access));
    EXPECT_FALSE(map.IsValid());
    EXPECT_TRUE(file.IsValid());     // Not taken.
    EXPECT_EQ(6, file.GetLength());  // Not extended.
  }
}

TEST_F(MemoryMappedFileTest, HugeReadOnlyRegionFailsCleanly) {
  FilePath path = MakeFile("abcdef");
  MemoryMappedFile map;
  // The end-overflow test in Initialize covers only kReadWriteExtend, so this region gets as far
  // as MapFileRegionToMemory, where its size exceeds the maximum less one page.
  EXPECT_FALSE(map.Initialize(OpenFile(path, File::kRead),
                              {1, std::numeric_limits<int64_t>::max()},
                              MemoryMappedFile::kReadOnly));
  EXPECT_FALSE(map.IsValid());
}

TEST_F(MemoryMappedFileTest, EmptyFileWholeFails) {
  FilePath path = MakeFile("");
  MemoryMappedFile map;
  // The length is 0, which mmap rejects; the accessors must still look untouched afterwards.
  EXPECT_FALSE(map.Initialize(OpenFile(path, File::kRead),
                              MemoryMappedFile::kWholeFile,
                              MemoryMappedFile::kReadOnly));
  EXPECT_FALSE(map.IsValid());
  EXPECT_EQ(nullptr, map.data());
  EXPECT_EQ(0u, map.length());
}

TEST_F(MemoryMappedFileTest, InvalidFileFails) {
  MemoryMappedFile map;
  EXPECT_FALSE(map.Initialize(File(), MemoryMappedFile::kWholeFile,
                              MemoryMappedFile::kReadOnly));
  // An explicit region skips the length query, so here the bad descriptor reaches mmap itself. The
  // failed first call left nothing mapped, which is why the same object can be tried again.
  EXPECT_FALSE(map.Initialize(File(), {0, 100}, MemoryMappedFile::kReadOnly));
  EXPECT_FALSE(map.IsValid());
}

TEST_F(MemoryMappedFileTest, WriteAccessOnReadOnlyFileFails) {
  FilePath path = MakeFile("abcdef");
  MemoryMappedFile map;
  // A shared writable mapping needs a descriptor open for writing as well, so mmap refuses this
  // one.
  EXPECT_FALSE(map.Initialize(OpenFile(path, File::kRead), {0, 6},
                              MemoryMappedFile::kReadWrite));
  EXPECT_FALSE(map.IsValid());
}

TEST_F(MemoryMappedFileTest, SecondInitializeFailsWithoutTakingTheFile) {
  FilePath path = MakeFile("abcdef");
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead),
                             MemoryMappedFile::kWholeFile,
                             MemoryMappedFile::kReadOnly));
  uint8_t* data = map.data();
  File second = OpenFile(path, File::kRead);
  EXPECT_FALSE(map.Initialize(std::move(second), MemoryMappedFile::kWholeFile,
                              MemoryMappedFile::kReadOnly));
  EXPECT_TRUE(second.IsValid());
  EXPECT_EQ(data, map.data());
  EXPECT_EQ('a', map.data()[0]);
}

TEST_F(MemoryMappedFileTest, DestructionUnmapsEvenUnalignedRegions) {
  FilePath path = MakeFile(PatternData(3 * getpagesize()));
  const MemoryMappedFile::Region kRegions[] = {
      MemoryMappedFile::kWholeFile, {5000, 100}, {1, 10}};
  for (const auto& region : kRegions) {
    SCOPED_TRACE(region.offset);
    const uint8_t* data = nullptr;
    {
      MemoryMappedFile map;
      ASSERT_TRUE(map.Initialize(OpenFile(path, File::kRead), region,
                                 MemoryMappedFile::kReadOnly));
      // Only the address outlives the map; IsMapped asks the kernel about it and never reads
      // through it.
      data = map.data();
      EXPECT_TRUE(IsMapped(data));
    }
    EXPECT_FALSE(IsMapped(data));
  }
}

TEST_F(MemoryMappedFileTest, BlockWalkAllocatesHolesAndKeepsData) {
  FilePath path = temp_dir_.GetPath().Append("sparse");
  File file(path, File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  const int64_t kSize = 1 << 20;
  ASSERT_TRUE(file.SetLength(kSize));  // A hole on every common file system.
  // Half a mebibyte in is a block boundary for the usual sizes (128 blocks of 4096 bytes), so the
  // walk probes exactly this byte, finds it non-zero and must leave it alone.
  ASSERT_EQ(1 << 19, file.Seek(SEEK_SET, 1 << 19));
  ASSERT_EQ(1, file.WriteAtCurrentPos("x", 1));
  struct stat before;
  ASSERT_EQ(0, fstat(file.GetPlatformFile(), &before));

  EXPECT_TRUE(internal::AllocateBlocksByWriting(&file, 0, kSize));

  struct stat after;
  ASSERT_EQ(0, fstat(file.GetPlatformFile(), &after));
  // st_blocks counts 512-byte units.
  EXPECT_GE(after.st_blocks * 512, kSize);
  EXPECT_GT(after.st_blocks, before.st_blocks);
  EXPECT_EQ(kSize, after.st_size);
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  std::string expected(kSize, '\0');
  expected[1 << 19] = 'x';
  EXPECT_EQ(expected, contents);
}

TEST_F(MemoryMappedFileTest, BlockWalkFailsWhenItCannotWrite) {
  // The zeros matter: the first probe reads 0 and leads to a write, which the read-only descriptor
  // refuses. Non-zero bytes would be skipped and the walk would succeed.
  FilePath path = MakeFile(std::string(8192, '\0'));
  File file = OpenFile(path, File::kRead);
  EXPECT_FALSE(internal::AllocateBlocksByWriting(&file, 0, 8192));
  // Nothing to walk: the range is already behind the start.
  EXPECT_TRUE(internal::AllocateBlocksByWriting(&file, 8192, 8192));
}

TEST_F(MemoryMappedFileTest, AllocateFileRegionGrowsTheFile) {
  FilePath path = MakeFile("abc");
  File file = OpenFile(path, File::kRead | File::kWrite);
  EXPECT_TRUE(internal::AllocateFileRegion(&file, 4096, 4096));
  EXPECT_EQ(8192, file.GetLength());
  // The range ends at 10, so the length stays 8192.
  EXPECT_TRUE(internal::AllocateFileRegion(&file, 0, 10));
  EXPECT_EQ(8192, file.GetLength());
  File read_only = OpenFile(path, File::kRead);
  EXPECT_FALSE(internal::AllocateFileRegion(&read_only, 0, 100000));
}

}  // namespace
}  // namespace base
