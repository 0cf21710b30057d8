/*
 * Runs the enumerator over a small real directory tree and checks which paths come back. SetUp()
 * builds the same eight files and four directories below the root for each test, and Walk() drains
 * an enumerator into names relative to that root. Expected lists of several names are compared
 * without order, because the system decides how a directory lists its entries; one test checks the
 * grouping by directory instead. Tests that need links, other times or changed permissions alter
 * the tree themselves before walking it.
 */
#include "base/files/file_enumerator.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"

namespace base {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

class FileEnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // One level below the temporary directory, so that a test can place something beside the tree
    // and outside the walk.
    root_ = temp_dir_.GetPath().Append("root");
    // root/
    //   a.txt  Nuvela_1.clog  Nuvela_old.clog/  sub/
    //   Nuvela_old.clog/  x.txt  Nuvela_3.clog  deep/y.txt
    //   sub/  c.txt  Nuvela_2.clog  Nuvela_sub.clog/z.txt
    for (const char* file :
         {"a.txt", "Nuvela_1.clog", "Nuvela_old.clog/x.txt",
          "Nuvela_old.clog/Nuvela_3.clog", "Nuvela_old.clog/deep/y.txt",
          "sub/c.txt", "sub/Nuvela_2.clog", "sub/Nuvela_sub.clog/z.txt"}) {
      // The directories exist only as parents of these files, so none is empty. Adding a file here
      // changes the totals 12, 10 and 11 expected below.
      FilePath path = root_.Append(file);
      ASSERT_TRUE(CreateDirectoryWithParents(path.DirName()));
      ASSERT_EQ(1, WriteFile(path, "x", 1));
    }
  }

  // The paths returned, relative to the root.
  std::vector<std::string> Walk(FileEnumerator* enumerator) const {
    std::vector<std::string> names;
    const std::string prefix = root_.value() + "/";
    for (FilePath path = enumerator->Next(); !path.empty();
         path = enumerator->Next()) {
      EXPECT_EQ(0u, path.value().find(prefix)) << path.value();
      names.push_back(path.value().substr(prefix.size()));
    }
    return names;
  }

  ScopedTempDir temp_dir_;
  FilePath root_;
};

