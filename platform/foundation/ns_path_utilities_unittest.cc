/*
 * Checks the standard directories in both layouts: the one under a sandbox root and the default
 * one taken from the environment. The sandbox root is one setting for the whole process, so the
 * fixture clears it after each test. Most cases compare paths as text and need no such directories
 * on disk. The fixture with a real temporary directory serves the cases where asking for the
 * temporary directory may create it.
 */
#include "platform/foundation/ns_path_utilities.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/test/scoped_environment.h"

namespace {

std::vector<std::string> Search(NSSearchPathDirectory directory) {
  return NSSearchPathForDirectoriesInDomains(directory, NSUserDomainMask, true);
}

class NSPathUtilitiesTest : public testing::Test {
 protected:
  // A root left set would hide the environment from the tests of the default layout.
  void TearDown() override { ASSERT_TRUE(NuvelaSetSandboxRoot(nullptr)); }
};

TEST_F(NSPathUtilitiesTest, SandboxRootGivesContainerLayout) {
  // A trailing separator on the root must not double up in the answers.
  for (const char* root : {"/srv/app", "/srv/app/", "/srv/app//"}) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(NuvelaSetSandboxRoot(root));
    EXPECT_EQ(Search(NSDocumentDirectory),
              std::vector<std::string>{"/srv/app/Documents"});
    EXPECT_EQ(Search(NSCachesDirectory),
              std::vector<std::string>{"/srv/app/Library/Caches"});
    EXPECT_EQ(Search(NSApplicationSupportDirectory),
              std::vector<std::string>{"/srv/app/Library/Application Support"});
    // The home directory is the root exactly as it was given, so "/srv/app//" keeps both slashes,
    // while the searches above strip them before joining.
    EXPECT_EQ(NSHomeDirectory(), std::optional<std::string>(root));
  }
}

TEST_F(NSPathUtilitiesTest, SandboxRootIgnoresEnvironment) {
  ScopedEnvironment home("HOME", nullptr);
  ScopedEnvironment data("XDG_DATA_HOME", "/xdg/data");
  ScopedEnvironment temp("TMPDIR", "/xdg/tmp");
  // The root "/" is the edge case of joining: its only slash must stay and serve as the separator,
  // giving "/Documents" and not "//Documents" or "Documents".
  ASSERT_TRUE(NuvelaSetSandboxRoot("/"));
  EXPECT_EQ(Search(NSDocumentDirectory),
            std::vector<std::string>{"/Documents"});
  EXPECT_EQ(NSHomeDirectory(), std::optional<std::string>("/"));
  EXPECT_EQ(NSTemporaryDirectory(), std::optional<std::string>("/tmp"));
}

TEST_F(NSPathUtilitiesTest, RejectsRelativeOrEmptyRoot) {
  ASSERT_TRUE(NuvelaSetSandboxRoot("/srv/app"));
  // No tilde is expanded, so "~/app" counts as relative like the others.
  for (const char* root : {"", "srv/app", "./srv", "~/app"}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(NuvelaSetSandboxRoot(root));
    EXPECT_EQ(NSHomeDirectory(), std::optional<std::string>("/srv/app"));
  }
}

TEST_F(NSPathUtilitiesTest, OnlyUserDomainHasDirectories) {
  ASSERT_TRUE(NuvelaSetSandboxRoot("/srv/app"));
  // Only bit 1 of the mask matters: NSAllDomainsMask (0xffff) contains it and gives one path,
  // while NSLocalDomainMask (2) does not and gives none.
  const struct {
    NSSearchPathDomainMask mask;
    size_t count;
  } kCases[] = {
      {NSUserDomainMask, 1},    {NSAllDomainsMask, 1},
      {NSLocalDomainMask, 0},   {NSSystemDomainMask, 0},
      {NSNetworkDomainMask, 0}, {static_cast<NSSearchPathDomainMask>(0), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(
        NSSearchPathForDirectoriesInDomains(NSCachesDirectory, c.mask, false)
            .size(),
        c.count);
  }
}

TEST_F(NSPathUtilitiesTest, DefaultLayoutFollowsXdgDirectories) {
  // A null input stands for an unset variable. Data and cache directories fall back to HOME
  // independently, so with only "/d" as the data home, Documents and Application Support exist
  // while Caches is missing.
  const struct {
    const char* home;
    const char* data_home;
    const char* cache_home;
    const char* documents;  // null: missing
    const char* caches;
    const char* support;
  } kCases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.local/share/nuvela/Documents",
       "/home/u/.cache/nuvela",
       "/home/u/.local/share/nuvela/Application Support"},
      {"/home/u/", "", "", "/home/u/.local/share/nuvela/Documents",
       "/home/u/.cache/nuvela",
       "/home/u/.local/share/nuvela/Application Support"},
      {"/home/u", "/d/", "/c", "/d/nuvela/Documents", "/c/nuvela",
       "/d/nuvela/Application Support"},
      // Relative XDG values are invalid and ignored.
      {"/home/u", "d", "c", "/home/u/.local/share/nuvela/Documents",
       "/home/u/.cache/nuvela",
       "/home/u/.local/share/nuvela/Application Support"},
      {nullptr, "/d", nullptr, "/d/nuvela/Documents", nullptr,
       "/d/nuvela/Application Support"},
      {nullptr, nullptr, "/c", nullptr, "/c/nuvela", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"home/u", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"/", nullptr, nullptr, "/.local/share/nuvela/Documents",
       "/.cache/nuvela", "/.local/share/nuvela/Application Support"},
  };
  // A missing directory is an empty list, not a list holding an empty string.
  auto expected = [](const char* path) {
    return path ? std::vector<std::string>{path} : std::vector<std::string>{};
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "HOME=" << (c.home ? c.home : "(unset)")
                 << " DATA=" << (c.data_home ? c.data_home : "(unset)")
                 << " CACHE=" << (c.cache_home ? c.cache_home : "(unset)"));
    // All three variables are set for each row, so that values from the environment running the
    // test cannot change the result.
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment data("XDG_DATA_HOME", c.data_home);
    ScopedEnvironment cache("XDG_CACHE_HOME", c.cache_home);
    EXPECT_EQ(Search(NSDocumentDirectory), expected(c.documents));
    EXPECT_EQ(Search(NSCachesDirectory), expected(c.caches));
    EXPECT_EQ(Search(NSApplicationSupportDirectory), expected(c.support));
    // A valid HOME comes back unchanged: "/home/u/" keeps its slash here, although the directories
    // derived from it have a single separator.
    const bool home_valid = c.home && c.home[0] == '/';
    EXPECT_EQ(NSHomeDirectory(),
              home_valid ? std::optional<std::string>(c.home) : std::nullopt);
  }
}

