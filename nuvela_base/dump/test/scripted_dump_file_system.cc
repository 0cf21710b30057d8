/*
 * Puts a script in front of the real file calls. Each override first passes through Enter, which
 * counts the call, keeps its path if it has one, blocks while that kind is held, and then returns
 * the error to fail with. Zero sends the call on to DumpFileSystem. Script and records share one
 * mutex, and one condition variable carries news both ways: from a blocked call to WaitUntilHeld,
 * and from Release to the blocked calls.
 */
#include "nuvela_base/dump/test/scripted_dump_file_system.h"

#include <errno.h>

namespace nuvela {
namespace test {

ScriptedDumpFileSystem::~ScriptedDumpFileSystem() = default;

// Replaces any earlier script for |call|. |error| must not be 0, because Enter uses 0 to mean that
// the call goes on.
void ScriptedDumpFileSystem::Fail(Call call, int error, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_error_[call] = error;
  fail_times_[call] = times;
}

void ScriptedDumpFileSystem::Hold(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_[call] = true;
}

void ScriptedDumpFileSystem::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (bool& held : held_)
    held = false;
  changed_.notify_all();
}

bool ScriptedDumpFileSystem::WaitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return blocked_ > 0; });
}

std::vector<std::string> ScriptedDumpFileSystem::paths(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_[call];
}

int ScriptedDumpFileSystem::count(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[call];
}

int ScriptedDumpFileSystem::Enter(Call call, const char* path) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counts_[call];
  if (path)
    paths_[call].push_back(path);
  if (held_[call]) {
    ++blocked_;
    changed_.notify_all();
    // Waiting gives up the mutex, so a Fail made during the hold still applies to this call: the
    // failure script is read only afterwards.
    changed_.wait(lock, [this, call] { return !held_[call]; });
    --blocked_;
  }
  if (fail_times_[call] == 0)
    return 0;
  // A negative count is never lowered, so -1 fails without end, while 2 fails two calls and then
  // stops at 0.
  if (fail_times_[call] > 0)
    --fail_times_[call];
  return fail_error_[call];
}

int ScriptedDumpFileSystem::Open(const char* path, int flags, mode_t mode) {
  if (int error = Enter(kOpen, path)) {
    errno = error;
    return -1;
  }
  return DumpFileSystem::Open(path, flags, mode);
}

ssize_t ScriptedDumpFileSystem::Write(int fd, const void* data, size_t length) {
  if (int error = Enter(kWrite, nullptr)) {
    errno = error;
    return -1;
  }
  return DumpFileSystem::Write(fd, data, length);
}

int ScriptedDumpFileSystem::Close(int fd) {
  if (int error = Enter(kClose, nullptr)) {
    // The descriptor is really closed so that it does not leak; errno is set afterwards because
    // the real close may overwrite it.
    DumpFileSystem::Close(fd);
    errno = error;
    return -1;
  }
  return DumpFileSystem::Close(fd);
}

int ScriptedDumpFileSystem::Unlink(const char* path) {
  if (int error = Enter(kUnlink, path)) {
    errno = error;
    return -1;
  }
  return DumpFileSystem::Unlink(path);
}

int ScriptedDumpFileSystem::MakeDirectory(const char* path, mode_t mode) {
  if (int error = Enter(kMakeDirectory, path)) {
    errno = error;
    return -1;
  }
  return DumpFileSystem::MakeDirectory(path, mode);
}

}  // namespace test
}  // namespace nuvela
