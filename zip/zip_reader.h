// ZipReader walks the entries of a ZIP archive, given as a descriptor or as
// bytes in memory, and extracts the current entry through a WriterDelegate.
//
//   zip::ZipReader reader;
//   if (!reader.OpenFromString(archive_bytes))
//     return false;
//   while (const zip::ZipReader::Entry* entry = reader.Next()) {
//     if (entry->is_unsafe || entry->is_directory)
//       continue;
//     std::string contents;
//     if (!reader.ExtractCurrentEntryToString(1 << 20, &contents))
//       return false;  // too long, corrupt, or a bad CRC
//   }
//   return reader.ok();  // false: the walk itself met a corrupt archive
//
// Entry names are untrusted: Entry::path is always relative and holds no "."
// or ".." component ("../x" becomes "UP/x", "/etc/passwd" "ROOT/etc/passwd",
// control and reserved characters U+FFFD), so joining it to a directory stays
// inside that directory. Extraction streams 8192-byte blocks; only
// ExtractCurrentEntryToString() holds an entry in memory, bounded by its
// maximum. Failures are logged and reported by result; nothing throws.
//
// Threading: a reader and the delegates belong to one thread at a time;
// separate readers may run on separate threads.

#ifndef ZIP_ZIP_READER_H_
#define ZIP_ZIP_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <limits>
#include <string>
#include <string_view>

#include "base/callback.h"
#include "base/compiler_specific.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/strings/string16.h"
#include "base/time/time.h"

namespace zip {

// Receives the bytes of one extracted entry.
class WriterDelegate {
 public:
  virtual ~WriterDelegate() = default;

  // Called once before any byte; false aborts the extraction.
  virtual bool PrepareOutput() = 0;
  // Takes the next |num_bytes| bytes of the entry; false aborts.
  virtual bool WriteBytes(const char* data, int num_bytes) = 0;
  // The entry's modification time, after all bytes were written.
  virtual void SetTimeModified(const base::Time& time) = 0;
  // The entry's permission bits (0 to 0777), after all bytes were written.
  virtual void SetPosixFilePermissions(int mode) = 0;
  // The extraction failed after PrepareOutput() succeeded: undo the output.
  virtual void OnError() {}
};

// Writes an entry into a file open for writing at its current position.
class FileWriterDelegate : public WriterDelegate {
 public:
  // Writes into |file|, which the caller keeps and which must outlive this.
  explicit FileWriterDelegate(base::File* file);
  // Writes into |owned_file|.
  explicit FileWriterDelegate(base::File owned_file);
  FileWriterDelegate(const FileWriterDelegate&) = delete;
  FileWriterDelegate& operator=(const FileWriterDelegate&) = delete;
  ~FileWriterDelegate() override;

  // Fails for an invalid file; a non-empty file only gives a warning.
  bool PrepareOutput() override;
  bool WriteBytes(const char* data, int num_bytes) override;
  // Access time now, modification time |time|.
  void SetTimeModified(const base::Time& time) override;
  // Adds the execute bits of |mode| where the file already has the matching
  // read bit; never removes a permission.
  void SetPosixFilePermissions(int mode) override;
  // Truncates the file to length 0.
  void OnError() override;

  // Bytes written so far (0 after OnError()).
  int64_t file_length() const { return file_length_; }

 protected:
  base::File owned_file_;
  base::File* file_;
  int64_t file_length_ = 0;
};

// Writes an entry into a new file at a path, creating its parent directories.
// An existing file is never overwritten: PrepareOutput() fails on it.
class FilePathWriterDelegate : public FileWriterDelegate {
 public:
  explicit FilePathWriterDelegate(base::FilePath output_file_path);
  FilePathWriterDelegate(const FilePathWriterDelegate&) = delete;
  FilePathWriterDelegate& operator=(const FilePathWriterDelegate&) = delete;
  ~FilePathWriterDelegate() override;

  bool PrepareOutput() override;
  // Deletes the partially written file.
  void OnError() override;

 private:
  const base::FilePath output_file_path_;
};

// Appends an entry to a string the caller keeps.
class StringWriterDelegate : public WriterDelegate {
 public:
  explicit StringWriterDelegate(std::string* output);
  StringWriterDelegate(const StringWriterDelegate&) = delete;
  StringWriterDelegate& operator=(const StringWriterDelegate&) = delete;
  ~StringWriterDelegate() override;

