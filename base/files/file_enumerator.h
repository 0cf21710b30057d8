// FileEnumerator: walks a directory, optionally its whole tree, returning the
// entries that match a type mask and a name pattern.
//
//   base::FileEnumerator logs(dir, /*recursive=*/false,
//                             base::FileEnumerator::kFiles, "Nuvela_*.clog");
//   for (base::FilePath path = logs.Next(); !path.empty(); path = logs.Next())
//     total += logs.GetInfo().GetSize();
//
// Entries come in the order the directory lists them; subdirectories are
// read last-found first. "." is never returned, ".." only with
// kIncludeDotDot, and the walk never descends into "..". Without
// kNoFollowLinks, links are followed and each directory is read at most once
// (a link cycle ends); with it, links are returned as themselves and never
// followed. Unreadable directories are skipped silently. An enumerator
// belongs to one thread; it blocks on the file system.

#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

class FileEnumerator {
 public:
  // One entry of a directory.
  class Entry {
   public:
    Entry();

    // The bare name ("a.txt"), not the full path.
    const FilePath& GetName() const { return filename_; }
    bool IsDirectory() const;
    // Size in bytes as stat reports it.
    int64_t GetSize() const { return stat_.st_size; }
    // Modification time, whole seconds.
    Time GetLastModifiedTime() const;

   private:
    friend class FileEnumerator;

    // All zero when describing the entry failed; it then counts as a file.
    struct stat stat_;
    FilePath filename_;
  };

  // Bits of the type mask.
  enum FileType {
    kFiles = 1 << 0,          // Entries that are not directories.
    kDirectories = 1 << 1,    // Directories.
    kIncludeDotDot = 1 << 2,  // Also return "..".
    kNoFollowLinks = 1 << 4,  // Describe links as links; never follow them.
  };

  // Which subdirectories a recursive walk with a pattern enters.
  enum FolderSearchPolicy {
    // Only those whose name matches; everything below them is returned,
    // matching or not.
    kRecurseMatchingOnly = 0,
    // All of them; the pattern filters every level.
    kRecurseAll = 1,
  };

  // |file_type| is a mask of FileType bits; an empty |pattern| matches every
  // name, otherwise names are matched as by MatchPattern().
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
  FileEnumerator(const FilePath& root_path,
                 bool recursive,
                 int file_type,
                 const std::string& pattern);
  FileEnumerator(const FilePath& root_path,
                 bool recursive,
                 int file_type,
                 const std::string& pattern,
                 FolderSearchPolicy folder_search_policy);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The full path of the next entry; empty once the walk is over (and on
  // every later call).
  FilePath Next();

  // The entry of the path Next() returned last; an empty entry before the
  // first call and after the end.
  Entry GetInfo() const;

 private:
  // Reads |root_path_| into |directory_entries_|, queueing subdirectories.
  // False when the directory cannot be opened.
  bool ReadDirectory();

  std::vector<Entry> directory_entries_;
  // Directories queued so far, as (device, inode), so that none is read
  // twice through links.
  std::set<std::pair<dev_t, ino_t>> visited_directories_;
  size_t current_directory_entry_ = 0;
  FilePath root_path_;
  const bool recursive_;
  const int file_type_;
  std::string pattern_;
  const FolderSearchPolicy folder_search_policy_;
  // Directories still to read; the last one found is read first.
  std::vector<FilePath> pending_paths_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
