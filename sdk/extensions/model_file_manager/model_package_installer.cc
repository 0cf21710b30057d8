/*
 * Installs a model package in stages: unpack into a scratch directory, verify there, clear the
 * model directory, move the listed files in. The stages form one if/else chain in
 * InstallModelPackage(), so the first that fails sets the result and the later ones do not run;
 * the model directory is first touched after verification has passed. The list of files to move
 * comes from the signature file decoded in scratch, and files that remain there afterwards are
 * counted, logged and deleted.
 */
#include "sdk/extensions/model_file_manager/model_package_installer.h"

#include <stdio.h>

#include <set>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

namespace nuvela {

namespace {

constexpr char kScratchSuffix[] = ".unpacking";

// Empties |dir| but for |keep|, or makes it.
bool PrepareModelDirectory(const base::FilePath& dir,
                           const base::FilePath& keep) {
  if (!base::DirectoryExists(dir))
    return base::CreateDirectoryWithParents(dir);
  // Lists the top level only, as the recursive DeleteFile() removes subdirectories whole.
  base::FileEnumerator entries(
      dir, false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories |
          base::FileEnumerator::kNoFollowLinks);
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    // Paths are compared as text, so |keep| must be spelled as |dir| plus a file name, the way the
    // enumerator returns it.
    if (path != keep && !base::DeleteFile(path, true))
      return false;
  }
  return true;
}

// A listed name can contain a directory: "conf/params.json" needs "conf" to exist before the
// rename.
bool MoveIntoPlace(const base::FilePath& from, const base::FilePath& to) {
  // Scratch and model directory share a parent, so this is a rename within
  // one file system: nothing is copied and nothing can run out of space.
  return base::CreateDirectoryWithParents(to.DirName()) &&
         rename(from.value().c_str(), to.value().c_str()) == 0;
}

// Moves the files |info| lists from |scratch| into |dir|, "sign.dat" last.
bool MoveListedFiles(const base::FilePath& scratch,
                     const base::FilePath& dir,
                     const ModelSignInfo& info) {
  std::set<std::string> moved;
  for (const ModelSignFileInfo& file : info.file_infos) {
    // A name listed twice is moved once, because a second rename would find its source gone. The
    // signature file is held back here in case it is listed itself.
    if (file.name == kModelSignatureFileName || !moved.insert(file.name).second)
      continue;
    if (!MoveIntoPlace(scratch.Append(file.name), dir.Append(file.name)))
      return false;
  }
  return MoveIntoPlace(scratch.Append(kModelSignatureFileName),
                       dir.Append(kModelSignatureFileName));
}

// Directories are not counted, so a "conf" emptied by the moves does not look like an unlisted
// file.
size_t CountFiles(const base::FilePath& dir) {
  size_t count = 0;
  base::FileEnumerator files(
      dir, true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kNoFollowLinks);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next())
    ++count;
  return count;
}

}  // namespace

base::FilePath ModelPackageScratchDirectory(const base::FilePath& dir) {
  // Without the stripping, "9/1.0/" would give "9/1.0/.unpacking", inside the model directory
  // instead of beside it.
  return base::FilePath(dir.StripTrailingSeparators().value() +
                        kScratchSuffix);
}

ModelPackageInstall InstallModelPackage(const base::FilePath& zip_path,
                                        const base::FilePath& dir,
                                        const std::string& version,
                                        const ModelFileVerifier& verifier) {
  const base::FilePath scratch = ModelPackageScratchDirectory(dir);
  // What an interrupted installation may have left.
  base::DeleteFile(scratch, true);

  // Stands unless a branch below replaces it; leftover unlisted files are logged but do not change
  // it.
  ModelPackageInstall result = ModelPackageInstall::kInstalled;
  ModelSignInfo info;
  if (!UnzipModelFile(zip_path, scratch)) {
    result = ModelPackageInstall::kUnpackFailed;
  } else if (!verifier.Verify(scratch, version) ||
             !verifier.DecodeSignatureFile(
                 scratch.Append(kModelSignatureFileName), &info)) {
    result = ModelPackageInstall::kVerifyFailed;
  } else if (!PrepareModelDirectory(dir, zip_path) ||
             !MoveListedFiles(scratch, dir, info)) {
    LogPrint(2, __FILE__, __LINE__,
             "move model files into place failed, from: %s, to: %s",
             scratch.value().c_str(), dir.value().c_str());
    // Without its signature file the half-moved directory never verifies.
    base::DeleteFile(dir.Append(kModelSignatureFileName), false);
    result = ModelPackageInstall::kUnpackFailed;
  } else if (const size_t unlisted = CountFiles(scratch)) {
    LogPrint(1, __FILE__, __LINE__,
             "model package holds %zu files that sign.dat does not list, "
             "dropped, path: %s",
             unlisted, zip_path.value().c_str());
  }
  base::DeleteFile(scratch, true);
  return result;
}

}  // namespace nuvela