TEST_F(FileEnumeratorTest, TypeMasksAndRecursion) {
  const struct {
    const char* label;
    bool recursive;
    int types;
    std::vector<std::string> expected;
  } kCases[] = {
      {"files", false, FileEnumerator::kFiles, {"a.txt", "Nuvela_1.clog"}},
      {"directories",
       false,
       FileEnumerator::kDirectories,
       {"Nuvela_old.clog", "sub"}},
      {"nothing asked", false, 0, {}},
      {"recursive files",
       true,
       FileEnumerator::kFiles,
       {"a.txt", "Nuvela_1.clog", "Nuvela_old.clog/x.txt",
        "Nuvela_old.clog/Nuvela_3.clog", "Nuvela_old.clog/deep/y.txt",
        "sub/c.txt", "sub/Nuvela_2.clog", "sub/Nuvela_sub.clog/z.txt"}},
      {"recursive directories",
       true,
       FileEnumerator::kDirectories,
       {"Nuvela_old.clog", "Nuvela_old.clog/deep", "sub",
        "sub/Nuvela_sub.clog"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    FileEnumerator enumerator(root_, c.recursive, c.types);
    // With a mask of 0 the entries are read but neither type bit is set, so that case expects an
    // empty list.
    EXPECT_THAT(Walk(&enumerator), UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(FileEnumeratorTest, PatternsAndFolderPolicies) {
  const int kBoth = FileEnumerator::kFiles | FileEnumerator::kDirectories;
  const struct {
    const char* label;
    bool recursive;
    FileEnumerator::FolderSearchPolicy policy;
    std::vector<std::string> expected;
  } kCases[] = {
      // Matching names at the top, everything inside matching folders.
      {"matching only",
       true,
       FileEnumerator::kRecurseMatchingOnly,
       {"Nuvela_1.clog", "Nuvela_old.clog", "Nuvela_old.clog/x.txt",
        "Nuvela_old.clog/Nuvela_3.clog", "Nuvela_old.clog/deep",
        "Nuvela_old.clog/deep/y.txt"}},
      // Every folder entered; matching names at every level.
      {"all",
       true,
       FileEnumerator::kRecurseAll,
       {"Nuvela_1.clog", "Nuvela_old.clog", "Nuvela_old.clog/Nuvela_3.clog",
        "sub/Nuvela_2.clog", "sub/Nuvela_sub.clog"}},
      {"flat, matching only",
       false,
       FileEnumerator::kRecurseMatchingOnly,
       {"Nuvela_1.clog", "Nuvela_old.clog"}},
      {"flat, all",
       false,
       FileEnumerator::kRecurseAll,
       {"Nuvela_1.clog", "Nuvela_old.clog"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Under kRecurseMatchingOnly sub fails the pattern and is not entered, so sub/Nuvela_2.clog is
    // missing; Nuvela_old.clog matches, the pattern is then dropped, and even x.txt in it is
    // returned. Under kRecurseAll the pattern stays, so x.txt is left out and sub/Nuvela_2.clog is
    // found.
    FileEnumerator enumerator(root_, c.recursive, kBoth, "Nuvela_*.clog",
                              c.policy);
    EXPECT_THAT(Walk(&enumerator), UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(FileEnumeratorTest, PatternWithoutPolicyRecursesIntoMatchesOnly) {
  // The four-argument constructor picks kRecurseMatchingOnly. No folder name ends in .txt, so
  // nothing below the root is reached, not even sub/c.txt.
  FileEnumerator enumerator(root_, true, FileEnumerator::kFiles, "*.txt");
  EXPECT_THAT(Walk(&enumerator), UnorderedElementsAre("a.txt"));
}

TEST_F(FileEnumeratorTest, EachDirectoryIsListedInOnePiece) {
  FileEnumerator enumerator(
      root_, true, FileEnumerator::kFiles | FileEnumerator::kDirectories);
  std::vector<std::string> names = Walk(&enumerator);
  ASSERT_EQ(12u, names.size());
  // The root comes first; afterwards the parent directory changes only when
  // a directory is finished, never to come back.
  std::vector<std::string> parents;
  for (const std::string& name : names) {
    std::string parent = FilePath(name).DirName().value();
    // Collapses runs of equal parents. One that shows up again after another directory is added a
    // second time and makes the list longer than the set below.
    if (parents.empty() || parents.back() != parent)
      parents.push_back(parent);
  }
  EXPECT_EQ(".", parents.front());
  EXPECT_EQ(parents.size(),
            std::set<std::string>(parents.begin(), parents.end()).size());
  // The root, Nuvela_old.clog, Nuvela_old.clog/deep, sub and sub/Nuvela_sub.clog.
  EXPECT_EQ(5u, parents.size());
}

TEST_F(FileEnumeratorTest, WalkOverStaysOver) {
  FileEnumerator enumerator(root_.Append("sub/Nuvela_sub.clog"), false,
                            FileEnumerator::kFiles);
  EXPECT_FALSE(enumerator.Next().empty());
  EXPECT_EQ("z.txt", enumerator.GetInfo().GetName().value());
  // Repeated calls keep raising the index past the buffer, so GetInfo() has to stay empty too.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(enumerator.Next().empty());
    EXPECT_TRUE(enumerator.GetInfo().GetName().empty());
  }
}

TEST_F(FileEnumeratorTest, MissingOrFileRoot) {
  // Both names fail in opendir(), but a.txt passes the stat() in the constructor while the missing
  // one does not, so both outcomes there are run.
  for (const char* name : {"missing", "a.txt"}) {
    SCOPED_TRACE(name);
    FileEnumerator enumerator(root_.Append(name), true, FileEnumerator::kFiles);
    EXPECT_TRUE(enumerator.GetInfo().GetName().empty());
    EXPECT_TRUE(enumerator.Next().empty());
  }
}

TEST_F(FileEnumeratorTest, TrailingSeparatorsOnTheRoot) {
  // Only separators at the end are stripped; the three in the middle stay, and the expected paths
  // keep them.
  FileEnumerator enumerator(FilePath(root_.value() + "///sub//"), false,
                            FileEnumerator::kFiles);
  std::vector<std::string> paths;
  for (FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    paths.push_back(path.value());
  }
  EXPECT_THAT(paths,
              UnorderedElementsAre(root_.value() + "///sub/c.txt",
                                   root_.value() + "///sub/Nuvela_2.clog"));
}

TEST_F(FileEnumeratorTest, EntryInfo) {
  FilePath file = root_.Append("a.txt");
  ASSERT_EQ(5, WriteFile(file, "12345", 5));
  // 2021-01-01 00:00:00.5 UTC; only whole seconds are reported.
  struct timeval times[2] = {{1609459200, 500000}, {1609459200, 500000}};
  // Has to follow the write, which would set the modification time to the present.
  ASSERT_EQ(0, utimes(file.value().c_str(), times));

  FileEnumerator enumerator(
      root_, false, FileEnumerator::kFiles | FileEnumerator::kDirectories);
  int seen = 0;
  for (FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    FileEnumerator::Entry entry = enumerator.GetInfo();
    EXPECT_EQ(path.BaseName(), entry.GetName());
    EXPECT_EQ(DirectoryExists(path), entry.IsDirectory());
    if (entry.GetName().value() == "a.txt") {
      ++seen;
      EXPECT_EQ(5, entry.GetSize());
      EXPECT_EQ(Time::FromUnixSeconds(1609459200), entry.GetLastModifiedTime());
    }
  }
  // Catches a walk that does not meet a.txt, in which case the checks on size and time would not
  // run.
  EXPECT_EQ(1, seen);
}

TEST_F(FileEnumeratorTest, DotDotOnlyOnRequestAndNeverEntered) {
  FilePath sub = root_.Append("sub/Nuvela_sub.clog");
  {
    FileEnumerator enumerator(
        sub, false, FileEnumerator::kFiles | FileEnumerator::kDirectories);
    EXPECT_THAT(Walk(&enumerator), ElementsAre("sub/Nuvela_sub.clog/z.txt"));
  }
  // The parent entry is a directory, so kDirectories is needed beside kIncludeDotDot for it to be
  // returned.
  const int kTypes = FileEnumerator::kFiles | FileEnumerator::kDirectories |
                     FileEnumerator::kIncludeDotDot;
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    // If the recursive walk entered the parent, the files of sub would appear as well.
    FileEnumerator enumerator(sub, recursive, kTypes);
    EXPECT_THAT(Walk(&enumerator),
                UnorderedElementsAre("sub/Nuvela_sub.clog/z.txt",
                                     "sub/Nuvela_sub.clog/.."));
  }
}

TEST_F(FileEnumeratorTest, LinkCycleEndsAndLinksCanStayUnfollowed) {
  // Lies beside the root, so o.txt can be reached only through out_link.
  FilePath outside = temp_dir_.GetPath().Append("outside");
  ASSERT_TRUE(CreateDirectoryWithParents(outside));
  ASSERT_EQ(1, WriteFile(outside.Append("o.txt"), "o", 1));
  ASSERT_TRUE(CreateSymbolicLink(root_, root_.Append("sub/loop")));
  ASSERT_TRUE(CreateSymbolicLink(outside, root_.Append("out_link")));
  ASSERT_TRUE(
      CreateSymbolicLink(root_.Append("nowhere"), root_.Append("dangling")));

  FileEnumerator following(root_, true, FileEnumerator::kFiles);
  std::vector<std::string> followed = Walk(&following);
  // The outside directory is entered through its link; the loop back to the
  // root is listed but not entered again; a dangling link counts as a file.
  EXPECT_THAT(followed, testing::Contains("out_link/o.txt"));
  EXPECT_THAT(followed, testing::Contains("dangling"));
  // The constructor recorded the device and inode of the root, and sub/loop resolves to the same
  // pair.
  EXPECT_THAT(followed, testing::Not(testing::Contains("sub/loop/a.txt")));
  // The eight files of the tree, o.txt and dangling. Here sub/loop counts as a directory, so
  // kFiles leaves it out.
  EXPECT_EQ(10u, followed.size());

  FileEnumerator not_following(
      root_, true, FileEnumerator::kFiles | FileEnumerator::kNoFollowLinks);
  std::vector<std::string> unfollowed = Walk(&not_following);
  EXPECT_THAT(unfollowed, testing::Contains("out_link"));
  EXPECT_THAT(unfollowed, testing::Contains("sub/loop"));
  EXPECT_THAT(unfollowed, testing::Contains("dangling"));
  EXPECT_THAT(unfollowed, testing::Not(testing::Contains("out_link/o.txt")));
  // The eight files plus the three links, which lstat() does not describe as directories, so
  // kFiles accepts them.
  EXPECT_EQ(11u, unfollowed.size());
}

TEST_F(FileEnumeratorTest, UnreadableDirectoryIsSkipped) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads any directory";
  FilePath locked = root_.Append("sub");
  // The entry sub can still be examined through its parent and is queued; the later opendir() on
  // it fails.
  ASSERT_EQ(0, chmod(locked.value().c_str(), 0));
  FileEnumerator enumerator(root_, true, FileEnumerator::kFiles);
  std::vector<std::string> names = Walk(&enumerator);
  // Restored before the expectation, so that the tree can be deleted afterwards.
  chmod(locked.value().c_str(), 0700);
  // The three files under sub drop out of the eight, and the rest of the walk goes on.
  EXPECT_THAT(names, UnorderedElementsAre("a.txt", "Nuvela_1.clog",
                                          "Nuvela_old.clog/x.txt",
                                          "Nuvela_old.clog/Nuvela_3.clog",
                                          "Nuvela_old.clog/deep/y.txt"));
}

}  // namespace
}  // namespace base
