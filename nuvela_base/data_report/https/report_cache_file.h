// ReportCacheFile: the plain cache file of a report channel, records of an
// 8-byte little-endian length and that many bytes, held by one process at a
// time under a LockFile.
//
//   ReportCacheFile cache;
//   cache.Open(dir.Append("events.cache"));   // or "events_1.cache" when
//                                             // a live process holds it
//   cache.AppendRecord(packet.data(), packet.size());
//   std::string record;
//   while (cache.ReadRecord(&record)) Queue(record);
//
// Open adopts the numbered files "<stem>_<n><ext>" of ended processes
// (their readable records are appended, then the files deleted; a name
// with anything else after the stem belongs to another cache) and removes a staging file
// that a killed owner of the name left. A damaged tail (a length
// reaching past the end, or a zero length) is cut off by ReadRecord, so the
// next append follows the last good record.
//
// Threading: one thread at a time per object (the channel's thread).
#ifndef NUVELA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_
#define NUVELA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "nuvela_base/file/multi_process_mmap_file.h"

namespace nuvela {

class ReportCacheFile {
 public:
  // Candidate names tried: the name itself and "_1" to "_4095".
  static constexpr int32_t kMaxCandidates = 4096;

  ReportCacheFile();
  ReportCacheFile(const ReportCacheFile&) = delete;
  ReportCacheFile& operator=(const ReportCacheFile&) = delete;
  ~ReportCacheFile();

  // Takes the first free candidate name (creating its directory), merges
  // the files of ended processes and moves to offset 0. False when the path
  // is empty, the directory cannot be made or no name is free.
  bool Open(const base::FilePath& path);
  bool IsValid() const { return file_.IsLocked(); }
  // The next record into |*record|; false at the end. A record that cannot
  // be read whole truncates the file at its start.
  bool ReadRecord(std::string* record);
  // Appends one record at the end and returns to the current position; on
  // a failed write the file is cut back to its previous size.
  bool AppendRecord(const void* data, size_t length);
  // Makes |records| the whole contents in one step: written to a staging
  // file "<name>.tmp", locked before it is written, which then replaces this
  // one; a process killed at any moment leaves the old records or the new
  // ones. Empty records are left out. On failure the old contents stay.
  bool ReplaceRecords(
      const std::vector<std::pair<const void*, size_t>>& records);
  // Truncates to 0 bytes.
  void Clear();
  void Close();

  const base::FilePath& path() const { return file_.path(); }

 private:
  // Appends every readable record of the locked file |from| to this file.
  void MergeFrom(LockFile* from);
  base::FilePath StagingPath() const;

  LockFile file_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_HTTPS_REPORT_CACHE_FILE_H_
