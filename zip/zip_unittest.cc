/*
 * Unpacks archives made in memory into a temporary directory and compares the result with an exact
 * list of paths. The fixture keeps the archive and the destination side by side under one root, so
 * a stray write shows up as an extra name next to them. A test builds an archive, writes it to
 * disk, runs Unzip, then checks the return value, the tree and often the captured log.
 * Table-driven tests empty the destination before each row, since files left by one row would
 * distort the next row's tree.
 */
#include "zip/zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "zip/test/scoped_log_capture.h"
#include "zip/test/zip_archive_builder.h"

namespace zip {
namespace {

using test::ZipArchiveBuilder;

// The largest uint64_t, a limit that none of the archives here can reach; the budget table uses it
// to vary one budget at a time.
constexpr uint64_t kNoBudget = std::numeric_limits<uint64_t>::max();

class UnzipTest : public testing::Test {
 protected:
  // The root is resolved to a path free of links because one test compares resolved link targets
  // with dest_. If the temporary directory were itself reached through a link, that comparison
  // would fail for targets that are inside.
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // The destination sits one level down so that anything escaping it
    // shows up in its parent.
    root_ = ResolveRealPath(temp_dir_.GetPath());
    dest_ = root_.Append("dest");
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    zip_path_ = root_.Append("archive.zip");
  }

  static base::FilePath ResolveRealPath(const base::FilePath& path) {
    return base::ResolveRealPath(path);
  }

  // Writes the builder's archive to zip_path_ and unpacks it into dest_. The archive stays there
  // afterwards, so a test can call Unzip again on the same bytes with other options. By default
  // symbolic links are refused.
  bool RunUnzip(ZipArchiveBuilder* builder,
                const ZipUnzipOptions& options = ZipUnzipOptions(),
                int link_mode = kSymbolicLinksRefused) {
    test::WriteArchive(builder, zip_path_);
    return Unzip(zip_path_, dest_, options, link_mode);
  }

  // Every path below |dir|, relative to it, with "/" after directories and
  // "@" after links.
  static std::set<std::string> Tree(const base::FilePath& dir) {
    std::set<std::string> tree;
    base::FileEnumerator enumerator(dir, true,
                                    base::FileEnumerator::kFiles |
                                        base::FileEnumerator::kDirectories |
                                        base::FileEnumerator::kNoFollowLinks);
    for (base::FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      // The extra 1 drops the separator after the directory: with "/t/dest" (7 characters),
      // "/t/dest/a" becomes "a". This relies on the directory path having no trailing slash.
      std::string relative = path.value().substr(dir.value().size() + 1);
      struct stat info;
      // lstat describes the link itself. With stat, a link to a directory would be listed as a
      // directory and a dangling link would fail here.
      EXPECT_EQ(0, lstat(path.value().c_str(), &info));
      if (S_ISLNK(info.st_mode))
        relative += "@";
      else if (S_ISDIR(info.st_mode))
        relative += "/";
      tree.insert(relative);
    }
    return tree;
  }

  // The parent of the destination holds only the destination and the archive.
  void ExpectNothingOutside() {
    // The sets must be equal, so this also fails if the archive or the destination is missing.
    // Call it only after the archive has been written and while the destination exists.
    EXPECT_EQ((std::set<std::string>{"archive.zip", "dest/"}), TopLevel(root_));
  }

  // Keeps names with no slash or whose first slash is the last character. "dest/" passes, while
  // "dest/a.txt" has its slash at index 4 of 10 characters and is dropped.
  static std::set<std::string> TopLevel(const base::FilePath& dir) {
    std::set<std::string> names;
    for (const std::string& path : Tree(dir)) {
      if (path.find('/') == std::string::npos ||
          path.find('/') == path.size() - 1) {
        names.insert(path);
      }
    }
    return names;
  }

  // The check on the read itself matters when the expected contents are empty, as a missing file
  // would otherwise look the same as an empty one.
  std::string Read(const std::string& relative) const {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(dest_.Append(relative), &contents))
        << relative;
    return contents;
  }

  base::ScopedTempDir temp_dir_;
  base::FilePath root_;
  // Tests may point this elsewhere before unpacking; RunUnzip and Read follow it.
  base::FilePath dest_;
  base::FilePath zip_path_;
};

