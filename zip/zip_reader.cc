/*
 * Walks the entries of a ZIP archive through minizip and streams the current one into a delegate
 * that writes to a file or a string. Opening resets the reader and hands it a minizip handle;
 * Next() then moves that handle and refills the single entry_, which the extraction methods read
 * for size, password use, permissions and time. Extraction therefore acts on whatever Next() last
 * reached, and fails before the first call. A delegate sees PrepareOutput(), then the blocks, then
 * either the metadata calls or OnError(), decided only after minizip has closed the entry and
 * compared its CRC.
 */
#include "zip/zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversions.h"
#include "nuvela_base/logger/logging.h"
#include "zip/zip_internal.h"

namespace zip {

namespace {

// Extraction streams entries through a buffer of this size.
constexpr int kZipBufSize = 8192;

// Longest stored name; the name field of an entry header is 16 bits wide.
constexpr size_t kMaxStoredNameLength = 65535;

// Entry sizes come from the archive, so a header claiming gigabytes must not
// reserve them up front; the string still grows past this when the data is
// really there.
constexpr uint64_t kMaxStringReservation = 8 << 20;

// External attributes: permission bits, and the file type in the top nibble
// of the upper half (S_IFLNK >> 12 for a symbolic link).
constexpr uint32_t kPermissionMask = 0x1ff;
constexpr uint32_t kSymbolicLinkType = 0xa;

// Compression method of WinZip AES encryption.
constexpr uLong kAesMethod = 99;

// The class keeps the handle as void*, so its declaration needs no minizip type; calls into
// minizip go through this cast.
unzFile ArchiveOf(void* archive) {
  return static_cast<unzFile>(archive);
}

// Whether |c| may not appear in a path component that came from an archive:
// control characters and the characters some file systems reserve.
bool IsForbiddenNameChar(base::char16 c) {
  // The test is per UTF-16 unit. Surrogate halves lie far above these values, so characters
  // outside the basic plane pass through intact.
  if (c < 0x20)
    return true;
  switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Unknown codes get no separator of their own because the minus sign serves as one: zlib's -3
// reads "UNZ-3".
std::string UnzipErrorName(int error) {
  switch (error) {
    case UNZ_OK:
      return "UNZ_OK";
    case UNZ_ERRNO:
      return "UNZ_ERRNO";
    case UNZ_END_OF_LIST_OF_FILE:
      return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_PARAMERROR:
      return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE:
      return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR:
      return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR:
      return "UNZ_CRCERROR";
    default:
      return base::StringPrintf("UNZ%d", error);
  }
}

// Returns a new string, so callers use c_str() only within the logging call itself, while the
// temporary is still alive.
std::string Redact(const base::FilePath& path) {
  if (!base::ShouldCreateLogMessage(base::LOG_INFO))
    return "(redacted)";
  return "'" + path.value() + "'";
}

// ZipReader::Entry ----------------------------------------------------------

void ZipReader::Entry::SetPath(const base::String16& name) {
  // Starts as unsafe so that a name without components stays so; each component then overwrites
  // the flag, leaving the last one to decide. "a//b/../c" becomes "a/b/UP/c" and is not unsafe,
  // while "a/.." becomes "a/UP" and is.
  is_unsafe = true;
  is_directory = !name.empty() && name.back() == u'/';

  base::String16 result;
  size_t pos = 0;
  // A leading slash turns into a real first component, which keeps the result relative. The name
  // "/" alone ends as "ROOT/".
  if (!name.empty() && name.front() == u'/') {
    result = u"ROOT";
    is_unsafe = false;
  }
  while (pos < name.size()) {
    // Runs of slashes are skipped here, so an empty component never reaches the output.
    if (name[pos] == u'/') {
      ++pos;
      continue;
    }
    size_t end = name.find(u'/', pos);
    if (end == base::String16::npos)
      end = name.size();
    const base::String16 component = name.substr(pos, end - pos);
    pos = end;

    if (!result.empty())
      result.push_back(u'/');
    if (component == u".") {
      result.append(u"DOT");
      is_unsafe = true;
    } else if (component == u"..") {
      result.append(u"UP");
      is_unsafe = true;
    } else {
      // Only "/" separates components, so "C:\a" is one component whose colon and backslash are
      // both replaced. Different names can end up equal: "a:b" and "a?b" give the same path, and
      // FilePathWriterDelegate then refuses the second.
      for (base::char16 c : component)
        result.push_back(IsForbiddenNameChar(c) ? u'\ufffd' : c);
      is_unsafe = false;
    }
  }
  // The loop drops trailing slashes, so the directory mark has to be put back after it.
  if (is_directory && !result.empty()) {
    result.push_back(u'/');
    is_unsafe = false;
  }
  path = base::FilePath::FromUTF16(result);
}

// ZipReader -----------------------------------------------------------------

ZipReader::ZipReader()
    : next_progress_report_time_(base::TimeTicks::Now()),
      progress_period_(base::TimeDelta::FromSeconds(1)) {}

ZipReader::~ZipReader() {
  Close();
}

// The emptiness check runs only after minizip has refused the file, to tell a valid archive
// without entries from a broken one. On failure the reader stays reset, with ok() false.
bool ZipReader::OpenFromPlatformFile(int fd) {
  Close();
  unzFile archive = internal::OpenFdForUnzipping(fd);
  if (!archive && internal::IsEmptyArchiveFile(fd))
    return OpenEmpty();
  if (!archive) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Cannot open ZIP from file handle %d", fd);
    return false;
  }
  return OpenInternal(archive);
}

bool ZipReader::OpenFromString(std::string_view data) {
  Close();
  unzFile archive = internal::OpenMemoryForUnzipping(data);
  if (!archive && internal::IsEmptyArchive(data))
    return OpenEmpty();
  if (!archive)
    return false;
  return OpenInternal(archive);
}

// Takes over |archive|. It is stored before anything can fail, so that the Close() on the error
// path releases it.
bool ZipReader::OpenInternal(void* archive) {
  archive_ = archive;
  unz_global_info64 info = {};
  const int result = unzGetGlobalInfo64(ArchiveOf(archive_), &info);
  if (result != UNZ_OK) {
    nuvela::LogPrint(2, __FILE__, __LINE__, "Cannot get ZIP info: %s",
                     UnzipErrorName(result).c_str());
    Close();
    return false;
  }
  // The count only decides whether the walk has anything to start on; Next() relies on minizip to
  // report the end. Clamping it to INT32_MAX therefore cuts no entries off.
  num_entries_ =
      static_cast<int32_t>(std::min<ZPOS64_T>(info.number_entry, INT32_MAX));
  reached_end_ = num_entries_ < 1;
  ok_ = true;
  return true;
}

bool ZipReader::OpenEmpty() {
  // minizip finds no end record at offset 0, so it cannot open an archive
  // without entries; such an archive is valid and simply has nothing in it.
  reached_end_ = true;
  // archive_ stays null here: Next() returns null with ok() true, extraction is refused, and
  // Close() has no handle to release.
  ok_ = true;
  return true;
}

const ZipReader::Entry* ZipReader::Next() {
  if (reached_end_)
    return nullptr;
  // Opening leaves minizip on the first entry, so the first call must not advance or that entry
  // would be skipped. next_index_ is one past the current entry, and 0 means there is none yet.
  if (next_index_ >= 1) {
    const int result = unzGoToNextFile(ArchiveOf(archive_));
    if (result != UNZ_OK) {
      reached_end_ = true;
      if (result != UNZ_END_OF_LIST_OF_FILE) {
        nuvela::LogPrint(2, __FILE__, __LINE__,
                         "Cannot go to next entry in ZIP: %s",
                         UnzipErrorName(result).c_str());
        ok_ = false;
      }
      return nullptr;
    }
  }
  ++next_index_;
  // An unreadable entry ends the walk instead of being skipped. reached_end_ makes later calls
  // return null, and ok_ stays false until the reader is opened again.
  if (!OpenEntry()) {
    reached_end_ = true;
    ok_ = false;
    return nullptr;
  }
  return &entry_;
}

bool ZipReader::OpenEntry() {
  // Clears the previous entry first, so a field that is not reached on a failure holds its default
  // and not a stale value.
  entry_ = Entry();
  unz_file_info64 info = {};
  // 64 KiB is taken from the heap, not the stack. The array starts zeroed, and the extra byte
  // keeps a terminator behind a name of full length.
  auto name = std::make_unique<char[]>(kMaxStoredNameLength + 1);
  const int result =
      unzGetCurrentFileInfo64(ArchiveOf(archive_), &info, name.get(),
                              kMaxStoredNameLength, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) {
    nuvela::LogPrint(2, __FILE__, __LINE__, "Cannot get entry from ZIP: %s",
                     UnzipErrorName(result).c_str());
    return false;
  }
  // The length comes from the header and not from a terminator, so a name with an embedded NUL is
  // kept whole; SetPath() later turns that NUL into U+FFFD.
  entry_.stored_name.assign(
      name.get(), std::min<size_t>(info.size_filename, kMaxStoredNameLength));

  base::String16 name16;
  base::Utf8ToUtf16(entry_.stored_name.data(), entry_.stored_name.size(),
                    &name16);
  // An empty stored name fails here too, which ends the walk with ok() false.
  if (name16.empty()) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Cannot convert path from encoding %s",
                     encoding_.empty() ? "UTF-8" : encoding_.c_str());
    return false;
  }
  entry_.SetPath(name16);

