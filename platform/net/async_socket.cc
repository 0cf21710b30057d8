#include "platform/net/async_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

struct AsyncSocket::Core {
  enum State { kIdle, kListening, kConnected, kClosed };

  ~Core() {
    if (fd >= 0)
      close(fd);
    if (wake[0] >= 0) {
      close(wake[0]);
      close(wake[1]);
    }
    if (read_wake >= 0)
      close(read_wake);
    dispatch_release(queue);
  }

  dispatch_queue_t queue = nullptr;
  std::weak_ptr<AsyncSocket> self;

  mutable std::mutex mutex;  // everything below
  std::condition_variable changed;
  std::weak_ptr<AsyncSocketDelegate> delegate;
  State state = kIdle;
  int fd = -1;
  int wake[2] = {-1, -1};  // stops the accept thread
  int read_wake = -1;      // an eventfd: a read was asked for, or closing
  uint16_t port = 0;
  std::deque<std::pair<size_t, long>> reads;
  // Bytes read ahead of the requests: [ahead_begin, ahead_end) of |ahead|.
  std::unique_ptr<uint8_t[]> ahead;
  size_t ahead_begin = 0;
  size_t ahead_end = 0;
  bool ended = false;  // the peer closed or a read failed (|end_error|)
  // The reader may be about to wait on |read_wake|: a new request, or room
  // in the read-ahead buffer, must wake it.
  bool reader_may_wait = false;
  int end_error = 0;
  std::deque<std::vector<uint8_t>> writes;
  bool disconnect_told = false;
  // While the delegate queue is idle the reader enters it
  // (NuvelaQueueTryEnter) and runs read events itself, in order, from
  // |held|; events queued meanwhile wait behind them. It leaves before it
  // waits for anything.
  std::thread::id reader_id;
  bool entered = false;
  std::deque<std::function<void()>> held;

  int joining = 0;        // Disconnect calls joining the threads
  std::mutex join_mutex;  // the threads
  std::thread reader;
  std::thread writer;
  std::thread acceptor;
};

