// The one place that obtains the thread a WebsocketsClient runs on.
//
//   std::shared_ptr<base::Thread> thread = CreateWebsocketsClientThread();
//   thread->GetTaskRunner()->PostTask(FROM_HERE, ...);   // already started
//
// The thread is named "websockets_client" and tagged with thread type 707;
// it runs the default message pump. Null when the OS refuses a thread. The
// caller owns it and stops it (base::Thread::Stop) from another thread.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_THREAD_H_
#define SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_THREAD_H_

#include <stdint.h>

#include <memory>

namespace base {
class Thread;
}

namespace nuvela {

constexpr uint16_t kWebsocketsClientThreadType = 707;
extern const char kWebsocketsClientThreadName[];

// A new, started thread for one client.
std::shared_ptr<base::Thread> CreateWebsocketsClientThread();

}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_THREAD_H_
