// Linux stand-in for Foundation's user defaults: named suites of small
// values (numbers and strings) that outlive the process, and the process
// name of NSProcessInfo that callers use to name their suites.
//
//   std::shared_ptr<NSUserDefaults> defaults =
//       NSUserDefaults::initWithSuiteName("app-com.nuvela.config.7");
//   defaults->setObject(NSNumber::numberWithUnsignedInt(5), "k");
//   defaults->objectForKey("k");          // an NSNumber, integerValue() 5
//   defaults->stringForKey("k");          // "5": numbers read as text too
//   defaults->setObject(std::string("x"), "s");
//   defaults->removeObjectForKey("k");    // objectForKey("k"): nullopt
//
// How it differs from the real one:
// - Each suite is one file, "<suite>.nvdefaults" (characters outside
//   [A-Za-z0-9._-] written as %XX), in the "Preferences" directory beside
//   Application Support (R/Library/Preferences under a sandbox root R, see
//   ns_path_utilities.h). Only numbers and strings are stored; there are no
//   dictionaries, arrays, dates or data objects, no argument or global
//   domain, and no registered defaults.
// - Every change rewrites the suite's file before the call returns: a
//   temporary file beside it, fsync, rename over the old file, fsync of the
//   directory. A crash therefore leaves either the old or the new file,
//   never a mix. The real one batches changes and writes them later from
//   another process; synchronize() has nothing left to do here and answers
//   whether the last write succeeded.
// - The file is read once, when the first object of a suite is made in the
//   process; objects of one suite made while another is alive share its
//   values, as with the real one, but changes another process makes are not
//   seen. A file read whole that is not a suite (truncated, bad checksum,
//   malformed, too large) is moved aside to "<file>.corrupt", the suite
//   starts empty and loadError() tells why; the real one silently starts
//   empty. A file that cannot be opened or read (descriptors exhausted,
//   EACCES, EIO) is kept: loadError() says kUnreadable, changes are held in
//   memory and not written (synchronize() answers false), and every later
//   call tries the file again, then applies the held changes over it.
// - A writer killed mid-write leaves "<file>.tmp<pid>"; the first object of
//   a suite made in a process removes those of processes no longer alive.
// - A number keeps its 64 bits; integerValue() reads them as signed, as the
//   real NSNumber does for an unsigned long long. Clocks play no part.
// - Thread-safe: one lock per suite; the process-wide lock is taken only
//   while a suite object is made or the last one of a suite is released.
//   Everything recorded is freed with the last object of a suite.
#ifndef PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_
#define PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// The process name, as NSProcessInfo's processName: the short name the
// process was started with; empty when it has none.
std::string NSProcessInfoProcessName();

// An NSNumber made from an unsigned integer.
struct NSNumber {
  static NSNumber numberWithUnsignedInt(uint32_t value) { return {value}; }
  static NSNumber numberWithUnsignedLongLong(uint64_t value) { return {value}; }
  // The 64 bits read as a signed integer.
  int64_t integerValue() const { return static_cast<int64_t>(bits); }

  uint64_t bits = 0;
};

inline bool operator==(const NSNumber& a, const NSNumber& b) {
  return a.bits == b.bits;
}

// A stored object: an NSNumber or an NSString (UTF-8).
using NSDefaultsObject = std::variant<NSNumber, std::string>;

// NSString's integerValue: optional leading blanks, an optional sign and
// decimal digits; 0 when there are none; saturated at the 64-bit limits.
int64_t NSStringIntegerValue(const std::string& text);

// Why a suite's file was not taken (loadError()).
enum class NSUserDefaultsLoadError {
  kNone = 0,        // read, or there was no file yet
  kUnreadable = 1,  // the file exists but could not be read
  kTruncated = 2,   // shorter than its own records say
  kBadHeader = 3,   // not a suite file, or of an unknown version
  kChecksum = 4,    // the contents do not match their checksum
  kMalformed = 5,   // a record of unknown kind, a duplicate key, extra bytes
  kTooLarge = 6,    // above kNuvelaUserDefaultsMaxFileSize
};

// The largest suite file read, in bytes.
inline constexpr size_t kNuvelaUserDefaultsMaxFileSize = 16 * 1024 * 1024;

class NSUserDefaults {
 public:
  // The suite |suite_name| (not empty), read from its file on first use in
  // the process.
  static std::shared_ptr<NSUserDefaults> initWithSuiteName(
      const std::string& suite_name);

  NSUserDefaults(const NSUserDefaults&) = delete;
  NSUserDefaults& operator=(const NSUserDefaults&) = delete;
  ~NSUserDefaults();

  // Stores |value| under |key| and rewrites the file.
  void setObject(const NSDefaultsObject& value, const std::string& key);
  // Forgets |key| and rewrites the file when it was there.
  void removeObjectForKey(const std::string& key);
  std::optional<NSDefaultsObject> objectForKey(const std::string& key);
  // A string, or a number's decimal text (unsigned); nullopt when absent.
  std::optional<std::string> stringForKey(const std::string& key);
  // A copy of every key and object of the suite.
  std::map<std::string, NSDefaultsObject> dictionaryRepresentation();
  // Whether the last rewrite of the file succeeded (true before any).
  bool synchronize();

  // Stand-in only: why the suite's file was not taken when it was read.
  NSUserDefaultsLoadError loadError();
  // Stand-in only: the path of the suite's file.
  const std::string& filePath() const;

 private:
  struct Suite;
  explicit NSUserDefaults(std::shared_ptr<Suite> suite);

  std::shared_ptr<Suite> suite_;
};

// The file of a suite and its parser, for tests and the fuzzer. The format,
// little-endian: "NVUD", version 1 (u32), record count (u32); per record a
// kind (u8: 1 number, 2 string), the key (u32 length, bytes), the value
// (number: u64; string: u32 length, bytes); then the SHA-256 of everything
// before it.
using NuvelaUserDefaultsMap = std::map<std::string, NSDefaultsObject>;
std::string NuvelaSerializeUserDefaults(const NuvelaUserDefaultsMap& values);
// Fills |values| (cleared first; left empty on error) from |bytes|.
NSUserDefaultsLoadError NuvelaParseUserDefaults(const std::string& bytes,
                                                NuvelaUserDefaultsMap* values);

#endif  // PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_
