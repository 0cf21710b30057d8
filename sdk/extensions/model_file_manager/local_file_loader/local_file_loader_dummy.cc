/*
 * Provides the loader for a platform without bundled model files: it reports that no file exists
 * and refuses to load one.
 */
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/local_file_loader/local_file_loader.h"

namespace nuvela {

namespace {

class LocalFileLoaderDummy : public LocalFileLoader {
 public:
  bool HasLocalFile(const std::string&) override { return false; }

  bool LoadLocalFile(const std::string&, const base::FilePath&) override {
    // Reached only by a caller that loads without heeding HasLocalFile(), which is false for each
    // name.
    LogPrint(1, __FILE__, __LINE__,
             "%s current platform does not support local model file loading",
             "[LocalFileLoader]");
    return false;
  }
};

}  // namespace

std::unique_ptr<LocalFileLoader> CreateLocalFileLoader() {
  return std::make_unique<LocalFileLoaderDummy>();
}

}  // namespace nuvela
