// ScopedModelFileSandbox (tests only): a fresh application sandbox for the
// life of the object, so that the model-files directory (path key 14) lies
// in a temporary directory, and registry rows back in their built-in state
// when it starts and ends.
//
//   ScopedModelFileSandbox sandbox;
//   ASSERT_TRUE(sandbox.IsValid());
//   sandbox.model_files_dir();   // <tmp>/Documents/voxcore/nuvela/res/
//                                //  nuvela_model_files
//
// One at a time; the test thread only.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_MODEL_FILE_SANDBOX_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_MODEL_FILE_SANDBOX_H_

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"

namespace nuvela {
namespace test {

class ScopedModelFileSandbox {
 public:
  ScopedModelFileSandbox();
  ScopedModelFileSandbox(const ScopedModelFileSandbox&) = delete;
  ScopedModelFileSandbox& operator=(const ScopedModelFileSandbox&) = delete;
  // Unsets the sandbox root and forgets the cached paths.
  ~ScopedModelFileSandbox();

  bool IsValid() const { return !model_files_dir_.empty(); }
  // The temporary directory (links resolved); the sandbox root is "root"
  // inside it, and the rest is free for the test.
  const base::FilePath& temp_dir() const { return temp_; }
  const base::FilePath& model_files_dir() const { return model_files_dir_; }

 private:
  base::ScopedTempDir scoped_temp_;
  base::FilePath temp_;
  base::FilePath model_files_dir_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_MODEL_FILE_SANDBOX_H_
