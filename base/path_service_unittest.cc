/*
 * Checks the paths PathRegistry::Get answers, which lookups make directories, and what the cache
 * keeps. The sandbox root, the cache, the environment and the working directory belong to the
 * whole process, so the fixture and the scoped helpers set them for one test and undo them
 * afterwards. Several tests walk kDirectoryKeys: Expected() turns an entry into a path below the
 * current sandbox, and the lookup has to agree with it. After a successful lookup, a changed root
 * shows up only once the cache is cleared, which some tests do and others deliberately avoid.
 */
#include "base/path_service.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/test/scoped_environment.h"

namespace base {

// Failure messages show paths as text.
void PrintTo(const FilePath& path, std::ostream* os) {
  *os << '"' << path.value() << '"';
}

namespace {

// Changes the working directory for the life of the object.
class ScopedWorkingDirectory {
 public:
  // The old directory is read before chdir(), because afterwards it could no longer be found out.
  // A failure is recorded but does not stop the test.
  explicit ScopedWorkingDirectory(const FilePath& dir) {
    EXPECT_TRUE(GetCurrentDirectory(&old_));
    EXPECT_EQ(chdir(dir.value().c_str()), 0);
  }
  // A copy would change the directory back a second time, at the end of its own life.
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory() { EXPECT_EQ(chdir(old_.value().c_str()), 0); }

