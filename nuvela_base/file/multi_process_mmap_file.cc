/*
 * Keeps a queue of length-prefixed records in a mapped file that a single object owns through a
 * companion lock file. Open locks the first free candidate name, maps its data file, finds the end
 * of the stored records and then moves in the records of siblings whose locks are free. Append and
 * ReadNext each work at their own offset, and only the data is on disk: after a reopen, reading
 * starts again at the first record. Resize and ReplaceRecords unmap and map again, so pointers
 * into the mapping do not outlive them. LockFile objects of the process share one set of held
 * paths, whose mutex covers taking and releasing.
 */
#include "nuvela_base/file/multi_process_mmap_file.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace nuvela {

namespace {

// Shrinking happens only past this much slack.
constexpr int64_t kShrinkSlack = 49152;

// Record locks belong to the process, so a second object of this process
// would "take" a lock it already holds; this set refuses it. The lock also
// serialises taking and releasing, since closing any descriptor of a file
// drops the process's record lock on it.
struct LockedPathSet {
  base::Lock lock;
  // Paths are compared as text, so all users of one file must spell its path the same way.
  std::unordered_set<std::string> paths;
};

// The set is never deleted, so a LockFile destroyed while the process exits can still release
// through it.
LockedPathSet& GetLockedPathSet() {
  static LockedPathSet* const set = new LockedPathSet();
  return *set;
}

// Builds the value byte by byte, lowest first, so neither the alignment of |at| nor the byte order
// of the machine matters. The bytes 00 80 00 00 give 32768.
uint32_t LoadLength(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

void StoreLength(uint8_t* at, uint32_t n) {
  at[0] = static_cast<uint8_t>(n);
  at[1] = static_cast<uint8_t>(n >> 8);
  at[2] = static_cast<uint8_t>(n >> 16);
  at[3] = static_cast<uint8_t>(n >> 24);
}

// The lock sits on a companion file because the data file is opened, closed and replaced while it
// is owned. Closing a descriptor of the data file would drop a record lock held on it, and a
// rename would leave the lock on the old file.
base::FilePath LockPathOf(const base::FilePath& path) {
  return base::FilePath(path.value() + ".lock");
}

}  // namespace

LockFile::LockFile(const base::FilePath& path) : path_(path) {
  if (path_.empty())
    return;
  LockedPathSet& set = GetLockedPathSet();
  base::AutoLock lock(set.lock);
  // Checked before the file is opened: opening and closing a second descriptor here would drop the
  // lock that the other object holds.
  if (set.paths.count(path_.value()))
    return;
  file_.Initialize(path_, base::File::kOpenOrCreate | base::File::kRead |
                              base::File::kWrite);
  if (!file_.IsValid())
    return;
  // Lock does not wait, so a name held by another process fails at once and the caller can try the
  // next one.
  if (file_.Lock(base::File::kExclusive) != base::File::FILE_OK) {
    file_.Close();
    return;
  }
  locked_ = true;
  set.paths.insert(path_.value());
}

// Ownership moves with |locked_|, and clearing it in |other| keeps that destructor from releasing
// the lock. The set needs no change, since it holds the path and not the object.
LockFile::LockFile(LockFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      locked_(other.locked_) {
  other.locked_ = false;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far, using the old |path_|, before that path is overwritten.
    Unlock();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    locked_ = other.locked_;
    other.locked_ = false;
  }
  return *this;
}

LockFile::~LockFile() {
  Unlock();
}

// The path leaves the set before the descriptor is closed, which is sound only under the
// process-wide lock. Otherwise another object could lock the same path in between and lose its
// lock to this Close.
void LockFile::ReleaseLocked() {
  file_.Unlock();
  GetLockedPathSet().paths.erase(path_.value());
  file_.Close();
  locked_ = false;
}

void LockFile::Unlock() {
  if (!locked_)
    return;
  base::AutoLock lock(GetLockedPathSet().lock);
  ReleaseLocked();
}

void LockFile::DeleteAndUnlock() {
  base::AutoLock lock(GetLockedPathSet().lock);
  if (!locked_)
    return;
  // Deleting before unlocking keeps another process from taking the lock on
  // a name that is about to vanish.
  const bool deleted = base::DeleteFile(path_, false);
  ReleaseLocked();
  if (!deleted)
    base::DeleteFile(path_, false);
}

// The lock belongs to the open file and not to its name, so it survives the rename. In the set,
// the staged path goes and this object's path stays. |staged| ends up unlocked with an empty path,
// and its destructor then releases nothing.
bool LockFile::ReplaceWith(LockFile* staged) {
  LockedPathSet& set = GetLockedPathSet();
  base::AutoLock lock(set.lock);
  if (!locked_ || !staged || !staged->locked_ ||
      !base::ReplaceFile(staged->path_, path_))
    return false;
  set.paths.erase(staged->path_.value());
  // The old file is unlinked now; its lock goes with its descriptor.
  file_.Unlock();
  file_ = std::move(staged->file_);
  staged->path_ = base::FilePath();
  staged->locked_ = false;
  return true;
}

// This and the next four methods work on the descriptor that holds the lock. Opening the path
// separately to read or write it would drop the lock when that second descriptor is closed. Read
// and Write share one position, which Seek moves.
int64_t LockFile::GetLength() {
  return file_.GetLength();
}

bool LockFile::SetLength(int64_t length) {
  return file_.SetLength(length);
}

int32_t LockFile::Read(char* buffer, int32_t count) {
  return file_.ReadAtCurrentPos(buffer, count);
}

int32_t LockFile::Write(const char* buffer, int32_t count) {
  return file_.WriteAtCurrentPos(buffer, count);
}

int64_t LockFile::Seek(int whence, int64_t offset) {
  return file_.Seek(whence, offset);
}

MultiProcessSafetyMmapFile::MultiProcessSafetyMmapFile() = default;

MultiProcessSafetyMmapFile::~MultiProcessSafetyMmapFile() {
  Close();
}

bool MultiProcessSafetyMmapFile::Open(const base::FilePath& path,
                                      base::MemoryMappedFile::Access access,
                                      int64_t size) {
  if (path.empty())
    return false;
  const base::FilePath dir = path.DirName();
  const base::FilePath name = path.BaseName();
  if (dir.empty() || name.empty())
    return false;
  // The directory must exist before the loop below, since a lock file cannot be created without it
  // and every candidate would then fail.
  if (!base::PathExists(dir) && !base::CreateDirectoryWithParents(dir))
    return false;

  // Holds the lock until the mapping has succeeded; an early return releases it through the
  // destructor.
  LockFile held;
  base::FilePath candidate;
  for (int32_t failures = 0; failures < kMaxCandidates; ++failures) {
    const base::FilePath try_name =
        failures == 0
            ? name
            : name.InsertBeforeExtension(base::StringPrintf("_%d", failures));
    candidate = dir.Append(try_name);
    LockFile lock(LockPathOf(candidate));
    if (lock.IsLocked()) {
      held = std::move(lock);
      break;
    }
  }
  if (!held.IsLocked())
    return false;

  // Rounds to the next multiple above |size|, even when |size| is a multiple already: 0 gives
  // 32768, 32768 gives 65536 and 40000 gives 65536. MapFile uses it only for a new or empty file.
  const int64_t rounded =
      (std::max<int64_t>(size, 0) + kSizeStep) / kSizeStep * kSizeStep;
  std::unique_ptr<base::MemoryMappedFile> mapping =
      MapFile(candidate, access, rounded, false);
  if (!mapping) {
    LOG(ERROR) << base::StringPrintf(
        "open mmap file in %s failed and file size is %lld",
        candidate.value().c_str(), static_cast<long long>(size));
    return false;
  }
  // The mapping and the lock must both be in place before ScanWriteOffset, which returns 0 for an
  // object that is not valid.
  mapping_ = std::move(mapping);
  lock_ = std::move(held);
  access_ = access;
  path_ = candidate;
  read_offset_ = 0;
  write_offset_ = ScanWriteOffset();
  // A staging file here is one that a killed owner of this name left.
  base::DeleteFile(base::FilePath(candidate.value() + ".tmp"), false);

  // Must follow the scan: adopted records are appended at |write_offset_| and would overwrite this
  // file's own records if it were still 0.
  MergeStaleFiles(dir, name, false);
  return true;
}

// The mapping goes before the lock, so that no other process can own the file while it is still
// mapped here. Both files stay on disk, and a later Open continues with the records.
void MultiProcessSafetyMmapFile::Close() {
  mapping_.reset();
  read_offset_ = 0;
  write_offset_ = 0;
  path_ = base::FilePath();
  lock_.Unlock();
}

bool MultiProcessSafetyMmapFile::IsValid() const {
  return mapping_ && lock_.IsLocked() && mapping_->IsValid();
}

uint8_t* MultiProcessSafetyMmapFile::Data() const {
  return IsValid() ? mapping_->data() : nullptr;
}

// Reads as 0 when the mapping or the lock is gone, so the bounds checks in Append and ReadNext
// fail without a separate case.
int64_t MultiProcessSafetyMmapFile::Length() const {
  return IsValid() ? static_cast<int64_t>(mapping_->length()) : 0;
}

std::unique_ptr<base::MemoryMappedFile> MultiProcessSafetyMmapFile::MapFile(
    const base::FilePath& path,
    base::MemoryMappedFile::Access access,
    int64_t size,
    bool force) {
  if (path.empty())
    return nullptr;
  // Read before the open, which creates a missing file. A value of 0 marks the file as new or
  // empty for the steps below.
  const int64_t current = GetFileSizeOrZero(path);
  base::File file(
      path, base::File::kOpenOrCreate | base::File::kRead | base::File::kWrite);
  if (!file.IsValid()) {
    LOG(ERROR) << base::StringPrintf("open file %s failed! detail=%d",
                                     path.value().c_str(),
                                     static_cast<int>(file.error_details()));
    return nullptr;
  }
  int64_t length = current;
  // An existing file keeps its length and |size| is ignored, unless |force| is set, as Resize
  // does.
  if (force || current <= 0) {
    length = size >= 1 ? size : kSizeStep;
    if (!file.SetLength(length))
      return nullptr;
  }
  auto mapping = std::make_unique<base::MemoryMappedFile>();
  if (!mapping->Initialize(std::move(file), {0, length}, access)) {
    LOG(ERROR) << base::StringPrintf(
        "init mmap with file in %s failed and file size is %lld",
        path.value().c_str(), static_cast<long long>(length));
    return nullptr;
  }
  if (!mapping->IsValid()) {
    LOG(ERROR) << base::StringPrintf(
        "get data of mmap file in %s failed and file size is %lld",
        path.value().c_str(), static_cast<long long>(length));
    return nullptr;
  }
  if (!mapping->data() || static_cast<int64_t>(mapping->length()) != length)
    return nullptr;
  // Only a file that was empty is cleared here. After a forced change of length, Resize clears
  // what is needed, because only it knows whether the old records stay.
  if (current <= 0)
    memset(mapping->data(), 0, mapping->length());
  return mapping;
}

// Walks from record to record until a zero length or one that would run past the mapping. Records
// of 100 and 20 bytes move the position from 0 to 104 and then to 128, where a zero length ends
// the walk, so the next Append writes at 128.
int64_t MultiProcessSafetyMmapFile::ScanWriteOffset() const {
  if (!IsValid())
    return 0;
  const uint8_t* data = mapping_->data();
  const int64_t length = Length();
  int64_t position = 0;
  int64_t offset = 0;
  while (position + 4 < length) {
    const uint32_t n = LoadLength(data + position);
    const int64_t next = position + 4 + n;
    if (n == 0 || next > length)
      break;
    offset += n + 4;
    position = next;
  }
  return offset;
}

// |payload| must not point into this file's own mapping, because growing unmaps it before the
// copy. Resize can only grow here, since the size asked for is above the current one, so both
// offsets survive. At offset 32700 in a file of 32768 bytes, a payload of 64 bytes ends at 32768,
// which leaves no room for the zero byte, and the file grows to 65536.
void MultiProcessSafetyMmapFile::Append(const void* payload, size_t length) {
  if (!IsValid() || !payload || length == 0 || length > kMaxRecordLength)
    return;
  const int64_t end = write_offset_ + 4 + static_cast<int64_t>(length);
  // One zero byte must follow the last record, or the record would read as
  // damaged: grow to hold one more byte than the record needs.
  if (end >= Length())
    Resize(end + 1);
  // Checked again because a failed Resize leaves no mapping.
  if (!IsValid() || !Data() || end >= Length())
    return;
  uint8_t* at = Data() + write_offset_;
  StoreLength(at, static_cast<uint32_t>(length));
  memcpy(at + 4, payload, length);
  write_offset_ = end;
}

// At the end of the data the offset stays where it is, so a record appended later is returned by
// the next call.
std::pair<const uint8_t*, uint32_t> MultiProcessSafetyMmapFile::ReadNext() {
  if (!IsValid() || !Data() || read_offset_ + 4 >= Length())
    return {nullptr, 0};
  const uint8_t* at = Data() + read_offset_;
  const uint32_t n = LoadLength(at);
  if (n == 0 || read_offset_ + 4 + static_cast<int64_t>(n) >= Length())
    return {nullptr, 0};
  read_offset_ += 4 + static_cast<int64_t>(n);
  return {at + 4, n};
}

bool MultiProcessSafetyMmapFile::Resize(int64_t needed) {
  const int64_t current = Length();
  int64_t new_size;
  // From 32768 bytes, a need of 32769 gives 65536. From 131072, a need of 40000 leaves 91072 spare
  // and gives 65536. From 65536, a need of 17000 is within the slack but small enough for one
  // step, so the file drops to 32768, while a need of 20000 keeps 65536.
  if (current < needed || current - needed > kShrinkSlack)
    new_size = (needed / kSizeStep + 1) * kSizeStep;
  else if (current < kSizeStep + 1 || needed < 19661)
    new_size = kSizeStep;
  else
    new_size = current;
  if (!lock_.IsLocked())
    return false;
  if (new_size == current)
    return true;
  // Unmapped before the file changes length. Pointers from Data or ReadNext are invalid from here
  // on, and if MapFile fails the object stays without a mapping.
  mapping_.reset();
  mapping_ = MapFile(path_, access_, new_size, true);
  if (!mapping_) {
    LOG(ERROR) << base::StringPrintf(
        "resize mmap file in %s failed and new file size is %lld",
        path_.value().c_str(), static_cast<long long>(new_size));
    return false;
  }
  // A shorter file may cut through a record, so shrinking drops all of them. Growing keeps records
  // and offsets and clears only the added part, so that a zero length still follows the last
  // record.
  if (current > new_size) {
    read_offset_ = 0;
    write_offset_ = 0;
    memset(mapping_->data(), 0, mapping_->length());
  } else {
    memset(mapping_->data() + current, 0, mapping_->length() - current);
  }
  return true;
}

void MultiProcessSafetyMmapFile::Reset(int64_t size) {
  if (!Resize(size))
    return;
  read_offset_ = 0;
  write_offset_ = 0;
  // Needed because Resize returns without touching the contents when the size does not change, as
  // with Reset(0) on a file of 32768 bytes.
  if (IsValid())
    memset(Data(), 0, Length());
}

void MultiProcessSafetyMmapFile::DeleteFiles() {
  if (!base::PathExists(lock_.path()) || !base::PathExists(path_) ||
      !lock_.IsLocked()) {
    return;
  }
  // The lock file goes last, so the name stays owned until the data file has been dealt with.
  mapping_.reset();
  base::DeleteFile(path_, false);
  lock_.DeleteAndUnlock();
}

// Copies from the current read offset, so records already taken with ReadNext are not passed on.
void MultiProcessSafetyMmapFile::MergeInto(MultiProcessSafetyMmapFile* other) {
  if (!IsValid() || !other || !other->IsValid())
    return;
  for (;;) {
    std::pair<const uint8_t*, uint32_t> record = ReadNext();
    if (!record.first)
      break;
    other->Append(record.first, record.second);
  }
  // Emptied before the deletion, so that a data file that cannot be deleted holds no records to be
  // adopted a second time.
  Reset(0);
  DeleteFiles();
}

bool MultiProcessSafetyMmapFile::ReplaceRecords(
    const std::vector<std::pair<const void*, size_t>>& records) {
  if (!IsValid())
    return false;
  // The records are copied before the mapping is dropped, so the payloads may be pointers that
  // ReadNext returned.
  std::string bytes;
  for (const auto& [payload, length] : records) {
    if (!payload || length == 0 || length > kMaxRecordLength)
      continue;
    uint8_t length_bytes[4];
    StoreLength(length_bytes, static_cast<uint32_t>(length));
    bytes.append(reinterpret_cast<const char*>(length_bytes), 4);
    bytes.append(static_cast<const char*>(payload), length);
  }
  // The same sizes as Resize's, always with a zero byte after the records.
  const int64_t size =
      (static_cast<int64_t>(bytes.size()) / kSizeStep + 1) * kSizeStep;
  const base::FilePath staged(path_.value() + ".tmp");
  base::File file(staged, base::File::kCreateOrTruncate | base::File::kWrite);
  const bool written =
      file.IsValid() && file.WriteAtCurrentPosAndCheck(bytes.data(),
                                                       bytes.size()) &&
      file.SetLength(size);
  file.Close();
  if (!written) {
    base::DeleteFile(staged, false);
    return false;
  }
  // The old mapping shows the old file and must be dropped. Ownership is not affected by the
  // rename, since the lock is on the companion file.
  mapping_.reset();
  const bool replaced = base::ReplaceFile(staged, path_);
  if (!replaced)
    base::DeleteFile(staged, false);
  // Maps whichever file now has the name, the new one or, after a failed rename, the old one.
  // Reading starts again at the first record in both cases.
  mapping_ = MapFile(path_, access_, 0, false);
  read_offset_ = 0;
  write_offset_ = ScanWriteOffset();
  return replaced && IsValid();
}

void MultiProcessSafetyMmapFile::MergeStaleFiles(const base::FilePath& dir,
                                                 const base::FilePath& name,
                                                 bool recursive) {
  if (!base::DirectoryExists(dir) || name.empty() || !IsValid())
    return;
  // For "report.mmap" the pattern is "report*.mmap", which also matches unrelated names;
  // IsCandidateName narrows it down. Lock files end in ".lock" and do not match.
  const std::string pattern =
      name.RemoveExtension().value() + "*" + name.Extension();
  const base::FilePath own = path_.BaseName();
  base::FileEnumerator files(dir, recursive, base::FileEnumerator::kFiles,
                             pattern, base::FileEnumerator::kRecurseAll);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    if (!IsCandidateName(name, path.BaseName()) || path.BaseName() == own ||
        !base::PathExists(path))
      continue;
    LockFile lock(LockPathOf(path));
    if (!lock.IsLocked())
      continue;  // a live owner, or one of this process's own files
    std::unique_ptr<base::MemoryMappedFile> mapping =
        MapFile(path, base::MemoryMappedFile::kReadWrite, 0, false);
    if (!mapping)
      continue;
    // Built by hand instead of with Open, which would choose a name and start a merge of its own.
    // Its read offset is 0, so MergeInto passes on every record, and the write offset is not
    // needed for reading.
    MultiProcessSafetyMmapFile stale;
    stale.mapping_ = std::move(mapping);
    stale.lock_ = std::move(lock);
    stale.access_ = base::MemoryMappedFile::kReadWrite;
    stale.path_ = path;
    stale.MergeInto(this);
  }
}

