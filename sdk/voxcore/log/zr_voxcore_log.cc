#include "sdk/voxcore/include/zr_voxcore_log.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// The pipeline's minimum level for a public level.
int32_t PipelineLevel(int32_t level) {
  switch (level) {
    case ZRVoxCoreLogLevelAll:
    case ZRVoxCoreLogLevelVerbose:
      return kAll;
    case ZRVoxCoreLogLevelInfo:
      return kInfo;
    case ZRVoxCoreLogLevelWarning:
      return kWarning;
    case ZRVoxCoreLogLevelError:
      return kError;
    case ZRVoxCoreLogLevelFatal:
      return kFatal;
    default:
      return kNone;
  }
}

// The public level of a line the pipeline hands over at |level| (its
// severity plus one: 1 info ... 4 fatal).
int32_t PublicLevel(int level) {
  if (level <= 0)
    return ZRVoxCoreLogLevelAll;
  if (level >= 5)
    return ZRVoxCoreLogLevelNone;
  return level + 1;
}

// The registered callback and the calls to it that are running, so that a
// replacement can wait for them: the application may free a callback as
// soon as setLogCallback has replaced it.
struct CallbackSlot {
  // Held across storing the callback and registering the sink, so that two
  // racing replacements leave the sink matching the stored callback.
  std::mutex registration;
  std::mutex mutex;
  std::condition_variable call_ended;
  IZRVoxCoreLogCallback* callback = nullptr;
  std::map<IZRVoxCoreLogCallback*, int> running;
};

CallbackSlot* Slot() {
  static CallbackSlot* const slot = new CallbackSlot();
  return slot;
}

// The callbacks whose onLog is on this thread's stack, innermost last.
// Trivially destructible: a callback that ends the process runs the exit
// handlers on this thread after its thread-local objects are destroyed, and
// those handlers may replace the callback.
constexpr int kMaxNestedCalls = 16;
thread_local IZRVoxCoreLogCallback* t_calls_here[kMaxNestedCalls];
thread_local int t_call_depth = 0;

void DeliverLine(const std::string& text, int level) {
  CallbackSlot* slot = Slot();
  IZRVoxCoreLogCallback* callback;
  {
    std::lock_guard<std::mutex> hold(slot->mutex);
    callback = slot->callback;
    if (!callback)
      return;
    ++slot->running[callback];
  }
  // Deeper nesting than this is not recorded: a replacement made from
  // there waits for its own call.
  if (t_call_depth < kMaxNestedCalls)
    t_calls_here[t_call_depth] = callback;
  ++t_call_depth;
  callback->onLog(text.c_str(), PublicLevel(level));
  --t_call_depth;
  {
    std::lock_guard<std::mutex> hold(slot->mutex);
    auto it = slot->running.find(callback);
    if (--it->second == 0)
      slot->running.erase(it);
  }
  slot->call_ended.notify_all();
}

}  // namespace

void ZRVoxCoreLog::setLogLevel(ZRVoxCoreLogLevel level) {
  SetLogLevel(PipelineLevel(level));
}

void ZRVoxCoreLog::setLogPath(const char* path) {
  SetLogPath(path ? path : "");
}

void ZRVoxCoreLog::setLogCallback(IZRVoxCoreLogCallback* callback) {
  CallbackSlot* slot = Slot();
  IZRVoxCoreLogCallback* previous;
  {
    std::lock_guard<std::mutex> registering(slot->registration);
    {
      std::lock_guard<std::mutex> hold(slot->mutex);
      previous = slot->callback;
      slot->callback = callback;
    }
    SetLogCallback(callback ? base::BindRepeating(&DeliverLine)
                            : AppLogCallback());
  }
  if (!previous || previous == callback)
    return;
  // A call of |previous| that is making this very call cannot end first.
  const int recorded = std::min(t_call_depth, kMaxNestedCalls);
  const int own = static_cast<int>(
      std::count(t_calls_here, t_calls_here + recorded, previous));
  std::unique_lock<std::mutex> hold(slot->mutex);
  slot->call_ended.wait(hold, [&] {
    auto it = slot->running.find(previous);
    return it == slot->running.end() || it->second <= own;
  });
}

}  // namespace nuvela
