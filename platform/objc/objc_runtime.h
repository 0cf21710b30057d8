// The Objective-C runtime's method table, as far as the audio session
// hook uses it: classes with named instance methods whose implementations
// can be looked up, added and exchanged, and a message send that calls
// whatever implementation a selector has at the moment.
//
//   Class cls = NSClassFromString("AVAudioSession");
//   Method a = class_getInstanceMethod(cls, sel_registerName("setMode:error:"));
//   class_addMethod(cls, swizzled_sel, imp, "B@:@^@");
//   method_exchangeImplementations(a, class_getInstanceMethod(cls, swizzled_sel));
//   objc_msgSend<bool>(session, sel, mode, &error);   // runs the new IMP
//
// How it differs from the real runtime:
// - Only C++ objects deriving from objc_object take part; a class is
//   registered by the code that defines it (objc_registerClass), not
//   discovered from the binary. No metaclasses, categories, protocols,
//   superclass lookup, forwarding or caches.
// - A selector is an interned C string: equal names give the same pointer.
// - An IMP is a plain function pointer taking (id self, SEL _cmd, args...);
//   objc_msgSend casts it to the signature the caller names, and the type
//   encodings are carried but never checked.
// - Each class has its own lock over its method list; a method's
//   implementation is an atomic pointer, so a send reads it without a lock
//   and an exchange is atomic per method (two sends racing one exchange may
//   see the old pair or the new one, as on the platform). There is no
//   process-wide lock on a send: the class table is locked only to register
//   or find a class by name. Classes and methods live until exit.
#ifndef PLATFORM_OBJC_OBJC_RUNTIME_H_
#define PLATFORM_OBJC_OBJC_RUNTIME_H_

#include <atomic>
#include <mutex>
#include <string>

struct objc_class;
struct objc_method;
typedef objc_class* Class;
typedef objc_method* Method;
typedef const char* SEL;
typedef void (*IMP)();
typedef bool BOOL;
#ifndef YES
#define YES true
#define NO false
#endif

struct objc_object {
  explicit objc_object(Class cls) : isa(cls) {}
  virtual ~objc_object() = default;
  Class isa;
  // The object's @synchronized monitor (objc_sync_enter).
  std::recursive_mutex sync_monitor;
};
typedef objc_object* id;

// Interns |name|; never null for a non-null name.
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);

// Registers (or finds) the class |name|.
Class objc_registerClass(const char* name);
// The registered class, or null.
Class NSClassFromString(const std::string& name);
const char* class_getName(Class cls);

Method class_getInstanceMethod(Class cls, SEL sel);
// False (and no change) when the class already has |sel|.
BOOL class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
// Replaces the implementation; returns the previous one (null when |sel|
// was added by this call).
IMP class_replaceMethod(Class cls, SEL sel, IMP imp, const char* types);
IMP method_getImplementation(Method method);
const char* method_getTypeEncoding(Method method);
SEL method_getName(Method method);
void method_exchangeImplementations(Method a, Method b);

// @synchronized monitors, recursive, one per object or class (no table,
// no process-wide lock). 0 (OBJC_SYNC_SUCCESS) unless the argument is null.
enum { OBJC_SYNC_SUCCESS = 0, OBJC_SYNC_NOT_OWNING_THREAD_ERROR = -1 };
int objc_sync_enter(id obj);
int objc_sync_exit(id obj);
int objc_sync_enter(Class cls);
int objc_sync_exit(Class cls);

// The current implementation of |sel| on |self|'s class; stops the process
// when the class lacks it.
IMP objc_lookupOrDie(id self, SEL sel);

// Calls |self|'s current implementation of |sel| as R(id, SEL, Args...).
// A selector the class lacks is a programming error: the process stops.
template <class R, class... Args>
R objc_msgSend(id self, SEL sel, Args... args) {
  using Fn = R (*)(id, SEL, Args...);
  return reinterpret_cast<Fn>(objc_lookupOrDie(self, sel))(self, sel, args...);
}

#endif  // PLATFORM_OBJC_OBJC_RUNTIME_H_
