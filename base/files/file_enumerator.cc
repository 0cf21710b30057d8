/*
 * Walks directories one at a time with an explicit stack instead of recursion. The constructor
 * pushes the root; Next() hands out the buffered entries of the current directory and, when they
 * run out, pops paths and lets ReadDirectory() refill the buffer and push the subdirectories. Once
 * the walk has begun, root_path_ names the directory being listed, not the one the walk started
 * from. Next() and GetInfo() share one index into the buffer.
 */
#include "base/files/file_enumerator.h"

#include <dirent.h>
#include <string.h>

#include "base/strings/pattern.h"

namespace base {

FileEnumerator::Entry::Entry() {
  memset(&stat_, 0, sizeof(stat_));
}

bool FileEnumerator::Entry::IsDirectory() const {
  return S_ISDIR(stat_.st_mode);
}

Time FileEnumerator::Entry::GetLastModifiedTime() const {
  return Time::FromUnixSeconds(stat_.st_mtime);
}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type)
    : FileEnumerator(root_path,
                     recursive,
                     file_type,
                     std::string(),
                     kRecurseMatchingOnly) {}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type,
                               const std::string& pattern)
    : FileEnumerator(root_path,
                     recursive,
                     file_type,
                     pattern,
                     kRecurseMatchingOnly) {}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type,
                               const std::string& pattern,
                               FolderSearchPolicy folder_search_policy)
    : root_path_(root_path),
      recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern),
      folder_search_policy_(folder_search_policy) {
  if (recursive_ && !(file_type_ & kNoFollowLinks)) {
    struct stat root_info;
    if (stat(root_path.value().c_str(), &root_info) != 0)
      memset(&root_info, 0, sizeof(root_info));
    // Recording the root keeps a link that leads back to it from being entered as a new directory.
    visited_directories_.insert({root_info.st_dev, root_info.st_ino});
  }
  pending_paths_.push_back(root_path);
}

FileEnumerator::~FileEnumerator() = default;

FilePath FileEnumerator::Next() {
  ++current_directory_entry_;
  // Loops because an opened directory may add no entry at all. A failed ReadDirectory() leaves the
  // buffer and the index alone, so the condition still holds and the next path is tried.
  while (current_directory_entry_ >= directory_entries_.size()) {
    if (pending_paths_.empty())
      return FilePath();
    root_path_ = pending_paths_.back().StripTrailingSeparators();
    pending_paths_.pop_back();
    if (!ReadDirectory())
      continue;
    current_directory_entry_ = 0;
    // Below the directory that was matched against the pattern, every entry
    // belongs to a matching folder.
    if (folder_search_policy_ == kRecurseMatchingOnly)
      pattern_.clear();
  }
  return root_path_.Append(
      directory_entries_[current_directory_entry_].filename_);
}

FileEnumerator::Entry FileEnumerator::GetInfo() const {
  if (current_directory_entry_ >= directory_entries_.size())
    return Entry();
  return directory_entries_[current_directory_entry_];
}

bool FileEnumerator::ReadDirectory() {
  DIR* dir = opendir(root_path_.value().c_str());
  if (!dir)
    return false;

  directory_entries_.clear();
  while (struct dirent* dent = readdir(dir)) {
    const char* name = dent->d_name;
    bool is_dot_dot = strcmp(name, "..") == 0;
    if (strcmp(name, ".") == 0 ||
        (is_dot_dot && !(file_type_ & kIncludeDotDot)))
      continue;

    bool matched = pattern_.empty() || MatchPattern(pattern_, name);
    // With kRecurseAll a name that misses the pattern still has to be examined: for Nuvela_*.clog
    // the folder sub is not returned, but sub/Nuvela_2.clog can only be found by entering it.
    if (!matched &&
        (folder_search_policy_ == kRecurseMatchingOnly || !recursive_)) {
      continue;
    }

    Entry entry;
    entry.filename_ = FilePath(name);
    FilePath full_path = root_path_.Append(entry.filename_);
    int rv = (file_type_ & kNoFollowLinks)
                 ? lstat(full_path.value().c_str(), &entry.stat_)
                 : stat(full_path.value().c_str(), &entry.stat_);
    // A dangling link ends here under stat(). Zero mode bits make IsDirectory() false, so the
    // entry is treated as a file and not queued.
    if (rv != 0)
      memset(&entry.stat_, 0, sizeof(entry.stat_));

    // ".." leads out of the tree: returned when asked for, never entered.
    if (recursive_ && entry.IsDirectory() && !is_dot_dot) {
      if (file_type_ & kNoFollowLinks) {
        // lstat() does not describe a link as a directory, so links are not queued and no visited
        // set is needed.
        pending_paths_.push_back(full_path);
      } else if (visited_directories_
                     .insert({entry.stat_.st_dev, entry.stat_.st_ino})
                     .second) {
        pending_paths_.push_back(full_path);
      }
    }

    // Comes after the queueing, so a directory is entered even when the mask or the pattern keeps
    // it out of the results.
    if (matched &&
        (file_type_ & (entry.IsDirectory() ? kDirectories : kFiles))) {
      directory_entries_.push_back(std::move(entry));
    }
  }
  closedir(dir);
  return true;
}

}  // namespace base
