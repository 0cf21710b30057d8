/*
 * Checks the path grammar of FilePath as pure text, so no test needs a file or directory to exist.
 * Many tests walk a table of inputs and expected texts, and a row is the usual place to add a
 * case. The tests share no state and can run in any order. Several operations build on others:
 * GetComponents repeats DirName and BaseName, and IsParent and ReferencesParent work on its
 * result, so a change to separator stripping can show up as failures in later tests. PrintTo sits
 * in namespace base because gtest finds it by argument-dependent lookup on FilePath.
 */
#include "base/files/file_path.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {

// Failures print the path text rather than the object's bytes.
void PrintTo(const FilePath& path, std::ostream* out) {
  *out << '"' << path.value() << '"';
}

namespace {

TEST(FilePathTest, ConstructionCutsAtFirstNul) {
  // The explicit length of 5 carries the NUL and the bytes behind it into the constructor, where
  // memchr finds index 2 and two bytes are kept.
  const char text[] = {'a', 'b', '\0', 'c', 'd'};
  EXPECT_EQ("ab", FilePath(StringView(text, sizeof(text))).value());
  EXPECT_EQ("ab", FilePath(std::string(text, sizeof(text))).value());
  // With the NUL at index 0 the length becomes 0 and the path is empty, the same value as a
  // default-constructed one.
  EXPECT_EQ("", FilePath(StringView("\0abc", 4)).value());
  // The length given is respected when there is no NUL.
  EXPECT_EQ("/tm", FilePath(StringView("/tmp", 3)).value());
  EXPECT_TRUE(FilePath().empty());
  // The constructor tests the length before it uses the data pointer, so an empty view never
  // reaches memchr.
  EXPECT_TRUE(FilePath(StringView()).empty());
}

TEST(FilePathTest, CopyAndMove) {
  FilePath original("/a/b");
  FilePath copy = original;
  EXPECT_EQ(original, copy);

  FilePath moved = std::move(original);
  EXPECT_EQ("/a/b", moved.value());
  // A moved-from std::string is only promised to be valid, not empty. The move operations swap in
  // a fresh string with std::exchange, and that is what makes this check dependable; defaulted
  // moves would not guarantee it.
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move)

