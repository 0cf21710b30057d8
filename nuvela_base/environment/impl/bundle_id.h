// The main bundle's identifier, behind one seam for the environment code.
//
// Until the system information of the core services answers it, this is the
// value set with SetMainBundleIdForTesting, else empty (a process on Linux
// has no bundle). Any thread; one lock per call.
#ifndef NUVELA_BASE_ENVIRONMENT_IMPL_BUNDLE_ID_H_
#define NUVELA_BASE_ENVIRONMENT_IMPL_BUNDLE_ID_H_

#include <string>

namespace nuvela {
namespace env_internal {

std::string GetMainBundleId();

// Tests only.
void SetMainBundleIdForTesting(const std::string& bundle_id);

}  // namespace env_internal
}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_IMPL_BUNDLE_ID_H_
