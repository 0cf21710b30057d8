/*
 * Keeps named observers for two process-wide centres and calls them when a name is posted. A local
 * post copies the matching observers and runs them on the posting thread. A Darwin post instead
 * sends the name as a datagram to the socket files in a shared directory; in each receiving
 * process a detached thread runs ReceiveLoop, which passes the name to DeliverDarwin. Adding a
 * Darwin observer first makes sure that this process has its socket and thread, and removing one
 * waits until the count of running deliveries is zero.
 */
#include "platform/core_foundation/cf_notification_center.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/ns_path_utilities.h"

struct CFNotificationCenter {
  struct Observer {
    std::string name;
    void* observer;
    CFNotificationCallback callback;
  };
  std::mutex mutex;
  std::vector<Observer> observers;
  // The Darwin centre only: deliveries running on the receiving thread, so
  // that removal can wait for them.
  bool darwin = false;
  std::condition_variable delivered;
  int delivering = 0;
  // Set under the mutex before the receiving thread reads its first name; it lets a callback
  // remove observers without waiting for its own delivery to end.
  std::thread::id delivery_thread;
};

namespace {

constexpr char kDarwinDirectoryName[] = "/.nuvela_darwin_notify";
// Bounds both the posted name and the receive buffer, so a name that PostDarwin accepts is never
// cut short by recv.
constexpr size_t kMaxDarwinName = 1024;

// The process's receiving end of the Darwin centre.
struct DarwinPort {
  std::mutex mutex;
  int fd = -1;           // the bound socket, replaced on a directory change
  std::string path;      // its file
  // A byte written to this pipe gets ReceiveLoop out of poll when fd has been replaced.
  int wake[2] = {-1, -1};
  bool started = false;
};

DarwinPort& Port() {
  // Never destroyed: the detached thread and the exit handler may still use it while the process
  // shuts down.
  static DarwinPort* const port = new DarwinPort;
  return *port;
}

std::string DarwinDirectory() {
  return NSTemporaryDirectory().value_or("/tmp") + kDarwinDirectoryName;
}

void RemovePortFile() {
  DarwinPort& port = Port();
  std::lock_guard<std::mutex> hold(port.mutex);
  if (!port.path.empty())
    unlink(port.path.c_str());
}

void DeliverDarwin(const std::string& name) {
  CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
  std::vector<CFNotificationCenter::Observer> targets;
  {
    std::lock_guard<std::mutex> hold(center->mutex);
    for (const auto& entry : center->observers) {
      if (entry.name == name)
        targets.push_back(entry);
    }
    if (targets.empty())
      return;
    // Raised under the same lock as the copy, so a concurrent removal either erases its entry
    // before the copy or sees a nonzero count and waits.
    ++center->delivering;
  }
  for (const auto& entry : targets) {
    {
      // Skip an observer removed by an earlier callback of this round.
      std::lock_guard<std::mutex> hold(center->mutex);
      bool present = false;
      for (const auto& live : center->observers) {
        if (live.observer == entry.observer && live.name == entry.name &&
            live.callback == entry.callback) {
          present = true;
          break;
        }
      }
      if (!present)
        continue;
    }
    // Runs unlocked, so a callback may add or remove observers. A removal on another thread just
    // after the check above still waits for the count to drop, hence for this call.
    entry.callback(center, entry.observer, name, nullptr, nullptr);
  }
  std::lock_guard<std::mutex> hold(center->mutex);
  --center->delivering;
  center->delivered.notify_all();
}

void ReceiveLoop() {
  DarwinPort& port = Port();
  int current = -1;
  std::string current_path;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(port.mutex);
      // The old socket is closed here, by the thread that polls it, so its descriptor cannot be
      // closed and its number reused during a poll or recv.
      if (port.fd != current) {
        if (current >= 0) {
          close(current);
          unlink(current_path.c_str());
        }
        current = port.fd;
        current_path = port.path;
      }
    }
    pollfd fds[2] = {{current, POLLIN, 0}, {port.wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
      continue;
    // Going round again picks up a replaced socket before anything is received. If the socket is
    // unchanged, a waiting datagram stays queued for the next poll.
    if (fds[1].revents & POLLIN) {
      char drain[16];
      ssize_t ignored = read(port.wake[0], drain, sizeof(drain));
      (void)ignored;
      continue;
    }
    if (!(fds[0].revents & POLLIN))
      continue;
    char buffer[kMaxDarwinName];
    ssize_t n = recv(current, buffer, sizeof(buffer), 0);
    if (n <= 0)
      continue;
    DeliverDarwin(std::string(buffer, static_cast<size_t>(n)));
  }
}

// Binds the process's socket in the current temporary directory, once per
// directory; starts the receiving thread on first use.
void EnsureDarwinPort() {
  DarwinPort& port = Port();
  const std::string directory = DarwinDirectory();
  const std::string path = directory + "/" + std::to_string(getpid());
  std::lock_guard<std::mutex> hold(port.mutex);
  if (port.fd >= 0 && port.path == path)
    return;
  // The result is not checked because the directory usually exists already; if it could not be
  // made, bind fails below.
  mkdir(directory.c_str(), 0700);
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // A path must be shorter than sun_path, so that the zeroed structure still ends it with a null
  // byte.
  if (path.size() >= sizeof(address.sun_path))
    return;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // A file left by an earlier process with the same id would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return;
  }
  port.fd = fd;
  port.path = path;
  if (!port.started) {
    if (pipe2(port.wake, O_CLOEXEC) != 0) {
      port.wake[0] = port.wake[1] = -1;
    }
    port.started = true;
    // The new thread blocks on port.mutex at the top of ReceiveLoop until this function returns,
    // so it sees the socket and pipe fully set up.
    std::thread([] {
      pthread_setname_np(pthread_self(), "darwin_notify");
      CFNotificationCenterRef center =
          CFNotificationCenterGetDarwinNotifyCenter();
      {
        std::lock_guard<std::mutex> hold(center->mutex);
        center->delivery_thread = std::this_thread::get_id();
      }
      ReceiveLoop();
    }).detach();
    atexit(&RemovePortFile);
  } else if (port.wake[1] >= 0) {
    const char byte = 0;
    ssize_t ignored = write(port.wake[1], &byte, 1);
    (void)ignored;
  }
}

