// ZipArchiveBuilder (tests and benchmarks only) writes ZIP archives in memory
// with minizip's writer, including the odd ones: entries with chosen
// attributes, flags, dates, and raw data with a chosen CRC. (Debian's
// minizip is built without its cipher, so encrypted entries can only be
// imitated through the flag bit.)
//
//   zip::test::ZipArchiveBuilder builder;
//   builder.AddFile("a/b.txt", "hello");
//   builder.AddDirectory("empty/");
//   builder.AddSymbolicLink("link", "a/b.txt");
//   std::string archive = builder.Finish();  // the bytes of a .zip file
//
// Every call stops the test process on a minizip failure: a fixture that
// cannot be built is a bug in the test.

#ifndef ZIP_TEST_ZIP_ARCHIVE_BUILDER_H_
#define ZIP_TEST_ZIP_ARCHIVE_BUILDER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/file_path.h"

namespace zip {
namespace test {

// External attributes of a Unix file with permission bits |mode| (0 to 0777).
uint32_t RegularFileAttributes(uint32_t mode);
// External attributes of a Unix symbolic link.
uint32_t SymbolicLinkAttributes();

class ZipArchiveBuilder {
 public:
  struct EntryOptions {
    // 0 stored, 8 deflated.
    int method = 8;
    uint32_t external_attributes = 0;
    // Date fields as stored: full year, month 0 to 11.
    int year = 2024, month = 4, day = 17, hour = 10, minute = 30, second = 12;
    // Extra general-purpose flag bits (bit 0 claims encryption).
    uint32_t flags = 0;
    // Stores the contents as given (already compressed with |method|) and
    // records this CRC and uncompressed size instead of computed ones.
    std::optional<uint32_t> raw_crc;
    uint64_t raw_uncompressed_size = 0;
  };

  ZipArchiveBuilder();
  ZipArchiveBuilder(const ZipArchiveBuilder&) = delete;
  ZipArchiveBuilder& operator=(const ZipArchiveBuilder&) = delete;
  ~ZipArchiveBuilder();

  void AddFile(const std::string& name,
               std::string_view contents,
               const EntryOptions& options);
  void AddFile(const std::string& name, std::string_view contents);
  void AddDirectory(const std::string& name);
  void AddSymbolicLink(const std::string& name, std::string_view target);

  // The archive's bytes; the builder is spent afterwards.
  std::string Finish();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
  void* archive_ = nullptr;
};

// The archive bytes of |builder|, also written to |path|.
void WriteArchive(ZipArchiveBuilder* builder, const base::FilePath& path);

// Offsets of the records of a finished archive, for tests that damage it.
struct ArchiveLayout {
  size_t first_local_header = std::string::npos;
  size_t first_central_header = std::string::npos;
  size_t end_of_central_directory = std::string::npos;
};
ArchiveLayout FindRecords(const std::string& archive);

// Overwrites the little-endian field of |width| bytes at |offset|.
void PatchLittleEndian(std::string* archive,
                       size_t offset,
                       int width,
                       uint32_t value);

// Compressible text of |size| bytes that differs from one seed to the next.
std::string MakeContents(size_t size, uint32_t seed);

// |contents| as a raw deflate stream (no zlib header), the data of a
// deflated entry, compressed by zlib itself.
std::string RawDeflate(std::string_view contents);

// zlib's CRC-32 of |contents|.
uint32_t Crc32Of(std::string_view contents);

}  // namespace test
}  // namespace zip

#endif  // ZIP_TEST_ZIP_ARCHIVE_BUILDER_H_
