/*
 * Feeds minizip's writer through a table of file callbacks whose stream is a heap-allocated Sink,
 * so the archive grows in a string. The shorter entry methods fill in an EntryOptions and hand
 * over to the three-argument AddFile, which opens, writes and closes one entry. Finish must come
 * last: closing the archive appends the central directory, and then the bytes move to the caller.
 * RawDeflate and Crc32Of supply what a raw entry needs, while FindRecords yields offsets for
 * PatchLittleEndian.
 */
#include "zip/test/zip_archive_builder.h"

#include <string.h>
#include <zlib.h>

#include <minizip/zip.h>

#include "base/files/file_util.h"
#include "base/logging.h"

namespace zip {
namespace test {

// A growable byte buffer with a write position: minizip's writer seeks back
// to patch local headers, so writes may overwrite earlier bytes.
struct ZipArchiveBuilder::Sink {
  // The opaque pointer is the Sink itself and comes back as the stream, which the other callbacks
  // cast; the path is ignored.
  static voidpf Open(voidpf opaque, const void*, int) { return opaque; }

  static uLong Read(voidpf, voidpf, void*, uLong) { return 0; }

  // Grows the buffer just when a write runs past its end. With 50 bytes present, a 4-byte CRC
  // patch at position 14 ends at 18, so it replaces bytes 14 to 17 and the size stays 50.
  static uLong Write(voidpf, voidpf stream, const void* buf, uLong size) {
    Sink* sink = static_cast<Sink*>(stream);
    if (sink->bytes.size() < sink->position + size)
      sink->bytes.resize(sink->position + size);
    memcpy(&sink->bytes[sink->position], buf, size);
    sink->position += size;
    return size;
  }

  static ZPOS64_T Tell(voidpf, voidpf stream) {
    return static_cast<Sink*>(stream)->position;
  }

  static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Sink* sink = static_cast<Sink*>(stream);
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET:
        sink->position = offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_CUR:
        sink->position += offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_END:
        sink->position = sink->bytes.size() + offset;
        return 0;
      default:
        return -1;
    }
  }

  // Leaves the bytes in place, since Finish takes them after zipClose.
  static int Close(voidpf, voidpf) { return 0; }

  static int Error(voidpf, voidpf) { return 0; }

  std::string bytes;
  size_t position = 0;
};

uint32_t RegularFileAttributes(uint32_t mode) {
  // The Unix mode, file type included, fills the upper 16 bits: 0644 becomes 0100644, or 0x81A4,
  // and so 0x81A40000. The mask keeps stray bits of |mode| from changing the type.
  return (0100000u | (mode & 0777u)) << 16;
}

uint32_t SymbolicLinkAttributes() {
  return (0120000u | 0777u) << 16;
}

ZipArchiveBuilder::ZipArchiveBuilder() : sink_(std::make_unique<Sink>()) {
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = &Sink::Open;
  functions.zread_file = &Sink::Read;
  functions.zwrite_file = &Sink::Write;
  functions.ztell64_file = &Sink::Tell;
  functions.zseek64_file = &Sink::Seek;
  functions.zclose_file = &Sink::Close;
  functions.zerror_file = &Sink::Error;
  // minizip uses this raw pointer until zipClose, so the Sink must outlive the archive handle.
  functions.opaque = sink_.get();
  archive_ = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &functions);
  CHECK(archive_);
}

ZipArchiveBuilder::~ZipArchiveBuilder() {
  // Finish clears archive_, so this closes the handle of an unfinished builder. The closing writes
  // still reach a live Sink, as members are destroyed after this body.
  if (archive_)
    zipClose(archive_, nullptr);
}

void ZipArchiveBuilder::AddFile(const std::string& name,
                                std::string_view contents,
                                const EntryOptions& options) {
  CHECK(archive_);
  // Zeroing leaves dosDate at 0, which makes minizip pack the date from tmz_date instead.
  zip_fileinfo info = {};
  info.tmz_date.tm_year = static_cast<uInt>(options.year);
  info.tmz_date.tm_mon = static_cast<uInt>(options.month);
  info.tmz_date.tm_mday = static_cast<uInt>(options.day);
  info.tmz_date.tm_hour = static_cast<uInt>(options.hour);
  info.tmz_date.tm_min = static_cast<uInt>(options.minute);
  info.tmz_date.tm_sec = static_cast<uInt>(options.second);
  info.external_fa = options.external_attributes;

  const bool raw = options.raw_crc.has_value();
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(contents.data()),
                          static_cast<uInt>(contents.size()));
  // Version "made by" 3 (Unix) so that tools read the attributes as modes.
  constexpr uLong kMadeByUnix = 3 << 8 | 20;
  // Negative window bits give deflate data without a zlib header, as ZIP entries hold it. In raw
  // mode minizip copies the contents unchanged but still records the method.
  CHECK_EQ(
      ZIP_OK,
      zipOpenNewFileInZip4_64(
          archive_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
          options.method, options.method == 0 ? 0 : Z_DEFAULT_COMPRESSION,
          raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
          /*password=*/nullptr, crc, kMadeByUnix, options.flags, /*zip64=*/0));
  if (!contents.empty()) {
    CHECK_EQ(ZIP_OK,
             zipWriteInFileInZip(archive_, contents.data(),
                                 static_cast<unsigned>(contents.size())));
  }
  // minizip sees just the compressed bytes of a raw entry, so the uncompressed size and CRC have
  // to be passed in; it still counts the compressed size itself.
  if (raw) {
    CHECK_EQ(ZIP_OK,
             zipCloseFileInZipRaw64(archive_, options.raw_uncompressed_size,
                                    *options.raw_crc));
  } else {
    CHECK_EQ(ZIP_OK, zipCloseFileInZip(archive_));
  }
}

