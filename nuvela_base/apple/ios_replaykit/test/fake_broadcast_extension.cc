/*
 * Plays the peer of the tunnel over a real stream socket, so that the application side can be
 * driven by scripted calls. A connect call opens the socket and starts a thread that passes
 * received bytes through TunnelFrameReader into frames_. The send calls write on the caller's
 * thread and do not hold the lock while they block. The notification counts, the frames and the
 * closed flag share mutex_, and a change to them signals changed_, on which the waiting calls
 * sleep. Sending needs a connection made first, while notifications work without one.
 */
#include "nuvela_base/apple/ios_replaykit/test/fake_broadcast_extension.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "nuvela_base/apple/ios_replaykit/ipc_tunnel_packet.h"
#include "platform/core_foundation/cf_notification_center.h"

// The notification center takes a plain function, so the object travels as the observer pointer
// given in Observe. Being a friend lets this struct reach the private OnNotification.
struct FakeExtensionAccess {
  static void OnDarwin(CFNotificationCenterRef,
                       void* observer,
                       const std::string& name,
                       const void*,
                       const CFDictionary*) {
    static_cast<FakeBroadcastExtension*>(observer)->OnNotification(name);
  }
};

namespace {

// Shifting puts the low byte first whatever the host's byte order: 48000 (0xBB80) becomes 80 BB 00
// 00.
void PutLe32(uint32_t v, std::vector<uint8_t>* out) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

FakeBroadcastExtension::FakeBroadcastExtension(std::string app_id)
    : app_id_(std::move(app_id)) {}

FakeBroadcastExtension::~FakeBroadcastExtension() {
  // The center holds a raw pointer to this object, so the registration must go before the members
  // do. Close then joins the reader; destroying a thread that is still joinable would end the
  // process.
  CFNotificationCenterRemoveEveryObserver(
      CFNotificationCenterGetDarwinNotifyCenter(), this);
  Close();
}

void FakeBroadcastExtension::Observe(const std::string& short_name) {
  const std::string full = app_id_ + "_" + short_name;
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(),
                                  this, &FakeExtensionAccess::OnDarwin,
                                  full.c_str(), nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
}

void FakeBroadcastExtension::OnNotification(const std::string& name) {
  // Counts are kept under the short name, the key the waiting calls use: with app id "a.b",
  // "a.b_Started" counts as "Started". Names without the prefix are ignored.
  const std::string prefix = app_id_ + "_";
  if (name.compare(0, prefix.size(), prefix) != 0)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  ++seen_[name.substr(prefix.size())];
  changed_.notify_all();
}

void FakeBroadcastExtension::Post(const std::string& short_name) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       app_id_ + "_" + short_name, nullptr,
                                       nullptr, true);
}

// The count is a total since construction, as seen_ is not reset by a wait or a reconnect. After
// one arrival a wait for 1 returns at once; to wait for the next one, pass 2.
bool FakeBroadcastExtension::WaitForNotification(const std::string& short_name,
                                                 int timeout_ms,
                                                 int count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    return seen_[short_name] >= count;
  });
}

int FakeBroadcastExtension::NotificationCount(const std::string& short_name) {
  std::lock_guard<std::mutex> hold(mutex_);
  return seen_[short_name];
}

bool FakeBroadcastExtension::ConnectUnix(const std::string& path) {
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // An equal length is refused too, so that one zero byte from the memset remains as terminator.
  // With Linux's 108-byte sun_path the longest accepted path has 107 bytes.
  if (path.size() >= sizeof(address.sun_path))
    return false;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  return Adopt(fd);
}

bool FakeBroadcastExtension::ConnectTcp(uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  return Adopt(fd);
}

// Takes ownership of the connected descriptor. The old connection must end first, because
// assigning to a joinable reader_ would terminate the process. The state is reset before the new
// thread starts, so WaitForFrames and WaitForClose see this connection alone.
bool FakeBroadcastExtension::Adopt(int fd) {
  Close();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    fd_ = fd;
    closed_ = false;
    frames_.clear();
  }
  reader_ = std::thread(&FakeBroadcastExtension::ReadLoop, this, fd);
  return true;
}