// "models/deep/" and "models/deep/nested/" have no entries of their own, so they appear only if
// missing parents are created for a file. The empty directory and the zero-length file must come
// out too.
TEST_F(UnzipTest, UnpacksFilesAndDirectories) {
  const std::string big = test::MakeContents(200000, 1);
  ZipArchiveBuilder builder;
  builder.AddDirectory("models/");
  builder.AddFile("models/denoise.bin", big);
  builder.AddFile("models/deep/nested/config.json", "{}");
  builder.AddDirectory("empty/");
  builder.AddFile("top.txt", "");
  EXPECT_TRUE(RunUnzip(&builder));
  EXPECT_EQ((std::set<std::string>{"models/", "models/denoise.bin",
                                   "models/deep/", "models/deep/nested/",
                                   "models/deep/nested/config.json", "empty/",
                                   "top.txt"}),
            Tree(dest_));
  EXPECT_EQ(big, Read("models/denoise.bin"));
  EXPECT_EQ("{}", Read("models/deep/nested/config.json"));
  EXPECT_EQ("", Read("top.txt"));
  ExpectNothingOutside();
}

TEST_F(UnzipTest, ExecuteBitsTravelAndNothingElse) {
  ZipArchiveBuilder builder;
  ZipArchiveBuilder::EntryOptions executable;
  executable.external_attributes = test::RegularFileAttributes(0777);
  builder.AddFile("run.sh", "#!/bin/sh\n", executable);
  ZipArchiveBuilder::EntryOptions plain;
  plain.external_attributes = test::RegularFileAttributes(0666);
  builder.AddFile("data.txt", "x", plain);
  EXPECT_TRUE(RunUnzip(&builder));
  // New files are private to the owner (0600): only the owner's execute bit
  // may join, and the archive's 0777 or 0666 opens nothing to others.
  struct stat info;
  ASSERT_EQ(0, stat(dest_.Append("run.sh").value().c_str(), &info));
  // The mask strips the file type bits. Of 0777 only 0100 is kept, and 0600 | 0100 is 0700; 0666
  // has no 0100 bit, so the other file stays at 0600.
  EXPECT_EQ(0700u, info.st_mode & 0777);
  ASSERT_EQ(0, stat(dest_.Append("data.txt").value().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(UnzipTest, HostileNamesStayInsideTheDestination) {
  // Each row unpacks one entry. A ".." component turns into "UP", a leading "/" into "ROOT" and a
  // leading "." into "DOT", so "../evil.txt" lands at "UP/evil.txt". Names that end in "." or ".."
  // are refused instead. Backslashes become U+FFFD, the bytes EF BF BD, and do not separate
  // directories. The last literal is split before "b" because the hex escape would otherwise
  // swallow that letter.
  struct Case {
    const char* name;
    bool continue_on_error;
    // A refused name fails the run unless errors are being skipped, which is why "a/.." is listed
    // with both outcomes.
    bool result;
    std::set<std::string> tree;
  } kCases[] = {
      {"../evil.txt", false, true, {"UP/", "UP/evil.txt"}},
      {"../../../../../../tmp/evil.txt",
       false,
       true,
       {"UP/", "UP/UP/", "UP/UP/UP/", "UP/UP/UP/UP/", "UP/UP/UP/UP/UP/",
        "UP/UP/UP/UP/UP/UP/", "UP/UP/UP/UP/UP/UP/tmp/",
        "UP/UP/UP/UP/UP/UP/tmp/evil.txt"}},
      {"/etc/passwd", false, true, {"ROOT/", "ROOT/etc/", "ROOT/etc/passwd"}},
      {"a/..", false, false, {}},
      {"a/..", true, true, {}},
      {"..", false, false, {}},
      {".", true, true, {}},
      {"a/../..", false, false, {}},
      {"./x", false, true, {"DOT/", "DOT/x"}},
      {"a\\..\\..\\b",
       false,
       true,
       {"a\xEF\xBF\xBD..\xEF\xBF\xBD..\xEF\xBF\xBD"
        "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteRecursively(dest_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    ZipArchiveBuilder builder;
    builder.AddFile(c.name, "payload");
    ZipUnzipOptions options;
    options.continue_on_error = c.continue_on_error;
    test::ScopedLogCapture log;
    EXPECT_EQ(c.result, RunUnzip(&builder, options));
    EXPECT_EQ(c.tree, Tree(dest_));
    // Only failing rows are held to the message; rows that skip the bad entry are judged by their
    // empty tree.
    if (!c.result) {
      EXPECT_TRUE(log.Contains("Found unsafe entry")) << log.Text();
    }
    ExpectNothingOutside();
  }
}

// The file already there must win over the entry of the same name. With default options that
// failure ends the run, so "last.txt" is not reached.
TEST_F(UnzipTest, NeverOverwritesAnExistingFile) {
  ASSERT_EQ(3, base::WriteFile(dest_.Append("model.bin"), "old", 3));
  ZipArchiveBuilder builder;
  builder.AddFile("first.txt", "1");
  builder.AddFile("model.bin", "new contents");
  builder.AddFile("last.txt", "2");
  test::ScopedLogCapture log;
  EXPECT_FALSE(RunUnzip(&builder));
  EXPECT_TRUE(log.Contains("FILE_ERROR_EXISTS")) << log.Text();
  EXPECT_TRUE(log.Contains("Cannot extract file 'model.bin' from ZIP"));
  EXPECT_EQ("old", Read("model.bin"));
  // Entries before the failure stay; the walk stopped at it.
  EXPECT_EQ((std::set<std::string>{"first.txt", "model.bin"}), Tree(dest_));
}

TEST_F(UnzipTest, ContinueOnErrorSkipsFailingEntries) {
  ZipArchiveBuilder builder;
  builder.AddFile("good1.txt", "1");
  // Method 0 stores the data uncompressed, and 7 is the true length of "payload". Only the
  // checksum is wrong, so the mismatch can be found only once the data has been read, when output
  // has already begun.
  ZipArchiveBuilder::EntryOptions bad_crc;
  bad_crc.method = 0;
  bad_crc.raw_crc = 1;
  bad_crc.raw_uncompressed_size = 7;
  builder.AddFile("corrupt.bin", "payload", bad_crc);
  builder.AddFile("a/..", "unsafe");
  builder.AddFile("good2.txt", "2");
  test::WriteArchive(&builder, zip_path_);

  test::ScopedLogCapture log;
  // Without continue_on_error the run ends at the corrupt second entry, leaving just the first
  // file.
  EXPECT_FALSE(Unzip(zip_path_, dest_, ZipUnzipOptions(), 0));
  EXPECT_EQ((std::set<std::string>{"good1.txt"}), Tree(dest_));

  // If "good1.txt" were left in place, extracting it again would fail and be skipped, and the
  // final tree would look right without the second run having written it.
  ASSERT_TRUE(base::DeleteRecursively(dest_));
  ZipUnzipOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(Unzip(zip_path_, dest_, options, 0));
  // The corrupt entry left no partial file behind.
  EXPECT_EQ((std::set<std::string>{"good1.txt", "good2.txt"}), Tree(dest_));
  // The capture spans both runs, so this message may come from either of them.
  EXPECT_TRUE(log.Contains("UNZ_CRCERROR"));
}

TEST_F(UnzipTest, CorruptDirectoryFailsEvenWhenContinuingOnError) {
  ZipArchiveBuilder builder;
  builder.AddFile("a.txt", "1");
  builder.AddFile("b.txt", "2");
  std::string archive = builder.Finish();
  // In the ZIP end record, the entry count for this disk is at offset 8 and the total count at
  // offset 10, two bytes each. Writing 0x00030003 in little-endian order gives 03 00 03 00, which
  // sets both to 3 so that they agree with each other.
  const test::ArchiveLayout layout = test::FindRecords(archive);
  // The end record claims a third entry that is not there.
  test::PatchLittleEndian(&archive, layout.end_of_central_directory + 8, 4,
                          0x00030003);
  ASSERT_EQ(static_cast<int>(archive.size()),
            base::WriteFile(zip_path_, archive.data(), archive.size()));
  ZipUnzipOptions options;
  options.continue_on_error = true;
  test::ScopedLogCapture log;
  // continue_on_error covers entries that fail, not a broken walk through the directory. Both real
  // entries are unpacked, then the step to the third fails the run.
  EXPECT_FALSE(Unzip(zip_path_, dest_, options, 0));
  EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), Tree(dest_));
}

TEST_F(UnzipTest, RefusedSymbolicLinks) {
  for (bool continue_on_error : {false, true}) {
    SCOPED_TRACE(continue_on_error);
    ASSERT_TRUE(base::DeleteRecursively(dest_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    ZipArchiveBuilder builder;
    builder.AddFile("target.txt", "t");
    builder.AddSymbolicLink("link", "target.txt");
    builder.AddFile("after.txt", "a");
    ZipUnzipOptions options;
    options.continue_on_error = continue_on_error;
    test::ScopedLogCapture log;
    // A refused link counts as a failing entry: it ends the run in strict mode and is passed over
    // otherwise. The log message is the same in both modes.
    EXPECT_EQ(continue_on_error, RunUnzip(&builder, options));
    EXPECT_TRUE(log.Contains("Skipping symbolic link 'link'"));
    if (continue_on_error) {
      EXPECT_EQ((std::set<std::string>{"target.txt", "after.txt"}),
                Tree(dest_));
    } else {
      EXPECT_EQ((std::set<std::string>{"target.txt"}), Tree(dest_));
    }
  }
}

TEST_F(UnzipTest, SymbolicLinkTargetsTable) {
  // Targets are judged relative to the directory holding the link: "../target.txt" is fine from
  // "sub/link" but would leave the destination from "link". A target may step out and come back,
  // as "../dest/target.txt" does. The destination itself, reached by ".", is refused.
  struct Case {
    const char* entry;
    const char* target;
    bool created;
    // Null where the link is created and there is no refusal to explain.
    const char* message;
  } kCases[] = {
      {"link", "target.txt", true, nullptr},
      {"sub/link", "../target.txt", true, nullptr},
      {"link", "sub/../target.txt", true, nullptr},
      {"link", "/etc/passwd", false, "with an absolute target"},
      {"link", "..", false, "outside extract dir"},
      {"link", "../dest/target.txt", true, nullptr},
      {"sub/link", "../../outside", false, "outside extract dir"},
      {"link", "sub/../../x", false, "outside extract dir"},
      {"link", ".", false, "outside extract dir"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " -> " + c.target);
    ASSERT_TRUE(base::DeleteRecursively(dest_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    ZipArchiveBuilder builder;
    builder.AddFile("target.txt", "t");
    builder.AddDirectory("sub/");
    builder.AddSymbolicLink(c.entry, c.target);
    test::ScopedLogCapture log;
    // The link is the last entry and errors are not skipped, so the return value tells directly
    // whether the link was made.
    EXPECT_EQ(c.created, RunUnzip(&builder, ZipUnzipOptions(),
                                  kSymbolicLinksInsideDestination));
    const base::FilePath link = dest_.Append(c.entry);
    struct stat info;
    EXPECT_EQ(c.created, lstat(link.value().c_str(), &info) == 0);
    if (c.created) {
      char target[256] = {};
      // readlink does not terminate the string; the zeroed buffer and the byte held back do.
      ASSERT_GT(readlink(link.value().c_str(), target, sizeof(target) - 1), 0);
      // The target must be stored as written in the archive, not in its folded form. The read that
      // follows goes through the link and so proves it reaches "target.txt".
      EXPECT_EQ(c.target, std::string(target));
      EXPECT_EQ("t", Read(c.entry));
    } else {
      EXPECT_TRUE(log.Contains("Failed to create symbolic link")) << log.Text();
      if (c.message) {
        EXPECT_TRUE(log.Contains(c.message)) << log.Text();
      }
    }
    ExpectNothingOutside();
  }
}

TEST_F(UnzipTest, NothingIsWrittenBelowALink) {
  ZipArchiveBuilder builder;
  builder.AddDirectory("real/");
  builder.AddSymbolicLink("link", "real");
  builder.AddFile("link/x.txt", "through the link");
  builder.AddDirectory("link/deeper/");
  builder.AddFile("after.txt", "a");
  ZipUnzipOptions options;
  options.continue_on_error = true;
  test::ScopedLogCapture log;
  // Both the file and the directory below the link are skipped. An empty "real/" in the tree shows
  // that neither was written through the link to its target.
  EXPECT_TRUE(RunUnzip(&builder, options, kSymbolicLinksInsideDestination));
  EXPECT_TRUE(
      log.Contains("Found entry 'link/x.txt' in symlinked directory "
                   "'link'"))
      << log.Text();
  EXPECT_EQ((std::set<std::string>{"real/", "link@", "after.txt"}),
            Tree(dest_));

  ASSERT_TRUE(base::DeleteRecursively(dest_));
  // The same archive in strict mode: the run ends at "link/x.txt", so "after.txt" is missing this
  // time.
  EXPECT_FALSE(Unzip(zip_path_, dest_, ZipUnzipOptions(),
                     kSymbolicLinksInsideDestination));
  EXPECT_EQ((std::set<std::string>{"real/", "link@"}), Tree(dest_));
}

// With a link "a/b/l" -> "../x", the target "a/b/l/../../../archive.zip"
// folds to "archive.zip" inside the destination on paper, but the file
// system resolves "l" first and lands on the archive beside the destination.
// Neither order of the two links may produce such a pair.
TEST_F(UnzipTest, LinkTargetsNeverClimbOutOfLinks) {
  // On disk "a/b/l" leads to "a/x"; the first ".." from there gives "a", the second the
  // destination and the third its parent. In the first two rows whichever link comes second is
  // refused. A link to a link is still allowed, and so is ".." through real directories.
  struct Case {
    const char* name;
    // Pairs of link name and target, added to the archive in this order, which is what the first
    // two rows vary.
    std::vector<std::pair<std::string, std::string>> links;
    std::set<std::string> tree;
  } kCases[] = {
      {"target climbs out of an earlier link",
       {{"a/b/l", "../x"}, {"m", "a/b/l/../../../archive.zip"}},
       {"a/", "a/b/", "a/x/", "a/b/l@"}},
      {"link placed where an earlier target climbs",
       {{"m", "a/b/l/../../../archive.zip"}, {"a/b/l", "../x"}},
       {"a/", "a/b/", "a/x/", "m@"}},
      {"chain of links",
       {{"l", "a/x"}, {"m", "l"}},
       {"a/", "a/b/", "a/x/", "l@", "m@"}},
      {"climbing inside real directories",
       {{"m", "a/b/../x"}},
       {"a/", "a/b/", "a/x/", "m@"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteRecursively(dest_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    ZipArchiveBuilder builder;
    builder.AddDirectory("a/b/");
    builder.AddDirectory("a/x/");
    for (const auto& link : c.links)
      builder.AddSymbolicLink(link.first, link.second);
    ZipUnzipOptions options;
    // Refused links are skipped and the run still succeeds, so a refusal shows up only in the
    // tree.
    options.continue_on_error = true;
    test::ScopedLogCapture log;
    EXPECT_TRUE(RunUnzip(&builder, options, kSymbolicLinksInsideDestination));
    EXPECT_EQ(c.tree, Tree(dest_));
    // Every link that was created resolves inside the destination.
    for (const auto& link : c.links) {
      const base::FilePath resolved =
          base::ResolveRealPath(dest_.Append(link.first));
      // The path is empty when a link does not resolve: it was refused, or it dangles like "m" in
      // the second row, whose target passes through the missing "a/b/l".
      if (!resolved.empty()) {
        EXPECT_TRUE(dest_.IsParent(resolved)) << resolved.value();
      }
    }
    ExpectNothingOutside();
  }
}

TEST_F(UnzipTest, FilterSkipsEntries) {
  ZipArchiveBuilder builder;
  builder.AddFile("keep/a.txt", "a");
  builder.AddFile("drop/b.txt", "b");
  builder.AddDirectory("drop/dir/");
  builder.AddFile("keep/c.txt", "c");
  test::WriteArchive(&builder, zip_path_);

  // The filter holds a plain pointer to this vector, so it must outlive every run that uses that
  // filter.
  std::vector<std::string> seen;
  ZipUnzipOptions options;
  options.filter = base::BindRepeating(
      [](std::vector<std::string>* seen, const base::FilePath& path) {
        seen->push_back(path.value());
        // True only for paths that begin with "keep/".
        return path.value().rfind("keep/", 0) == 0;
      },
      &seen);
  EXPECT_TRUE(Unzip(zip_path_, dest_, options, 0));
  // The filter is asked about directories as well as files, in archive order, and directory paths
  // keep their trailing slash. Turning an entry down is not an error, so the run succeeds without
  // continue_on_error.
  EXPECT_EQ((std::vector<std::string>{"keep/a.txt", "drop/b.txt", "drop/dir/",
                                      "keep/c.txt"}),
            seen);
  // "keep/" has no entry and is created for its files; "drop/" must not appear, since nothing
  // below it was accepted.
  EXPECT_EQ((std::set<std::string>{"keep/", "keep/a.txt", "keep/c.txt"}),
            Tree(dest_));

  ASSERT_TRUE(base::DeleteRecursively(dest_));
  ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
  options.filter =
      base::BindRepeating([](const base::FilePath&) { return false; });
  EXPECT_TRUE(Unzip(zip_path_, dest_, options, 0));
  EXPECT_TRUE(Tree(dest_).empty());
}

// An archive with no entries is valid and succeeds, unlike the file in the next test that is no
// archive at all.
TEST_F(UnzipTest, EmptyArchiveUnzipsToNothing) {
  ZipArchiveBuilder builder;
  EXPECT_TRUE(RunUnzip(&builder));
  EXPECT_TRUE(Tree(dest_).empty());
}

TEST_F(UnzipTest, MissingOrInvalidArchiveFails) {
  test::ScopedLogCapture log;
  EXPECT_FALSE(Unzip(root_.Append("missing.zip"), dest_, ZipUnzipOptions(), 0));
  EXPECT_TRUE(log.Contains("Cannot open '"));
  EXPECT_TRUE(log.Contains("FILE_ERROR_NOT_FOUND")) << log.Text();

  // This file can be opened but has no ZIP structure, so the failure comes from a later step and
  // has its own message.
  ASSERT_EQ(9, base::WriteFile(zip_path_, "not a zip", 9));
  EXPECT_FALSE(Unzip(zip_path_, dest_, ZipUnzipOptions(), 0));
  EXPECT_TRUE(log.Contains("Cannot open ZIP from file handle"));
  EXPECT_TRUE(Tree(dest_).empty());
}

TEST_F(UnzipTest, ProgressCountsEveryByte) {
  ZipArchiveBuilder builder;
  builder.AddFile("a.bin", test::MakeContents(300000, 2));
  builder.AddDirectory("d/");
  builder.AddFile("d/b.bin", test::MakeContents(1234, 3));
  int64_t total = 0;
  ZipUnzipOptions options;
  // The callback receives increments, not a running total, so adding them up must give 301234. The
  // directory entry adds nothing.
  options.progress = base::BindRepeating(
      [](int64_t* total, int64_t bytes) { *total += bytes; }, &total);
  EXPECT_TRUE(RunUnzip(&builder, options));
  EXPECT_EQ(300000 + 1234, total);
}

// A small archive that unpacks to far more than it holds: 64 MiB of zeros
// deflate to about 64 KiB.
TEST_F(UnzipTest, ByteBudgetStopsABombAsSoonAsItIsExceeded) {
  constexpr uint64_t kBombSize = 64 << 20;
  // This is 1048576, the figure expected in the log message below.
  constexpr uint64_t kBudget = 1 << 20;
  ZipArchiveBuilder builder;
  builder.AddFile("small.txt", "fits");
  builder.AddFile("bomb.bin", std::string(kBombSize, '\0'));
  builder.AddFile("after.txt", "never reached");
  // Bytes reported as unpacked. The bound checked below is 4 + 1048576 + 8192 = 1056772, far below
  // the 67108864 bytes of the bomb, so a run that decompressed everything before checking would
  // fail.
  int64_t read = 0;
  ZipUnzipOptions options;
  options.max_bytes = kBudget;
  // The budget ends the whole unzip, even when failing entries are skipped.
  options.continue_on_error = true;
  options.progress = base::BindRepeating(
      [](int64_t* read, int64_t bytes) { *read += bytes; }, &read);
  test::ScopedLogCapture log;
  test::WriteArchive(&builder, zip_path_);
  int64_t archive_size = 0;
  ASSERT_TRUE(base::GetFileSize(zip_path_, &archive_size));
  // Confirms the premise: the archive must be under 262144 bytes, or the budget would not be
  // tested against real expansion.
  ASSERT_LT(archive_size, 256 << 10);

  EXPECT_FALSE(Unzip(zip_path_, dest_, options, kSymbolicLinksRefused));
  EXPECT_TRUE(log.Contains("exceeds its budget of 1048576 bytes"))
      << log.Text();
  // Decompression stopped within one block of the budget, and the partial
  // file is gone; the entry before it stays, nothing after it was written.
  EXPECT_LE(static_cast<uint64_t>(read), 4 + kBudget + 8192);
  EXPECT_EQ((std::set<std::string>{"small.txt"}), Tree(dest_));
  ExpectNothingOutside();
}

// The filter lets three files of 10000 bytes through, so 30000 bytes fit exactly and 29999 run out
// in "c.bin", which is then removed. There are five entries; with a limit of four, "skipped.bin"
// uses the fourth and "c.bin" is one too many. A budget of zero bytes still allows the directory,
// while zero entries allow nothing. Skipping errors does not rescue a run that is over budget.
TEST_F(UnzipTest, BudgetsCountWhatIsWrittenAndEveryEntry) {
  const std::string contents = test::MakeContents(10000, 5);
  const std::set<std::string> all = {"a.bin", "c.bin", "d/", "d/b.bin"};
  const std::set<std::string> without_c = {"a.bin", "d/", "d/b.bin"};
  struct Case {
    const char* name;
    uint64_t max_bytes;
    uint64_t max_entries;
    bool continue_on_error;
    bool result;
    std::set<std::string> tree;
  } kCases[] = {
      {"no budgets", kNoBudget, kNoBudget, false, true, all},
      {"bytes exactly enough", 30000, kNoBudget, false, true, all},
      {"bytes one short", 29999, kNoBudget, false, false, without_c},
      {"bytes one short, continuing", 29999, kNoBudget, true, false,
       without_c},
      {"no bytes", 0, kNoBudget, false, false, {"d/"}},
      {"entries exactly enough", kNoBudget, 5, false, true, all},
      {"entries one short", kNoBudget, 4, false, false, without_c},
      {"entries one short, continuing", kNoBudget, 4, true, false, without_c},
      {"no entries", kNoBudget, 0, false, false, {}},
  };
  ZipArchiveBuilder builder;
  // The order decides which entry goes over budget: "c.bin" has to stay last for the expected
  // trees to hold.
  builder.AddDirectory("d/");
  builder.AddFile("a.bin", contents);
  builder.AddFile("d/b.bin", contents);
  // Skipped by the filter: it counts as an entry, its bytes do not.
  builder.AddFile("skipped.bin", contents);
  builder.AddFile("c.bin", contents);
  test::WriteArchive(&builder, zip_path_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteFile(dest_, true));
    // The row that allows no entries may write nothing, yet the check on the parent directory
    // still expects the destination to exist.
    ASSERT_TRUE(base::CreateDirectoryWithParents(dest_));
    ZipUnzipOptions options;
    options.max_bytes = c.max_bytes;
    options.max_entries = c.max_entries;
    options.continue_on_error = c.continue_on_error;
    options.filter = base::BindRepeating([](const base::FilePath& path) {
      return path.value() != "skipped.bin";
    });
    EXPECT_EQ(c.result, Unzip(zip_path_, dest_, options, 0));
    EXPECT_EQ(c.tree, Tree(dest_));
    ExpectNothingOutside();
  }
}

TEST_F(UnzipTest, CreatesAMissingDestination) {
  // SetUp made only "dest", so two further levels are missing and Unzip has to create them.
  dest_ = root_.Append("dest/not/yet");
  ZipArchiveBuilder builder;
  builder.AddFile("a.txt", "a");
  EXPECT_TRUE(RunUnzip(&builder));
  EXPECT_EQ("a", Read("a.txt"));
}

}  // namespace
}  // namespace zip
