/*
 * Exercises ZipReader and its writer delegates on archives that are built in memory, and in places
 * damaged. A reader test makes the bytes with ZipArchiveBuilder, opens them, calls Next() to
 * select an entry and then extracts that entry to a string or to a delegate. The reader holds the
 * current entry as state, so extraction needs a prior Next(), and the same entry can be extracted
 * again. RecordingDelegate shows which way an extraction ended: mode and time follow success,
 * OnError() follows a failure after output was prepared. The later fixture checks the file-backed
 * delegates against real files.
 */
#include "zip/zip_reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "zip/test/scoped_log_capture.h"
#include "zip/test/zip_archive_builder.h"

namespace zip {
namespace {

using test::ZipArchiveBuilder;

// Passed as the limit when a test wants the entry whole; as the largest uint64_t it cannot be
// exceeded by an entry's size.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Info-ZIP's unzip, an independent judge of archives (Debian's "unzip").
constexpr char kInfoZipUnzip[] = "/usr/bin/unzip";

// Records every call; can be told to refuse output or writes.
class RecordingDelegate : public WriterDelegate {
 public:
  // A false result has to end the extraction before a single write; the refusal test checks this
  // through write_calls.
  bool PrepareOutput() override {
    ++prepare_calls;
    return prepare_result;
  }
  bool WriteBytes(const char* data, int num_bytes) override {
    // The block is kept before the verdict is given, so `bytes` also holds a block that was
    // refused.
    bytes.append(data, static_cast<size_t>(num_bytes));
    ++write_calls;
    // The counter already includes this call: with writes_allowed at 1 the first write gives 1 <=
    // 1 and passes, the second gives 2 <= 1 and is refused.
    return write_calls <= writes_allowed;
  }
  void SetTimeModified(const base::Time& time) override {
    modified = time;
    ++time_calls;
  }
  void SetPosixFilePermissions(int mode) override {
    posix_mode = mode;
    ++mode_calls;
  }
  void OnError() override { ++error_calls; }

