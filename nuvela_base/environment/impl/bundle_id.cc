/*
 * Keeps one process-wide string behind a mutex; both are created on first use and never destroyed,
 * so calls made while the process exits still find them.
 */
#include "nuvela_base/environment/impl/bundle_id.h"

#include <mutex>

namespace nuvela {
namespace env_internal {
namespace {

std::mutex& BundleIdLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::string& BundleId() {
  static auto* bundle_id = new std::string;
  return *bundle_id;
}

}  // namespace

std::string GetMainBundleId() {
  std::lock_guard<std::mutex> lock(BundleIdLock());
  return BundleId();
}

void SetMainBundleIdForTesting(const std::string& bundle_id) {
  std::lock_guard<std::mutex> lock(BundleIdLock());
  BundleId() = bundle_id;
}

}  // namespace env_internal
}  // namespace nuvela
