/*
 * Supplies minizip with two tables of C callbacks, one over a file descriptor and one over bytes
 * in memory, and recognises archives that hold no entries. A Fill function sets the table and its
 * opaque value; unzOpen2_64() then calls the open callback, whose result comes back as the stream
 * argument of the other callbacks. For a descriptor the stream is a FILE over a duplicate; for
 * memory it is the opaque record itself, which carries the position. The check for empty archives
 * uses neither table and looks at the bytes directly.
 */
#include "zip/zip_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/posix/eintr_wrapper.h"

namespace zip {
namespace internal {

namespace {

// Descriptor access --------------------------------------------------------

int FdFromOpaque(voidpf opaque) {
  return static_cast<int>(reinterpret_cast<intptr_t>(opaque));
}

voidpf FdOpen(voidpf opaque, const void* filename, int mode) {
  if (!filename)
    return nullptr;
  const char* stream_mode = nullptr;
  // Reading alone is tested first, so READ | EXISTING gives "rb", while READ | WRITE | EXISTING
  // fails this masked comparison and falls through to "r+b".
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    stream_mode = "rb";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    stream_mode = "r+b";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    stream_mode = "wb";
  else
    return nullptr;
  // A duplicate, so that closing the stream leaves the caller's descriptor
  // open; it shares the file offset, which minizip sets before every read.
  const int duplicate = HANDLE_EINTR(dup(FdFromOpaque(opaque)));
  if (duplicate < 0)
    return nullptr;
  // On success the stream owns the duplicate and FdClose() releases both; on failure ownership
  // stays here, so the duplicate must be closed or it leaks.
  FILE* stream = fdopen(duplicate, stream_mode);
  if (!stream)
    close(duplicate);
  return stream;
}

uLong FdRead(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong FdWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<uLong>(fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T FdTell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(ftello(static_cast<FILE*>(stream)));
}

long FdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      whence = SEEK_SET;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  // Offsets beyond off_t come only from a corrupt directory; refuse them
  // rather than let the cast wrap.
  if (offset > static_cast<ZPOS64_T>(INT64_MAX))
    return -1;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset),
                whence) == 0
             ? 0
             : -1;
}

int FdClose(voidpf, voidpf stream) {
  return fclose(static_cast<FILE*>(stream));
}

int FdError(voidpf, voidpf stream) {
  return ferror(static_cast<FILE*>(stream));
}

// Memory access ------------------------------------------------------------

struct MemoryRecord {
  const char* data;
  size_t length;
  // Stays between 0 and |length|: open sets it to 0 and the seeks clamp it, which lets
  // MemoryRead() subtract without wrapping.
  size_t offset;
};

voidpf MemoryOpen(voidpf opaque, const void*, int) {
  MemoryRecord* record = static_cast<MemoryRecord*>(opaque);
  if (!record || !record->data || record->length == 0)
    return nullptr;
  record->offset = 0;
  return record;
}

uLong MemoryRead(voidpf, voidpf stream, void* buf, uLong size) {
  MemoryRecord* record = static_cast<MemoryRecord*>(stream);
  // With 10 bytes and the offset at 4, a request for 100 copies 6; at offset 10 it copies none and
  // returns 0, the end of the data.
  const size_t count = std::min<size_t>(size, record->length - record->offset);
  memcpy(buf, record->data + record->offset, count);
  record->offset += count;
  return static_cast<uLong>(count);
}

uLong MemoryWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T MemoryTell(voidpf, voidpf stream) {
  MemoryRecord* record = static_cast<MemoryRecord*>(stream);
  if (!record)
    return static_cast<ZPOS64_T>(-1);
  return record->offset;
}

long MemorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  MemoryRecord* record = static_cast<MemoryRecord*>(stream);
  if (!record)
    return -1;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      record->offset =
          static_cast<size_t>(std::min<ZPOS64_T>(record->length, offset));
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      // Compared as a remainder so that a huge offset cannot wrap the sum.
      record->offset += static_cast<size_t>(
          std::min<ZPOS64_T>(record->length - record->offset, offset));
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      // The offset counts back from the end: with 10 bytes, 4 gives position 6, and 11 gives 0
      // instead of wrapping below the start.
      record->offset = offset > record->length
                           ? 0
                           : record->length - static_cast<size_t>(offset);
      return 0;
    default:
      return -1;
  }
}