  bool PrepareOutput() override;
  bool WriteBytes(const char* data, int num_bytes) override;
  void SetTimeModified(const base::Time& time) override;
  void SetPosixFilePermissions(int mode) override;

 private:
  std::string* const output_;
};

class ZipReader {
 public:
  // Bytes counted since the previous report; at most one report a second,
  // plus one at the end of every extraction. Runs on the extracting thread.
  using ProgressCallback = base::RepeatingCallback<void(int64_t)>;

  // An entry as described by the archive's central directory.
  struct Entry {
    // Sets |path|, |is_unsafe| and |is_directory| from the UTF-16 |name|.
    void SetPath(const base::String16& name);

    // The name exactly as stored (at most 65535 bytes).
    std::string stored_name;
    // Relative, normalised and safe to join to a directory (see above).
    base::FilePath path;
    // From the entry header; untrusted, and negative for a corrupt header.
    int64_t uncompressed_size = 0;
    // UTC; the Unix epoch when the stored date is not a valid date.
    base::Time last_modified;
    // The stored name ends with "/".
    bool is_directory = false;
    // The last component of the name was "." or "..", or the path is empty.
    bool is_unsafe = false;
    bool is_encrypted = false;
    bool uses_aes_encryption = false;
    // Permission bits 0 to 0777 from the external attributes.
    int posix_mode = 0;
    bool is_symbolic_link = false;
  };

  ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  // Closes the archive.
  ~ZipReader();

  // Opens the archive behind |fd|; the caller keeps |fd| (the reader works on
  // a duplicate).
  WARN_UNUSED_RESULT bool OpenFromPlatformFile(int fd);
  // Opens the archive in |data|, read in place: the bytes must outlive the
  // reader (or the next Close()). Empty bytes fail.
  WARN_UNUSED_RESULT bool OpenFromString(std::string_view data);

  // Name of the encoding of entry names, used only in messages ("UTF-8" when
  // empty): names are always read as UTF-8.
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  // Password of encrypted entries; given to minizip only for them.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // The next entry, or null at the end of the archive or on an error (ok()
  // tells which). The entry stays valid until the next call or Close().
  const Entry* Next();
  // False once the walk met an error, and while no archive is open.
  bool ok() const { return ok_; }

  // Extracts the current entry into |delegate|, at most |num_bytes_to_extract|
  // bytes. True when the whole entry was written, it held exactly the size
  // its header declares and its CRC matched; otherwise OnError() undoes the
  // output (a longer entry writes its first bytes first).
  WARN_UNUSED_RESULT bool ExtractCurrentEntry(
      WriterDelegate* delegate,
      uint64_t num_bytes_to_extract = std::numeric_limits<uint64_t>::max());
  // As above without a limit, reporting progress to |progress_callback|.
  WARN_UNUSED_RESULT bool ExtractCurrentEntry(
      WriterDelegate* delegate,
      const ProgressCallback& progress_callback);
  // Replaces |output| with the current entry. A directory, or a maximum of 0,
  // gives true and an empty string. Fails for an entry longer than
  // |max_read_bytes| (|output| then holds its first bytes) and for an entry
  // whose stored size is negative.
  WARN_UNUSED_RESULT bool ExtractCurrentEntryToString(uint64_t max_read_bytes,
                                                      std::string* output);

  // Closes the archive, when open, and resets the reader.
  void Close();

 private:
  bool OpenInternal(void* archive);
  bool OpenEmpty();
  bool OpenEntry();
  bool ExtractCurrentEntryImpl(WriterDelegate* delegate,
                               uint64_t num_bytes_to_extract,
                               const ProgressCallback* progress_callback);
  void ReportProgress(const ProgressCallback& callback, int64_t bytes);
  void Reset();

  std::string encoding_;
  std::string password_;
  void* archive_ = nullptr;
  int32_t num_entries_ = 0;
  int32_t next_index_ = 0;
  bool reached_end_ = true;
  bool ok_ = false;
  Entry entry_;
  base::TimeTicks next_progress_report_time_;
  const base::TimeDelta progress_period_;
  int64_t delta_bytes_read_ = 0;
};

// The name of a minizip result: 0 "UNZ_OK", -105 "UNZ_CRCERROR"; an unknown
// code "UNZ" and its value ("UNZ-106").
std::string UnzipErrorName(int error);

// Quotes |path| when informational lines may be logged, else "(redacted)":
// archive and destination paths in messages may name user content.
std::string Redact(const base::FilePath& path);

}  // namespace zip

#endif  // ZIP_ZIP_READER_H_
