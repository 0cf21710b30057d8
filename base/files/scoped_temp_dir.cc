/*
 * Creates uniquely named directories with mkdtemp and deletes them with their contents, per object
 * or once for the whole process. ProcessTempDir makes its directory on first use, or adopts one
 * named in the environment, and records the creator's process id so that the exit handler deletes
 * it in that process alone.
 */
#include "base/files/scoped_temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files/file_util.h"

namespace base {

ScopedTempDir::ScopedTempDir() = default;

ScopedTempDir::~ScopedTempDir() {
  if (IsValid())
    DeleteRecursively(path_);
}

bool ScopedTempDir::CreateUniqueTempDir() {
  if (IsValid())
    return false;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      FilePath(tmp && *tmp ? tmp : "/tmp").Append("nuvela_test.XXXXXX").value();
  // mkdtemp replaces the X's in place, so |pattern| holds the real name afterwards.
  if (!mkdtemp(&pattern[0]))
    return false;
  path_ = FilePath(pattern);
  return true;
}

namespace {

constexpr char kProcessTempDirVariable[] = "NUVELA_PROCESS_TEMP_DIR";

pid_t g_process_temp_dir_owner = 0;

void RemoveProcessTempDir() {
  // A forked child that exits runs this too; the directory is its parent's.
  if (getpid() == g_process_temp_dir_owner)
    DeleteRecursively(ProcessTempDir());
}

}  // namespace

const FilePath& ProcessTempDir() {
  static const FilePath* const path = []() -> const FilePath* {
    const char* inherited = getenv(kProcessTempDirVariable);
    if (inherited && *inherited && DirectoryExists(FilePath(inherited)))
      return new FilePath(inherited);
    // Never deleted: the destructor would remove the directory while the returned path is still in
    // use.
    auto* dir = new ScopedTempDir;
    if (!dir->CreateUniqueTempDir())
      abort();
    setenv(kProcessTempDirVariable, dir->GetPath().value().c_str(), 1);
    g_process_temp_dir_owner = getpid();
    atexit(&RemoveProcessTempDir);
    return &dir->GetPath();
  }();
  return *path;
}

}  // namespace base
