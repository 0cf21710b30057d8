// The application's control of the SDK's logging: the minimum level, the
// directory of the log files and a callback that receives every line.
//
//   class MyLog : public nuvela::IZRVoxCoreLogCallback {
//     void onLog(const char* line, int32_t level) override { ... }
//   };
//   MyLog log;
//   nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelWarning);
//   nuvela::ZRVoxCoreLog::setLogPath("/path/to/logs");
//   nuvela::ZRVoxCoreLog::setLogCallback(&log);   // warnings and worse
//   ...
//   nuvela::ZRVoxCoreLog::setLogCallback(nullptr);
//   // returns once no onLog call on |log| runs any more: |log| may go
//
// Levels: 0 and 1 let every line through, 2 info, 3 warning, 4 error,
// 5 fatal, 6 none; any other value counts as 6. Fatal lines always pass.
//
// The SDK's logging starts with the first ZRRealtimeASRCreate,
// ZRRealtimeTTSCreate or ZRAudioDenoisePlayerCreate of the process: a path
// and a callback set before it serve from then on. Every
// line that passes the level then goes to the callback, to the day's file
// "Nuvela_C_YYYYMMDD-<pid>.clog" in the log path (raw deflate, a sync flush
// after each line) and to the system log; before it, to the system log only.
// The system log is NSLog's: on Linux, standard error. Nothing of the SDK
// goes to standard output.
//
// Threading: the three functions may be called on any thread. onLog runs on
// the SDK's logging thread, never on the main thread, one line at a time;
// |line| (prefix and final line feed included) lives only during the call.
// The caller keeps ownership of the callback object and must keep it alive
// until setLogCallback replacing it has returned.
#ifndef SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_H_
#define SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_H_

#include <stdint.h>

#include "zr_voxcore_export.h"

namespace nuvela {

enum ZRVoxCoreLogLevel : int32_t {
  ZRVoxCoreLogLevelAll = 0,
  ZRVoxCoreLogLevelVerbose = 1,
  ZRVoxCoreLogLevelInfo = 2,
  ZRVoxCoreLogLevelWarning = 3,
  ZRVoxCoreLogLevelError = 4,
  ZRVoxCoreLogLevelFatal = 5,
  ZRVoxCoreLogLevelNone = 6,
};

// Implemented by the application.
class ZR_VOXCORE_EXPORT IZRVoxCoreLogCallback {
 public:
  virtual ~IZRVoxCoreLogCallback() = default;
  // One log line with its level: 2 info, 3 warning, 4 error, 5 fatal.
  virtual void onLog(const char* line, int32_t level) = 0;
};

class ZR_VOXCORE_EXPORT ZRVoxCoreLog {
 public:
  static void setLogLevel(ZRVoxCoreLogLevel level);
  // Null counts as the empty path (the default directory).
  static void setLogPath(const char* path);
  // Replaces the callback (null removes it). Returns only once no call to
  // the previous callback runs, except a call that is itself making this
  // one from inside onLog.
  static void setLogCallback(IZRVoxCoreLogCallback* callback);
};

}  // namespace nuvela

#endif  // SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_H_
