/*
 * Stores dump data in time-stamped files under one directory and keeps that directory within a
 * size budget and an age limit. DumpFileStorage maps each key to a DumpFile, which buffers writes,
 * opens its file on the first write and starts another once one is full or deleted. File-changing
 * calls mostly go through DumpFileSystem, and errno after a failure steers the callers. Size
 * accounting and deletion rest on ListDumpFiles, which recognizes dump files by name, so buffers
 * are flushed before a listing that has to be exact.
 */
#include "nuvela_base/dump/dump_file_storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nuvela_base/dump/dump_config_parser.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

constexpr int32_t kLogError = 2;
// Longest extension kept when a name is cut (".pcm", ".txt", ".dat" ...).
constexpr size_t kMaxKeptExtension = 16;
// Serial suffixes tried before giving up on a second's names.
constexpr int kMaxSerial = 9999;
constexpr mode_t kDumpFileMode = 0660;

// Bytes outside printable ASCII are replaced one by one. Replacing '/' keeps the result a single
// path component.
bool IsReplaced(unsigned char c) {
  return c < 32 || c > 126 || strchr("<>:\"/\\|?*", c) != nullptr;
}

// Creates missing parents first by recursion. An existing path succeeds only if it is a directory,
// and EEXIST covers one that appears between the check and the creation.
bool MakeDirectories(DumpFileSystem* fs, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakeDirectories(fs, path.substr(0, slash))) {
    return false;
  }
  return fs->MakeDirectory(path.c_str(), 0770) == 0 || errno == EEXIST;
}

// A short write continues with the rest and an interrupted one is retried. A result of 0 counts as
// failure, since looping on it might never end.
bool WriteAll(DumpFileSystem* fs, int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = fs->Write(fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

time_t WallNow() {
  return time(nullptr);
}

}  // namespace

int DumpFileSystem::Open(const char* path, int flags, mode_t mode) {
  return open(path, flags, mode);
}

ssize_t DumpFileSystem::Write(int fd, const void* data, size_t length) {
  return write(fd, data, length);
}

int DumpFileSystem::Close(int fd) {
  return close(fd);
}

int DumpFileSystem::Unlink(const char* path) {
  return unlink(path);
}

int DumpFileSystem::MakeDirectory(const char* path, mode_t mode) {
  return mkdir(path, mode);
}

// Key "asr_send" and file "a.pcm" at 09:05:01 on 2025-03-07 give
// "asr_send-2025-03-07-09-05-01-a.pcm", and serial 2 gives
// "asr_send-2025-03-07-09-05-01_0002-a.pcm".
std::string MakeDumpFileName(const std::string& key,
                             const struct tm& when,
                             int serial,
                             const std::string& file_name) {
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "-%04d-%02d-%02d-%02d-%02d-%02d",
           when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
           when.tm_min, when.tm_sec);
  std::string name = key + stamp;
  // '_' sorts after the '-' that follows an unnumbered stamp, and the
  // padded number after the smaller ones: a listing in name order is the
  // order the files were made, whatever the producer's file name.
  if (serial > 0) {
    char number[16];
    snprintf(number, sizeof(number), "_%04d", serial);
    name += number;
  }
  name += "-" + file_name;
  for (char& c : name) {
    if (IsReplaced(static_cast<unsigned char>(c)))
      c = '_';
  }
  if (name.size() > kMaxDumpFileNameLength) {
    const size_t dot = name.find_last_of('.');
    std::string extension;
    if (dot != std::string::npos && name.size() - dot <= kMaxKeptExtension)
      extension = name.substr(dot);
    // The cut falls before the extension, so the key and stamp at the front and the file type at
    // the end are what a long name keeps.
    name.resize(kMaxDumpFileNameLength - extension.size());
    name += extension;
  }
  return name;
}

// The point name may stand anywhere before the last dot. Files that do not match are never listed,
// and so are neither counted nor deleted.
bool IsDumpStorageFileName(const std::string& name) {
  const std::string stem = name.substr(0, name.find_last_of('.'));
  for (const char* point : kDumpPointNames) {
    if (stem.find(point) != std::string::npos)
      return true;
  }
  return false;
}

// An empty clock falls back to wall time, but the file system is used as given and must not be
// null. DumpFileStorage supplies a default one.
DumpFile::DumpFile(std::string directory,
                   std::string key,
                   std::string file_name,
                   DumpClock clock,
                   std::shared_ptr<DumpFileSystem> file_system)
    : directory_(std::move(directory)),
      key_(std::move(key)),
      file_name_(std::move(file_name)),
      clock_(clock ? std::move(clock) : DumpClock(&WallNow)),
      fs_(std::move(file_system)) {}

DumpFile::~DumpFile() {
  Close();
}

