#include "sdk/voxcore/objc_interface/shared_release.h"

namespace nuvela {
namespace voxcore {

void ReleaseShared(std::shared_ptr<void>&& object) {
  object.reset();
}

}  // namespace voxcore
}  // namespace nuvela