TEST_F(NSPathUtilitiesTest, DefaultTemporaryDirectory) {
  // TMPDIR is returned as it stands, trailing slash included. Unset, empty and relative values all
  // give "/tmp".
  const struct {
    const char* tmpdir;
    const char* expected;
  } kCases[] = {
      {"/var/tmp/x", "/var/tmp/x"},
      {"/var/tmp/x/", "/var/tmp/x/"},
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"relative", "/tmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    ScopedEnvironment temp("TMPDIR", c.tmpdir);
    EXPECT_EQ(NSTemporaryDirectory(), std::optional<std::string>(c.expected));
  }
}

// Gives each test a real directory of its own, for checks on what is created on disk.
class SandboxDirectoryTest : public NSPathUtilitiesTest {
 protected:
  void SetUp() override {
    const char* tmpdir = getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp") +
        "/ns_path_utilities_XXXXXX";
    // mkdtemp replaces the X's inside the string's own buffer, so dir_ must be copied after this
    // call.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The root is cleared first, so that it no longer points into the directory about to be
    // deleted.
    NSPathUtilitiesTest::TearDown();
    // The tests leave nested directories behind, which a plain rmdir would refuse. The quotes keep
    // a TMPDIR with spaces in one argument.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string dir_;
};

TEST_F(SandboxDirectoryTest, TemporaryDirectoryIsMadePrivate) {
  const std::string root = dir_ + "/sandbox";
  // The root has to exist first, because asking for the temporary directory makes only the last
  // component, "tmp".
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_TRUE(NuvelaSetSandboxRoot(root.c_str()));

  EXPECT_EQ(NSTemporaryDirectory(), std::optional<std::string>(root + "/tmp"));
  struct stat info = {};
  ASSERT_EQ(stat((root + "/tmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits. A usual umask such as 022 takes nothing from 0700, so the
  // mode can be compared exactly.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // An existing directory is kept as it is.
  ASSERT_EQ(chmod((root + "/tmp").c_str(), 0750), 0);
  // The mode is now 0750, so a second call that reset it to 0700 would show in the check below.
  EXPECT_EQ(NSTemporaryDirectory(), std::optional<std::string>(root + "/tmp"));
  ASSERT_EQ(stat((root + "/tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(SandboxDirectoryTest, UnusableRootStillAnswers) {
  // A missing root, and a root that is a regular file: the answers are the
  // paths, and nothing is made beneath them.
  const std::string file = dir_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Creating "tmp" fails in both cases, once because its parent is missing and once because its
  // parent is not a directory. The path is returned all the same.
  for (const std::string& root : {dir_ + "/missing/sandbox", file}) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(NuvelaSetSandboxRoot(root.c_str()));
    EXPECT_EQ(NSTemporaryDirectory(),
              std::optional<std::string>(root + "/tmp"));
    EXPECT_EQ(Search(NSDocumentDirectory),
              std::vector<std::string>{root + "/Documents"});
    EXPECT_NE(access((root + "/tmp").c_str(), F_OK), 0);
  }
}

// Four threads search while this one switches the root. The two roots differ in length and text,
// so a value read halfway through a change would match neither expected path.
TEST_F(NSPathUtilitiesTest, ConcurrentReadersSeeWholeRoots) {
  const std::string kFirst = "/first/root";
  const std::string kSecond = "/second/much/longer/sandbox/root";
  // A root is set before the readers start; otherwise they could see the default layout and count
  // it as bad.
  ASSERT_TRUE(NuvelaSetSandboxRoot(kFirst.c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::vector<std::string> docs = Search(NSDocumentDirectory);
        if (docs.size() != 1 || (docs[0] != kFirst + "/Documents" &&
                                 docs[0] != kSecond + "/Documents")) {
          ++bad;
        }
      }
    });
  }
  // Even steps set the second root and odd steps the first, so the root changes on each pass.
  for (int i = 0; i < 2000; ++i)
    NuvelaSetSandboxRoot(i % 2 ? kFirst.c_str() : kSecond.c_str());
  // The readers loop until they see this flag, so it must be set before the joins or they would
  // never return.
  stop = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
