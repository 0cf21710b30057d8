// The threads an application sees the SDK leave behind, through the public
// header only: sessions created and destroyed in a loop leave the thread
// count where the first session left it, and each thread that lives for the
// process has a name of its own. The local service is started by the test
// environment.
#include "sdk/voxcore/include/zr_realtime_asr.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The kernel's names of this process's threads, one entry per thread; the
// main thread's too unless |with_main|.
std::vector<std::string> ThreadNames(bool with_main = true) {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' ||
        (!with_main && std::to_string(getpid()) == entry->d_name))
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    if (std::getline(comm, name))
      names.push_back(name);
  }
  closedir(tasks);
  return names;
}

class StopListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override { Set(&started_); }
  void OnMessage(const ZRRealtimeASRMessageInfo*) override {}
  void OnStopped() override { Set(&ended_); }
  void OnError(int32_t, const char*) override { Set(&ended_); }
  void OnVolume(int32_t) override {}

  bool WaitForStart() { return WaitFor(&started_); }
  bool WaitForEnd() { return WaitFor(&ended_); }

 private:
  void Set(bool* flag) {
    std::lock_guard<std::mutex> hold(mutex_);
    *flag = true;
    changed_.notify_all();
  }
  bool WaitFor(bool* flag) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [flag] { return *flag; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ended_ = false;
};

// One session from creation to destruction.
void RunSession(int round) {
  StopListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  asr->AddListener(&listener);
  const std::string voice_id = "threads-" + std::to_string(round);
  ZRRealtimeASRStartParams params = {"1400000002", "signature",
                                     voice_id.c_str(), "zh", true};
  asr->Start(&params);
  EXPECT_TRUE(listener.WaitForStart());
  asr->Stop();
  EXPECT_TRUE(listener.WaitForEnd());
  ZRRealtimeASRDestroy(asr);
}

// Waits until the connection thread of a destroyed session, which ends on
// its own, is gone; returns the thread count then.
size_t SettledThreadCount() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::vector<std::string> names = ThreadNames();
    bool connection = false;
    for (const std::string& name : names)
      connection |= name.rfind("websockets_cli", 0) == 0;
    if (!connection || std::chrono::steady_clock::now() >= deadline)
      return names.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until at most |count| threads are left (a destroyed session's
// connection thread ends on its own); returns the count then, or at the
// failure bound.
size_t WaitForThreadCountAtMost(size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t now = ThreadNames().size();
  while (now > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ThreadNames().size();
  }
  return now;
}

TEST(ZRRealtimeASRThreadsTest, SessionsLeaveTheThreadCountFlat) {
  // The first sessions start the threads that live for the process (the
  // report channel's among them, once the first session's report is sent).
  for (int round = 0; round < 3; ++round)
    RunSession(round);
  const size_t baseline = SettledThreadCount();
  for (int round = 3; round < 8; ++round) {
    SCOPED_TRACE(round);
    RunSession(round);
    EXPECT_LE(WaitForThreadCountAtMost(baseline), baseline);
  }

  // The shared worker and the main queue's server are two threads of two
  // names.
  std::map<std::string, int> counts;
  for (const std::string& name : ThreadNames())
    ++counts[name];
  EXPECT_EQ(1, counts["nuvela_main"]);
  EXPECT_EQ(1, counts["main_queue"]);

  // Every thread left is one the README's "Threads that outlive a session"
  // names (the kernel keeps 15 bytes of a name), but the test services'
  // (the report server's, and the recognition server's, which keeps the
  // program's name).
  std::string program;
  std::getline(std::ifstream("/proc/self/comm"), program);
  std::ifstream readme_file(NUVELA_README);
  const std::string readme((std::istreambuf_iterator<char>(readme_file)),
                           std::istreambuf_iterator<char>());
  const size_t section = readme.find("## Threads that outlive a session");
  ASSERT_NE(std::string::npos, section);
  const std::string listed =
      readme.substr(section, readme.find("\n## ", section + 1) - section);
  for (const std::string& name : ThreadNames(false)) {
    if (name.rfind("MHD-", 0) == 0 || name == program)
      continue;
    SCOPED_TRACE(name);
    const size_t at = listed.find("\"" + name);
    EXPECT_NE(std::string::npos, at) << "a thread the README does not name";
  }
}

}  // namespace
