// Points HOME and the XDG directories at a fresh temporary directory for
// the life of the object, so that tests of code which persists settings or
// caches (config storage, report caches) neither read nor leave files in
// the real home. Make one as a global of the test binary, before any such
// code runs:
//
//   nuvela::test::PrivateHome g_home;   // g_home.path(): the directory
//
// or one per test (a fixture member) inside the global one, so that no test
// finds the files an earlier one, or an earlier run of itself, left behind.
// On destruction the directory goes with everything in it. An inner one
// gives the variables their earlier values back; the outermost leaves them
// pointing at its directory, since threads still writing while the process
// ends must not reach the real home. The process's cached well-known paths
// are forgotten whenever the variables change, so that they are looked up
// in the home in force.
//
// Not thread-safe: environment variables are process-wide. Nest them, the
// inner one living shorter.
#ifndef NUVELA_BASE_CORE_TEST_PRIVATE_HOME_H_
#define NUVELA_BASE_CORE_TEST_PRIVATE_HOME_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"

namespace nuvela {
namespace test {

class PrivateHome {
 public:
  PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  ~PrivateHome();

  const base::FilePath& path() const { return dir_.GetPath(); }

 private:
  // How many live now; only nested ones restore.
  static int live_;
  // Each variable set, with its earlier value (none when it was unset);
  // empty for the outermost.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  base::ScopedTempDir dir_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_TEST_PRIVATE_HOME_H_
