/*
 * Keeps a channel's records in one locked file and gathers in what ended processes left beside it.
 * Open has to succeed first: it locks a free name, folds in the leftovers and rewinds, after which
 * ReadRecord walks forward from offset 0. AppendRecord writes at the end without moving that
 * position, while ReplaceRecords and Clear send it back to 0. Reading and merging share
 * ReadRecordFrom, appending and replacing share WriteRecordTo, so these two helpers must agree on
 * the layout.
 */
#include "nuvela_base/data_report/https/report_cache_file.h"

#include <stdio.h>

#include <limits>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"

namespace nuvela {

namespace {

constexpr int64_t kLengthSize = 8;

// Goes from the highest byte down, so 03 01 and six zero bytes give 0x0103, which is 259, whatever
// the machine's byte order.
uint64_t DecodeLength(const unsigned char bytes[kLengthSize]) {
  uint64_t value = 0;
  for (int i = kLengthSize - 1; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

// Reads the record at the current position of |file| (whose size is
// |size|); false, with the position unspecified, when it is not whole.
bool ReadRecordFrom(LockFile* file, int64_t size, std::string* record) {
  const int64_t start = file->Seek(SEEK_CUR, 0);
  // Nine bytes make the smallest record, a length and one payload byte. Passing this also keeps
  // the subtraction below at 1 or more, so its cast to unsigned cannot wrap.
  if (start < 0 || size - start < kLengthSize + 1)
    return false;
  unsigned char length_bytes[kLengthSize];
  if (file->Read(reinterpret_cast<char*>(length_bytes), kLengthSize) !=
      kLengthSize)
    return false;
  const uint64_t length = DecodeLength(length_bytes);
  // Checked against the bytes present before anything is allocated.
  if (length == 0 ||
      length > static_cast<uint64_t>(size - start - kLengthSize) ||
      length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return false;
  record->resize(static_cast<size_t>(length));
  return file->Read(&(*record)[0], static_cast<int32_t>(length)) ==
         static_cast<int32_t>(length);
}

// Callers keep |length| within int32_t, as it is cast for Write. A failure can leave part of a
// record behind, which the caller has to cut off or discard.
bool WriteRecordTo(LockFile* file, const void* data, size_t length) {
  unsigned char length_bytes[kLengthSize];
  uint64_t value = length;
  for (int i = 0; i < kLengthSize; ++i) {
    length_bytes[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  return file->Write(reinterpret_cast<const char*>(length_bytes),
                     kLengthSize) == kLengthSize &&
         file->Write(static_cast<const char*>(data),
                     static_cast<int32_t>(length)) ==
             static_cast<int32_t>(length);
}

}  // namespace

ReportCacheFile::ReportCacheFile() = default;

ReportCacheFile::~ReportCacheFile() {
  Close();
}

bool ReportCacheFile::Open(const base::FilePath& path) {
  // A lock still held would end the candidate loop before its first try.
  Close();
  const base::FilePath dir = path.DirName();
  if (path.empty() ||
      (!base::DirectoryExists(dir) && !base::CreateDirectoryWithParents(dir))) {
    file_ = LockFile(base::FilePath());
    return false;
  }
  for (int32_t i = 0; i < kMaxCandidates && !file_.IsLocked(); ++i) {
    const base::FilePath candidate =
        i == 0 ? path : path.InsertBeforeExtension("_" + std::to_string(i));
    file_ = LockFile(candidate);
  }
  if (!file_.IsLocked())
    return false;
  // Has to follow the locking: the staging name is built from the name just taken, and holding
  // that name means no other live owner is staging under it.
  base::DeleteFile(StagingPath(), false);

  const std::string pattern =
      path.BaseName().InsertBeforeExtension("*").value();
  base::FileEnumerator files(dir, false, base::FileEnumerator::kFiles,
                             pattern);
  for (base::FilePath other = files.Next(); !other.empty();
       other = files.Next()) {
    if (other == file_.path() ||
        !IsCandidateName(path.BaseName(), other.BaseName()) ||
        !base::PathExists(other))
      continue;
    // Locking fails while the owner lives, and for this process's own files.
    LockFile stale(other);
    if (!stale.IsLocked())
      continue;
    MergeFrom(&stale);
    stale.DeleteAndUnlock();
  }
  file_.Seek(SEEK_SET, 0);
  return true;
}

void ReportCacheFile::MergeFrom(LockFile* from) {
  const int64_t size = from->GetLength();
  from->Seek(SEEK_SET, 0);
  std::string record;
  while (ReadRecordFrom(from, size, &record))
    AppendRecord(record.data(), record.size());
}

bool ReportCacheFile::ReadRecord(std::string* record) {
  if (!file_.IsLocked())
    return false;
  const int64_t start = file_.Seek(SEEK_CUR, 0);
  if (start < 0)
    return false;
  const int64_t size = file_.GetLength();
  if (ReadRecordFrom(&file_, size, record))
    return true;
  record->clear();
  file_.Seek(SEEK_SET, start);
  // At a clean end |size| equals |start| and nothing is cut. With good records up to offset 23 in
  // a file of 36 bytes, the file shrinks to 23.
  if (size > start)
    file_.SetLength(start);
  return false;
}

bool ReportCacheFile::AppendRecord(const void* data, size_t length) {
  if (!file_.IsLocked() || length == 0 ||
      length > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  // Saved so that an append between two reads does not make the reader skip records.
  const int64_t position = file_.Seek(SEEK_CUR, 0);
  const int64_t size = file_.GetLength();
  const bool ok =
      file_.Seek(SEEK_END, 0) >= 0 && WriteRecordTo(&file_, data, length);
  if (!ok)
    file_.SetLength(size);
  file_.Seek(SEEK_SET, position);
  return ok;
}

base::FilePath ReportCacheFile::StagingPath() const {
  return base::FilePath(file_.path().value() + ".tmp");
}

bool ReportCacheFile::ReplaceRecords(
    const std::vector<std::pair<const void*, size_t>>& records) {
  if (!file_.IsLocked())
    return false;
  LockFile staged(StagingPath());
  bool ok = staged.IsLocked() && staged.SetLength(0);
  for (const auto& [data, length] : records) {
    if (!ok)
      break;
    if (!data || length == 0)
      continue;
    // One oversized record fails the whole replacement, whereas an empty one is merely skipped.
    ok = length <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) &&
         WriteRecordTo(&staged, data, length);
  }
  if (!ok || !file_.ReplaceWith(&staged)) {
    staged.DeleteAndUnlock();
    return false;
  }
  file_.Seek(SEEK_SET, 0);
  return true;
}

void ReportCacheFile::Clear() {
  if (!file_.IsLocked())
    return;
  file_.SetLength(0);
  file_.Seek(SEEK_SET, 0);
}

void ReportCacheFile::Close() {
  file_.Unlock();
}

}  // namespace nuvela
