/*
 * Collects log lines in one process-wide sink and lets tests query them. Capture, the callback
 * given to the logger, appends under the sink's lock; the query methods all go through Lines,
 * which first drains the logging task runner and then copies the sink. OfflineLogCapture holds no
 * data of its own, so two instances alive together would share lines, and constructing the second
 * would clear those of the first.
 */
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

#include <stdlib.h>

#include <utility>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task_runner.h"
#include "nuvela_base/logger/logging.h"

namespace voxcore {
namespace offline {
namespace test {

namespace {

struct Sink {
  base::Lock lock;
  std::vector<CapturedLine> lines;
};

Sink* GetSink() {
  // Allocated once and not deleted, so a line logged during static destruction still finds a live
  // lock and vector.
  static Sink* const sink = new Sink();
  return sink;
}

void Capture(const std::string& text, int level) {
  Sink* sink = GetSink();
  base::AutoLock hold(sink->lock);
  sink->lines.push_back(CapturedLine{text, level});
}

// The log directory; the logging thread writes into it until the process
// ends, so it goes only then.
base::ScopedTempDir* g_log_dir = nullptr;

void RemoveLogDirectory() {
  if (g_log_dir != nullptr)
    base::DeleteRecursively(g_log_dir->GetPath());
}

void StartLoggingOnce() {
  static const bool started = [] {
    static base::ScopedTempDir* const dir = new base::ScopedTempDir();
    if (!dir->CreateUniqueTempDir())
      abort();
    // Set before the exit handler is registered, since the handler finds the directory through
    // this pointer. The ScopedTempDir itself is not destroyed, so its destructor cannot remove the
    // directory early.
    g_log_dir = dir;
    atexit(&RemoveLogDirectory);
    nuvela::SetLogPath(dir->GetPath().value());
    nuvela::InitLogging();
    nuvela::SetLogCallback(base::BindRepeating(&Capture));
    return true;
  }();
  (void)started;
}

// Waits until the logging thread served everything posted before.
void Drain() {
  base::RefPtr<base::TaskRunner> runner = nuvela::GetLoggingTaskRunner();
  if (!runner)
    abort();
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The event lives on this stack frame, which Unretained allows because Wait blocks until the
  // task has signalled. A refused task would leave Wait blocked for good, hence the abort.
  if (!runner->PostTask(FROM_HERE,
                        base::BindOnce(&base::WaitableEvent::Signal,
                                       base::Unretained(&done)))) {
    abort();
  }
  done.Wait();
}

}  // namespace

OfflineLogCapture::OfflineLogCapture() {
  StartLoggingOnce();
  Clear();
}

OfflineLogCapture::~OfflineLogCapture() = default;

std::vector<CapturedLine> OfflineLogCapture::Lines() const {
  // Drains before taking the lock: Capture needs the same lock, so holding it here could block the
  // logging thread and keep the event from being signalled.
  Drain();
  Sink* sink = GetSink();
  base::AutoLock hold(sink->lock);
  return sink->lines;
}

bool OfflineLogCapture::Contains(const std::string& needle) const {
  return Count(needle) > 0;
}

// Counts lines, not occurrences: a line that holds |needle| twice adds 1. An empty |needle|
// matches every line.
int OfflineLogCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const CapturedLine& line : Lines())
    n += line.text.find(needle) != std::string::npos;
  return n;
}

int OfflineLogCapture::ErrorCount() const {
  int n = 0;
  for (const CapturedLine& line : Lines())
    n += line.level == 3;
  return n;
}

std::string OfflineLogCapture::Text() const {
  std::string text;
  for (const CapturedLine& line : Lines())
    text += line.text;
  return text;
}

void OfflineLogCapture::Clear() {
  Drain();
  Sink* sink = GetSink();
  base::AutoLock hold(sink->lock);
  sink->lines.clear();
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