  // A declared size of 2^63 or more turns negative in this cast; the extraction methods test for
  // that before they use the size as unsigned.
  entry_.uncompressed_size = static_cast<int64_t>(info.uncompressed_size);
  entry_.is_encrypted = (info.flag & 1) != 0;
  entry_.uses_aes_encryption =
      entry_.is_encrypted && info.compression_method == kAesMethod;

  // DOS dates cover 1980 to 2107 and may hold impossible fields (month 15,
  // second 62); those fail the conversion and fall back to the epoch.
  base::Time::Exploded exploded = {};
  // The clamps keep the casts in range while leaving bad values bad. minizip counts months from 0,
  // so a stored month of 0 wraps to 4294967295, is clamped to 99 and becomes 100, which the
  // conversion rejects.
  exploded.year =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_year, 9999));
  exploded.month =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_mon, 99)) + 1;
  exploded.day_of_month =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_mday, 99));
  exploded.hour =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_hour, 99));
  exploded.minute =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_min, 99));
  exploded.second =
      static_cast<int32_t>(std::min<uInt>(info.tmu_date.tm_sec, 99));
  if (!base::Time::FromExploded(/*is_local=*/false, exploded,
                                &entry_.last_modified)) {
    entry_.last_modified = base::Time::UnixEpoch();
  }

  // For 0x81ED0000 the upper half is 0x81ED; masked with 0x1ff it gives 0x1ED, which is 0755, and
  // the set-user-ID, set-group-ID and sticky bits drop out. A top nibble of 8 is not a link. Links
  // are only flagged: extraction writes their data as ordinary bytes.
  const uint32_t attributes = static_cast<uint32_t>(info.external_fa);
  entry_.posix_mode = static_cast<int>((attributes >> 16) & kPermissionMask);
  entry_.is_symbolic_link = (attributes >> 28) == kSymbolicLinkType;
  return true;
}

