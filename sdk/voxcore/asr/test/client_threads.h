// How many threads of this process are WebSocket client threads: a session's
// connection thread, which must be gone once the session has ended.
#ifndef SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_
#define SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace nuvela {
namespace test {

// The count, or -1 when the process's thread list cannot be read. The kernel
// keeps 15 characters of the name "websockets_client".
inline int ClientThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "websockets_clie")
      ++count;
  }
  closedir(dir);
  return count;
}

// The thread ids of the WebSocket client threads.
inline std::vector<pid_t> ClientThreadIds() {
  std::vector<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "websockets_clie")
      ids.push_back(static_cast<pid_t>(atoi(entry->d_name)));
  }
  closedir(dir);
  return ids;
}

// Freezes threads wherever they are, as a loop stuck inside a library
// call: a signal whose handler waits until Thaw (or the destructor). One
// at a time per process.
class FrozenThreads {
 public:
  FrozenThreads() {
    thawed().store(false);
    frozen().store(0);
    struct sigaction action = {};
    action.sa_handler = &Hold;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous_);
  }
  ~FrozenThreads() {
    Thaw();
    // Each thread leaves the handler before it goes.
    while (frozen().load() > 0) {
      timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    sigaction(SIGUSR2, &previous_, nullptr);
  }
  // Freezes thread |tid|; true once it is held.
  bool Freeze(pid_t tid) {
    const int before = frozen().load();
    if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0)
      return false;
    for (int i = 0; i < 30000 && frozen().load() == before; ++i) {
      timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    return frozen().load() > before;
  }
  void Thaw() { thawed().store(true); }

 private:
  static std::atomic<bool>& thawed() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<int>& frozen() {
    static std::atomic<int> count{0};
    return count;
  }
  static void Hold(int) {
    frozen().fetch_add(1);
    while (!thawed().load()) {
      timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    frozen().fetch_sub(1);
  }

  struct sigaction previous_ = {};
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_
