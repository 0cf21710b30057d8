#import "platform/objc/objc_weak.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The runtime's class tables, and the objects classes make while the
// runtime initialises them (frames of libobjc only), live until the process
// ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:libobjc.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

static std::atomic<int> g_deallocated{0};

@interface WeakTestObject : NSObject
@end
@implementation WeakTestObject
- (void)dealloc {
  g_deallocated.fetch_add(1);
  [super dealloc];
}
@end

namespace {

TEST(ObjcWeakTest, SlotsClearWhenTheObjectEndsAndLoadsRetain) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const int before = g_deallocated.load();
  WeakTestObject* object = [[WeakTestObject alloc] init];
  id first = nil;
  id second = nil;
  objc_initWeak(&first, object);
  objc_initWeak(&second, object);
  EXPECT_EQ(1u, [object retainCount]);  // weak slots do not retain

  id loaded = objc_loadWeakRetained(&first);
  EXPECT_EQ(object, loaded);
  [object release];  // the load's reference keeps it
  EXPECT_EQ(before, g_deallocated.load());
  EXPECT_EQ(object, second);
  [loaded release];
  EXPECT_EQ(before + 1, g_deallocated.load());
  EXPECT_EQ(nil, objc_loadWeakRetained(&first));
  EXPECT_EQ(nil, second);

  // Re-pointing a slot unlinks it from the previous object.
  WeakTestObject* a = [[WeakTestObject alloc] init];
  WeakTestObject* b = [[WeakTestObject alloc] init];
  objc_storeWeak(&first, a);
  objc_storeWeak(&first, b);
  [a release];
  EXPECT_EQ(b, first);
  objc_destroyWeak(&first);
  [b release];
  EXPECT_EQ(nil, first);
  objc_destroyWeak(&second);
  [pool release];
}

TEST(ObjcWeakTest, TheWeakTableDropsFreedMembersAndKeepsASet) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSHashTable* table = [[NSHashTable weakObjectsHashTable] retain];
  WeakTestObject* kept = [[WeakTestObject alloc] init];
  WeakTestObject* freed = [[WeakTestObject alloc] init];
  [table addObject:kept];
  [table addObject:kept];
  [table addObject:freed];
  [table addObject:nil];
  EXPECT_EQ(2u, [table count]);
  EXPECT_EQ(1u, [freed retainCount]);
  [freed release];
  EXPECT_EQ(1u, [table count]);
  NSArray* all = [table allObjects];
  ASSERT_EQ(1u, [all count]);
  EXPECT_EQ(kept, [all objectAtIndex:0]);
  [table removeObject:kept];
  EXPECT_EQ(0u, [table count]);
  [kept release];
  [table release];
  [pool release];
}

// Loads racing the last release never hand out an ended object: each load
// either retains a live object or sees nil.
TEST(ObjcWeakTest, LoadsRacingTheLastReleaseNeverReviveTheObject) {
  for (int round = 0; round < 200; ++round) {
    const int before = g_deallocated.load();
    WeakTestObject* object = [[WeakTestObject alloc] init];
    id slot = nil;
    objc_initWeak(&slot, object);
    std::atomic<bool> go{false};
    std::atomic<int> revived{0};
    std::thread loader([&] {
      while (!go.load()) {
      }
      for (;;) {
        id loaded = objc_loadWeakRetained(&slot);
        if (!loaded)
          break;
        if (g_deallocated.load() != before)
          revived.fetch_add(1);
        [loaded release];
      }
    });
    go.store(true);
    [object release];
    loader.join();
    EXPECT_EQ(0, revived.load());
    EXPECT_EQ(before + 1, g_deallocated.load());
    objc_destroyWeak(&slot);
  }
}

}  // namespace
