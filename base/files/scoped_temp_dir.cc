#include "base/files/scoped_temp_dir.h"

#include <stdlib.h>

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
  if (!mkdtemp(&pattern[0]))
    return false;
  path_ = FilePath(pattern);
  return true;
}

}  // namespace base
