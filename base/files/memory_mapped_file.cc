/*
 * Maps a byte range of a file into memory and holds the file and the mapping together until both
 * are released. Initialize checks the region, takes the file over and calls MapFileRegionToMemory,
 * which widens the region to whole pages for mmap. For kReadWriteExtend the file is grown and its
 * blocks are requested before the mapping is made, from the platform first and by a block-by-block
 * walk if that fails. CloseHandles releases everything and serves both the destructor and a failed
 * Initialize.
 */
#include "base/files/memory_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/posix/eintr_wrapper.h"
#include "platform/sys/fcntl.h"

namespace base {

namespace {

constexpr int64_t kDefaultBlockSize = 512;

bool IsPowerOfTwo(int64_t value) {
  // Clearing the lowest set bit leaves zero for a power of two: 4096 & 4095 is 0, while 6 & 5 is
  // 4. Zero itself would pass that test too, hence the check for a positive value.
  return value > 0 && (value & (value - 1)) == 0;
}

// Asks the file system to reserve the blocks of [offset, offset + size).
bool PreallocateRange(int fd, int64_t offset, size_t size) {
  fstore_t params = {F_ALLOCATEALL, F_PEOFPOSMODE, offset,
                     static_cast<off_t>(size), 0};
  return HANDLE_EINTR(fcntl(fd, F_PREALLOCATE, &params)) != -1;
}

}  // namespace

namespace internal {

bool AllocateBlocksByWriting(File* file, int64_t start, int64_t end) {
  int fd = file->GetPlatformFile();
  int64_t block_size = kDefaultBlockSize;
  struct stat statbuf;
  if (fstat(fd, &statbuf) == 0 && IsPowerOfTwo(statbuf.st_blksize))
    block_size = statbuf.st_blksize;

  // A zero byte written over itself changes nothing but forces the block
  // holding it to be allocated; a non-zero byte proves the block exists.
  int64_t position = (start + block_size - 1) / block_size * block_size;
  for (; position < end; position += block_size) {
    char existing = 0;
    // A read at or past the end of the file returns 0, not 1, so the file must already reach
    // |end|; AllocateFileRegion sets the length before it calls this.
    if (HANDLE_EINTR(pread(fd, &existing, 1, position)) != 1)
      return false;
    if (existing != 0)
      continue;
    if (HANDLE_EINTR(pwrite(fd, &existing, 1, position)) != 1)
      return false;
  }
  return true;
}

bool AllocateFileRegion(File* file, int64_t offset, size_t size) {
  int64_t length = file->GetLength();
  if (length < 0)
    return false;
  int64_t end = offset + static_cast<int64_t>(size);
  // Taking the larger of the two keeps a longer file from being cut: 20000 bytes with a region
  // ending at 200 stay 20000.
  if (!file->SetLength(std::max(length, end)))
    return false;
  if (PreallocateRange(file->GetPlatformFile(), offset, size))
    return true;
  return AllocateBlocksByWriting(file, length, end);
}

}  // namespace internal

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() {
  CloseHandles();
}

bool MemoryMappedFile::Initialize(File&& file,
                                  const Region& region,
                                  Access access) {
  if (region.offset < 0 || region.size < 0)
    return false;
  // AllocateFileRegion adds offset and size, so their sum has to fit in int64_t.
  if (access == kReadWriteExtend &&
      region.size > std::numeric_limits<int64_t>::max() - region.offset) {
    return false;
  }
  if (IsValid())
    return false;

  // The refusals that leave the file with the caller come before this move; from here on a failure
  // closes it.
  file_ = std::move(file);
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region,
                                             Access access) {
  int64_t map_start = 0;
  size_t map_size = 0;
  int64_t data_offset = 0;
  size_t recorded_length = 0;

  if (region.offset == kWholeFile.offset && region.size == kWholeFile.size) {
    int64_t file_length = file_.GetLength();
    if (file_length < 0)
      return false;
    map_size = static_cast<size_t>(file_length);
    recorded_length = map_size;
  } else {
    // mmap needs a page-aligned offset: map from the page holding the
    // region's start and point data() into it.
    int64_t page_size = getpagesize();
    if (region.size > std::numeric_limits<int64_t>::max() - page_size)
      return false;
    // With 4096-byte pages, offset 5000 and size 100 give data_offset 904, map_start 4096, span
    // 1004 and one page to map.
    data_offset = region.offset % page_size;
    map_start = region.offset - data_offset;
    int64_t span = region.size + data_offset;
    map_size =
        static_cast<size_t>((span + page_size - 1) / page_size * page_size);
    recorded_length = static_cast<size_t>(region.size);
  }

  int protection = PROT_READ;
  if (access == kReadWrite) {
    protection |= PROT_WRITE;
  } else if (access == kReadWriteExtend) {
    protection |= PROT_WRITE;
    if (!internal::AllocateFileRegion(&file_, region.offset,
                                      static_cast<size_t>(region.size))) {
      return false;
    }
  }

  // mmap refuses a length of zero, which is how an empty file mapped whole ends up as a failure.
  void* start = mmap(nullptr, map_size, protection, MAP_SHARED,
                     file_.GetPlatformFile(), static_cast<off_t>(map_start));
  if (start == MAP_FAILED)
    return false;

  mapping_start_ = start;
  mapping_length_ = map_size;
  data_ = static_cast<uint8_t*>(start) + data_offset;
  length_ = recorded_length;
  return true;
}

void MemoryMappedFile::CloseHandles() {
  if (mapping_start_)
    munmap(mapping_start_, mapping_length_);
  file_.Close();
  mapping_start_ = nullptr;
  mapping_length_ = 0;
  data_ = nullptr;
  length_ = 0;
}

}  // namespace base
