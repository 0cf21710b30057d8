// Linux stand-in for the main bundle's info dictionary, reduced to string
// values read by key.
//
//   NSBundleMainInfoString("CFBundleIdentifier");   // "com.example.app"
//   NuvelaSetMainBundleInfo("CFBundleShortVersionString", "2.1");
//
// A Linux process has no bundle. The stand-in answers from a table that
// the application (or a test) fills with NuvelaSetMainBundleInfo; with
// nothing set, "CFBundleName" is the executable's file name and every other
// key is missing. A missing key gives an empty string, as converting a nil
// NSString does. Unlike the real dictionary, values may change while the
// process runs; callers that cache them see the first value they read.
// Reads and writes take the table's own lock (the getters that use it read
// once per process).
//
// The main bundle's path is the directory of the executable unless the
// process sets another (an extension's test sets ".../App.app/PlugIns/
// Ext.appex"). The identifier of the bundle at another path is the
// CFBundleIdentifier string of its XML "Info.plist", read on each call;
// for the main bundle's path it is the table's value.
#ifndef PLATFORM_FOUNDATION_NS_BUNDLE_H_
#define PLATFORM_FOUNDATION_NS_BUNDLE_H_

#include <string>

// The main bundle's value for |key|, empty when missing.
std::string NSBundleMainInfoString(const char* key);

// Sets (or, for a null |value|, removes) the value of |key|.
void NuvelaSetMainBundleInfo(const char* key, const char* value);

// The main bundle's directory.
std::string NSBundleMainBundlePath();
// Sets the main bundle's directory; null returns to the executable's.
void NuvelaSetMainBundlePath(const char* path);

// The bundle identifier of the bundle at |path|, empty when unknown.
std::string NSBundleIdentifierAtPath(const std::string& path);

#endif  // PLATFORM_FOUNDATION_NS_BUNDLE_H_
