/*
 * Checks the access functions behind minizip by calling them directly, and then by opening a real
 * archive through them. The memory read and seek tests go through a small wrapper that owns one
 * filled table and its stream and closes it on destruction. The seek table runs each case on a new
 * stream over the same ten digits, so a position can be read off the digits. The descriptor tests
 * use real files in a temporary directory and check after closing that the caller's descriptor is
 * still open.
 */
#include "zip/zip_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "zip/test/zip_archive_builder.h"

namespace zip {
namespace internal {
namespace {

constexpr char kName[] = "fd";

// Opens the memory functions over |data| the way minizip does.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view data) {
    // Empty |data| leaves |stream_| null. The tests assert stream() before they use the methods
    // below, which pass it on unchecked.
    filled_ = FillMemoryFileFunc(&functions_, data);
    if (filled_)
      stream_ = functions_.zopen64_file(
          functions_.opaque, kName,
          ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  }
  // Frees the record through the close function. A table that was not filled has no record, so
  // there is nothing to release.
  ~MemoryStream() {
    if (stream_)
      functions_.zclose_file(functions_.opaque, stream_);
  }

  bool filled() const { return filled_; }
  voidpf stream() const { return stream_; }

  long Seek(ZPOS64_T offset, int origin) {
    return functions_.zseek64_file(functions_.opaque, stream_, offset, origin);
  }
  ZPOS64_T Tell() {
    return functions_.ztell64_file(functions_.opaque, stream_);
  }
  std::string Read(uLong size) {
    std::string buffer(size, '\0');
    // Cuts the buffer to the count returned, so a short read compares equal to just the bytes it
    // delivered.
    buffer.resize(
        functions_.zread_file(functions_.opaque, stream_, &buffer[0], size));
    return buffer;
  }
  uLong Write(const std::string& bytes) {
    return functions_.zwrite_file(functions_.opaque, stream_, bytes.data(),
                                  bytes.size());
  }