void DeleteExpiredFiles(const base::FilePath& directory,
                        const std::string& pattern,
                        int64_t max_age_seconds) {
  if (directory.empty() || !base::PathExists(directory))
    return;
  const base::Time now = base::Time::Now();
  // The cap keeps the conversion to microseconds from overflowing for very large ages.
  const base::TimeDelta max_age = base::TimeDelta::FromMicroseconds(
      max_age_seconds > std::numeric_limits<int64_t>::max() / 1000000
          ? std::numeric_limits<int64_t>::max()
          : max_age_seconds * 1000000);
  {
    base::FileEnumerator files(directory, true, base::FileEnumerator::kFiles,
                               pattern, base::FileEnumerator::kRecurseAll);
    for (base::FilePath path = files.Next(); !path.empty();
         path = files.Next()) {
      if (files.GetInfo().GetLastModifiedTime() + max_age < now)
        base::DeleteFile(path, false);
    }
  }
  // Deepest first, so that a chain of emptied directories goes entirely.
  std::vector<base::FilePath> directories;
  base::FileEnumerator walk(directory, true,
                            base::FileEnumerator::kDirectories);
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next())
    directories.push_back(path);
  // A directory's path is longer than its parent's, so sorting by length puts children first:
  // "cache/a/b" is handled before "cache/a".
  std::sort(directories.begin(), directories.end(),
            [](const base::FilePath& a, const base::FilePath& b) {
              return a.value().size() > b.value().size();
            });
  for (const base::FilePath& path : directories)
    DeleteDirectoryIfEmpty(path);
  DeleteDirectoryIfEmpty(directory);
}