bool ZipReader::ExtractCurrentEntry(WriterDelegate* delegate,
                                    uint64_t num_bytes_to_extract) {
  return ExtractCurrentEntryImpl(delegate, num_bytes_to_extract, nullptr);
}

bool ZipReader::ExtractCurrentEntry(WriterDelegate* delegate,
                                    const ProgressCallback& progress_callback) {
  // The largest limit means the loop ends by reaching the end of the data or by an error, not by
  // running out of capacity.
  return ExtractCurrentEntryImpl(delegate, std::numeric_limits<uint64_t>::max(),
                                 &progress_callback);
}

bool ZipReader::ExtractCurrentEntryImpl(
    WriterDelegate* delegate,
    uint64_t num_bytes_to_extract,
    const ProgressCallback* progress_callback) {
  unzFile archive = ArchiveOf(archive_);
  // Covers a closed reader, an archive without entries, and a call before the first Next().
  if (!archive || next_index_ < 1)
    return false;
  // Unencrypted entries open without the password: minizip would otherwise
  // try to decrypt them.
  const int open_result = unzOpenCurrentFilePassword(
      archive, entry_.is_encrypted ? password_.c_str() : nullptr);
  if (open_result != UNZ_OK) {
    nuvela::LogPrint(2, __FILE__, __LINE__, "Cannot open file %s from ZIP: %s",
                     Redact(entry_.path).c_str(),
                     UnzipErrorName(open_result).c_str());
    return false;
  }
  // The entry is already open in minizip and must be closed on this path. OnError() is not called,
  // since a delegate that failed to prepare has nothing to undo.
  if (!delegate->PrepareOutput()) {
    unzCloseCurrentFile(archive);
    return false;
  }

  uint64_t remaining_capacity = num_bytes_to_extract;
  // Everything the entry yielded, written or not. minizip ends an entry at
  // the end of its data, and checks the CRC only when that end came at the
  // declared size, so a header claiming more than its data would otherwise
  // pass unchecked.
  uint64_t total_read = 0;
  // Set only when minizip reports the end of the data. A read error, a refused write or a used-up
  // limit leaves it false and leads to OnError() below.
  bool entire_file_extracted = false;
  char buf[kZipBufSize];
  // With a limit of 0 the loop never runs, so the result is false even for an empty entry.
  while (remaining_capacity > 0) {
    const int num_bytes_read = unzReadCurrentFile(archive, buf, kZipBufSize);
    if (num_bytes_read == 0) {
      entire_file_extracted = true;
      break;
    }
    if (num_bytes_read < 0) {
      nuvela::LogPrint(2, __FILE__, __LINE__,
                       "Cannot read file %s from ZIP: %d",
                       Redact(entry_.path).c_str(), num_bytes_read);
      break;
    }
    // Bytes are counted when read, before the limit is applied or the write succeeds. The next
    // report time is kept across entries, so many small files share the one report a second.
    if (progress_callback) {
      delta_bytes_read_ += num_bytes_read;
      const base::TimeTicks now = base::TimeTicks::Now();
      if (now >= next_progress_report_time_) {
        next_progress_report_time_ = now + progress_period_;
        progress_callback->Run(delta_bytes_read_);
        delta_bytes_read_ = 0;
      }
    }

    const uint64_t read = static_cast<uint64_t>(num_bytes_read);
    total_read += read;
    // The value is at most one block, so it fits an int. With a limit of 4096 and an entry of
    // 10000 bytes, 8192 are read, 4096 written, and the loop ends with the entry incomplete.
    const int num_bytes_to_write =
        static_cast<int>(std::min(remaining_capacity, read));
    if (!delegate->WriteBytes(buf, num_bytes_to_write))
      break;

    if (remaining_capacity == read) {
      // The limit is used up exactly: the entry is whole only when nothing
      // follows.
      const int probe = unzReadCurrentFile(archive, buf, 1);
      entire_file_extracted = probe == 0;
      if (probe < 0) {
        nuvela::LogPrint(2, __FILE__, __LINE__,
                         "Cannot read file %s from ZIP: %d",
                         Redact(entry_.path).c_str(), probe);
      }
    }
    remaining_capacity -= static_cast<uint64_t>(num_bytes_to_write);
  }

  bool success;
  // Closing checks the CRC once the declared size was read.
  const int close_result = unzCloseCurrentFile(archive);
  // The delegate learns the outcome only after the close, because a CRC mismatch appears in its
  // result. An entry abandoned early normally closes with UNZ_OK and is caught by the last branch.
  if (close_result != UNZ_OK) {
    nuvela::LogPrint(
        2, __FILE__, __LINE__, "Cannot extract file %s from ZIP: %s",
        Redact(entry_.path).c_str(), UnzipErrorName(close_result).c_str());
    delegate->OnError();
    success = false;
  } else if (entire_file_extracted &&
             (entry_.uncompressed_size < 0 ||
              total_read != static_cast<uint64_t>(entry_.uncompressed_size))) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Cannot extract file %s from ZIP: %llu bytes where the "
                     "header declares %lld",
                     Redact(entry_.path).c_str(),
                     static_cast<unsigned long long>(total_read),
                     static_cast<long long>(entry_.uncompressed_size));
    delegate->OnError();
    success = false;
  } else if (entire_file_extracted) {
    delegate->SetPosixFilePermissions(entry_.posix_mode);
    // The epoch stands for a stored date that was not valid, so the output keeps the time it got
    // from being written.
    if (entry_.last_modified != base::Time::UnixEpoch())
      delegate->SetTimeModified(entry_.last_modified);
    success = true;
  } else {
    delegate->OnError();
    success = false;
  }

  // Reports the remainder since the last report, possibly 0, and on failure as well, so the
  // reported amounts add up to all bytes counted.
  if (progress_callback) {
    progress_callback->Run(delta_bytes_read_);
    delta_bytes_read_ = 0;
  }
  return success;
}

