/*
 * Creates a unique temporary directory and points four environment variables at it; if creation
 * fails, they keep their values.
 */
#include "nuvela_base/http/test/private_home.h"

#include <stdlib.h>

namespace nuvela {
namespace test {

PrivateHome::PrivateHome() {
  if (!dir_.CreateUniqueTempDir())
    return;
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    setenv(name, dir_.GetPath().value().c_str(), 1);
}

}  // namespace test
}  // namespace nuvela
