/*
 * Runs InstallModelPackage() on packages generated by ModelPackages and compares the resulting
 * directory trees with what is expected. Prepare() builds the starting state from zip_path_ and
 * dir_, Install() makes the call, and Tree() turns a directory into a set of relative paths, so
 * that a stray or missing entry fails the comparison. The tests go through success, unlisted
 * files, failures of unpacking and verification, an old scratch directory and a failed move.
 */
#include "sdk/extensions/model_file_manager/model_package_installer.h"

#include <set>
#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/test/model_packages.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

using test::ModelPackages;

class ModelPackageInstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    id_dir_ = sandbox_.model_files_dir().Append("9");
    dir_ = id_dir_.Append("1.0");
    // The zip lies inside the model directory it is installed into, so the installer has to spare
    // it while clearing that directory.
    zip_path_ = dir_.Append("package.zip");
  }

  // A model directory holding the zip and |others|, and a verified version
  // 0.9 beside it.
  void Prepare(const std::string& zip, const std::set<std::string>& others) {
    // Starts from nothing each time, so one test can call this for several cases. A failed ASSERT
    // here returns from this helper alone, not from the calling test.
    ASSERT_TRUE(base::DeleteFile(id_dir_, true));
    ASSERT_TRUE(packages_.WriteDirectory(id_dir_.Append("0.9"), "0.9"));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dir_));
    ASSERT_EQ(static_cast<int>(zip.size()),
              base::WriteFile(zip_path_, zip.data(),
                              static_cast<int>(zip.size())));
    for (const std::string& name : others)
      ASSERT_EQ(1, base::WriteFile(dir_.Append(name), "p", 1));
  }

  ModelPackageInstall Install(const std::string& version) {
    return InstallModelPackage(zip_path_, dir_, version, verifier_);
  }

  // Every path below |dir|, relative to it, with "/" after directories.
  static std::set<std::string> Tree(const base::FilePath& dir) {
    std::set<std::string> tree;
    base::FileEnumerator enumerator(dir, true,
                                    base::FileEnumerator::kFiles |
                                        base::FileEnumerator::kDirectories |
                                        base::FileEnumerator::kNoFollowLinks);
    for (base::FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      // Drops |dir| and one separator, so |dir| must not end in one: "/m/1.0/conf" below "/m/1.0"
      // gives "conf", then "conf/" as a directory.
      std::string relative = path.value().substr(dir.value().size() + 1);
      if (base::DirectoryExists(path))
        relative += "/";
      tree.insert(relative);
    }
    return tree;
  }

  test::ScopedModelFileSandbox sandbox_;
  ModelPackages packages_;
  ModelFileVerifier verifier_;
  base::FilePath id_dir_;
  base::FilePath dir_;
  base::FilePath zip_path_;
};

TEST_F(ModelPackageInstallerTest, SoundPackageReplacesWhatFailedToVerify) {
  // Debris of an earlier unpacking that did not verify.
  Prepare(packages_.Make("1.0"), {"stale.bin"});
  EXPECT_EQ(ModelPackageInstall::kInstalled, Install("1.0"));
  EXPECT_TRUE(verifier_.Verify(dir_, "1.0"));
  // Comparing the full set shows at once that stale.bin is gone and that the zip is still there.
  EXPECT_EQ((std::set<std::string>{"conf/", "conf/params.json", "model.bin",
                                   "package.zip", "sign.dat"}),
            Tree(dir_));
  EXPECT_FALSE(base::PathExists(ModelPackageScratchDirectory(dir_)));
  // Other versions are the caller's to remove.
  EXPECT_TRUE(verifier_.Verify(id_dir_.Append("0.9"), "0.9"));
}

TEST_F(ModelPackageInstallerTest, FilesTheSignatureDoesNotListStayOut) {
  Prepare(packages_.MakeBroken("1.0", test::PackageFault::kUnlistedEntry), {});
  // An entry missing from the signature does not make verification fail: the package installs, and
  // the extra file is deleted with the scratch directory.
  EXPECT_EQ(ModelPackageInstall::kInstalled, Install("1.0"));
  EXPECT_EQ((std::set<std::string>{"conf/", "conf/params.json", "model.bin",
                                   "package.zip", "sign.dat"}),
            Tree(dir_));
  EXPECT_FALSE(base::PathExists(ModelPackageScratchDirectory(dir_)));
}

