// Points HOME and the XDG directories at a fresh temporary directory for
// the life of the object, so that tests of code which persists settings or
// caches (config storage, report caches) neither read nor leave files in
// the real home. Make one as a global of the test binary, before any such
// code runs:
//
//   nuvela::test::PrivateHome g_home;   // g_home.path(): the directory
//
// Not thread-safe: environment variables are process-wide.
#ifndef NUVELA_BASE_HTTP_TEST_PRIVATE_HOME_H_
#define NUVELA_BASE_HTTP_TEST_PRIVATE_HOME_H_

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"

namespace nuvela {
namespace test {

class PrivateHome {
 public:
  PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const base::FilePath& path() const { return dir_.GetPath(); }

 private:
  base::ScopedTempDir dir_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_TEST_PRIVATE_HOME_H_