namespace {

using Core = AsyncSocket::Core;

struct QueuedEvent {
  std::function<void()> run;
};

void RunEvent(void* context) {
  std::unique_ptr<QueuedEvent> event(static_cast<QueuedEvent*>(context));
  event->run();
}

// |call|(socket, delegate), to run only while both the socket and the
// delegate (read at run time) exist.
std::function<void()> Event(
    const std::shared_ptr<Core>& core,
    std::function<void(AsyncSocket*, AsyncSocketDelegate*)> call) {
  std::weak_ptr<AsyncSocket> weak_self = core->self;
  std::weak_ptr<Core> weak_core = core;
  return [weak_self, weak_core, call = std::move(call)] {
    std::shared_ptr<AsyncSocket> self = weak_self.lock();
    std::shared_ptr<Core> core = weak_core.lock();
    if (!self || !core)
      return;
    std::shared_ptr<AsyncSocketDelegate> delegate;
    {
      std::lock_guard<std::mutex> hold(core->mutex);
      delegate = core->delegate.lock();
    }
    if (delegate)
      call(self.get(), delegate.get());
  };
}

// Queues |call| on the core's queue.
void Tell(const std::shared_ptr<Core>& core,
          std::function<void(AsyncSocket*, AsyncSocketDelegate*)> call) {
  dispatch_async_f(core->queue, new QueuedEvent{Event(core, std::move(call))},
                   &RunEvent);
}

// Marks the connection closed and tells the delegate once.
void CloseConnection(const std::shared_ptr<Core>& core, int error) {
  {
    std::lock_guard<std::mutex> hold(core->mutex);
    if (core->disconnect_told)
      return;
    core->disconnect_told = true;
    if (core->fd >= 0)
      shutdown(core->fd, SHUT_RDWR);
    if (core->read_wake >= 0) {
      const uint64_t one = 1;
      ssize_t ignored = write(core->read_wake, &one, sizeof(one));
      (void)ignored;
    }
    if (core->wake[1] >= 0) {
      const char byte = 0;
      ssize_t ignored = write(core->wake[1], &byte, 1);
      (void)ignored;
    }
    core->state = Core::kClosed;
    core->reads.clear();
    core->writes.clear();
    core->changed.notify_all();
  }
  Tell(core, [error](AsyncSocket* socket, AsyncSocketDelegate* delegate) {
    delegate->OnDisconnect(socket, error);
  });
}

// The reader answers requests two ways. A request missing only a few bytes
// is served from a small read-ahead buffer, so that a run of small frames
// costs one recv; any other gets a buffer of exactly its length, which the
// reader fills straight from the socket and hands to the delegate by move:
// one copy from the kernel to the delivery. Whatever was read ahead when
// such a request came goes first into its buffer. Requests the read-ahead
// buffer can answer are answered by whichever thread finds it so (the
// reader, or the caller of ReadDataToLength), under the core's lock so
// deliveries keep their order.
constexpr size_t kReadAhead = 64 * 1024;
// A request missing at least this many bytes gets a buffer of its own.
constexpr size_t kDirectRead = 4 * 1024;

// Called under the lock. The reader runs the event itself when it is on
// the delegate queue already or the queue is idle: a read asked for from
// inside OnRead then reaches the reader at once, with no thread wake-up.
void TellRead(const std::shared_ptr<Core>& core, std::vector<uint8_t> data, long tag) {
  std::function<void()> event =
      Event(core, [data = std::move(data), tag](AsyncSocket* socket,
                                                AsyncSocketDelegate* delegate) mutable {
        delegate->OnRead(socket, std::move(data), tag);
      });
  if (!core->entered && std::this_thread::get_id() == core->reader_id)
    core->entered = NuvelaQueueTryEnter(core->queue);
  if (core->entered)
    core->held.push_back(std::move(event));
  else
    dispatch_async_f(core->queue, new QueuedEvent{std::move(event)}, &RunEvent);
}

// On the reader thread: runs the held events, and those they lead to, then
// leaves the delegate queue.
void RunHeld(Core* core) {
  for (;;) {
    std::deque<std::function<void()>> events;
    {
      std::lock_guard<std::mutex> hold(core->mutex);
      if (!core->entered)
        return;
      if (core->held.empty()) {
        core->entered = false;
        break;
      }
      events.swap(core->held);
    }
    for (std::function<void()>& event : events)
      event();
  }
  NuvelaQueueLeave(core->queue);
}

// Answers the leading requests that the read-ahead buffer holds. Called
// under the lock.
void ServeLocked(const std::shared_ptr<Core>& core) {
  while (!core->reads.empty()) {
    const size_t length = core->reads.front().first;
    const long tag = core->reads.front().second;
    if (core->ahead_end - core->ahead_begin < length)
      break;
    core->reads.pop_front();
    const uint8_t* first = core->ahead.get() + core->ahead_begin;
    core->ahead_begin += length;
    TellRead(core, std::vector<uint8_t>(first, first + length), tag);
  }
  if (core->ahead_begin == core->ahead_end)
    core->ahead_begin = core->ahead_end = 0;
}

// Run by a connection's thread as it ends: a socket that outlives its
// connection (kept until the process exits) then holds no ended thread
// that no one joins. While Disconnect joins the threads it joins this one.
void DetachWhenDone(Core* core, std::thread Core::*which) {
  for (;;) {
    std::unique_lock<std::mutex> threads(core->join_mutex, std::try_to_lock);
    if (threads.owns_lock()) {
      std::thread& thread = core->*which;
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      return;
    }
    {
      std::lock_guard<std::mutex> hold(core->mutex);
      if (core->joining)
        return;
    }
    // A sibling thread detaching itself, or the threads being stored.
    std::this_thread::yield();
  }
}

void ReaderLoop(std::shared_ptr<Core> core) {
  // However the reader ends, what it read goes out and the queue is left.
  struct Leaver {
    ~Leaver() {
      RunHeld(core);
      DetachWhenDone(core, &Core::reader);
    }
    Core* core;
  } leaver{core.get()};
  int fd;
  int wake;
  {
    std::lock_guard<std::mutex> hold(core->mutex);
    fd = core->fd;
    wake = core->read_wake;
    core->reader_id = std::this_thread::get_id();
  }
  // The front request while the reader fills it; only this thread sees it.
  std::vector<uint8_t> target;
  long target_tag = 0;
  size_t filled = 0;
  for (;;) {
    RunHeld(core.get());
    bool direct = false;
    bool ahead = false;
    {
      std::unique_lock<std::mutex> hold(core->mutex);
      if (core->state == Core::kClosed)
        return;
      if (!target.empty()) {
        if (core->ended) {
          const int error = core->end_error;
          hold.unlock();
          CloseConnection(core, error);
          return;
        }
        direct = true;
      } else {
        ServeLocked(core);
        if (core->entered)
          continue;  // delivered first: what it asks for may be read already
        const size_t held = core->ahead_end - core->ahead_begin;
        const size_t pending = core->reads.empty() ? 0 : core->reads.front().first;
        if (core->ended && (pending > held || (!pending && held == 0))) {
          const int error = core->end_error;
          hold.unlock();
          CloseConnection(core, error);
          return;
        }
        if (!core->ended && pending > held &&
            (pending - held >= kDirectRead || pending > kReadAhead)) {
          // Only this thread adds to the read-ahead bytes, so the front
          // request stays unanswerable, and stays at the front, while the
          // buffer is made without the lock; only a close takes it away.
          target_tag = core->reads.front().second;
          hold.unlock();
          target = std::vector<uint8_t>(pending);
          hold.lock();
          if (core->state == Core::kClosed)
            return;
          const size_t now_held = core->ahead_end - core->ahead_begin;
          memcpy(target.data(), core->ahead.get() + core->ahead_begin, now_held);
          filled = now_held;
          core->ahead_begin = core->ahead_end = 0;
          direct = true;
        } else if (!core->ended && held < kReadAhead) {
          ahead = true;
        }
      }
      core->reader_may_wait = !direct;
    }
    ssize_t n;
    int error = 0;
    if (direct) {
      // Blocks in the kernel until the request is whole: one call per
      // request. A close shuts the socket down, which ends the wait.
      n = recv(fd, target.data() + filled, target.size() - filled, MSG_WAITALL);
      error = errno;
    } else if (ahead) {
      std::lock_guard<std::mutex> hold(core->mutex);
      if (core->state == Core::kClosed)
        return;
      if (core->ahead_begin > 0) {
        memmove(core->ahead.get(), core->ahead.get() + core->ahead_begin,
                core->ahead_end - core->ahead_begin);
        core->ahead_end -= core->ahead_begin;
        core->ahead_begin = 0;
      }
      n = recv(fd, core->ahead.get() + core->ahead_end, kReadAhead - core->ahead_end,
               MSG_DONTWAIT);
      error = errno;
      if (n > 0)
        core->ahead_end += static_cast<size_t>(n);
    } else {
      n = -1;
      error = EAGAIN;
    }
    if (n > 0) {
      if (direct) {
        filled += static_cast<size_t>(n);
        if (filled == target.size()) {
          std::lock_guard<std::mutex> hold(core->mutex);
          if (core->state == Core::kClosed)
            return;
          core->reads.pop_front();
          TellRead(core, std::move(target), target_tag);
          target = std::vector<uint8_t>();
          filled = 0;
        }
      }
      continue;
    }
    if (n < 0 && error == EINTR)
      continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      // Nothing to read now, or nothing wanted: wait for bytes or a wake.
      pollfd fds[2] = {{direct || ahead ? fd : -1, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        CloseConnection(core, errno);
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wake, &count, sizeof(count));
        (void)ignored;
      }
      continue;
    }
    // What is read ahead is still served; then the connection ends.
    std::lock_guard<std::mutex> hold(core->mutex);
    core->ended = true;
    core->end_error = n < 0 ? error : 0;
  }
}