TEST_F(ModelPackageInstallerTest, FailuresLeaveTheModelFilesAsTheyWere) {
  // The expected result names the stage that stops the package: the first two unpack completely
  // and fail verification, the first because it is signed as 2.0 while 1.0 is asked for; the rest
  // fail in UnzipModelFile().
  struct Case {
    const char* name;
    std::string zip;
    ModelPackageInstall result;
  } cases[] = {
      {"signed for another version", packages_.Make("2.0"),
       ModelPackageInstall::kVerifyFailed},
      {"a listed file altered", packages_.MakeTampered("1.0"),
       ModelPackageInstall::kVerifyFailed},
      {"zip bomb", packages_.MakeBroken("1.0", test::PackageFault::kZipBomb),
       ModelPackageInstall::kUnpackFailed},
      {"declared size above the data",
       packages_.MakeBroken("1.0", test::PackageFault::kSizeLie),
       ModelPackageInstall::kUnpackFailed},
      {"bad CRC", packages_.MakeBroken("1.0", test::PackageFault::kBadCrc),
       ModelPackageInstall::kUnpackFailed},
      {"entry named outside",
       packages_.MakeBroken("1.0", test::PackageFault::kParentEntry),
       ModelPackageInstall::kUnpackFailed},
      {"truncated", packages_.MakeBroken("1.0", test::PackageFault::kTruncated),
       ModelPackageInstall::kUnpackFailed},
      {"not a zip", "PK\x03\x04 nothing more", ModelPackageInstall::kUnpackFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.zip, {"previous.bin"});
    EXPECT_EQ(c.result, Install("1.0"));
    // previous.bin survives because the model directory is cleared only after verification.
    EXPECT_EQ((std::set<std::string>{"package.zip", "previous.bin"}),
              Tree(dir_));
    EXPECT_TRUE(verifier_.Verify(id_dir_.Append("0.9"), "0.9"));
    EXPECT_EQ((std::set<std::string>{"0.9/", "1.0/"}),
              [this] {
                std::set<std::string> top;
                for (const std::string& path : Tree(id_dir_)) {
                  // Keeps the directories directly under id_dir_: in "0.9/" the first slash is
                  // also the last character, in "0.9/sign.dat" it is not. A scratch directory left
                  // behind would appear as "1.0.unpacking/".
                  if (path.find('/') == path.size() - 1)
                    top.insert(path);
                }
                return top;
              }());
  }
}

TEST_F(ModelPackageInstallerTest, ScratchOfAnInterruptedInstallationGoes) {
  Prepare(packages_.Make("1.0"), {});
  const base::FilePath scratch = ModelPackageScratchDirectory(dir_);
  EXPECT_EQ(dir_.value() + ".unpacking", scratch.value());
  ASSERT_TRUE(base::CreateDirectoryWithParents(scratch.Append("conf")));
  // Files an unpacking would refuse to overwrite.
  ASSERT_EQ(1, base::WriteFile(scratch.Append("model.bin"), "j", 1));
  ASSERT_EQ(1, base::WriteFile(scratch.Append("sign.dat"), "j", 1));
  // Succeeds because the old scratch directory is deleted before unpacking starts.
  EXPECT_EQ(ModelPackageInstall::kInstalled, Install("1.0"));
  EXPECT_TRUE(verifier_.Verify(dir_, "1.0"));
  EXPECT_FALSE(base::PathExists(scratch));
}

TEST_F(ModelPackageInstallerTest, FilesThatCannotMoveFailWithoutASignature) {
  // The zip, which stays, lies where the directory of a listed file
  // ("conf/params.json") must go.
  zip_path_ = dir_.Append("conf");
  // Called after the change of zip_path_, because it writes the package to that path.
  Prepare(packages_.Make("1.0"), {});
  test::LogCapture log;
  // Unpacking and verification pass in scratch. Clearing the directory spares the zip, so "conf"
  // stays a regular file and the directory of that name cannot be created.
  EXPECT_EQ(ModelPackageInstall::kUnpackFailed, Install("1.0"));
  // Unpacking failures return the same value, so the log line is what proves that the move failed.
  EXPECT_EQ(1, log.Count("move model files into place failed"));
  // The signature is moved last, after the file that fails, so it never arrives.
  EXPECT_FALSE(base::PathExists(dir_.Append("sign.dat")));
  EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
  EXPECT_FALSE(base::PathExists(ModelPackageScratchDirectory(dir_)));
}

}  // namespace
}  // namespace nuvela
