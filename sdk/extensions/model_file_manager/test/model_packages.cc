/*
 * Produces signed packages by writing a small model tree into a numbered scratch directory,
 * signing it with the object's own key and zipping it. Tampering happens between signing and
 * zipping, while broken packages take the signed directory to MakeBrokenPackage instead of the
 * normal zip step.
 */
#include "sdk/extensions/model_file_manager/test/model_packages.h"

#include <stdlib.h>

#include "base/files/file_util.h"
#include "base/logging.h"

namespace nuvela {
namespace test {

namespace {

// Bytes that do not compress away, the same for every run.
std::string ModelBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x9e3779b9u;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on each platform.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace

ModelPackages::ModelPackages() {
  CHECK(scratch_.CreateUniqueTempDir());
}

ModelPackages::~ModelPackages() = default;

std::string ModelPackages::Make(const std::string& version,
                                size_t model_bytes) {
  return ZipOf(SignedDirectory(version, model_bytes));
}

std::string ModelPackages::MakeTampered(const std::string& version) {
  const base::FilePath dir = SignedDirectory(version, 4096);
  // Writes over the 4096-byte model after signing, so "sign.dat" still describes the old contents.
  CHECK_EQ(1, base::WriteFile(dir.Append(kModelFile), "!", 1));
  return ZipOf(dir);
}

std::string ModelPackages::MakeBroken(const std::string& version,
                                      PackageFault fault) {
  return MakeBrokenPackage(SignedDirectory(version, 4096), fault);
}

bool ModelPackages::WriteDirectory(const base::FilePath& dir,
                                   const std::string& version) {
  WriteSignedModelDirectory(
      dir, {{kModelFile, ModelBytes(4096)}, {kConfigFile, "{\"rate\":16000}"}},
      version, key_.private_key_pem());
  return base::PathExists(dir.Append(kModelSignatureFileName));
}

base::FilePath ModelPackages::SignedDirectory(const std::string& version,
                                              size_t model_bytes) {
  // The counter gives each call its own directory, "package0", then "package1", so no files are
  // left over from an earlier package.
  const base::FilePath dir =
      scratch_.GetPath().Append("package" + std::to_string(next_++));
  WriteSignedModelDirectory(
      dir,
      {{kModelFile, ModelBytes(model_bytes)},
       {kConfigFile, "{\"rate\":16000}"}},
      version, key_.private_key_pem());
  return dir;
}

std::string ModelPackages::ZipOf(const base::FilePath& dir) {
  // The zip lands beside the directory, as "package0.zip", and so never becomes part of the tree
  // being packed.
  const base::FilePath zip = dir.AddExtension("zip");
  std::string error;
  CHECK(ZipModelDirectory(dir, zip, &error)) << error;
  std::string bytes;
  CHECK(base::ReadFileToString(zip, &bytes));
  return bytes;
}

}  // namespace test
}  // namespace nuvela
