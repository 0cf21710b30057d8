// The file access functions through which minizip reads archives: from a
// descriptor the caller keeps, or from bytes in memory read in place.
//
//   unzFile archive = zip::internal::OpenFdForUnzipping(fd);
//   unzFile in_memory = zip::internal::OpenMemoryForUnzipping(bytes);
//   ...
//   unzClose(archive);  // frees what the access functions allocated
//
// Both return null when minizip cannot open the archive. A descriptor archive
// works on a duplicate of |fd|; closing the archive closes the duplicate, never
// |fd|. A memory archive reads |data| in place: the bytes must outlive the
// archive handle. Access functions carry no shared state, so separate archives
// may be used on separate threads; one archive belongs to one thread.

#ifndef ZIP_ZIP_INTERNAL_H_
#define ZIP_ZIP_INTERNAL_H_

#include <minizip/unzip.h>

#include <string_view>

namespace zip {
namespace internal {

// Opens the archive behind |fd| for reading. The caller keeps |fd|.
unzFile OpenFdForUnzipping(int fd);

// Opens the archive held in |data| for reading; null for empty bytes.
unzFile OpenMemoryForUnzipping(std::string_view data);

// Whether |data| is a ZIP archive without entries: nothing but an end
// record (and its comment). minizip refuses to open those.
bool IsEmptyArchive(std::string_view data);

// IsEmptyArchive() for the whole file behind |fd|, read without moving its
// offset.
bool IsEmptyArchiveFile(int fd);

// The access functions over |fd|: open duplicates it into a C stream ("rb"
// for reading, "r+b" for an existing file otherwise, "wb" to create) and
// fails without a file name or for any other mode; close closes the stream.
// The descriptor travels in the opaque value itself, so nothing is allocated
// before open.
void FillFdOpenFileFunc(zlib_filefunc64_def* functions, int fd);

// The access functions over |data|, read-only: the opaque value is a heap
// record {data, length, offset} that the close function frees (never the
// bytes). False for empty bytes, and then nothing is allocated.
bool FillMemoryFileFunc(zlib_filefunc64_def* functions, std::string_view data);

}  // namespace internal
}  // namespace zip

#endif  // ZIP_ZIP_INTERNAL_H_