  // The target starts out non-empty to show that move assignment replaces the old text.
  FilePath assigned("x");
  assigned = std::move(moved);
  EXPECT_EQ("/a/b", assigned.value());
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(FilePathTest, FromUTF16) {
  EXPECT_EQ("/a/caf\xC3\xA9", FilePath::FromUTF16(u"/a/caf\u00E9").value());
  // The pair D83D DE00 is one code point, 0x10000 + (0x3D << 10) + 0x200 = U+1F600, so it must
  // become one four-byte sequence and not two separate replacements.
  EXPECT_EQ("\xF0\x9F\x98\x80",
            FilePath::FromUTF16(String16({0xD83D, 0xDE00})).value());
  // A lone surrogate becomes U+FFFD instead of invalid UTF-8.
  EXPECT_EQ("a\xEF\xBF\xBD",
            FilePath::FromUTF16(String16({u'a', 0xD83D})).value());
  // The NUL rule applies to the converted text as well.
  EXPECT_EQ("ab", FilePath::FromUTF16(String16({u'a', u'b', 0, u'c'})).value());
}

TEST(FilePathTest, EqualityIsExactBytes) {
  EXPECT_EQ(FilePath("a/b"), FilePath("a/b"));
  EXPECT_NE(FilePath("a/"), FilePath("a"));
  EXPECT_NE(FilePath("A"), FilePath("a"));
  EXPECT_NE(FilePath("a//b"), FilePath("a/b"));
  EXPECT_NE(FilePath("./a"), FilePath("a"));
}

TEST(FilePathTest, IsAbsolute) {
  const struct {
    const char* path;
    bool absolute;
  } kCases[] = {
      {"", false},  {"/", true},  {"//a", true},  {"/a/b", true},
      {"a", false}, {".", false}, {"./a", false}, {"a/", false},
  };
  for (const auto& c : kCases) {
    // Without the trace a failure would give the same source line for every row and leave the
    // input unknown.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.absolute, FilePath(c.path).IsAbsolute());
  }
}

// "//" stops at length 2, while "///" passes length 3 first, which sets removed_at_length_three
// and lets stripping go on to "/". "///a" still has the directory "//": its last separator is at
// index 2, the text is cut to two bytes, and a fresh strip keeps those. "a//b//" shows why DirName
// strips twice: the cut leaves "a/", and the second strip gives "a".
TEST(FilePathTest, StripDirNameBaseName) {
  const struct {
    const char* path;
    const char* stripped;
    const char* dir_name;
    const char* base_name;
  } kCases[] = {
      {"/a/b", "/a/b", "/a", "b"}, {"/a/b/", "/a/b", "/a", "b"},
      {"/a", "/a", "/", "a"},      {"/", "/", "/", "/"},
      {"//", "//", "//", "//"},    {"///", "/", "/", "/"},
      {"////", "/", "/", "/"},     {"//a", "//a", "//", "a"},
      {"//a/", "//a", "//", "a"},  {"//a/b", "//a/b", "//a", "b"},
      {"///a", "///a", "//", "a"}, {"a//b//", "a//b", "a", "b"},
      {"a/b", "a/b", "a", "b"},    {"a/", "a", ".", "a"},
      {"a//", "a", ".", "a"},      {"a", "a", ".", "a"},
      {".", ".", ".", "."},        {"..", "..", ".", ".."},
      {"../a", "../a", "..", "a"}, {"/a/b.txt", "/a/b.txt", "/a", "b.txt"},
      {"", "", ".", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const FilePath path(c.path);
    EXPECT_EQ(c.stripped, path.StripTrailingSeparators().value());
    EXPECT_EQ(c.dir_name, path.DirName().value());
    EXPECT_EQ(c.base_name, path.BaseName().value());
    // The operations are pure.
    EXPECT_EQ(c.path, path.value());
  }
}

// The walk goes upwards until DirName returns its own input, then reverses the list. "/a/b"
// collects "b" and "a", stops at "/" and adds that root last. A relative path ends at ".", which
// is dropped there, but the "." inside "/a/./b" is met before the end and stays.
TEST(FilePathTest, GetComponents) {
  const struct {
    const char* path;
    std::vector<std::string> components;
  } kCases[] = {
      {"/a/b", {"/", "a", "b"}},
      {"/a/b/", {"/", "a", "b"}},
      {"a/b", {"a", "b"}},
      {"//a", {"//", "a"}},
      {"///a", {"//", "a"}},
      {"a//b", {"a", "b"}},
      {"/", {"/"}},
      {"//", {"//"}},
      {"a", {"a"}},
      {"../a", {"..", "a"}},
      {"/a/./b", {"/", "a", ".", "b"}},
      {"/a/../b", {"/", "a", "..", "b"}},
      {".", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.components, FilePath(c.path).GetComponents());
  }
}

// Whole components are compared, so "/a" and "/ab" fail on their equal count of two, and "/b/a"
// fails at its second component. "" and "." have no components and are therefore parents of
// nothing, even of "a".
TEST(FilePathTest, IsParent) {
  const struct {
    const char* parent;
    const char* child;
    bool expected;
  } kCases[] = {
      {"/a", "/a/b", true},
      {"/a", "/a/b/c", true},
      {"/a/", "/a/b", true},
      {"/", "/a", true},
      {"a", "a/b", true},
      {"/a//", "/a//b", true},
      {"/a", "/a", false},
      {"/a/b", "/a", false},
      {"/a", "/ab", false},
      {"/a", "/b/a", false},
      {"/a", "a/b", false},
      {"a", "/a/b", false},
      {"", "/a", false},
      {"", "a", false},
      {".", "a", false},
      {"/a", "", false},
      // Purely textual: no normalisation of "..".
      {"/a", "/a/../b", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.parent) + " -> " + c.child);
    EXPECT_EQ(c.expected, FilePath(c.parent).IsParent(FilePath(c.child)));
  }
}

// An empty path gets no separator, otherwise "" + "a" would turn into the absolute "/a". The
// shortcut for the current directory needs the exact text ".", so "./" takes the normal route and
// gives "./a".
TEST(FilePathTest, Append) {
  const struct {
    const char* path;
    const char* component;
    const char* result;
  } kCases[] = {
      {".", "a", "a"},     {"", "a", "a"},        {"/", "a", "/a"},
      {"a", "b", "a/b"},   {"/a/", "b", "/a/b"},  {"a//", "b", "a/b"},
      {"a/", "", "a"},     {"a", "", "a"},        {"", "", ""},
      {"//", "a", "//a"},  {"///", "a", "/a"},    {"a", "/b", "a//b"},
      {"a", "b/", "a/b/"}, {"a", "b/c", "a/b/c"}, {".", "", "."},
      {"./", "a", "./a"},  {"a", "..", "a/.."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.component);
    const FilePath path(c.path);
    EXPECT_EQ(c.result, path.Append(c.component).value());
    // The FilePath overload forwards to the text overload, so both must agree on each row.
    EXPECT_EQ(c.result, path.Append(FilePath(c.component)).value());
  }
}

TEST(FilePathTest, AppendCutsComponentAtNul) {
  const char component[] = {'a', 'b', '\0', 'c', 'd'};
  EXPECT_EQ(
      "/x/ab",
      FilePath("/x").Append(StringView(component, sizeof(component))).value());
  // A component that is empty before its NUL adds no separator.
  EXPECT_EQ("/x", FilePath("/x/").Append(StringView("\0a", 2)).value());
  // The cut comes before the test for an empty component, so "." is returned here and not the
  // empty path.
  EXPECT_EQ(".", FilePath(".").Append(StringView("\0a", 2)).value());
}

// The inner part of a compression extension may have 1 to 4 bytes. In "x.abcde.gz" the dots are at
// 1 and 7, giving 7 - 1 - 1 = 5, so only ".gz" counts; "jpeg" with 4 is still accepted, and
// "foo..gz" has 0. A leading dot is treated like any other, which makes all of ".bashrc" an
// extension.
TEST(FilePathTest, Extensions) {
  const struct {
    const char* path;
    const char* extension;
    const char* final_extension;
  } kCases[] = {
      {"foo.tar.gz", ".tar.gz", ".gz"},
      {"foo.jpeg.gz", ".jpeg.gz", ".gz"},
      {"foo.backup.gz", ".gz", ".gz"},
      {"x.abcde.gz", ".gz", ".gz"},
      {"x.a.gz", ".a.gz", ".gz"},
      {"foo..gz", ".gz", ".gz"},
      {"a.TAR.GZ", ".TAR.GZ", ".GZ"},
      {"a.tar.Z", ".tar.Z", ".Z"},
      {"a.tar.z", ".tar.z", ".z"},
      {"a.tar.bz2", ".tar.bz2", ".bz2"},
      {"a.tar.BZ", ".tar.BZ", ".BZ"},
      {"a.tar.xz", ".xz", ".xz"},
      {"a.tar.gzip", ".gzip", ".gzip"},
      {"foo.user.js", ".user.js", ".js"},
      {"foo.USER.JS", ".USER.JS", ".JS"},
      {"foo.js", ".js", ".js"},
      {"foo.gz", ".gz", ".gz"},
      {".tar.gz", ".tar.gz", ".gz"},
      {"foo.", ".", "."},
      {"foo", "", ""},
      {".bashrc", ".bashrc", ".bashrc"},
      {".", "", ""},
      {"..", "", ""},
      {"", "", ""},
      {"/", "", ""},
      // Only the base name counts.
      {"/a.b/c", "", ""},
      {"/a.tar/b.gz", ".gz", ".gz"},
      {"/a/foo.tar.gz/", ".tar.gz", ".gz"},
      {"/a/..", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const FilePath path(c.path);
    EXPECT_EQ(c.extension, path.Extension());
    EXPECT_EQ(c.final_extension, path.FinalExtension());
  }
}

// The base name is asked for an extension first, because the cut itself searches the whole path:
// for "/a.b/c" it would otherwise find the dot in the directory and leave "/a". In "/a.gz/b.gz"
// the earlier dot at 2 lies before the separator at 5, so the two dots do not form a double
// extension.
TEST(FilePathTest, RemoveExtension) {
  const struct {
    const char* path;
    const char* result;
  } kCases[] = {
      {"/a/foo.tar.gz", "/a/foo"},
      {"/a/foo.backup.gz", "/a/foo.backup"},
      {"foo.user.js", "foo"},
      {"foo.txt", "foo"},
      {"foo.", "foo"},
      {"foo", "foo"},
      {"/a.b/c", "/a.b/c"},
      {"/a.b/c.d", "/a.b/c"},
      {"/a.gz/b.gz", "/a.gz/b"},
      {"/a/.bashrc", "/a/"},
      {".", "."},
      {"..", ".."},
      {"/a/..", "/a/.."},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, FilePath(c.path).RemoveExtension().value());
  }
}

// The empty suffix is tested before the special names, so ".." + "" comes back unchanged while
// ".." + "_1" gives the empty path. For ".bashrc" nothing remains before the extension, and the
// suffix becomes the start of the name.
TEST(FilePathTest, InsertBeforeExtension) {
  const struct {
    const char* path;
    const char* suffix;
    const char* result;
  } kCases[] = {
      {"foo.tar.gz", "_1", "foo_1.tar.gz"},
      {"/d/r.mmap", "_1", "/d/r_1.mmap"},
      {"/d/r.mmap", "_4095", "/d/r_4095.mmap"},
      {"foo", "_1", "foo_1"},
      {"foo.", "_1", "foo_1."},
      {".bashrc", "_1", "_1.bashrc"},
      {"/a.b/c", "_1", "/a.b/c_1"},
      {"foo.txt", "", "foo.txt"},
      {"..", "", ".."},
      // The suffix goes onto the base name, not after a trailing separator.
      {"/d/foo/", "_1", "/d/foo_1"},
      {"/d/foo.txt/", "_1", "/d/foo_1.txt"},
      {"..", "_1", ""},
      {".", "_1", ""},
      {"/a/..", "_1", ""},
      {"a/./", "_1", ""},
      {"", "_1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.suffix);
    EXPECT_EQ(c.result,
              FilePath(c.path).InsertBeforeExtension(c.suffix).value());
  }
}

// Here the special names are tested first, which also guarantees a non-empty text before its last
// byte is read. A dot is added only if neither side has one, and none is removed, hence "foo..txt"
// from "foo." and ".txt". The extension ".." is longer than the lone dot that counts as no
// extension, so it is appended.
TEST(FilePathTest, AddExtension) {
  const struct {
    const char* path;
    const char* extension;
    const char* result;
  } kCases[] = {
      {"foo", "txt", "foo.txt"},
      {"foo", ".txt", "foo.txt"},
      {"foo.", "txt", "foo.txt"},
      {"foo.", ".txt", "foo..txt"},
      {"foo.tar", "gz", "foo.tar.gz"},
      {"/d/r.mmap", ".lock", "/d/r.mmap.lock"},
      {"foo", "", "foo"},
      {"foo", ".", "foo"},
      {"foo", "..", "foo.."},
      // The extension goes onto the base name, not after a trailing
      // separator.
      {"/d/foo/", "txt", "/d/foo.txt"},
      {"..", "txt", ""},
      {".", "txt", ""},
      {"/a/..", "txt", ""},
      {"", "txt", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.extension);
    EXPECT_EQ(c.result, FilePath(c.path).AddExtension(c.extension).value());
  }
}

// Extension() includes its leading dot, so AddExtension adds none. The round trip does not hold
// for every path: "foo." loses its dot because "." adds nothing, and ".bashrc" leaves an empty
// path, which AddExtension keeps empty.
TEST(FilePathTest, ExtensionRoundTrip) {
  // Removing the extension and adding it back gives the original path.
  for (const char* text : {"/a/foo.tar.gz", "b.user.js", "c.txt"}) {
    SCOPED_TRACE(text);
    const FilePath path(text);
    EXPECT_EQ(path, path.RemoveExtension().AddExtension(path.Extension()));
  }
}

// Lengths are compared first, so strncasecmp never reads past the shorter text and a prefix such
// as ".tx" cannot match. The whole double extension must be given: ".gz" has 3 bytes against the 7
// of ".tar.gz".
TEST(FilePathTest, MatchesExtension) {
  const struct {
    const char* path;
    const char* extension;
    bool matches;
  } kCases[] = {
      {"foo.txt", ".txt", true},
      {"foo.txt", ".TXT", true},
      {"foo.TXT", ".txt", true},
      {"foo.tar.gz", ".tar.gz", true},
      {"foo.tar.gz", ".TAR.gz", true},
      {"foo.tar.gz", ".gz", false},
      {"foo.txt", "txt", false},
      {"foo.txt", ".tx", false},
      {"foo.txt", ".txtx", false},
      {"foo", "", true},
      {"foo", ".", false},
      {"foo.", ".", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " ~ " + c.extension);
    EXPECT_EQ(c.matches, FilePath(c.path).MatchesExtension(c.extension));
  }
}

// A component counts only if it consists of padding characters alone and also has two adjacent
// dots. "..b" fails the first condition and ". ." the second. Both are tested per component, since
// a ".." found somewhere in the path says nothing about the other components.
TEST(FilePathTest, ReferencesParent) {
  const struct {
    const char* path;
    bool references;
  } kCases[] = {
      {"..", true},
      {"../a", true},
      {"a/..", true},
      {"a/../b", true},
      {"/a/../b", true},
      {"a/.. /b", true},
      {"a/ ../b", true},
      {"a/..\t/b", true},
      {"a/..\n", true},
      {"a/...", true},
      {"a/../", true},
      {"a/..b", false},
      {"a/b..", false},
      {"a/b..c", false},
      {"a/.b./c", false},
      {"a/. ./b", false},
      {"a/./b", false},
      // ".." elsewhere in the path does not make "." or ". " a parent.
      {"a/./b..", false},
      {"a/. /..b", false},
      {"a/.", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.references, FilePath(c.path).ReferencesParent());
  }
}

TEST(FilePathTest, ComponentsRebuildThePath) {
  // Appending the components in order gives the stripped path back for
  // paths without repeated separators.
  for (const char* text : {"/a/b/c", "a/b", "//a/b", "/x.tar.gz"}) {
    SCOPED_TRACE(text);
    const std::vector<std::string> components = FilePath(text).GetComponents();
    // An assertion rather than an expectation, because reading components[0] of an empty vector is
    // undefined.
    ASSERT_FALSE(components.empty());
    // The first component already carries the root. Append adds no separator after "/" or "//", so
    // "//" + "a" gives "//a".
    FilePath rebuilt(components[0]);
    for (size_t i = 1; i < components.size(); ++i)
      rebuilt = rebuilt.Append(components[i]);
    EXPECT_EQ(FilePath(text), rebuilt);
  }
}

}  // namespace
}  // namespace base