bool IsCandidateName(const base::FilePath& name,
                     const base::FilePath& candidate) {
  if (candidate == name)
    return true;
  const std::string stem = name.RemoveExtension().value() + "_";
  const std::string extension = name.Extension();
  const std::string& text = candidate.value();
  // Requires at least one character between stem and extension, so |number| is not empty when its
  // first character is read below.
  if (text.size() <= stem.size() + extension.size() ||
      text.compare(0, stem.size(), stem) != 0 ||
      text.compare(text.size() - extension.size(), extension.size(),
                   extension) != 0) {
    return false;
  }
  const std::string number = text.substr(
      stem.size(), text.size() - stem.size() - extension.size());
  // Open writes numbers without leading zeros, so "_0" and "_01" are refused. At most four digits
  // also keeps std::stoi in range; "_4095" passes the final check and "_4096" does not.
  if (number.size() > 4 || number[0] == '0' ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::stoi(number) < MultiProcessSafetyMmapFile::kMaxCandidates;
}

bool DeleteDirectoryIfEmpty(const base::FilePath& path) {
  if (!base::IsDirectoryEmpty(path))
    return false;
  // The delete is not recursive, so a file created after the check makes it fail instead of being
  // lost.
  return base::DeleteFile(path, false);
}

// Missing, empty and unreadable files all give 0, which MapFile treats as a file to size and
// clear.
int64_t GetFileSizeOrZero(const base::FilePath& path) {
  int64_t size = 0;
  if (!base::GetFileSize(path, &size))
    return 0;
  return size;
}

}  // namespace nuvela
