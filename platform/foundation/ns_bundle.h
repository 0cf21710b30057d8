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
#ifndef PLATFORM_FOUNDATION_NS_BUNDLE_H_
#define PLATFORM_FOUNDATION_NS_BUNDLE_H_

#include <string>

// The main bundle's value for |key|, empty when missing.
std::string NSBundleMainInfoString(const char* key);

// Sets (or, for a null |value|, removes) the value of |key|.
void NuvelaSetMainBundleInfo(const char* key, const char* value);

#endif  // PLATFORM_FOUNDATION_NS_BUNDLE_H_