void ZipArchiveBuilder::AddFile(const std::string& name,
                                std::string_view contents) {
  EntryOptions options;
  options.external_attributes = RegularFileAttributes(0644);
  AddFile(name, contents, options);
}

// The name is used as given, so the caller supplies the trailing slash that marks a directory.
void ZipArchiveBuilder::AddDirectory(const std::string& name) {
  EntryOptions options;
  options.method = 0;
  options.external_attributes = (040000u | 0755u) << 16;
  AddFile(name, "", options);
}

void ZipArchiveBuilder::AddSymbolicLink(const std::string& name,
                                        std::string_view target) {
  EntryOptions options;
  options.method = 0;
  options.external_attributes = SymbolicLinkAttributes();
  // A link's target path is the data of its entry.
  AddFile(name, target, options);
}

std::string ZipArchiveBuilder::Finish() {
  CHECK(archive_);
  CHECK_EQ(ZIP_OK, zipClose(archive_, nullptr));
  // Makes a later AddFile or Finish stop at its CHECK and keeps the destructor from closing twice.
  archive_ = nullptr;
  return std::move(sink_->bytes);
}

void WriteArchive(ZipArchiveBuilder* builder, const base::FilePath& path) {
  const std::string bytes = builder->Finish();
  // Comparing the count with the full size catches a partial write as well as a failed one.
  CHECK_EQ(static_cast<int>(bytes.size()),
           base::WriteFile(path, bytes.data(), static_cast<int>(bytes.size())));
}

ArchiveLayout FindRecords(const std::string& archive) {
  ArchiveLayout layout;
  // Matching is by signature bytes alone, so entry names and data must not contain them. A record
  // that is not found stays npos; an archive without entries has just the end record, at offset 0.
  layout.first_local_header = archive.find(std::string("PK\x03\x04", 4));
  layout.first_central_header = archive.find(std::string("PK\x01\x02", 4));
  // Searched from the back because this record closes the archive.
  layout.end_of_central_directory = archive.rfind(std::string("PK\x05\x06", 4));
  return layout;
}

void PatchLittleEndian(std::string* archive,
                       size_t offset,
                       int width,
                       uint32_t value) {
  CHECK_LE(offset + static_cast<size_t>(width), archive->size());
  // Lowest byte first: 0x1234 with width 2 writes 0x34, then 0x12. |width| may be at most 4, since
  // shifting a 32-bit value by 32 or more is undefined.
  for (int i = 0; i < width; ++i)
    (*archive)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string MakeContents(size_t size, uint32_t seed) {
  std::string contents;
  contents.reserve(size);
  // Unsigned arithmetic wraps, so a given seed yields the same text on each run.
  uint32_t state = seed * 2654435761u + 1;
  while (contents.size() < size) {
    state = state * 1664525u + 1013904223u;
    // Words from a small vocabulary: compressible like text, not constant.
    static const char* const kWords[] = {"voice ", "model ", "frame ", "tone ",
                                         "pitch ", "gain ",  "\n",     "0123 "};
    contents += kWords[(state >> 24) % 8];
  }
  // The last word may overshoot by up to 5 bytes, the longest having 6, and is cut here.
  contents.resize(size);
  return contents;
}

std::string RawDeflate(std::string_view contents) {
  z_stream stream = {};
  CHECK_EQ(Z_OK, deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY));
  // deflateBound gives the worst-case size for these settings, so the single Z_FINISH call below
  // can reach the end of the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(contents.size())),
                  '\0');
  stream.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
  stream.avail_in = static_cast<uInt>(contents.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  CHECK_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  out.resize(stream.total_out);
  CHECK_EQ(Z_OK, deflateEnd(&stream));
  return out;
}

// For a raw entry, pass the contents from before compression: ZIP records the CRC of the
// uncompressed data.
uint32_t Crc32Of(std::string_view contents) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(contents.data()),
            static_cast<uInt>(contents.size())));
}

}  // namespace test
}  // namespace zip
