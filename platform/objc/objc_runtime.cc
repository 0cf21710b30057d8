/*
 * Keeps a process-wide registry of selectors and classes, and a method list for each class.
 * Selectors have to be interned first, because classes find methods by comparing selector
 * pointers, not text. Class and method pointers handed out stay valid, since nothing is removed
 * and the containers do not move their elements. A send finds the method under the class's lock
 * and loads its implementation atomically after releasing it, so a replacement or exchange changes
 * what later sends call.
 */
#include "platform/objc/objc_runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

struct objc_method {
  SEL name;
  std::atomic<IMP> imp;
  std::string types;
};

struct objc_class {
  std::string name;
  std::mutex mutex;
  // Separate from the mutex above, so code inside the monitor can still look up or add methods on
  // the class.
  std::recursive_mutex sync_monitor;
  // Stable addresses: methods are never removed.
  std::deque<objc_method> methods;
  std::map<SEL, objc_method*> by_selector;
};

namespace {

struct ClassRegistry {
  std::mutex mutex;
  std::set<std::string> selectors;
  std::map<std::string, std::unique_ptr<objc_class>> classes;
};

ClassRegistry& GetClassRegistry() {
  // Never deleted, so selectors and classes stay usable while static objects are destroyed at
  // exit.
  static ClassRegistry* registry = new ClassRegistry();
  return *registry;
}

}  // namespace

SEL sel_registerName(const char* name) {
  if (!name)
    return nullptr;
  ClassRegistry& registry = GetClassRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  // For a repeated name insert returns the existing element, and set nodes do not move, so equal
  // names yield one lasting pointer.
  return registry.selectors.insert(name).first->c_str();
}

const char* sel_getName(SEL sel) {
  return sel;
}

Class objc_registerClass(const char* name) {
  ClassRegistry& registry = GetClassRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  std::unique_ptr<objc_class>& slot = registry.classes[name];
  if (!slot) {
    slot = std::make_unique<objc_class>();
    slot->name = name;
  }
  return slot.get();
}

Class NSClassFromString(const std::string& name) {
  ClassRegistry& registry = GetClassRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto it = registry.classes.find(name);
  return it == registry.classes.end() ? nullptr : it->second.get();
}

const char* class_getName(Class cls) {
  return cls ? cls->name.c_str() : "nil";
}

Method class_getInstanceMethod(Class cls, SEL sel) {
  if (!cls || !sel)
    return nullptr;
  std::lock_guard<std::mutex> hold(cls->mutex);
  auto it = cls->by_selector.find(sel);
  return it == cls->by_selector.end() ? nullptr : it->second;
}

BOOL class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (!cls || !sel || !imp)
    return NO;
  std::lock_guard<std::mutex> hold(cls->mutex);
  if (cls->by_selector.count(sel))
    return NO;
  // Built in place because the atomic member makes objc_method neither copyable nor movable.
  cls->methods.emplace_back();
  objc_method& method = cls->methods.back();
  method.name = sel;
  method.imp.store(imp);
  method.types = types ? types : "";
  cls->by_selector[sel] = &method;
  return YES;
}

// Tries to add first; if |sel| is already there, its implementation is swapped and its type
// encoding kept. On a class without |sel|, replacing with X returns null, and then replacing with
// Y returns X.
IMP class_replaceMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (class_addMethod(cls, sel, imp, types))
    return nullptr;
  Method method = class_getInstanceMethod(cls, sel);
  return method ? method->imp.exchange(imp) : nullptr;
}

IMP method_getImplementation(Method method) {
  return method ? method->imp.load() : nullptr;
}

const char* method_getTypeEncoding(Method method) {
  return method ? method->types.c_str() : nullptr;
}

SEL method_getName(Method method) {
  return method ? method->name : nullptr;
}

void method_exchangeImplementations(Method a, Method b) {
  if (!a || !b || a == b)
    return;
  // Both methods of one exchange belong to classes whose locks the callers
  // do not hold; the swap itself is two atomic stores.
  IMP first = a->imp.load();
  // With a at X and b at Y, b takes X and yields Y, then a takes Y.
  IMP second = b->imp.exchange(first);
  a->imp.store(second);
}

IMP objc_lookupOrDie(id self, SEL sel) {
  // A nil receiver stops the process too, unlike a message to nil in Objective-C.
  Method method = self ? class_getInstanceMethod(self->isa, sel) : nullptr;
  if (!method) {
    fprintf(stderr, "unrecognized selector %s sent to instance of %s\n",
            sel ? sel : "(null)", self ? class_getName(self->isa) : "nil");
    abort();
  }
  return method->imp.load();
}

int objc_sync_enter(id obj) {
  if (!obj)
    return OBJC_SYNC_NOT_OWNING_THREAD_ERROR;
  // The same thread may enter again; each successful enter needs its own exit on that thread.
  obj->sync_monitor.lock();
  return OBJC_SYNC_SUCCESS;
}

int objc_sync_exit(id obj) {
  if (!obj)
    return OBJC_SYNC_NOT_OWNING_THREAD_ERROR;
  obj->sync_monitor.unlock();
  return OBJC_SYNC_SUCCESS;
}

int objc_sync_enter(Class cls) {
  if (!cls)
    return OBJC_SYNC_NOT_OWNING_THREAD_ERROR;
  cls->sync_monitor.lock();
  return OBJC_SYNC_SUCCESS;
}

int objc_sync_exit(Class cls) {
  if (!cls)
    return OBJC_SYNC_NOT_OWNING_THREAD_ERROR;
  cls->sync_monitor.unlock();
  return OBJC_SYNC_SUCCESS;
}