  bool prepare_result = true;
  int writes_allowed = std::numeric_limits<int>::max();
  int prepare_calls = 0;
  int write_calls = 0;
  int time_calls = 0;
  int mode_calls = 0;
  int error_calls = 0;
  // Stays -1 until a mode arrives, a value that no permission set such as 0640 can equal.
  int posix_mode = -1;
  base::Time modified;
  // Grows in call order and is not cleared, so a test that compares output takes a fresh delegate
  // for that extraction.
  std::string bytes;
};

std::string Utf8Path(const base::FilePath& path) {
  return path.value();
}

// Entry names --------------------------------------------------------------

TEST(ZipReaderEntryTest, SetPathNormalisesUntrustedNames) {
  // UTF-8 form of U+FFFD, the replacement character. It is a separate string joined with + because
  // a hex escape takes in the hex digits that follow it: "\xBD" written directly before "b" would
  // read as one longer escape.
  const std::string kFffd = "\xEF\xBF\xBD";
  // The rows pin the rules: '/' alone separates components, empty components vanish, a leading '/'
  // becomes ROOT, ".." becomes UP and "." becomes DOT. Backslash, colon and control characters
  // turn into U+FFFD inside their component. is_unsafe is expected just where the name ends in a
  // bare "." or "..": "a/.." gives "a/UP" and true, while "../x" gives "UP/x" and false. A
  // trailing slash makes a directory, as in "./". The NUL row passes its length, 3, since the
  // string would otherwise end at the NUL.
  struct Case {
    std::u16string name;
    std::string path;
    bool is_unsafe;
    bool is_directory;
  } kCases[] = {
      {u"a/b.txt", "a/b.txt", false, false},
      {u"/etc/passwd", "ROOT/etc/passwd", false, false},
      {u"../x", "UP/x", false, false},
      {u"../evil.txt", "UP/evil.txt", false, false},
      {u"a/..", "a/UP", true, false},
      {u"..", "UP", true, false},
      {u".", "DOT", true, false},
      {u"./", "DOT/", false, true},
      {u"a/./b", "a/DOT/b", false, false},
      {u"a/../../b", "a/UP/UP/b", false, false},
      {u"a//b", "a/b", false, false},
      {u"/", "ROOT/", false, true},
      {u"//", "ROOT/", false, true},
      {u"a/b/", "a/b/", false, true},
      {u"a:b", "a" + kFffd + "b", false, false},
      {u"a\\..\\b", "a" + kFffd + ".." + kFffd + "b", false, false},
      {u"<>|?*\"", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd, false, false},
      {std::u16string(u"a\0b", 3), "a" + kFffd + "b", false, false},
      {u"tab\there\x1f", "tab" + kFffd + "here" + kFffd, false, false},
      {u"\u00e9t\u00e9/\u4e2d.txt", "\xC3\xA9t\xC3\xA9/\xE4\xB8\xAD.txt", false,
       false},
      {u"...", "...", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ZipReader::Entry entry;
    entry.SetPath(c.name);
    EXPECT_EQ(c.path, Utf8Path(entry.path));
    EXPECT_EQ(c.is_unsafe, entry.is_unsafe);
    EXPECT_EQ(c.is_directory, entry.is_directory);
    // Whatever the name, the path stays relative and never climbs.
    EXPECT_FALSE(entry.path.IsAbsolute());
    // Whole components are compared, not substrings: the backslash row keeps its two dots inside
    // one longer component, where they have no meaning to the file system.
    for (const std::string& component : entry.path.GetComponents()) {
      EXPECT_NE("..", component);
      EXPECT_NE(".", component);
    }
  }
}

TEST(ZipReaderTest, UnzipErrorNames) {
  // Known codes give their symbolic name; others give "UNZ" followed by the signed number, so 7
  // gives "UNZ7" and -106 gives "UNZ-106". -101 lies between two known codes and would expose a
  // lookup that treats them as a range.
  struct Case {
    int code;
    const char* name;
  } kCases[] = {
      {0, "UNZ_OK"},
      {-1, "UNZ_ERRNO"},
      {-100, "UNZ_END_OF_LIST_OF_FILE"},
      {-102, "UNZ_PARAMERROR"},
      {-103, "UNZ_BADZIPFILE"},
      {-104, "UNZ_INTERNALERROR"},
      {-105, "UNZ_CRCERROR"},
      {-106, "UNZ-106"},
      {-101, "UNZ-101"},
      {7, "UNZ7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.name, UnzipErrorName(c.code));
  }
}

// Opening and walking ------------------------------------------------------

TEST(ZipReaderTest, EmptyBytesFailWithoutAMessage) {
  test::ScopedLogCapture log;
  ZipReader reader;
  // Zero bytes are refused at opening. Next() must still be callable on such a reader and return
  // null, and the refusal leaves the log empty, unlike the bad descriptor case further down.
  EXPECT_FALSE(reader.OpenFromString(std::string_view()));
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(nullptr, reader.Next());
  EXPECT_EQ("", log.Text());
}

TEST(ZipReaderTest, ArchiveWithoutEntriesOpensAtItsEnd) {
  ZipArchiveBuilder builder;
  const std::string archive = builder.Finish();
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  EXPECT_TRUE(reader.ok());
  // A null from Next() means either the end or an error. ok() tells the two apart, so it is asked
  // again after the walk.
  EXPECT_EQ(nullptr, reader.Next());
  EXPECT_TRUE(reader.ok());
}

TEST(ZipReaderTest, WalksEntriesWithTheirAttributes) {
  ZipArchiveBuilder builder;
  ZipArchiveBuilder::EntryOptions executable;
  executable.external_attributes = test::RegularFileAttributes(0755);
  executable.year = 2021;
  // The builder counts months from zero: 0 is January and comes back as 1 in exploded.month below.
  executable.month = 0;
  executable.day = 31;
  executable.hour = 23;
  executable.minute = 59;
  // Even on purpose: the DOS time field in a ZIP header counts in steps of two seconds, so 59
  // could not come back unchanged.
  executable.second = 58;
  builder.AddFile("bin/run.sh", "#!/bin/sh\n", executable);
  builder.AddDirectory("data/");
  builder.AddSymbolicLink("latest", "bin/run.sh");
  ZipArchiveBuilder::EntryOptions bad_date;
  bad_date.month = 14;  // stored as month 15: no such date
  builder.AddFile("odd-date.txt", "x", bad_date);
  const std::string contents = test::MakeContents(30000, 1);
  builder.AddFile("data/big.txt", contents);
  const std::string archive = builder.Finish();

  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));

  const ZipReader::Entry* entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ("bin/run.sh", entry->stored_name);
  EXPECT_EQ("bin/run.sh", entry->path.value());
  EXPECT_EQ(10, entry->uncompressed_size);
  EXPECT_EQ(0755, entry->posix_mode);
  EXPECT_FALSE(entry->is_directory);
  EXPECT_FALSE(entry->is_symbolic_link);
  EXPECT_FALSE(entry->is_encrypted);
  base::Time::Exploded exploded;
  // The stored date and time carry no zone and are expected back unshifted in UTC, which keeps the
  // result independent of the machine's own zone.
  entry->last_modified.UtcExplode(&exploded);
  EXPECT_EQ(2021, exploded.year);
  EXPECT_EQ(1, exploded.month);
  EXPECT_EQ(31, exploded.day_of_month);
  EXPECT_EQ(23, exploded.hour);
  EXPECT_EQ(59, exploded.minute);
  EXPECT_EQ(58, exploded.second);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ("data/", entry->path.value());
  EXPECT_TRUE(entry->is_directory);
  EXPECT_FALSE(entry->is_unsafe);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_symbolic_link);
  std::string target;
  // A symbolic link's target is stored as the entry's data, so it is read like a small file.
  EXPECT_TRUE(reader.ExtractCurrentEntryToString(100, &target));
  EXPECT_EQ("bin/run.sh", target);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  // An impossible date does not fail the entry; its time falls back to the Unix epoch.
  EXPECT_EQ(base::Time::UnixEpoch(), entry->last_modified);

  entry = reader.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(30000, entry->uncompressed_size);
  std::string read;
  EXPECT_TRUE(reader.ExtractCurrentEntryToString(kNoLimit, &read));
  EXPECT_EQ(contents, read);

  EXPECT_EQ(nullptr, reader.Next());
  EXPECT_TRUE(reader.ok());
  // The end is sticky.
  EXPECT_EQ(nullptr, reader.Next());
  EXPECT_TRUE(reader.ok());
}

TEST(ZipReaderTest, EmptyNameEndsTheWalkWithAnError) {
  ZipArchiveBuilder builder;
  builder.AddFile("", "x");
  builder.AddFile("after.txt", "y");
  const std::string archive = builder.Finish();
  test::ScopedLogCapture log;
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  // The nameless entry stops the walk for good: "after.txt" is not reached, and a second Next()
  // returns null too. Opening succeeds all the same, so a caller that ignores ok() would take this
  // for an empty archive.
  EXPECT_EQ(nullptr, reader.Next());
  EXPECT_FALSE(reader.ok());
  EXPECT_TRUE(log.Contains("Cannot convert path from encoding UTF-8"));
  EXPECT_EQ(nullptr, reader.Next());
}

TEST(ZipReaderTest, OpensFromADescriptorTheCallerKeeps) {
  base::ScopedTempDir temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  const base::FilePath path = temp_dir.GetPath().Append("a.zip");
  ZipArchiveBuilder builder;
  builder.AddFile("x.txt", "hello");
  test::WriteArchive(&builder, path);

  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  ASSERT_TRUE(file.IsValid());
  {
    // The inner scope destroys the reader before the descriptor is probed. fcntl(F_GETFD) returns
    // -1 on a closed descriptor, so a reader that closed the caller's own would show up there.
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromPlatformFile(file.GetPlatformFile()));
    ASSERT_TRUE(reader.Next());
    std::string contents;
    EXPECT_TRUE(reader.ExtractCurrentEntryToString(100, &contents));
    EXPECT_EQ("hello", contents);
  }
  // The reader closed its duplicate only.
  EXPECT_NE(-1, fcntl(file.GetPlatformFile(), F_GETFD));

