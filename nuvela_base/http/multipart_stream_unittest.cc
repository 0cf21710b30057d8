/*
 * Checks the multipart text byte for byte and then reads whole bodies back through the streaming
 * source. The fixture writes a 1000-byte file of repeating letters, so lost or reordered bytes
 * show up in a comparison. Its read loop hands back the final result, 0 or -1, next to the
 * collected bytes, which lets a test tell a complete body from one that broke off. Further cases
 * announce a size that differs from the file's real one.
 */
#include "nuvela_base/http/multipart_stream.h"

#include <ctype.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"

namespace nuvela {
namespace {

TEST(MultipartTest, BoundaryIs28DashesAnd12Alphanumerics) {
  std::string previous;
  for (int i = 0; i < 200; ++i) {
    const std::string boundary = MakeMultipartBoundary();
    ASSERT_EQ(40u, boundary.size());
    EXPECT_EQ(std::string(28, '-'), boundary.substr(0, 28));
    for (size_t j = 28; j < 40; ++j)
      ASSERT_TRUE(isalnum(static_cast<unsigned char>(boundary[j]))) << boundary;
    // Two neighbouring boundaries could be equal only if 12 random characters repeated, so a match
    // points to a constant or reseeded generator.
    EXPECT_NE(previous, boundary);
    previous = boundary;
  }
}

TEST(MultipartTest, HeadAndTailAreByteExact) {
  const std::string b = "----------------------------AbCdEf012345";
  // The fields go in as k2, k1 and come out as k1, k2 because the map sorts by name. The empty
  // value of k2 still keeps its part, with the blank line followed directly by the line end.
  EXPECT_EQ(
      "--" + b + "\r\n" +
          "Content-Disposition: form-data; name=\"k1\"\r\n\r\nv1\r\n"
          "--" + b + "\r\n" +
          "Content-Disposition: form-data; name=\"k2\"\r\n\r\n\r\n"
          "--" + b + "\r\n" +
          "Content-Disposition: form-data; name=\"file\"; "
          "filename=\"model.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n",
      MakeMultipartHead(b, {{"k2", ""}, {"k1", "v1"}}, "/data/x/model.bin"));
  EXPECT_EQ("\r\n--" + b + "--\r\n", MakeMultipartTail(b));
  // A path without '/' is the file name itself.
  EXPECT_NE(std::string::npos,
            MakeMultipartHead(b, {{"k", "v"}}, "plain.txt")
                .find("filename=\"plain.txt\""));
  EXPECT_EQ("", MakeMultipartHead(b, {}, "/a"));
  EXPECT_EQ("", MakeMultipartHead("", {{"k", "v"}}, "/a"));
  EXPECT_EQ("", MakeMultipartTail(""));
}

class MultipartBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    path_ = dir_.GetPath().Append("upload.bin").value();
    for (int i = 0; i < 1000; ++i)
      file_ += static_cast<char>('a' + i % 26);
    ASSERT_EQ(1000, base::WriteFile(base::FilePath(path_), file_.data(), 1000));
  }

  // Reads the whole body |step| bytes at a time, recording read sizes.
  static int64_t ReadAll(MultipartBodySource* source,
                         size_t step,
                         std::string* out,
                         std::vector<int64_t>* sizes) {
    // The buffer holds exactly one step, so a read returning more than it was asked for would
    // overrun it.
    std::vector<char> buffer(step);
    for (;;) {
      const int64_t n = source->Read(buffer.data(), step);
      if (n <= 0)
        return n;
      out->append(buffer.data(), static_cast<size_t>(n));
      if (sizes)
        sizes->push_back(n);
    }
  }

  base::ScopedTempDir dir_;
  std::string path_;
  std::string file_;
};

