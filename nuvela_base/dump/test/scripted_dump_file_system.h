// A DumpFileSystem for tests that holds (slows) or fails chosen calls and
// records them; calls not scripted go to the C library.
//
//   auto fs = std::make_shared<nuvela::test::ScriptedDumpFileSystem>();
//   fs->Fail(ScriptedDumpFileSystem::kUnlink, EBUSY, /*times=*/-1);
//   DumpFileStorage storage(dir, {}, fs);   // every delete now fails
//   fs->Hold(ScriptedDumpFileSystem::kWrite);
//   ... a write on the storage's thread blocks ...
//   fs->WaitUntilHeld(std::chrono::seconds(10));   // true: one is blocked
//   fs->Release();                                  // it goes on
//
// Threading: any thread may script, wait and release while the storage's
// thread makes calls; one lock per object.
#ifndef NUVELA_BASE_DUMP_TEST_SCRIPTED_DUMP_FILE_SYSTEM_H_
#define NUVELA_BASE_DUMP_TEST_SCRIPTED_DUMP_FILE_SYSTEM_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/dump/dump_file_storage.h"

namespace nuvela {
namespace test {

class ScriptedDumpFileSystem : public DumpFileSystem {
 public:
  enum Call { kOpen = 0, kWrite, kClose, kUnlink, kMakeDirectory, kCallCount };

  ScriptedDumpFileSystem() = default;
  ~ScriptedDumpFileSystem() override;

  // The next |times| calls of |call| (every one when -1) fail with |error|
  // without reaching the file system (a failed close still closes).
  void Fail(Call call, int error, int times);
  // Calls of |call| block until Release; those already blocked stay so.
  void Hold(Call call);
  // Lets every blocked call go on and holds nothing more.
  void Release();
  // Whether a call is blocked by Hold, waiting up to |timeout| for one.
  bool WaitUntilHeld(std::chrono::milliseconds timeout);

  // The paths given to |call| so far (Open, Unlink, MakeDirectory).
  std::vector<std::string> paths(Call call);
  int count(Call call);

  // DumpFileSystem:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, size_t length) override;
  int Close(int fd) override;
  int Unlink(const char* path) override;
  int MakeDirectory(const char* path, mode_t mode) override;

 private:
  // Records the call, blocks while it is held; the error to fail with, or 0.
  int Enter(Call call, const char* path);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_[kCallCount] = {};
  int blocked_ = 0;
  int fail_error_[kCallCount] = {};
  int fail_times_[kCallCount] = {};
  int counts_[kCallCount] = {};
  std::vector<std::string> paths_[kCallCount];
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_TEST_SCRIPTED_DUMP_FILE_SYSTEM_H_