void PostDarwin(const std::string& name) {
  if (name.empty() || name.size() > kMaxDarwinName)
    return;
  const std::string directory = DarwinDirectory();
  DIR* dir = opendir(directory.c_str());
  if (!dir)
    return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closedir(dir);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".." along with other dot names; the socket files are named by process id and
    // start with a digit.
    if (entry->d_name[0] == '.')
      continue;
    const std::string path = directory + "/" + entry->d_name;
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
      continue;
    memcpy(address.sun_path, path.data(), path.size());
    // MSG_DONTWAIT keeps a receiver with a full queue from blocking the poster. Only a refused
    // connection, meaning no socket is bound to the file any more, leads to its removal; after
    // other errors the file stays.
    if (sendto(fd, name.data(), name.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 &&
        errno == ECONNREFUSED) {
      unlink(path.c_str());  // its process is gone
    }
  }
  close(fd);
  closedir(dir);
}

// Waits until no delivery runs on the receiving thread (unless called there).
void WaitForDarwinDelivery(CFNotificationCenterRef center,
                           std::unique_lock<std::mutex>& hold) {
  if (!center->darwin ||
      center->delivery_thread == std::this_thread::get_id())
    return;
  // The wait releases the mutex, which DeliverDarwin needs to lower the count. It covers
  // deliveries to all observers, so a caller must not hold a lock that any Darwin callback might
  // take.
  center->delivered.wait(hold, [center] { return center->delivering == 0; });
}

}  // namespace

std::string CFDictionaryDescription(const CFDictionary& dictionary) {
  std::string text = "{\n";
  for (const auto& [key, value] : dictionary) {
    text += "    " + key + " = ";
    // A number wins over a text when both are set; a value with neither prints as "<object>", even
    // if its object pointer is null.
    if (value.number)
      text += std::to_string(*value.number);
    else if (value.text)
      text += *value.text;
    else
      text += "<object>";
    text += ";\n";
  }
  return text + "}";
}

CFNotificationCenterRef CFNotificationCenterGetLocalCenter() {
  static CFNotificationCenter* center = new CFNotificationCenter();
  return center;
}

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter() {
  // The flag is set inside the static's initializer, so no thread can get the centre before it is
  // marked as Darwin.
  static CFNotificationCenter* center = [] {
    auto* made = new CFNotificationCenter();
    made->darwin = true;
    return made;
  }();
  return center;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center,
                                     void* observer,
                                     CFNotificationCallback callback,
                                     const char* name,
                                     const void*,
                                     CFNotificationSuspensionBehavior) {
  if (!center || !callback || !name)
    return;
  // Done before the centre's mutex is taken, so the port's lock and the centre's are not nested. A
  // name that arrives before the entry is added finds no match and is dropped.
  if (center->darwin)
    EnsureDarwinPort();
  std::lock_guard<std::mutex> hold(center->mutex);
  // Duplicates are not merged: registering the same observer twice for a name means two calls per
  // post, and one removal erases both.
  center->observers.push_back({name, observer, callback});
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer) {
  CFNotificationCenterRemoveObserver(center, observer, nullptr, nullptr);
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center,
                                        const void* observer,
                                        const char* name,
                                        const void*) {
  if (!center)
    return;
  std::unique_lock<std::mutex> hold(center->mutex);
  auto& list = center->observers;
  for (auto it = list.begin(); it != list.end();) {
    if (it->observer == observer && (!name || it->name == name))
      it = list.erase(it);
    else
      ++it;
  }
  // Waiting comes after the erase, so a delivery that starts later can no longer pick up the
  // observer.
  WaitForDarwinDelivery(center, hold);
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center,
                                          const std::string& name,
                                          const void* object,
                                          const CFDictionary* user_info,
                                          bool) {
  if (!center)
    return;
  if (center->darwin) {
    PostDarwin(name);
    return;
  }
  // The copy fixes who is called in this round: callbacks may change the list without deadlock,
  // but an observer removed by an earlier callback is still called, unlike in DeliverDarwin.
  std::vector<CFNotificationCenter::Observer> targets;
  {
    std::lock_guard<std::mutex> hold(center->mutex);
    for (const auto& entry : center->observers) {
      if (entry.name == name)
        targets.push_back(entry);
    }
  }
  for (const auto& entry : targets)
    entry.callback(center, entry.observer, name, object, user_info);
}
