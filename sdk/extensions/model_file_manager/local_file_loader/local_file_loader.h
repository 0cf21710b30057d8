// LocalFileLoader: the hook through which a platform supplies model zips
// shipped inside the application. This platform ships none:
// CreateLocalFileLoader returns a loader that has no file and says so.
//
//   std::unique_ptr<LocalFileLoader> loader = CreateLocalFileLoader();
//   loader->HasLocalFile("e57bd02215cc69d626bb47130ba657cd");   // false
//   loader->LoadLocalFile(name, dir);   // false, with a warning
//
// Threading: stateless; any thread.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_

#include <memory>
#include <string>

#include "base/files/file_path.h"

namespace nuvela {

class LocalFileLoader {
 public:
  virtual ~LocalFileLoader() = default;
  // Whether the application ships the zip named |name| (a registry row's
  // md5 text).
  virtual bool HasLocalFile(const std::string& name) = 0;
  // Unpacks the shipped zip |name| into |dir|; false when it cannot.
  virtual bool LoadLocalFile(const std::string& name,
                             const base::FilePath& dir) = 0;
};

// The loader of this platform.
std::unique_ptr<LocalFileLoader> CreateLocalFileLoader();

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_
