#ifndef SDK_VOXCORE_OBJC_INTERFACE_SHARED_RELEASE_H_
#define SDK_VOXCORE_OBJC_INTERFACE_SHARED_RELEASE_H_

#include <memory>

namespace nuvela {
namespace voxcore {

// Drops |object|'s reference in C++ code. The Objective-C++ files build
// with gobjc++, without the thread checker: a count that fell to zero there
// would free the object after an unseen atomic decrement, and the checker
// would report the free as racing the other threads' releases. Each
// Objective-C object hands its C++ references here when it goes.
void ReleaseShared(std::shared_ptr<void>&& object);

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_OBJC_INTERFACE_SHARED_RELEASE_H_