 private:
  zlib_filefunc64_def functions_ = {};
  bool filled_ = false;
  voidpf stream_ = nullptr;
};

TEST(ZipMemoryAccessTest, EmptyBytesAllocateNothingAndDoNotOpen) {
  zlib_filefunc64_def functions = {};
  EXPECT_FALSE(FillMemoryFileFunc(&functions, std::string_view()));
  // The table was zeroed and is left untouched on refusal, so a null opaque value shows that no
  // record was created.
  EXPECT_EQ(nullptr, functions.opaque);
  EXPECT_EQ(nullptr, OpenMemoryForUnzipping(std::string_view()));
}

TEST(ZipMemoryAccessTest, ReadsClampToTheEnd) {
  MemoryStream stream("0123456789");
  ASSERT_TRUE(stream.stream());
  EXPECT_EQ("0123", stream.Read(4));
  EXPECT_EQ(4u, stream.Tell());
  // Six bytes remain after the first four, so a request for 100 returns those six and leaves the
  // position at 10.
  EXPECT_EQ("456789", stream.Read(100));
  EXPECT_EQ("", stream.Read(1));
  EXPECT_EQ(10u, stream.Tell());
  EXPECT_EQ(0u, stream.Write("x"));
}

TEST(ZipMemoryAccessTest, SeekTable) {
  struct Case {
    const char* name;
    ZPOS64_T start;
    ZPOS64_T offset;
    // The value 7 in the last case is none of the three origins, so the seek must return -1 and
    // leave the position at 5.
    int origin;
    long result;
    ZPOS64_T position;
  } kCases[] = {
      {"set inside", 0, 3, ZLIB_FILEFUNC_SEEK_SET, 0, 3},
      {"set past end clamps", 0, 11, ZLIB_FILEFUNC_SEEK_SET, 0, 10},
      {"set huge clamps", 0, ~0ull, ZLIB_FILEFUNC_SEEK_SET, 0, 10},
      {"cur forward", 4, 3, ZLIB_FILEFUNC_SEEK_CUR, 0, 7},
      {"cur past end clamps", 4, 30, ZLIB_FILEFUNC_SEEK_CUR, 0, 10},
      {"cur huge does not wrap", 4, ~0ull, ZLIB_FILEFUNC_SEEK_CUR, 0, 10},
      {"end back", 9, 4, ZLIB_FILEFUNC_SEEK_END, 0, 6},
      {"end exactly", 9, 0, ZLIB_FILEFUNC_SEEK_END, 0, 10},
      {"end before start gives 0", 9, 11, ZLIB_FILEFUNC_SEEK_END, 0, 0},
      {"unknown origin", 5, 1, 7, -1, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream("0123456789");
    ASSERT_TRUE(stream.stream());
    ASSERT_EQ(0, stream.Seek(c.start, ZLIB_FILEFUNC_SEEK_SET));
    EXPECT_EQ(c.result, stream.Seek(c.offset, c.origin));
    // At position 10 substr() gives an empty string, as the index may equal the length, and the
    // read agrees.
    EXPECT_EQ(c.position, stream.Tell());
    // A read after the seek starts where the position says.
    EXPECT_EQ(std::string("0123456789").substr(c.position), stream.Read(100));
  }
}

TEST(ZipDescriptorAccessTest, OpenModesAndCallerKeepsDescriptor) {
  base::ScopedTempDir temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  const base::FilePath path = temp_dir.GetPath().Append("a.bin");
  ASSERT_EQ(3, base::WriteFile(path, "abc", 3));
  // Opened for reading and writing because fdopen() needs a stream mode that the descriptor
  // allows, and the cases ask for "rb", "r+b" and "wb".
  const int fd = open(path.value().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  struct Case {
    const char* name;
    const char* file_name;
    int mode;
    bool opens;
  } kCases[] = {
      {"read", kName, ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING,
       true},
      {"existing read-write", kName,
       ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_WRITE |
           ZLIB_FILEFUNC_MODE_EXISTING,
       true},
      {"create", kName, ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE,
       true},
      {"no file name", nullptr, ZLIB_FILEFUNC_MODE_READ, false},
      {"no mode", kName, 0, false},
      {"write without create or existing", kName, ZLIB_FILEFUNC_MODE_WRITE,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zlib_filefunc64_def functions = {};
    FillFdOpenFileFunc(&functions, fd);
    voidpf stream =
        functions.zopen64_file(functions.opaque, c.file_name, c.mode);
    EXPECT_EQ(c.opens, stream != nullptr);
    if (stream) {
      EXPECT_EQ(0, functions.zclose_file(functions.opaque, stream));
    }
    // Closing the duplicate leaves the caller's descriptor open.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
  }
  close(fd);
}

TEST(ZipDescriptorAccessTest, OpensAnArchiveThroughADescriptor) {
  base::ScopedTempDir temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  const base::FilePath path = temp_dir.GetPath().Append("a.zip");
  test::ZipArchiveBuilder builder;
  builder.AddFile("x.txt", "hello");
  test::WriteArchive(&builder, path);

  const int fd = open(path.value().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unzFile archive = OpenFdForUnzipping(fd);
  ASSERT_TRUE(archive);
  unz_global_info64 info = {};
  EXPECT_EQ(UNZ_OK, unzGetGlobalInfo64(archive, &info));
  EXPECT_EQ(1u, info.number_entry);
  EXPECT_EQ(UNZ_OK, unzClose(archive));
  // F_GETFD fails with -1 on a closed descriptor, so this shows that unzClose() closed just the
  // duplicate.
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  close(fd);

  // A descriptor that is not an archive fails to open and leaks nothing.
  const base::FilePath text = temp_dir.GetPath().Append("a.txt");
  ASSERT_EQ(5, base::WriteFile(text, "hello", 5));
  const int text_fd = open(text.value().c_str(), O_RDONLY);
  ASSERT_GE(text_fd, 0);
  EXPECT_EQ(nullptr, OpenFdForUnzipping(text_fd));
  close(text_fd);
  // dup() fails on -1, so the open function returns null and minizip gives up before reading.
  EXPECT_EQ(nullptr, OpenFdForUnzipping(-1));
}

}  // namespace
}  // namespace internal
}  // namespace zip
