// MemoryMappedFile: maps a File, or a region of it, into memory.
//
//   base::MemoryMappedFile map;
//   base::File file(path, base::File::kOpenExisting | base::File::kRead);
//   if (map.Initialize(std::move(file), base::MemoryMappedFile::Region{5000,
//   100},
//                      base::MemoryMappedFile::kReadOnly)) {
//     Use(map.data(), map.length());  // bytes 5000..5099 of the file
//   }
//
// The mapping is shared (MAP_SHARED): writes through a read-write mapping
// reach the file. A region need not start on a page boundary; data() then
// points into the first mapped page. Touching bytes beyond the file's end
// raises SIGBUS, so read-write callers that map past the end use
// kReadWriteExtend, which grows the file and reserves its disk blocks first.
// The mapping lives until destruction, which also closes the file. A
// MemoryMappedFile belongs to one thread at a time.

#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "base/files/file.h"

namespace base {

class MemoryMappedFile {
 public:
  // Byte range of the file to map. {0, 0} maps the whole file.
  struct Region {
    int64_t offset;
    int64_t size;
  };
  static constexpr Region kWholeFile = {0, 0};

  enum Access {
    kReadOnly = 0,
    kReadWrite = 1,
    // Read-write; first grows the file to cover the region and reserves its
    // disk blocks, so that writes into the mapping cannot fail for space.
    kReadWriteExtend = 2,
  };

  // Nothing mapped.
  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  // Unmaps and closes the file.
  ~MemoryMappedFile();

  // Takes |file| over and maps |region| of it with |access|. False, with
  // |file| left to the caller, for a region with a negative offset or size,
  // one whose end overflows (kReadWriteExtend), or when something is mapped
  // already; false, with the file closed, when mapping fails (an empty file
  // mapped whole fails too).
  bool Initialize(File&& file, const Region& region, Access access);

  // The first byte of the region, null when nothing is mapped.
  uint8_t* data() const { return data_; }
  // The region's length in bytes (the file's length for the whole file).
  size_t length() const { return length_; }
  bool IsValid() const { return data_ != nullptr; }

 private:
  bool MapFileRegionToMemory(const Region& region, Access access);
  void CloseHandles();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  // What mmap returned, page aligned; data_ may point inside it.
  void* mapping_start_ = nullptr;
  size_t mapping_length_ = 0;
};

namespace internal {

// Grows |file| to at least |offset| + |size| bytes and makes the file system
// allocate the blocks of that range, asking the platform first and writing
// one byte per block where it cannot. Exposed for tests of the fallback.
bool AllocateFileRegion(File* file, int64_t offset, size_t size);
// The fallback of AllocateFileRegion: from |start| rounded up to a block
// boundary, rewrites one zero byte per block below |end|. True when the walk
// reached |end|.
bool AllocateBlocksByWriting(File* file, int64_t start, int64_t end);

}  // namespace internal

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
