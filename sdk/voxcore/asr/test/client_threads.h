// How many threads of this process are WebSocket client threads: a session's
// connection thread, which must be gone once the session has ended.
#ifndef SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_
#define SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_

#include <dirent.h>

#include <fstream>
#include <string>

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

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_CLIENT_THREADS_H_
