#import "platform/objc/objc_weak.h"

#include <objc/runtime.h>
#include <stdint.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kStripeCount = 64;

// The slots that name the objects whose address falls in this stripe.
struct Stripe {
  std::mutex mutex;
  std::unordered_map<id, std::vector<id*>> slots;
};

Stripe* Stripes() {
  static Stripe* const stripes = new Stripe[kStripeCount];
  return stripes;
}

size_t StripeIndex(id object) {
  return (reinterpret_cast<uintptr_t>(object) >> 4) % kStripeCount;
}

id LoadSlot(id* location) {
  return __atomic_load_n(location, __ATOMIC_ACQUIRE);
}

void StoreSlot(id* location, id value) {
  __atomic_store_n(location, value, __ATOMIC_RELEASE);
}

// The -release of a tracked class: the reference that reaches zero clears
// the object's slots before -dealloc, with the stripe held so that no load
// can retain it in between.
void TrackedRelease(id self, SEL) {
  Stripe& stripe = Stripes()[StripeIndex(self)];
  std::unique_lock<std::mutex> hold(stripe.mutex);
  if (!NSDecrementExtraRefCountWasZero(self))
    return;
  auto found = stripe.slots.find(self);
  if (found != stripe.slots.end()) {
    for (id* location : found->second)
      StoreSlot(location, nil);
    stripe.slots.erase(found);
  }
  hold.unlock();
  [self dealloc];
}

// Makes the objects of |cls| clear their slots when they end.
void TrackClass(Class cls) {
  const IMP tracked = reinterpret_cast<IMP>(reinterpret_cast<void*>(&TrackedRelease));
  if (class_getMethodImplementation(cls, @selector(release)) == tracked)
    return;
  static std::mutex* const installing = new std::mutex;
  std::lock_guard<std::mutex> hold(*installing);
  Class root = [NSObject class];
  if (cls == root)
    return;
  Method root_release = class_getInstanceMethod(root, @selector(release));
  if (class_getMethodImplementation(cls, @selector(release)) !=
      method_getImplementation(root_release))
    return;  // tracked meanwhile, or a -release of its own
  class_addMethod(cls, @selector(release), tracked,
                  method_getTypeEncoding(root_release));
}

void Unlink(Stripe& stripe, id object, id* location) {
  auto found = stripe.slots.find(object);
  if (found == stripe.slots.end())
    return;
  std::vector<id*>& locations = found->second;
  locations.erase(std::remove(locations.begin(), locations.end(), location),
                  locations.end());
  if (locations.empty())
    stripe.slots.erase(found);
}

// Locks the stripes of |a| and |b| (nil: none) in index order.
class TwoStripes {
 public:
  TwoStripes(id a, id b) {
    if (a)
      first_ = &Stripes()[StripeIndex(a)];
    if (b)
      second_ = &Stripes()[StripeIndex(b)];
    if (first_ == second_)
      second_ = nullptr;
    if (first_ && second_ && second_ < first_)
      std::swap(first_, second_);
    if (first_)
      first_->mutex.lock();
    if (second_)
      second_->mutex.lock();
  }
  ~TwoStripes() {
    if (second_)
      second_->mutex.unlock();
    if (first_)
      first_->mutex.unlock();
  }
  TwoStripes(const TwoStripes&) = delete;
  TwoStripes& operator=(const TwoStripes&) = delete;

 private:
  Stripe* first_ = nullptr;
  Stripe* second_ = nullptr;
};

}  // namespace

extern "C" {

id objc_storeWeak(id* location, id value) {
  if (value)
    TrackClass(object_getClass(value));
  for (;;) {
    id old = LoadSlot(location);
    TwoStripes hold(old, value);
    // Cleared by a release that ended |old| meanwhile: look again.
    if (LoadSlot(location) != old)
      continue;
    if (old == value)
      return value;
    if (old)
      Unlink(Stripes()[StripeIndex(old)], old, location);
    if (value)
      Stripes()[StripeIndex(value)].slots[value].push_back(location);
    StoreSlot(location, value);
    return value;
  }
}

id objc_initWeak(id* location, id value) {
  StoreSlot(location, nil);
  return objc_storeWeak(location, value);
}

id objc_loadWeakRetained(id* location) {
  for (;;) {
    id object = LoadSlot(location);
    if (!object)
      return nil;
    Stripe& stripe = Stripes()[StripeIndex(object)];
    std::lock_guard<std::mutex> hold(stripe.mutex);
    if (LoadSlot(location) != object)
      continue;
    return [object retain];
  }
}

id objc_loadWeak(id* location) {
  return [objc_loadWeakRetained(location) autorelease];
}

void objc_destroyWeak(id* location) {
  objc_storeWeak(location, nil);
}

}  // extern "C"

// The weak-object table: one heap slot per member, so that a slot's
// address stays fixed while the table grows.
@interface NuvelaWeakObjectsHashTable : NSHashTable {
  std::vector<id*>* _slots;
}
@end

@implementation NuvelaWeakObjectsHashTable

- (instancetype)init {
  if ((self = [super init]))
    _slots = new std::vector<id*>();
  return self;
}

- (void)dealloc {
  for (id* slot : *_slots) {
    objc_destroyWeak(slot);
    delete slot;
  }
  delete _slots;
  [super dealloc];
}

// Drops the slots whose object has gone.
- (void)compact {
  auto dead = std::remove_if(_slots->begin(), _slots->end(), [](id* slot) {
    if (LoadSlot(slot))
      return false;
    objc_destroyWeak(slot);
    delete slot;
    return true;
  });
  _slots->erase(dead, _slots->end());
}

- (NSUInteger)count {
  [self compact];
  return _slots->size();
}

- (id)member:(id)object {
  for (id* slot : *_slots) {
    if (LoadSlot(slot) == object && object)
      return object;
  }
  return nil;
}

- (BOOL)containsObject:(id)object {
  return [self member:object] != nil;
}

- (void)addObject:(id)object {
  if (!object || [self member:object])
    return;
  [self compact];
  id* slot = new id(nil);
  objc_initWeak(slot, object);
  _slots->push_back(slot);
}

- (void)removeObject:(id)object {
  for (auto it = _slots->begin(); it != _slots->end(); ++it) {
    if (LoadSlot(*it) == object && object) {
      objc_destroyWeak(*it);
      delete *it;
      _slots->erase(it);
      return;
    }
  }
}

- (void)removeAllObjects {
  for (id* slot : *_slots) {
    objc_destroyWeak(slot);
    delete slot;
  }
  _slots->clear();
}

// The members still alive, retained by the array.
- (NSArray*)allObjects {
  NSMutableArray* objects = [NSMutableArray arrayWithCapacity:_slots->size()];
  for (id* slot : *_slots) {
    id object = objc_loadWeakRetained(slot);
    if (object) {
      [objects addObject:object];
      [object release];
    }
  }
  return objects;
}

- (NSEnumerator*)objectEnumerator {
  return [[self allObjects] objectEnumerator];
}

@end

@implementation NSHashTable (NuvelaZeroingWeak)

+ (instancetype)weakObjectsHashTable {
  return [[[NuvelaWeakObjectsHashTable alloc] init] autorelease];
}

@end