  test::ScopedLogCapture log;
  ZipReader reader;
  EXPECT_FALSE(reader.OpenFromPlatformFile(-1));
  EXPECT_TRUE(log.Contains("Cannot open ZIP from file handle -1"));
}

// Extraction ---------------------------------------------------------------

TEST(ZipReaderTest, ExtractionLimitsTable) {
  const std::string contents = test::MakeContents(20000, 2);
  // A limit equal to the size succeeds; a smaller one fails after exactly that many bytes were
  // delivered. The cut falls on the byte and not on a block boundary: limit 19999 leaves 19999
  // bytes with the delegate, and limit 1 leaves a single byte.
  struct Case {
    const char* name;
    int method;
    uint64_t limit;
    bool result;
    size_t bytes_written;
  } kCases[] = {
      {"deflated, no limit", 8, kNoLimit, true, 20000},
      {"deflated, limit = size", 8, 20000, true, 20000},
      {"deflated, limit = size - 1", 8, 19999, false, 19999},
      {"deflated, limit = one block", 8, 8192, false, 8192},
      {"deflated, limit 1", 8, 1, false, 1},
      {"stored, limit = size", 0, 20000, true, 20000},
      {"stored, limit = size - 1", 0, 19999, false, 19999},
      {"stored, limit = size + 1", 0, 20001, true, 20000},
      {"limit 0", 8, 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZipArchiveBuilder builder;
    ZipArchiveBuilder::EntryOptions options;
    options.method = c.method;
    options.external_attributes = test::RegularFileAttributes(0640);
    builder.AddFile("f", contents, options);
    const std::string archive = builder.Finish();
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_TRUE(reader.Next());
    RecordingDelegate delegate;
    EXPECT_EQ(c.result, reader.ExtractCurrentEntry(&delegate, c.limit));
    EXPECT_EQ(contents.substr(0, c.bytes_written), delegate.bytes);
    // PrepareOutput() runs even when the limit is 0. From then on one of two endings follows: mode
    // and time once on success, or OnError() once on failure.
    EXPECT_EQ(1, delegate.prepare_calls);
    EXPECT_EQ(c.result ? 0 : 1, delegate.error_calls);
    EXPECT_EQ(c.result ? 1 : 0, delegate.mode_calls);
    EXPECT_EQ(c.result ? 1 : 0, delegate.time_calls);
    if (c.result) {
      EXPECT_EQ(0640, delegate.posix_mode);
    }
  }
}

TEST(ZipReaderTest, ExtractToStringEdgeCases) {
  const std::string contents = test::MakeContents(5000, 3);
  ZipArchiveBuilder builder;
  builder.AddFile("f", contents);
  builder.AddDirectory("d/");
  const std::string archive = builder.Finish();
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  ASSERT_TRUE(reader.Next());

  // The old text shows that the string is replaced and not appended to.
  std::string output = "stale";
  // Limit 0 succeeds here with an empty string although the entry holds 5000 bytes, whereas
  // ExtractCurrentEntry() with limit 0 fails in the table above. The two cannot be swapped at that
  // value.
  EXPECT_TRUE(reader.ExtractCurrentEntryToString(0, &output));
  EXPECT_EQ("", output);
  // On failure the string keeps the prefix that fitted, here 4999 bytes, so a caller has to look
  // at the result before using the output. The next call reads the same entry from its start
  // again.
  EXPECT_FALSE(reader.ExtractCurrentEntryToString(4999, &output));
  EXPECT_EQ(contents.substr(0, 4999), output);
  EXPECT_TRUE(reader.ExtractCurrentEntryToString(5000, &output));
  EXPECT_EQ(contents, output);

  ASSERT_TRUE(reader.Next());
  output = "stale";
  // A directory entry has no data; extracting it counts as success and empties the string.
  EXPECT_TRUE(reader.ExtractCurrentEntryToString(100, &output));
  EXPECT_EQ("", output);
}

TEST(ZipReaderTest, HugeClaimedSizeReservesLittle) {
  // A stored entry of 10 bytes whose header claims 2^62 bytes, and one whose
  // size reads as negative.
  for (uint64_t claimed : {uint64_t{1} << 62, ~uint64_t{0} - 5}) {
    SCOPED_TRACE(claimed);
    ZipArchiveBuilder builder;
    ZipArchiveBuilder::EntryOptions options;
    options.method = 0;
    options.raw_crc = 0;
    options.raw_uncompressed_size = 10;
    builder.AddFile("f", "0123456789", options);
    std::string archive = builder.Finish();
    const test::ArchiveLayout layout = test::FindRecords(archive);
    ASSERT_NE(std::string::npos, layout.first_central_header);
    // Zip64 sizes are not written for small entries, so patch the 32-bit
    // field to the escape value and append nothing: minizip then keeps it.
    test::PatchLittleEndian(
        &archive, layout.first_central_header + 24, 4,
        static_cast<uint32_t>(claimed >> 32 ? 0xfffffffe : claimed));
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    const ZipReader::Entry* entry = reader.Next();
    ASSERT_TRUE(entry);
    std::string output;
    // Whatever the claim, extraction is bounded by the data actually there
    // and the limit; it must not try to reserve the claimed size.
    EXPECT_FALSE(reader.ExtractCurrentEntryToString(kNoLimit, &output));
    // The patched size field reads just under 4 GiB. A buffer reserved from it would far exceed
    // this cap of 8 MiB, and the entry holds ten bytes.
    EXPECT_LE(output.capacity(), size_t{8} << 20);
  }
}

TEST(ZipReaderTest, BadCrcFailsAfterAllBytesWereWritten) {
  ZipArchiveBuilder builder;
  ZipArchiveBuilder::EntryOptions options;
  options.method = 0;
  options.raw_crc = 0x12345678;
  options.raw_uncompressed_size = 5;
  builder.AddFile("f", "hello", options);
  const std::string archive = builder.Finish();

  test::ScopedLogCapture log;
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  ASSERT_TRUE(reader.Next());
  RecordingDelegate delegate;
  EXPECT_FALSE(reader.ExtractCurrentEntry(&delegate));
  // The CRC can be judged only after the last byte, so wrong data reaches the delegate first.
  // OnError() is its cue to discard that data, and mode and time are withheld.
  EXPECT_EQ("hello", delegate.bytes);
  EXPECT_EQ(1, delegate.error_calls);
  EXPECT_EQ(0, delegate.mode_calls);
  EXPECT_TRUE(log.Contains("Cannot extract file 'f' from ZIP: UNZ_CRCERROR"))
      << log.Text();
}

// Info-ZIP's tester on the archive at |path|: true when it finds no error,
// nullopt when the tool is not installed.
std::optional<bool> InfoZipAccepts(const base::FilePath& path) {
  // nullopt keeps "not installed" apart from "rejected", so machines without the tool skip the
  // comparison and do not fail it.
  if (access(kInfoZipUnzip, X_OK) != 0)
    return std::nullopt;
  // The tool tests the archive without extracting it. The quotes carry spaces in the path through
  // the shell; the path itself must not hold a single quote, which would end the quoting early.
  const std::string command = std::string(kInfoZipUnzip) + " -tqq '" +
                              path.value() + "' >/dev/null 2>&1";
  const int status = system(command.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED first. A non-zero exit
  // status counts as rejection, whatever its reason.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A header may claim more bytes than the entry's data holds. minizip then
// reports the end of the data as the end of the entry and, the claimed size
// never reached, skips its CRC check: the reader itself must hold the data
// to the claimed size.
TEST(ZipReaderTest, DataMustMatchTheDeclaredSizeAndCrc) {
  const std::string text = test::MakeContents(20000, 11);
  const std::string deflated = test::RawDeflate(text);
  const uint32_t crc = test::Crc32Of(text);
  // `crc ^ 1` flips the lowest bit and so is certain to differ from the true CRC. The declared
  // size strays by as little as one byte (19999 or 20001 for 20000) and by as much as 0x7fffffff,
  // and a mismatch in either direction has to fail even when the CRC is right.
  struct Case {
    const char* name;
    int method;
    uint32_t crc;
    uint64_t declared_size;
    bool result;
  } kCases[] = {
      {"stored, as declared", 0, crc, 20000, true},
      {"deflated, as declared", 8, crc, 20000, true},
      {"stored, size above the data, right CRC", 0, crc, 20001, false},
      {"stored, size above the data, wrong CRC", 0, crc ^ 1, 20001, false},
      {"deflated, size above the data, right CRC", 8, crc, 30000, false},
      {"deflated, size above the data, wrong CRC", 8, crc ^ 1, 30000, false},
      {"deflated, size far above the data", 8, crc ^ 1, 0x7fffffff, false},
      {"stored, size below the data", 0, crc, 19999, false},
      {"deflated, size below the data", 8, crc, 8192, false},
      {"deflated, wrong CRC", 8, crc ^ 1, 20000, false},
  };
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZipArchiveBuilder builder;
    ZipArchiveBuilder::EntryOptions options;
    options.method = c.method;
    options.raw_crc = c.crc;
    options.raw_uncompressed_size = c.declared_size;
    // For method 8 the data handed over must already be deflated, while the CRC and declared size
    // still describe the uncompressed text.
    builder.AddFile("f", c.method == 0 ? text : deflated, options);
    const std::string archive = builder.Finish();

    test::ScopedLogCapture log;
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromString(archive));
    ASSERT_TRUE(reader.Next());
    RecordingDelegate delegate;
    EXPECT_EQ(c.result, reader.ExtractCurrentEntry(&delegate));
    EXPECT_EQ(c.result ? 0 : 1, delegate.error_calls);
    EXPECT_EQ(c.result ? 1 : 0, delegate.mode_calls);
    if (c.result) {
      EXPECT_EQ(text, delegate.bytes);
    } else {
      EXPECT_TRUE(log.Contains("Cannot extract file 'f' from ZIP"))
          << log.Text();
    }
    std::string to_string;
    // Extracting the same entry a second time starts over and must reach the same verdict through
    // the string path. The limit of 1048576 bytes is well above the 20000 present, so it does not
    // decide the outcome.
    EXPECT_EQ(c.result, reader.ExtractCurrentEntryToString(1 << 20, &to_string));

    // One file name serves the whole table; WriteFile() replaces what the previous row left there.
    const base::FilePath path = temp.GetPath().Append("case.zip");
    ASSERT_TRUE(base::WriteFile(path, archive.data(),
                                static_cast<int>(archive.size())) > 0);
    // Info-ZIP confirms the fixtures: the sound ones pass and a wrong CRC
    // is wrong to it too (it takes a deflated entry's end from the stream,
    // so a size lie alone it lets pass).
    const std::optional<bool> info_zip = InfoZipAccepts(path);
    // Rows with the right CRC and a false size are left out of the comparison, for example
    // "stored, size below the data": the reader has to refuse them whatever the tool says.
    if (info_zip && (c.result || c.crc != crc)) {
      EXPECT_EQ(c.result, *info_zip);
    }
  }
}

TEST(ZipReaderTest, DelegateRefusalsStopTheExtraction) {
  // Long enough to need more than one write; otherwise the refusal of a second write would not
  // come into play.
  const std::string contents = test::MakeContents(30000, 4);
  ZipArchiveBuilder builder;
  builder.AddFile("f", contents);
  const std::string archive = builder.Finish();
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  ASSERT_TRUE(reader.Next());

  RecordingDelegate refuses_output;
  refuses_output.prepare_result = false;
  EXPECT_FALSE(reader.ExtractCurrentEntry(&refuses_output));
  EXPECT_EQ(0, refuses_output.write_calls);
  // Nothing was prepared, so there is nothing to undo and OnError() stays uncalled. The refusal in
  // the middle of writing, below, does trigger it once.
  EXPECT_EQ(0, refuses_output.error_calls);

  RecordingDelegate refuses_second_write;
  refuses_second_write.writes_allowed = 1;
  EXPECT_FALSE(reader.ExtractCurrentEntry(&refuses_second_write));
  EXPECT_EQ(2, refuses_second_write.write_calls);
  EXPECT_EQ(1, refuses_second_write.error_calls);

  // The entry still extracts whole afterwards.
  RecordingDelegate whole;
  EXPECT_TRUE(reader.ExtractCurrentEntry(&whole));
  EXPECT_EQ(contents, whole.bytes);
}

TEST(ZipReaderTest, ExtractionBeforeTheFirstEntryFails) {
  ZipArchiveBuilder builder;
  builder.AddFile("f", "x");
  const std::string archive = builder.Finish();
  ZipReader reader;
  RecordingDelegate unopened;
  EXPECT_FALSE(reader.ExtractCurrentEntry(&unopened));
  ASSERT_TRUE(reader.OpenFromString(archive));
  // Opening does not select an entry. Until Next() is called, extraction fails without touching
  // the delegate, just as on a reader that was not opened.
  RecordingDelegate before_next;
  EXPECT_FALSE(reader.ExtractCurrentEntry(&before_next));
  EXPECT_EQ(0, unopened.prepare_calls + before_next.prepare_calls);
}

TEST(ZipReaderTest, ProgressAddsUpToTheEntrySize) {
  const std::string contents = test::MakeContents(100000, 5);
  ZipArchiveBuilder builder;
  builder.AddFile("f", contents);
  builder.AddFile("g", contents.substr(0, 777));
  const std::string archive = builder.Finish();
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));

  // The callback holds a raw pointer to this vector, so the vector has to outlive it.
  std::vector<int64_t> reports;
  const ZipReader::ProgressCallback progress =
      base::BindRepeating([](std::vector<int64_t>* reports,
                             int64_t bytes) { reports->push_back(bytes); },
                          &reports);
  // The sizes stand in the order in which the entries were added, since Next() runs once per
  // round.
  for (int64_t size : {int64_t{100000}, int64_t{777}}) {
    SCOPED_TRACE(size);
    reports.clear();
    ASSERT_TRUE(reader.Next());
    RecordingDelegate delegate;
    EXPECT_TRUE(reader.ExtractCurrentEntry(&delegate, progress));
    ASSERT_FALSE(reports.empty());
    int64_t total = 0;
    for (int64_t bytes : reports)
      total += bytes;
    // Reports are increments, not running totals. Were they totals, this sum would overshoot the
    // size as soon as an entry produced more than one report.
    EXPECT_EQ(size, total);
  }
}