TEST_F(MultipartBodyTest, PiecesInOrderProgressForTheFileOnly) {
  // The steps cover single bytes, sizes that do not divide the pieces evenly, and one larger than
  // the whole body. With 4096 the reads are 10, 1000 and 4 bytes, as each piece ends its read
  // early.
  for (size_t step : {1u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(step);
    std::vector<uint64_t> progress;
    MultipartBodySource source(
        "HEAD-12345", path_, 1000, "TAIL",
        [&progress](uint64_t position) { progress.push_back(position); });
    EXPECT_EQ(1014u, source.TotalSize());
    ASSERT_TRUE(source.Open());
    std::string body;
    std::vector<int64_t> sizes;
    EXPECT_EQ(0, ReadAll(&source, step, &body, &sizes));
    EXPECT_EQ("HEAD-12345" + file_ + "TAIL", body);
    // No read crosses a piece border: the head's last bytes come alone.
    size_t offset = 0;
    for (int64_t n : sizes) {
      const size_t end = offset + static_cast<size_t>(n);
      // The borders lie at 10, after the head, and at 1010, after the file. A read may end exactly
      // on a border but may not start before it and end after it.
      EXPECT_FALSE(offset < 10 && end > 10) << offset;
      EXPECT_FALSE(offset < 1010 && end > 1010) << offset;
      offset = end;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(0u, progress.front());
    EXPECT_EQ(1000u, progress.back());
    // Strictly rising positions mean that head and tail reads report nothing, since they would
    // repeat 0 or 1000.
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_LT(progress[i - 1], progress[i]);
  }
}

TEST_F(MultipartBodyTest, RewindStartsAgainFromTheHead) {
  MultipartBodySource source("H", path_, 1000, "T", nullptr);
  ASSERT_TRUE(source.Open());
  char buffer[300];
  // The first read gives only the one-byte head although the buffer has room for 300. The second
  // leaves the source inside the file, so the rewind has to reset both the piece and the position.
  EXPECT_EQ(1, source.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(300, source.Read(buffer, sizeof(buffer)));
  ASSERT_TRUE(source.Rewind());
  std::string body;
  EXPECT_EQ(0, ReadAll(&source, 300, &body, nullptr));
  EXPECT_EQ("H" + file_ + "T", body);
}

TEST_F(MultipartBodyTest, BareFileWithoutWrapper) {
  MultipartBodySource source("", path_, 1000, "", nullptr);
  EXPECT_EQ(1000u, source.TotalSize());
  ASSERT_TRUE(source.Open());
  std::string body;
  // With empty wrappers the head and tail pieces are skipped, and the reads are 333, 333, 333 and
  // 1 bytes.
  EXPECT_EQ(0, ReadAll(&source, 333, &body, nullptr));
  EXPECT_EQ(file_, body);
}

TEST_F(MultipartBodyTest, MissingOrShortFileNeverGivesAShortBody) {
  MultipartBodySource missing("H", path_ + ".gone", 0, "T", nullptr);
  EXPECT_FALSE(missing.Open());
  char buffer[16];
  // Even the head, which needs no file, is withheld when the file could not be opened.
  EXPECT_EQ(-1, missing.Read(buffer, sizeof(buffer)));

  // The file shrank after its size was taken.
  MultipartBodySource shrunk("H", path_, 2000, "T", nullptr);
  ASSERT_TRUE(shrunk.Open());
  std::string body;
  // The reads give 1, 512 and 488 bytes; the next one finds no data with 1000 bytes still owed and
  // fails. What was read before the failure has already been handed out.
  EXPECT_EQ(-1, ReadAll(&shrunk, 512, &body, nullptr));
  EXPECT_EQ("H" + file_, body);

  // A file that grew is sent as long as announced.
  MultipartBodySource grown("", path_, 600, "", nullptr);
  ASSERT_TRUE(grown.Open());
  body.clear();
  // The second read is cut to 88 bytes, 600 - 512, so the body matches the announced size although
  // the file goes on.
  EXPECT_EQ(0, ReadAll(&grown, 512, &body, nullptr));
  EXPECT_EQ(file_.substr(0, 600), body);
}

}  // namespace
}  // namespace nuvela