// Frees the record that the opaque value also points to, so a filled table serves one open and one
// close.
int MemoryClose(voidpf, voidpf stream) {
  delete static_cast<MemoryRecord*>(stream);
  return 0;
}

int MemoryError(voidpf, voidpf) {
  return 0;
}

// End of central directory record: signature, disk numbers, entry counts,
// directory size and offset, comment length; then the comment.
constexpr char kEndRecordSignature[] = "PK\x05\x06";
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentLength = 0xffff;

// Builds the value from the highest byte down: the bytes 05 01 give 1 << 8 | 5 = 261. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
// The caller ensures that |offset| + |width| stays within |data|.
uint32_t ReadLittleEndian(std::string_view data, size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<uint8_t>(data[offset + i]);
  return value;
}

// The name minizip passes to the open function; only its presence matters.
constexpr char kArchiveName[] = "fd";

}  // namespace

bool IsEmptyArchive(std::string_view data) {
  if (data.size() < kEndRecordSize ||
      data.substr(0, 4) != std::string_view(kEndRecordSignature, 4)) {
    return false;
  }
  // Every field but the comment length is zero, and the comment fills the
  // rest exactly.
  for (size_t offset = 4; offset < 20; ++offset) {
    if (data[offset] != 0)
      return false;
  }
  // A 5-byte comment needs 22 + 5 = 27 bytes in all; with more or fewer the data does not count as
  // an empty archive.
  return kEndRecordSize + ReadLittleEndian(data, 20, 2) == data.size();
}

bool IsEmptyArchiveFile(int fd) {
  struct stat info;
  // An archive without entries has between 22 and 22 + 65535 = 65557 bytes, so other sizes are
  // turned down before anything is allocated or read.
  if (fstat(fd, &info) != 0 ||
      info.st_size < static_cast<off_t>(kEndRecordSize) ||
      info.st_size > static_cast<off_t>(kEndRecordSize + kMaxCommentLength)) {
    return false;
  }
  std::string data(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t result = HANDLE_EINTR(
        pread(fd, &data[done], data.size() - done, static_cast<off_t>(done)));
    // Zero means the file ended before the size fstat() gave, so the loop stops instead of
    // spinning.
    if (result <= 0)
      return false;
    done += static_cast<size_t>(result);
  }
  return IsEmptyArchive(data);
}

void FillFdOpenFileFunc(zlib_filefunc64_def* functions, int fd) {
  functions->zopen64_file = FdOpen;
  functions->zread_file = FdRead;
  functions->zwrite_file = FdWrite;
  functions->ztell64_file = FdTell;
  functions->zseek64_file = FdSeek;
  functions->zclose_file = FdClose;
  functions->zerror_file = FdError;
  functions->opaque = reinterpret_cast<voidpf>(static_cast<intptr_t>(fd));
}

bool FillMemoryFileFunc(zlib_filefunc64_def* functions, std::string_view data) {
  if (data.empty())
    return false;
  functions->zopen64_file = MemoryOpen;
  functions->zread_file = MemoryRead;
  functions->zwrite_file = MemoryWrite;
  functions->ztell64_file = MemoryTell;
  functions->zseek64_file = MemorySeek;
  functions->zclose_file = MemoryClose;
  functions->zerror_file = MemoryError;
  functions->opaque = new MemoryRecord{data.data(), data.size(), 0};
  return true;
}

unzFile OpenFdForUnzipping(int fd) {
  zlib_filefunc64_def functions;
  FillFdOpenFileFunc(&functions, fd);
  return unzOpen2_64(kArchiveName, &functions);
}

unzFile OpenMemoryForUnzipping(std::string_view data) {
  zlib_filefunc64_def functions;
  if (!FillMemoryFileFunc(&functions, data))
    return nullptr;
  // From here the record belongs to the archive handle; if the bytes turn out not to be an
  // archive, minizip closes the stream it opened and so frees the record.
  return unzOpen2_64(kArchiveName, &functions);
}

}  // namespace internal
}  // namespace zip