TEST(ZipReaderTest, PasswordGoesOnlyToEncryptedEntries) {
  // minizip as built here refuses every password (UNZ_PARAMERROR): so an
  // unencrypted entry extracts with a password set only if the reader keeps
  // the password to itself, and an encrypted one fails cleanly.
  const std::string contents = test::MakeContents(3000, 6);
  ZipArchiveBuilder builder;
  // The writer refuses method 99, so the AES entry is stored, then patched.
  ZipArchiveBuilder::EntryOptions aes;
  // Bit 0 of the flags marks an entry as encrypted. This entry has to be added first, because the
  // patches below reach it through the first local and the first central header.
  aes.flags = 1;
  aes.method = 0;
  builder.AddFile("aes.bin", "xyz", aes);
  ZipArchiveBuilder::EntryOptions encrypted;
  encrypted.flags = 1;
  builder.AddFile("secret.txt", contents, encrypted);
  builder.AddFile("plain.txt", contents);
  std::string archive = builder.Finish();
  const test::ArchiveLayout layout = test::FindRecords(archive);
  // The method field sits at offset 8 of a local header and at offset 10 of a central one. Both
  // copies are changed so that the two headers agree.
  test::PatchLittleEndian(&archive, layout.first_local_header + 8, 2, 99);
  test::PatchLittleEndian(&archive, layout.first_central_header + 10, 2, 99);

  for (const char* password : {"s3cret", ""}) {
    SCOPED_TRACE(password);
    test::ScopedLogCapture log;
    ZipReader reader;
    reader.SetPassword(password);
    ASSERT_TRUE(reader.OpenFromString(archive));
    const ZipReader::Entry* entry = reader.Next();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_encrypted);
    EXPECT_TRUE(entry->uses_aes_encryption);
    std::string output;
    EXPECT_FALSE(reader.ExtractCurrentEntryToString(kNoLimit, &output));

    entry = reader.Next();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_encrypted);
    EXPECT_FALSE(entry->uses_aes_encryption);
    RecordingDelegate secret;
    EXPECT_FALSE(reader.ExtractCurrentEntry(&secret));
    // The failure comes while the entry is being opened, before PrepareOutput(), so a file-backed
    // delegate would not have created a file for it.
    EXPECT_EQ(0, secret.prepare_calls);
    EXPECT_TRUE(log.Contains("Cannot open file 'secret.txt' from ZIP"));

    // The two failed extractions leave the walk intact: Next() goes on to the plain entry.
    entry = reader.Next();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->is_encrypted);
    EXPECT_TRUE(reader.ExtractCurrentEntryToString(kNoLimit, &output));
    EXPECT_EQ(contents, output);
  }
}

