/*
 * Points the sandbox root into a temporary directory and resets the model registry around a test.
 * Any failed step leaves the model-files path empty, which IsValid() reports.
 */
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "platform/foundation/ns_path_utilities.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"

namespace nuvela {
namespace test {

ScopedModelFileSandbox::ScopedModelFileSandbox() {
  ModelFileRegistry::GetInstance()->ResetForTesting();
  if (!scoped_temp_.CreateUniqueTempDir())
    return;
  // Resolved first, so that paths derived from the root contain no links.
  temp_ = base::ResolveRealPath(scoped_temp_.GetPath());
  if (temp_.empty() ||
      !NuvelaSetSandboxRoot(temp_.Append("root").value().c_str())) {
    return;
  }
  // Paths cached under the previous root would otherwise be returned by the Get below.
  base::PathRegistry::ClearCacheForTesting();
  base::PathRegistry::Get(base::kModelFilesDirectory, &model_files_dir_);
}

ScopedModelFileSandbox::~ScopedModelFileSandbox() {
  // The root is unset before the cache is cleared, so later lookups start from the normal root.
  NuvelaSetSandboxRoot(nullptr);
  base::PathRegistry::ClearCacheForTesting();
  ModelFileRegistry::GetInstance()->ResetForTesting();
}

}  // namespace test
}  // namespace nuvela