bool DumpFile::EnsureOpen() {
  // With bytes still buffered the deletion check is skipped here, because Flush makes it before
  // writing them. Closing at this point would only split the output early.
  if (fd_ >= 0 && (!buffer_.empty() || !IsDeleted()))
    return true;
  Close();
  return OpenNew();
}

bool DumpFile::IsDeleted() const {
  // A file deleted from outside has no links left.
  struct stat info;
  return fstat(fd_, &info) != 0 || info.st_nlink == 0;
}

// Leaves buffer_ alone, since Flush calls this while bytes are waiting to go to the new file.
bool DumpFile::OpenNew() {
  if (!MakeDirectories(fs_.get(), directory_))
    return false;
  const time_t now = clock_();
  struct tm local;
  if (!localtime_r(&now, &local))
    memset(&local, 0, sizeof(local));
  // O_EXCL: a name is never reopened, so a file finished in the same second
  // is not overwritten from its start.
  for (int serial = 0; serial <= kMaxSerial; ++serial) {
    std::string path =
        directory_ + "/" + MakeDumpFileName(key_, local, serial, file_name_);
    int fd = fs_->Open(path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kDumpFileMode);
    if (fd >= 0) {
      // The mode passed to open is reduced by the process umask, so it is set again here.
      fchmod(fd, kDumpFileMode);
      fd_ = fd;
      path_ = std::move(path);
      size_ = 0;
      return true;
    }
    // Only a name that is taken is worth another serial; other errors would repeat.
    if (errno != EEXIST)
      return false;
  }
  return false;
}

size_t DumpFile::Write(const void* data, size_t length) {
  if (!EnsureOpen())
    return 0;
  if (buffer_.capacity() < kDumpFileBuffer)
    buffer_.reserve(kDumpFileBuffer);
  // Older bytes go out first, which keeps the order when a large block below bypasses the buffer.
  // A failed flush closes the file, hence the check of fd_.
  if (buffer_.size() + length > kDumpFileBuffer) {
    Flush();
    if (fd_ < 0)
      return 0;
  }
  if (length >= kDumpFileBuffer) {
    if (!WriteAll(fs_.get(), fd_, static_cast<const char*>(data), length)) {
      Close();
      return 0;
    }
  } else {
    buffer_.append(static_cast<const char*>(data), length);
  }
  size_ += length;
  // size_ includes buffered bytes. With a limit of 10240 KB the file is finished at 10485760
  // bytes, and the next write opens a new one.
  if (size_ / 1024 >= max_size_kb_)
    Close();
  return length;
}

void DumpFile::Flush() {
  if (fd_ < 0 || buffer_.empty())
    return;
  if (IsDeleted()) {
    // The buffered bytes go to a new file instead.
    fs_->Close(fd_);
    fd_ = -1;
    path_.clear();
    if (!OpenNew()) {
      buffer_.clear();
      return;
    }
    // The new file will hold just the buffered bytes, so the count restarts from them.
    size_ = buffer_.size();
  }
  const bool ok = WriteAll(fs_.get(), fd_, buffer_.data(), buffer_.size());
  // The buffer must be empty before Close, which calls Flush again: the nested call then returns
  // at once instead of recursing.
  buffer_.clear();
  if (!ok)
    Close();
}

// Measures the file on disk after flushing, so a lowered limit can finish a file that gets no more
// writes.
void DumpFile::CheckSize() {
  Flush();
  if (fd_ < 0)
    return;
  struct stat info;
  if (fstat(fd_, &info) == 0 &&
      static_cast<uint64_t>(info.st_size) / 1024 >= max_size_kb_) {
    Close();
  }
}

void DumpFile::Close() {
  Flush();
  buffer_.clear();
  if (fd_ >= 0)
    fs_->Close(fd_);
  fd_ = -1;
  path_.clear();
  size_ = 0;
}

DumpFileStorage::DumpFileStorage(std::string directory,
                                 DumpClock clock,
                                 std::shared_ptr<DumpFileSystem> file_system)
    : directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : DumpClock(&WallNow)),
      fs_(file_system ? std::move(file_system)
                      : std::make_shared<DumpFileSystem>()) {}

DumpFileStorage::~DumpFileStorage() = default;

// Nothing is created on disk until the first write. Opening a key that is already open keeps the
// existing DumpFile and its file name.
void DumpFileStorage::Open(const std::string& key,
                           const std::string& file_name) {
  auto& file = files_[key];
  if (!file) {
    file = std::make_unique<DumpFile>(directory_, key, file_name, clock_, fs_);
    file->set_max_size_kb(max_single_file_size_kb_);
  }
}

void DumpFileStorage::Flush() {
  for (auto& entry : files_)
    entry.second->Flush();
}

void DumpFileStorage::Close(const std::string& key) {
  // Erasing the entry runs the DumpFile destructor, which flushes and closes. Later writes to the
  // key are dropped until it is opened again.
  files_.erase(key);
}