void WriterLoop(std::shared_ptr<Core> core) {
  struct Detacher {
    ~Detacher() { DetachWhenDone(core, &Core::writer); }
    Core* core;
  } detacher{core.get()};
  for (;;) {
    std::vector<uint8_t> data;
    int fd;
    {
      std::unique_lock<std::mutex> hold(core->mutex);
      core->changed.wait(hold, [&] {
        return core->state == Core::kClosed || !core->writes.empty();
      });
      if (core->state == Core::kClosed)
        return;
      data = std::move(core->writes.front());
      core->writes.pop_front();
      fd = core->fd;
    }
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        CloseConnection(core, errno);
        return;
      }
    }
  }
}

void SetError(AsyncSocketError* error, int code, const char* what) {
  if (!error)
    return;
  error->code = code;
  error->message = std::string(what) + ": " + strerror(code);
}

bool FillUnixAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path))
    return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool FillInetAddress(const std::string& host, uint16_t port, sockaddr_in* address) {
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

}  // namespace

std::shared_ptr<AsyncSocket> AsyncSocket::Create(
    std::weak_ptr<AsyncSocketDelegate> delegate,
    dispatch_queue_t queue) {
  auto core = std::make_shared<Core>();
  core->queue = queue ? queue : dispatch_get_main_queue();
  dispatch_retain(core->queue);
  core->delegate = std::move(delegate);
  std::shared_ptr<AsyncSocket> socket(new AsyncSocket(core));
  core->self = socket;
  return socket;
}