// Malformed archives -------------------------------------------------------

struct Outcome {
  // When opening fails the other three fields keep their defaults, which is why rows that do not
  // open expect false, 0 and 0.
  bool opened = false;
  bool walk_ok = false;
  int entries = 0;
  int extracted = 0;
};

// Walks |archive| and extracts every entry (bounded), as untrusted input.
Outcome ReadEverything(const std::string& archive) {
  Outcome outcome;
  ZipReader reader;
  outcome.opened = reader.OpenFromString(archive);
  if (!outcome.opened)
    return outcome;
  // A failed extraction does not stop the loop, so the counts can differ: 2 entries with 1
  // extracted means that both headers were walked and one entry's data failed.
  while (reader.Next()) {
    ++outcome.entries;
    std::string output;
    // The limit holds an entry's output to 1048576 bytes, whatever size its header claims.
    if (reader.ExtractCurrentEntryToString(1 << 20, &output))
      ++outcome.extracted;
  }
  // Read after Next() has returned null, the point at which ok() tells a finished walk from a
  // broken one.
  outcome.walk_ok = reader.ok();
  return outcome;
}

TEST(ZipReaderTest, MalformedArchivesFailCleanly) {
  ZipArchiveBuilder builder;
  builder.AddFile("a.txt", test::MakeContents(20000, 7));
  ZipArchiveBuilder::EntryOptions stored;
  stored.method = 0;
  builder.AddFile("b.txt", "hello", stored);
  const std::string valid = builder.Finish();
  const test::ArchiveLayout layout = test::FindRecords(valid);
  // The patches below use offsets relative to these records, and 0 for the first local header, so
  // the positions are asserted before anything relies on them.
  ASSERT_EQ(0u, layout.first_local_header);
  ASSERT_NE(std::string::npos, layout.first_central_header);
  ASSERT_NE(std::string::npos, layout.end_of_central_directory);
  const size_t cd = layout.first_central_header;
  const size_t eocd = layout.end_of_central_directory;

  // Patches a copy, so `valid` stays whole for the next row. For instance, 0x00030003 written with
  // width 4 at eocd + 8 sets both 16-bit entry counts, this disk's and the total, to 3 where the
  // archive has 2.
  auto patched = [&valid](size_t offset, int width, uint32_t value) {
    std::string archive = valid;
    test::PatchLittleEndian(&archive, offset, width, value);
    return archive;
  };
  // 22 bytes is the length of an end record without a comment. Apart from the signature its fields
  // are zero, so it describes an archive with no entries.
  std::string end_record_only(22, '\0');
  end_record_only.replace(0, 4, "PK\x05\x06");
  std::string corrupt_deflate = valid;
  // The local header at offset 0 takes 30 bytes plus 5 for "a.txt", so the overwritten bytes lie
  // past it. The headers stay readable and the second entry still extracts.
  for (size_t i = 100; i < 200; ++i)
    corrupt_deflate[i] = static_cast<char>(i * 7);

  // The same two entries, the second stored with the CRC and size given.
  auto second_declared = [](uint32_t crc, uint64_t size) {
    // "hello" has 5 bytes, so size 5 with hello_crc is the truthful call; sizes 6 and 4 are off by
    // one byte in either direction.
    ZipArchiveBuilder builder;
    builder.AddFile("a.txt", test::MakeContents(20000, 7));
    ZipArchiveBuilder::EntryOptions raw;
    raw.method = 0;
    raw.raw_crc = crc;
    raw.raw_uncompressed_size = size;
    builder.AddFile("b.txt", "hello", raw);
    return builder.Finish();
  };
  const uint32_t hello_crc = test::Crc32Of("hello");

  // Damage shows in two ways. A broken central directory ends the walk early with walk_ok false,
  // as with the broken central signature, which yields no entry. Damage to one entry's data or
  // local header costs that entry alone: the walk stays clean with 2 entries and 1 extracted. An
  // end record that claims three entries fails only after the two real ones were read.
  struct Case {
    const char* name;
    std::string archive;
    bool opened;
    bool walk_ok;
    int entries;
    int extracted;
  } kCases[] = {
      {"raw entry as declared", second_declared(hello_crc, 5), true, true, 2,
       2},
      {"declared size above the data", second_declared(hello_crc, 6), true,
       true, 2, 1},
      {"declared size above the data, wrong CRC",
       second_declared(hello_crc ^ 1, 4096), true, true, 2, 1},
      {"declared size below the data", second_declared(hello_crc, 4), true,
       true, 2, 1},
      {"wrong CRC", second_declared(hello_crc ^ 1, 5), true, true, 2, 1},
      {"valid", valid, true, true, 2, 2},
      {"not a zip", "hello, world", false, false, 0, 0},
      {"one byte", "P", false, false, 0, 0},
      {"local signature only", "PK\x03\x04", false, false, 0, 0},
      {"first half", valid.substr(0, valid.size() / 2), false, false, 0, 0},
      // The high byte of the comment length is all that is lost.
      {"last byte cut", valid.substr(0, valid.size() - 1), true, true, 2, 2},
      {"directory offset cut", valid.substr(0, valid.size() - 4), false, false,
       0, 0},
      {"end record only", end_record_only, true, true, 0, 0},
      {"end record claims more entries", patched(eocd + 8, 4, 0x00030003), true,
       false, 2, 2},
      {"empty archive claims an entry",
       [&end_record_only] {
         std::string archive = end_record_only;
         // Bytes 8 to 11 hold the two 16-bit entry counts, so this sets both to 1 with no
         // directory behind them, and opening fails.
         test::PatchLittleEndian(&archive, 8, 4, 0x00010001);
         return archive;
       }(),
       false, false, 0, 0},
      {"empty archive with a comment",
       [&end_record_only] {
         std::string archive = end_record_only + "note";
         // The comment length now matches the four bytes of "note". The next row appends the same
         // bytes but leaves the length at 0, and does not open.
         test::PatchLittleEndian(&archive, 20, 2, 4);
         return archive;
       }(),
       true, true, 0, 0},
      {"empty archive with stray bytes", end_record_only + "note", false, false,
       0, 0},
      {"directory offset past the end", patched(eocd + 16, 4, 0x7fffffff),
       false, false, 0, 0},
      {"directory size past the end", patched(eocd + 12, 4, 0x7fffffff), false,
       false, 0, 0},
      {"central signature broken", patched(cd, 1, 'X'), true, false, 0, 0},
      {"name length past the end", patched(cd + 28, 2, 0xffff), true, false, 0,
       0},
      // The first entry reads; the next one would start past the end.
      {"extra length past the end", patched(cd + 30, 2, 0xffff), true, false, 1,
       1},
      {"local header offset past the end", patched(cd + 42, 4, 0x7fffffff),
       true, true, 2, 1},
      {"local signature broken", patched(0, 1, 'X'), true, true, 2, 1},
      {"compression method unknown", patched(cd + 10, 2, 14), true, true, 2, 1},
      {"deflate stream corrupt", corrupt_deflate, true, true, 2, 1},
      {"compressed size past the end", patched(cd + 20, 4, 0x7fffffff), true,
       true, 2, 1},
      {"encrypted flag without encryption", patched(cd + 8, 2, 1), true, true,
       2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Captured afresh for each row, so the text printed on a mismatch belongs to that row.
    test::ScopedLogCapture log;
    const Outcome outcome = ReadEverything(c.archive);
    EXPECT_EQ(c.opened, outcome.opened);
    EXPECT_EQ(c.walk_ok, outcome.walk_ok);
    EXPECT_EQ(c.entries, outcome.entries);
    EXPECT_EQ(c.extracted, outcome.extracted) << log.Text();
  }
}

// Every prefix of a small archive: none may crash or read out of bounds.
TEST(ZipReaderTest, EveryTruncationFailsCleanly) {
  ZipArchiveBuilder builder;
  builder.AddFile("a.txt", test::MakeContents(3000, 8));
  builder.AddDirectory("d/");
  builder.AddFile("d/b.txt", "hello");
  const std::string valid = builder.Finish();
  test::ScopedLogCapture log;
  // minizip reads the end record without its last three bytes (the comment
  // length and the directory offset's high byte, all zero here) fine.
  for (size_t length = 0; length + 3 < valid.size(); ++length) {
    SCOPED_TRACE(length);
    // The bytes live in their own allocation so that AddressSanitizer sees a
    // read past the cut.
    const std::string prefix = valid.substr(0, length);
    const Outcome outcome = ReadEverything(prefix);
    // Without the end record nothing opens; a cut never yields a clean walk
    // of all three entries with all of them extracted.
    EXPECT_FALSE(outcome.opened && outcome.walk_ok && outcome.extracted == 3);
  }
}

// Delegates ----------------------------------------------------------------

class ZipWriterDelegateTest : public testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  base::FilePath Path(const std::string& relative) const {
    return temp_dir_.GetPath().Append(relative);
  }

  static mode_t Mode(const base::FilePath& path) {
    struct stat info;
    EXPECT_EQ(0, stat(path.value().c_str(), &info));
    // The mask drops the file type and keeps permissions along with the set-id and sticky bits, so
    // a stray special bit also breaks a comparison with a value such as 0755.
    return info.st_mode & 07777;
  }

  static std::string Read(const base::FilePath& path) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(path, &contents));
    return contents;
  }

  // GoogleTest builds a new fixture object per test, so the files of one test are gone before
  // another starts with its own directory.
  base::ScopedTempDir temp_dir_;
};