bool ZipReader::ExtractCurrentEntryToString(uint64_t max_read_bytes,
                                            std::string* output) {
  output->clear();
  // Answers without touching the archive, so neither the data nor the CRC of such an entry is
  // checked.
  if (max_read_bytes == 0 || entry_.is_directory)
    return true;
  if (entry_.uncompressed_size < 0) {
    nuvela::LogPrint(2, __FILE__, __LINE__, "Invalid size of ZIP entry %s",
                     Redact(entry_.path).c_str());
    return false;
  }
  // The smallest of the three wins: a declared 100 MiB with a maximum of 1 MiB reserves 1 MiB, and
  // with a maximum of 50 MiB it reserves 8 MiB.
  output->reserve(static_cast<size_t>(
      std::min({static_cast<uint64_t>(entry_.uncompressed_size), max_read_bytes,
                kMaxStringReservation})));
  // This delegate keeps the default OnError(), so after a failure, a CRC mismatch included,
  // |output| still holds what was written. Callers must go by the result.
  StringWriterDelegate writer(output);
  return ExtractCurrentEntry(&writer, max_read_bytes);
}

// May be called repeatedly: Reset() clears the handle, so it is closed once. An error from minizip
// is only logged, and the handle is dropped regardless.
void ZipReader::Close() {
  if (archive_) {
    const int result = unzClose(ArchiveOf(archive_));
    if (result != UNZ_OK) {
      nuvela::LogPrint(2, __FILE__, __LINE__,
                       "Error while closing ZIP archive: %s",
                       UnzipErrorName(result).c_str());
    }
  }
  Reset();
}