AsyncSocket::AsyncSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AsyncSocket::~AsyncSocket() {
  Disconnect();
}

std::shared_ptr<AsyncSocket> AsyncSocket::Adopt(
    int fd,
    const std::shared_ptr<Core>& parent) {
  std::weak_ptr<AsyncSocketDelegate> delegate;
  {
    std::lock_guard<std::mutex> hold(parent->mutex);
    delegate = parent->delegate;
  }
  std::shared_ptr<AsyncSocket> socket = Create(delegate, parent->queue);
  socket->core_->fd = fd;
  socket->StartConnected();
  return socket;
}

void AsyncSocket::StartConnected() {
  std::lock_guard<std::mutex> threads(core_->join_mutex);
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    core_->state = Core::kConnected;
    core_->read_wake = eventfd(0, EFD_CLOEXEC);
    core_->ahead.reset(new uint8_t[kReadAhead]);
  }
  core_->reader = std::thread(&ReaderLoop, core_);
  core_->writer = std::thread(&WriterLoop, core_);
}

bool AsyncSocket::AcceptOnUrl(const std::string& path, AsyncSocketError* error) {
  sockaddr_un address;
  if (!FillUnixAddress(path, &address)) {
    SetError(error, ENAMETOOLONG, "socket path");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    if (core_->state != Core::kIdle) {
      SetError(error, EISCONN, "accept");
      return false;
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, errno, "socket");
    return false;
  }
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 8) != 0) {
    SetError(error, errno, "bind");
    close(fd);
    return false;
  }
  return StartListening(fd, 0, error);
}

bool AsyncSocket::AcceptOnInterface(const std::string& interface,
                                    uint16_t port,
                                    AsyncSocketError* error) {
  sockaddr_in address;
  if (!FillInetAddress(interface, port, &address)) {
    SetError(error, EINVAL, "interface");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    if (core_->state != Core::kIdle) {
      SetError(error, EISCONN, "accept");
      return false;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, errno, "socket");
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 8) != 0) {
    SetError(error, errno, "bind");
    close(fd);
    return false;
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return StartListening(fd, ntohs(address.sin_port), error);
}

bool AsyncSocket::StartListening(int fd, uint16_t port, AsyncSocketError* error) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    SetError(error, errno, "pipe");
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> threads(core_->join_mutex);
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    core_->fd = fd;
    core_->wake[0] = wake[0];
    core_->wake[1] = wake[1];
    core_->port = port;
    core_->state = Core::kListening;
  }
  std::shared_ptr<Core> core = core_;
  core_->acceptor = std::thread([core, fd, stop = wake[0]] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents)
        return;
      int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
          continue;
        CloseConnection(core, errno);
        return;
      }
      std::shared_ptr<AsyncSocket> accepted = Adopt(connection, core);
      Tell(core, [accepted = std::move(accepted)](AsyncSocket* listener,
                                                   AsyncSocketDelegate* delegate) {
        delegate->OnAccept(listener, accepted);
      });
    }
  });
  return true;
}

