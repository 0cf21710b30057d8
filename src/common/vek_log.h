// The audio-processing library's one log sink. Every module reports through
// VekLog_Print; a host may redirect the lines to its own logger with a
// delegate, otherwise they go to standard error with a newline. Nothing goes
// to standard output, which belongs to the host program.
//
//   void ToHost(void* user, int32_t level, const char* text) { ... }
//   VekLog_SetDelegate(&ToHost, host);          // configuration time
//   VEK_LOG(-1, "[addr=%p] created", handle);    // ToHost(host, -1, "[addr=0x...] created")
//   VekLog_SetDelegate(nullptr, nullptr);        // back to standard error
//
// Threads: VekLog_Print may be called on any thread, including the real-time
// audio thread, and takes no lock. VekLog_SetDelegate may be called at any
// time: a line is delivered either to the old or to the new delegate, always
// with that delegate's own user data, never a mix. The delegate itself runs on
// the logging thread and must be thread-safe.
//
// Levels name the kind of line (the host may act on them): see VekLogLevel.
#ifndef SRC_COMMON_VEK_LOG_H_
#define SRC_COMMON_VEK_LOG_H_

#include <stdint.h>

// Stable level codes of the library's lines.
enum VekLogLevel : int32_t {
  kVekLogDiagnostic = -1,        // ring buffer runs, mode switches, creation
  kVekLogDelayChanged = 0,
  kVekLogDelayJitter = 1,
  kVekLogDelayCompensation = 2,
  kVekLogAlignmentAbnormal = 3,
  kVekLogFarEndMissing = 4,
  kVekLogFarEndBack = 5,
  kVekLogEchoFilterReset = 6,
  kVekLogEchoFilterResetOnUnmute = 7,
  kVekLogStationaryNoise = 8,
  kVekLogGainChanged = 9,
  kVekLogModelLoadFailed = 11,
  kVekLogInferenceFailed = 12,
};

// Receives one finished line (no trailing newline). |text| lives only for the
// call. Called on whichever thread logged.
typedef void (*VekLogDelegate)(void* user_data, int32_t level,
                               const char* text);

// Routes every later line of the process to |delegate| with |user_data|, or
// back to standard error when |delegate| is null.
void VekLog_SetDelegate(VekLogDelegate delegate, void* user_data);

// Formats one line and delivers it whole, however long. |file|, |line| and
// |function| name the caller; they do not appear in the text. An allocation
// failure drops or truncates the line; nothing is reported.
void VekLog_Print(const char* file, int line, const char* function,
                  int32_t level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define VEK_LOG(level, ...) \
  VekLog_Print(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

// The inference failures of one stream. An AI stage whose model is missing
// or cannot run fails on every frame: its line is said once, and again after
// the stream is configured anew (|said| cleared), while every failure is
// counted.
struct VekFailureRecord {
  int32_t said;
  uint32_t failures;
};

// Makes |record| the calling thread's for the scope's life: a stream sets
// its own around each frame it processes.
class VekFailureScope {
 public:
  explicit VekFailureScope(VekFailureRecord* record);
  ~VekFailureScope();
  VekFailureScope(const VekFailureScope&) = delete;
  VekFailureScope& operator=(const VekFailureScope&) = delete;

 private:
  VekFailureRecord* previous_;
};

// An inference failure: |text| at level 12, once per record of the calling
// thread (every time outside any scope), and counted in the record.
void VekLog_InferenceFailed(const char* file, int line, const char* function,
                            const char* text);

#define VEK_LOG_INFERENCE_FAILED(text) \
  VekLog_InferenceFailed(__FILE__, __LINE__, __func__, (text))

#endif  // SRC_COMMON_VEK_LOG_H_
