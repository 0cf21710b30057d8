// ScopedTempDir (tests only): a fresh, uniquely named directory under the
// system's temporary directory, deleted with everything in it when the
// object goes away.
//
//   base::ScopedTempDir temp_dir;
//   ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
//   base::FilePath file = temp_dir.GetPath().Append("data.bin");
//
// The directory is taken from $TMPDIR, else /tmp. Tests that take
// permissions away inside it must give them back before it is deleted.

#ifndef BASE_FILES_SCOPED_TEMP_DIR_H_
#define BASE_FILES_SCOPED_TEMP_DIR_H_

#include "base/files/file_path.h"

namespace base {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  // Deletes the directory tree, when one was created.
  ~ScopedTempDir();

  // Creates the directory (mode 0700). False when one exists already or
  // creation fails.
  bool CreateUniqueTempDir();
  // The directory, empty before CreateUniqueTempDir().
  const FilePath& GetPath() const { return path_; }
  bool IsValid() const { return !path_.empty(); }

 private:
  FilePath path_;
};

// A directory for the whole process, for a thread that may still write into
// it after the last test ends (a logging thread). The process that made it
// removes it when it exits normally; processes it starts (a death test's
// re-run of the program) share it through the environment rather than
// leaving one of their own behind.
const FilePath& ProcessTempDir();

}  // namespace base

#endif  // BASE_FILES_SCOPED_TEMP_DIR_H_