bool AsyncSocket::Connect(const sockaddr* address,
                          size_t size,
                          AsyncSocketError* error) {
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    if (core_->state != Core::kIdle) {
      SetError(error, EISCONN, "connect");
      return false;
    }
  }
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, address, static_cast<socklen_t>(size)) != 0) {
    SetError(error, errno, "connect");
    if (fd >= 0)
      close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    core_->fd = fd;
  }
  StartConnected();
  return true;
}

bool AsyncSocket::ConnectToUrl(const std::string& path, AsyncSocketError* error) {
  sockaddr_un address;
  if (!FillUnixAddress(path, &address)) {
    SetError(error, ENAMETOOLONG, "socket path");
    return false;
  }
  if (!Connect(reinterpret_cast<sockaddr*>(&address), sizeof(address), error))
    return false;
  Tell(core_, [path](AsyncSocket* socket, AsyncSocketDelegate* delegate) {
    delegate->OnConnectToUrl(socket, path);
  });
  return true;
}

bool AsyncSocket::ConnectToHost(const std::string& host,
                                uint16_t port,
                                AsyncSocketError* error) {
  sockaddr_in address;
  if (!FillInetAddress(host, port, &address)) {
    SetError(error, EINVAL, "host");
    return false;
  }
  if (!Connect(reinterpret_cast<sockaddr*>(&address), sizeof(address), error))
    return false;
  Tell(core_, [host, port](AsyncSocket* socket, AsyncSocketDelegate* delegate) {
    delegate->OnConnectToHost(socket, host, port);
  });
  return true;
}

void AsyncSocket::WriteData(std::vector<uint8_t> data) {
  if (data.empty())
    return;
  std::lock_guard<std::mutex> hold(core_->mutex);
  if (core_->state != Core::kConnected)
    return;
  core_->writes.push_back(std::move(data));
  core_->changed.notify_all();
}

void AsyncSocket::ReadDataToLength(size_t length, long tag) {
  if (length == 0)
    return;
  std::lock_guard<std::mutex> hold(core_->mutex);
  if (core_->state != Core::kConnected)
    return;
  core_->reads.emplace_back(length, tag);
  ServeLocked(core_);
  // The reader refills the read-ahead buffer once half of it is used, so a
  // run of small frames does not wait for it to run dry.
  // The reader itself, running OnRead, looks again before it waits.
  const bool wake = (!core_->reads.empty() ||
                     core_->ahead_end - core_->ahead_begin < kReadAhead / 2) &&
                    std::this_thread::get_id() != core_->reader_id;
  if (wake && core_->reader_may_wait && core_->read_wake >= 0) {
    core_->reader_may_wait = false;  // once per wait is enough
    const uint64_t one = 1;
    ssize_t ignored = write(core_->read_wake, &one, sizeof(one));
    (void)ignored;
  }
}

void AsyncSocket::Disconnect() {
  bool open;
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    open = core_->state == Core::kListening || core_->state == Core::kConnected;
  }
  if (open)
    CloseConnection(core_, 0);
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    ++core_->joining;
  }
  {
    std::lock_guard<std::mutex> threads(core_->join_mutex);
    for (std::thread* thread : {&core_->reader, &core_->writer, &core_->acceptor}) {
      if (!thread->joinable())
        continue;
      if (thread->get_id() == std::this_thread::get_id())
        thread->detach();
      else
        thread->join();
    }
  }
  std::lock_guard<std::mutex> hold(core_->mutex);
  --core_->joining;
}

void AsyncSocket::SetDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) {
  std::lock_guard<std::mutex> hold(core_->mutex);
  core_->delegate = std::move(delegate);
}

bool AsyncSocket::IsConnected() const {
  std::lock_guard<std::mutex> hold(core_->mutex);
  return core_->state == Core::kConnected;
}

bool AsyncSocket::IsListening() const {
  std::lock_guard<std::mutex> hold(core_->mutex);
  return core_->state == Core::kListening;
}

int AsyncSocket::socketFD() const {
  std::lock_guard<std::mutex> hold(core_->mutex);
  return core_->state == Core::kClosed ? -1 : core_->fd;
}

uint16_t AsyncSocket::localPort() const {
  std::lock_guard<std::mutex> hold(core_->mutex);
  return core_->port;
}