// The encoding, the password and the progress timer survive, so a password set before opening
// still applies afterwards. reached_end_ is true so that Next() returns null while nothing is
// open.
void ZipReader::Reset() {
  archive_ = nullptr;
  num_entries_ = 0;
  next_index_ = 0;
  reached_end_ = true;
  ok_ = false;
  delta_bytes_read_ = 0;
  entry_ = Entry();
}

// FileWriterDelegate --------------------------------------------------------

FileWriterDelegate::FileWriterDelegate(base::File* file) : file_(file) {}

// file_ points into this same object, so a copied or moved delegate would write through the old
// object's file; the deleted copy operations prevent that.
FileWriterDelegate::FileWriterDelegate(base::File owned_file)
    : owned_file_(std::move(owned_file)), file_(&owned_file_) {}

FileWriterDelegate::~FileWriterDelegate() = default;

bool FileWriterDelegate::PrepareOutput() {
  if (!file_->IsValid()) {
    nuvela::LogPrint(2, __FILE__, __LINE__, "File is not valid");
    return false;
  }
  const int64_t length = file_->GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file handle "
                << file_->GetPlatformFile();
    return false;
  }
  // Only a warning: writing goes on from the current position, and bytes already in the file are
  // not counted in file_length_.
  if (length > 0) {
    nuvela::LogPrint(1, __FILE__, __LINE__,
                     "File handle %d is not empty: Its length is %lld bytes",
                     file_->GetPlatformFile(), static_cast<long long>(length));
  }
  return true;
}

bool FileWriterDelegate::WriteBytes(const char* data, int num_bytes) {
  // A negative result must not reduce the count, hence the test. A short write is counted but
  // still reported as a failure, which makes the extraction undo the output.
  const int written = file_->WriteAtCurrentPos(data, num_bytes);
  if (written > 0)
    file_length_ += written;
  return written == num_bytes;
}

void FileWriterDelegate::SetTimeModified(const base::Time& time) {
  file_->SetTimes(base::Time::Now(), time);
}