void FakeBroadcastExtension::ReadLoop(int fd) {
  // Lives outside the loop because a frame may be spread over several reads.
  nuvela::replayKit::TunnelFrameReader reader;
  uint8_t buffer[4096];
  for (;;) {
    // Waits in poll, not in recv: a blocked recv on a Unix socket is woken
    // whenever the peer frees room for this side's writes, which would cost
    // the application's reader a thread wake-up for every chunk it reads.
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // Readiness can be gone by the time of the read; MSG_DONTWAIT then gives EAGAIN and the loop
    // returns to poll instead of blocking here.
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    // Zero means the stream ended, either by the peer or by the shutdown in Close.
    if (n <= 0)
      break;
    bool ok = reader.Consume(buffer, static_cast<size_t>(n),
                             [this](uint32_t type, std::vector<uint8_t> body) {
                               // The lock is taken per frame, not around the read, so the driving
                               // thread can look at the state while this one waits for data.
                               std::lock_guard<std::mutex> hold(mutex_);
                               frames_.emplace_back(type, std::move(body));
                               changed_.notify_all();
                             });
    if (!ok)
      break;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // Reached however the loop ends, including a refusal by the frame reader, so a thread in
  // WaitForClose is woken in those cases too.
  closed_ = true;
  changed_.notify_all();
}

bool FakeBroadcastExtension::Send(const std::vector<uint8_t>& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Copied out so that a send blocked on a full socket does not hold the lock the reader needs
    // to record frames.
    fd = fd_;
  }
  if (fd < 0)
    return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // kill the process. A short write is continued from the sent offset.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool FakeBroadcastExtension::SendFrame(uint32_t type,
                                       const std::vector<uint8_t>& body) {
  return SendParts(type, {}, body);
}

bool FakeBroadcastExtension::SendParts(uint32_t type,
                                       const std::vector<uint8_t>& header,
                                       const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame_header;
  PutLe32(type, &frame_header);
  // The length covers the body without these eight bytes: an 8-byte audio header with 4 bytes of
  // samples announces 12, and 20 bytes go out.
  PutLe32(static_cast<uint32_t>(header.size() + payload.size()), &frame_header);
  int fd;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    fd = fd_;
  }
  if (fd < 0)
    return false;
  // One gathered write: no copy of the payload.
  iovec parts[3] = {
      {frame_header.data(), frame_header.size()},
      {const_cast<uint8_t*>(header.data()), header.size()},
      {const_cast<uint8_t*>(payload.data()), payload.size()},
  };
  size_t total = frame_header.size() + header.size() + payload.size();
  size_t sent = 0;
  int first = 0;
  while (sent < total) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 3 - first;
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
    size_t advance = static_cast<size_t>(n);
    // Drops the parts fully written, then trims the one cut in the middle. With parts of 8, 8 and
    // 100 bytes and 20 written, two are dropped and the third starts 4 bytes in with 96 left.
    // Comparing with >= also skips empty parts, such as the header SendFrame passes.
    while (first < 3 && advance >= parts[first].iov_len) {
      advance -= parts[first].iov_len;
      ++first;
    }
    if (first < 3) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + advance;
      parts[first].iov_len -= advance;
    }
  }
  return true;
}

bool FakeBroadcastExtension::SendAudio(uint32_t sample_rate,
                                       uint32_t channels,
                                       const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> header;
  PutLe32(sample_rate, &header);
  PutLe32(channels, &header);
  return SendParts(2, header, pcm);
}

bool FakeBroadcastExtension::SendVideo(uint32_t width,
                                       uint32_t height,
                                       const std::vector<uint8_t>& data) {
  // Sixteen zero bytes come first, so width lies at offset 16, height at 20 and the data at 24.
  std::vector<uint8_t> header(16, 0);
  PutLe32(width, &header);
  PutLe32(height, &header);
  return SendParts(1, header, data);
}

bool FakeBroadcastExtension::SendLog(const std::string& text) {
  std::vector<uint8_t> body;
  // A log body opens with four bytes, zero here, before the text; the text gets no terminator, its
  // end follows from the frame length.
  PutLe32(0, &body);
  body.insert(body.end(), text.begin(), text.end());
  return SendFrame(40, body);
}

bool FakeBroadcastExtension::WaitForUnread(int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    fd = fd_;
  }
  if (fd < 0)
    return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int unread = 0;
    // On a Unix socket, written data stays in this count until the peer reads it. No event
    // announces that it reached zero, hence the 1 ms polling. The query precedes the deadline
    // check, so a zero time-out still looks once.
    if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters: shutdown wakes the reader out of poll, join waits for it, and the descriptor
// is closed last, since its number could otherwise be reused while the reader still polls it. The
// lock is released before the join because ReadLoop takes it on its way out. A second call finds
// -1 and no thread, and does nothing.
void FakeBroadcastExtension::Close() {
  int fd;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    fd = fd_;
    fd_ = -1;
  }
  if (fd >= 0)
    shutdown(fd, SHUT_RDWR);
  if (reader_.joinable())
    reader_.join();
  if (fd >= 0)
    close(fd);
}

// Counts frames since the last connect. Close leaves them in place, so they can still be examined
// after it.
bool FakeBroadcastExtension::WaitForFrames(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return frames_.size() >= count; });
}

bool FakeBroadcastExtension::WaitForClose(int timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return closed_; });
}

std::vector<FakeBroadcastExtension::Frame> FakeBroadcastExtension::frames() {
  // Returns a copy, as the reader may append to the vector once the lock is released.
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}
