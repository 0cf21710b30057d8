// Which file names a "sign.dat" may list, shared by the verifier and the
// package tool so that the tool never signs what the verifier refuses.
//
//   IsPlainRelativeModelFileName("voice/model.bin");   // true
//   IsPlainRelativeModelFileName("../etc/passwd");     // false
//
// Pure; any thread.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_FILE_NAMES_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_FILE_NAMES_H_

#include <string>

namespace nuvela {
namespace internal {

// Relative (no leading "/"), without "..", not empty, and well-formed UTF-8
// without control characters. The signed digest puts names and raw MD5
// bytes side by side without lengths, so a name holding bytes of a digest
// is what a regrouped file list looks like; real packages never need one.
bool IsPlainRelativeModelFileName(const std::string& name);

}  // namespace internal
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_FILE_NAMES_H_
