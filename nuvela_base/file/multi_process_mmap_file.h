// MultiProcessSafetyMmapFile: a memory-mapped file of length-prefixed
// records that one process at a time owns, so queued report packets survive
// a crash or a kill. LockFile: the ownership token, a file held under an
// exclusive, non-blocking whole-file record lock.
//
//   nuvela::MultiProcessSafetyMmapFile queue;
//   queue.Open(base::FilePath("cache/report.mmap"),
//              base::MemoryMappedFile::kReadWriteExtend, 0);
//   // "cache/report.mmap" (32768 zero bytes) and "cache/report.mmap.lock";
//   // "cache/report_1.mmap" when another owner holds the first name
//   queue.Append(packet.data(), packet.size());
//   queue.ReadNext();   // {pointer into the mapping, packet.size()}
//
// File format: records from offset 0, each a 4-byte little-endian length
// (1 to 524288) and that many bytes, no header; a zero length ends the data
// and everything after the last record is zero. At least one zero byte
// always follows the last record. Sizes chosen here are multiples of 32768.
//
// Ownership: each candidate name has a companion "<name>.lock". A record
// lock on it excludes other processes, and a process-wide set of held paths
// excludes other objects of this process (record locks do not). The platform
// drops the lock when its owner dies; opening a name adopts the records of
// sibling files ("<stem>_<n><ext>") left by dead owners and deletes them.
//
// Threading: LockFile objects may be used from any thread (taking and
// releasing are serialised process-wide). A MultiProcessSafetyMmapFile has
// no lock: its owner uses it from one thread. Written records reach the file
// through the page cache; nothing forces them to disk.
#ifndef NUVELA_BASE_FILE_MULTI_PROCESS_MMAP_FILE_H_
#define NUVELA_BASE_FILE_MULTI_PROCESS_MMAP_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"

namespace nuvela {

class LockFile {
 public:
  LockFile() = default;
  // Opens (creating) |path| and takes the lock; stays unlocked when the path
  // is empty, already held by this process, or locked by another process.
  explicit LockFile(const base::FilePath& path);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool IsLocked() const { return file_.IsValid() && locked_; }
  // Releases the lock and closes the file; the file stays on disk.
  void Unlock();
  // Deletes the file while still holding the lock, then releases it.
  void DeleteAndUnlock();
  // Renames |staged|'s file over this one's path and takes it over; the old
  // file goes. The staged file was locked before it was written and its lock
  // moves with it, so no other process ever finds the name unlocked. False,
  // with both unchanged, when either is not locked or the rename fails.
  bool ReplaceWith(LockFile* staged);

  int64_t GetLength();
  bool SetLength(int64_t length);
  int32_t Read(char* buffer, int32_t count);
  int32_t Write(const char* buffer, int32_t count);
  int64_t Seek(int whence, int64_t offset);
  const base::FilePath& path() const { return path_; }

 private:
  void ReleaseLocked();  // with the process-wide lock held

  base::File file_;
  base::FilePath path_;
  bool locked_ = false;
};

class MultiProcessSafetyMmapFile {
 public:
  static constexpr int64_t kSizeStep = 32768;
  static constexpr uint32_t kMaxRecordLength = 524288;
  // Candidate names tried: the name itself and "_1" to "_4095".
  static constexpr int32_t kMaxCandidates = 4096;

  MultiProcessSafetyMmapFile();
  MultiProcessSafetyMmapFile(const MultiProcessSafetyMmapFile&) = delete;
  MultiProcessSafetyMmapFile& operator=(const MultiProcessSafetyMmapFile&) =
      delete;
  ~MultiProcessSafetyMmapFile();

  // Takes the first candidate name whose lock is free, maps it with
  // |access| (a new or empty file gets the next multiple of 32768 above
  // |size|), continues after its records and adopts abandoned siblings.
  // False when no name can be locked or the file cannot be mapped.
  bool Open(const base::FilePath& path,
            base::MemoryMappedFile::Access access,
            int64_t size);
  void Close();

  bool IsValid() const;
  uint8_t* Data() const;
  int64_t Length() const;
  const base::FilePath& path() const { return path_; }
  int64_t write_offset() const { return write_offset_; }

  // Stores one record of 1 to 524288 bytes, growing the file as needed;
  // anything else, or a file that cannot grow, is dropped silently.
  void Append(const void* payload, size_t length);
  // The next record (pointing into the mapping, valid until the next change
  // of size), or {null, 0} at the end or at a damaged length field.
  std::pair<const uint8_t*, uint32_t> ReadNext();
  // Grows to hold |needed| bytes, or shrinks when more than 49152 bytes
  // larger than needed (shrinking empties the file). False when the lock is
  // not held or remapping failed; the object is then not valid.
  bool Resize(int64_t needed);
  // Resize, then empty the file.
  void Reset(int64_t size);
  // Deletes the data file and its lock file.
  void DeleteFiles();
  // Appends every record to |other|, then empties and deletes this file.
  void MergeInto(MultiProcessSafetyMmapFile* other);
  // Makes |records| the whole contents in one step: they are written to a
  // staging file beside this one ("<name>.tmp") that then replaces it, so a
  // process killed at any moment leaves the old records or the new ones.
  // Records outside 1 to 524288 bytes are left out. False when the lock is
  // not held or the staging file cannot be written; the old contents stay.
  bool ReplaceRecords(const std::vector<std::pair<const void*, size_t>>& records);

  // Maps |path| (creating it). A new or empty file, or any file when
  // |force|, is set to |size| bytes (32768 when |size| < 1); a new or empty
  // one is zeroed. Null on failure.
  static std::unique_ptr<base::MemoryMappedFile> MapFile(
      const base::FilePath& path,
      base::MemoryMappedFile::Access access,
      int64_t size,
      bool force);

 private:
  int64_t ScanWriteOffset() const;
  // Adopts the abandoned numbered siblings of |name| (a base name).
  void MergeStaleFiles(const base::FilePath& dir,
                       const base::FilePath& name,
                       bool recursive);

  std::unique_ptr<base::MemoryMappedFile> mapping_;
  LockFile lock_;
  base::MemoryMappedFile::Access access_ = base::MemoryMappedFile::kReadOnly;
  base::FilePath path_;
  int64_t read_offset_ = 0;
  int64_t write_offset_ = 0;
};

// Deletes the files under |directory| (recursively) matching |pattern| that
// were last modified more than |max_age_seconds| ago, then every directory
// left empty, |directory| included.
void DeleteExpiredFiles(const base::FilePath& directory,
                        const std::string& pattern,
                        int64_t max_age_seconds);
// Whether |candidate| (a base name) is |name| itself or one of the numbered
// names Open tries after it: "_1" to "_4095" before the extension. Only
// these are siblings to adopt: "report_ab12.mmap" beside "report.mmap" is
// another file's, not a leftover of the same one.
bool IsCandidateName(const base::FilePath& name,
                     const base::FilePath& candidate);
// Deletes |path| when it is an empty directory.
bool DeleteDirectoryIfEmpty(const base::FilePath& path);
// The size of |path|, 0 when it cannot be read.
int64_t GetFileSizeOrZero(const base::FilePath& path);

}  // namespace nuvela

#endif  // NUVELA_BASE_FILE_MULTI_PROCESS_MMAP_FILE_H_
