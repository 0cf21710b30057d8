// Unzip unpacks a whole ZIP archive file into a destination directory.
//
//   zip::ZipUnzipOptions options;          // no filter, stop at first error
//   if (!zip::Unzip(package_path, model_dir, options,
//                   zip::kSymbolicLinksRefused)) {
//     // Some entry was refused or could not be written; the entries written
//     // before it stay in |model_dir|.
//   }
//
// A package from the network sets budgets: ZipUnzipOptions::max_bytes and
// max_entries bound what the unzip may write, whatever the archive claims.
//
// Safety: every entry lands inside the destination. Names are normalised by
// ZipReader ("../x" -> "UP/x", "/x" -> "ROOT/x"); entries whose last
// component is "." or ".." are refused; an existing file is never
// overwritten; a failed entry leaves no partial file. Symbolic links are
// refused unless asked for, and even then only a relative target that stays
// inside the destination is created, and nothing is written below a link.
//
// Threading: blocks on the file system; call it on a thread that may block.
// The callbacks of the options run on the calling thread.

#ifndef ZIP_ZIP_H_
#define ZIP_ZIP_H_

#include <stdint.h>

#include <limits>
#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"

namespace zip {

// How Unzip() treats symbolic-link entries.
enum SymbolicLinkMode : int {
  kSymbolicLinksRefused = 0,
  // Links whose target stays inside the destination are created.
  kSymbolicLinksInsideDestination = 1,
};

struct ZipUnzipOptions {
  // Name of the encoding of entry names, for messages only (names are read
  // as UTF-8).
  std::string encoding;
  // Called with each entry's relative path; false skips the entry.
  base::RepeatingCallback<bool(const base::FilePath&)> filter;
  // Bytes extracted since the previous call (at most one call a second per
  // entry, plus one at the end of each file entry).
  base::RepeatingCallback<void(int64_t)> progress;
  // Password of encrypted entries.
  std::string password;
  // Skip entries that fail or are refused instead of stopping. A corrupt
  // archive directory, or a budget exceeded, still fails the whole unzip.
  bool continue_on_error = false;
  // Most bytes the files (and link targets) of the archive may write in all,
  // counted as they are written: the sizes an archive declares are not
  // trusted. The write that would pass it is refused, its partial file
  // removed, and the unzip fails there.
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  // Most entries the archive may hold, directories and skipped entries
  // included; the unzip fails on reaching one more.
  uint64_t max_entries = std::numeric_limits<uint64_t>::max();
};

// Unpacks the archive at |zip_file| into |dest_dir| (created as needed).
// |symbolic_link_mode| is a SymbolicLinkMode; any value other than
// kSymbolicLinksInsideDestination refuses links. True when every entry was
// written, created or skipped (by the filter, or under continue_on_error),
// the archive's directory read without error and no budget was exceeded.
bool Unzip(const base::FilePath& zip_file,
           const base::FilePath& dest_dir,
           const ZipUnzipOptions& options,
           int symbolic_link_mode);

}  // namespace zip

#endif  // ZIP_ZIP_H_