void DumpFileStorage::Write(const std::string& key,
                            const void* data,
                            size_t length) {
  auto it = files_.find(key);
  if (it == files_.end())
    return;
  // A negative count means the directory has not been measured yet. Listing it once here lets
  // later writes just add their length.
  if (tracked_bytes_ < 0) {
    tracked_bytes_ = 0;
    for (const Listed& file : ListDumpFiles())
      tracked_bytes_ += static_cast<int64_t>(file.size);
  }
  tracked_bytes_ += static_cast<int64_t>(it->second->Write(data, length));
  if (static_cast<uint64_t>(tracked_bytes_) / 1024 >= max_storage_kb_)
    Prune();
}

// Only records the limits; deletion waits for the next Maintain or for a write that reaches the
// budget.
void DumpFileStorage::ApplyLimits(uint32_t max_storage_kb,
                                  uint32_t clean_time_s,
                                  uint32_t max_single_file_size_kb) {
  max_storage_kb_ = max_storage_kb;
  clean_time_s_ = clean_time_s;
  max_single_file_size_kb_ = max_single_file_size_kb;
  for (auto& entry : files_)
    entry.second->set_max_size_kb(max_single_file_size_kb);
}

void DumpFileStorage::Maintain() {
  Prune();
  for (auto& entry : files_)
    entry.second->CheckSize();
  DeleteOld();
}

void DumpFileStorage::Wipe() {
  // Destroying the files first writes out their buffers, so whatever they create is on disk for
  // the listing below to remove.
  files_.clear();
  for (const Listed& file : ListDumpFiles())
    fs_->Unlink(file.path.c_str());
  tracked_bytes_ = 0;
}

void DumpFileStorage::Prune() {
  // Flushing makes the listed sizes include pending bytes, and the total then replaces the running
  // count.
  Flush();
  std::vector<Listed> listed = ListDumpFiles();
  uint64_t total = 0;
  for (const Listed& file : listed)
    total += file.size;
  tracked_bytes_ = static_cast<int64_t>(total);
  if (total / 1024 < max_storage_kb_)
    return;
  // Pruning aims at 80 percent of the budget, so the next write does not trigger it again. At
  // 204800 KB used of 204800, it needs to free 40960 KB.
  const size_t need = static_cast<size_t>(
      static_cast<double>(total / 1024) - 0.8 * max_storage_kb_);
  size_t freed = 0;
  for (const Listed& file : listed) {
    // The open file is finished but stays kept: its next write starts a new
    // file instead of being lost.
    for (auto& entry : files_) {
      if (entry.second->path() == file.path)
        entry.second->Close();
    }
    if (fs_->Unlink(file.path.c_str()) == 0) {
      // Each size is rounded down to whole kilobytes, so a file under 1 KB adds nothing and more
      // files may go than the exact sum needs.
      freed += static_cast<size_t>(file.size / 1024);
      tracked_bytes_ -= static_cast<int64_t>(file.size);
    }
    if (freed >= need)
      return;
  }
  NUVELA_LOG(kLogError,
             "Fail to prune storage, need delete %zu actually delete %zu", need,
             freed);
}

void DumpFileStorage::DeleteOld() {
  // Writing pending bytes first refreshes the modification time of files still in use.
  Flush();
  const int64_t now_ns = static_cast<int64_t>(clock_()) * 1000000000;
  const int64_t keep_ns = static_cast<int64_t>(clean_time_s_) * 1000000000;
  for (const Listed& file : ListDumpFiles()) {
    // The list is sorted oldest first, so the first file young enough ends the work. A file
    // exactly clean_time_s old is deleted.
    if (now_ns - file.mtime_ns < keep_ns)
      return;
    if (fs_->Unlink(file.path.c_str()) == 0 && tracked_bytes_ >= 0)
      tracked_bytes_ -= static_cast<int64_t>(file.size);
  }
}

std::vector<DumpFileStorage::Listed> DumpFileStorage::ListDumpFiles() const {
  std::vector<Listed> listed;
  DIR* dir = opendir(directory_.c_str());
  // A directory that cannot be opened, such as one not created yet, counts as empty.
  if (!dir)
    return listed;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsDumpStorageFileName(name))
      continue;
    Listed file;
    file.path = directory_ + "/" + name;
    struct stat info;
    // lstat: a link is listed (and deleted) as itself.
    if (lstat(file.path.c_str(), &info) != 0 ||
        !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
      continue;
    }
    // A link takes no part in the size total, as its target's bytes would not be freed by deleting
    // it.
    file.size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    file.mtime_ns = static_cast<int64_t>(info.st_mtime) * 1000000000;
    listed.push_back(std::move(file));
  }
  closedir(dir);
  // readdir gives no useful order, while Prune and DeleteOld need the oldest first. Times are
  // whole seconds, so files of the same second are ordered by path.
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) {
              return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns
                                              : a.path < b.path;
            });
  return listed;
}

}  // namespace nuvela
