// InstallModelPackage puts a model package into its model directory only
// once it verifies. The package is unpacked into a scratch directory beside
// the model directory ("<dir>.unpacking", on the same file system), within
// the limits of UnzipModelFile(), and verified there; then the files that
// its "sign.dat" lists are moved in, "sign.dat" last, so that a directory
// caught half way never verifies. Files the package holds but "sign.dat"
// does not list never reach the model directory.
//
//   ModelFileVerifier verifier;
//   switch (InstallModelPackage(zip_path, model_dir, "1.0", verifier)) {
//     case ModelPackageInstall::kInstalled:     // model_dir verifies as 1.0
//     case ModelPackageInstall::kUnpackFailed:  // model_dir as it was
//     case ModelPackageInstall::kVerifyFailed:  // model_dir as it was
//   }
//
// Whatever the model directory held besides |zip_path| is replaced on
// success, so callers install only over a directory that failed to verify.
// A failure leaves the model directory, and every other version beside it,
// as they were; the scratch directory is removed either way.
//
// Threading: blocks on the file system; one installation per model
// directory at a time (the model-file runner serialises them).
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_PACKAGE_INSTALLER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_PACKAGE_INSTALLER_H_

#include <string>

#include "base/files/file_path.h"

namespace nuvela {

class ModelFileVerifier;

enum class ModelPackageInstall {
  kInstalled = 0,
  // The package did not unpack (damaged, unsafe, over its limits, or no
  // space), or its files could not be moved into place.
  kUnpackFailed = 1,
  // The unpacked package did not verify as |version|.
  kVerifyFailed = 2,
};

// Unpacks |zip_path|, verifies it as |version| and moves it into |dir|.
[[nodiscard]] ModelPackageInstall InstallModelPackage(
    const base::FilePath& zip_path,
    const base::FilePath& dir,
    const std::string& version,
    const ModelFileVerifier& verifier);

// Where InstallModelPackage unpacks the package of |dir|.
base::FilePath ModelPackageScratchDirectory(const base::FilePath& dir);

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_PACKAGE_INSTALLER_H_