void FileWriterDelegate::SetPosixFilePermissions(int mode) {
  struct stat info;
  if (fstat(file_->GetPlatformFile(), &info) != 0)
    return;
  // Only execute bits travel from the archive, and only where the file is
  // readable already: an archive never widens or narrows who may read or
  // write the file.
  const mode_t current = info.st_mode & 07777;
  // With a file at 0640 and an entry mode of 0755, owner and group gain execute because they can
  // read, others do not, and the file ends at 0750. Failures of fstat() or fchmod() are ignored
  // and do not fail the extraction.
  mode_t wanted = current;
  static constexpr mode_t kExecuteBits[] = {S_IXUSR, S_IXGRP, S_IXOTH};
  static constexpr mode_t kReadBits[] = {S_IRUSR, S_IRGRP, S_IROTH};
  for (size_t i = 0; i < 3; ++i) {
    if ((static_cast<mode_t>(mode) & kExecuteBits[i]) &&
        (current & kReadBits[i])) {
      wanted |= kExecuteBits[i];
    }
  }
  if (wanted != current)
    fchmod(file_->GetPlatformFile(), wanted);
}

// Truncation covers the whole file, so content that was there before the extraction is lost too.
void FileWriterDelegate::OnError() {
  file_length_ = 0;
  file_->SetLength(0);
}

// FilePathWriterDelegate ----------------------------------------------------

FilePathWriterDelegate::FilePathWriterDelegate(base::FilePath output_file_path)
    : FileWriterDelegate(base::File()),
      output_file_path_(std::move(output_file_path)) {}

FilePathWriterDelegate::~FilePathWriterDelegate() = default;

// The base class starts with an invalid file that is opened only here; file_ already points at
// owned_file_, so the inherited write methods then work on it. Because a failure here brings no
// OnError(), an existing file at this path is not deleted. Directories created on the way remain.
bool FilePathWriterDelegate::PrepareOutput() {
  const base::FilePath directory = output_file_path_.DirName();
  if (!base::CreateDirectoryWithParents(directory)) {
    PLOG(ERROR) << "Cannot create directory " << Redact(directory);
    return false;
  }
  // kCreateNew: an existing file, or a link in its place, is never written.
  owned_file_.Initialize(output_file_path_,
                         base::File::kCreateNew | base::File::kWrite);
  if (!owned_file_.IsValid()) {
    PLOG(ERROR) << "Cannot create file " << Redact(output_file_path_) << ": "
                << base::File::ErrorToString(owned_file_.error_details());
    return false;
  }
  const int64_t length = owned_file_.GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file " << Redact(output_file_path_);
    return false;
  }
  // Stricter than the base class, which only warns about a file that already has content.
  if (length > 0) {
    nuvela::LogPrint(
        2, __FILE__, __LINE__, "File %s is not empty: Its length is %lld bytes",
        Redact(output_file_path_).c_str(), static_cast<long long>(length));
    return false;
  }
  return true;
}

void FilePathWriterDelegate::OnError() {
  // Truncating through the still open file comes first, so that if the delete fails an empty file
  // is left and not partial data. The file is closed before its path is deleted.
  FileWriterDelegate::OnError();
  owned_file_.Close();
  if (!base::DeleteFile(output_file_path_, /*recursive=*/false)) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Cannot delete partially extracted file %s",
                     Redact(output_file_path_).c_str());
  }
}

// StringWriterDelegate ------------------------------------------------------

StringWriterDelegate::StringWriterDelegate(std::string* output)
    : output_(output) {}

StringWriterDelegate::~StringWriterDelegate() = default;

// Does not clear the string: bytes are appended to whatever it holds, so a caller wanting only the
// entry must clear it first.
bool StringWriterDelegate::PrepareOutput() {
  return true;
}

// Sets no bound of its own; the limit passed to ExtractCurrentEntry() is what stops the string
// from growing.
bool StringWriterDelegate::WriteBytes(const char* data, int num_bytes) {
  output_->append(data, static_cast<size_t>(num_bytes));
  return true;
}

// A string has no time or permissions, but the interface requires both methods.
void StringWriterDelegate::SetTimeModified(const base::Time&) {}

void StringWriterDelegate::SetPosixFilePermissions(int) {}

}  // namespace zip
