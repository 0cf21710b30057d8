/*
 * Tests MakeProductDirectory with stand-alone root functions that fail, answer an empty path or
 * return a directory chosen by the fixture. The fixture passes that directory through g_root, set
 * before each test to a path inside a fresh temporary directory. Paths preset to "/unchanged" show
 * whether a failed call touched its output.
 */
#include "base/base_paths.h"

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"

namespace base {
namespace internal {
namespace {

// What the root functions below answer.
FilePath g_root;

// Sets a path despite failing, so code that ignored the false result would be caught using it.
bool FailingRoot(FilePath* path) {
  *path = FilePath("/should/not/be/used");
  return false;
}

// Reports success with nothing in it, which exercises the separate check for an empty base.
bool EmptyRoot(FilePath* path) {
  *path = FilePath();
  return true;
}

// The parameter is a plain function pointer, which cannot carry state, so the directory has to
// come from a global.
bool TestRoot(FilePath* path) {
  *path = g_root;
  return true;
}

class MakeProductDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // "root" is named but not created, so a test can tell whether the call made it along with the
    // other missing parents.
    g_root = temp_dir_.GetPath().Append("root");
  }
  // Keeps a later test from seeing this test's directory through the global.
  void TearDown() override { g_root = FilePath(); }

  ScopedTempDir temp_dir_;
};

TEST_F(MakeProductDirectoryTest, UnusableRootFails) {
  const struct {
    const char* name;
    bool (*root)(FilePath*);
  } kCases[] = {{"failing", FailingRoot}, {"empty", EmptyRoot}};
  for (const auto& c : kCases) {
    // An unusable root must fail in both modes, since the root is checked before |create| matters.
    for (bool create : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " create=" << create);
      FilePath path("/unchanged");
      EXPECT_FALSE(MakeProductDirectory(c.root, &path, "log", create));
      EXPECT_EQ(path.value(), "/unchanged");
    }
  }
}

TEST_F(MakeProductDirectoryTest, JoinsVoxcoreAndRelativeText) {
  FilePath path;
  ASSERT_TRUE(MakeProductDirectory(TestRoot, &path, "nuvela/res/dsp_model",
                                   /*create=*/false));
  EXPECT_EQ(path.value(), g_root.value() + "/voxcore/nuvela/res/dsp_model");
  // Without |create|, not even the root may appear on disk.
  EXPECT_FALSE(PathExists(g_root));

  ASSERT_TRUE(MakeProductDirectory(TestRoot, &path, "nuvela/res/dsp_model",
                                   /*create=*/true));
  EXPECT_EQ(path.value(), g_root.value() + "/voxcore/nuvela/res/dsp_model");
  EXPECT_TRUE(DirectoryExists(path));

  // Making an existing directory again succeeds.
  ASSERT_TRUE(MakeProductDirectory(TestRoot, &path, "nuvela/res/dsp_model",
                                   /*create=*/true));
}

TEST_F(MakeProductDirectoryTest, CreationFailureLeavesOutputUnchanged) {
  // A regular file where "voxcore" should be.
  ASSERT_TRUE(CreateDirectoryWithParents(g_root));
  // No directory can be made below a regular file, so this forces the creation step to fail while
  // the root itself is usable.
  ASSERT_EQ(WriteFile(g_root.Append("voxcore"), "x", 1), 1);

  FilePath path("/unchanged");
  EXPECT_FALSE(MakeProductDirectory(TestRoot, &path, "log", /*create=*/true));
  EXPECT_EQ(path.value(), "/unchanged");

  // Without creation the path is answered regardless.
  EXPECT_TRUE(MakeProductDirectory(TestRoot, &path, "log", /*create=*/false));
  EXPECT_EQ(path, g_root.Append("voxcore").Append("log"));
}

}  // namespace
}  // namespace internal
}  // namespace base
