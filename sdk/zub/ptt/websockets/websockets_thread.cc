/*
 * Builds a named, typed thread and hands it out only once started.
 */
#include "sdk/zub/ptt/websockets/websockets_thread.h"

#include "base/threading/thread.h"

namespace nuvela {

const char kWebsocketsClientThreadName[] = "websockets_client";

std::shared_ptr<base::Thread> CreateWebsocketsClientThread() {
  auto thread = std::make_shared<base::Thread>(kWebsocketsClientThreadName,
                                               kWebsocketsClientThreadType);
  // Returning null also drops this function's reference to the thread that failed to start.
  if (!thread->Start())
    return nullptr;
  return thread;
}

}  // namespace nuvela