 private:
  FilePath old_;
};

enum class Root { kDocuments, kCaches, kApplicationSupport };

// One row of the table: where a key's directory lies and whether looking it up makes it.
struct DirectoryKey {
  int key;
  Root root;
  const char* relative;  // below the root; "" for the root itself
  // False means the lookup answers the path without touching the disk, so it succeeds even where
  // nothing can be made.
  bool created;
};

// The sandbox directory keys: numbers, places and creation are the
// system's external interface.
constexpr DirectoryKey kDirectoryKeys[] = {
    {kConfigDirectory, Root::kDocuments, "config", true},
    {kDspModelDirectory, Root::kDocuments, "voxcore/nuvela/res/dsp_model",
     true},
    {kModelFilesDirectory, Root::kDocuments,
     "voxcore/nuvela/res/nuvela_model_files", true},
    {kCdnConfigDirectory, Root::kDocuments, "voxcore/nuvela/config/cdn", true},
    {kRemoteConfigDirectory, Root::kDocuments, "voxcore/nuvela/config/tessel",
     true},
    {kPersistStorageDirectory, Root::kDocuments,
     "voxcore/nuvela/config/persist_storage", true},
    {kExceptionsCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/exceptions", true},
    {kReliableReportCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/reliable_report", true},
    {kSiblingStorageCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/zub_kesk_cache", true},
    {kUploadCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/kesk_upload_cache", true},
    {kQsCacheDirectory, Root::kCaches, "voxcore/nuvela/cache/qs", true},
    {kCopyrightMusicCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/copyright_music", true},
    {kSnapshotCacheDirectory, Root::kCaches,
     "voxcore/nuvela/cache/nuvela_snapshot", true},
    {kLogDirectory, Root::kDocuments, "voxcore/log", true},
    {kDumpDirectory, Root::kDocuments, "voxcore/nuvela/dump", false},
    {kApplicationSupportDirectory, Root::kApplicationSupport, "", true},
    {kCachesDirectory, Root::kCaches, "", false},
};

// Each test starts with an empty cache and a sandbox root that does not
// exist yet, and without MAC_NUVELA_TMPDIR.
class PathRegistryTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may rely on temp_ and sandbox_
  // being set.
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // Answers that pass through realpath() come back with links resolved.
    temp_ = ResolveRealPath(temp_dir_.GetPath());
    ASSERT_FALSE(temp_.empty());
    UseSandbox(temp_.Append("sandbox"));
  }

  // The root and the cache outlive the fixture; left alone, they would hand the next test paths
  // into this test's directory.
  void TearDown() override {
    EXPECT_TRUE(NuvelaSetSandboxRoot(nullptr));
    PathRegistry::ClearCacheForTesting();
  }

  // Points the platform at a new root and forgets answers computed from the old one. The root
  // itself is not created. sandbox_ changes too, so later calls of Expected() follow the new root.
  void UseSandbox(const FilePath& root) {
    sandbox_ = root;
    ASSERT_TRUE(NuvelaSetSandboxRoot(root.value().c_str()));
    PathRegistry::ClearCacheForTesting();
  }

  // Builds the path from sandbox_ as it is at the time of the call: kLogDirectory, for example,
  // gives "Documents/voxcore/log" below it. Call it after UseSandbox(), not before.
  FilePath Expected(const DirectoryKey& entry) const {
    FilePath root;
    switch (entry.root) {
      case Root::kDocuments:
        root = sandbox_.Append("Documents");
        break;
      case Root::kCaches:
        root = sandbox_.Append("Library/Caches");
        break;
      case Root::kApplicationSupport:
        root = sandbox_.Append("Library/Application Support");
        break;
    }
    return root.Append(entry.relative);
  }

  // Folds the success flag and the path into one value that EXPECT_EQ can compare. It drops the
  // output of a failed call, so tests that check that the output is untouched call Get() directly.
  static std::optional<FilePath> Lookup(int key) {
    FilePath path;
    if (!PathRegistry::Get(key, &path))
      return std::nullopt;
    return path;
  }

  ScopedTempDir temp_dir_;
  // The resolved path of temp_dir_. Expected paths are built on this one, since a link in the
  // temporary path would otherwise make equal directories compare unequal.
  FilePath temp_;
  FilePath sandbox_;
  // As a member it takes effect before SetUp() and lasts until after TearDown(). Tests that need
  // the variable set nest another ScopedEnvironment inside it.
  ScopedEnvironment no_tmpdir_override_{"MAC_NUVELA_TMPDIR", nullptr};
};

TEST_F(PathRegistryTest, DirectoryKeys) {
  for (const DirectoryKey& entry : kDirectoryKeys) {
    SCOPED_TRACE(entry.key);
    // A sandbox of its own, so that no other key makes this one's directory.
    UseSandbox(temp_.Append("sandbox_" + std::to_string(entry.key)));
    const FilePath expected = Expected(entry);
    // Without this check, a directory left by something else could pass for one the lookup made.
    ASSERT_FALSE(PathExists(expected));
    EXPECT_EQ(Lookup(entry.key), expected);
    // Tested both ways: kDumpDirectory and kCachesDirectory must be answered and still not exist.
    EXPECT_EQ(DirectoryExists(expected), entry.created);
  }
}

TEST_F(PathRegistryTest, FirstLookupCreatesLaterLookupsUseCache) {
  const FilePath expected =
      sandbox_.Append("Library/Caches/voxcore/nuvela/cache/reliable_report");
  ASSERT_FALSE(PathExists(sandbox_));
  EXPECT_EQ(Lookup(kReliableReportCacheDirectory), expected);
  EXPECT_TRUE(DirectoryExists(expected));

  // Neither the file system nor the platform is asked again.
  ASSERT_TRUE(DeleteRecursively(sandbox_));
  // Called directly because UseSandbox() would clear the cache. With the tree deleted and the root
  // moved, a fresh lookup would answer a path below "other", so the old answer can only come from
  // the cache.
  ASSERT_TRUE(NuvelaSetSandboxRoot(temp_.Append("other").value().c_str()));
  EXPECT_EQ(Lookup(kReliableReportCacheDirectory), expected);
  // A cached answer does not make the directory again, so a caller can hold a path whose directory
  // has since been deleted.
  EXPECT_FALSE(PathExists(sandbox_));
}

// The cache is not cleared between the two lookups, so a cached first answer would show up as a
// wrong second one.
TEST_F(PathRegistryTest, CurrentDirectoryIsNeverCached) {
  const FilePath first = temp_.Append("first");
  const FilePath second = temp_.Append("second");
  ASSERT_TRUE(CreateDirectoryWithParents(first));
  ASSERT_TRUE(CreateDirectoryWithParents(second));
  {
    ScopedWorkingDirectory cd(first);
    EXPECT_EQ(Lookup(kCurrentDirectory), first);
  }
  {
    ScopedWorkingDirectory cd(second);
    EXPECT_EQ(Lookup(kCurrentDirectory), second);
  }
}

TEST_F(PathRegistryTest, UnknownKeysFailAndLeaveOutputUnchanged) {
  for (int key : {0, 10, 27, 100, 200, 202, 400, 402, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(key);
    // A preset value shows that a failed call writes nothing to its output.
    FilePath path("/unchanged");
    EXPECT_FALSE(PathRegistry::Get(key, &path));
    EXPECT_EQ(path.value(), "/unchanged");
  }
}

// The keys' answers when the sandbox cannot hold directories: making one
// fails (and is tried again later), answering without making one works.
void ExpectUnwritableSandbox(const FilePath& sandbox) {
  for (const DirectoryKey& entry : kDirectoryKeys) {
    SCOPED_TRACE(entry.key);
    FilePath path("/unchanged");
    const bool found = PathRegistry::Get(entry.key, &path);
    if (entry.key == kConfigDirectory) {
      // Wanted, not required: the path is answered.
      EXPECT_TRUE(found);
      EXPECT_EQ(path, sandbox.Append("Documents/config"));
    } else {
      // With kConfigDirectory handled above, success is the opposite of created: the keys that
      // need a directory fail, and kDumpDirectory and kCachesDirectory are answered.
      EXPECT_EQ(found, !entry.created);
      if (!found) {
        EXPECT_EQ(path.value(), "/unchanged");
      }
    }
  }
}

TEST_F(PathRegistryTest, FailedCreationIsRetried) {
  // A regular file as the sandbox root: nothing can be made below it.
  ASSERT_EQ(WriteFile(sandbox_, "x", 1), 1);
  ExpectUnwritableSandbox(sandbox_);

  ASSERT_TRUE(DeleteFile(sandbox_, false));
  // The cache is deliberately not cleared here. That these lookups now succeed shows that the
  // earlier failures were not remembered.
  for (const DirectoryKey& entry : kDirectoryKeys) {
    // A cached answer makes no directory, so the check of entry.created below would not hold for
    // this key.
    if (entry.key == kConfigDirectory)
      continue;  // answered, and so cached, above
    SCOPED_TRACE(entry.key);
    EXPECT_EQ(Lookup(entry.key), Expected(entry));
    if (entry.created) {
      EXPECT_TRUE(DirectoryExists(Expected(entry)));
    }
  }
}

TEST_F(PathRegistryTest, ReadOnlySandboxParent) {
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the super-user";
  const FilePath locked = temp_.Append("locked");
  ASSERT_TRUE(CreateDirectoryWithParents(locked));
  UseSandbox(locked.Append("sandbox"));
  // Mode 0500 lets the owner list and enter the directory but not add to it, so making "sandbox"
  // inside it fails.
  ASSERT_TRUE(SetPosixFilePermissions(locked, 0500));
  ExpectUnwritableSandbox(sandbox_);
  // Write permission has to return before the lookup below, which repeats a creation that has just
  // failed.
  ASSERT_TRUE(SetPosixFilePermissions(locked, 0700));
  EXPECT_EQ(Lookup(kLogDirectory), sandbox_.Append("Documents/voxcore/log"));
}

TEST_F(PathRegistryTest, MissingPlatformDirectories) {
  // Without a sandbox root and without a home, the platform has no Documents,
  // Caches or Application Support directory.
  ASSERT_TRUE(NuvelaSetSandboxRoot(nullptr));
  ScopedEnvironment home("HOME", nullptr);
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
  // An empty root joined with an entry's relative part would give a relative path, and creating
  // that would leave something in temp_. The directory is empty at this point because SetUp() only
  // names the sandbox and does not make it.
  ScopedWorkingDirectory cd(temp_);

  for (const DirectoryKey& entry : kDirectoryKeys) {
    SCOPED_TRACE(entry.key);
    FilePath path("/unchanged");
    EXPECT_FALSE(PathRegistry::Get(entry.key, &path));
    EXPECT_EQ(path.value(), "/unchanged");
  }
  // Nothing was made relative to the working directory.
  EXPECT_TRUE(IsDirectoryEmpty(temp_));
}

// With the XDG variables unset, their defaults below HOME apply. Documents and Application Support
// become subdirectories of the data directory, while cache entries lie directly below
// ".cache/nuvela" with no "Library/Caches" part.
TEST_F(PathRegistryTest, DefaultDirectoriesFollowXdg) {
  ASSERT_TRUE(NuvelaSetSandboxRoot(nullptr));
  ScopedEnvironment home("HOME", temp_.value().c_str());
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(Lookup(kLogDirectory),
            temp_.Append(".local/share/nuvela/Documents/voxcore/log"));
  EXPECT_EQ(Lookup(kQsCacheDirectory),
            temp_.Append(".cache/nuvela/voxcore/nuvela/cache/qs"));
  EXPECT_EQ(Lookup(kApplicationSupportDirectory),
            temp_.Append(".local/share/nuvela/Application Support"));
  EXPECT_EQ(Lookup(kHomeDirectory), temp_);
}

TEST_F(PathRegistryTest, TempDirectory) {
  const FilePath existing = temp_.Append("t");
  ASSERT_TRUE(CreateDirectoryWithParents(existing));
  // "x" has to exist for "x/../t" to resolve, because realpath() looks up each component, even one
  // that ".." then leaves.
  ASSERT_TRUE(CreateDirectoryWithParents(temp_.Append("x")));
  const std::string with_parent = temp_.value() + "/x/../t";
  const std::string missing_with_parent = temp_.value() + "/x/../none";
  // The table keeps raw pointers into existing, with_parent and missing_with_parent, so those
  // strings must outlive it.
  const struct {
    const char* variable;  // null: unset
    std::optional<std::string> expected;
  } kCases[] = {
      {existing.value().c_str(), existing.value()},
      // Taken as it is, even when it is relative or has a trailing separator.
      {"/var/tmp/nuvela/", std::string("/var/tmp/nuvela/")},
      {"relative/tmp", std::string("relative/tmp")},
      {"", std::nullopt},
      // A parent reference is resolved; one that does not resolve fails.
      {with_parent.c_str(), existing.value()},
      {missing_with_parent.c_str(), std::nullopt},
      {nullptr, sandbox_.Append("tmp").value()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    ScopedEnvironment variable("MAC_NUVELA_TMPDIR", c.variable);
    // Each case needs a fresh lookup; an answer cached for one value of the variable must not
    // serve the next.
    PathRegistry::ClearCacheForTesting();
    FilePath path("/unchanged");
    const bool found = PathRegistry::Get(kTempDirectory, &path);
    EXPECT_EQ(found, c.expected.has_value());
    // One comparison covers both outcomes: the expected text on success, or the preset
    // "/unchanged" when the lookup fails, as with the empty value.
    EXPECT_EQ(path.value(), c.expected.value_or("/unchanged"));
  }
}

TEST_F(PathRegistryTest, HomeDirectory) {
  // The rows descend through the order of precedence: sandbox root, HOME, MAC_NUVELA_TMPDIR,
  // TMPDIR and finally "/tmp". An empty HOME counts as unset, so the fifth row ends at "/tmp".
  const struct {
    bool sandbox;
    const char* home;        // null: unset
    const char* tmpdir;      // MAC_NUVELA_TMPDIR; null: unset
    const char* system_tmp;  // TMPDIR; null: unset
    std::string expected;
  } kCases[] = {
      {true, "/home/u", "/override", nullptr, sandbox_.value()},
      {false, "/home/u", "/override", nullptr, "/home/u"},
      {false, nullptr, "/override", "/system/tmp", "/override"},
      {false, nullptr, nullptr, "/system/tmp", "/system/tmp"},
      {false, "", nullptr, nullptr, "/tmp"},
      // An empty override leaves the temporary rule without a value.
      {false, nullptr, "", "/system/tmp", "/tmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "sandbox=" << c.sandbox
                 << " HOME=" << (c.home ? c.home : "(unset)")
                 << " MAC_NUVELA_TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)"));
    ASSERT_TRUE(
        NuvelaSetSandboxRoot(c.sandbox ? sandbox_.value().c_str() : nullptr));
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment tmpdir("MAC_NUVELA_TMPDIR", c.tmpdir);
    ScopedEnvironment system_tmp("TMPDIR", c.system_tmp);
    // Cleared once the root and all three variables are in place, so the lookup sees this case's
    // settings alone.
    PathRegistry::ClearCacheForTesting();
    EXPECT_EQ(Lookup(kHomeDirectory), FilePath(c.expected));
  }
}

TEST_F(PathRegistryTest, ParentReferencesAreResolved) {
  ASSERT_TRUE(CreateDirectoryWithParents(temp_.Append("x")));
  // sandbox_ now holds the spelling with "..", so Expected() would not match the resolved answers;
  // the test compares against resolved instead.
  UseSandbox(FilePath(temp_.value() + "/x/../sandbox"));
  const FilePath resolved = temp_.Append("sandbox");

  EXPECT_EQ(Lookup(kLogDirectory), resolved.Append("Documents/voxcore/log"));
  // The dump directory is not made, so its path cannot be resolved yet.
  EXPECT_EQ(Lookup(kDumpDirectory), std::nullopt);
  // Once the directory exists the same key succeeds without a cache clear, so the failed
  // resolution was not cached.
  ASSERT_TRUE(CreateDirectoryWithParents(
      resolved.Append("Documents/voxcore/nuvela/dump")));
  EXPECT_EQ(Lookup(kDumpDirectory),
            resolved.Append("Documents/voxcore/nuvela/dump"));
}

TEST_F(PathRegistryTest, ExecutableAndModule) {
  const std::optional<FilePath> executable = Lookup(kExecutableFile);
  ASSERT_TRUE(executable);
  EXPECT_TRUE(executable->IsAbsolute());
  // Tied to the name of the test program; renaming the build target means changing this string.
  EXPECT_EQ(executable->BaseName().value(), "base_path_service_unittests");
  EXPECT_EQ(ResolveRealPath(*executable), *executable);

  EXPECT_EQ(Lookup(kExecutableDirectory), executable->DirName());
  EXPECT_EQ(Lookup(kApplicationDirectory), executable->DirName());

  // The module is the file the build put the providers' code in: this
  // program when base is linked statically, base's shared object otherwise.
  const FilePath built = ResolveRealPath(FilePath(NUVELA_BASE_MODULE));
  ASSERT_FALSE(built.empty()) << NUVELA_BASE_MODULE;
  const std::optional<FilePath> module = Lookup(kModuleFile);
  ASSERT_TRUE(module);
  EXPECT_TRUE(module->IsAbsolute());
  // The answer is resolved before comparing, because the module path is only required to be
  // absolute and may still contain links.
  EXPECT_EQ(ResolveRealPath(*module), built);
  EXPECT_EQ(Lookup(kModuleDirectory), module->DirName());
  EXPECT_EQ(Lookup(kModuleDirectoryAlias), module->DirName());
}

TEST_F(PathRegistryTest, ModuleFileDoesNotDependOnWorkingDirectory) {
  // The directory changes before the first lookup. A relative answer, or one completed with the
  // current directory, would not name an existing file here.
  ScopedWorkingDirectory cd(temp_);
  const std::optional<FilePath> module = Lookup(kModuleFile);
  ASSERT_TRUE(module);
  EXPECT_TRUE(module->IsAbsolute());
  EXPECT_TRUE(PathExists(*module));
}

TEST_F(PathRegistryTest, TestDataDirectoryOnlyWhenPresent) {
  const std::optional<FilePath> application = Lookup(kApplicationDirectory);
  ASSERT_TRUE(application);
  const FilePath data = application->Append("base/test/data");
  // Only a tree this test makes is removed again.
  FilePath top = data;
  // Climbs to the highest ancestor that does not exist yet. If only "base" exists below the
  // application directory, top ends as "base/test", and deleting it leaves "base" alone. The loop
  // stops at the application directory at the latest, since that one exists.
  while (!PathExists(top.DirName()))
    top = top.DirName();
  if (PathExists(data))
    GTEST_SKIP() << data.value() << " exists already";

  // Looked up before and after the directory is made, with no cache clear between, so the failure
  // must not be remembered.
  EXPECT_EQ(Lookup(kTestDataDirectory), std::nullopt);
  ASSERT_TRUE(CreateDirectoryWithParents(data));
  EXPECT_EQ(Lookup(kTestDataDirectory), data);
  EXPECT_TRUE(DeleteRecursively(top));
}

TEST_F(PathRegistryTest, ConcurrentLookupsAgree) {
  constexpr int kThreads = 8;
  // Sized before the threads start and never resized, so each thread appends to its own element
  // without a lock.
  std::vector<std::vector<std::optional<FilePath>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; results can be a reference
    // because the threads are joined before it goes away.
    threads.emplace_back([&results, t] {
      for (int round = 0; round < 20; ++round) {
        for (const DirectoryKey& entry : kDirectoryKeys)
          results[t].push_back(Lookup(entry.key));
        results[t].push_back(Lookup(kModuleDirectoryAlias));
        results[t].push_back(Lookup(kHomeDirectory));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // Lists one round's answers in the order the threads pushed them: 17 table entries, then the
  // module directory and the home directory, 19 in all. Each thread therefore holds 20 * 19 = 380
  // results, and result 40 is compared with entry 40 % 19 = 2.
  std::vector<std::optional<FilePath>> expected;
  for (const DirectoryKey& entry : kDirectoryKeys)
    expected.push_back(Expected(entry));
  expected.push_back(Lookup(kModuleDirectory));
  expected.push_back(sandbox_);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(results[t].size(), 20 * expected.size());
    for (size_t i = 0; i < results[t].size(); ++i)
      EXPECT_EQ(results[t][i], expected[i % expected.size()]) << i;
  }
  for (const DirectoryKey& entry : kDirectoryKeys) {
    if (entry.created) {
      EXPECT_TRUE(DirectoryExists(Expected(entry))) << entry.key;
    }
  }
}

}  // namespace
}  // namespace base
