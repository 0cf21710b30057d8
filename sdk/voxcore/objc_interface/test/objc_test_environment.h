// The Objective-C interface tests' process: the local recognition service
// (see ScriptedRecognitionService), quality reports kept on loopback, a
// private home directory, GNUstep's allocation counts on, and the test
// thread as the main thread, serving the main queue while it waits.
#ifndef SDK_VOXCORE_OBJC_INTERFACE_TEST_OBJC_TEST_ENVIRONMENT_H_
#define SDK_VOXCORE_OBJC_INTERFACE_TEST_OBJC_TEST_ENVIRONMENT_H_

#import <Foundation/Foundation.h>

#include <functional>

#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"

// GNUstep's allocation counts, declared by its headers only without NDEBUG.
extern "C" BOOL GSDebugAllocationActive(BOOL active);
extern "C" int GSDebugAllocationCount(Class cls);

namespace nuvela {
namespace test {

ScriptedRecognitionService& ObjcTestService();

// Serves the main queue until |done| holds; false after 30 s.
bool ServeMainQueueUntil(const std::function<bool()>& done);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_OBJC_INTERFACE_TEST_OBJC_TEST_ENVIRONMENT_H_
