/*
 * Swaps four environment variables over to a temporary directory and back, using a count of live
 * objects to tell nested ones from the outermost.
 */
#include "nuvela_base/core/test/private_home.h"

#include <stdlib.h>

#include "base/path_service.h"

namespace nuvela {
namespace test {

int PrivateHome::live_ = 0;

PrivateHome::PrivateHome() {
  const bool nested = live_++ > 0;
  if (!dir_.CreateUniqueTempDir())
    return;
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    if (nested) {
      // Copied before setenv, which may overwrite the string getenv returned.
      const char* earlier = getenv(name);
      saved_.emplace_back(name, earlier ? std::optional<std::string>(earlier)
                                        : std::nullopt);
    }
    setenv(name, dir_.GetPath().value().c_str(), 1);
  }
  base::PathRegistry::ClearCacheForTesting();
}

PrivateHome::~PrivateHome() {
  --live_;
  // Also empty when the temporary directory could not be made, as no variable was changed then.
  if (saved_.empty())
    return;
  for (const auto& [name, earlier] : saved_) {
    if (earlier)
      setenv(name, earlier->c_str(), 1);
    else
      unsetenv(name);
  }
  base::PathRegistry::ClearCacheForTesting();
}

}  // namespace test
}  // namespace nuvela