TEST_F(ZipWriterDelegateTest, FileDelegateWritesAndTruncatesOnError) {
  const base::FilePath path = Path("out.bin");
  base::File file(path, base::File::kCreateNew | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // Given a pointer, the delegate works on the test's own file, which has to live at least as long
  // as the delegate is in use.
  FileWriterDelegate delegate(&file);
  ASSERT_TRUE(delegate.PrepareOutput());
  EXPECT_TRUE(delegate.WriteBytes("abc", 3));
  EXPECT_TRUE(delegate.WriteBytes("de", 2));
  EXPECT_EQ(5, delegate.file_length());
  // Read back while the file is still open: the bytes have to be in the file already, not waiting
  // in a buffer for the close.
  EXPECT_EQ("abcde", Read(path));
  // An error cuts the file to zero length but leaves it in place, whereas the path-based delegate
  // further down removes its file.
  delegate.OnError();
  EXPECT_EQ(0, delegate.file_length());
  EXPECT_EQ("", Read(path));

  // Braces are needed: with parentheses this line would declare a function and not an object.
  FileWriterDelegate invalid{base::File()};
  test::ScopedLogCapture log;
  EXPECT_FALSE(invalid.PrepareOutput());
  EXPECT_TRUE(log.Contains("File is not valid"));
}

TEST_F(ZipWriterDelegateTest, FileDelegateWarnsAboutANonEmptyFile) {
  const base::FilePath path = Path("out.bin");
  ASSERT_EQ(3, base::WriteFile(path, "old", 3));
  base::File file(path, base::File::kOpenExisting | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  test::ScopedLogCapture log;
  FileWriterDelegate delegate(&file);
  // Old content brings a warning, not a refusal, so a caller that wants an empty file has to see
  // to it beforehand.
  EXPECT_TRUE(delegate.PrepareOutput());
  EXPECT_TRUE(log.Contains("is not empty: Its length is 3 bytes"));
}

TEST_F(ZipWriterDelegateTest, PermissionsOnlyGainExecuteBitsWhereReadable) {
  // An execute bit is gained only where the archive asks for it and the file already has the
  // matching read bit. For 0640 and 0711, the read bits moved two places right give 0110; masked
  // with the archive's 0111 they stay 0110, and added to 0640 they make 0750. Read and write bits
  // of the archive mode are ignored.
  struct Case {
    mode_t before;
    int archive_mode;
    mode_t after;
  } kCases[] = {
      {0644, 0755, 0755},  // readable by all: every execute bit travels
      {0600, 0755, 0700},  // only the owner reads: only the owner executes
      {0640, 0711, 0750}, {0644, 0644, 0644},  // no execute bits asked
      {0755, 0644, 0755},                      // nothing is taken away
      {0200, 0777, 0200},  // write-only: no execute without read
      {0644, 0000, 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.archive_mode);
    const base::FilePath path = Path("mode.bin");
    // kCreateNew refuses an existing file, so the previous row's file has to go. On the first row
    // there is nothing to delete, which DeleteFile() also reports as success.
    ASSERT_TRUE(base::DeleteFile(path, false));
    base::File file(path, base::File::kCreateNew | base::File::kWrite);
    ASSERT_TRUE(file.IsValid());
    // Sets the starting mode exactly; a mode given at creation would be filtered by the process's
    // umask.
    ASSERT_EQ(0, fchmod(file.GetPlatformFile(), c.before));
    FileWriterDelegate delegate(&file);
    delegate.SetPosixFilePermissions(c.archive_mode);
    EXPECT_EQ(c.after, Mode(path));
  }
}

TEST_F(ZipWriterDelegateTest, SetTimeModifiedSetsTheModificationTime) {
  const base::FilePath path = Path("t.bin");
  base::File file(path, base::File::kCreateNew | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  FileWriterDelegate delegate(&file);
  // Noon on 29 February 2020; the third field is the weekday. The time falls on a whole second, so
  // the equality below does not hinge on how finely the file system keeps fractions.
  base::Time::Exploded exploded = {2020, 2, 0, 29, 12, 0, 0, 0};
  base::Time time;
  ASSERT_TRUE(base::Time::FromExploded(false, exploded, &time));
  delegate.SetTimeModified(time);
  base::FileInfo info;
  ASSERT_TRUE(base::GetFileInfo(path, &info));
  EXPECT_EQ(time, info.last_modified);
}

TEST_F(ZipWriterDelegateTest, PathDelegateCreatesParentsAndNeverOverwrites) {
  const base::FilePath path = Path("a/b/c.txt");
  {
    // The scope ends the delegate, and its hold on the file, before the content is read and a
    // second delegate tries the same path.
    FilePathWriterDelegate delegate(path);
    ASSERT_TRUE(delegate.PrepareOutput());
    EXPECT_TRUE(delegate.WriteBytes("new", 3));
  }
  EXPECT_EQ("new", Read(path));

  test::ScopedLogCapture log;
  FilePathWriterDelegate again(path);
  // Creation is exclusive: an existing file makes PrepareOutput() fail, and what was extracted
  // there earlier stays as it was.
  EXPECT_FALSE(again.PrepareOutput());
  EXPECT_TRUE(log.Contains("Cannot create file"));
  EXPECT_TRUE(log.Contains("FILE_ERROR_EXISTS"));
  EXPECT_EQ("new", Read(path));

  // A dangling link in the way is not followed either.
  const base::FilePath link = Path("a/link");
  ASSERT_TRUE(base::CreateSymbolicLink(Path("elsewhere"), link));
  FilePathWriterDelegate through_link(link);
  // Opening through the link would create "elsewhere", a place the caller did not name. Exclusive
  // creation fails on the link itself, so the target must still be absent afterwards.
  EXPECT_FALSE(through_link.PrepareOutput());
  EXPECT_FALSE(base::PathExists(Path("elsewhere")));

  // A file where a parent directory should be.
  FilePathWriterDelegate below_file(path.Append("x"));
  // "c.txt" is a regular file, so the failure arises while making the parent directory and logs a
  // different message from a failed file creation.
  EXPECT_FALSE(below_file.PrepareOutput());
  EXPECT_TRUE(log.Contains("Cannot create directory"));
}

TEST_F(ZipWriterDelegateTest, FailedExtractionRemovesThePartialFile) {
  ZipArchiveBuilder builder;
  builder.AddFile("f", test::MakeContents(50000, 9));
  const std::string archive = builder.Finish();
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromString(archive));
  ASSERT_TRUE(reader.Next());
  const base::FilePath path = Path("partial.bin");
  FilePathWriterDelegate delegate(path);
  // The limit of 10000 against 50000 bytes makes the extraction fail after the file was created
  // and partly written.
  EXPECT_FALSE(reader.ExtractCurrentEntry(&delegate, 10000));
  // The delegate is still alive here, so the removal has to come from the failed extraction and
  // not from the delegate's destructor.
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(ZipWriterDelegateTest, RedactionFollowsTheLogLevel) {
  const base::FilePath path("a/b");
  EXPECT_EQ("'a/b'", Redact(path));
  // The log level is shared by the whole process, so it is set back at the end for the tests that
  // follow. EXPECT is used in between because a failed ASSERT would return before that reset.
  base::SetMinLogLevel(base::LOG_WARNING);
  EXPECT_EQ("(redacted)", Redact(path));
  base::SetMinLogLevel(base::LOG_INFO);
}

}  // namespace
}  // namespace zip
