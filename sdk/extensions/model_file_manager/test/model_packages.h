// ModelPackages (tests and benchmarks only): signed model packages made at
// run time with the package tool and a key generated for the occasion
// (ScopedModelSigningKey): while it lives, the verifier trusts that key
// instead of the built-in one.
//
//   test::ModelPackages packages;
//   std::string zip = packages.Make("1.0");    // a zip that unpacks into a
//                                              // directory verifying as 1.0
//   packages.WriteDirectory(dir, "1.0");       // the same, unpacked
//
// A package holds kModelFile, kConfigFile and "sign.dat". One at a time; the
// test thread only.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGES_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGES_H_

#include <stddef.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"

namespace nuvela {
namespace test {

class ModelPackages {
 public:
  static constexpr char kModelFile[] = "model.bin";
  static constexpr char kConfigFile[] = "conf/params.json";

  ModelPackages();
  ModelPackages(const ModelPackages&) = delete;
  ModelPackages& operator=(const ModelPackages&) = delete;
  // The built-in key again.
  ~ModelPackages();

  // The zip of a package signed for |version| whose model file holds
  // |model_bytes| bytes.
  std::string Make(const std::string& version, size_t model_bytes = 4096);
  // The same with the model file altered after signing.
  std::string MakeTampered(const std::string& version);
  // The zip of a package signed for |version|, made unsafe or damaged by
  // |fault|.
  std::string MakeBroken(const std::string& version, PackageFault fault);
  // Writes a package signed for |version| into |dir| (made as needed).
  bool WriteDirectory(const base::FilePath& dir, const std::string& version);

 private:
  // A fresh signed directory of |version| below the scratch directory.
  base::FilePath SignedDirectory(const std::string& version,
                                 size_t model_bytes);
  std::string ZipOf(const base::FilePath& dir);

  ScopedModelSigningKey key_;
  base::ScopedTempDir scratch_;
  int next_ = 0;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGES_H_
